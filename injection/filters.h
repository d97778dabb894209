// The filters a rule passes before it acts: its draw, its path and
// operation patterns, the requester's process name and user id, and whether
// its kind can act on the operation at all.
#pragma once

#include "rules.h"

struct check_state;

// Whether the rule passes its draw and every filter; the skip lines of the
// first filter that stops it go to the report. Counts visits and hits.
bool rule_hit(injection_rule &rule, check_state &check);
