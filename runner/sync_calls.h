// The syncs FUSE never carries: sync(2), syncfs(2) and sync_file_range(2)
// reach no FUSE file system as a request, so tavrin would count a program
// that relies on them as having synced nothing. tavrin-run has the
// command's processes watched for them with seccomp user notification: each
// such call is held, made by tavrin-run itself (so that what the mount still
// has in the page cache reaches tavrin first), handed to tavrin through its
// control socket as the sync it is, and then let go on as the process made
// it. sync(2), and syncfs(2) of a file of the mount, sync everything;
// sync_file_range(2) with SYNC_FILE_RANGE_WAIT_AFTER syncs that range of
// that file's data; without it the kernel promises nothing, and nothing is
// synced.
#pragma once

#include <atomic>
#include <string>
#include <thread>

// In the command's child, before it execs: installs the filter and sends
// its listener, or why the kernel refused it, to the parent over to_parent.
void sync_calls_watch(int to_parent);

// In tavrin-run: takes the listener the child sent over from_child and
// serves it on a thread of its own until destroyed. When the kernel refused
// the filter, says so once on standard error.
class sync_calls {
public:
    sync_calls(int from_child, std::string mount_point, std::string control_socket);
    ~sync_calls();
    sync_calls(const sync_calls &) = delete;
    sync_calls &operator=(const sync_calls &) = delete;

private:
    void serve();

    int listener_ = -1;
    std::string mount_point_, control_socket_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
