// Many threads check at once while the rule file is rewritten and re-read:
// the lock must keep every check whole; under keyed draws checks run side by
// side, and what must stay exact stays exact. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "injection/draw_counts.h"
#include "injection/hook.h"
#include "injection/load.h"
#include "support/capture.h"
#include "trace/trace.h"

namespace {

TEST(Concurrency, ChecksAndReloadsFromManyThreads)
{
    // mount_state is global, so setting its configuration path here points every injection_check
    // in this test at a file in the temporary directory.
    const temp_dir dir;
    mount_state.config_path = dir / "tavrin.conf";
    const char *const rule_files[] = {
        "[errinj_errno]\nprobability = 50\npath_regexp = /a\n[errinj_noop]\nprobability = 30\n",
        "[errinj_slowdown]\nprobability = 100\nduration = 1000\n",
        "",
        "[errinj_noop]\nop_regexp = ^(read|write)$\nprobability = 100\n",
    };
    // The first rule set is on disk before any thread starts, so the earliest checks already find
    // a file to read.
    write_file(mount_state.config_path, rule_files[0]);

    std::atomic<bool> bad_result{false};
    // The capture spans all nine threads, so printed holds every line any of them wrote,
    // interleaved.
    const captured_output printed = capture([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                // Odd threads check paths ending in /a, which the first rule file's path_regexp
                // matches; even threads check /b, which only rules without a path_regexp can
                // reach.
                const std::string path = dir.path() + (t % 2 ? "/a" : "/b");
                for (int i = 0; i < 400; ++i) {
                    // i % FS_OP_COUNT walks every operation in turn, so each rule file meets every
                    // operation kind across the 400 checks.
                    const int32_t result = injection_check(path.c_str(), static_cast<fs_op>(i % FS_OP_COUNT));
                    // Accepted results are 0, INJECT_SKIP or any negative errno-style value; any
                    // other positive result flags the run. The flag is atomic because eight
                    // threads may set it.
                    if (result != 0 && result != INJECT_SKIP && result >= 0)
                        bad_result = true;
                }
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // i % 4 cycles the four rule files, so each is written 50 times across the 200
                // rewrites.
                write_file(mount_state.config_path, rule_files[i % 4]);
                // A check on the configuration path itself must return 0 whatever rules are in
                // force at that moment.
                EXPECT_EQ(injection_check(mount_state.config_path.c_str(), OP_WRITE), 0);
            }
        });
        for (std::thread &thread : threads)
            thread.join();
    });
    EXPECT_FALSE(bad_result);
    // Exactly 200 reload lines means each rewrite-then-check pair produced one reread, with none
    // lost or repeated under contention.
    EXPECT_EQ(lines_starting(printed.out, "read configuration ").size(), 200u);
    // The loaded rules are freed once every thread has joined, so no check can still be reading
    // them.
    rule_set_free(std::move(mount_state.rules));
}

// Holds the global mount_state in keyed-draw, quiet mode for one test. The constructor loads the
// rules with output swallowed. The destructor frees them, installs none and clears both flags, so
// later tests start from plain draws.
struct keyed_mount {
    temp_dir dir;
    explicit keyed_mount(const std::string &rules)
    {
        mount_state.config_path = dir / "tavrin.conf";
        mount_state.keyed_draws = true;
        mount_state.quiet = true;
        write_file(mount_state.config_path, rules);
        capture([] { injection_reread(); });
    }
    ~keyed_mount()
    {
        capture([] {
            rule_set_free(std::move(mount_state.rules));
            injection_install_rules(nullptr);
        });
        mount_state.keyed_draws = false;
        mount_state.quiet = false;
    }
    // Reads straight from the live rule set in mount_state, so the counters seen are the ones
    // checks update; valid only while this mount lives.
    const injection_rule &rule(std::size_t i) const { return mount_state.rules->rules[i]; }
};

// Every kind of rule in force, eight threads: after and count exact, a full
// disk's room spent exactly, no fire lost or doubled, and the lines of each
// check together; then a cut and reloads among the checks.
TEST(Concurrency, KeyedChecksSideBySideStayExact)
{
    keyed_mount mount("[errinj_errno.counted]\nop_regexp = ^read$\nprobability = 100\n"
                      "after = 100\ncount = 50\nerrno = EIO\n"
                      "[errinj_slowdown.zero]\nop_regexp = ^access$\nprobability = 100\n"
                      "duration = 0\n"
                      "[errinj_full_disk.room]\nop_regexp = ^truncate$\nprobability = 100\n"
                      "space = 100K\n"
                      "[errinj_short.half]\nop_regexp = ^write$\nprobability = 50\n"
                      "[errinj_corrupt.bits]\nop_regexp = ^write$\nprobability = 50\n"
                      "[errinj_noop.all]\nop_regexp = ^getattr$\nprobability = 100\n"
                      "[errinj_kill_caller.nobody]\nop_regexp = ^flush$\nprobability = 100\n"
                      "[errinj_power_cut.never]\nop_regexp = ^mkdir$\nprobability = 100\n"
                      "names = durable\n");
    // Both counters are atomic because all eight threads add to them.
    std::atomic<int> refused{0}, bad{0};
    constexpr int THREADS = 8, CHECKS = 600;
    const captured_output printed = capture([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                const std::string path = mount.dir / ("f" + std::to_string(t));
                // Twelve of the 600 checks per thread use no operation; each of the six ops gets
                // 100 checks per thread.
                const fs_op ops[] = {OP_READ, OP_ACCESS, OP_TRUNCATE, OP_WRITE, OP_GETATTR, OP_FLUSH};
                for (int i = 0; i < CHECKS; ++i) {
                    data_request request;
                    request.length = 4096;
                    // A truncate from current size 0 to new size 1000 asks the full-disk rule for
                    // 1000 bytes of room.
                    request.new_size = 1000;
                    request.current_size = [] { return int64_t{0}; };
                    const fs_op op = ops[i % 6];
                    const int32_t result = injection_check(path.c_str(), op, request);
                    refused += op == OP_TRUNCATE && result == -ENOSPC;
                    bad += result > 0 && result != INJECT_SKIP;
                }
            });
        for (std::thread &thread : threads)
            thread.join();
    });
    // 8 × 600 / 6 = 800 reads and, likewise, 800 truncates.
    const uint64_t reads = THREADS * CHECKS / 6, truncates = reads;
    EXPECT_EQ(bad, 0);
    // Every check visits rule 0 whatever its operation (4800 visits), but only reads count as hits
    // (800). With after = 100 and count = 50, exactly 50 of them fire.
    EXPECT_EQ(mount.rule(0).visits, uint64_t{THREADS * CHECKS});
    EXPECT_EQ(mount.rule(0).hits, reads);
    EXPECT_EQ(mount.rule(0).fires, 50u);
    EXPECT_EQ(lines_starting(printed.out, "errinj_errno.counted triggered").size(), 50u);
    // space = 100K is 102400 bytes; 102400 / 1000 = 102 truncates fit, so the other 800 − 102 =
    // 698 must be refused with -ENOSPC.
    EXPECT_EQ(refused, static_cast<int>(truncates - 102400 / 1000)) << "room spent inexactly";
    // Each check's lines together: a trigger line and what follows it.
    std::istringstream lines(printed.out);
    std::string line, previous;
    // Each check's lines must stay adjacent: an interleaved line from another thread would
    // separate a trigger from its errno line, or a slowdown start from its end.
    while (std::getline(lines, line)) {
        if (previous.rfind("errinj_errno.counted triggered", 0) == 0) {
            EXPECT_EQ(line.rfind("errno '", 0), 0u) << previous << " / " << line;
        }
        if (previous.rfind("start of 'access' slowdown", 0) == 0) {
            EXPECT_EQ(line.rfind("end of 'access' slowdown", 0), 0u) << previous << " / " << line;
        }
        previous = line;
    }

    // A cut and reloads among the checks: nothing races (ThreadSanitizer),
    // and the cut happens once.
    const captured_output cut = capture([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                const std::string path = mount.dir / ("g" + std::to_string(t));
                for (int i = 0; i < 300; ++i)
                    injection_check(path.c_str(), i == 150 ? OP_MKDIR : OP_READ);
            });
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                injection_check(mount_state.config_path.c_str(), OP_GETATTR);
        });
        for (std::thread &thread : threads)
            thread.join();
    });
    // There must be at least one power cut line, and each one must pair with a trigger line of the
    // power-cut rule.
    EXPECT_GE(lines_starting(cut.out, "power cut: ").size(), 1u);
    EXPECT_EQ(lines_starting(cut.out, "power cut: ").size(),
              lines_starting(cut.out, "errinj_power_cut.never triggered").size());
}

// A full disk's room given back and spent side by side: each refusal's
// trace event shows the room that refused it, never one changed since.
TEST(Concurrency, AFullDiskShowsTheRoomThatRefused)
{
    // space = 8K gives 8192 bytes, less than the 9000 bytes each even thread asks for.
    keyed_mount mount("[errinj_full_disk.room]\nop_regexp = ^truncate$\nprobability = 100\n"
                      "space = 8K\n");
    const std::string trace = mount.dir / "trace";
    // Checks write their events to this trace file; the test stops here if it cannot be opened.
    ASSERT_TRUE(trace_open(trace.c_str()));
    capture([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                const std::string path = mount.dir / ("f" + std::to_string(t));
                for (int i = 0; i < 500; ++i) {
                    data_request request;  // odd threads free 8K, even ones take 9000 bytes
                    request.new_size = t % 2 ? 0 : 9000;
                    request.current_size = [t] { return int64_t{t % 2 ? 8192 : 0}; };
                    injection_check(path.c_str(), OP_TRUNCATE, request);
                }
            });
        for (std::thread &thread : threads)
            thread.join();
    });
    trace_close();
    std::istringstream events(read_file(trace));
    std::string line;
    int refusals = 0;
    while (std::getline(events, line)) {
        // Each trace line is parsed as one JSON object; events other than "fire" are skipped, and
        // a line without an "event" field counts as not a fire.
        const nlohmann::json event = nlohmann::json::parse(line);
        if (event.value("event", "") != "fire")
            continue;
        ++refusals;
        // A 9000-byte request can only be refused with room below 9000. A room above that would
        // mean the event shows room another thread changed after the refusal.
        EXPECT_LT(event["room"].get<uint64_t>(), 9000u) << line;
    }
    // A positive refusal count ensures the room bound was checked at least once.
    EXPECT_GT(refusals, 0);
}

// The keyed counts against a model of one map of (rule, operation, path)
// keys: threads visiting the same keys at once each get a number of their
// own, 0 to n - 1; and one at a time, the numbers are the model's across
// the point where the exact counts are full.
TEST(Concurrency, KeyedCountsNumberEveryVisitOnce)
{
    // The path is i % 5 and the rule is i % 64. Since lcm(5, 64) = 320 > 200, each visit in a
    // thread hits a distinct (path, rule) key.
    constexpr std::size_t RULES = 64, THREADS = 4, VISITS = 200;
    draw_counts side_by_side;
    std::vector<std::vector<uint64_t>> taken(THREADS);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < VISITS; ++i) {
                // find takes a path key, an operation and the rule count; take then hands out the
                // next visit number for that rule under the three-part key.
                std::atomic<uint64_t> *found = side_by_side.find(i % 5, OP_READ, RULES);
                taken[t].push_back(
                    side_by_side.take(found, i % RULES, {i % RULES, i % 5, OP_READ}));
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    std::map<std::pair<std::size_t, std::size_t>, std::vector<uint64_t>> per_key;
    for (std::size_t t = 0; t < THREADS; ++t)
        for (std::size_t i = 0; i < VISITS; ++i)
            per_key[{i % 5, i % RULES}].push_back(taken[t][i]);
    // Four threads visited each key once, so its sorted numbers must be exactly 0, 1, 2, 3; a
    // duplicate or gap means a racing take.
    for (auto &[key, numbers] : per_key) {
        std::sort(numbers.begin(), numbers.end());
        for (std::size_t n = 0; n < numbers.size(); ++n)
            ASSERT_EQ(numbers[n], n) << key.first << "/" << key.second;
    }

    draw_counts counts;
    // The model keeps exact counts for up to MAX_DRAW_KEYS keys. Later new keys share
    // SHARED_DRAW_COUNTS counters chosen by XXH3 of the key's three 64-bit words.
    std::map<std::array<uint64_t, 3>, uint64_t> exact;
    std::vector<uint64_t> shared(SHARED_DRAW_COUNTS);
    // Rule steps of 1, 2 and 3 give 64, 32 and 22 keys per three paths, about 39 per path. Over
    // MAX_DRAW_KEYS / 21 paths that is nearly twice MAX_DRAW_KEYS, so the run crosses into shared
    // counters.
    for (uint64_t path = 0; path < MAX_DRAW_KEYS / (RULES / 3); ++path)
        for (uint64_t visit = 0; visit < 2; ++visit)
            for (std::size_t rule = 0; rule < RULES; rule += 1 + path % 3) {
                const std::array<uint64_t, 3> key = {rule * 7919, path, OP_WRITE};
                uint64_t expected;
                // A key already held keeps its exact count even after the map is full; only new
                // keys fall through to the shared counters.
                if (exact.count(key) || exact.size() < MAX_DRAW_KEYS) {
                    expected = exact[key]++;
                } else {
                    expected = shared[XXH3_64bits(key.data(), sizeof key) % SHARED_DRAW_COUNTS]++;
                }
                std::atomic<uint64_t> *found = counts.find(path, OP_WRITE, RULES);
                ASSERT_EQ(counts.take(found, rule, {key[0], key[1], key[2]}), expected)
                    << path << "/" << rule;
            }
}

// A slowdown of one request does not hold back another: the other is done
// while the slowdown still sleeps.
TEST(Concurrency, AKeyedSlowdownHoldsBackOnlyItsOwnRequest)
{
    keyed_mount mount("[errinj_slowdown.slow]\npath_regexp = /slow$\nprobability = 100\n"
                      "duration = 3000000000\n");
    // Both flags are atomic because the main thread reads what the two workers write.
    std::atomic<bool> slow_done{false}, fast_done{false};
    const captured_output printed = capture([&] {
        std::thread slow([&] {
            injection_check((mount.dir / "slow").c_str(), OP_READ);
            slow_done = true;
        });
        // Spinning until the slow rule has a hit ensures the slow request has entered its slowdown
        // before the fast one starts.
        while (mount.rule(0).hits == 0)
            std::this_thread::yield();
        std::thread fast([&] {
            injection_check((mount.dir / "fast").c_str(), OP_READ);
            fast_done = true;
        });
        fast.join();
        // The fast path does not match /slow$, so its check must finish while the slow one is
        // still asleep.
        EXPECT_FALSE(slow_done) << "the other request waited for the slowdown";
        slow.join();
    });
    EXPECT_TRUE(fast_done);
    // The end line shows the slow request completed its slowdown inside the capture.
    EXPECT_NE(printed.out.find("end of 'read' slowdown"), std::string::npos);
}

}  // namespace
