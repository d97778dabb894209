// The draws of a check, from the sequence or keyed.
#include "draws.h"

#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mount_state.h"


// Unkeyed draws need nothing here. Keyed draws hash the path and find the set's counts once per
// check. Each visited rule then takes its visit count, and the per-purpose indexes are reset so
// the rule's draws start afresh.
void draw_source::visit(const injection_rule &rule)
{
    if (!keyed_)
        return;
    if (!path_hashed_) {
        // Below the base directory, so that a run replays from another
        // checkout or temporary directory too.
        const std::string &prefix = mount_state.path_prefix;
        const char *below =
            strncmp(path_, prefix.c_str(), prefix.size()) == 0 ? path_ + prefix.size() : path_;
        path_hash_ = XXH3_64bits(below, strlen(below));
        path_hashed_ = true;
        counts_ = set_.keyed_counts.find(path_hash_, op_, set_.rules.size());
    }
    rule_hash_ = rule.name_hash;
    // A rule outside the set's vector passes no counts, so its visits go to a shared counter.
    const auto rule_index = static_cast<std::size_t>(&rule - set_.rules.data());
    visit_count_ = set_.keyed_counts.take(rule_index < set_.rules.size() ? counts_ : nullptr,
                                          rule_index, {rule_hash_, path_hash_, op_});
    for (uint64_t &index : index_)
        index = 0;
}

uint64_t draw_source::next(draw_purpose purpose)
{
    if (!keyed_)
        return static_cast<uint64_t>(rand());
    // The purpose takes its own index, so an extra draw for one purpose never shifts the draws of
    // another. The same seed, rule, path, operation and visit give the same values in any run.
    const uint64_t words[6] = {mount_state.seed, rule_hash_, path_hash_,
                               static_cast<uint64_t>(op_) << 32 | purpose, visit_count_,
                               index_[purpose]++};
    return XXH3_64bits(words, sizeof words);
}
