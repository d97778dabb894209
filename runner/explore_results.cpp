// Printing, reporting and merging what exploring crash states found.
#include "explore_results.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <set>

namespace {

// Exit code for a merge whose result cannot be trusted. It is kept apart from 0 (every check
// passed) and 1 (a check failed) so that callers can tell the three cases apart.
constexpr int MERGE_FAILED = 125;

// The order in which the summary line lists the kinds. Each one is printed even when no state of
// that kind was built, so a kind left out shows as 0.
const char *const KINDS[] = {"lose", "keep", "reorder", "torn"};

// Joins change objects with ", ". An object's own "text" wins; otherwise it is built from op and
// path, so {"op":"rename","path":"/cfg.tmp"} gives "rename of /cfg.tmp". An empty array gives "".
std::string joined(const nlohmann::json &changes)
{
    std::string text;
    for (const nlohmann::json &item : changes)
        text += (text.empty() ? "" : ", ") + item.value("text", item.value("op", "") + " of " +
                                                                     item.value("path", ""));
    return text;
}

void complain(const std::string &text)
{
    fprintf(stderr, "tavrin-run: %s\n", text.c_str());
}

// What tells two shards' explorations apart, and what would make them one;
// empty when nothing does.
std::string how_explorations_differ(const exploration_summary &first,
                                    const exploration_summary &other)
{
    // The checks run in this order, so only the first difference found is reported, seed before
    // workload before the choice of states.
    if (first.seed != other.seed)
        return "the seeds differ (" + first.seed + " and " + other.seed +
               "): give every shard the same -seed=";
    if (first.workload != other.workload)
        return "the workloads recorded differ (logs " + first.workload + " and " + other.workload +
               "): the workload did not change the files the same way in both recordings -- "
               "names made at random, times or process numbers in its data; make it repeat itself";
    // Only the counts of points and chosen states are compared. The per-kind possible counts are
    // not.
    if (first.points != other.points || first.chosen != other.chosen)
        return "the states chosen differ (" + std::to_string(first.chosen) + " from " +
               std::to_string(first.points) + " points and " + std::to_string(other.chosen) +
               " from " + std::to_string(other.points) +
               "): give every shard the same -explore-* options";
    return "";
}

}  // namespace

// state is written from 1 while index counts from 0, so index 4 is written as state 5.
// merge_reports subtracts 1 when reading it back, so the two must change together.
nlohmann::json report_line(const state_result &result)
{
    nlohmann::json line = {{"event", "crash_state"}, {"state", result.index + 1},
                           {"kind", result.kind},    {"point", result.point},
                           {"text", result.text},    {"failed", result.failed},
                           {"check_status", result.check_status},
                           {"output", result.output}, {"lost", result.lost},
                           {"kept", result.kept},    {"remedy", result.remedy}};
    // class and cause exist only on failing lines. merge_reports reads their absence as empty
    // strings.
    if (result.failed) {
        line["class"] = result.finding;
        line["cause"] = result.cause;
    }
    // kept_at and repeat are written only when a kept state's place is known. merge_reports does
    // not read them back.
    if (!result.kept_at.empty()) {
        line["kept_at"] = result.kept_at;
        line["repeat"] = result.repeat;
    }
    return line;
}

nlohmann::json report_line(const exploration_summary &summary)
{
    // The shard is written as the text "I/N". merge_reports does not read it back, so a merged
    // summary keeps the default 1 of 1.
    return {{"event", "exploration"}, {"points", summary.points},
            {"chosen", summary.chosen}, {"possible", summary.possible},
            {"shard", std::to_string(summary.shard_index) + "/" + std::to_string(summary.shard_count)},
            {"seed", summary.seed}, {"workload", summary.workload}};
}

void print_failure(const state_result &result)
{
    std::string text = "failed: " + result.text;
    if (!result.lost.empty())
        text += ": lost " + joined(result.lost);
    if (!result.kept.empty())
        text += "; kept " + joined(result.kept);
    for (const std::string &remedy : result.remedy)
        text += "; " + remedy;
    printf("%s; the check exited with %d: %s\n", text.c_str(), result.check_status,
           result.output.c_str());
}

void print_outcome(const exploration_summary &summary, const std::vector<state_result> &results,
                   bool interrupted)
{
    // Every result's kind is counted, but only the four in KINDS are printed. built[kind] creates
    // a 0 entry for a kind with no results.
    std::map<std::string, std::size_t> built;
    std::size_t failed = 0;
    for (const state_result &result : results) {
        ++built[result.kind];
        // The bool adds as 0 or 1.
        failed += result.failed;
    }
    std::string kinds;
    for (const char *kind : KINDS)
        kinds += std::string(kinds.empty() ? "" : ", ") + kind + " " + std::to_string(built[kind]);
    // The total over all kinds decides whether the "chosen of possible" part appears. For example,
    // 200 chosen of 350 possible prints it, while 350 of 350 does not.
    std::size_t possible = 0;
    for (const auto &[kind, count] : summary.possible)
        possible += count;
    printf("crash states: %zu built from %zu points (%s), %zu failed", results.size(),
           summary.points, kinds.c_str(), failed);
    // A merged summary keeps shard_count 1, so merged output never prints this part.
    if (summary.shard_count > 1)
        printf("; shard %u of %u", summary.shard_index, summary.shard_count);
    if (summary.chosen < possible)
        printf("; %zu chosen of %zu possible", summary.chosen, possible);
    if (interrupted)
        printf("; the exploration was interrupted");
    printf("\n");

    // Failing states of one class and cause are one finding, first seen at
    // the first of them.
    std::vector<std::pair<std::string, std::vector<const state_result *>>> findings;
    // A linear search keeps findings in order of first appearance. After merge_reports sorts by
    // index, finding 1 is the class of the lowest-numbered failing state. The key is the class
    // alone, or for example "torn, write of /cfg.tmp" when there is a cause.
    for (const state_result &result : results) {
        if (!result.failed)
            continue;
        const std::string key = result.finding + (result.cause.empty() ? "" : ", " + result.cause);
        auto found = std::find_if(findings.begin(), findings.end(),
                                  [&](const auto &finding) { return finding.first == key; });
        if (found == findings.end())
            found = findings.insert(findings.end(), {key, {}});
        // These are pointers into results, which stays unchanged while findings is in use.
        found->second.push_back(&result);
    }
    if (findings.empty())
        return;
    printf("findings: %zu\n", findings.size());
    for (std::size_t i = 0; i < findings.size(); ++i) {
        // A group exists only once a result has been pushed into it, so front() always has
        // something to return.
        const state_result &first = *findings[i].second.front();
        std::string line = "finding " + std::to_string(i + 1) + ": " + findings[i].first + ": " +
                           std::to_string(findings[i].second.size()) + " states, first: " + first.text;
        // Only the first remedy of the group's first state is shown. print_failure shows them all.
        if (!first.remedy.empty())
            line += "; " + first.remedy.front();
        printf("%s\n", line.c_str());
    }
}

int merge_reports(const std::vector<std::string> &files)
{
    if (files.empty()) {
        complain("-explore-merge needs the reports of an exploration's shards");
        return MERGE_FAILED;
    }
    exploration_summary summary;
    bool seen_summary = false;
    std::vector<state_result> results;
    std::set<std::size_t> indices;
    // Files are read in the order given. When a state appears twice, the first file's line is the
    // one kept.
    for (const std::string &file : files) {
        std::ifstream in(file);
        if (!in) {
            complain(file + ": cannot be read");
            return MERGE_FAILED;
        }
        for (std::string text; std::getline(in, text);) {
            // Parsed without exceptions, so bad text comes back discarded instead of throwing. A
            // valid JSON value that is not an object is refused as well.
            const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
            if (line.is_discarded() || !line.is_object()) {
                complain(file + ": a line that is not JSON");
                return MERGE_FAILED;
            }
            // Lines with any other event, or with no event, are skipped.
            if (line.value("event", "") == "exploration") {
                exploration_summary own;
                own.points = line.value("points", std::size_t{0});
                own.chosen = line.value("chosen", std::size_t{0});
                own.possible = line.value("possible", std::map<std::string, std::size_t>{});
                own.seed = line.value("seed", "");
                own.workload = line.value("workload", "");
                // Each summary is compared with the one kept before it. The last file's summary is
                // the one kept, including its possible counts, which how_explorations_differ does
                // not compare.
                if (seen_summary) {
                    const std::string differs = how_explorations_differ(summary, own);
                    if (!differs.empty()) {
                        complain(file + ": another exploration's report: " + differs);
                        return MERGE_FAILED;
                    }
                }
                summary = own;
                seen_summary = true;
            } else if (line.value("event", "") == "crash_state") {
                state_result result;
                // Reverses report_line's +1: state 5 becomes index 4.
                result.index = line.value("state", std::size_t{1}) - 1;
                result.kind = line.value("kind", "");
                result.point = line.value("point", std::size_t{0});
                result.text = line.value("text", "");
                result.failed = line.value("failed", false);
                result.check_status = line.value("check_status", 0);
                result.output = line.value("output", "");
                result.lost = line.value("lost", nlohmann::json::array());
                result.kept = line.value("kept", nlohmann::json::array());
                result.remedy = line.value("remedy", std::vector<std::string>{});
                result.finding = line.value("class", "");
                result.cause = line.value("cause", "");
                // Only the first line seen for each index counts. Without this, overlapping
                // reports could make the count check below pass with states missing.
                if (indices.insert(result.index).second)
                    results.push_back(result);
            }
        }
    }
    if (!seen_summary) {
        complain("the reports hold no exploration");
        return MERGE_FAILED;
    }
    // Sorting restores the exploration's order whatever order the files came in. This way failures
    // print by state and findings are numbered by their earliest state.
    std::sort(results.begin(), results.end(),
              [](const state_result &a, const state_result &b) { return a.index < b.index; });
    for (const state_result &result : results)
        if (result.failed)
            print_failure(result);
    // A merge has no record of an interruption, so it always passes false.
    print_outcome(summary, results, false);
    // This runs after printing, so the partial summary still appears. For example, chosen 200 over
    // two shards of 100, with one report given, holds 100 of 200.
    if (results.size() < summary.chosen) {
        complain("the reports hold " + std::to_string(results.size()) + " of the " +
                 std::to_string(summary.chosen) + " chosen states: a shard is missing");
        return MERGE_FAILED;
    }
    // This is reached only when every chosen state is present: 1 if any state failed, 0 otherwise.
    return std::any_of(results.begin(), results.end(),
                       [](const state_result &result) { return result.failed; })
               ? 1
               : 0;
}
