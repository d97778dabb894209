// Writing and reading the change log.
#include "change_log.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace {

// A record: its length, then its fields, then four texts each after its
// length.
struct record_head {
    // Records are these raw bytes followed by the texts, so the layout itself is the format.
    uint32_t length;  // of the whole record, this field included
    uint8_t kind, has_bytes, has_size, mapped;
    int32_t pid;
    uint32_t mode;
    // extent holds the change's length, meaning the synced range.
    uint64_t ack, ino, offset, extent, size;
    uint32_t uid, gid;
    int64_t atime_ns, mtime_ns;
    uint64_t call_bytes;
    // Lengths of op, path, target and bytes, in that order.
    uint32_t texts[4];
};

// Retries a write that EINTR interrupted and continues after a short write. Any other error, or a
// zero-byte write, returns false.
bool write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string encoded(const change &entry)
{
    const std::string *texts[4] = {&entry.op, &entry.path, &entry.target, &entry.bytes};
    record_head head = {};
    head.kind = entry.kind;
    head.has_bytes = entry.has_bytes;
    head.has_size = entry.has_size;
    head.mapped = entry.mapped;
    head.pid = entry.pid;
    head.mode = entry.mode;
    head.ack = entry.ack;
    head.ino = entry.ino;
    head.offset = entry.offset;
    head.extent = entry.length;
    head.size = entry.size;
    head.uid = entry.uid;
    head.gid = entry.gid;
    head.atime_ns = entry.atime_ns;
    head.mtime_ns = entry.mtime_ns;
    head.call_bytes = entry.call_bytes;
    // The length covers the head and the four texts. For op "write", path "/f", no target and 4096
    // bytes, it is sizeof head + 4103.
    std::size_t length = sizeof head;
    for (int i = 0; i < 4; ++i) {
        head.texts[i] = static_cast<uint32_t>(texts[i]->size());
        length += texts[i]->size();
    }
    head.length = static_cast<uint32_t>(length);
    std::string out(reinterpret_cast<const char *>(&head), sizeof head);
    for (const std::string *text : texts)
        out += *text;
    return out;
}

}  // namespace

change_log::change_log(const std::string &path, const std::string &ack_path, uint64_t bound,
                       std::string &error, const std::string &relay_path)
    : bound_(bound)
{
    // O_NONBLOCK lets a read-only open of a FIFO return without waiting for a writer.
    if (!relay_path.empty() &&
        (relay_fd_ = open(relay_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) == -1) {
        error = relay_path + ": " + strerror(errno);
        return;
    }
    // O_TRUNC makes the log anew. O_APPEND puts each record at the end.
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ == -1) {
        error = path + ": " + strerror(errno);
        return;
    }
    if (!ack_path.empty()) {
        // Created if missing, so its size can be read from the first change on. It is only ever
        // stat'ed.
        ack_fd_ = open(ack_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (ack_fd_ == -1)
            error = ack_path + ": " + strerror(errno);
    }
}

change_log::~change_log()
{
    if (fd_ != -1)
        close(fd_);
    if (ack_fd_ != -1)
        close(ack_fd_);
    if (relay_fd_ != -1)
        close(relay_fd_);
}

uint64_t change_log::acknowledged(bool relayed) const
{
    int pending = 0;
    // Polls the FIFO's pending byte count every 100 µs, up to 20000 times, which is about two
    // seconds. It stops as soon as the FIFO is empty or the ioctl fails.
    for (int waited = 0; relayed && relay_fd_ != -1 && waited < 20000 &&
                         ioctl(relay_fd_, FIONREAD, &pending) == 0 && pending > 0;
         ++waited)
        usleep(100);
    struct stat st;
    if (ack_fd_ == -1 || fstat(ack_fd_, &st) != 0)
        return 0;
    // Without an acknowledgement file, every change notes 0.
    return static_cast<uint64_t>(st.st_size);
}

void change_log::append(change &&entry)
{
    const mutex_lock held(lock_);
    // Once full, whether from overflow or a failed write, every later change is dropped.
    if (full_)
        return;
    std::string record = encoded(entry);
    // The record that would pass the bound is replaced by an overflow record. With bound 1000 and
    // 990 written, a 50-byte record becomes the overflow marker, which may itself go slightly past
    // the bound.
    if (written_ + record.size() > bound_) {
        change overflow;
        overflow.kind = CHANGE_OVERFLOW;
        record = encoded(overflow);
        full_ = true;
    }
    // A failed write also stops the log, but without an overflow record.
    if (write_all(fd_, record.data(), record.size()))
        written_ += record.size();
    else
        full_ = true;
}

bool read_change_log(const std::string &path, std::vector<change> &changes, std::string &error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        error = path + ": " + strerror(errno);
        return false;
    }
    std::string all;
    char buffer[1 << 16];
    // The whole log is read into memory. A read error ends reading just as the end of the file
    // does.
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        all.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    for (std::size_t at = 0; at < all.size();) {
        record_head head;
        // Fewer bytes left than a head, such as the tail of a log still being written, counts as
        // cut short.
        if (all.size() - at < sizeof head) {
            error = path + ": cut short";
            return false;
        }
        memcpy(&head, all.data() + at, sizeof head);
        // The declared length must cover at least the head and must fit in what remains.
        if (head.length < sizeof head || head.length > all.size() - at) {
            error = path + ": cut short";
            return false;
        }
        change entry;
        entry.kind = static_cast<change_kind>(head.kind);
        entry.has_bytes = head.has_bytes != 0;
        entry.has_size = head.has_size != 0;
        entry.mapped = head.mapped != 0;
        entry.pid = head.pid;
        entry.mode = head.mode;
        entry.ack = head.ack;
        entry.ino = head.ino;
        entry.offset = head.offset;
        entry.length = head.extent;
        entry.size = head.size;
        entry.uid = head.uid;
        entry.gid = head.gid;
        entry.atime_ns = head.atime_ns;
        entry.mtime_ns = head.mtime_ns;
        entry.call_bytes = head.call_bytes;
        std::string *texts[4] = {&entry.op, &entry.path, &entry.target, &entry.bytes};
        std::size_t text_at = at + sizeof head;
        for (int i = 0; i < 4; ++i) {
            // Each text must fit in what remains of its own record, at + head.length - text_at
            // bytes.
            if (head.texts[i] > at + head.length - text_at) {
                error = path + ": a record does not hold together";
                return false;
            }
            texts[i]->assign(all, text_at, head.texts[i]);
            text_at += head.texts[i];
        }
        // Advancing by the declared length skips any bytes past the texts.
        at += head.length;
        changes.push_back(std::move(entry));
    }
    join_split_writes(changes);
    return true;
}

// A piece continues the write its process's thread left unfinished when it
// writes the same file right where that one ended, and the call had bytes
// left: a call's pieces come one after another, its thread blocked until
// each is done, so nothing of that thread comes between them.
void join_split_writes(std::vector<change> &changes)
{
    struct unfinished {
        std::size_t index;  // in changes, of the pieces joined so far
        uint64_t left;      // of the call's bytes
    };
    std::map<int32_t, unfinished> open_calls;  // by thread
    std::vector<bool> joined_later(changes.size(), false);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        change &entry = changes[i];
        // Only a plain write can be a piece: data with bytes, no resize, a known call size and a
        // pid.
        const bool piece = entry.kind == CHANGE_DATA && entry.has_bytes && !entry.has_size &&
                           entry.call_bytes != 0 && entry.pid != 0;
        const auto found = piece ? open_calls.find(entry.pid) : open_calls.end();
        if (found != open_calls.end()) {
            change &before = changes[found->second.index];
            // A piece continues the open call only on the same inode, starting exactly at the
            // previous end, and no longer than the call's bytes still missing.
            if (before.ino == entry.ino && before.offset + before.bytes.size() == entry.offset &&
                entry.bytes.size() <= found->second.left) {
                // Made whole by its last piece: the write takes that place.
                entry.bytes.insert(0, before.bytes);
                entry.offset = before.offset;
                entry.ack = before.ack;
                joined_later[found->second.index] = true;
                found->second.index = i;
                found->second.left -= entry.bytes.size() - before.bytes.size();
                if (found->second.left == 0)
                    open_calls.erase(found);
                continue;
            }
        }
        // Any other change of that thread ends its open call.
        if (entry.pid != 0)
            open_calls.erase(entry.pid);
        // A piece shorter than its call opens one, with the bytes still missing.
        if (piece && entry.bytes.size() < entry.call_bytes)
            open_calls[entry.pid] = {i, entry.call_bytes - entry.bytes.size()};
    }
    // Drops the pieces that were merged forward and keeps the order of the rest.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < changes.size(); ++i)
        if (!joined_later[i] && kept++ != i)
            changes[kept - 1] = std::move(changes[i]);
    changes.resize(kept);
}

std::size_t count_changes(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return 0;
    std::size_t count = 0;
    uint64_t at = 0;
    // Walks the records by their length fields alone. It stops at a partial length field, or at a
    // length below four, which would not advance.
    for (uint32_t length; pread(fd, &length, sizeof length, static_cast<off_t>(at)) ==
                              static_cast<ssize_t>(sizeof length) && length >= sizeof length;) {
        at += length;
        ++count;
    }
    close(fd);
    return count;
}
