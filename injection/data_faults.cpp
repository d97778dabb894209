// Short transfers, corruption and the full disk's room.
#include "data_faults.h"

#include <fcntl.h>
#include <linux/falloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "check.h"
#include "mount_state.h"
#include "report.h"
#include "trace/trace.h"

namespace {

// Room given back never wraps around to nothing.
void give_back(injection_rule &rule, uint64_t bytes)
{
    // The sum is never allowed past UINT64_MAX: with room at UINT64_MAX - 5, giving back 10 bytes
    // leaves UINT64_MAX rather than 4.
    rule.room = bytes > UINT64_MAX - rule.room ? UINT64_MAX : rule.room + bytes;
}

}  // namespace

// A null result lets the rule act. Only read and write move data. A full-disk rule governs only
// the listed operations, and a write-back rule governs only fsync. Other kinds are never refused
// here.
const char *cannot_act(const injection_rule &rule, fs_op op, const data_request &request)
{
    const bool transfer = op == OP_READ || op == OP_WRITE;
    switch (rule.kind) {
    case ERRINJ_SHORT:
        // shorten draws a length from 1 to one less than asked, so a one-byte transfer leaves
        // nothing to draw from.
        return transfer && request.length >= 2 ? nullptr : "cannot be shortened";
    case ERRINJ_CORRUPT:
        return transfer && request.length >= 1 ? nullptr : "moves no data";
    case ERRINJ_FULL_DISK:
        switch (op) {
        case OP_WRITE: case OP_TRUNCATE: case OP_FTRUNCATE: case OP_UNLINK: case OP_STATFS:
        case OP_FALLOCATE:
        case OP_CREAT: case OP_MKDIR: case OP_MKNOD: case OP_SYMLINK: case OP_LINK:
            return nullptr;
        default:
            return "takes no room";
        }
    case ERRINJ_WRITEBACK:
        return op == OP_FSYNC ? nullptr : "does not sync";
    default:
        return nullptr;
    }
}

namespace {

// Reads and changes rule.room, so the caller must hold the set's room_lock. A default decision (no
// error, cut at UINT64_MAX) lets the operation run unchanged.
room_decision spend_room_held([[maybe_unused]] rule_set &set, injection_rule &rule, fs_op op,
                              data_request &request) REQUIRES(set.room_lock)
{
    room_decision decision;
    // A request without current_size gives -1. Write, truncate and fallocate then take the size as
    // unknown, and unlink gives nothing back.
    const auto size_now = [&] { return request.current_size ? request.current_size() : -1; };
    switch (op) {
    case OP_WRITE: {
        const int64_t size = size_now();
        // Only the bytes past the current end cost room. With size 100, offset 90 and length 20,
        // the end is 110 and 10 bytes are spent.
        const uint64_t end = request.offset + request.length;
        if (size < 0 || end <= static_cast<uint64_t>(size))
            return decision;
        if (end - static_cast<uint64_t>(size) <= rule.room) {
            rule.room -= end - static_cast<uint64_t>(size);
            return decision;
        }
        // Writes what still fits, or nothing at all.
        const uint64_t limit = static_cast<uint64_t>(size) + rule.room;
        // With size 100, room 5, offset 90 and length 20, the limit is 105. The write is cut to 15
        // bytes and the room drops to 0. At offset 110 nothing fits and the write fails with
        // ENOSPC.
        if (limit <= request.offset) {
            decision.error = ENOSPC;
        } else {
            decision.cut = limit - request.offset;
            rule.room = 0;
        }
        return decision;
    }
    case OP_TRUNCATE:
    case OP_FTRUNCATE: {
        const int64_t size = size_now();
        if (size < 0 || request.new_size < 0)
            return decision;
        // Shrinking from 100 to 40 gives back 60. Growing past the room fails the whole truncate,
        // not part of it.
        if (request.new_size <= size)
            give_back(rule, static_cast<uint64_t>(size - request.new_size));
        else if (static_cast<uint64_t>(request.new_size - size) > rule.room)
            decision.error = ENOSPC;
        else
            rule.room -= static_cast<uint64_t>(request.new_size - size);
        return decision;
    }
    case OP_UNLINK: {
        const int64_t freed = size_now();
        // An empty file, or one whose size is unknown (-1), gives nothing back.
        if (freed > 0)
            give_back(rule, static_cast<uint64_t>(freed));
        return decision;
    }
    case OP_STATFS:
        // Lowers the free room that statfs reports to the rule's room, and never raises it.
        request.room = std::min(request.room, rule.room);
        return decision;
    case OP_FALLOCATE: {
        // What a preallocation reserves past the end (also with KEEP_SIZE),
        // or an inserted range adds; a punch or a collapse takes none.
        const int mode = request.fallocate_mode;
        if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE))
            return decision;
        const int64_t size = size_now();
        const uint64_t end = request.offset + request.length;
        uint64_t reserved = 0;
        // An inserted range costs its whole length wherever it lands. Otherwise only the part past
        // the end costs room: with size 100, offset 50 and length 100, 50 bytes are reserved.
        if (mode & FALLOC_FL_INSERT_RANGE)
            reserved = request.length;
        else if (size >= 0 && end > static_cast<uint64_t>(size))
            reserved = end - static_cast<uint64_t>(size);
        if (reserved > rule.room)
            decision.error = ENOSPC;
        else
            rule.room -= reserved;
        return decision;
    }
    // Creat, mkdir, mknod, symlink and link cost no bytes, but they fail once the room is spent.
    default:  // what makes a new entry
        if (rule.room == 0)
            decision.error = ENOSPC;
        return decision;
    }
}

}  // namespace

// The lock keeps two checks from spending the same room. room_left is read under that same lock,
// so it matches this decision.
room_decision spend_room(rule_set &set, injection_rule &rule, fs_op op, data_request &request)
{
    const mutex_lock held(set.room_lock);
    room_decision decision = spend_room_held(set, rule, op, request);
    decision.room_left = rule.room;
    return decision;
}

// One draw for the length: from 1 to one less than asked, or to bytes.
void shorten(const injection_rule &rule, check_state &check)
{
    data_request &request = check.request;
    // bytes narrows the range only when it lies strictly between 0 and length - 1. With length 10
    // and bytes 4, a draw of 17 gives 1 + 17 % 4 = 2.
    uint64_t most = request.length - 1;
    if (rule.bytes && *rule.bytes > 0 && *rule.bytes < most)
        most = *rule.bytes;
    const uint64_t length = 1 + check.draws.next(DRAW_LENGTH) % most;
    // The minimum keeps a shorter cut that an earlier rule already made.
    request.move = std::min(request.move, length);
    report_cut(length, request.length, check.event);
}

// A draw per altered byte for where, and one more for what (flip, random).
void plan_corruption(const injection_rule &rule, check_state &check)
{
    data_request &request = check.request;
    data_request::corruption corruption{rule.name, rule.mode, {}, {}};
    // The count is bytes, or 1, capped at the transfer's length. Zeroing draws no values, only
    // places.
    const uint64_t count = std::min<uint64_t>(rule.bytes.value_or(1), request.length);
    for (uint64_t i = 0; i < count; ++i) {
        // Places stay raw draws here. They are reduced modulo the byte count only in
        // injection_corrupt, once the bytes actually moved are known.
        corruption.places.push_back(static_cast<uint32_t>(check.draws.next(DRAW_PLACE)));
        if (rule.mode == CORRUPT_FLIP)
            corruption.values.push_back(static_cast<uint32_t>(check.draws.next(DRAW_VALUE) % 8));
        else if (rule.mode == CORRUPT_RANDOM)
            corruption.values.push_back(
                static_cast<uint32_t>(1 + check.draws.next(DRAW_VALUE) % 255));
    }
    request.corruptions.push_back(std::move(corruption));
}

void injection_corrupt(const data_request &request, const char *path, char *buf,
                       std::size_t n, uint64_t offset)
{
    // Returns before taking the lock when there is nothing to alter.
    if (n == 0 || request.corruptions.empty())
        return;
    // Each byte once, across all the rules that fired: a bit flipped twice
    // would be no flip at all. When a short transfer has no byte left, later
    // rules alter none.
    std::vector<bool> altered(n);
    std::size_t unaltered = n;
    const hook_lock_guard held(mount_state.lock, mount_state.keyed_draws);
    const check_lines lines(mount_state.keyed_draws);
    for (const data_request::corruption &corruption : request.corruptions) {
        std::vector<uint64_t> offsets;
        // unaltered counts down across every corruption, so once every byte has been altered,
        // later places and rules are skipped.
        for (std::size_t i = 0; i < corruption.places.size() && unaltered > 0; ++i, --unaltered) {
            // Probes forward from the place, wrapping round, to the first byte not yet altered.
            // With n 4, places 6 and 2 both land on 2, so the second goes to 3.
            std::size_t at = corruption.places[i] % n;
            while (altered[at])
                at = (at + 1) % n;
            altered[at] = true;
            const unsigned byte = static_cast<unsigned char>(buf[at]);
            switch (corruption.mode) {
            case CORRUPT_FLIP:
                buf[at] = static_cast<char>(byte ^ (1u << corruption.values[i]));
                break;
            case CORRUPT_ZERO:
                buf[at] = 0;
                break;
            case CORRUPT_RANDOM:  // values are 1 to 255: the byte always changes
                buf[at] = static_cast<char>(byte ^ corruption.values[i]);
                break;
            }
            offsets.push_back(offset + at);
        }
        // Probing visits bytes out of file order, so the reported file offsets are sorted first.
        std::sort(offsets.begin(), offsets.end());
        std::string list;
        for (const uint64_t at : offsets)
            list += (list.empty() ? "" : ", ") + std::to_string(at);
        if (offsets.empty())
            engine_print("%s altered no offsets of %s\n", corruption.rule.c_str(), path);
        else
            engine_print("%s altered offsets %s of %s\n", corruption.rule.c_str(), list.c_str(), path);
        if (trace_enabled()) {
            nlohmann::json event = {{"event", "corrupt"}, {"rule", corruption.rule},
                                    {"offsets", offsets}};
            trace_text(event, "path", path);
            trace_write(std::move(event));
        }
    }
}
