// The owner of what a power cut loses: its tickets and its events.
#include "durability.h"

#include <cstdio>
#include <cstring>

durability::durability(const durability_config &config)
    : data_(config.memory_bound), names_(config.base_fd)
{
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
    data_.roll_back_all(order.block, order.persist, draw, result);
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
}

void durability::sync_range(int fd, uint64_t offset, uint64_t length)
{
    const shared_lock held(power_);
    if (!off_)
        data_.synced_range(fd, offset, length);
}

durability::data_change::data_change(durability &owner, const char *shown, bool tracked)
    : owner_(owner), shown_(shown), tracked_(tracked)
{
    owner_.power_.lock_shared();
}

durability::data_change::~data_change()
{
    owner_.power_.unlock();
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
    if (!tracked_ || !owner_.data_.tracking())
        return 0;
    return refused(owner_.data_.before_write(fd, offset, length));
}

int durability::data_change::before_resize(int fd, uint64_t new_size)
{
    if (owner_.off_)
        return -EIO;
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
}

durability::name_change::name_change(durability &owner, name_change_kind kind, const char *path,
                                     const char *target, const char *shown)
    : owner_(owner)
{
    owner_.power_.lock_shared();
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
    owner_.names_.finish(ticket_, made);
}

durability::sync::sync(durability &owner) : owner_(owner)
{
    owner_.power_.lock_shared();
}

durability::sync::~sync()
{
    owner_.power_.unlock();
}

void durability::sync::file_synced(int fd)
{
    owner_.file_synced(fd);
}

void durability::sync::directory_synced(int dir_fd)
{
    owner_.names_.synced(dir_fd);
}
