// The operations on a file's data: reads and writes (and their buffer forms,
// which libfuse may splice), truncates, preallocation, syncs, and the
// flush and release of a handle. A change of data and a sync reach the host
// through their tickets, so that a power cut loses exactly what was never
// synced.
#pragma once

#define FUSE_USE_VERSION 29
#include <fuse.h>

#include <sys/types.h>

int fs_read(const char *path, char *buf, size_t size, off_t offset,
            fuse_file_info *fi) noexcept;

int fs_read_buf(const char *path, fuse_bufvec **bufp, size_t size, off_t offset,
                fuse_file_info *fi) noexcept;

int fs_write(const char *path, const char *data, size_t size, off_t offset,
             fuse_file_info *fi) noexcept;

int fs_write_buf(const char *path, fuse_bufvec *buf, off_t offset, fuse_file_info *fi) noexcept;

int fs_truncate(const char *path, off_t size) noexcept;

int fs_ftruncate(const char *path, off_t size, fuse_file_info *fi) noexcept;

int fs_fallocate(const char *path, int mode, off_t offset, off_t length,
                 fuse_file_info *fi) noexcept;

int fs_fsync(const char *path, int data_only, fuse_file_info *fi) noexcept;

int fs_flush(const char *path, fuse_file_info *fi) noexcept;

int fs_release(const char *path, fuse_file_info *fi) noexcept;

// Whether libfuse splices its replies to the kernel (-o splice_write), as
// the connection's init says.
void fs_splice_replies(bool spliced);
