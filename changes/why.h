// Why a crash state is what it is, told against everything made before its
// point: the changes it lost (in full or in part), the later changes it kept
// that needed them, and for each lost change the sync that would have kept
// it; then its class and the cause failing states are grouped by, so that
// many failing states of one bug read as one finding.
#pragma once

#include <string>
#include <vector>

#include "history.h"
#include "plan.h"
#include "states.h"

// The classes of findings.
enum finding_class : uint8_t {
    FINDING_LOST_DATA,
    FINDING_LOST_NAME,
    FINDING_RENAME_BEFORE_DATA,
    FINDING_REORDERED_WRITES,
    FINDING_TORN_WRITE,
    FINDING_SIZE_BEFORE_DATA,
    FINDING_EVERYTHING_KEPT,
    FINDING_LOST_ATTRIBUTE,
    FINDING_CLASS_COUNT
};

inline constexpr const char *finding_class_names[FINDING_CLASS_COUNT] = {
    "lost data",   "lost name",          "rename before its data",   "reordered writes",
    "torn write",  "size before data",   "fails with everything kept", "lost attribute"};

struct state_story {
    std::vector<std::size_t> lost;  // changes the state does not hold in full
    std::vector<std::size_t> kept;  // later changes it holds that needed one of them
    std::vector<std::string> remedy;
    finding_class kind = FINDING_EVERYTHING_KEPT;
    std::string cause;  // "write of /cfg.tmp": with the class, what findings group by
};

state_story tell(const history &h, const state_plan &plan, const crash_state &state);

// A change as a report lists it: its operation, ordinal and path, and what
// it touched (the report's JSON adds the process that made it).
std::string change_text(const history &h, std::size_t index);
