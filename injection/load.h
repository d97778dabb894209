// Loading the rules: at start-up, at a read of the rule file through the
// mount, at SIGHUP and when the control socket asks. A load puts the set in
// force and starts or stops the records a power cut needs; it never brings
// the power back (power.h does, for the events that ask for it).
#pragma once

#include <nlohmann/json.hpp>

#include "mount_state.h"
#include "rules.h"

// Loads the rule file at config_path as start-up and re-reads do, with the
// warnings that depend on how the filesystem is mounted. Under -strict every
// complaint is printed located ("FILE:LINE: ...").
rule_set_ptr injection_load_rules(rule_report report = REPORT_AS_EVER);

// Adds the warnings that depend on how the filesystem is mounted.
void injection_mount_warnings(rule_set &set);

// Under -strict, whether a loaded set is refused for its complaints.
bool injection_rules_refused(const rule_set *set);

// Puts a loaded set in force, starting or stopping the records of unsynced
// changes for what it holds.
void injection_install_rules(rule_set_ptr set) REQUIRES(mount_state.lock);

// A re-read: the summaries of the set in force, then a fresh set. A set
// -strict refuses is handed to refused, when given.
void injection_reload(rule_set_ptr *refused = nullptr) REQUIRES(mount_state.lock);

// SIGHUP's re-read from outside any check: power back on, then a reload,
// with the hook's lock taken.
void injection_reread() EXCLUDES(mount_state.lock);

// A rule's counts since the load (visits, hits, fires) with its name under
// name_key and its kind: what the trace's summary and the control socket's
// status show of it.
nlohmann::json rule_counts(const injection_rule &rule, const char *name_key);

// Writes one summary object per rule of the set in force to the trace (its
// visits, hits and fires), as when the set is let go.
void injection_trace_summary() REQUIRES_SHARED(mount_state.lock);
