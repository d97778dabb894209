// The operations on a directory's handle: open, list, release and sync. A
// directory's sync reaches the host through its ticket: it is what makes
// the changes of names in it durable.
#pragma once

#define FUSE_USE_VERSION 29
#include <fuse.h>

#include <sys/types.h>

int fs_opendir(const char *path, fuse_file_info *fi) noexcept;

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t,
               fuse_file_info *fi) noexcept;

int fs_releasedir(const char *path, fuse_file_info *fi) noexcept;

int fs_fsyncdir(const char *path, int data_only, fuse_file_info *fi) noexcept;
