// The injection hook: every filesystem operation asks injection_check first
// and acts on its verdict. Under the one rand() sequence checks run one at a
// time, so that a seed replays exactly; under -draws=keyed they run side by
// side, each drawing from keys of its own.
#pragma once

#include <cstdint>

#include "catalogue.h"
#include "mount_state.h"
#include "request.h"

// Verdict meaning "report success without doing anything". Operations test for
// it before testing for nonzero, so it is never taken for a byte count.
constexpr int32_t INJECT_SKIP = 999;

// 0: carry out the operation; INJECT_SKIP: return success untouched;
// negative: return this negated errno. An operation on the rule file brings
// the power back, re-reads the file and is never disturbed itself.
int32_t injection_check(const char *path, fs_op op) EXCLUDES(mount_state.lock);

// The same check, for the operations that move or take room.
int32_t injection_check(const char *path, fs_op op, data_request &request)
    EXCLUDES(mount_state.lock);
