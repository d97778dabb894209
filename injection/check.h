// What one check carries from rule to rule, shared by the rooms of the hook:
// the request, who made it, the report of its skip lines, its draws and the
// trace event of the rule being acted on. Internal to the engine; a check
// holds the hook's lock for as long as its state lives.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "catalogue.h"
#include "draws.h"
#include "mount_state.h"
#include "report.h"
#include "request.h"

// Who made the request, asked for once per check and only when a rule's
// process or uid filter is reached, or a rule fires while tracing.
struct requester_info {
    bool known = false;
    int pid = 0;
    uint32_t uid = 0;
    std::string name;  // as /proc/PID/comm holds it, without the line end

    void learn();
};

struct check_state {
    // A constructor, not aggregate initialisation: that zeroes the whole
    // record first, the report's 4 KiB buffer included, on every check.
    check_state(const char *checked_path, fs_op checked_op, data_request &data)
        : set(*mount_state.rules), path(checked_path), op(checked_op), request(data),
          report(mount_state.quiet != 0),
          draws(checked_path, checked_op, set, mount_state.keyed_draws),
          stripe(spread_counter::own_stripe())
    {
    }

    // Whether the rule's path pattern, or its process pattern, matches:
    // the set's patterns are matched once, when a rule first asks.
    bool path_matches(const injection_rule &rule) { return matched_paths().test(rule_index(rule)); }
    bool process_matches(const injection_rule &rule)
    {
        if (!process_matched) {
            process_matched = true;
            process_members = set.process_patterns.match(requester.name.c_str());
        }
        return process_members.test(rule_index(rule));
    }
    // The rules whose operation and path patterns let this request through.
    member_bits candidates()
    {
        member_bits found = set.op_members[op];
        if ((found & ~set.pathless).none())
            return found;
        return found & (set.pathless | matched_paths());
    }
    const member_bits &matched_paths()
    {
        if (!path_matched) {
            path_matched = true;
            path_members = set.path_patterns.match(path);
        }
        return path_members;
    }
    std::size_t rule_index(const injection_rule &rule) const
    {
        return static_cast<std::size_t>(&rule - set.rules.data());
    }

    rule_set &set;
    const char *path;
    fs_op op;
    data_request &request;
    requester_info requester;
    skip_report report;
    draw_source draws;
    nlohmann::json event;  // the fire event of the rule being acted on, when tracing
    bool powered_off = false;  // a cut fired: the walk ends
    uint64_t hit = 0;          // the number of the hit rule_hit found, for after
    std::size_t said = 0;      // what was gathered before the acting rule's trigger line
    std::size_t stripe;        // this thread's stripe of spread counters
    bool path_matched = false;     // path_members is filled
    bool process_matched = false;  // process_members is filled
    member_bits path_members;
    member_bits process_members;
};
