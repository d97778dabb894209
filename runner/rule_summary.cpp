// Tallying a trace's rules.
#include "rule_summary.h"

#include <cstdint>
#include <cstdio>

#include "trace_reader.h"

namespace {

// Per rule, in the order the rules first appeared: how often it fired out of
// how many hits. Summaries (written when a rule set is let go) are summed
// over every load; a trace cut short by a killed tavrin has only the fire
// events to count, and no hits.
struct rule_tally {
    std::string name;
    uint64_t hits = 0;
    uint64_t fires = 0;
    uint64_t fire_events = 0;
};

}  // namespace

std::vector<std::string> print_rule_summary(const std::string &trace, std::size_t *rules)
{
    std::vector<rule_tally> tallies;
    bool summarized = false;
    auto tally_of = [&](const std::string &name) -> rule_tally & {
        for (rule_tally &tally : tallies)
            if (tally.name == name)
                return tally;
        tallies.push_back({name});
        return tallies.back();
    };
    for (const nlohmann::json &event : trace_events(trace)) {
        const std::string kind = event["event"].get<std::string>();
        // A line of the wrong shape (written by hand, or by another version)
        // is passed over, whatever field is off.
        try {
            if (kind == "load" && event.contains("rules")) {
                for (const nlohmann::json &rule : event["rules"])
                    tally_of(rule.value("name", ""));
            } else if (kind == "fire") {
                ++tally_of(event.value("rule", "")).fire_events;
            } else if (kind == "summary") {
                rule_tally &tally = tally_of(event.value("rule", ""));
                tally.hits += event.value("hits", uint64_t{0});
                tally.fires += event.value("fires", uint64_t{0});
                summarized = true;
            }
        } catch (const nlohmann::json::exception &) {
        }
    }
    std::vector<std::string> never_fired;
    *rules = tallies.size();
    for (const rule_tally &tally : tallies) {
        const uint64_t fires = summarized ? tally.fires : tally.fire_events;
        const std::string hits = summarized ? std::to_string(tally.hits) : "?";
        fprintf(stderr, "tavrin-run: rule %s fired %llu times in %s hits%s\n", tally.name.c_str(),
                static_cast<unsigned long long>(fires), hits.c_str(),
                fires == 0 ? " -- never fired" : "");
        if (fires == 0)
            never_fired.push_back(tally.name);
    }
    return never_fired;
}
