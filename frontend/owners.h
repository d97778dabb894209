// Who a new entry belongs to. When the daemon runs as root, what a caller
// creates is created as root and then handed to the caller, on the new
// entry's own descriptor where there is one, before the kernel hears of it.
// Acting as the caller instead (setfsuid/setfsgid) would keep root's
// supplementary groups rather than the caller's (glibc's setgroups changes
// every thread at once) and root's CAP_MKNOD, and would have to be undone on
// every path out of a call.
#pragma once

#define FUSE_USE_VERSION 29
#include <fuse.h>

#include <sys/types.h>

// Who a new entry is handed to: the requester, when the daemon is root and
// the requester is not. A parent directory with the set-group-ID bit gives
// its group, as the host did already, so the group is then left alone.
struct new_owner {
    bool hand_over = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

new_owner owner_for(const char *path);

// Hands a new entry over, through its descriptor fd when it has one (-1:
// by its path); on failure removes it and reports why.
int hand_over(const char *path, int fd, const new_owner &owner, mode_t mode, int remove_flags);

int created(int host_result, const char *path, mode_t mode, int remove_flags,
            const new_owner &owner);
