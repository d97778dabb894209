// tavrin-run -explore's options: what to explore and how, as the command
// line gives it.
#pragma once

#include <string>
#include <vector>

struct explore_settings {
    bool enabled = false;
    std::string check;
    std::string ops = "^(write|truncate|ftruncate|fallocate|mknod|mkdir|unlink|rmdir|symlink|"
                      "rename|link|creat|fsync|fsyncdir|setxattr|removexattr)$";
    std::string paths = ".*";
    unsigned max = 200;
    std::vector<unsigned> persist = {0};
    std::string names = "synced";
    unsigned jobs = 1;
    std::string report;
    bool keep = false;
    // -rules=FILE's text, in force in the recording and in every crash run
    // beside the cut (its @BASE@ is the run's copy); set by tavrin-run.
    std::string rules;
};

// Takes arg when it is one of -explore's options ("-check=...", "-jobs=2");
// false for anything else. error says what is wrong with a value.
bool explore_option(const std::string &arg, explore_settings &settings, std::string &error);
