// tavrin-run -explore: finds the crash state that breaks a program.
//
// Recorded once (explore): BASEDIR is copied once; the workload runs once on
// a copy through a mount that logs every change it makes
// (changes/change_log.h), and crash states are built from the copy of
// BASEDIR and the log (changes/states.h) without running it again; the check
// runs on each. A failing state is told by what it lost and what would have
// kept it (changes/why.h), and failing states of one cause are one finding.
//
// Run again (explore_rerun, -explore-rerun): each chosen crash point is a
// run of the workload of its own on a fresh copy, with a power cut there.
#pragma once

#include <string>
#include <vector>

#include "explore_settings.h"

// The exit status: 0 when every check passed, 1 when one failed, 125 when
// exploring could not start.
int explore(const explore_settings &settings, const std::string &seed, const std::string &basedir,
            const std::vector<std::string> &tavrin_options, const std::vector<std::string> &workload);
// As above, and 1 when a point was not reached.
int explore_rerun(const explore_settings &settings, const std::string &seed,
                  const std::string &basedir, const std::vector<std::string> &tavrin_options,
                  const std::vector<std::string> &workload);
