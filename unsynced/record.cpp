// The record of unsynced data and the roll-back of its files.
#include "record.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "block_store.h"
#include "locks/locks.h"

namespace {

struct tracked_file {
    int fd = -1;             // our own descriptor of the file, read-write: saves and restores
    uint64_t synced_size = 0;
    uint64_t order = 0;      // of the first unsynced change
    std::map<uint64_t, saved_block> blocks;  // by block index, ascending
};

struct file_id {
    dev_t dev;
    ino_t ino;
    bool operator==(const file_id &other) const { return dev == other.dev && ino == other.ino; }
};

struct file_id_hash {
    std::size_t operator()(const file_id &id) const
    {
        return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 31 + static_cast<uint64_t>(id.dev));
    }
};


}  // namespace

// The tables of the record, guarded by its mutex. tracking is also read
// without it, as a hint that spares untracked changes the mutex.
struct record_tables {
    explicit record_tables(std::size_t bound) : memory_bound(bound) {}

    mutable mutex lock;  // the record: after the power lock, before the names
    std::atomic<bool> tracking{false};
    uint32_t block GUARDED_BY(lock) = 4096;
    std::unordered_map<file_id, tracked_file, file_id_hash> files GUARDED_BY(lock);
    uint64_t next_order GUARDED_BY(lock) = 0;
    const std::size_t memory_bound;
    block_store store GUARDED_BY(lock);
    std::vector<char> buffer GUARDED_BY(lock);  // a block being saved
};

namespace {

using file_table = std::unordered_map<file_id, tracked_file, file_id_hash>;

// The file behind fd as the record knows files; false when it cannot be told.
bool id_of(int fd, file_id &id)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

void forget_all(record_tables &record) REQUIRES(record.lock)
{
    for (auto &[id, file] : record.files)
        close(file.fd);
    record.files.clear();
    record.store.release_all();
}

void forget(record_tables &record, file_table::iterator at) REQUIRES(record.lock)
{
    for (const auto &[index, block] : at->second.blocks)
        record.store.give(block, record.block);
    close(at->second.fd);
    record.files.erase(at);
    if (record.files.empty() && record.store.spill_fd != -1) {
        // Nothing refers to the spill file any more: its room comes back.
        if (ftruncate(record.store.spill_fd, 0) == 0)
            record.store.spill_end = 0;
    }
}

// The file behind fd, tracked from now on if it is not yet: its size now
// is its synced size. *file stays none for anything but a regular file.
// The record's own descriptor reads the old content and, at the cut,
// writes it back, so a cut needs no descriptor it does not hold already;
// one that cannot be had is an error, never a change left unrecorded.
int file_of(record_tables &record, int fd, struct stat &st, tracked_file **file)
    REQUIRES(record.lock)
{
    *file = nullptr;
    if (fstat(fd, &st) != 0)
        return -errno;
    if (!S_ISREG(st.st_mode))
        return 0;
    const file_id id{st.st_dev, st.st_ino};
    const auto found = record.files.find(id);
    if (found != record.files.end()) {
        *file = &found->second;
        return 0;
    }
    char link[40];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    tracked_file tracked;
    tracked.fd = open(link, O_RDWR | O_CLOEXEC);
    if (tracked.fd == -1)
        return -errno;
    tracked.synced_size = static_cast<uint64_t>(st.st_size);
    tracked.order = record.next_order++;
    try {
        *file = &record.files.emplace(id, tracked).first->second;
    } catch (const std::bad_alloc &) {
        close(tracked.fd);
        return -ENOMEM;
    }
    return 0;
}

// Keeps length bytes of a block's old content: in a slot while the memory
// bound allows, in the spill file past it.
int store_block(const record_tables &record, uint32_t block, block_store &store,
                const char *data, uint32_t length, saved_block &saved)
{
    saved.length = length;
    if (store.in_memory + block <= record.memory_bound) {
        saved.data = store.slots.take(block);
        if (saved.data == nullptr)
            return -ENOMEM;
        memcpy(saved.data, data, length);
        store.in_memory += block;
        return 0;
    }
    return store.spill(data, length, saved);
}

// Saves block index of the file as it is now, unless it was saved already.
int save_block(record_tables &record, tracked_file &file, uint64_t index, uint64_t size_now)
    REQUIRES(record.lock)
{
    if (file.blocks.count(index) != 0)
        return 0;
    const uint64_t start = index * record.block;
    saved_block saved;
    if (start < size_now) {
        const auto length =
            static_cast<std::size_t>(std::min<uint64_t>(record.block, size_now - start));
        record.buffer.resize(length);
        const ssize_t got = pread(file.fd, record.buffer.data(), length, static_cast<off_t>(start));
        if (got < 0)
            return -errno;
        if (const int stored = store_block(record, record.block, record.store, record.buffer.data(),
                                           static_cast<uint32_t>(got), saved))
            return stored;
    }
    file.blocks.emplace(index, saved);
    return 0;
}

// Blocks first to last of the file, each saved unless it was.
int save_blocks(record_tables &record, int fd, uint64_t first, uint64_t last)
    REQUIRES(record.lock)
{
    if (!record.tracking)
        return 0;
    try {
        struct stat st;
        tracked_file *file = nullptr;
        if (const int tracked = file_of(record, fd, st, &file); tracked != 0 || file == nullptr)
            return tracked;
        for (uint64_t index = first; index <= last; ++index) {
            const int saved = save_block(record, *file, index, static_cast<uint64_t>(st.st_size));
            if (saved != 0)
                return saved;
        }
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    return 0;
}

// The saved blocks again, cut into blocks of new_block bytes (a smaller
// power of two): each smaller block held, at the last sync, what its part
// of the larger one held. Built aside and swapped in, so that a failure
// leaves the record as it was.
int rechunk(record_tables &record, uint32_t new_block) REQUIRES(record.lock)
{
    const uint32_t parts = record.block / new_block;
    block_store fresh;
    std::unordered_map<file_id, std::map<uint64_t, saved_block>, file_id_hash> blocks;
    std::vector<char> now(new_block);
    for (const auto &[id, file] : record.files) {
        std::map<uint64_t, saved_block> &cut = blocks[id];
        struct stat st;
        const uint64_t size_now = fstat(file.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        std::vector<char> data;
        for (const auto &[index, saved] : file.blocks) {
            if (const int read = record.store.content(saved, data))
                return read;
            for (uint32_t part = 0; part < parts; ++part) {
                const std::size_t from = std::size_t{part} * new_block;
                const auto length = static_cast<uint32_t>(
                    from < data.size() ? std::min<std::size_t>(new_block, data.size() - from) : 0);
                // A part that holds now what it held at the sync never
                // changed, and draws nothing at a cut, as if the record had
                // been this fine all along.
                const uint64_t start = (index * parts + part) * uint64_t{new_block};
                const uint64_t length_now =
                    start < size_now ? std::min<uint64_t>(new_block, size_now - start) : 0;
                if (length_now == length &&
                    (length == 0 ||
                     (pread(file.fd, now.data(), length, static_cast<off_t>(start)) ==
                          static_cast<ssize_t>(length) &&
                      memcmp(now.data(), data.data() + from, length) == 0)))
                    continue;
                saved_block piece;
                if (length > 0) {
                    if (const int stored =
                            store_block(record, new_block, fresh, data.data() + from, length, piece))
                        return stored;
                }
                cut.emplace(index * parts + part, piece);
            }
        }
    }
    for (auto &[id, file] : record.files)
        file.blocks = std::move(blocks[id]);
    record.store.swap(fresh);
    record.block = new_block;
    return 0;
}

// Writes the whole of data at offset; "" or why it could not.
std::string write_all(int fd, const char *data, uint64_t length, uint64_t offset)
{
    uint64_t done = 0;
    while (done < length) {
        const ssize_t written =
            pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (written == -1 && errno == EINTR)
            continue;
        if (written <= 0)
            return std::string("pwrite: ") + strerror(written == 0 ? ENOSPC : errno);
        done += static_cast<uint64_t>(written);
    }
    return "";
}

std::string path_of(int fd)
{
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : link;
}

// One file back to its synced state, but for the blocks that keep their
// newest content. Nothing is written that the record does not hold: a block
// whose saved content cannot be read stays as it is, and the first reason
// anything could not be restored is kept in failure. False for a file that
// could not be looked at at all.
bool roll_back(record_tables &record, tracked_file &file, uint32_t cut_block, uint32_t persist,
               const std::function<uint64_t()> &draw, bool sizes_after_data, uint64_t &lost,
               uint64_t &kept_bytes, std::string &failure) REQUIRES(record.lock)
{
    const auto failed = [&](std::string why) {
        if (failure.empty())
            failure = std::move(why);
    };
    struct stat st;
    if (fstat(file.fd, &st) != 0) {
        failed(std::string("fstat: ") + strerror(errno));
        return false;
    }
    const uint64_t size_before = static_cast<uint64_t>(st.st_size);
    const uint64_t per_cut_block = std::max<uint64_t>(1, cut_block / record.block);
    const uint64_t unit = per_cut_block * record.block;

    std::vector<uint64_t> changed;  // cut blocks, ascending
    for (const auto &[index, saved] : file.blocks)
        if (changed.empty() || changed.back() != index / per_cut_block)
            changed.push_back(index / per_cut_block);
    std::vector<bool> kept(changed.size());
    uint64_t final_size = file.synced_size;
    bool growth_lost = false;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        kept[i] = draw() % 100 < persist;
        const uint64_t start = changed[i] * unit;
        const uint64_t end = std::min(start + unit, size_before);
        if (sizes_after_data && start + unit > file.synced_size) {
            kept[i] = kept[i] && !growth_lost;
            growth_lost = !kept[i];
        }
        const uint64_t bytes = end > start ? end - start : 0;
        (kept[i] ? kept_bytes : lost) += bytes;
        if (kept[i] && end > file.synced_size)
            final_size = std::max(final_size, end);
    }

    const int fd = file.fd;
    const std::vector<char> zeros(unit, '\0');
    std::vector<char> data;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (kept[i])
            continue;
        const uint64_t start = changed[i] * unit;
        for (auto at = file.blocks.lower_bound(changed[i] * per_cut_block);
             at != file.blocks.end() && at->first / per_cut_block == changed[i]; ++at) {
            if (const int read = record.store.content(at->second, data))
                failed(std::string("the saved content cannot be read: ") + strerror(-read));
            else
                failed(write_all(fd, data.data(), data.size(), at->first * record.block));
        }
        // Never synced: what a lost block held beyond the synced size is gone.
        const uint64_t zero_from = std::max(start, file.synced_size);
        const uint64_t zero_to = std::min(start + unit, final_size);
        if (zero_to > zero_from)
            failed(write_all(fd, zeros.data(), zero_to - zero_from, zero_from));
    }
    if (ftruncate(fd, static_cast<off_t>(final_size)) != 0)
        failed(std::string("ftruncate: ") + strerror(errno));
    return true;
}

// A file rolled back, counted as restored or, with its path and reason, not.
void roll_back_into(record_tables &record, tracked_file &file, uint32_t block_size,
                    uint32_t persist, const std::function<uint64_t()> &draw,
                    rollback_result &result, bool sizes_after_data = false) REQUIRES(record.lock)
{
    std::string failure;
    const bool looked_at = roll_back(record, file, block_size, persist, draw, sizes_after_data,
                                     result.lost, result.kept, failure);
    if (!failure.empty())
        result.unrestored.push_back({path_of(file.fd), failure});
    else if (looked_at)
        ++result.files;
}

}  // namespace

data_record::data_record(std::size_t memory_bound)
    : tables_(std::make_unique<record_tables>(memory_bound))
{
}

data_record::~data_record()
{
    mutex_lock held(tables_->lock);
    forget_all(*tables_);
}

int data_record::start(uint32_t block_size)
{
    record_tables &record = *tables_;
    const mutex_lock held(record.lock);
    if (!record.tracking) {
        forget_all(record);
        record.block = block_size;
        record.tracking = true;
        return 0;
    }
    // Larger blocks of a cut are made of the record's smaller ones; smaller
    // ones need the record cut finer.
    if (block_size >= record.block)
        return 0;
    try {
        return rechunk(record, block_size);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

void data_record::stop()
{
    const mutex_lock held(tables_->lock);
    forget_all(*tables_);
    tables_->tracking = false;
}

bool data_record::tracking() const
{
    return tables_->tracking;
}

uint32_t data_record::block_size() const
{
    const mutex_lock held(tables_->lock);
    return tables_->block;
}

int data_record::before_write(int fd, uint64_t offset, uint64_t length)
{
    record_tables &record = *tables_;
    if (!record.tracking || length == 0)
        return 0;
    const mutex_lock held(record.lock);
    return save_blocks(record, fd, offset / record.block, (offset + length - 1) / record.block);
}

int data_record::before_resize(int fd, uint64_t new_size)
{
    record_tables &record = *tables_;
    if (!record.tracking)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    const uint64_t size_now = static_cast<uint64_t>(st.st_size);
    const mutex_lock held(record.lock);
    // Growing only moves the end: the new bytes are zeros either way. Shrinking
    // cuts off blocks that must come back.
    if (new_size >= size_now) {
        if (!record.tracking)
            return 0;
        tracked_file *file = nullptr;
        try {
            return file_of(record, fd, st, &file);
        } catch (const std::bad_alloc &) {
            return -ENOMEM;
        }
    }
    return save_blocks(record, fd, new_size / record.block, (size_now - 1) / record.block);
}

void data_record::synced(int fd)
{
    file_id id;
    if (!tables_->tracking || !id_of(fd, id))
        return;
    record_tables &record = *tables_;
    const mutex_lock held(record.lock);
    const auto found = record.files.find(id);
    if (found != record.files.end())
        forget(record, found);
}

void data_record::synced_range(int fd, uint64_t offset, uint64_t length)
{
    file_id id;
    if (!tables_->tracking || !id_of(fd, id))
        return;
    record_tables &record = *tables_;
    const mutex_lock held(record.lock);
    const auto found = record.files.find(id);
    if (found == record.files.end())
        return;
    std::map<uint64_t, saved_block> &blocks = found->second.blocks;
    const uint64_t first = (offset + record.block - 1) / record.block;
    auto at = blocks.lower_bound(first);
    while (at != blocks.end() &&
           (length == 0 || (at->first + 1) * uint64_t{record.block} <= offset + length)) {
        record.store.give(at->second, record.block);
        at = blocks.erase(at);
    }
}

void data_record::sync_all()
{
    record_tables &record = *tables_;
    const mutex_lock held(record.lock);
    while (!record.files.empty())
        forget(record, record.files.begin());
}

void data_record::roll_back_all(uint32_t block_size, uint32_t persist,
                                const std::function<uint64_t()> &draw, rollback_result &result,
                                bool sizes_after_data)
{
    record_tables &record = *tables_;
    const mutex_lock held(record.lock);
    std::vector<tracked_file *> in_order;
    for (auto &[id, file] : record.files)
        in_order.push_back(&file);
    std::sort(in_order.begin(), in_order.end(),
              [](const tracked_file *a, const tracked_file *b) { return a->order < b->order; });
    for (tracked_file *file : in_order)
        roll_back_into(record, *file, block_size, persist, draw, result, sizes_after_data);
    forget_all(record);
}

void data_record::roll_back_file(int fd, uint32_t block_size, uint32_t persist,
                                 const std::function<uint64_t()> &draw, rollback_result &result)
{
    record_tables &record = *tables_;
    const mutex_lock held(record.lock);
    struct stat st;
    if (!record.tracking || fstat(fd, &st) != 0)
        return;
    const auto found = record.files.find(file_id{st.st_dev, st.st_ino});
    if (found == record.files.end())
        return;
    roll_back_into(record, found->second, block_size, persist, draw, result);
    forget(record, found);
}

std::size_t data_record::files() const
{
    const mutex_lock held(tables_->lock);
    return tables_->files.size();
}

uint64_t data_record::bytes_changed() const
{
    const mutex_lock held(tables_->lock);
    uint64_t bytes = 0;
    for (const auto &[id, file] : tables_->files)
        bytes += file.blocks.size() * uint64_t{tables_->block};
    return bytes;
}

std::size_t data_record::bytes_in_memory() const
{
    const mutex_lock held(tables_->lock);
    return tables_->store.in_memory;
}

std::size_t data_record::bytes_spilled() const
{
    const mutex_lock held(tables_->lock);
    return tables_->store.spilled;
}
