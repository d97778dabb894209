// The plan of each kind of crash state.
#include "plan.h"

#include <map>
#include <random>

namespace {

constexpr uint64_t LOSE_BLOCK = 4096;

}  // namespace

state_plan plan_of(const history &h, const state_space &space, const crash_state &state,
                   uint64_t seed, uint64_t tear)
{
    state_plan plan;
    plan.until = space.points()[state.point];
    plan.made.assign(plan.until, true);
    switch (state.kind) {
    case STATE_KEEP:
        break;
    case STATE_LOSE: {
        // One draw per unsynced block, oldest first; names and attributes
        // persist as a prefix, each with its chance, until the first that
        // does not.
        // Under a journal, so do the blocks that grow each file: a size is
        // committed only behind its data.
        std::mt19937_64 random(seed ^ (static_cast<uint64_t>(state.point) << 20) ^ state.persist);
        const auto persists = [&] { return state.persist > 0 && random() % 100 < state.persist; };
        const bool ordered_sizes = h.model() == NAMES_JOURNAL;
        std::map<uint64_t, bool> growth_lost;  // by file
        bool names_persist = true;
        for (std::size_t j = 0; j < plan.until; ++j) {
            const change &logged = h.at(j).logged;
            if (!is_lost_by_a_cut(logged) || h.durable_at(j, plan.until))
                continue;
            plan.made[j] = false;
            if (is_name(logged) || is_attribute(logged)) {
                names_persist = names_persist && persists();
                plan.made[j] = names_persist;
                continue;
            }
            if (!logged.has_bytes || state.persist == 0)
                continue;
            const uint64_t end = logged.offset + logged.bytes.size();
            for (uint64_t at = logged.offset; at < end;) {
                const uint64_t next = std::min(end, (at / LOSE_BLOCK + 1) * LOSE_BLOCK);
                const bool grows = ordered_sizes && next > h.at(j).size_before;
                bool kept = persists();
                if (grows) {
                    bool &lost = growth_lost[h.at(j).file];
                    kept = kept && !lost;
                    lost = !kept;
                }
                if (kept)
                    plan.ranges[j].emplace_back(at, next);
                at = next;
            }
        }
        break;
    }
    case STATE_REORDER:
        plan.made[state.change] = false;
        break;
    case STATE_TORN: {
        const change &logged = h.at(state.change).logged;
        plan.made[state.change] = false;
        if (state.pieces == 0) {
            plan.grown[state.change] = logged.offset + logged.bytes.size();
        } else {
            const uint64_t end = (logged.offset / tear + state.pieces) * tear;
            plan.ranges[state.change].emplace_back(logged.offset, end);
        }
        break;
    }
    default:
        break;
    }
    return plan;
}
