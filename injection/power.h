// The power events as the engine carries them out, each with its report
// lines and its trace event written here and nowhere else: a cut (a rule's
// or one the control socket orders), a failed write-back, power-on and a
// sync of everything. Which rules need the record of unsynced changes, and
// in what block size, is decided here at each load. The owner of what a cut
// loses is mount_state.durable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "mount_state.h"
#include "rules.h"
#include "unsynced/durability.h"

struct check_state;

// The cut and its report lines ("power cut: N files rolled back, ...", a
// file it could not restore named on standard error); described gets what
// it did as the trace and the control socket show it: files, lost, kept,
// names_undone, killed and not_restored. Nothing is said when the power was
// off already.
cut_result cut_and_report(const cut_order &order, const std::function<uint64_t()> &draw,
                          nlohmann::json &described) REQUIRES_SHARED(mount_state.lock);

// kill = mount: every process using the mount but spare is killed on a
// thread of its own, once the caller has let go of the hook and answered
// its request; then its line is said ("power cut: N processes killed"), the
// count goes into described, and finish is handed it, on that thread.
void take_down_users(nlohmann::json described, pid_t spare,
                     std::function<void(nlohmann::json described)> finish);

// A rule's cut, inside the check: the cut, the requester killed as a kill
// rule kills, and the users of the mount taken down under kill = mount (the
// fire event is then written once they are).
void power_cut(const injection_rule &rule, check_state &check) REQUIRES_SHARED(mount_state.lock);

// A failed write-back on the fsync being checked: the file's unsynced data
// rolled back and forgotten, its line, and the errno the sync returns.
int32_t writeback_failure(const injection_rule &rule, check_state &check)
    REQUIRES_SHARED(mount_state.lock);

// Power comes back, with its line and trace event, when it was off: at a
// read of the rule file through the mount, at SIGHUP, and when the control
// socket asks.
void power_on() REQUIRES(mount_state.lock);

// Every change counts as durable, as after a sync(2).
void sync_everything() REQUIRES(mount_state.lock);

// Starts, resizes or stops the records for the rules of set.
void track_for(const rule_set *set) REQUIRES(mount_state.lock);
