// The owner of what a power cut loses: its tickets and its events.
#include "durability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>


// The recorder reports its own failure through log_error_. It is then dropped, so logging() is
// false and every ticket skips the log.
durability::durability(const durability_config &config)
    : base_fd_(config.base_fd), data_(config.memory_bound), names_(config.base_fd)
{
    if (!config.change_log.empty()) {
        recorder_ = std::make_unique<change_recorder>(config.change_log, config.ack_file,
                                                      config.change_log_bound, config.ack_relay,
                                                      config.base_fd, log_error_);
        if (!log_error_.empty())
            recorder_.reset();
    }
}

// The lock is held alone, so no ticket is between its power check and its host call while the
// rules change.
tracking_result durability::track(uint32_t block, names_model names)
{
    const exclusive_lock held(power_);
    tracking_result result;
    if (names == NAMES_DURABLE)
        names_.stop();
    else
        result.names = names_.start(names);
    if (block == 0)
        data_.stop();
    else
        result.data = data_.start(block);
    return result;
}

cut_result durability::cut(const cut_order &order, const std::function<uint64_t()> &draw)
{
    cut_result result;
    const exclusive_lock held(power_);
    // A second cut before power_on finds off_ set and touches nothing.
    if (off_) {
        result.already_off = true;
        return result;
    }
    result.names_undone = names_.undo(order.names, order.persist, draw);
    data_.roll_back_all(order.block, order.persist, draw, result, order.names == NAMES_JOURNAL);
    // Set last and while the lock is still held alone, so a ticket blocked on the lock then finds
    // the power off.
    off_ = true;
    return result;
}

// Unlike a cut, this runs whether or not the power is off, and it leaves off_ as it is.
rollback_result durability::writeback_failed(int fd, uint32_t block, uint32_t persist,
                                             const std::function<uint64_t()> &draw)
{
    rollback_result result;
    const exclusive_lock held(power_);
    data_.roll_back_file(fd, block, persist, draw, result);
    return result;
}

bool durability::power_on()
{
    const exclusive_lock held(power_);
    return off_.exchange(false);
}

void durability::sync_all()
{
    // Alone, so that no change saved before it reaches the host after it,
    // unrecorded.
    const exclusive_lock held(power_);
    data_.sync_all();
    names_.sync_all();
    if (recorder_)
        recorder_->synced(CHANGE_SYNC_ALL, -1, {"sync", "/", 0}, acknowledged());
}

// The lock is taken shared, so this runs beside tickets. With the power off it neither marks nor
// logs anything.
void durability::sync_range(int fd, const char *path, uint64_t offset, uint64_t length)
{
    const shared_lock held(power_);
    if (off_)
        return;
    data_.synced_range(fd, offset, length);
    if (recorder_)
        recorder_->range_synced(fd, path, offset, length, acknowledged());
}

durability::data_change::data_change(durability &owner, const char *shown, bool tracked,
                                     const change_origin &origin, bool mapped)
    : owner_(owner), shown_(shown), tracked_(tracked), origin_(origin), mapped_(mapped)
{
    // Held shared from here until the destructor, across the host call, and the acknowledgement is
    // read under it.
    owner_.power_.lock_shared();
    ack_ = owner_.acknowledged(!mapped);
}

durability::data_change::~data_change()
{
    // The outcome is logged before the hold is released, so no cut can fall between the host call
    // and its log entry.
    log_outcome();
    owner_.power_.unlock();
}

// Only the first call opens a descriptor, so the first fd stands for the whole ticket. A later
// write replaces the recorded range, and a resize sets only its flag.
void durability::data_change::note(int fd, uint64_t offset, uint64_t length, bool resize)
{
    if (!owner_.recorder_ || !tracked_)
        return;
    // Opened anew for reading: the handle may be write-only, or a path.
    if (logged_fd_ == -1) {
        char link[32];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        logged_fd_ = open(link, O_RDONLY | O_CLOEXEC);
    }
    if (resize) {
        resized_ = true;
    } else {
        ranged_ = true;
        offset_ = offset;
        length_ = length;
    }
}

// The change as the host left it, to the recorder.
void durability::data_change::log_outcome()
{
    // Nothing is logged when note never opened a descriptor: when there is no log, when the file
    // is untracked, or when the /proc open failed.
    if (logged_fd_ == -1)
        return;
    data_outcome made;
    made.fd = logged_fd_;
    made.ranged = ranged_;
    made.offset = offset_;
    made.length = length_;
    made.resized = resized_;
    made.mapped = mapped_;
    made.synced = synced_;
    owner_.recorder_->data_made(origin_, ack_, made);
    close(logged_fd_);
}

// Any saved error, a negated errno, becomes -EIO for the host call, and its real cause reaches
// only standard error.
int durability::data_change::refused(int saved)
{
    if (saved == 0)
        return 0;
    fprintf(stderr, "cannot record a change of %s for a power cut: %s\n", shown_,
            strerror(-saved));
    return -EIO;
}

int durability::data_change::before_write(int fd, uint64_t offset, uint64_t length)
{
    // The power is checked before note, so a refused change is never logged.
    if (owner_.off_)
        return -EIO;
    note(fd, offset, length, false);
    // While data is not tracked, the change is still noted for the log but nothing is saved; an
    // untracked file gets neither.
    if (!tracked_ || !owner_.data_.tracking())
        return 0;
    return refused(owner_.data_.before_write(fd, offset, length));
}

int durability::data_change::before_resize(int fd, uint64_t new_size)
{
    if (owner_.off_)
        return -EIO;
    note(fd, 0, 0, true);
    if (!tracked_ || !owner_.data_.tracking())
        return 0;
    return refused(owner_.data_.before_resize(fd, new_size));
}

// Passing -1 names no directory. Under journal every pending name change is let go; under the
// other models none is.
void durability::file_synced(int fd)
{
    data_.synced(fd);
    names_.synced(-1);
}

void durability::data_change::synced_at_once(int fd)
{
    owner_.file_synced(fd);
    synced_ = true;
}

durability::name_change::name_change(durability &owner, name_change_kind kind, const char *path,
                                     const char *target, const char *shown,
                                     const change_origin &origin)
    : owner_(owner), kind_(kind), path_(logged_path(path)),
      target_(target != nullptr ? logged_path(target) : ""), origin_(origin)
{
    owner_.power_.lock_shared();
    ack_ = owner_.acknowledged();
    // The acknowledgement is read before the power check. With the power off, prepare is skipped
    // and the ticket stays unrecorded, so finishing it does nothing.
    if (owner_.off_) {
        refused_ = -EIO;
        return;
    }
    if (const int kept = owner_.names_.prepare(kind, path, target, ticket_)) {
        fprintf(stderr, "cannot keep what a change of %s removes for a power cut: %s\n", shown,
                strerror(-kept));
        refused_ = -EIO;
    }
}

// An unfinished ticket counts as a change not made, which drops any link kept for it.
durability::name_change::~name_change()
{
    if (!finished_)
        owner_.names_.finish(ticket_, false);
    owner_.power_.unlock();
}

void durability::name_change::finish(bool made)
{
    finished_ = true;
    // A rename between two links of one file succeeds and changes nothing:
    // its source is still there.
    struct stat st;
    // The source is looked up relative to base_fd: "/" becomes "." and any other path loses its
    // leading slash. If "/a" is renamed onto "/b", another link of the same file, the host returns
    // 0 but "/a" is still there, so the change is dropped and not logged.
    if (made && kind_ == NAME_RENAME && owner_.base_fd_ != -1 &&
        fstatat(owner_.base_fd_, path_ == "/" ? "." : path_.c_str() + 1, &st, AT_SYMLINK_NOFOLLOW) == 0)
        made = false;
    owner_.names_.finish(ticket_, made);
    if (made)
        log_outcome();
}

void durability::name_change::log_outcome()
{
    if (owner_.recorder_)
        owner_.recorder_->name_made(origin_, ack_, kind_, path_, target_);
}

// No power lock is taken: the acknowledgement is read at construction, and the power is never
// checked.
durability::attribute_change::attribute_change(durability &owner, const char *path,
                                               const change_origin &origin)
    : owner_(owner), path_(logged_path(path)), origin_(origin), ack_(owner.acknowledged())
{
}

// The entry carries only its kind, and the result is handed back unchanged, whether the call
// failed or not.
int durability::attribute_change::made(int result)
{
    if (result >= 0 && owner_.recorder_) {
        change entry;
        entry.kind = CHANGE_ATTR;
        owner_.recorder_->attributes_made(origin_, ack_, path_, std::move(entry));
    }
    return result;
}

int durability::attribute_change::made_xattr(int result, const char *name, const char *value,
                                             std::size_t size)
{
    if (result >= 0 && owner_.recorder_) {
        change entry;
        entry.kind = CHANGE_XATTR;
        entry.target = name;
        // has_bytes tells a removexattr (null value) apart from a setxattr of an empty value.
        entry.has_bytes = value != nullptr;
        if (value != nullptr)
            entry.bytes.assign(value, size);
        owner_.recorder_->attributes_made(origin_, ack_, path_, std::move(entry));
    }
    return result;
}

durability::sync::sync(durability &owner, const change_origin &origin)
    : owner_(owner), origin_(origin)
{
    owner_.power_.lock_shared();
    ack_ = owner_.acknowledged();
}

durability::sync::~sync()
{
    owner_.power_.unlock();
}

void durability::sync::file_synced(int fd)
{
    owner_.file_synced(fd);
    if (owner_.recorder_)
        owner_.recorder_->synced(CHANGE_SYNC_FILE, fd, origin_, ack_);
}

void durability::sync::directory_synced(int dir_fd)
{
    // Only the name record hears of a directory sync; no file's data is marked synced.
    owner_.names_.synced(dir_fd);
    if (owner_.recorder_)
        owner_.recorder_->synced(CHANGE_SYNC_DIR, dir_fd, origin_, ack_);
}
