// tavrin-run -explore: finds the crash point that breaks a program. BASEDIR
// is copied once; a recording run of the workload on a copy, through a
// mount that records every check of the chosen operations, names the crash
// points (an operation, a path below the base directory, and its ordinal
// among checks of that operation on that path, plus the point after the
// workload has ended); then each chosen point is a crash run on a fresh
// copy with a power cut there that takes the whole workload down, and the
// check runs on what the cut left. Each run is a tavrin-run of its own.
#pragma once

#include <string>
#include <vector>

#include "explore_settings.h"

// Explores; the exit status: 0 when every check passed, 1 when one failed
// or a point was not reached, 125 when exploring could not start.
int explore(const explore_settings &settings, const std::string &seed, const std::string &basedir,
            const std::vector<std::string> &tavrin_options, const std::vector<std::string> &workload);
