// The keys a rule takes, in one table: which kinds take each, how its value
// is read, and how -check-rules and the trace's load event show it. The
// table's order is the order -check-rules shows the keys in.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "rules.h"

// Reads one key of the rule file into the rule: true when it was taken,
// false when the value was refused or the rule's kind takes no such key
// (complained of either way; a value taken with a mistake in it is found).
bool rule_key_set(rule_set &set, injection_rule &rule, const char *key, const char *value);

// " KEY=VALUE" for every key that applies to the rule's kind, defaults
// included, as -check-rules shows them after the rule's name and kind.
std::string rule_keys_describe(const injection_rule &rule);

// The keys that apply, as the trace's load event shows them: those given,
// and those the kind always has.
void rule_keys_trace(const injection_rule &rule, nlohmann::json &entry);
