// What a run's trace says of its rules: per rule, in the order the rules
// first appeared, how often it fired out of how many hits, said on standard
// error ("tavrin-run: rule NAME fired N times in M hits"), so that a CI log
// shows whether the faults happened at all.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Returns the names of the rules that never fired; *rules, how many there were.
std::vector<std::string> print_rule_summary(const std::string &trace, std::size_t *rules);
