// tavrin-run -explore end to end: the replace-file example fails exactly at
// the points after its directory sync and its fixed form nowhere, the
// repeat command reproduces the failure, a point a crash run never reaches
// is said, -jobs=2 gives what -jobs=1 gives, set-up errors end with 125, and
// nothing is left behind after a failing check or an interrupt.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs tavrin-run -explore in work (where a repeat's files go), its
// temporary files in tmp; optionally interrupts it once started.
explored explore(const temp_dir &work, const temp_dir &tmp, const std::vector<std::string> &arguments,
                 int interrupt = 0)
{
    std::vector<std::string> argv = {TAVRIN_RUN_BINARY, "-explore", "-seed=7"};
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

    EXPECT_EQ(access((work / "tavrin-explore-repeat.conf").c_str(), F_OK), -1)
        << "without -report, exploring wrote into the current directory";
    // The repeat command does it again and leaves the state to look at.
    const std::vector<std::string> repeat = lines_starting(buggy.out, "repeat the first failure: ");
    ASSERT_EQ(repeat.size(), 1u);
    const std::string command = "cd '" + work.path() + "' && PATH='" +
                                std::string(TAVRIN_RUN_BINARY).substr(0, std::string(TAVRIN_RUN_BINARY).rfind('/')) +
                                ":$PATH' " + repeat[0].substr(26) + " >/dev/null 2>&1";
    EXPECT_NE(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(work / "tavrin-explore-state/data"), "");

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
    const std::string state = work / "tavrin-explore-6-0-state";
    write_file(state + ".ack", "a stale acknowledgement");
    EXPECT_NE(std::system((repeats[1]["repeat"].get<std::string>() + " >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(read_file(state + "/data"), "");
    EXPECT_EQ(access((state + ".ack").c_str(), F_OK), -1);
    EXPECT_NE(kept.out.find("the state the first failure left: "), std::string::npos) << kept.out;
    EXPECT_EQ(access((work / "tavrin-explore-kept/touched").c_str(), F_OK), -1)
        << "the kept state is the check's, not the cut's";
    EXPECT_EQ(access((work / "tavrin-explore-kept/data").c_str(), F_OK), 0);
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
    };
    for (const auto &c : cases) {
        const explored run = explore(work, tmp, c.arguments);
        EXPECT_EQ(run.status, 125) << c.said << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_TRUE(left_nothing(tmp)) << c.said;
    }
    write_file(base / "data", "old content\n");
    const explored interrupted = explore(
        work, tmp, {"-check=sh " + EXAMPLE + "/check.sh", base.path(), "--", "sh", "-c",
                    "sh " + EXAMPLE + "/replace.sh fixed && sleep 0.2"},
        SIGINT);
    EXPECT_EQ(interrupted.status, 128 + SIGINT) << interrupted.err;
    EXPECT_TRUE(failures(interrupted.out).empty()) << "an interrupted check is no failure";
    EXPECT_NE(interrupted.out.find("the exploration was interrupted"), std::string::npos)
        << interrupted.out;
    for (int i = 0; i < 500 && !left_nothing(tmp); ++i)
        usleep(10000);
    EXPECT_TRUE(left_nothing(tmp));
}

}  // namespace
