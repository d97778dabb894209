// Reads, writes, truncates, preallocation, syncs, flush and release.
#include "data.h"

#include <linux/falloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../injection/data_faults.h"
#include "hooked.h"

namespace {

// truncate has no *at form, and opening the file to truncate it would have
// side effects on a FIFO or a device; a path-only descriptor has none, and
// truncate through its /proc link checks what truncate checks.
int truncate_path(const char *path, off_t size, durability::data_change &change)
{
    const descriptor file(openat(base(), host(path), O_PATH | O_CLOEXEC));
    if (file.fd == -1)
        return -errno;
    if (const int refused = change.before_resize(file.fd, static_cast<uint64_t>(size)))
        return refused;
    char link[32];
    proc_name(link, file.fd);
    return status(truncate(link, size));
}

// A short-transfer rule moves fewer bytes than asked; a corrupting one alters
// what was read before the caller sees it, or what is written before the
// host stores it, and the caller is told the count the host moved.
// A read into memory: what read does, and read_buf when a rule must see
// the bytes.
int read_into(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *fi,
              const data_request &request)
{
    const size_t asked = static_cast<size_t>(std::min<uint64_t>(size, request.move));
    const int got = transfer(path, fi, O_RDONLY,
                             [&](int fd) { return pread(fd, buf, asked, offset); });
    if (got > 0)
        injection_corrupt(request, rule_text(path), buf, static_cast<size_t>(got),
                          request.offset);
    return got;
}

data_request read_request(size_t size, off_t offset)
{
    data_request request;
    request.offset = static_cast<uint64_t>(offset);
    request.length = size;
    return request;
}

struct bufvec_freer {
    void operator()(fuse_bufvec *vec) const
    {
        if (vec != nullptr)
            free(vec->buf[0].mem);
        free(vec);
    }
};
using bufvec_ptr = std::unique_ptr<fuse_bufvec, bufvec_freer>;

bufvec_ptr new_bufvec(size_t size)
{
    bufvec_ptr vec(static_cast<fuse_bufvec *>(malloc(sizeof(fuse_bufvec))));
    if (!vec)
        throw std::bad_alloc();
    *vec = FUSE_BUFVEC_INIT(size);
    return vec;
}

// Whether libfuse splices its replies to the kernel (-o splice_write).
std::atomic<bool> replies_spliced{false};

// What a write takes its bytes from: memory (write), or libfuse's buffer
// (write_buf), which can be spliced from the kernel to the file without
// passing through tavrin.
struct write_source {
    const char *data = nullptr;
    fuse_bufvec *buf = nullptr;

    // n bytes to fd at pos: the count written, or -1 with errno.
    ssize_t put(int fd, size_t n, off_t pos) const
    {
        if (buf == nullptr)
            return pwrite(fd, data, n, pos);
        fuse_bufvec to = FUSE_BUFVEC_INIT(n);
        to.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        to.buf[0].fd = fd;
        to.buf[0].pos = pos;
        const ssize_t copied = fuse_buf_copy(&to, buf, FUSE_BUF_SPLICE_NONBLOCK);
        if (copied < 0) {
            errno = static_cast<int>(-copied);
            return -1;
        }
        return copied;
    }

    // The first n bytes, in memory, for a rule to alter.
    std::vector<char> gather(size_t n) const
    {
        if (buf == nullptr)
            return std::vector<char>(data, data + n);
        std::vector<char> bytes(n);
        fuse_bufvec to = FUSE_BUFVEC_INIT(n);
        to.buf[0].mem = bytes.data();
        const ssize_t copied = fuse_buf_copy(&to, buf, static_cast<fuse_buf_copy_flags>(0));
        bytes.resize(copied > 0 ? static_cast<size_t>(copied) : 0);
        return bytes;
    }
};

int write_from(const char *path, const write_source &source, size_t size, off_t offset,
               fuse_file_info *fi)
{
    data_request request;
    request.offset = static_cast<uint64_t>(offset);
    request.length = size;
    request.current_size = [&] { return file_size(fi, path); };
    // A skipped write reports no byte written, or, under written = all, every
    // byte: a write acknowledged and never stored.
    const auto skipped = [&] { return request.written_all ? static_cast<int>(size) : 0; };
    if (hidden(path))
        return -ENOENT;
    return hooked_text(rule_text(path), OP_WRITE, request, [&] {
        size_t moved = static_cast<size_t>(std::min<uint64_t>(size, request.move));
        // Only a corruption needs the bytes; the rest go as they are.
        std::vector<char> altered;
        write_source from = source;
        // A spliced source (a pipe) is taken whole, even when less of it is
        // written: nothing may stay behind in it.
        const bool piped = source.buf != nullptr && (source.buf->buf[0].flags & FUSE_BUF_IS_FD);
        if (!request.corruptions.empty() || (piped && moved < size)) {
            altered = source.gather(size);
            moved = std::min(moved, altered.size());
            injection_corrupt(request, rule_text(path), altered.data(), moved, request.offset);
            from = {altered.data(), nullptr};
        }
        // A write through an O_SYNC or O_DSYNC handle is synced at once.
        const bool synchronous = fi != nullptr && (fi->flags & O_DSYNC) != 0;
        // A write-back of a shared mapping's pages is told apart.
        data_change_of change(OP_WRITE, path, fi != nullptr && fi->writepage);
        return transfer(path, fi, O_WRONLY, [&](int fd) -> ssize_t {
            if (const int refused = change.before_write(fd, request.offset, moved)) {
                errno = -refused;
                return -1;
            }
            const ssize_t written = from.put(fd, moved, offset);
            if (written >= 0 && synchronous)
                change.synced_at_once(fd);
            return written;
        });
    }, skipped);
}

// Preallocation and holes: what a punch or a zeroed range destroys, and
// what a collapse or an insert shifts, is saved for a cut first, and a
// full disk counts what is reserved.
int save_for_fallocate(durability::data_change &change, int fd, int mode, off_t offset,
                       off_t length)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -errno;
    const auto start = static_cast<uint64_t>(offset), size = static_cast<uint64_t>(st.st_size);
    if (mode & (FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_INSERT_RANGE))
        return change.before_write(fd, start, start < size ? size - start : 0);
    if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
        return change.before_write(fd, start, static_cast<uint64_t>(length));
    return change.before_resize(fd, std::max(size, start + static_cast<uint64_t>(length)));
}

}  // namespace

void fs_splice_replies(bool spliced)
{
    replies_spliced = spliced;
}

int fs_read(const char *path, char *buf, size_t size, off_t offset,
            fuse_file_info *fi) noexcept
{
    data_request request = read_request(size, offset);
    return hooked(path, OP_READ, request,
                  [&] { return read_into(path, buf, size, offset, fi, request); });
}

// Where libfuse splices its replies and no rule must see the bytes, it is
// handed the file's descriptor and moves the data from the file to the
// kernel without a copy. Otherwise the bytes are read into memory (and
// altered there, for a rule), which is one copy either way: handed a
// descriptor, libfuse would read it into a page-aligned buffer of its own
// that glibc maps and unmaps for every request. A skipped read hands back
// no bytes.
int fs_read_buf(const char *path, fuse_bufvec **bufp, size_t size, off_t offset,
                fuse_file_info *fi) noexcept
{
    data_request request = read_request(size, offset);
    if (hidden(path))
        return -ENOENT;
    return hooked_text(
        rule_text(path), OP_READ, request,
        [&] {
            const size_t asked = static_cast<size_t>(std::min<uint64_t>(size, request.move));
            const int fd = fi != nullptr ? handle_fd(fi) : -1;
            if (request.corruptions.empty() && fd != -1 && replies_spliced.load()) {
                bufvec_ptr vec = new_bufvec(asked);
                vec->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
                vec->buf[0].fd = fd;
                vec->buf[0].pos = offset;
                *bufp = vec.release();
                return 0;
            }
            bufvec_ptr vec = new_bufvec(asked);
            vec->buf[0].mem = malloc(std::max<size_t>(asked, 1));
            if (vec->buf[0].mem == nullptr)
                return -ENOMEM;
            const int got = read_into(path, static_cast<char *>(vec->buf[0].mem), asked, offset,
                                      fi, request);
            if (got < 0)
                return got;
            vec->buf[0].size = static_cast<size_t>(got);
            *bufp = vec.release();
            return 0;
        },
        [&] {
            auto *none = static_cast<fuse_bufvec *>(malloc(sizeof(fuse_bufvec)));
            if (none == nullptr)
                return -ENOMEM;
            *none = FUSE_BUFVEC_INIT(0);
            *bufp = none;
            return 0;
        });
}

int fs_write(const char *path, const char *data, size_t size, off_t offset,
             fuse_file_info *fi) noexcept
{
    return write_from(path, {data, nullptr}, size, offset, fi);
}

int fs_write_buf(const char *path, fuse_bufvec *buf, off_t offset, fuse_file_info *fi) noexcept
{
    return write_from(path, {nullptr, buf}, fuse_buf_size(buf), offset, fi);
}

int fs_truncate(const char *path, off_t size) noexcept
{
    data_request request;
    request.new_size = size;
    request.current_size = [&] { return file_size(nullptr, path); };
    return hooked(path, OP_TRUNCATE, request,
                  [&] {
                      data_change_of change(OP_TRUNCATE, path);
                      return truncate_path(path, size, change);
                  });
}

// Through the open file when there is one: the path may name another file by
// now, or none.
int fs_ftruncate(const char *path, off_t size, fuse_file_info *fi) noexcept
{
    data_request request;
    request.new_size = size;
    request.current_size = [&] { return file_size(fi, path); };
    return hooked(path, OP_FTRUNCATE, request, [&] {
        const int fd = handle_fd(fi);
        data_change_of change(OP_FTRUNCATE, path);
        if (fd == -1)
            return truncate_path(path, size, change);
        if (const int refused = change.before_resize(fd, static_cast<uint64_t>(size)))
            return refused;
        return status(ftruncate(fd, size));
    });
}

int fs_fallocate(const char *path, int mode, off_t offset, off_t length,
                 fuse_file_info *fi) noexcept
{
    data_request request;
    request.offset = static_cast<uint64_t>(offset);
    request.length = static_cast<uint64_t>(length);
    request.fallocate_mode = mode;
    request.current_size = [&] { return file_size(fi, path); };
    return hooked(path, OP_FALLOCATE, request, [&] {
        const int fd = handle_fd(fi);
        if (fd == -1)
            return -EBADF;
        data_change_of change(OP_FALLOCATE, path);
        if (const int refused = save_for_fallocate(change, fd, mode, offset, length))
            return refused;
        return status(fallocate(fd, mode, offset, length));
    });
}

int fs_fsync(const char *path, int data_only, fuse_file_info *fi) noexcept
{
    // A failed write-back rolls back the file behind the handle.
    data_request request;
    request.fd = handle_fd(fi);
    return hooked(path, OP_FSYNC, request, [&] {
        const int fd = request.fd;
        if (fd == -1)
            return -EBADF;
        sync_of sync(OP_FSYNC, path);
        if (const int refused = sync.refused())
            return refused;
        const int synced = sync_descriptor(fd, data_only);
        if (synced == 0)
            sync.file_synced(fd);
        return synced;
    });
}

// flush runs at every close of a file descriptor in the caller, and there may
// be several per open; closing a duplicate reports the host's close errors
// while the handle's own descriptor stays open until release.
int fs_flush(const char *path, fuse_file_info *fi) noexcept
{
    return hooked(path, OP_FLUSH, [&] {
        const int fd = handle_fd(fi);
        if (fd == -1)
            return 0;
        const int copy = dup(fd);
        return copy == -1 ? -errno : status(close(copy));
    });
}

int fs_release(const char *path, fuse_file_info *fi) noexcept
{
    return hooked_release(path, OP_RELEASE, [&] {
        const int fd = handle_fd(fi);
        return fd == -1 ? 0 : status(close(fd));
    });
}
