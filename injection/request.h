// What a read, write, truncate, fallocate, unlink, statfs or fsync is about
// to do, as the rules are shown it, and what they decided: the check fills
// in the second half and the operation carries it out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rules.h"

struct data_request {
    uint64_t offset = 0;
    uint64_t length = 0;      // bytes asked by a read or write
    int64_t new_size = -1;    // truncate, ftruncate
    int fallocate_mode = 0;   // fallocate: FALLOC_FL_* (offset and length give its range)
    // The file's size now, or -1; asked only by a full-disk rule. For
    // unlink, the room the removal gives back (0 while other links remain).
    std::function<int64_t()> current_size;

    // Decided by the check.
    uint64_t move = UINT64_MAX;  // bytes to move at most
    struct corruption {
        std::string rule;               // the rule's name, for the report
        corrupt_mode mode;
        std::vector<uint32_t> places;   // a draw per altered byte: where
        std::vector<uint32_t> values;   // and, flip or random, what
    };
    std::vector<corruption> corruptions;
    uint64_t room = UINT64_MAX;  // statfs: the least room a full disk has left
    bool written_all = false;    // a skipped write reports every byte written
    int fd = -1;                 // fsync: the handle's descriptor, for a failed write-back
};
