// Exploring crash points by running the workload again for each (-explore-rerun):
// the snapshot, the recording run, the choice of points, the crash runs
// (-jobs at a time), the report, and the clean-up.
#include "explore.h"

#include <fcntl.h>
#include <limits.h>
#include <regex.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "durability/names_model.h"
#include "processes.h"
#include "explore_tools.h"
#include "progress.h"
#include "trace_reader.h"

namespace {

struct crash_point {
    std::string op;    // "" for the point after the workload has ended
    std::string path;  // below the base directory
    unsigned ordinal = 0;
};

struct crash_run {
    std::size_t point = 0;  // index among the recorded points
    unsigned persist = 0;
    bool reached = false;
    bool failed = false;
    bool interrupted = false;  // its check was ended by Ctrl-C: no verdict
    int check_status = 0;
    std::string last_lines;
    nlohmann::json cut;  // what the cut did, from the run's trace
    std::string rules;   // the run's rule file, for the repeat
    std::string copy;    // under -keep, the state a failing run left
};

// Everything the runs need, and where their copies live.
struct exploration {
    const explore_settings &settings;
    std::string seed, basedir, work, snapshot, run_program, ctl_program;
    std::vector<std::string> tavrin_options, workload;
    std::vector<crash_point> points;
    std::atomic<std::size_t> next_copy{0};

    // A tavrin-run of the workload (or of the workload then an ordered cut)
    // on a fresh copy; its copy, trace and status.
    struct outcome {
        std::string copy, trace, log;
        int status = 0;
    };
    outcome run(const std::string &rules, bool cut_when_done, unsigned persist)
    {
        outcome result;
        const std::string id = std::to_string(next_copy++);
        result.copy = work + "/copy-" + id;
        result.trace = work + "/trace-" + id;
        result.log = work + "/log-" + id;
        const std::string rule_file = work + "/rules-" + id;
        if (!copy_tree(snapshot, result.copy, result.log)) {
            result.status = -1;
            return result;
        }
        std::ofstream(rule_file) << with_base(settings.rules + "\n" + rules, result.copy);
        std::vector<std::string> argv = {run_program, "-lenient", "-seed=" + seed,
                                         "-rules=" + rule_file, "-trace=" + result.trace,
                                         "-log=" + result.log};
        // The user's rules decide as in the recording whatever rules of
        // ours stand beside them: keyed draws depend on no other rule.
        if (!settings.rules.empty())
            argv.push_back("-draws=keyed");
        // A file removed while open is removed, not renamed to a .fuse_hidden
        // name: whether libfuse had heard of its release yet would otherwise
        // make the runs take different paths.
        argv.insert(argv.end(), {"-o", "hard_remove"});
        argv.insert(argv.end(), tavrin_options.begin(), tavrin_options.end());
        argv.push_back(result.copy);
        argv.push_back("--");
        if (cut_when_done) {
            argv.insert(argv.end(), {"sh", "-c",
                                     "\"$@\"; exec \"$TAVRIN_CTL\" \"$TAVRIN_CONTROL\" cut kill=mount "
                                     "names=" + settings.names + " persist=" + std::to_string(persist),
                                     "sh"});
        }
        argv.insert(argv.end(), workload.begin(), workload.end());
        result.status = run_process(argv, "", {{"TMPDIR", work}, {"TAVRIN_CTL", ctl_program}},
                                    result.log);
        return result;
    }

    // A rule file's @BASE@ is the copy it is for.
    static std::string with_base(std::string text, const std::string &copy)
    {
        for (std::size_t at; (at = text.find("@BASE@")) != std::string::npos;)
            text.replace(at, 6, escaped(copy));
        return text;
    }

    std::string cut_rule(const crash_point &point, unsigned persist) const
    {
        std::string rule = "[errinj_power_cut.explore]\nprobability = 100\npersist = " +
                           std::to_string(persist) + "\nnames = " + settings.names +
                           "\nkill = mount\n";
        if (point.op.empty())  // the final point: the cut is ordered when the workload ends
            return rule + "path_regexp = ^$\n";
        return rule + "op_regexp = ^" + point.op + "$\npath_regexp = ^@BASE@" +
               escaped(point.path) + "$\nafter = " + std::to_string(point.ordinal - 1) +
               "\ncount = 1\n";
    }
};

// The recording run: every check of the chosen operations fires a slowdown
// of no time, which the trace records with its operation and path.
bool record(exploration &x)
{
    const std::string rules = "[errinj_slowdown.record]\nop_regexp = " + x.settings.ops +
                              "\nprobability = 100\nduration = 0\n"
                              "[errinj_power_cut.record]\npath_regexp = ^$\nprobability = 100\n"
                              "names = " + x.settings.names + "\n";
    exploration::outcome recorded;
    {
        // Progress while the workload runs: the changes seen so far.
        const std::string trace = x.work + "/trace-0";
        const recording_progress progress([&] {
            std::size_t seen = 0;
            for (const nlohmann::json &event : trace_events(trace))
                seen += event["event"] == "fire";
            return seen;
        });
        recorded = x.run(rules, false, 0);
    }
    if (recorded.status == -1) {
        say("cannot copy " + x.basedir + ": " + last_lines(read_text(recorded.log), 3));
        return false;
    }
    if (exit_code(recorded.status) != 0) {
        say("the workload failed on its own in the recording run, with status " +
            std::to_string(exit_code(recorded.status)) + "; nothing explored");
        return false;
    }
    const pattern paths(x.settings.paths);
    const std::string prefix = recorded.copy + "/";
    std::map<std::pair<std::string, std::string>, unsigned> ordinals;
    for (const nlohmann::json &event : trace_events(recorded.trace)) {
        if (event["event"] != "fire" || event.value("rule", "") != "errinj_slowdown.record" ||
            !event.contains("path"))
            continue;
        std::string path = event.value("path", "");
        path = path.compare(0, prefix.size(), prefix) == 0 ? "/" + path.substr(prefix.size()) : path;
        if (!paths.matches(path))
            continue;
        const std::string op = event.value("op", "");
        x.points.push_back({op, path, ++ordinals[{op, path}]});
    }
    if (x.points.empty()) {
        say("no change the workload made matches -explore-ops and -explore-paths: "
            "nothing to explore");
        return false;
    }
    x.points.push_back({"", "", 0});
    // A check that fails on what the workload leaves when nothing is lost
    // would fail everywhere: it is the check that is wrong.
    const std::string output = x.work + "/check-recorded";
    const int status = exit_code(run_process({"sh", "-c", x.settings.check}, recorded.copy,
                                             {{"TAVRIN_DIR", recorded.copy}}, output));
    if (status != 0 && !stopped_with_us(status)) {
        say("the check fails on the workload's own result, with status " + std::to_string(status) +
            ": " + last_lines(read_text(output), 3));
        return false;
    }
    run_process({"rm", "-rf", recorded.copy}, "", {}, "/dev/null");
    return true;
}

// All points when there are few enough; otherwise the first, the last and
// one from each of the stretches between, drawn from the seed.
std::vector<std::size_t> choose(const exploration &x)
{
    const std::size_t count = x.points.size(), most = std::max(2u, x.settings.max);
    std::vector<std::size_t> chosen;
    if (count <= most) {
        for (std::size_t i = 0; i < count; ++i)
            chosen.push_back(i);
        return chosen;
    }
    std::mt19937_64 random(static_cast<uint32_t>(strtol(x.seed.c_str(), nullptr, 10)));
    chosen.push_back(0);
    const std::size_t inner = count - 2, stretches = most - 2;
    for (std::size_t s = 0; s < stretches; ++s) {
        const std::size_t from = 1 + s * inner / stretches, to = 1 + (s + 1) * inner / stretches;
        chosen.push_back(from + random() % std::max<std::size_t>(1, to - from));
    }
    chosen.push_back(count - 1);
    return chosen;
}

std::string describe(const crash_point &point)
{
    if (point.op.empty())
        return "the end of the workload";
    return point.op + " #" + std::to_string(point.ordinal) + " of " + point.path;
}

void crash(exploration &x, crash_run &run)
{
    const crash_point &point = x.points[run.point];
    run.rules = x.cut_rule(point, run.persist);
    exploration::outcome outcome = x.run(run.rules, point.op.empty(), run.persist);
    for (const nlohmann::json &event : trace_events(outcome.trace)) {
        if ((event["event"] == "fire" && event.value("rule", "") == "errinj_power_cut.explore") ||
            event["event"] == "ordered_cut") {
            run.reached = true;
            run.cut = event.value("power_cut", nlohmann::json::object());
        }
    }
    if (run.reached) {
        // Under -keep the check runs on a copy, so that what the cut left is
        // kept as it left it.
        std::string checked = outcome.copy;
        if (x.settings.keep) {
            checked = outcome.copy + "-checked";
            copy_tree(outcome.copy, checked, outcome.log);
        }
        const std::string output = x.work + "/check-" + std::to_string(x.next_copy++);
        run.check_status = exit_code(run_process({"sh", "-c", x.settings.check}, checked,
                                                 {{"TAVRIN_DIR", checked}}, output));
        run.last_lines = last_lines(read_text(output), 3);
        run.interrupted = stopped_with_us(exit_code(outcome.status)) || stopped_with_us(run.check_status);
        run.failed = run.check_status != 0 && !run.interrupted;
        if (checked != outcome.copy)
            run_process({"rm", "-rf", checked}, "", {}, "/dev/null");
    }
    if (x.settings.keep && run.failed)
        run.copy = outcome.copy;
    else
        run_process({"rm", "-rf", outcome.copy}, "", {}, "/dev/null");
}

}  // namespace

int explore_rerun(const explore_settings &settings, const std::string &seed,
                  const std::string &basedir, const std::vector<std::string> &tavrin_options,
                  const std::vector<std::string> &workload)
{
    if (!explorable(settings))
        return EXPLORE_FAILED;
    const work_area area;
    if (area.path().empty())
        return EXPLORE_FAILED;
    const std::string &work = area.path();
    note_stop_signals();

    exploration x{settings, seed, basedir, work, work + "/snapshot", program_beside("tavrin-run"),
                  program_beside("tavrin-ctl"), tavrin_options, workload, {}, {0}};
    int result = 0;
    std::vector<crash_run> runs;
    if (!copy_tree(basedir, x.snapshot, work + "/snapshot.log")) {
        say("cannot copy " + basedir + ": " + last_lines(read_text(work + "/snapshot.log"), 3));
        result = EXPLORE_FAILED;
    } else if (!record(x)) {
        result = EXPLORE_FAILED;
    }

    if (result == 0) {
        const std::vector<std::size_t> chosen = choose(x);
        for (const std::size_t point : chosen)
            for (const unsigned persist : settings.persist)
            {
                crash_run run;
                run.point = point;
                run.persist = persist;
                runs.push_back(run);
            }
        std::atomic<std::size_t> next{0};
        auto progress = std::make_unique<explored_progress>(runs.size(), true);
        const auto worker = [&] {
            for (std::size_t i; stop_signal == 0 && (i = next++) < runs.size();) {
                crash(x, runs[i]);
                if (runs[i].interrupted)
                    break;
                progress->one_more(runs[i].failed, !runs[i].reached);
            }
        };
        std::vector<std::thread> workers;
        for (unsigned j = 0; j < settings.jobs; ++j)
            workers.emplace_back(worker);
        for (std::thread &thread : workers)
            thread.join();
        const std::size_t explored = progress->done();
        progress.reset();
        // What an interrupt left unfinished has no verdict.
        runs.erase(std::remove_if(runs.begin(), runs.end(),
                                  [](const crash_run &run) { return run.interrupted; }),
                   runs.end());
        runs.resize(std::min(runs.size(), explored));
    }

    // Where repeats go: beside the report, or here.
    std::string dir = settings.report.empty() || settings.report.find('/') == std::string::npos
                          ? "."
                          : settings.report.substr(0, settings.report.rfind('/'));
    if (char *resolved = realpath(dir.c_str(), nullptr)) {
        dir = resolved;
        free(resolved);
    }
    // The command that repeats a failing run, in a directory of its own
    // (mktemp, beside the report or here): the same rules and cut with the
    // same seed on a fresh copy of BASEDIR, then the check; it says where it
    // left the state. The rules name the copy by a pattern, and the copy's
    // name is known once mktemp has made it: its last part, after the last
    // dot, is letters and digits. The programs are named by the paths the
    // explorer found them at.
    const auto repeat = [&](const crash_run &run) {
        // printf's format, on one line: its own escapes for newlines,
        // backslashes and percent signs.
        const auto format = [](const std::string &text) {
            std::string escaped_text;
            for (const char c : text)
                escaped_text += c == '\n' ? std::string("\\n")
                                : c == '\\' ? std::string("\\\\")
                                : c == '%'  ? std::string("%%")
                                            : std::string(1, c);
            return shell_word(escaped_text);
        };
        const std::string text = settings.rules + "\n" + run.rules;
        std::string rule_word;
        std::size_t from = 0;
        for (std::size_t at; (at = text.find("@BASE@", from)) != std::string::npos; from = at + 6)
            rule_word += format(text.substr(from, at - from) + escaped(dir + "/tavrin-explore.")) +
                         "\"${d##*.}\"" + format("/state");
        rule_word += format(text.substr(from));
        std::string command = "d=$(mktemp -d " + shell_word(dir + "/tavrin-explore.XXXXXX") +
                              ") && { printf " + rule_word + " > \"$d/repeat.conf\" && cp -a " +
                              shell_word(basedir) + " \"$d/state\" && " + shell_word(x.run_program) +
                              " -lenient -seed=" + seed + " -rules=\"$d/repeat.conf\"";
        if (!settings.rules.empty())
            command += " -draws=keyed";
        for (const std::string &option : tavrin_options)
            command += " " + shell_word(option);
        command += " \"$d/state\" --";
        if (x.points[run.point].op.empty())
            command += " sh -c " +
                       shell_word("\"$@\"; " + shell_word(x.ctl_program) +
                              " \"$TAVRIN_CONTROL\" cut kill=mount names=" + settings.names +
                              " persist=" + std::to_string(run.persist)) +
                       " sh";
        for (const std::string &word : workload)
            command += " " + shell_word(word);
        return command + "; (cd \"$d/state\" && TAVRIN_DIR=\"$d/state\" sh -c " + shell_word(settings.check) +
               "); echo \"the state: $d/state\"; }";
    };

    // The report: a line per failing run, then the totals.
    std::size_t failures = 0, not_reached = 0;
    std::ofstream report;
    if (!settings.report.empty())
        report.open(settings.report, std::ios::app);
    const crash_run *first_failure = nullptr;
    for (const crash_run &run : runs) {
        const crash_point &point = x.points[run.point];
        if (!run.reached) {
            ++not_reached;
            printf("not reached: point %zu, %s, persist %u\n", run.point + 1, describe(point).c_str(),
                   run.persist);
        } else if (run.failed) {
            ++failures;
            if (first_failure == nullptr)
                first_failure = &run;
            printf("failed: point %zu, %s, persist %u: %llu files rolled back, %llu bytes lost, "
                   "%llu name changes undone; the check exited with %d: %s\n",
                   run.point + 1, describe(point).c_str(), run.persist,
                   run.cut.value("files", 0ull), run.cut.value("lost", 0ull),
                   run.cut.value("names_undone", 0ull), run.check_status, run.last_lines.c_str());
        }
        if (report.is_open()) {
            nlohmann::json line = {{"event", "crash_run"}, {"point", run.point + 1},
                                   {"op", point.op.empty() ? "end" : point.op}, {"path", point.path},
                                   {"ordinal", point.ordinal}, {"persist", run.persist},
                                   {"reached", run.reached}, {"failed", run.failed},
                                   {"check_status", run.check_status}, {"cut", run.cut},
                                   {"output", run.last_lines}};
            // Every failure repeats on its own, in a directory of its own;
            // its rules' @BASE@ stands for the repeat's copy.
            if (run.failed) {
                line["seed"] = seed;
                line["rules"] = settings.rules + "\n" + run.rules;
                line["repeat"] = repeat(run);
            }
            report << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        }
    }
    if (result == 0)
        printf("crash points: %zu recorded, %zu explored, %zu failed, %zu not reached%s\n",
               x.points.size(), runs.size(), failures, not_reached,
               stop_signal != 0 ? "; the exploration was interrupted" : "");
    if (first_failure != nullptr) {
        if (!first_failure->copy.empty()) {
            std::string kept = dir + "/tavrin-explore-kept.XXXXXX";
            if (mkdtemp(&kept[0]) != nullptr &&
                run_process({"mv", first_failure->copy, kept + "/state"}, "", {}, "/dev/null") == 0)
                printf("the state the first failure left: %s/state\n", kept.c_str());
        }
        printf("repeat the first failure: %s\n", repeat(*first_failure).c_str());
    }
    if (stop_signal != 0) {
        say("interrupted");
        result = 128 + stop_signal;
    } else if (result == 0 && (failures > 0 || not_reached > 0)) {
        result = 1;
    }
    return result;
}
