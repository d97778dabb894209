// The change log: every change a mount made, in the order each took effect,
// with what it takes to make it again -- the bytes a write left, the size a
// resize left, the entry a change of names made, and every sync -- and, for
// each, how much of the workload's acknowledgement file had been written
// when it began. The explorer records a workload once through it and builds
// crash states from a snapshot and the log, without running the workload
// again.
//
// A change is appended once its host call has returned and before its
// request is answered; its acknowledgement size is read before the host call
// is made. A line the workload wrote to the acknowledgement file before a
// change began is therefore counted at every state after that change, and
// never at a state before a change it acknowledged.
//
// The format is native binary, a record after another, written and read by
// this module alone on one machine. A log that would grow past its bound
// ends with an overflow record and takes nothing more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "locks/locks.h"

enum change_kind : uint8_t {
    CHANGE_DATA,        // bytes at offset (when has_bytes), then the size (when has_size)
    CHANGE_CREATE,      // a file, directory, node or symbolic link made at path
    CHANGE_LINK,        // another name, path, for the file ino
    CHANGE_UNLINK,      // path removed
    CHANGE_RMDIR,       // the directory path removed
    CHANGE_RENAME,      // path moved to target
    CHANGE_SYNC_FILE,   // fsync, fdatasync or an O_SYNC write of the file ino
    CHANGE_SYNC_DIR,    // fsync of the directory ino
    CHANGE_SYNC_ALL,    // sync(2), syncfs(2)
    CHANGE_SYNC_RANGE,  // sync_file_range(2) of offset..offset+length of ino
    CHANGE_ATTR,        // chmod (mode), chown (uid, gid) or utimens (the times) of path
    CHANGE_XATTR,       // the extended attribute target of path set to bytes (has_bytes) or removed
    CHANGE_OVERFLOW,    // the log reached its bound here: what follows is not logged
};

struct change {
    change_kind kind = CHANGE_DATA;
    bool has_bytes = false;
    bool has_size = false;
    bool mapped = false;  // a write the kernel wrote back from a shared mapping
    int32_t pid = 0;
    uint64_t ack = 0;     // bytes of the acknowledgement file written when it began
    uint64_t ino = 0;     // the file it changed or synced, as the host numbers it
    uint64_t offset = 0;
    uint64_t length = 0;  // of a synced range
    uint64_t size = 0;    // a resize's new size
    uint32_t mode = 0;    // a made entry's type and permissions
    uint32_t uid = 0, gid = 0;            // a made entry's owner, or a chown's
    int64_t atime_ns = 0, mtime_ns = 0;   // a utimens's times, as the host left them
    // A write: the bytes the system call that asked for it wrote, when it
    // is known. The kernel may hand one call on in several pieces (at a page
    // it does not hold whole, or past the largest request); the reader joins
    // them into one change.
    uint64_t call_bytes = 0;
    std::string op;       // the operation, as rules name it
    std::string path;     // below the mount, with a leading slash
    std::string target;   // a rename's new path; a symbolic link's text
    std::string bytes;
};

// Where a change comes from, as the front end knows it.
struct change_origin {
    const char *op = "";
    const char *path = "";  // below the mount, with or without a leading slash
    int32_t pid = 0;
};

// The writer, in the daemon. Its mutex stands after the records' in the
// order (locks/locks.h): a ticket appends while holding the power lock
// shared and nothing else.
class change_log {
public:
    // Appends to path (made anew); ack_path, when given, is the file whose
    // size every change notes. relay_path, when given, is a FIFO the
    // workload writes its acknowledgements to and a relay carries to
    // ack_path: before the size is read, what the FIFO holds is waited for
    // (two seconds at most), the relay taking bytes out of it only once they
    // are in ack_path. The error is empty when it opened.
    change_log(const std::string &path, const std::string &ack_path, uint64_t bound,
               std::string &error, const std::string &relay_path = "");
    ~change_log();
    change_log(const change_log &) = delete;
    change_log &operator=(const change_log &) = delete;

    // The acknowledgement file's size now: read as a change begins, once
    // the relay has carried what it holds (unless relayed is false).
    uint64_t acknowledged(bool relayed = true) const;
    void append(change &&entry) EXCLUDES(lock_);

private:
    mutex lock_;  // the log's end: after the records' and the names' mutexes
    int fd_ = -1;
    int ack_fd_ = -1;
    int relay_fd_ = -1;
    uint64_t bound_;
    uint64_t written_ GUARDED_BY(lock_) = 0;
    bool full_ GUARDED_BY(lock_) = false;
};

// The reader, in the explorer: every change of the log at path, in order,
// each write one change however many pieces the kernel cut it into (at the
// place of its last piece, which made it whole). False, with a reason, when
// it cannot be read or is cut short.
bool read_change_log(const std::string &path, std::vector<change> &changes, std::string &error);

// Joins the pieces of each write system call, as read_change_log does.
void join_split_writes(std::vector<change> &changes);

// How many changes the log at path holds so far (a log being written
// included): for progress while it grows.
std::size_t count_changes(const std::string &path);
