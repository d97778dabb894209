// tavrin-run -explore's options: what to explore and how, as the command
// line gives it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The operations that make crash points unless -explore-ops says otherwise;
// recorded once, changes of attributes and the syncs FUSE never carries (sync,
// sync_file_range) too.
inline const char DEFAULT_EXPLORE_OPS[] =
    "^(write|truncate|ftruncate|fallocate|mknod|mkdir|unlink|rmdir|symlink|"
    "rename|link|creat|fsync|fsyncdir|setxattr|removexattr)$";
inline const char DEFAULT_RECORDED_OPS[] =
    "^(write|truncate|ftruncate|fallocate|mknod|mkdir|unlink|rmdir|symlink|"
    "rename|link|creat|fsync|fsyncdir|setxattr|removexattr|chmod|chown|utimens|sync|"
    "sync_file_range)$";

struct explore_settings {
    bool enabled = false;
    std::string check;
    std::string ops = DEFAULT_EXPLORE_OPS;
    std::string paths = ".*";
    unsigned max = 200;
    std::vector<unsigned> persist = {0};
    std::string names = "synced";
    unsigned jobs = 1;
    std::string report;
    bool keep = false;
    // Record once: the user the workload and the check run as, by name
    // (empty: as tavrin-run runs).
    std::string user;
    // Record once (the default) or run the workload again for each point.
    bool rerun = false;
    // Record once: the kinds of state (lose, keep, reorder, torn), the size
    // of a torn write's pieces, the change log's bound, and the slice of
    // the chosen states this run builds (index from 1 to count).
    bool kinds[4] = {true, true, true, true};
    uint64_t tear = 4096;
    uint64_t log_max = uint64_t{1} << 30;
    unsigned shard_index = 1, shard_count = 1;
    // -rules=FILE's text, in force in the recording and in every crash run
    // beside the cut (its @BASE@ is the run's copy); set by tavrin-run.
    std::string rules;
};

// "1G", "512M", "4096": a size in bytes; false when text is none.
bool parse_size(const std::string &text, uint64_t &bytes);

// Takes arg when it is one of -explore's options ("-check=...", "-jobs=2");
// false for anything else. error says what is wrong with a value.
bool explore_option(const std::string &arg, explore_settings &settings, std::string &error);
