// Where the record keeps what changed blocks held at the last sync: slots
// of memory, mapped and populated a chunk at a time, while a bound allows,
// then an unlinked temporary file in $TMPDIR. Not thread-safe: its owner
// (the data record) guards it with its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// What a block held at the last sync: length bytes (fewer than a block where
// the file ended), in a slot of the pool or at an offset of the spill file.
struct saved_block {
    uint32_t length = 0;
    bool spilled = false;
    uint64_t spill_offset = 0;
    char *data = nullptr;
};

// Memory for saved blocks, one slot of a block each, mapped and populated a
// chunk at a time. A random overwrite saves a block it has never seen, so a
// block saved with malloc cost a heap extension and a page fault per page;
// populating a chunk at once is several times cheaper. Slots that a sync
// frees are used again.
class slot_pool {
public:
    slot_pool() = default;
    slot_pool(const slot_pool &) = delete;
    slot_pool &operator=(const slot_pool &) = delete;
    ~slot_pool() { release_all(); }

    // A slot of slot_size bytes, or none when no memory can be mapped.
    char *take(std::size_t slot_size);
    void give(char *slot) { free_.push_back(slot); }
    void swap(slot_pool &other) noexcept;
    void release_all();

private:
    static constexpr std::size_t CHUNK = 1 << 20;
    std::vector<std::pair<char *, std::size_t>> chunks_;
    std::vector<char *> free_;
    char *next_ = nullptr;
    std::size_t left_ = 0;
};

// Where saved blocks live: slots of the pool while the memory bound allows,
// then the spill file.
struct block_store {
    slot_pool slots;
    std::size_t in_memory = 0;  // bytes of the slots in use
    std::size_t spilled = 0;
    int spill_fd = -1;
    uint64_t spill_end = 0;

    block_store() = default;
    block_store(const block_store &) = delete;
    block_store &operator=(const block_store &) = delete;
    ~block_store() { release_all(); }

    void release_all();
    // Appends length bytes to the spill file; 0 or the negated errno.
    int spill(const char *data, uint32_t length, saved_block &saved);
    // What the block held at the last sync; 0 or the negated errno (a short
    // read of the spill file is EIO): content that cannot be read is none.
    int content(const saved_block &block, std::vector<char> &data) const;
    void swap(block_store &other) noexcept;
    // A block's room back, in a slot of block_size bytes or in the spill file.
    void give(const saved_block &block, uint32_t block_size);
};
