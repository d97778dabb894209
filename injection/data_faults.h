// The faults that act on data and room: short transfers, corruption and the
// full disk. A data_request tells the rules what a read, write, truncate,
// unlink or statfs is about to do; they decide during the check and the
// operation carries out what they decided (corruption after the host call,
// since only then are the bytes there).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "request.h"
#include "rules.h"

// Alters the n bytes at buf, which stand at offset in the file, as the
// request's corruptions say, and reports the offsets altered.
void injection_corrupt(const data_request &request, const char *path, char *buf,
                       std::size_t n, uint64_t offset);

struct check_state;

// Why a rule of a data kind (or a write-back) cannot act on this operation,
// or none.
const char *cannot_act(const injection_rule &rule, fs_op op, const data_request &request);

// What a full-disk rule does to an operation it governs: spends room or
// gives it back, and says whether the operation fails or moves less.
struct room_decision {
    int error = 0;
    uint64_t cut = UINT64_MAX;
    uint64_t room_left = 0;  // the rule's room once the operation is done with it
};
room_decision spend_room(rule_set &set, injection_rule &rule, fs_op op, data_request &request);

// One draw for the length: from 1 to one less than asked, or to bytes.
void shorten(const injection_rule &rule, check_state &check);

// A draw per altered byte for where, and one more for what (flip, random).
void plan_corruption(const injection_rule &rule, check_state &check);
