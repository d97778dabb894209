// Logging each change as the host left it.
#include "recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The bytes the write system call thread tid is blocked in asked for, or 0
// when it is in no write(2) or pwrite(2) (a write-back, a writev): the
// kernel hands a call on in pieces, and the log's reader joins them by it.
uint64_t write_call_bytes(int32_t tid)
{
    if (tid <= 0)
        return 0;
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/syscall", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return 0;
    char text[256];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    long number = -1;
    unsigned long long descriptor = 0, buffer = 0, count = 0;
    if (sscanf(text, "%ld %llx %llx %llx", &number, &descriptor, &buffer, &count) != 4 ||
        (number != SYS_write && number != SYS_pwrite64))
        return 0;
    return count;
}

uint64_t inode_of(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

const char *below_base(const std::string &path)
{
    return path == "/" || path.empty() ? "." : path.c_str() + (path[0] == '/' ? 1 : 0);
}

}  // namespace

std::string logged_path(const char *path)
{
    if (path == nullptr || *path == '\0' || strcmp(path, ".") == 0)
        return "/";
    return path[0] == '/' ? std::string(path) : "/" + std::string(path);
}

change_recorder::change_recorder(const std::string &path, const std::string &ack_path,
                                 uint64_t bound, const std::string &relay_path, int base_fd,
                                 std::string &error)
    : log_(std::make_unique<change_log>(path, ack_path, bound, error, relay_path)),
      base_fd_(base_fd)
{
}

uint64_t change_recorder::began(bool relayed) const
{
    return log_->acknowledged(relayed);
}

void change_recorder::stamp(change &entry, const change_origin &origin, uint64_t ack) const
{
    entry.op = origin.op;
    entry.pid = origin.pid;
    entry.ack = ack;
}

// What the host holds now in the range the change named, and its size: made
// again in this order, they leave the file as the change left it.
void change_recorder::data_made(const change_origin &origin, uint64_t ack, const data_outcome &made)
{
    struct stat st;
    if (made.fd == -1 || (!made.ranged && !made.resized) || fstat(made.fd, &st) != 0)
        return;
    change entry;
    stamp(entry, origin, ack);
    entry.path = logged_path(origin.path);
    entry.ino = static_cast<uint64_t>(st.st_ino);
    const auto size = static_cast<uint64_t>(st.st_size);
    if (made.ranged && made.offset < size) {
        entry.has_bytes = true;
        entry.offset = made.offset;
        entry.bytes.resize(static_cast<std::size_t>(std::min(made.length, size - made.offset)));
        const ssize_t got = pread(made.fd, &entry.bytes[0], entry.bytes.size(),
                                  static_cast<off_t>(made.offset));
        entry.bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    entry.has_size = made.resized;
    entry.size = size;
    entry.mapped = made.mapped;
    if (entry.has_bytes && !made.resized && !made.mapped)
        entry.call_bytes = write_call_bytes(origin.pid);
    if (entry.has_bytes || entry.has_size)
        log_->append(std::move(entry));
    if (made.synced)
        synced(CHANGE_SYNC_FILE, made.fd, origin, ack);
}

// The entry as the host made it: what it is, its owner and, for a symbolic
// link, its text; a hard link names the file it links.
void change_recorder::name_made(const change_origin &origin, uint64_t ack, name_change_kind kind,
                                const std::string &path, const std::string &target)
{
    change entry;
    stamp(entry, origin, ack);
    entry.path = logged_path(path.c_str());
    const bool link = strcmp(origin.op, "link") == 0;
    const std::string made = logged_path((kind == NAME_RENAME ? target : path).c_str());
    struct stat st;
    if ((kind == NAME_CREATE || kind == NAME_MKDIR || kind == NAME_RENAME) &&
        fstatat(base_fd_, below_base(made), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.ino = static_cast<uint64_t>(st.st_ino);
        entry.mode = st.st_mode;
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
        if (S_ISLNK(st.st_mode) && kind != NAME_RENAME) {
            char text[4096];
            const ssize_t got = readlinkat(base_fd_, below_base(made), text, sizeof text);
            entry.target.assign(text, got > 0 ? static_cast<std::size_t>(got) : 0);
        }
    }
    switch (kind) {
    case NAME_CREATE:
    case NAME_MKDIR:
        entry.kind = link ? CHANGE_LINK : CHANGE_CREATE;
        break;
    case NAME_UNLINK:
        entry.kind = CHANGE_UNLINK;
        break;
    case NAME_RMDIR:
        entry.kind = CHANGE_RMDIR;
        break;
    case NAME_RENAME:
        entry.kind = CHANGE_RENAME;
        entry.target = made;
        break;
    }
    log_->append(std::move(entry));
}

// The entry's attributes as the host left them: a state sets those its
// operation changed.
void change_recorder::attributes_made(const change_origin &origin, uint64_t ack,
                                      const std::string &path, change &&entry)
{
    stamp(entry, origin, ack);
    entry.path = logged_path(path.c_str());
    struct stat st;
    if (fstatat(base_fd_, below_base(entry.path), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.ino = static_cast<uint64_t>(st.st_ino);
        entry.mode = st.st_mode;
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
        entry.atime_ns = static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
        entry.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    log_->append(std::move(entry));
}

void change_recorder::synced(change_kind kind, int fd, const change_origin &origin, uint64_t ack)
{
    change entry;
    entry.kind = kind;
    stamp(entry, origin, ack);
    entry.path = logged_path(origin.path);
    entry.ino = fd != -1 ? inode_of(fd) : 0;
    log_->append(std::move(entry));
}

void change_recorder::range_synced(int fd, const char *path, uint64_t offset, uint64_t length,
                                   uint64_t ack)
{
    change entry;
    entry.kind = CHANGE_SYNC_RANGE;
    stamp(entry, {"sync_file_range", path, 0}, ack);
    entry.path = logged_path(path);
    entry.ino = inode_of(fd);
    entry.offset = offset;
    entry.length = length;
    log_->append(std::move(entry));
}
