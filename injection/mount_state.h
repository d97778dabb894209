// The one process-wide record of the engine: the rules in force and the hook's
// lock that guards them, the settings start-up gives, and every object that
// changes while mounted -- the owner of what a power cut loses, and the
// taker-down of the mount's users. Start-up fills it before mounting; after
// that only the rules, their counters and the objects it owns change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "locks/locks.h"
#include "mount_users.h"
#include "pattern.h"
#include "rules.h"
#include "unsynced/durability.h"

struct mount_state_record {
    // The hook's lock: the first in the order (locks/locks.h). Shared by
    // checks under keyed draws, which run side by side; alone for every
    // other check, a reload and an order. A reload waiting for it goes
    // before checks that come after it.
    rw_lock lock;
    rule_set_ptr rules GUARDED_BY(lock);  // replaced only with the lock held alone
    std::string basedir;         // the resolved base directory
    std::string config_path;     // resolved base directory + "tavrin.conf"
    uint32_t seed = 0;
    bool quiet = false;          // -quiet: no skip lines, no regexec lines
    bool direct_io = false;      // -o direct_io given: callers see short reads as such
    // -direct_io_regexp: direct I/O for the files whose path it matches;
    // set at start-up, read while mounted.
    std::unique_ptr<compiled_pattern> direct_io_files;
    bool keyed_draws = false;    // -draws=keyed: draws hashed from what they decide
    bool strict = false;         // -strict: a rule file with a complaint is refused
    bool control = false;        // -control: everything is recorded, for a cut at any moment
    int base_fd = -1;            // the resolved base directory, opened O_PATH
    std::string path_prefix;     // resolved base directory ending in '/'
    std::string mount_point;     // resolved, for a cut that takes down the mount's users
    // What a power cut loses; start-up builds it anew once the base
    // directory is open.
    std::unique_ptr<durability> durable = std::make_unique<durability>(durability_config{});
    // The processes a cut with kill = mount takes down, found apart from the
    // requests they may be waiting for.
    mount_users users;
    uint64_t ordered_cuts GUARDED_BY(lock) = 0;  // numbers the control socket's cuts, for their draws
};

extern mount_state_record mount_state;

// Holds the hook's lock for a check: alone under the one rand() sequence,
// shared under keyed draws, whose checks run side by side. The analysis
// counts it as shared either way. A reload or an order holds the lock with
// an exclusive_lock.
class SCOPED_CAPABILITY hook_lock_guard {
public:
    explicit hook_lock_guard(rw_lock &lock, bool shared = false) ACQUIRE_SHARED(lock)
        : lock_(lock)
    {
        if (shared)
            lock_.lock_shared();
        else
            lock_.lock();
    }
    ~hook_lock_guard() RELEASE() { lock_.unlock(); }
    hook_lock_guard(const hook_lock_guard &) = delete;
    hook_lock_guard &operator=(const hook_lock_guard &) = delete;

private:
    rw_lock &lock_;
};
