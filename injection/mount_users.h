// The processes that use the mount: those with a file or directory of it
// open, their working or root directory under it, or a file of it mapped --
// what a machine losing power takes down with the disk. Found through /proc
// without touching the mount itself.
//
// A process may be waiting for a request of the mount while it holds a lock
// that reading its /proc entries needs (a dirty shared mapping written back
// from inside exec or exit does). So a cut never looks for them itself: it
// hands the work to mount_users, which finds and kills them on a thread of
// its own once the cut's request has been answered, and gives up on a
// process it cannot examine within EXAMINE_BOUND -- killing it all the same
// when it holds a descriptor of the mount, which can always be seen.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "locks/locks.h"

// What a take-down did: the processes killed, and those it could not
// examine in time and did not kill.
struct users_taken_down {
    std::size_t killed = 0;
    std::size_t unexamined = 0;
};

class mount_users {
public:
    static constexpr std::chrono::milliseconds EXAMINE_BOUND{1000};

    mount_users() = default;
    ~mount_users() { wait(); }
    mount_users(const mount_users &) = delete;
    mount_users &operator=(const mount_users &) = delete;

    // SIGKILL to every process that uses the mount at mount_point, but this
    // one and spare, on a thread of its own; then done runs there with what
    // was done. A process that cannot be signalled is said on standard error.
    void take_down(const std::string &mount_point, pid_t spare,
                   std::function<void(const users_taken_down &)> done);
    // Returns once every take-down asked for has run its done.
    void wait();

private:
    mutex mutex_;  // the threads below: last in the order, held only to start or collect them
    std::vector<std::thread> threads_ GUARDED_BY(mutex_);
};

// The take-down itself, on the calling thread.
users_taken_down kill_mount_users(const std::string &mount_point, pid_t spare);
