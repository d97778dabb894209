// The live power cut against the explorer, one rule of durability seen from
// both sides: generated workloads of writes, appends, truncates, creates,
// links, renames, unlinks and syncs of files, directories and everything
// are made through the durability owner's tickets on real files, with the
// change log on; then the tree a live cut leaves must equal the explorer's
// lose state at the end of the same recorded workload, names and contents,
// under each names model.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>

#include "changes/build.h"
#include "changes/change_log.h"
#include "changes/plan.h"
#include "changes/states.h"
#include "support/capture.h"
#include "unsynced/durability.h"

namespace {

// A workload's changes as the front end makes them: ticket, host call.
class live_workload {
public:
    // Holds the owner by reference and the base directory's descriptor; every path a method takes
    // starts with "/" and is resolved against that descriptor through rel.
    live_workload(durability &owner, int base_fd) : owner_(owner), base_(base_fd) {}

    void create(const std::string &path)
    {
        // Each name change opens its ticket first and hands the host call to make, which receives
        // 0 or a negative errno; NAME_CREATE carries a single path, so the second one is null.
        durability::name_change ticket(owner_, NAME_CREATE, rel(path), nullptr, "f",
                                       {"creat", path.c_str(), 1});
        ticket.make([&] {
            // O_EXCL makes creating a name that already exists fail with -EEXIST instead of
            // truncating it; on success, close's 0 is the result.
            const int fd = openat(base_, rel(path), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            return fd == -1 ? -errno : close(fd);
        });
    }
    void link(const std::string &from, const std::string &to)
    {
        durability::name_change ticket(owner_, NAME_CREATE, rel(to), nullptr, "f",
                                       {"link", to.c_str(), 1});
        ticket.make([&] { return linkat(base_, rel(from), base_, rel(to), 0) == 0 ? 0 : -errno; });
    }
    void rename(const std::string &from, const std::string &to)
    {
        durability::name_change ticket(owner_, NAME_RENAME, rel(from), rel(to), "f",
                                       {"rename", from.c_str(), 1});
        ticket.make([&] { return renameat(base_, rel(from), base_, rel(to)) == 0 ? 0 : -errno; });
    }
    void unlink(const std::string &path)
    {
        durability::name_change ticket(owner_, NAME_UNLINK, rel(path), nullptr, "f",
                                       {"unlink", path.c_str(), 1});
        ticket.make([&] { return unlinkat(base_, rel(path), 0) == 0 ? 0 : -errno; });
    }
    void write(const std::string &path, uint64_t offset, const std::string &bytes)
    {
        // A file the workload has already unlinked or renamed away cannot be opened; then no
        // ticket is opened and nothing is written.
        const int fd = openat(base_, rel(path), O_WRONLY | O_CLOEXEC);
        if (fd == -1)
            return;
        {
            // The inner block ends the ticket while fd is still open, and close comes only after
            // it.
            durability::data_change ticket(owner_, "f", true, {"write", path.c_str(), 1});
            // The bytes are written only when before_write returns 0; for any other result the
            // pwrite is skipped.
            if (ticket.before_write(fd, offset, bytes.size()) == 0) {
                EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                          static_cast<ssize_t>(bytes.size()));
            }
        }
        close(fd);
    }
    void truncate(const std::string &path, uint64_t size)
    {
        const int fd = openat(base_, rel(path), O_WRONLY | O_CLOEXEC);
        if (fd == -1)
            return;
        {
            durability::data_change ticket(owner_, "f", true, {"truncate", path.c_str(), 1});
            if (ticket.before_resize(fd, size) == 0) {
                EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
            }
        }
        close(fd);
    }
    void fsync_file(const std::string &path)
    {
        const int fd = openat(base_, rel(path), O_RDONLY | O_CLOEXEC);
        if (fd == -1)
            return;
        {
            durability::sync ticket(owner_, {"fsync", path.c_str(), 1});
            // file_synced is reported only when the ticket was not refused and the host fsync
            // succeeded; a failed fsync reports nothing.
            if (ticket.refused() == 0 && fsync(fd) == 0)
                ticket.file_synced(fd);
        }
        close(fd);
    }
    void fsync_dir(const std::string &path)
    {
        // Only "/" and "/d" are passed here; both exist before the workload, and no generated step
        // removes a directory.
        const int fd = openat(base_, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        {
            durability::sync ticket(owner_, {"fsyncdir", path.c_str(), 1});
            if (ticket.refused() == 0 && fsync(fd) == 0)
                ticket.directory_synced(fd);
        }
        close(fd);
    }
    void sync_all() { owner_.sync_all(); }

private:
    // Turns a workload path into one relative to base_, so "/d/c" becomes "d/c" and "/" becomes
    // "."; the pointer lives only as long as the string passed in.
    static const char *rel(const std::string &path) { return path == "/" ? "." : path.c_str() + 1; }
    durability &owner_;
    int base_;
};

// Every entry below dir but the name record's own, with each file's content.
std::map<std::string, std::string> tree_of(const std::string &dir)
{
    std::map<std::string, std::string> tree;
    for (auto it = std::filesystem::recursive_directory_iterator(dir);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        // Keys are relative to dir with a leading slash: for dir "/tmp/x", the file "/tmp/x/d/c"
        // becomes "/d/c", the same key in both trees being compared.
        const std::string path = it->path().string().substr(dir.size());
        if (path == std::string("/") + NAMES_HIDDEN_DIR) {
            // Skips the name record's directory and everything under it, so only the workload's
            // own entries are compared.
            it.disable_recursion_pending();
            continue;
        }
        // Directories map to "<dir>", so an empty directory still appears and differs from a file.
        tree[path] = it->is_directory() ? "<dir>" : read_file(it->path().string());
    }
    return tree;
}

// One generated workload, seed by seed: a step is one change or sync.
void run_generated(live_workload &live, std::mt19937 &random)
{
    const std::vector<std::string> files = {"/a", "/b", "/d/c", "/d/e"};
    // pick draws from the same generator as the steps do, so a seed fixes the whole sequence of
    // steps and their arguments.
    const auto pick = [&](const std::vector<std::string> &from) { return from[random() % from.size()]; };
    for (int step = 0; step < 16; ++step) {
        // Ten outcomes: writes take two of them, so about one step in five is a write; the last
        // outcome calls sync_all one time in three and otherwise syncs a file.
        switch (random() % 10) {
        case 0:
            live.create(pick(files));
            break;
        case 1:
        case 2: {
            // One to 6000 copies of a single letter at an offset below 9000, so a write may start
            // past the end of a file and cross the 4096-byte size given to track; for example,
            // 3000 bytes at offset 2000 cover 2000 to 4999.
            const std::string bytes(1 + random() % 6000, static_cast<char>('a' + random() % 26));
            live.write(pick(files), random() % 9000, bytes);
            break;
        }
        case 3:
            live.truncate(pick(files), random() % 5000);
            break;
        case 4:
            // from and to may be the same name, or a name that does not exist; the host call's
            // errno goes back through make.
            live.rename(pick(files), pick(files));
            break;
        case 5:
            live.link(pick(files), pick(files));
            break;
        case 6:
            live.unlink(pick(files));
            break;
        case 7:
            live.fsync_file(pick(files));
            break;
        case 8:
            live.fsync_dir(random() % 2 ? "/" : "/d");
            break;
        default:
            if (random() % 3 == 0)
                live.sync_all();
            else
                live.fsync_file(pick(files));
            break;
        }
    }
}

// Each model recorded as the rules ask for it, and journal also cut from a
// record kept by synced, as under -control, where a cut names its model.
TEST(Durability, ALiveCutLeavesWhatTheExplorersLoseStateBuilds)
{
    // The first three pairs record and cut under the same model; the last records under
    // NAMES_SYNCED and cuts as NAMES_JOURNAL.
    const std::pair<names_model, names_model> recorded_and_cut[] = {
        {NAMES_SYNCED, NAMES_SYNCED}, {NAMES_JOURNAL, NAMES_JOURNAL},
        {NAMES_DURABLE, NAMES_DURABLE}, {NAMES_SYNCED, NAMES_JOURNAL}};
    for (const auto &pairing : recorded_and_cut)
        for (unsigned seed = 1; seed <= 100; ++seed) {
            const names_model recorded = pairing.first, model = pairing.second;
            SCOPED_TRACE(std::string(names_model_names[recorded]) + " record, " +
                         names_model_names[model] + " cut, workload seed " + std::to_string(seed));
            // Fresh directories for each model and seed: base is the live tree, and work holds the
            // snapshot, the change log and the built state.
            const temp_dir base, work;
            write_file(base / "a", "hello, a");
            ASSERT_EQ(mkdir((base / "d").c_str(), 0755), 0);
            write_file(base / "d/c", std::string(5000, 'c'));
            const std::string snapshot = work / "snapshot";
            // The snapshot and the entries are taken before the owner tracks anything, so the
            // built state starts from the tree as it was before the workload: /a, /d and /d/c.
            ASSERT_EQ(std::system(("cp -a '" + base.path() + "' '" + snapshot + "'").c_str()), 0);
            std::map<std::string, snapshot_entry> entries;
            std::string error;
            ASSERT_TRUE(read_snapshot(base.path(), entries, error)) << error;

            const int base_fd = open(base.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            {
                durability_config config;
                config.base_fd = base_fd;
                config.change_log = work / "log";
                // The owner lives only inside this block, so it is destroyed before base_fd is
                // closed.
                durability owner(config);
                ASSERT_EQ(owner.log_error(), "");
                // Tracking must succeed for both data and names before any change is made.
                const tracking_result tracked = owner.track(4096, recorded);
                ASSERT_EQ(tracked.data, 0);
                ASSERT_EQ(tracked.names, 0);
                live_workload live(owner, base_fd);
                std::mt19937 random(seed);
                run_generated(live, random);
                // The cut comes after the last generated step and runs inside capture; the
                // callback it is given always returns 99.
                capture([&] { owner.cut({4096, 0, model}, [] { return uint64_t{99}; }); });
            }
            close(base_fd);

            std::vector<change> log;
            // The log read back is the one the owner wrote to work/log during the run.
            ASSERT_TRUE(read_change_log(work / "log", log, error)) << error;
            const history h(entries, log, model);
            // One point per change plus one; with 5 changes in h, the points are 0 to 5.
            std::vector<std::size_t> points(h.size() + 1);
            std::iota(points.begin(), points.end(), 0);
            const state_space space(h, points, state_settings{});
            // A lose state at point h.size() is the one taken after every recorded change, which
            // the live cut must match.
            const crash_state lose{STATE_LOSE, h.size(), 0, 0, 0};
            ASSERT_TRUE(build_state(h, plan_of(h, space, lose, 0, 4096), snapshot, work / "state", error))
                << error;
            // Both trees leave out the name record's directory, so only names, directories and
            // file contents are compared.
            EXPECT_EQ(tree_of(base.path()), tree_of(work / "state"));
        }
}

}  // namespace
