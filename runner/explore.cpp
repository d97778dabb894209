// Exploring crash states recorded once: the snapshot, the recording run and
// its log, the choice of states, their building and checking (-jobs at a
// time), the report, and the clean-up.
#include "explore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "ack_relay.h"
#include "changes/build.h"
#include "changes/why.h"
#include "locks/locks.h"
#include "explore_results.h"
#include "explore_tools.h"
#include "processes.h"
#include "progress.h"

namespace {

// Everything the states need, and where they are made.
struct exploration {
    const explore_settings &settings;
    std::string seed, basedir, work;
    std::string snapshot, recording, log, ack;
    std::map<std::string, snapshot_entry> entries;
    std::vector<change> changes;
    std::string acknowledged;  // the acknowledgement file as the workload left it
    // Under -explore-user: the words that run a command as that user, with a
    // temporary folder of its own; empty otherwise.
    std::vector<std::string> as_user;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Under -explore-user, what the user's workload and checks must reach: the
// work area traversable, a temporary folder its own, and the words that
// switch to it (setpriv, from util-linux, with the user's groups).
bool prepare_user(exploration &x)
{
    if (x.settings.user.empty())
        return true;
    const passwd *user = getpwnam(x.settings.user.c_str());
    if (user == nullptr) {
        say("-explore-user=" + x.settings.user + ": no such user");
        return false;
    }
    const std::string tmp = x.work + "/tmp";
    x.uid = user->pw_uid;
    x.gid = user->pw_gid;
    if (chmod(x.work.c_str(), 0711) != 0 || mkdir(tmp.c_str(), 0700) != 0 ||
        chown(tmp.c_str(), user->pw_uid, user->pw_gid) != 0) {
        say("-explore-user=" + x.settings.user + ": cannot prepare the work area for it: " +
            strerror(errno));
        return false;
    }
    x.as_user = {"setpriv", "--reuid=" + std::to_string(user->pw_uid),
                 "--regid=" + std::to_string(user->pw_gid), "--init-groups", "env", "TMPDIR=" + tmp};
    // The folders above the work area are the caller's: a private TMPDIR
    // is left as it is, and said.
    std::vector<std::string> reach = x.as_user;
    reach.insert(reach.end(), {"test", "-w", tmp});
    if (exit_code(run_process(reach, "", {}, "/dev/null")) != 0) {
        say("-explore-user=" + x.settings.user + ": the work area " + x.work +
            " is out of its reach (a folder above it is private): point TMPDIR at a folder "
            "every user may enter, such as /tmp");
        return false;
    }
    return true;
}

// The check's command line: as the exploration's user, when there is one.
std::vector<std::string> check_command(const exploration &x)
{
    std::vector<std::string> argv = x.as_user;
    argv.insert(argv.end(), {"sh", "-c", x.settings.check});
    return argv;
}

// The workload, once, through a mount that logs every change. Its standard
// error goes to a file of its own, so that a workload that fails is shown
// failing in its own words.
bool record(exploration &x, const std::vector<std::string> &tavrin_options,
            const std::vector<std::string> &workload)
{
    std::string error;
    if (!copy_tree(x.snapshot, x.recording, x.work + "/recording.out") ||
        !read_snapshot(x.recording, x.entries, error)) {
        say("cannot copy " + x.basedir + ": " +
            (error.empty() ? last_lines(read_text(x.work + "/recording.out"), 3) : error));
        return false;
    }
    const std::string rules = x.work + "/recording.conf";
    std::ofstream(rules) << x.settings.rules;
    const std::string workload_errors = x.work + "/workload.err";
    std::vector<std::string> argv = {program_beside("tavrin-run"), "-lenient", "-seed=" + x.seed,
                                     "-rules=" + rules, "-trace=" + x.work + "/recording.trace",
                                     "-log=" + x.work + "/recording.out",
                                     "-change-log=" + x.log,
                                     "-change-log-max=" + std::to_string(x.settings.log_max),
                                     "-ack-file=" + x.ack, "-ack-relay=" + x.work + "/ack.fifo"};
    if (!x.settings.rules.empty())
        argv.push_back("-draws=keyed");
    // A file removed while open is removed, not renamed to a .fuse_hidden
    // name; a write reaches the log as the program made it, not cut into
    // pages (up to 128 KiB).
    argv.insert(argv.end(), {"-o", "hard_remove", "-o", "big_writes"});
    // Another user reaches the mount, with the permissions the files hold.
    if (!x.as_user.empty())
        argv.insert(argv.end(), {"-o", "allow_other", "-o", "default_permissions"});
    argv.insert(argv.end(), tavrin_options.begin(), tavrin_options.end());
    argv.insert(argv.end(), {x.recording, "--", "sh", "-c", "e=$1; shift; exec \"$@\" 2>>\"$e\"",
                             "sh", workload_errors});
    argv.insert(argv.end(), x.as_user.begin(), x.as_user.end());
    argv.insert(argv.end(), workload.begin(), workload.end());

    int status;
    {
        // The workload acknowledges through a FIFO, relayed behind its
        // mapped writes; the mount is made in the work area.
        const std::string fifo = x.work + "/ack.fifo";
        const ack_relay relay(fifo, x.ack, x.work, "tavrin-run.", error);
        if (!error.empty() || (!x.as_user.empty() && chown(fifo.c_str(), x.uid, x.gid) != 0)) {
            say("cannot make the acknowledgement file: " + (error.empty() ? strerror(errno) : error));
            return false;
        }
        // Progress while the workload runs: the changes logged so far.
        const recording_progress progress([&] { return count_changes(x.log); });
        status = run_process(argv, "", {{"TMPDIR", x.work}, {"TAVRIN_ACK", fifo}},
                             x.work + "/recording.out");
    }
    if (exit_code(status) != 0) {
        struct stat started;
        if (stat(workload_errors.c_str(), &started) != 0) {
            say("the recording run did not start the workload, with status " +
                std::to_string(exit_code(status)) + ": " +
                last_lines(read_text(x.work + "/recording.out"), 3));
            return false;
        }
        const std::string said = last_lines(read_text(workload_errors), 3);
        say("the workload failed on its own in the recording run, with status " +
            std::to_string(exit_code(status)) + "; nothing explored: " +
            (said.empty() ? "it wrote nothing on its standard error" : said));
        return false;
    }
    if (!read_change_log(x.log, x.changes, error)) {
        say("the change log cannot be read: " + error);
        return false;
    }
    if (!x.changes.empty() && x.changes.back().kind == CHANGE_OVERFLOW) {
        say("the change log grew past -explore-log-max=" + std::to_string(x.settings.log_max) +
            " bytes; nothing explored (raise it, or explore a smaller workload)");
        return false;
    }
    struct stat logged;
    fprintf(stderr, "tavrin-run: recorded %zu changes in a log of %lld bytes\n", x.changes.size(),
            stat(x.log.c_str(), &logged) == 0 ? static_cast<long long>(logged.st_size) : 0LL);
    x.acknowledged = read_text(x.ack);
    // A check that fails on what the workload leaves when nothing is lost
    // would fail everywhere: it is the check that is wrong.
    std::ofstream(x.work + "/acked-recorded") << x.acknowledged;
    const std::string output = x.work + "/check-recorded";
    const int checked = exit_code(run_process(
        check_command(x), x.recording,
        {{"TAVRIN_DIR", x.recording}, {"TAVRIN_ACKED", x.work + "/acked-recorded"}}, output));
    if (checked != 0 && !stopped_with_us(checked)) {
        say("the check fails on the workload's own result, with status " + std::to_string(checked) +
            ": " + last_lines(read_text(output), 3));
        return false;
    }
    return true;
}

// The lines acknowledged at a point: those the acknowledgement file held
// whole when the last-begun change before it began; at the end, all.
std::string acknowledged_at(const exploration &x, const history &h, std::size_t change_index)
{
    const std::size_t size = change_index < h.size()
                                 ? static_cast<std::size_t>(h.acknowledged_before(change_index))
                                 : x.acknowledged.size();
    const std::string prefix = x.acknowledged.substr(0, std::min(size, x.acknowledged.size()));
    const std::size_t end = prefix.rfind('\n');
    return end == std::string::npos ? "" : prefix.substr(0, end + 1);
}

// What a state needs in the work area, about -- its files' sizes: the
// snapshot's and what the changes it holds wrote -- against what is free.
std::string room_for(const exploration &x, const history &h, const state_plan &plan)
{
    uint64_t needed = 0;
    for (const auto &[path, entry] : x.entries)
        needed += S_ISREG(entry.mode) ? entry.size : 0;
    for (std::size_t j = 0; j < plan.until; ++j)
        needed += plan.made[j] && is_data(h.at(j).logged) ? h.at(j).logged.bytes.size() : 0;
    struct statvfs room;
    const uint64_t free_bytes =
        statvfs(x.work.c_str(), &room) == 0 ? uint64_t{room.f_bavail} * room.f_frsize : 0;
    return "a state needs about " + std::to_string((needed + (1 << 20) - 1) >> 20) + " MiB, and " +
           std::to_string(free_bytes >> 20) + " MiB are free where TMPDIR keeps the work area (" +
           x.work + ")";
}

std::string point_text(const history &h, const std::vector<std::size_t> &points, std::size_t point)
{
    const std::size_t at = points[point];
    return "point " + std::to_string(point + 1) + " (" +
           (at < h.size() ? h.describe(at) : std::string("the end of the workload")) + ")";
}

std::string state_text(const history &h, const std::vector<std::size_t> &points,
                       const crash_state &state, uint64_t tear)
{
    std::string text = state_kind_names[state.kind];
    if (state.kind == STATE_LOSE && state.persist > 0)
        text += " (persist " + std::to_string(state.persist) + ")";
    text += " at " + point_text(h, points, state.point);
    if (state.kind == STATE_REORDER)
        text += ", without " + h.describe(state.change);
    if (state.kind == STATE_TORN) {
        const change &write = h.at(state.change).logged;
        const uint64_t first = write.offset / tear, last = (write.offset + write.bytes.size() - 1) / tear;
        text += ", " + h.describe(state.change) +
                (state.pieces == 0 ? " as its size alone"
                                   : " in " + std::to_string(state.pieces) + " of " +
                                         std::to_string(last - first + 1) + " pieces");
    }
    return text;
}

nlohmann::json changes_json(const history &h, const std::vector<std::size_t> &indices)
{
    nlohmann::json list = nlohmann::json::array();
    for (const std::size_t index : indices) {
        const resolved_change &current = h.at(index);
        const change &logged = current.logged;
        nlohmann::json item = {{"op", logged.op}, {"path", logged.path},
                               {"ordinal", current.ordinal}, {"change", index + 1},
                               {"text", change_text(h, index)}};
        if (logged.pid != 0)
            item["pid"] = logged.pid;
        if (logged.kind == CHANGE_RENAME)
            item["to"] = logged.target;
        if (is_data(logged) && logged.has_bytes)
            item["bytes"] = {logged.offset, logged.offset + logged.bytes.size()};
        if (is_data(logged) && logged.has_size)
            item["size"] = logged.size;
        list.push_back(item);
    }
    return list;
}

// A digest of the log's changes, which shards of one exploration share.
std::string workload_digest(const std::vector<change> &changes)
{
    std::size_t digest = changes.size();
    for (const change &entry : changes)
        digest = digest * 1099511628211u ^
                 std::hash<std::string>()(entry.op + '\0' + entry.path + '\0' + entry.target) ^
                 std::hash<std::string>()(entry.bytes);
    char text[32];
    snprintf(text, sizeof text, "%016zx", digest);
    return text;
}

}  // namespace

int explore(const explore_settings &settings, const std::string &seed, const std::string &basedir,
            const std::vector<std::string> &tavrin_options, const std::vector<std::string> &workload)
{
    if (!explorable(settings))
        return EXPLORE_FAILED;
    const pattern paths(settings.paths),
        ops(settings.ops == DEFAULT_EXPLORE_OPS ? DEFAULT_RECORDED_OPS : settings.ops);
    const work_area area;
    if (area.path().empty())
        return EXPLORE_FAILED;
    const std::string &work = area.path();
    note_stop_signals();

    exploration x{settings, seed, basedir, work, work + "/snapshot", work + "/recording",
                  work + "/changes", work + "/ack", {}, {}, {}, {}};
    if (!prepare_user(x))
        return EXPLORE_FAILED;
    if (!copy_tree(basedir, x.snapshot, work + "/snapshot.out")) {
        say("cannot copy " + basedir + ": " + last_lines(read_text(work + "/snapshot.out"), 3));
        return EXPLORE_FAILED;
    }
    if (!record(x, tavrin_options, workload))
        return stop_signal != 0 ? 128 + stop_signal : EXPLORE_FAILED;

    const names_model model = static_cast<names_model>(
        std::find(std::begin(names_model_names), std::end(names_model_names), settings.names) -
        std::begin(names_model_names));
    const std::string digest = workload_digest(x.changes);
    const history h(x.entries, std::move(x.changes), model);
    std::vector<std::size_t> points;
    for (std::size_t i = 0; i < h.size(); ++i)
        if (ops.matches(h.at(i).logged.op) && paths.matches(h.at(i).logged.path))
            points.push_back(i);
    if (points.empty()) {
        say("no change the workload made matches -explore-ops and -explore-paths: "
            "nothing to explore");
        return EXPLORE_FAILED;
    }
    points.push_back(h.size());

    state_settings chosen_by;
    chosen_by.persist.assign(settings.persist.begin(), settings.persist.end());
    std::copy(std::begin(settings.kinds), std::end(settings.kinds), chosen_by.kinds);
    chosen_by.tear = settings.tear;
    chosen_by.most = settings.max;
    chosen_by.seed = static_cast<uint64_t>(strtoll(seed.c_str(), nullptr, 10));
    const state_space space(h, points, chosen_by);
    const std::vector<crash_state> chosen = space.choose();

    exploration_summary summary;
    summary.points = points.size();
    summary.chosen = chosen.size();
    for (int kind = 0; kind < STATE_KIND_COUNT; ++kind)
        summary.possible[state_kind_names[kind]] = space.possible(static_cast<state_kind>(kind));
    summary.shard_index = settings.shard_index;
    summary.shard_count = settings.shard_count;
    summary.seed = seed;
    summary.workload = digest;

    // This shard's states, by their index among the chosen.
    std::vector<std::size_t> mine;
    for (std::size_t i = settings.shard_index - 1; i < chosen.size(); i += settings.shard_count)
        mine.push_back(i);

    // Where failing states are kept under -keep: a directory of this
    // exploration's own, beside the report or here.
    std::string kept_dir;
    if (settings.keep) {
        std::string dir = settings.report.empty() || settings.report.find('/') == std::string::npos
                              ? "."
                              : settings.report.substr(0, settings.report.rfind('/'));
        std::string name = dir + "/tavrin-explore-kept.XXXXXX";
        if (mkdtemp(&name[0]) != nullptr) {
            char *resolved = realpath(name.c_str(), nullptr);
            kept_dir = resolved != nullptr ? resolved : name;
            free(resolved);
        }
    }

    // The report gets each state's line as it finishes, so that a run
    // stopped from outside leaves every verdict it reached.
    std::ofstream report;
    mutex report_lock;  // the report's end; taken alone
    if (!settings.report.empty()) {
        report.open(settings.report, std::ios::app);
        report << report_line(summary).dump() << "\n" << std::flush;
    }
    const auto report_state = [&](const state_result &result) {
        if (!report.is_open())
            return;
        const mutex_lock held(report_lock);
        report << report_line(result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
               << "\n" << std::flush;
    };

    // A state that cannot be built is tavrin's failure, never the
    // program's: the first reason ends exploring.
    mutex unbuilt_lock;  // taken alone
    std::string unbuilt;
    std::atomic<bool> unbuildable{false};

    std::vector<state_result> results(mine.size());
    std::vector<char> done(mine.size(), 0);  // written by the workers, one each
    std::atomic<std::size_t> next{0};
    auto progress = std::make_unique<explored_progress>(mine.size(), false);
    const auto worker = [&] {
        for (std::size_t i; stop_signal == 0 && !unbuildable && (i = next++) < mine.size();) {
            const crash_state &state = chosen[mine[i]];
            const state_plan plan = plan_of(h, space, state, chosen_by.seed, settings.tear);
            state_result &result = results[i];
            result.index = mine[i];
            result.kind = state_kind_names[state.kind];
            result.point = state.point + 1;
            result.text = state_text(h, points, state, settings.tear);
            const std::string dir = work + "/state-" + std::to_string(mine[i]);
            const std::string acked = dir + ".acked", output = dir + ".out";
            std::ofstream(acked) << acknowledged_at(x, h, plan.until);
            std::string failed_build;
            if (!build_state(h, plan, x.snapshot, dir, failed_build)) {
                remove_tree(dir);
                unlink(acked.c_str());
                const mutex_lock held(unbuilt_lock);
                if (unbuilt.empty())
                    unbuilt = "crash state " + std::to_string(mine[i] + 1) + " (" + result.text +
                              ") could not be built: " + failed_build + "; " + room_for(x, h, plan);
                unbuildable = true;
                break;
            } else {
                result.check_status = exit_code(run_process(
                    check_command(x), dir, {{"TAVRIN_DIR", dir}, {"TAVRIN_ACKED", acked}}, output));
                if (stopped_with_us(result.check_status))
                    break;  // a check ended by Ctrl-C has no verdict
                result.failed = result.check_status != 0;
                result.output = last_lines(read_text(output), 3);
            }
            const state_story story = tell(h, plan, state);
            result.lost = changes_json(h, story.lost);
            result.kept = changes_json(h, story.kept);
            result.remedy = story.remedy;
            result.finding = finding_class_names[story.kind];
            result.cause = story.cause;
            // What the cut left, built anew: the check may have changed
            // the state it ran in.
            if (result.failed && !kept_dir.empty()) {
                const std::string keep_at = kept_dir + "/state-" + std::to_string(mine[i] + 1);
                std::string failed_again;
                if (build_state(h, plan, x.snapshot, keep_at, failed_again) &&
                    rename(acked.c_str(), (keep_at + ".acked").c_str()) == 0) {
                    result.kept_at = keep_at;
                    std::string as_user;  // setpriv and its switches, not the work area's TMPDIR
                    for (std::size_t w = 0; w + 2 < x.as_user.size(); ++w)
                        as_user += shell_word(x.as_user[w]) + " ";
                    result.repeat = "(cd " + shell_word(keep_at) + " && TAVRIN_DIR=" + shell_word(keep_at) +
                                    " TAVRIN_ACKED=" + shell_word(keep_at + ".acked") + " " + as_user +
                                    "sh -c " + shell_word(settings.check) + ")";
                }
            }
            remove_tree(dir);
            unlink(acked.c_str());
            unlink(output.c_str());
            done[i] = 1;
            report_state(result);
            progress->one_more(result.failed);
        }
    };
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < settings.jobs; ++j)
        workers.emplace_back(worker);
    for (std::thread &thread : workers)
        thread.join();
    progress.reset();

    if (unbuildable) {
        say(unbuilt + "; nothing judged");
        if (!kept_dir.empty())
            rmdir(kept_dir.c_str());
        return EXPLORE_FAILED;
    }

    // What an interrupt left unfinished has no verdict.
    std::vector<state_result> finished_results;
    for (std::size_t i = 0; i < mine.size(); ++i)
        if (done[i])
            finished_results.push_back(results[i]);
    bool failed = false;
    for (const state_result &result : finished_results) {
        if (result.failed)
            print_failure(result);
        failed = failed || result.failed;
    }
    print_outcome(summary, finished_results, stop_signal != 0);
    if (!kept_dir.empty()) {
        if (failed)
            printf("failing states kept in %s\n", kept_dir.c_str());
        else
            rmdir(kept_dir.c_str());
    }
    if (stop_signal != 0) {
        say("interrupted");
        return 128 + stop_signal;
    }
    return failed ? 1 : 0;
}
