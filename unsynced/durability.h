// What a power cut loses, owned in one place: the power (on or off) and its
// lock, the record of unsynced data (record.h) and the record of name
// changes (names.h). The front end reaches it through tickets only, one per
// kind of request -- a change of data, a change of names, a sync -- and the
// engine through one entry per event: a cut, a failed write-back, power-on
// and a sync of everything.
//
// The power lock is a reader-writer lock that prefers writers. A ticket holds
// it shared from before it looks at the power until its host call has
// returned; the events take it alone. A change that had not taken its
// ticket when a cut began therefore finds the power off and is refused, and
// one that had is recorded and rolled back with the rest: no change escapes
// the cut. The power lock stands after the hook's lock and before the
// records' mutexes (locks/locks.h): a ticket is taken only after the hook
// has answered, and nothing holding one asks the hook anything.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "locks/locks.h"
#include "names.h"
#include "record.h"
#include "recorder.h"

// What does not change while mounted.
struct durability_config {
    int base_fd = -1;  // the base directory, outliving the owner; -1: no names are recorded
    std::size_t memory_bound = UNSYNCED_MEMORY_BOUND;  // saved blocks in memory, then spilled
    // Where every change is logged for the explorer (changes/change_log.h),
    // the acknowledgement file each change notes, and the log's bound; no
    // log when empty.
    std::string change_log;
    std::string ack_file;
    std::string ack_relay;  // a FIFO relayed to ack_file: see change_log
    uint64_t change_log_bound = UINT64_MAX;
};

// What a cut keeps: blocks of block bytes each persist with chance persist
// in 100, and names are lost as the model says.
struct cut_order {
    uint32_t block = 4096;
    uint32_t persist = 0;
    names_model names = NAMES_SYNCED;
};

struct cut_result : rollback_result {
    std::size_t names_undone = 0;
    bool already_off = false;  // another cut had come first: nothing was done
};

// What tracking for the rules in force could not do, as negated errnos.
struct tracking_result {
    int data = 0;   // the saved blocks stay in their former size
    int names = 0;  // the hidden directory cannot be made: changes of names are refused
};

class durability {
public:
    explicit durability(const durability_config &config);
    durability(const durability &) = delete;
    // Why the change log asked for could not be opened; empty when it was,
    // or when none was asked for.
    const std::string &log_error() const { return log_error_; }
    durability &operator=(const durability &) = delete;

    // What the rules in force ask for: data in blocks of block bytes (0:
    // none tracked), names under the model (durable: none recorded). See
    // data_record::start and name_record::start.
    tracking_result track(uint32_t block, names_model names) EXCLUDES(power_);

    bool powered_off() const { return off_; }
    // Whether every change is logged (durability_config::change_log).
    bool logging() const { return recorder_ != nullptr; }
    bool tracking() const { return data_.tracking(); }
    bool recording_names() const { return names_.recording(); }
    uint32_t block_size() const { return data_.block_size(); }
    // Whether a path below the base directory is where the name record keeps
    // what removals took: no part of the mirror.
    bool hidden(const char *host_path) const { return names_.hidden(host_path); }

    class data_change;
    class name_change;
    class attribute_change;
    class sync;

    // The cut: the changes of names the model does not keep are undone,
    // then every tracked file goes back to its synced state, less the blocks
    // that persist; the power is off until power_on.
    cut_result cut(const cut_order &order, const std::function<uint64_t()> &draw)
        EXCLUDES(power_);
    // A failed write-back of the file behind fd: it goes back as a cut would
    // bring it back and is forgotten, so that its next sync has nothing to
    // write. The power stays on.
    rollback_result writeback_failed(int fd, uint32_t block, uint32_t persist,
                                     const std::function<uint64_t()> &draw) EXCLUDES(power_);
    // Whether the power was off.
    bool power_on() EXCLUDES(power_);
    // Every change counts as durable: what a sync(2) would make of both records.
    void sync_all() EXCLUDES(power_);
    // A range of the file behind fd synced, as sync_file_range(2) with
    // SYNC_FILE_RANGE_WAIT_AFTER syncs it (data_record::synced_range); names
    // are not.
    void sync_range(int fd, const char *path, uint64_t offset, uint64_t length) EXCLUDES(power_);

    // What is unsynced now: files, bytes of their changed blocks, name changes.
    std::size_t unsynced_files() const { return data_.files(); }
    uint64_t unsynced_bytes() const { return data_.bytes_changed(); }
    std::size_t unsynced_names() const { return names_.pending(); }
    const data_record &data() const { return data_; }

private:
    // A file's data synced, and under journal every earlier change of names:
    // what an fsync, an fdatasync and an O_SYNC write make durable. Called
    // by the tickets, with the power lock held shared.
    void file_synced(int fd);
    // What the change log's recorder says as a change begins; 0 without one.
    uint64_t acknowledged(bool relayed = true) const
    {
        return recorder_ ? recorder_->began(relayed) : 0;
    }

    int base_fd_;
    std::string log_error_;
    std::unique_ptr<change_recorder> recorder_;  // the change log's, when there is one
    mutable rw_lock power_;  // the power: after the hook's lock, before the records'
    std::atomic<bool> off_{false};  // written with power_ held alone
    data_record data_;
    name_record names_;
};

// A change of a file's data (write, truncate, fallocate) on its way to the
// host. shown names the file in a line saying why a change is refused;
// untracked is the rule file, which no cut rolls back.
class SCOPED_CAPABILITY durability::data_change {
public:
    // mapped: the kernel's write-back of a shared mapping's pages, which
    // notes the acknowledgements as they are, never waiting for a relay
    // (change_log): the relay may be waiting for it.
    data_change(durability &owner, const char *shown, bool tracked = true,
                const change_origin &origin = {}, bool mapped = false) ACQUIRE_SHARED(owner.power_);
    ~data_change() RELEASE();
    data_change(const data_change &) = delete;
    data_change &operator=(const data_change &) = delete;

    // Before the host call: 0 to make it; -EIO when the power is off, or when
    // what it destroys cannot be saved (said on standard error).
    int before_write(int fd, uint64_t offset, uint64_t length);
    int before_resize(int fd, uint64_t new_size);
    // A write through an O_SYNC or O_DSYNC handle is synced at once.
    void synced_at_once(int fd);

private:
    int refused(int saved);
    // Under a change log: what the change will touch, logged as the host
    // left it once the ticket goes.
    void note(int fd, uint64_t offset, uint64_t length, bool resize);
    void log_outcome();
    durability &owner_;
    const char *shown_;
    bool tracked_;
    change_origin origin_;
    uint64_t ack_ = 0;
    int logged_fd_ = -1;  // a copy of the changed file's descriptor
    uint64_t offset_ = 0, length_ = 0;
    bool ranged_ = false, resized_ = false, synced_ = false, mapped_ = false;
};

// A change of names (create, mkdir, unlink, rmdir, rename, link) on its way
// to the host: what it will remove is kept before the host call, and the
// change is recorded with its outcome. Paths are relative to the base
// directory; a ticket never finished counts as a change not made.
class SCOPED_CAPABILITY durability::name_change {
public:
    name_change(durability &owner, name_change_kind kind, const char *path, const char *target,
                const char *shown, const change_origin &origin = {}) ACQUIRE_SHARED(owner.power_);
    ~name_change() RELEASE();
    name_change(const name_change &) = delete;
    name_change &operator=(const name_change &) = delete;

    // 0 to make the change; -EIO when the power is off, or when what it
    // removes cannot be kept for an undo (said on standard error).
    int refused() const { return refused_; }
    // The host call's outcome: whether it changed a name.
    void finish(bool made);
    // The host call, unless the change is refused, finished with its
    // outcome: a result of 0 or more is a change made.
    template <typename HostCall>
    int make(HostCall &&host_call)
    {
        if (refused_ != 0)
            return refused_;
        const int result = host_call();
        finish(result >= 0);
        return result;
    }

private:
    void log_outcome();
    durability &owner_;
    name_change_ticket ticket_;
    int refused_ = 0;
    bool finished_ = false;
    name_change_kind kind_;
    std::string path_, target_;
    change_origin origin_;
    uint64_t ack_ = 0;
};

// A change of an entry's attributes (chmod, chown, utimens) or extended
// attributes on its way to the host, at path relative to the base
// directory. Only the change log hears of it: a cut takes back no
// attribute, and one made while the power is off is made as before.
class durability::attribute_change {
public:
    attribute_change(durability &owner, const char *path, const change_origin &origin = {});
    attribute_change(const attribute_change &) = delete;
    attribute_change &operator=(const attribute_change &) = delete;

    // The host call's result, handed back; a change made (0 or more) is
    // logged with the attributes the host left.
    int made(int result);
    // The same for setxattr (value) and removexattr (value nullptr) of name.
    int made_xattr(int result, const char *name, const char *value, std::size_t size);

private:
    durability &owner_;
    std::string path_;
    change_origin origin_;
    uint64_t ack_;
};

// A sync of a file or a directory on its way to the host.
class SCOPED_CAPABILITY durability::sync {
public:
    explicit sync(durability &owner, const change_origin &origin = {}) ACQUIRE_SHARED(owner.power_);
    ~sync() RELEASE();
    sync(const sync &) = delete;
    sync &operator=(const sync &) = delete;

    // -EIO when the power is off: the sync must not be made.
    int refused() const { return owner_.off_ ? -EIO : 0; }
    // After a successful fsync or fdatasync of the file fd, or of the
    // directory dir_fd.
    void file_synced(int fd);
    void directory_synced(int dir_fd);

private:
    durability &owner_;
    change_origin origin_;
    uint64_t ack_;
};
