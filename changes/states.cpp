// Counting, numbering and choosing crash states.
#include "states.h"

#include <algorithm>
#include <numeric>
#include <random>

state_space::state_space(const history &h, std::vector<std::size_t> points,
                         const state_settings &settings)
    : h_(h), points_(std::move(points)), settings_(settings)
{
    const std::size_t n = h.size();
    counts_[STATE_LOSE] = points_.size() * settings_.persist.size();
    counts_[STATE_KEEP] = points_.size();
    reorder_windows();
    std::vector<long> starts(points_.size() + 1, 0);
    std::vector<std::pair<std::size_t, std::size_t>> torn;  // (point, write)
    for (std::size_t j = 0; j < n; ++j) {
        const resolved_change &current = h.at(j);
        if (windows_[j].first < windows_[j].second) {
            const auto lo = std::upper_bound(points_.begin(), points_.end(), windows_[j].first);
            const auto hi = std::upper_bound(points_.begin(), points_.end(), windows_[j].second);
            if (lo < hi) {
                ++starts[static_cast<std::size_t>(lo - points_.begin())];
                --starts[static_cast<std::size_t>(hi - points_.begin())];
            }
        }
        if (is_data(current.logged) && current.logged.has_bytes && !current.logged.bytes.empty() &&
            torn_count(j) > 0) {
            const std::size_t point = last_point_before(j, std::min(current.durable_after, n));
            if (point != NEVER)
                torn.emplace_back(point, j);
        }
    }
    long running = 0;
    for (std::size_t i = 0; i < points_.size(); ++i) {
        running += starts[i];
        reorder_per_point_.push_back(static_cast<std::size_t>(running));
        counts_[STATE_REORDER] += static_cast<std::size_t>(running);
    }
    std::sort(torn.begin(), torn.end());
    for (const auto &[point, write] : torn) {
        torn_writes_.push_back(write);
        counts_[STATE_TORN] += torn_count(write);
    }
    for (int kind = 0; kind < STATE_KIND_COUNT; ++kind)
        if (!settings_.kinds[kind])
            counts_[kind] = 0;
}

// A change is lost by reorder at the points after a later change of data,
// names or attributes and no later than its sync. A journal commits changes
// of names and attributes in order: under it, one of them is lost alone only
// before the next, and kept behind a later change of data.
void state_space::reorder_windows()
{
    const std::size_t n = h_.size();
    const bool in_order = h_.model() == NAMES_JOURNAL;
    windows_.assign(n, {NEVER, 0});
    std::size_t next_data = NEVER, next_meta = NEVER;
    for (std::size_t j = n; j-- > 0;) {
        const change &logged = h_.at(j).logged;
        const bool data = is_data(logged), meta = is_name(logged) || is_attribute(logged);
        if (data || is_attribute(logged) || (is_name(logged) && h_.model() != NAMES_DURABLE)) {
            std::size_t after = std::min(next_data, next_meta);
            std::size_t until = std::min(h_.at(j).durable_after, n);
            if (meta && in_order) {
                after = next_data;
                until = std::min(until, next_meta);
            }
            if (after != NEVER)
                windows_[j] = {after, until};
        }
        if (data)
            next_data = j;
        if (meta)
            next_meta = j;
    }
}

bool state_space::reorderable(std::size_t change_index, std::size_t at) const
{
    return windows_[change_index].first < at && at <= windows_[change_index].second;
}

// The last point after change_index and no later than bound, as an index
// among the points.
std::size_t state_space::last_point_before(std::size_t change_index, std::size_t bound) const
{
    const auto hi = std::upper_bound(points_.begin(), points_.end(), bound);
    if (hi == points_.begin() || *(hi - 1) <= change_index)
        return NEVER;
    return static_cast<std::size_t>(hi - points_.begin()) - 1;
}

// A write's pieces end at the multiples of the tear size; a prefix of one
// to all but one of them, and its size alone when it grew the file -- but
// for a journal, which commits an append's new size only once its data is
// written.
uint32_t state_space::torn_count(std::size_t write) const
{
    const uint64_t tear = settings_.tear;
    const resolved_change &current = h_.at(write);
    const uint64_t start = current.logged.offset, end = start + current.logged.bytes.size();
    const uint64_t inner = end == 0 ? 0 : (end - 1) / tear - start / tear;
    return static_cast<uint32_t>(inner + (size_alone(write) ? 1 : 0));
}

bool state_space::size_alone(std::size_t write) const
{
    const resolved_change &current = h_.at(write);
    return h_.model() != NAMES_JOURNAL &&
           current.logged.offset + current.logged.bytes.size() > current.size_before;
}

std::size_t state_space::possible() const
{
    return std::accumulate(std::begin(counts_), std::end(counts_), std::size_t{0});
}

crash_state state_space::nth(state_kind kind, std::size_t index) const
{
    crash_state state;
    state.kind = kind;
    switch (kind) {
    case STATE_LOSE:
        state.point = index / settings_.persist.size();
        state.persist = settings_.persist[index % settings_.persist.size()];
        break;
    case STATE_KEEP:
        state.point = index;
        break;
    case STATE_REORDER: {
        std::size_t point = 0;
        while (index >= reorder_per_point_[point])
            index -= reorder_per_point_[point++];
        state.point = point;
        // The index-th change lost at this point, in the order of the log.
        const std::size_t at = points_[point];
        for (std::size_t j = 0; j < at; ++j)
            if (reorderable(j, at) && index-- == 0) {
                state.change = j;
                break;
            }
        break;
    }
    case STATE_TORN:
        for (const std::size_t write : torn_writes_) {
            const uint32_t count = torn_count(write);
            if (index >= count) {
                index -= count;
                continue;
            }
            const resolved_change &current = h_.at(write);
            state.change = write;
            state.point = last_point_before(write, std::min(current.durable_after, h_.size()));
            // The size alone first, then the prefixes.
            state.pieces = size_alone(write) ? static_cast<uint32_t>(index)
                                             : static_cast<uint32_t>(index) + 1;
            break;
        }
        break;
    default:
        break;
    }
    return state;
}

std::vector<crash_state> state_space::choose() const
{
    std::vector<crash_state> chosen;
    std::size_t quota[STATE_KIND_COUNT] = {};
    if (possible() <= settings_.most) {
        std::copy(std::begin(counts_), std::end(counts_), quota);
    } else {
        // An even share for each kind there is; what a kind cannot use goes
        // to the others.
        std::size_t left = std::max<std::size_t>(settings_.most, 1);
        for (bool gave = true; left > 0 && gave;) {
            std::size_t wanting = 0;
            for (int kind = 0; kind < STATE_KIND_COUNT; ++kind)
                wanting += quota[kind] < counts_[kind];
            gave = false;
            const std::size_t share = std::max<std::size_t>(1, left / std::max<std::size_t>(wanting, 1));
            for (int kind = 0; kind < STATE_KIND_COUNT && left > 0; ++kind) {
                if (quota[kind] >= counts_[kind])
                    continue;
                const std::size_t more = std::min({share, counts_[kind] - quota[kind], left});
                quota[kind] += more;
                left -= more;
                gave = gave || more > 0;
            }
        }
    }
    std::mt19937_64 random(settings_.seed);
    for (int kind = 0; kind < STATE_KIND_COUNT; ++kind) {
        const std::size_t count = counts_[kind], want = quota[kind];
        std::vector<std::size_t> indices;
        if (want >= count) {
            indices.resize(count);
            std::iota(indices.begin(), indices.end(), 0);
        } else if (want > 0) {
            // The first, the last, and one from each stretch between.
            indices.push_back(0);
            if (want > 1) {
                const std::size_t inner = count - 2, stretches = want - 2;
                for (std::size_t s = 0; s < stretches; ++s) {
                    const std::size_t from = 1 + s * inner / stretches,
                                      to = 1 + (s + 1) * inner / stretches;
                    indices.push_back(from + random() % std::max<std::size_t>(1, to - from));
                }
                indices.push_back(count - 1);
            }
        }
        for (const std::size_t index : indices)
            chosen.push_back(nth(static_cast<state_kind>(kind), index));
    }
    return chosen;
}

std::vector<crash_state> shard_of(const std::vector<crash_state> &chosen, unsigned index,
                                  unsigned count)
{
    std::vector<crash_state> slice;
    for (std::size_t i = index - 1; i < chosen.size(); i += count)
        slice.push_back(chosen[i]);
    return slice;
}
