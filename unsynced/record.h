// The record of unsynced data: for every regular file whose data changed
// through the mount since its last sync, its size then and the content then
// of every block changed since, so that a power cut can bring it back. Files
// are known by device and inode, so a renamed or linked file stays the same
// file. Saved blocks live in memory up to a bound, and past it in an
// unlinked temporary file.
//
// The record knows nothing of the power: its owner (durability.h) makes
// every change, sync and roll-back of it under the power lock, and asks
// what it holds without. Its own mutex guards its tables; it stands after
// the power lock in the order (locks/locks.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Saved blocks kept in memory before they go to the temporary file.
constexpr std::size_t UNSYNCED_MEMORY_BOUND = 64u << 20;

// A file a cut or a failed write-back could not bring back as it was at
// its last sync: its path on the host, and why.
struct unrestored_file {
    std::string path;
    std::string reason;
};

// What rolling files back did: files brought back, those that could not
// be, and the bytes of changed blocks that went back or kept their newest
// content.
struct rollback_result {
    std::size_t files = 0;
    std::vector<unrestored_file> unrestored;
    uint64_t lost = 0;
    uint64_t kept = 0;
};

struct record_tables;

class data_record {
public:
    explicit data_record(std::size_t memory_bound = UNSYNCED_MEMORY_BOUND);
    ~data_record();
    data_record(const data_record &) = delete;
    data_record &operator=(const data_record &) = delete;

    // Tracking starts empty (what was written before counts as synced) with
    // blocks of block_size bytes, a power of two; stop forgets everything.
    // Started already, a smaller block size cuts what is saved into blocks
    // of that size, and a larger one keeps the smaller blocks, of which a
    // cut's larger blocks are made. 0, or the negated errno when the saved
    // blocks could not be cut (they stay as they were).
    int start(uint32_t block_size);
    void stop();
    bool tracking() const;
    uint32_t block_size() const;

    // Before the host call: saves what the change is about to overwrite or
    // cut off. fd is any descriptor of the file; the record keeps a
    // read-write descriptor of its own for each file it tracks. 0, or the
    // negated errno when the old content could not be saved or the file
    // cannot be tracked: the change must then not be made.
    int before_write(int fd, uint64_t offset, uint64_t length);
    int before_resize(int fd, uint64_t new_size);
    // A successful fsync or fdatasync (or O_SYNC write): the file's data is
    // synced, and what was saved of it is forgotten.
    void synced(int fd);
    // A data sync of bytes offset to offset + length of the file behind fd
    // (length 0: to its end), as sync_file_range(2) makes one: the blocks
    // wholly inside count as synced; the size does not (it is metadata).
    void synced_range(int fd, uint64_t offset, uint64_t length);
    // Every file counts as synced: what a sync(2) would make of the record.
    void sync_all();

    // Every tracked file back to its synced content and size, except the
    // blocks of block_size bytes (a multiple of the tracking size) that draw
    // a value below persist out of 100 (one draw per changed block, files in
    // the order of their first unsynced change, blocks ascending); then
    // everything is forgotten. Nothing is written that the record does not
    // hold: a file it cannot restore is named in the result. With
    // sizes_after_data (a journal in ordered mode), the blocks that grow a
    // file past its synced size persist as a prefix: once one is lost, so
    // are those after it, and no file keeps a size without its data.
    void roll_back_all(uint32_t block_size, uint32_t persist,
                       const std::function<uint64_t()> &draw, rollback_result &result,
                       bool sizes_after_data = false);
    // The same for the one file behind fd, which is forgotten; nothing when
    // it is not tracked.
    void roll_back_file(int fd, uint32_t block_size, uint32_t persist,
                        const std::function<uint64_t()> &draw, rollback_result &result);

    // What the record holds now: files, the bytes of the blocks changed
    // since their files' last syncs, and where the saved blocks are.
    std::size_t files() const;
    uint64_t bytes_changed() const;
    std::size_t bytes_in_memory() const;
    std::size_t bytes_spilled() const;

private:
    std::unique_ptr<record_tables> tables_;
};
