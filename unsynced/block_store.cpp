// Memory slots and the spill file of the saved blocks.
#include "block_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

// Freed slots come back first, whatever slot_size asks, so a pool serves one slot size. Otherwise
// slots are cut from the current chunk: with 4096-byte slots, a 1 MiB chunk gives 256 slots before
// the next mmap, and a short tail of the old chunk is never used.
char *slot_pool::take(std::size_t slot_size)
{
    if (!free_.empty()) {
        char *slot = free_.back();
        free_.pop_back();
        return slot;
    }
    if (left_ < slot_size) {
        // A slot larger than a chunk gets a mapping of its own size, and MAP_POPULATE faults every
        // page in now.
        const std::size_t length = std::max(CHUNK, slot_size);
        void *chunk = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (chunk == MAP_FAILED)
            return nullptr;
        chunks_.push_back({static_cast<char *>(chunk), length});
        next_ = static_cast<char *>(chunk);
        left_ = length;
    }
    char *slot = next_;
    next_ += slot_size;
    left_ -= slot_size;
    return slot;
}

void slot_pool::swap(slot_pool &other) noexcept
{
    chunks_.swap(other.chunks_);
    free_.swap(other.free_);
    std::swap(next_, other.next_);
    std::swap(left_, other.left_);
}

// Unmapping frees every slot ever taken, including any that a saved_block still points at.
void slot_pool::release_all()
{
    for (const auto &[start, length] : chunks_)
        munmap(start, length);
    chunks_.clear();
    free_.clear();
    next_ = nullptr;
    left_ = 0;
}

// Closing the descriptor frees the unnamed spill file, so the next spill opens a new one from
// offset 0.
void block_store::release_all()
{
    slots.release_all();
    in_memory = 0;
    spilled = 0;
    spill_end = 0;
    if (spill_fd != -1)
        close(spill_fd);
    spill_fd = -1;
}

// Opens the spill file on first use, in $TMPDIR, or in /tmp when that is unset or empty. Blocks
// are appended: two 4096-byte spills land at offsets 0 and 4096 and leave spill_end at 8192.
int block_store::spill(const char *data, uint32_t length, saved_block &saved)
{
    if (spill_fd == -1) {
        const char *dir = getenv("TMPDIR");
        spill_fd = open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (spill_fd == -1)
            return -errno;
    }
    const ssize_t written = pwrite(spill_fd, data, length, static_cast<off_t>(spill_end));
    // On failure, saved and spill_end stay as they were, so the next spill writes over any partial
    // bytes.
    if (written != static_cast<ssize_t>(length))
        return written == -1 ? -errno : -ENOSPC;  // a short write: the disk is full
    saved.spilled = true;
    saved.spill_offset = spill_end;
    spill_end += length;
    spilled += length;
    return 0;
}

int block_store::content(const saved_block &block, std::vector<char> &data) const
{
    if (!block.spilled) {
        data.assign(block.data, block.data + block.length);
        return 0;
    }
    data.resize(block.length);
    const ssize_t read = pread(spill_fd, data.data(), block.length,
                               static_cast<off_t>(block.spill_offset));
    if (read == static_cast<ssize_t>(block.length))
        return 0;
    return read == -1 ? -errno : -EIO;
}

void block_store::swap(block_store &other) noexcept
{
    slots.swap(other.slots);
    std::swap(in_memory, other.in_memory);
    std::swap(spilled, other.spilled);
    std::swap(spill_fd, other.spill_fd);
    std::swap(spill_end, other.spill_end);
}

// Spilled room is only counted off, and the file never shrinks. A slot is counted off as a whole
// block_size, not as length.
void block_store::give(const saved_block &block, uint32_t block_size)
{
    if (block.spilled) {
        spilled -= block.length;
    } else if (block.data != nullptr) {
        slots.give(block.data);
        in_memory -= block_size;
    }
}
