// Making a crash state on disk: the snapshot's entries and the changes of
// names the plan makes, each file with its snapshot's content and the
// changes of data the plan makes of it, in the log's order. An entry whose
// directory the state does not hold is not made: nothing names it.
#pragma once

#include <string>

#include "history.h"
#include "plan.h"

// Makes the state at dir (which must not exist), from the snapshot at
// snapshot. False, with a reason, when it cannot.
bool build_state(const history &h, const state_plan &plan, const std::string &snapshot,
                 const std::string &dir, std::string &error);
