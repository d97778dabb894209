// The crash states a disk can leave between two syncs, one violation at a
// time, and the choice among them:
// - lose: at a point, what the names model keeps and the synced data (with
//   persist in 100 of the unsynced blocks kept);
// - keep: at a point, every change before it;
// - reorder: at a point, every change before it but one earlier change of
//   data or names that was not durable there, with a change of data or
//   names made after it;
// - torn: a write not durable at the last point before it became so, made
//   in part -- a prefix of its pieces, or, when it grew its file, the new
//   size with zeros where the data would be.
// Under the journal model, as a metadata journal in ordered mode commits:
// changes of names are lost in order (a reorder never loses one while a
// later one is kept), and an append's new size is never made without its
// data (no torn state of its size alone).
// Every kind is enumerated in the order of its points, so that the first and
// the last state of a kind are at its first and last point.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "history.h"

enum state_kind : uint8_t { STATE_LOSE, STATE_KEEP, STATE_REORDER, STATE_TORN, STATE_KIND_COUNT };

// The kinds' words, as -explore-states and reports name them.
inline constexpr const char *state_kind_names[STATE_KIND_COUNT] = {"lose", "keep", "reorder",
                                                                   "torn"};

struct crash_state {
    state_kind kind = STATE_KEEP;
    std::size_t point = 0;    // among the points: 0 is the first
    uint32_t persist = 0;     // lose: of the unsynced blocks, kept in 100
    std::size_t change = 0;   // reorder: the change lost; torn: the write torn
    uint32_t pieces = 0;      // torn: pieces kept; 0 for its size without its data
};

struct state_settings {
    std::vector<uint32_t> persist = {0};
    bool kinds[STATE_KIND_COUNT] = {true, true, true, true};
    uint64_t tear = 4096;
    std::size_t most = 200;
    uint64_t seed = 0;
};

class state_space {
public:
    // points: change indices, ascending, the end (h.size()) last.
    state_space(const history &h, std::vector<std::size_t> points, const state_settings &settings);

    const std::vector<std::size_t> &points() const { return points_; }
    // How many states each kind can build, and all of them.
    std::size_t possible(state_kind kind) const { return counts_[kind]; }
    std::size_t possible() const;
    // Every state when there are at most settings.most; otherwise a choice
    // of that many that holds every kind there is and each kind's first and
    // last state, the rest spread by the seed.
    std::vector<crash_state> choose() const;
    // The index-th state of kind, in the order of points.
    crash_state nth(state_kind kind, std::size_t index) const;

private:
    std::size_t last_point_before(std::size_t change_index, std::size_t bound) const;
    uint32_t torn_count(std::size_t write) const;
    bool size_alone(std::size_t write) const;
    void reorder_windows();
    bool reorderable(std::size_t change_index, std::size_t at) const;

    const history &h_;
    std::vector<std::size_t> points_;
    state_settings settings_;
    std::size_t counts_[STATE_KIND_COUNT] = {};
    std::vector<std::size_t> reorder_per_point_;  // how many reorder states each point has
    std::vector<std::size_t> torn_writes_;        // writes with torn states, by their point
    // By change: reorder loses it at the points p with first < p <= second.
    std::vector<std::pair<std::size_t, std::size_t>> windows_;
};

// The slice of chosen a shard builds: every count-th state from index - 1
// (index from 1 to count).
std::vector<crash_state> shard_of(const std::vector<crash_state> &chosen, unsigned index,
                                  unsigned count);
