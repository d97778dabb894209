// The host side of every operation: paths as the host calls take them,
// handles and their descriptors, and a host call's result as an operation
// returns it (a count, 0, or the negated errno read at once).
//
// Paths arrive relative to the mount's root; the hook sees them with the
// resolved base directory in front, and the host calls take them relative to
// the base directory's descriptor, so a path as long as the mount allows is
// as long as the host allows, and a base directory moved while mounted stays
// the one served. Handles carry the host descriptor, or the host directory
// stream, in fh; a handle whose open was skipped holds 0, which start-up
// makes sure no host open can hand out.
#pragma once

#define FUSE_USE_VERSION 29
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include "../injection/mount_state.h"

struct descriptor {
    int fd;
    explicit descriptor(int opened) : fd(opened) {}
    ~descriptor()
    {
        if (fd != -1)
            close(fd);
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
};

struct dir_closer {
    void operator()(DIR *stream) const { closedir(stream); }
};
using dir_stream = std::unique_ptr<DIR, dir_closer>;

// -1 where the handle holds no descriptor of ours.
inline int handle_fd(const fuse_file_info *fi)
{
    return fi->fh != 0 ? static_cast<int>(fi->fh) : -1;
}

inline DIR *handle_dir(const fuse_file_info *fi)
{
    return reinterpret_cast<DIR *>(static_cast<uintptr_t>(fi->fh));
}

// A host call's -1 becomes the negated errno, read before anything else runs.
inline int status(int host_result)
{
    return host_result == -1 ? -errno : 0;
}

inline int byte_count(ssize_t host_result)
{
    return host_result == -1 ? -errno : static_cast<int>(host_result);
}

inline int base()
{
    return mount_state.base_fd;
}

// A mount path as the host calls take it: relative to the base directory.
inline const char *host(const char *path)
{
    while (*path == '/')
        ++path;
    return *path == '\0' ? "." : path;
}

const char *rule_text(const char *path);

int64_t file_size(const fuse_file_info *fi, const char *path);

bool is_rule_file(const char *path);

// read and write: through the handle's descriptor, or a descriptor opened for
// this one transfer when libfuse gives no handle.
template <typename Transfer>
int transfer(const char *path, const fuse_file_info *fi, int open_flags,
             Transfer &&move_bytes)
{
    if (fi != nullptr) {
        const int fd = handle_fd(fi);
        return fd == -1 ? -EBADF : byte_count(move_bytes(fd));
    }
    const descriptor own(openat(base(), host(path), open_flags | O_CLOEXEC));
    if (own.fd == -1)
        return -errno;
    return byte_count(move_bytes(own.fd));
}

// "/proc/self/fd/FD", and "/NAME" after it when a name is given, into
// link, put together by hand (snprintf was most of what a getxattr cost);
// false when it would not fit.
template <std::size_t N>
bool proc_name(char (&link)[N], int fd, const char *name = nullptr)
{
    static_assert(N >= 32, "room for the prefix and any descriptor number");
    static constexpr char prefix[] = "/proc/self/fd/";
    char *at = std::copy(prefix, prefix + sizeof prefix - 1, link);
    at = std::to_chars(at, at + 12, fd).ptr;  // an int has at most 11
    if (name == nullptr) {
        *at = '\0';
        return true;
    }
    *at++ = '/';
    const std::size_t length = strlen(name);
    if (length >= static_cast<std::size_t>(link + N - at))
        return false;
    memcpy(at, name, length + 1);
    return true;
}

// fsync or fdatasync of a descriptor.
inline int sync_descriptor(int fd, int data_only)
{
    return status(data_only ? fdatasync(fd) : fsync(fd));
}
