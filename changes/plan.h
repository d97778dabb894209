// What a crash state holds of each change before its point: the whole
// change, nothing of it, or part of a change of data -- ranges of its bytes
// (a torn write, the blocks of an unsynced write that persisted) or its
// file's new size without its bytes.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "history.h"
#include "states.h"

struct state_plan {
    std::size_t until = 0;      // the point's change: later ones are not made
    std::vector<bool> made;     // by change, below until: made whole
    std::map<std::size_t, std::vector<std::pair<uint64_t, uint64_t>>> ranges;  // made in part
    std::map<std::size_t, uint64_t> grown;  // made as its file's size alone

    bool partly(std::size_t index) const { return ranges.count(index) != 0 || grown.count(index) != 0; }
};

// The plan of state among the points of space; seed draws the blocks and
// names that persist under lose with persist.
state_plan plan_of(const history &h, const state_space &space, const crash_state &state,
                   uint64_t seed, uint64_t tear);
