// Attributes, access, room and locks.
#include "attributes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "hooked.h"

int fs_getattr(const char *path, struct stat *st) noexcept
{
    return hooked(path, OP_GETATTR, [&] {
        return status(fstatat(base(), host(path), st, AT_SYMLINK_NOFOLLOW));
    });
}

// libfuse calls this right after create; a skipped create then answers as
// getattr would, rather than describing whatever descriptor 0 is.
int fs_fgetattr(const char *path, struct stat *st, fuse_file_info *fi) noexcept
{
    return hooked(path, OP_FGETATTR, [&] {
        const int fd = handle_fd(fi);
        return status(fd == -1 ? fstatat(base(), host(path), st, AT_SYMLINK_NOFOLLOW)
                               : fstat(fd, st));
    });
}

// The size counts the terminating NUL; a longer link text is cut. A skipped
// readlink still hands back a terminated (empty) text, not a stale buffer.
int fs_readlink(const char *path, char *buf, size_t size) noexcept
{
    return hooked(
        path, OP_READLINK,
        [&] {
            if (size == 0)
                return -EINVAL;
            const ssize_t length = readlinkat(base(), host(path), buf, size - 1);
            if (length == -1)
                return -errno;
            buf[length] = '\0';
            return 0;
        },
        [&] {
            if (size > 0)
                buf[0] = '\0';
        });
}

int fs_chmod(const char *path, mode_t mode) noexcept
{
    return hooked(path, OP_CHMOD, [&] {
        attribute_change_of change(OP_CHMOD, path);
        return change.made(status(fchmodat(base(), host(path), mode, 0)));
    });
}

// The kernel resolves links before a plain chown reaches us; a request on a
// link's own inode comes from lchown, so it must not follow the link.
int fs_chown(const char *path, uid_t uid, gid_t gid) noexcept
{
    return hooked(path, OP_CHOWN, [&] {
        attribute_change_of change(OP_CHOWN, path);
        return change.made(status(fchownat(base(), host(path), uid, gid, AT_SYMLINK_NOFOLLOW)));
    });
}

int fs_utimens(const char *path, const struct timespec times[2]) noexcept
{
    return hooked(path, OP_UTIMENS, [&] {
        attribute_change_of change(OP_UTIMENS, path);
        return change.made(status(utimensat(base(), host(path), times, AT_SYMLINK_NOFOLLOW)));
    });
}

int fs_access(const char *path, int mask) noexcept
{
    return hooked(path, OP_ACCESS,
                  [&] { return status(faccessat(base(), host(path), mask, 0)); });
}

int fs_statfs(const char *path, struct statvfs *st) noexcept
{
    // A full disk shows what room it has left, so df agrees with the writes.
    data_request request;
    return hooked(path, OP_STATFS, request, [&] {
        const descriptor file(openat(base(), host(path), O_PATH | O_CLOEXEC));
        if (file.fd == -1 || fstatvfs(file.fd, st) != 0)
            return -errno;
        if (request.room != UINT64_MAX && st->f_frsize > 0) {
            const fsblkcnt_t free_blocks = static_cast<fsblkcnt_t>(request.room / st->f_frsize);
            st->f_bfree = std::min(st->f_bfree, free_blocks);
            st->f_bavail = std::min(st->f_bavail, free_blocks);
        }
        return 0;
    });
}

namespace {

// Every host descriptor belongs to the daemon, so classic record locks taken
// on them for different callers would never conflict. Open file description
// locks belong to the descriptor instead, and each open through the mount has
// a descriptor of its own.
int description_lock_command(int command)
{
    switch (command) {
    case F_GETLK:
        return F_OFD_GETLK;
    case F_SETLK:
        return F_OFD_SETLK;
    case F_SETLKW:
        return F_OFD_SETLKW;
    default:
        return command;
    }
}

}  // namespace

int fs_lock(const char *path, fuse_file_info *fi, int command,
            struct flock *lock) noexcept
{
    return hooked(path, OP_LOCK, [&] {
        const int fd = handle_fd(fi);
        if (fd == -1)
            return -EBADF;
        lock->l_pid = 0;  // required of description locks
        return status(fcntl(fd, description_lock_command(command), lock));
    });
}

// BSD locks belong to the open file description, and each open through the
// mount has a host descriptor of its own, so callers' locks conflict as on
// the base directory.
int fs_flock(const char *path, fuse_file_info *fi, int operation) noexcept
{
    return hooked(path, OP_FLOCK, [&] {
        const int fd = handle_fd(fi);
        return fd == -1 ? -EBADF : status(flock(fd, operation));
    });
}
