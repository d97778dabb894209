// The operations that change names -- make, remove, rename and link an
// entry, create a file -- and open, which shares create's choice of direct
// I/O. Each change of names reaches the host through its ticket, so that a
// power cut can undo what was never made durable.
#pragma once

#define FUSE_USE_VERSION 29
#include <fuse.h>

#include <sys/types.h>

#include <string>

int fs_mknod(const char *path, mode_t mode, dev_t device) noexcept;

int fs_mkdir(const char *path, mode_t mode) noexcept;

int fs_unlink(const char *path) noexcept;

int fs_rmdir(const char *path) noexcept;

int fs_symlink(const char *target, const char *link_path) noexcept;

int fs_rename(const char *from, const char *to) noexcept;

int fs_link(const char *from, const char *to) noexcept;

int fs_create(const char *path, mode_t mode, fuse_file_info *fi) noexcept;

int fs_open(const char *path, fuse_file_info *fi) noexcept;

// -direct_io_regexp=PATTERN: files whose path below the base directory
// ("/db/wal") matches open with direct I/O, all others through the page
// cache, where shared mappings work. False for a pattern that does not
// compile, with why.
bool fs_direct_io_for(const char *pattern, std::string &why);
