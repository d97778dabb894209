// The owner of what a power cut loses: its tickets and its events.
#include "durability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// A path below the mount, as the log names it: with a leading slash.
std::string logged_path(const char *path)
{
    if (path == nullptr || *path == '\0' || strcmp(path, ".") == 0)
        return "/";
    return path[0] == '/' ? std::string(path) : "/" + std::string(path);
}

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

}  // namespace

durability::durability(const durability_config &config)
    : base_fd_(config.base_fd), data_(config.memory_bound), names_(config.base_fd)
{
    if (!config.change_log.empty()) {
        log_ = std::make_unique<change_log>(config.change_log, config.ack_file,
                                            config.change_log_bound, log_error_, config.ack_relay);
        if (!log_error_.empty())
            log_.reset();
    }
}

void durability::log(change &&entry)
{
    if (log_)
        log_->append(std::move(entry));
}

void durability::log_sync(change_kind kind, int fd, const change_origin &origin, uint64_t ack)
{
    if (!log_)
        return;
    change entry;
    entry.kind = kind;
    entry.op = origin.op;
    entry.path = logged_path(origin.path);
    entry.pid = origin.pid;
    entry.ack = ack;
    entry.ino = fd != -1 ? inode_of(fd) : 0;
    log(std::move(entry));
}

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
    if (off_) {
        result.already_off = true;
        return result;
    }
    result.names_undone = names_.undo(order.names, order.persist, draw);
    data_.roll_back_all(order.block, order.persist, draw, result, order.names == NAMES_JOURNAL);
    off_ = true;
    return result;
}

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
    log_sync(CHANGE_SYNC_ALL, -1, {"sync", "/", 0}, acknowledged());
}

void durability::sync_range(int fd, const char *path, uint64_t offset, uint64_t length)
{
    const shared_lock held(power_);
    if (off_)
        return;
    data_.synced_range(fd, offset, length);
    if (log_) {
        change entry;
        entry.kind = CHANGE_SYNC_RANGE;
        entry.op = "sync_file_range";
        entry.path = logged_path(path);
        entry.ack = acknowledged();
        entry.ino = inode_of(fd);
        entry.offset = offset;
        entry.length = length;
        log(std::move(entry));
    }
}

durability::data_change::data_change(durability &owner, const char *shown, bool tracked,
                                     const change_origin &origin, bool mapped)
    : owner_(owner), shown_(shown), tracked_(tracked), origin_(origin), mapped_(mapped)
{
    owner_.power_.lock_shared();
    ack_ = owner_.acknowledged(!mapped);
}

durability::data_change::~data_change()
{
    log_outcome();
    owner_.power_.unlock();
}

void durability::data_change::note(int fd, uint64_t offset, uint64_t length, bool resize)
{
    if (!owner_.log_ || !tracked_)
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

// What the host holds now in the range the change named, and its size: made
// again in this order, they leave the file as the change left it.
void durability::data_change::log_outcome()
{
    if (logged_fd_ == -1)
        return;
    struct stat st;
    if (fstat(logged_fd_, &st) == 0 && (ranged_ || resized_)) {
        change entry;
        entry.op = origin_.op;
        entry.path = logged_path(origin_.path);
        entry.pid = origin_.pid;
        entry.ack = ack_;
        entry.ino = static_cast<uint64_t>(st.st_ino);
        const auto size = static_cast<uint64_t>(st.st_size);
        if (ranged_ && offset_ < size) {
            entry.has_bytes = true;
            entry.offset = offset_;
            entry.bytes.resize(static_cast<std::size_t>(std::min(length_, size - offset_)));
            const ssize_t got = pread(logged_fd_, &entry.bytes[0], entry.bytes.size(),
                                      static_cast<off_t>(offset_));
            entry.bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        entry.has_size = resized_;
        entry.size = size;
        entry.mapped = mapped_;
        if (entry.has_bytes && !resized_ && !mapped_)
            entry.call_bytes = write_call_bytes(origin_.pid);
        if (entry.has_bytes || entry.has_size)
            owner_.log(std::move(entry));
        if (synced_)
            owner_.log_sync(CHANGE_SYNC_FILE, logged_fd_, origin_, ack_);
    }
    close(logged_fd_);
}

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
    if (owner_.off_)
        return -EIO;
    note(fd, offset, length, false);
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
    if (made && kind_ == NAME_RENAME && owner_.base_fd_ != -1 &&
        fstatat(owner_.base_fd_, path_ == "/" ? "." : path_.c_str() + 1, &st, AT_SYMLINK_NOFOLLOW) == 0)
        made = false;
    owner_.names_.finish(ticket_, made);
    if (made)
        log_outcome();
}

// The entry as the host made it: what it is and, for a symbolic link, its
// text; a hard link names the file it links.
void durability::name_change::log_outcome()
{
    if (!owner_.log_)
        return;
    change entry;
    entry.op = origin_.op;
    entry.path = path_;
    entry.pid = origin_.pid;
    entry.ack = ack_;
    const bool link = strcmp(origin_.op, "link") == 0;
    const std::string &made = kind_ == NAME_RENAME ? target_ : path_;
    struct stat st;
    if ((kind_ == NAME_CREATE || kind_ == NAME_MKDIR || kind_ == NAME_RENAME) &&
        fstatat(owner_.base_fd_, made == "/" ? "." : made.c_str() + 1, &st,
                AT_SYMLINK_NOFOLLOW) == 0) {
        entry.ino = static_cast<uint64_t>(st.st_ino);
        entry.mode = st.st_mode;
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
        if (S_ISLNK(st.st_mode) && kind_ != NAME_RENAME) {
            char text[4096];
            const ssize_t got = readlinkat(owner_.base_fd_, made.c_str() + 1, text, sizeof text);
            entry.target.assign(text, got > 0 ? static_cast<std::size_t>(got) : 0);
        }
    }
    switch (kind_) {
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
        entry.target = target_;
        break;
    }
    owner_.log(std::move(entry));
}

durability::attribute_change::attribute_change(durability &owner, const char *path,
                                               const change_origin &origin)
    : owner_(owner), path_(logged_path(path)), origin_(origin), ack_(owner.acknowledged())
{
}

int durability::attribute_change::made(int result)
{
    if (result >= 0 && owner_.log_) {
        change entry;
        entry.kind = CHANGE_ATTR;
        log_outcome(std::move(entry));
    }
    return result;
}

int durability::attribute_change::made_xattr(int result, const char *name, const char *value,
                                             std::size_t size)
{
    if (result >= 0 && owner_.log_) {
        change entry;
        entry.kind = CHANGE_XATTR;
        entry.target = name;
        entry.has_bytes = value != nullptr;
        if (value != nullptr)
            entry.bytes.assign(value, size);
        log_outcome(std::move(entry));
    }
    return result;
}

// The entry's attributes as the host left them: a state sets those its
// operation changed.
void durability::attribute_change::log_outcome(change &&entry)
{
    entry.op = origin_.op;
    entry.path = path_;
    entry.pid = origin_.pid;
    entry.ack = ack_;
    struct stat st;
    if (fstatat(owner_.base_fd_, path_ == "/" ? "." : path_.c_str() + 1, &st,
                AT_SYMLINK_NOFOLLOW) == 0) {
        entry.ino = static_cast<uint64_t>(st.st_ino);
        entry.mode = st.st_mode;
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
        entry.atime_ns = static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
        entry.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    owner_.log(std::move(entry));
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
    owner_.log_sync(CHANGE_SYNC_FILE, fd, origin_, ack_);
}

void durability::sync::directory_synced(int dir_fd)
{
    owner_.names_.synced(dir_fd);
    owner_.log_sync(CHANGE_SYNC_DIR, dir_fd, origin_, ack_);
}
