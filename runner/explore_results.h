// What exploring crash states found, as the explorer prints it and as its
// report holds it: a line per failing state, the summary, and the findings
// (failing states grouped by class and cause). The same functions print a
// run's own results and the merge of shards' reports.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct state_result {
    std::size_t index = 0;   // among the chosen states
    std::string kind;        // lose, keep, reorder, torn
    std::size_t point = 0;   // from 1
    std::string text;        // "lose at point 3 (rename #1 of /cfg.tmp)"
    bool failed = false;
    int check_status = 0;
    std::string output;      // the check's last lines
    nlohmann::json lost = nlohmann::json::array();  // objects with op, path, ...
    nlohmann::json kept = nlohmann::json::array();
    std::vector<std::string> remedy;
    std::string finding;     // the class of a failing state
    std::string cause;       // "write of /cfg.tmp"
    std::string kept_at;     // under -keep, where a failing state lies
    std::string repeat;      // the check again, on that state
};

// What every report of one exploration starts with.
struct exploration_summary {
    std::size_t points = 0;
    std::size_t chosen = 0;
    std::map<std::string, std::size_t> possible;  // by kind
    unsigned shard_index = 1, shard_count = 1;
    std::string seed;
    std::string workload;  // a digest of the log: shards of one exploration share it
};

nlohmann::json report_line(const state_result &result);
nlohmann::json report_line(const exploration_summary &summary);

// "failed: ..." for a failing state, on standard output.
void print_failure(const state_result &result);
// The summary line, then the findings.
void print_outcome(const exploration_summary &summary, const std::vector<state_result> &results,
                   bool interrupted);

// tavrin-run -explore-merge REPORT...: the summary and findings of shards'
// reports; 0 when every check passed, 1 when one failed, 125 when the
// reports cannot be read, come from different explorations or leave
// chosen states out.
int merge_reports(const std::vector<std::string> &files);
