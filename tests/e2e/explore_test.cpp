// tavrin-run -explore end to end. Recorded once: each kind of crash state
// finds the bug only it can see, acknowledgements count exactly, and shards
// merge into the whole. Run again (-explore-rerun): the replace-file
// example fails exactly at the points after its directory sync and its
// fixed form nowhere, the repeat command reproduces the failure, a point a
// crash run never reaches is said, -jobs=2 gives what -jobs=1 gives. Both:
// set-up errors end with 125, and nothing is left behind after a failing
// check or an interrupt.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "mounted.h"
#include "mounts/mountinfo.h"

namespace {

const std::string EXAMPLE = std::string(EXAMPLES_DIR) + "/replace-file";

struct explored {
    int status;
    std::string out, err;
};

// Runs tavrin-run -explore-rerun (or mode) in work (where a repeat's files
// go), its temporary files in tmp; optionally interrupts it once started.
explored explore(const temp_dir &work, const temp_dir &tmp, const std::vector<std::string> &arguments,
                 int interrupt = 0, const char *mode = "-explore-rerun")
{
    std::vector<std::string> argv = {TAVRIN_RUN_BINARY, mode, "-seed=7"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        setenv("TMPDIR", tmp.path().c_str(), 1);
        if (chdir(work.path().c_str()) != 0 || !freopen((work / "out").c_str(), "w", stdout) ||
            !freopen((work / "err").c_str(), "w", stderr))
            _exit(126);
        exec_or_exit(argv, 126);
    }
    if (interrupt != 0) {
        for (int i = 0; i < 2000 && read_file(work / "err").find("explored 1 of") == std::string::npos; ++i)
            usleep(5000);
        kill(-child, interrupt);
    }
    const int status = reap(child, std::chrono::milliseconds(110000));
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(work / "out"), read_file(work / "err")};
}

bool left_nothing(const temp_dir &tmp)
{
    const bool empty = std::system(("test -z \"$(ls -A '" + tmp.path() + "')\"").c_str()) == 0;
    return empty && !has_mounts_below(tmp.path());
}

std::vector<std::string> failures(const std::string &out)
{
    return lines_starting(out, "failed: ");
}

TEST(Explore, FindsTheCrashPointsThatBreakTheReplacementAndNoneOnceItIsFixed)
{
    const temp_dir work, tmp, base;
    write_file(base / "data", "old content\n");
    const std::string check = "-check=sh " + EXAMPLE + "/check.sh";
    const explored buggy = explore(work, tmp, {check, base.path(), "--", "sh", EXAMPLE + "/replace.sh", "buggy"});
    EXPECT_EQ(buggy.status, 1) << buggy.err;
    const std::vector<std::string> failed = failures(buggy.out);
    ASSERT_EQ(failed.size(), 2u) << buggy.out;
    EXPECT_NE(failed[0].find("creat #1 of /done"), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find("data holds ''"), std::string::npos) << failed[0];
    EXPECT_NE(failed[1].find("the end of the workload"), std::string::npos) << failed[1];
    EXPECT_NE(buggy.out.find("crash points: 6 recorded, 6 explored, 2 failed, 0 not reached\n"),
              std::string::npos)
        << buggy.out;
    EXPECT_NE(buggy.err.find("explored 6 of 6, 2 failed"), std::string::npos) << buggy.err;
    // Not at a terminal: a line per update, the recording's too.
    EXPECT_EQ(buggy.err.find('\r'), std::string::npos);
    EXPECT_NE(buggy.err.find("tavrin-run: recording: "), std::string::npos) << buggy.err;
    EXPECT_EQ(read_file(base / "data"), "old content\n") << "exploring changed BASEDIR";
    EXPECT_TRUE(left_nothing(tmp));

    EXPECT_TRUE(std::system(("test -z \"$(ls -A '" + work.path() + "' | grep -v '^out$\\|^err$')\"").c_str()) == 0)
        << "without -report, exploring wrote into the current directory";
    // The repeat command does it again, twice, each time in a directory of
    // its own, and says where it left the state to look at.
    const std::vector<std::string> repeat = lines_starting(buggy.out, "repeat the first failure: ");
    ASSERT_EQ(repeat.size(), 1u);
    const std::string command = "cd '" + work.path() + "' && { " + repeat[0].substr(26) +
                                "; } >repeat.out 2>&1";
    std::set<std::string> states;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(std::system(command.c_str()), 0);
        const std::vector<std::string> said = lines_starting(read_file(work / "repeat.out"), "the state: ");
        ASSERT_EQ(said.size(), 1u) << read_file(work / "repeat.out");
        EXPECT_EQ(read_file(said[0].substr(11) + "/data"), "");
        states.insert(said[0]);
    }
    EXPECT_EQ(states.size(), 2u) << "two repeats shared their files";

    const explored fixed = explore(work, tmp, {check, "-explore-persist=0,50", base.path(), "--", "sh",
                                               EXAMPLE + "/replace.sh", "fixed"});
    EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
    EXPECT_TRUE(failures(fixed.out).empty()) << fixed.out;
    EXPECT_NE(fixed.out.find("14 explored, 0 failed, 0 not reached"), std::string::npos) << fixed.out;
    EXPECT_TRUE(left_nothing(tmp));
}

// Side by side, the runs give what they give one at a time; a workload that
// takes another path leaves points unreached, said as such.
TEST(Explore, JobsAgreeAndUnreachedPointsAreNeverPasses)
{
    const temp_dir work, tmp, base, outside;
    write_file(base / "data", "old content\n");
    const std::string check = "-check=sh " + EXAMPLE + "/check.sh";
    const std::vector<std::string> workload = {base.path(), "--", "sh", EXAMPLE + "/replace.sh", "buggy"};
    std::vector<std::string> one = {check, "-jobs=1"}, two = {check, "-jobs=2"};
    one.insert(one.end(), workload.begin(), workload.end());
    two.insert(two.end(), workload.begin(), workload.end());
    EXPECT_EQ(explore(work, tmp, one).out, explore(work, tmp, two).out);

    const std::string mark = outside / "ran";
    const explored other_path = explore(
        work, tmp, {"-check=true", base.path(), "--", "sh", "-c",
                    "test -e '" + mark + "' || { touch '" + mark + "'; echo x > extra; }"});
    EXPECT_EQ(other_path.status, 1);
    EXPECT_EQ(lines_starting(other_path.out, "not reached: ").size(), 2u) << other_path.out;
    EXPECT_NE(other_path.out.find("3 explored, 0 failed, 2 not reached"), std::string::npos)
        << other_path.out;
    EXPECT_TRUE(left_nothing(tmp));
}

// SQLite's acknowledged inserts: every crash point keeps every acknowledged
// row only with synchronous=EXTRA. With FULL the journal of the last commit,
// unlinked but never made durable, comes back at a cut and rolls that
// commit back (SQLite's own reason for EXTRA); with OFF commits are lost
// outright.
TEST(Explore, SqliteKeepsEveryAcknowledgedRowOnlyWithExtraSync)
{
    const std::string sqlite = std::string(EXAMPLES_DIR) + "/sqlite";
    for (const char *sync : {"EXTRA", "FULL", "OFF"}) {
        const temp_dir work, tmp, base;
        const explored run = explore(work, tmp, {"-check=sh " + sqlite + "/check.sh", "-jobs=2",
                                                 base.path(), "--", "env", std::string("SYNC=") + sync,
                                                 "ROWS=2", "sh", sqlite + "/workload.sh"});
        EXPECT_EQ(lines_starting(run.out, "not reached: ").size(), 0u) << sync << run.out;
        if (std::string(sync) == "EXTRA") {
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_TRUE(failures(run.out).empty()) << run.out;
        } else {
            EXPECT_EQ(run.status, 1) << sync;
            EXPECT_FALSE(failures(run.out).empty()) << sync;
            EXPECT_NE(run.out.find(" lost"), std::string::npos) << sync << run.out;
        }
        EXPECT_TRUE(left_nothing(tmp)) << sync;
    }
}

// The user's rules are in force in every run: a lying fsync breaks the
// fixed replacement. -keep keeps what the cut left, not what the check made
// of it.
TEST(Explore, UsersRulesApplyAndKeptStatesAreTheCutsOwn)
{
    const temp_dir work, tmp, base, rules_dir;
    write_file(base / "data", "old content\n");
    const std::string rules = rules_dir / "lying.conf";
    write_file(rules, "[errinj_noop.lying]\nop_regexp = ^fsync$\nprobability = 100\n");
    const explored lying = explore(work, tmp, {"-check=sh " + EXAMPLE + "/check.sh", "-rules=" + rules,
                                               base.path(), "--", "sh", EXAMPLE + "/replace.sh", "fixed"});
    EXPECT_EQ(lying.status, 1) << lying.out << lying.err;
    EXPECT_FALSE(failures(lying.out).empty()) << lying.out;

    const std::string report = work / "report.jsonl";
    const explored kept = explore(work, tmp, {"-check=touch touched; sh " + EXAMPLE + "/check.sh", "-keep",
                                              "-report=" + report, base.path(), "--", "sh",
                                              EXAMPLE + "/replace.sh", "buggy"});
    EXPECT_EQ(kept.status, 1) << kept.err;
    // Every failure has a repeat of its own in the report, which starts from
    // a clean state: what the workload wrote beside an earlier one goes.
    std::vector<nlohmann::json> repeats;
    for (const std::string &line : lines_starting(read_file(report), "{"))
        if (nlohmann::json run = nlohmann::json::parse(line); run.value("failed", false))
            repeats.push_back(run);
    ASSERT_EQ(repeats.size(), 2u) << read_file(report);
    EXPECT_EQ(repeats[1]["seed"], "7");
    EXPECT_EQ(std::system((repeats[1]["repeat"].get<std::string>() + " >" + work / "repeat.out" + " 2>&1").c_str()), 0);
    const std::vector<std::string> said = lines_starting(read_file(work / "repeat.out"), "the state: ");
    ASSERT_EQ(said.size(), 1u) << read_file(work / "repeat.out");
    EXPECT_EQ(read_file(said[0].substr(11) + "/data"), "");
    const std::vector<std::string> left = lines_starting(kept.out, "the state the first failure left: ");
    ASSERT_EQ(left.size(), 1u) << kept.out;
    const std::string kept_state = left[0].substr(34);
    EXPECT_EQ(access((kept_state + "/touched").c_str(), F_OK), -1)
        << "the kept state is the check's, not the cut's";
    EXPECT_EQ(access((kept_state + "/data").c_str(), F_OK), 0);
    EXPECT_TRUE(left_nothing(tmp));
}

TEST(Explore, SetUpErrorsEndWith125AndInterruptsCleanUp)
{
    const temp_dir work, tmp, base;
    const struct {
        std::vector<std::string> arguments;
        const char *said;
    } cases[] = {
        {{base.path(), "--", "true"}, "-explore needs -check=CMD"},
        {{"-check=true", base.path(), "--", "false"}, "the workload failed on its own"},
        {{"-check=true", base / "absent", "--", "true"}, "is not a directory"},
        {{"-check=true", "-jobs=0", base.path(), "--", "true"}, "a whole number"},
        {{"-check=true", "-rules=" + base / "absent.conf", base.path(), "--", "true"}, "cannot read"},
        {{"-check=true", "-explore-paths=^/nothing$", base.path(), "--", "sh", "-c", "echo x > f"},
         "nothing to explore"},
        {{"-check=test -e never", base.path(), "--", "sh", "-c", "echo x > f"},
         "the check fails on the workload's own result"},
        {{"-check=true", "-explore-states=lose,bent", base.path(), "--", "true"},
         "-explore-states takes"},
        {{"-check=true", "-explore-tear=100", base.path(), "--", "true"}, "-explore-tear takes"},
        {{"-check=true", "-explore-shard=3/2", base.path(), "--", "true"}, "-explore-shard takes"},
        {{"-check=true", "-explore-stakcs=off", base.path(), "--", "true"},
         "unknown option '-explore-stakcs=off'"},
        {{"-check=true", "-explore-user=no-such-user", base.path(), "--", "true"}, "-explore-user"},
    };
    for (const char *mode : {"-explore", "-explore-rerun"}) {
        for (const auto &c : cases) {
            const explored run = explore(work, tmp, c.arguments, 0, mode);
            EXPECT_EQ(run.status, 125) << mode << c.said << run.err;
            EXPECT_NE(run.err.find(c.said), std::string::npos) << mode << run.err;
            EXPECT_TRUE(left_nothing(tmp)) << mode << c.said;
            EXPECT_EQ(run.err.find("errinj"), std::string::npos) << mode << run.err;
        }
        write_file(base / "data", "old content\n");
        const explored interrupted = explore(
            work, tmp, {"-check=sh " + EXAMPLE + "/check.sh", base.path(), "--", "sh", "-c",
                        "sh " + EXAMPLE + "/replace.sh fixed && sleep 0.2"},
            SIGINT, mode);
        EXPECT_EQ(interrupted.status, 128 + SIGINT) << mode << interrupted.err;
        EXPECT_TRUE(failures(interrupted.out).empty()) << mode << ": an interrupted check is no failure\n"
                                                        << interrupted.out;
        EXPECT_NE(interrupted.out.find("the exploration was interrupted"), std::string::npos)
            << mode << interrupted.out;
        for (int i = 0; i < 500 && !left_nothing(tmp); ++i)
            usleep(10000);
        EXPECT_TRUE(left_nothing(tmp)) << mode;
        unlink((base / "data").c_str());
    }
    // Recorded once, a log past its bound ends exploring.
    const explored overflow = explore(work, tmp, {"-check=true", "-explore-log-max=4K", base.path(),
                                                  "--", "sh", "-c", "seq 1 5000 > f"},
                                      0, "-explore");
    EXPECT_EQ(overflow.status, 125) << overflow.err;
    EXPECT_NE(overflow.err.find("grew past -explore-log-max"), std::string::npos) << overflow.err;
    EXPECT_TRUE(left_nothing(tmp));
}

// The kinds of failing state of an exploration recorded once.
std::set<std::string> failing_kinds(const std::string &out)
{
    std::set<std::string> kinds;
    for (const std::string &line : failures(out))
        kinds.insert(line.substr(8, line.find(' ', 8) - 8));
    return kinds;
}

// Each kind of state finds what only it can see: a commit marker written
// after the records it counts (reorder), an 8 KiB record checked whole or
// absent (torn), a lock a finished workload removes (keep); the replacement
// that forgets to sync its data before the rename fails where its data is
// lost, and its fixed form nowhere.
TEST(ExploreStates, EachKindFindsWhatOnlyItCanSee)
{
    const struct {
        const char *name;
        std::string workload, check;
        std::set<std::string> failing;
        const char *finding;
    } cases[] = {
        {"marker after records",
         "touch r1 r2 r3 && printf 3 > marker && sync",
         "n=$(tr -cd 0-9 < marker); [ $(ls r* 2>/dev/null | wc -l) -ge ${n:-0} ]",
         {"reorder"}, "lost name, creat of /r"},
        {"8 KiB record", "head -c 8192 /dev/zero | tr '\\0' x | dd of=rec bs=8192 iflag=fullblock conv=fsync 2>/dev/null",
         "[ ! -s rec ] || { [ $(wc -c < rec) = 8192 ] && [ -z \"$(tr -d x < rec)\" ]; }",
         {"torn"}, "torn write, write of /rec"},
        {"stale lock", "touch lock && rm lock", "[ ! -e lock ]", {"keep"},
         "fails with everything kept"},
        {"buggy replacement", "sh " + EXAMPLE + "/replace.sh buggy", "sh " + EXAMPLE + "/check.sh",
         {"lose", "reorder", "torn"}, "rename before its data, write of /data.tmp"},
        {"fixed replacement", "sh " + EXAMPLE + "/replace.sh fixed", "sh " + EXAMPLE + "/check.sh",
         {}, ""},
    };
    for (const auto &c : cases) {
        const temp_dir work, tmp, base;
        write_file(base / "marker", "0");
        write_file(base / "data", "old content\n");
        const explored run = explore(work, tmp, {"-check=" + c.check, base.path(), "--", "sh", "-c",
                                                 c.workload},
                                     0, "-explore");
        EXPECT_EQ(run.status, c.failing.empty() ? 0 : 1) << c.name << run.err;
        EXPECT_EQ(failing_kinds(run.out), c.failing) << c.name << run.out;
        EXPECT_NE(run.out.find(c.finding), std::string::npos) << c.name << run.out;
        EXPECT_EQ(read_file(base / "data"), "old content\n") << "exploring changed BASEDIR";
        EXPECT_TRUE(left_nothing(tmp)) << c.name;
    }
}

// The real programs of the README, each on a small case: what each setting
// of theirs keeps, and what it does not.
TEST(ExploreStates, RealProgramsKeepWhatTheirSettingsPromise)
{
    const std::string examples = EXAMPLES_DIR;
    const temp_dir archive_dir;
    const std::string archive = archive_dir / "src.tar";
    const std::string package = archive_dir / "sample.deb";
    ASSERT_EQ(std::system(("tar -cf '" + archive + "' -C '" + examples + "' demo").c_str()), 0);
    // Each case's setup makes its BASEDIR, named $1.
    const std::string repository =
        "git init -q \"$1\" && git -C \"$1\" -c user.name=a -c user.email=a@b commit -q --allow-empty -m first";
    const std::string dpkg_root = "sh " + examples + "/dpkg/prepare.sh \"$1\" " + package + " 2";
    const struct {
        const char *name;
        std::string setup;
        std::vector<std::string> options, workload;
        std::string check;
        const char *finding;  // "" when every state passes
    } cases[] = {
        {"git, default", repository, {"-explore-max=60"}, {"sh", examples + "/git/workload.sh"},
         "sh " + examples + "/git/check.sh", "rename before its data"},
        {"git, core.fsync=all, journal", repository, {"-explore-names=journal", "-explore-states=lose"},
         {"env", "FSYNC=all", "sh", examples + "/git/workload.sh"},
         "sh " + examples + "/git/check.sh", "the acknowledged commit is lost"},
        {"tar then sync", "", {}, {"sh", examples + "/tar/workload.sh", archive},
         "sh " + examples + "/tar/check.sh " + archive, ""},
        {"tar without sync", "", {}, {"env", "SYNC=no", "sh", examples + "/tar/workload.sh", archive},
         "sh " + examples + "/tar/check.sh " + archive, "lost name"},
        {"SQLite WAL NORMAL", "", {"-direct_io_regexp=/db(-wal)?$", "-explore-states=lose"},
         {"env", "SESSION=one", "JOURNAL=WAL", "SYNC=NORMAL", "ROWS=3", "sh", examples + "/sqlite/workload.sh"},
         "sh " + examples + "/sqlite/check.sh", "lost"},
        {"SQLite WAL FULL", "", {"-direct_io_regexp=/db(-wal)?$", "-explore-states=lose"},
         {"env", "SESSION=one", "JOURNAL=WAL", "SYNC=FULL", "ROWS=3", "sh", examples + "/sqlite/workload.sh"},
         "sh " + examples + "/sqlite/check.sh", ""},
        {"dpkg, journal", dpkg_root, {"-explore-names=journal"}, {"sh", examples + "/dpkg/workload.sh", package},
         "sh " + examples + "/dpkg/check.sh " + package, ""},
        {"dpkg --force-unsafe-io, journal", dpkg_root, {"-explore-names=journal"},
         {"env", "UNSAFE=yes", "sh", examples + "/dpkg/workload.sh", package},
         "sh " + examples + "/dpkg/check.sh " + package, "rename before its data"},
    };
    for (const auto &c : cases) {
        const temp_dir work, tmp, base;
        if (!c.setup.empty()) {
            ASSERT_EQ(std::system(("set -- '" + base.path() + "'; " + c.setup).c_str()), 0) << c.name;
        }
        std::vector<std::string> args = {"-jobs=2", "-check=" + c.check};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {base.path(), "--"});
        args.insert(args.end(), c.workload.begin(), c.workload.end());
        const explored run = explore(work, tmp, args, 0, "-explore");
        EXPECT_EQ(run.status, *c.finding == '\0' ? 0 : 1) << c.name << run.out << run.err;
        EXPECT_NE(run.out.find(c.finding), std::string::npos) << c.name << run.out;
        EXPECT_TRUE(left_nothing(tmp)) << c.name;
    }
}

// A line acknowledged before a change began counts at every state after
// it, and never before the change it acknowledges, with two writers
// acknowledging at once.
TEST(ExploreStates, AcknowledgementsCountExactlyWhileChangesGoOn)
{
    const temp_dir work, tmp, base;
    const std::string workload =
        "w() { i=1; while [ $i -le 12 ]; do echo $i > $1$i; echo \"$1 $i\" >> \"$TAVRIN_ACK\"; "
        "i=$((i + 1)); done; }; w a & w b; wait";
    // Every acknowledged file holds its number; at most one more file per
    // writer than it acknowledged.
    const std::string check =
        "while read w i; do [ \"$(cat $w$i)\" = $i ] || { echo $w$i; exit 1; }; done < \"$TAVRIN_ACKED\"; "
        "for w in a b; do [ $(ls $w* 2>/dev/null | wc -l) -le $(($(grep -c \"^$w \" \"$TAVRIN_ACKED\") + 1)) ] "
        "|| { echo early $w; exit 1; }; done; echo >> \"$TAVRIN_ACKED\"";
    const explored run = explore(work, tmp, {"-check=" + check, "-explore-states=keep", "-jobs=2",
                                             base.path(), "--", "sh", "-c", workload},
                                 0, "-explore");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("crash states: 49 built from 49 points (lose 0, keep 49, reorder 0, torn 0), 0 failed"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(left_nothing(tmp));
}

// What an exploration leaves to read: a failing workload in its own words,
// the states a -keep keeps as the cut left them (whatever the check did),
// the report of a run killed outright up to the states it finished, and a
// merge that says why it refuses reports of another exploration.
TEST(ExploreStates, WhatARunLeavesToReadIsWhatHappened)
{
    const temp_dir work, tmp, base;
    const explored failing = explore(work, tmp, {"-check=true", base.path(), "--", "sh", "-c",
                                                 "echo WHY it failed >&2; exit 3"},
                                     0, "-explore");
    EXPECT_EQ(failing.status, 125);
    EXPECT_NE(failing.err.find("with status 3; nothing explored: WHY it failed"), std::string::npos)
        << failing.err;
    EXPECT_EQ(failing.err.find("errinj"), std::string::npos) << failing.err;

    write_file(base / "data", "old content\n");
    const explored kept = explore(work, tmp, {"-check=grep -q new data || { rm -f data; exit 1; }", "-keep", "-explore-states=keep",
                                              base.path(), "--", "sh", "-c", "echo new > data"},
                                  0, "-explore");
    EXPECT_EQ(kept.status, 1) << kept.err;
    const std::string kept_dir = kept.out.substr(kept.out.rfind("kept in ") + 8);
    EXPECT_EQ(read_file(kept_dir.substr(0, kept_dir.find('\n')) + "/state-1/data"), "old content\n")
        << kept.out;
    std::system(("rm -rf " + work.path() + "/tavrin-explore-kept.*").c_str());

    // Killed outright once the report holds a state, as a CI time limit
    // kills: what it finished is there.
    const pid_t killed = fork();
    if (killed == 0) {
        setpgid(0, 0);
        setenv("TMPDIR", tmp.path().c_str(), 1);
        if (chdir(work.path().c_str()) != 0 || !freopen((work / "killed.out").c_str(), "w", stdout) ||
            !freopen((work / "killed.err").c_str(), "w", stderr))
            _exit(126);
        exec_or_exit({TAVRIN_RUN_BINARY, "-explore", "-check=sleep 0.3", "-report=" + work / "killed.jsonl",
                      base.path(), "--", "sh", "-c", "for i in 1 2 3; do echo $i >> data; done"},
                     126);
    }
    for (int i = 0; i < 2000 && read_file(work / "killed.jsonl").find("crash_state") == std::string::npos; ++i)
        usleep(5000);
    kill(-killed, SIGKILL);
    const int status = reap(killed, std::chrono::milliseconds(10000));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::vector<std::string> lines = lines_starting(read_file(work / "killed.jsonl"), "{");
    ASSERT_GE(lines.size(), 2u) << "the summary and a state at least";
    EXPECT_EQ(nlohmann::json::parse(lines[0])["event"], "exploration");
    EXPECT_EQ(nlohmann::json::parse(lines[1])["event"], "crash_state");
    for (int i = 0; i < 500 && !left_nothing(tmp); ++i)
        usleep(10000);
    EXPECT_TRUE(left_nothing(tmp));

    for (const char *seed : {"-seed=7", "-seed=8"})
        explore(work, tmp, {seed, "-check=true", "-explore-shard=1/2", "-report=" + work / (seed + 1),
                            base.path(), "--", "sh", "-c", "echo x > f"},
                0, "-explore");
    const pid_t merge = fork();
    if (merge == 0) {
        if (!freopen((work / "merge.err").c_str(), "w", stderr))
            _exit(126);
        exec_or_exit({TAVRIN_RUN_BINARY, "-explore-merge", work / "seed=7", work / "seed=8"}, 126);
    }
    const int merged = reap(merge, std::chrono::milliseconds(10000));
    EXPECT_EQ(WEXITSTATUS(merged), 125);
    EXPECT_NE(read_file(work / "merge.err").find("the seeds differ (7 and 8): give every shard the same -seed="),
              std::string::npos)
        << read_file(work / "merge.err");
    EXPECT_TRUE(left_nothing(tmp));
}

// A workload that must not run as root runs as its user: it reaches the
// mount and a temporary folder of its own, acknowledges, and makes files
// that are its own in every state, where its check runs as it too.
TEST(ExploreStates, AWorkloadRunsAsItsUser)
{
    const temp_dir work, tmp, base;
    const explored private_tmp = explore(work, tmp, {"-explore-user=nobody", "-check=true", base.path(),
                                                     "--", "true"},
                                         0, "-explore");
    EXPECT_EQ(private_tmp.status, 125);
    EXPECT_NE(private_tmp.err.find("out of its reach"), std::string::npos) << private_tmp.err;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base / "d").c_str(), 0700), 0);
    ASSERT_EQ(chown((base / "d").c_str(), 65534, 65534), 0);
    const explored run = explore(
        work, tmp,
        {"-explore-user=nobody",
         "-check=[ \"$(id -u)\" = 65534 ] && [ \"$(stat -c %u:%a d)\" = 65534:700 ] && "
         "{ [ ! -e d/f ] || [ \"$(stat -c %u d/f)\" = 65534 ]; }",
         base.path(), "--", "sh", "-c",
         "id -u > d/f && mktemp > d/t && echo made >> \"$TAVRIN_ACK\""},
        0, "-explore");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("0 failed"), std::string::npos) << run.out;
    EXPECT_TRUE(left_nothing(tmp));
}

// A store through a shared mapping, acknowledged, then another change: the
// log holds the mapped write before the acknowledgement, as the program
// ordered them, so no state holds the line without the data but one that
// lost the data, told as written through a mapping with msync as its
// remedy.
TEST(ExploreStates, MappedWritesComeBeforeTheAcknowledgementsTheyPrecede)
{
    const temp_dir work, tmp, base;
    write_file(base / "db", std::string(4096, '\0'));
    const explored run = explore(
        work, tmp,
        {"-report=" + work / "mapped.jsonl",
         "-check=! grep -q stored \"$TAVRIN_ACKED\" || grep -q stored db", base.path(), "--",
         MAPPED_STORE_BINARY, "db", "stored"},
        0, "-explore");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("fails with everything kept"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("lost data, write through a mapping of /db"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("written through a mapping)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("msync of /db after write #1"), std::string::npos) << run.out;
    EXPECT_TRUE(left_nothing(tmp));
}

// A state tavrin cannot build is tavrin's failure, never the program's:
// with TMPDIR on a tmpfs that holds the snapshot and the recording but no
// state besides, exploring stops with 125 and says what ran out, and leaves
// nothing behind.
TEST(ExploreStates, AStateThatCannotBeBuiltIsNoVerdict)
{
    const temp_dir work, tmp, base;
    const std::string small = tmp / "small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2600k"), 0) << strerror(errno);
    struct unmounted {
        std::string at;
        ~unmounted() { umount2(at.c_str(), MNT_DETACH); }
    } guard{small};
    write_file(base / "big", std::string(1000 * 1024, 'b'));
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        setenv("TMPDIR", small.c_str(), 1);
        if (chdir(work.path().c_str()) != 0 || !freopen((work / "small.out").c_str(), "w", stdout) ||
            !freopen((work / "small.err").c_str(), "w", stderr))
            _exit(126);
        exec_or_exit({TAVRIN_RUN_BINARY, "-explore", "-check=true", base.path(), "--", "sh", "-c",
                      "echo x > f"},
                     126);
    }
    const int status = reap(child, std::chrono::milliseconds(60000));
    const std::string out = read_file(work / "small.out"), err = read_file(work / "small.err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 125) << status << out << err;
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    EXPECT_NE(err.find("could not be built"), std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device; a state needs about 1 MiB"), std::string::npos) << err;
    EXPECT_TRUE(std::system(("test -z \"$(ls -A '" + small + "')\"").c_str()) == 0) << "left behind";
}

// Shards build disjoint slices of the same states, and their merged reports
// say what the whole exploration says.
TEST(ExploreStates, ShardsMergeIntoTheWholeExploration)
{
    const temp_dir work, tmp, base;
    write_file(base / "data", "old content\n");
    const std::vector<std::string> workload = {"-check=sh " + EXAMPLE + "/check.sh", base.path(), "--",
                                               "sh", EXAMPLE + "/replace.sh", "buggy"};
    std::vector<std::string> whole_args = {"-report=" + work / "whole.jsonl"};
    whole_args.insert(whole_args.end(), workload.begin(), workload.end());
    const explored whole = explore(work, tmp, whole_args, 0, "-explore");
    std::vector<std::string> reports;
    for (const char *shard : {"1/3", "2/3", "3/3"}) {
        std::vector<std::string> args = {std::string("-explore-shard=") + shard,
                                         "-report=" + work / ("shard" + std::string(1, shard[0]))};
        args.insert(args.end(), workload.begin(), workload.end());
        EXPECT_EQ(explore(work, tmp, args, 0, "-explore").status, 1) << shard;
        reports.push_back(args[1].substr(8));
    }
    const explored merged = [&] {
        const pid_t child = fork();
        if (child == 0) {
            if (!freopen((work / "merged").c_str(), "w", stdout))
                _exit(126);
            std::vector<std::string> argv = {TAVRIN_RUN_BINARY, "-explore-merge"};
            argv.insert(argv.end(), reports.begin(), reports.end());
            exec_or_exit(argv, 126);
        }
        const int status = reap(child, std::chrono::milliseconds(10000));
        return explored{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(work / "merged"), ""};
    }();
    EXPECT_EQ(merged.status, 1);
    EXPECT_EQ(merged.out, whole.out);
    // The report: a line per state, with what it lost and the remedy.
    std::size_t states = 0;
    for (const std::string &line : lines_starting(read_file(work / "whole.jsonl"), "{")) {
        const nlohmann::json state = nlohmann::json::parse(line);
        if (state["event"] != "crash_state")
            continue;
        ++states;
        for (const char *field : {"kind", "point", "failed", "lost", "remedy"})
            EXPECT_TRUE(state.contains(field)) << field << line;
        if (state["kind"] == "reorder") {
            EXPECT_TRUE(state["lost"][0].contains("op") && state["lost"][0].contains("path")) << line;
        }
    }
    EXPECT_EQ(states, 18u);
    EXPECT_TRUE(left_nothing(tmp));
}

}  // namespace
