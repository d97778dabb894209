// The operations on what an entry is rather than what it holds: its
// attributes, a link's text, its mode, owner and times, access, the file
// system's room, and locks.
#pragma once

#define FUSE_USE_VERSION 29
#include <fuse.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

int fs_getattr(const char *path, struct stat *st) noexcept;

int fs_fgetattr(const char *path, struct stat *st, fuse_file_info *fi) noexcept;

int fs_readlink(const char *path, char *buf, size_t size) noexcept;

int fs_chmod(const char *path, mode_t mode) noexcept;

int fs_chown(const char *path, uid_t uid, gid_t gid) noexcept;

int fs_utimens(const char *path, const struct timespec times[2]) noexcept;

int fs_access(const char *path, int mask) noexcept;

int fs_statfs(const char *path, struct statvfs *st) noexcept;

int fs_lock(const char *path, fuse_file_info *fi, int command,
            struct flock *lock) noexcept;

int fs_flock(const char *path, fuse_file_info *fi, int operation) noexcept;
