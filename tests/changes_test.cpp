// Crash states against a model of what each kind allows: generated
// workloads of creates, writes, truncates, renames, unlinks and syncs are
// logged as the daemon logs them; every state the space enumerates must be
// one the model allows, every state the model allows must be enumerated,
// and each built state must hold exactly what the model's subset of changes
// leaves. Then the log's own round trip, and shards that cover the choice.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "changes/build.h"
#include "changes/plan.h"
#include "changes/states.h"
#include "changes/why.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory made by mkdtemp under /tmp, removed with everything in it when the object is
// destroyed.
struct temp {
    std::string path;
    temp()
    {
        char name[] = "/tmp/changes_test.XXXXXX";
        // mkdtemp replaces the Xs in name in place and creates the directory.
        path = mkdtemp(name);
    }
    ~temp() { fs::remove_all(path); }
};

// A generated workload: the log, and for each change the model's view (its
// inode and the directory it changed).
struct workload {
    // The snapshot's starting entries, keyed by path: root, /d and /a with its 5 bytes.
    std::map<std::string, snapshot_entry> entries;
    std::vector<change> log;
};

// Inode numbers of / and /d. A directory sync names its directory by one of these, and the
// snapshot entries use the same numbers.
constexpr uint64_t DIR_INO = 2, SUB_INO = 3;

// Writes the snapshot to disk, with directory /d and file /a holding "hello", and returns up to 14
// changes. names follows the namespace as the log changes it, so every change after a create
// refers to a path that exists at that step.
workload generate(std::mt19937 &random, const std::string &snapshot)
{
    workload w;
    w.entries["/"] = {DIR_INO, S_IFDIR | 0755, 0, ""};
    w.entries["/d"] = {SUB_INO, S_IFDIR | 0755, 0, ""};
    w.entries["/a"] = {10, S_IFREG | 0644, 5, ""};
    fs::create_directories(snapshot + "/d");
    std::ofstream(snapshot + "/a") << "hello";
    std::map<std::string, uint64_t> names = {{"/a", 10}};
    // New files get inodes from 20 upward, clear of the snapshot's 2, 3 and 10.
    uint64_t next_ino = 20;
    const std::vector<std::string> paths = {"/a", "/b", "/d/c", "/d/e"};
    const auto pick = [&](const std::vector<std::string> &from) {
        return from[random() % from.size()];
    };
    const auto existing = [&] {
        std::vector<std::string> present;
        for (const auto &[path, ino] : names)
            present.push_back(path);
        return present;
    };
    // Each step either appends one change or is dropped by continue (a create onto a taken path,
    // or a rename onto itself), so a log can hold fewer than 14 changes.
    for (int step = 0; step < 14; ++step) {
        change c;
        c.pid = 1;
        // 0 creates (and so does any step when nothing exists), 1–2 write, 3 truncates, 4 renames,
        // 5 unlinks, 6 fsyncs a file, 7 syncs a directory or everything, 8 chmods and 9 chowns.
        const auto what = static_cast<unsigned>(random() % 10);
        if (names.empty() || what == 0) {
            const std::string path = pick(paths);
            if (names.count(path) != 0)
                continue;
            c.kind = CHANGE_CREATE;
            c.op = "creat";
            c.path = path;
            c.ino = next_ino++;
            c.mode = S_IFREG | 0644;
            names[path] = c.ino;
        } else if (what <= 2) {
            c.path = pick(existing());
            c.kind = CHANGE_DATA;
            c.op = "write";
            c.ino = names[c.path];
            c.has_bytes = true;
            // An offset up to 5999 and a length up to 5000 let a write start past the end of the
            // file and cross the 4096-byte piece boundary the tests tear at.
            c.offset = random() % 6000;
            c.bytes.assign(1 + random() % 5000, static_cast<char>('a' + random() % 26));
        } else if (what == 3) {
            c.path = pick(existing());
            c.kind = CHANGE_DATA;
            c.op = "truncate";
            c.ino = names[c.path];
            c.has_size = true;
            c.size = random() % 3000;
        } else if (what == 4) {
            c.path = pick(existing());
            // The target may already exist. names[c.target] then simply takes the new inode,
            // replacing the old name.
            c.target = pick(paths);
            if (c.target == c.path)
                continue;
            c.kind = CHANGE_RENAME;
            c.op = "rename";
            c.ino = names[c.path];
            names.erase(c.path);
            names[c.target] = c.ino;
        } else if (what == 8 || what == 9) {
            c.path = pick(existing());
            c.kind = CHANGE_ATTR;
            c.op = what == 8 ? "chmod" : "chown";
            c.ino = names[c.path];
            // For chmod the mode is 0400 + 0111·k with k from 0 to 3, giving 0400, 0511, 0622 or
            // 0733. chown leaves 0644.
            c.mode = S_IFREG | (what == 8 ? 0400u + 0111u * static_cast<unsigned>(random() % 4) : 0644u);
            // chown gives uid and gid 1000–1002, and chmod leaves both at 0.
            c.uid = c.gid = what == 9 ? 1000 + static_cast<uint32_t>(random() % 3) : 0;
        } else if (what == 5) {
            c.path = pick(existing());
            // No inode is set for an unlink. The model's leaves only erases the name.
            c.kind = CHANGE_UNLINK;
            c.op = "unlink";
            names.erase(c.path);
        } else if (what == 6) {
            c.path = pick(existing());
            c.kind = CHANGE_SYNC_FILE;
            c.op = "fsync";
            c.ino = names[c.path];
        } else {
            const bool sub = random() % 2;
            // One directory-sync step in four syncs everything. Otherwise it is an fsyncdir of /
            // or /d, carrying that directory's inode.
            c.kind = random() % 4 == 0 ? CHANGE_SYNC_ALL : CHANGE_SYNC_DIR;
            c.op = c.kind == CHANGE_SYNC_ALL ? "sync" : "fsyncdir";
            c.path = sub ? "/d" : "/";
            c.ino = sub ? SUB_INO : DIR_INO;
        }
        w.log.push_back(c);
    }
    return w;
}

std::string parent(const std::string &path)
{
    // For example, "/a" has its last slash at 0 and gives "/", while "/d/c" gives "/d".
    return path.rfind('/') == 0 ? "/" : path.substr(0, path.rfind('/'));
}

// A file's mode and owner, as the model and the trees name them.
std::string described(unsigned mode, const std::string &owner)
{
    char text[32];
    // Octal mode and owner, such as 0644 and "0" giving "644 0". Both the model and read_tree
    // compare files in this form.
    snprintf(text, sizeof text, "%o %s", mode, owner.c_str());
    return text;
}

unsigned inode_mode(const std::map<uint64_t, std::string> &inode, uint64_t ino)
{
    // stoul in base 8 stops at the space, reading back the mode part of described. An inode never
    // chmodded or chowned counts as 0644.
    return inode.count(ino) ? static_cast<unsigned>(std::stoul(inode.at(ino), nullptr, 8)) : 0644;
}

std::string inode_owner(const std::map<uint64_t, std::string> &inode, uint64_t ino)
{
    // The owner is the text after the space, and "0" when the inode was never changed.
    return inode.count(ino) ? inode.at(ino).substr(inode.at(ino).find(' ') + 1) : "0";
}

// The model: which changes a state of each kind holds, from the log alone.
struct model {
    // A reference only: the log must outlive the model.
    const std::vector<change> &log;
    // Chooses which durability and reordering rules durable and reorderable apply.
    names_model names_by = NAMES_SYNCED;
    bool names_or_data(std::size_t j) const
    {
        // The changes a state can drop: data, names and attributes. Syncs never count.
        return is_data(log[j]) || is_name(log[j]) || log[j].kind == CHANGE_ATTR;
    }
    // Ordered by a journal: names and attributes.
    bool metadata(std::size_t j) const { return is_name(log[j]) || log[j].kind == CHANGE_ATTR; }
    // Under synced: a sync of everything, of the data's file, or of a
    // directory the change of names changed; a change of names is durable
    // too when a later one of the same directory is. Under journal, a
    // change of names is durable with any later sync (the journal commits).
    // Which change a reorder state may lose at point: one not durable there
    // with a later change of data or names kept; under journal, a change of
    // names only behind changes of data (the journal keeps names in order).
    bool reorderable(std::size_t j, std::size_t point) const
    {
        // A change already made durable by a sync before point can't be lost at point.
        if (!names_or_data(j) || durable(j, point))
            return false;
        bool later = false, later_name = false, later_data = false;
        // Only changes before point are looked at, since a state at point holds log[0..point).
        for (std::size_t k = j + 1; k < point; ++k) {
            later = later || names_or_data(k);
            later_name = later_name || metadata(k);
            later_data = later_data || is_data(log[k]);
        }
        // Under a journal, metadata reorders only behind later data and never past later metadata.
        // For example, a rename followed by a write is reorderable, while a rename followed by a
        // create is not.
        if (names_by == NAMES_JOURNAL && metadata(j))
            return later_data && !later_name;
        return later;
    }
    // Looks for a sync after j and before point that covers change j.
    bool durable(std::size_t j, std::size_t point) const
    {
        const change &c = log[j];
        for (std::size_t s = j + 1; s < point; ++s) {
            const change &sync = log[s];
            // A sync of everything covers every change before it.
            if (sync.kind == CHANGE_SYNC_ALL)
                return true;
            // Under a journal, any sync at all commits an earlier name or attribute change.
            if (names_by == NAMES_JOURNAL && metadata(j) && is_sync(sync))
                return true;
            // An fsync of the same inode covers both attribute changes and data changes.
            if (c.kind == CHANGE_ATTR && sync.kind == CHANGE_SYNC_FILE && sync.ino == c.ino)
                return true;
            if (is_data(c) && sync.kind == CHANGE_SYNC_FILE && sync.ino == c.ino)
                return true;
            // A name change is covered by an fsyncdir of its parent, or of the parent of a
            // rename's target.
            if (is_name(c) && sync.kind == CHANGE_SYNC_DIR &&
                (sync.path == parent(c.path) ||
                 (c.kind == CHANGE_RENAME && sync.path == parent(c.target))))
                return true;
            // A later name change that shares a directory with this one, and is itself durable at
            // point, carries this one along. For example, create /d/c, unlink /d/e, fsyncdir /d:
            // the unlink is covered by the sync, so the create is too. The recursion ends because
            // s always exceeds j.
            if (is_name(c) && is_name(sync) &&
                (parent(sync.path) == parent(c.path) ||
                 (sync.kind == CHANGE_RENAME && parent(sync.target) == parent(c.path)) ||
                 (c.kind == CHANGE_RENAME && (parent(sync.path) == parent(c.target) ||
                                              (sync.kind == CHANGE_RENAME &&
                                               parent(sync.target) == parent(c.target))))) &&
                durable(s, point))
                return true;
        }
        return false;
    }
    // What a subset of changes leaves: path to content ("<dir>" for a
    // directory), a torn write as its first bytes.
    std::map<std::string, std::string> leaves(const std::vector<bool> &made, std::size_t torn,
                                              uint64_t torn_end, bool grown) const
    {
        // Replays from the same start generate builds (/a as inode 10 holding "hello"), so it fits
        // only logs from generate.
        std::map<std::string, uint64_t> names = {{"/a", 10}};
        std::map<uint64_t, std::string> content = {{10, "hello"}};
        std::map<uint64_t, std::string> inode;  // mode and owner, when changed
        // When the offset lies past the end, the gap is zero-filled before the bytes are written
        // over it.
        const auto write = [&](uint64_t ino, uint64_t offset, const std::string &bytes) {
            std::string &data = content[ino];
            if (data.size() < offset + bytes.size())
                data.resize(offset + bytes.size(), '\0');
            data.replace(offset, bytes.size(), bytes);
        };
        // made.size() is the state's point, so changes at or after it are never applied.
        for (std::size_t j = 0; j < made.size(); ++j) {
            const change &c = log[j];
            // Applies only the bytes up to torn_end. For example, offset 3500 with one piece gives
            // torn_end 4096, so 596 bytes are kept. The torn check comes before made, so the torn
            // write is handled here whatever made holds.
            if (j == torn && !grown) {
                write(c.ino, c.offset, c.bytes.substr(0, torn_end - c.offset));
            } else if (j == torn) {
                // The size-only tear (pieces 0): the file grows to the write's end, filled with
                // zeros, but none of its bytes land.
                if (content[c.ino].size() < c.offset + c.bytes.size())
                    content[c.ino].resize(c.offset + c.bytes.size(), '\0');
            } else if (!made[j]) {
            } else if (c.kind == CHANGE_CREATE) {
                names[c.path] = c.ino;
            } else if (c.kind == CHANGE_DATA && c.has_bytes) {
                write(c.ino, c.offset, c.bytes);
            } else if (c.kind == CHANGE_DATA) {
                content[c.ino].resize(c.size, '\0');
            } else if (c.kind == CHANGE_RENAME) {
                names.erase(c.path);
                names[c.target] = c.ino;
            } else if (c.kind == CHANGE_UNLINK) {
                names.erase(c.path);
            } else if (c.kind == CHANGE_ATTR && c.op == "chmod") {
                // chmod keeps the permission bits and the existing owner.
                inode[c.ino] = described(c.mode & 07777, inode_owner(inode, c.ino));
            } else if (c.kind == CHANGE_ATTR) {
                // chown keeps the mode and records only the uid, since the trees show no gid.
                inode[c.ino] = described(inode_mode(inode, c.ino), std::to_string(c.uid));
            }
        }
        // /d is never removed by a generated log, so it is always present. Root itself never shows
        // up, matching read_tree, which lists only what lies below dir.
        std::map<std::string, std::string> tree = {{"/d", "<dir>"}};
        for (const auto &[path, ino] : names)
            tree[path] = content[ino] + "|" + (inode.count(ino) ? inode[ino] : described(0644, "0"));
        return tree;
    }
};

std::map<std::string, std::string> read_tree(const std::string &dir)
{
    std::map<std::string, std::string> tree;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        // The path is relative to dir and keeps its leading slash, so keys line up with the
        // model's "/a" and "/d/c".
        const std::string path = entry.path().string().substr(dir.size());
        if (entry.is_directory()) {
            tree[path] = "<dir>";
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            struct stat st;
            // & 07777 strips the file-type bits so the mode matches what the model records.
            lstat(entry.path().c_str(), &st);
            tree[path] = std::string(std::istreambuf_iterator<char>(in), {}) + "|" +
                         described(st.st_mode & 07777, std::to_string(st.st_uid));
        }
    }
    return tree;
}

std::string key(const crash_state &s)
{
    // Identifies a state by kind name, point, change index and pieces. The third aggregate field,
    // which the model's keys always set to 0, is not part of it.
    return std::string(state_kind_names[s.kind]) + " " + std::to_string(s.point) + " " +
           std::to_string(s.change) + " " + std::to_string(s.pieces);
}

// Under synced and under journal, whose rules the model states apart.
TEST(CrashStates, EveryStateIsWhatItsKindAllowsAndEveryAllowedStateIsBuilt)
{
    // Piece size for torn writes, passed both to the space's settings and to plan_of, so the
    // model's piece ends match the built ones.
    constexpr uint64_t TEAR = 4096;
    for (const names_model names : {NAMES_SYNCED, NAMES_JOURNAL})
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(std::string(names_model_names[names]) + ", workload seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const temp snapshot, states;
        const workload w = generate(random, snapshot.path);
        const history h(w.entries, w.log, names);
        const model m{w.log, names};
        // Points 0 through log size: a crash may come before any change, between any two, or after
        // all of them.
        std::vector<std::size_t> points(w.log.size() + 1);
        std::iota(points.begin(), points.end(), 0);
        state_settings settings;
        // most is set far above any count these logs reach, so choose returns every possible state
        // and the sets below can be compared whole.
        settings.most = 1000000;
        settings.tear = TEAR;
        const state_space space(h, points, settings);

        // What the model allows, kind by kind.
        std::set<std::string> allowed;
        for (std::size_t p = 0; p < points.size(); ++p) {
            // Each point allows exactly one lose state and one keep state.
            allowed.insert(key({STATE_LOSE, p, 0, 0, 0}));
            allowed.insert(key({STATE_KEEP, p, 0, 0, 0}));
            for (std::size_t j = 0; j < p; ++j)
                if (m.reorderable(j, p))
                    allowed.insert(key({STATE_REORDER, p, 0, j, 0}));
        }
        for (std::size_t j = 0; j < w.log.size(); ++j) {
            const change &c = w.log[j];
            if (!is_data(c) || !c.has_bytes)
                continue;
            // Finds the last point before j becomes durable. For example, with a write at 2 and
            // its fsync at 5, durable(2, p + 1) first holds at p = 5, a point holding changes 0–4.
            // With no covering sync, p ends at the log's size.
            std::size_t p = j + 1;
            while (p < w.log.size() && !m.durable(j, p + 1))
                ++p;
            const uint64_t end = c.offset + c.bytes.size();
            // Counts the piece boundaries inside the write. For example, offset 3500 with 5000
            // bytes ends at 8500: ends 4096 and 8192 fall short of it, giving pieces 1 and 2. A
            // write within one page has none.
            for (uint32_t pieces = 1; (c.offset / TEAR + pieces) * TEAR < end; ++pieces)
                allowed.insert(key({STATE_TORN, p, 0, j, pieces}));
            // The size-only tear exists only for a write that extends the file past its size
            // before j, and never under a journal.
            if (end > h.at(j).size_before && names != NAMES_JOURNAL)
                allowed.insert(key({STATE_TORN, p, 0, j, 0}));
        }

        std::set<std::string> built;
        std::size_t n = 0;
        for (const crash_state &state : space.choose()) {
            // A failed insert means choose returned the same state twice.
            ASSERT_TRUE(built.insert(key(state)).second) << "twice: " << key(state);
            ASSERT_EQ(allowed.count(key(state)), 1u) << "not allowed: " << key(state);
            const state_plan plan = plan_of(h, space, state, 0, TEAR);
            // Covers the changes before the state's point. Keep and torn states leave all of them
            // made.
            std::vector<bool> made(points[state.point], true);
            std::size_t torn = NEVER;
            uint64_t torn_end = 0;
            for (std::size_t j = 0; j < made.size(); ++j) {
                // A lose state drops every data, name or attribute change that isn't durable at
                // its point.
                if (state.kind == STATE_LOSE)
                    made[j] = !m.names_or_data(j) || m.durable(j, made.size());
                // A reorder state drops only its chosen change.
                if (state.kind == STATE_REORDER)
                    made[j] = j != state.change;
            }
            if (state.kind == STATE_TORN) {
                torn = state.change;
                // The end of the kept pieces, counted from the page holding the write's offset, as
                // in the allowed set above.
                torn_end = (w.log[torn].offset / TEAR + state.pieces) * TEAR;
            }
            const std::string dir = states.path + "/" + std::to_string(n++);
            std::string error;
            ASSERT_TRUE(build_state(h, plan, snapshot.path, dir, error)) << error;
            // pieces == 0 marks the size-only tear. For states that aren't torn, torn stays NEVER,
            // so this flag is ignored.
            EXPECT_EQ(read_tree(dir), m.leaves(made, torn, torn_end, state.pieces == 0))
                << key(state);
            // A state that lost nothing tells so.
            const state_story story = tell(h, plan, state);
            // The story lists a loss exactly when some change was dropped or a write was torn.
            EXPECT_EQ(story.lost.empty(), std::count(made.begin(), made.end(), false) == 0 &&
                                              torn == NEVER)
                << key(state);
        }
        // Together with the per-state check above, this makes the built states equal the allowed
        // ones.
        EXPECT_EQ(built, allowed);
    }
}

TEST(CrashStates, AChoiceHoldsEveryKindAndItsEndsAndShardsCoverIt)
{
    std::mt19937 random(3);
    const temp snapshot;
    workload w;
    // Keeps drawing workloads from the same generator until every kind has more than three
    // possible states, so a choice of 12 can't be forced by scarcity.
    while (true) {
        w = generate(random, snapshot.path);
        const history probe(w.entries, w.log, NAMES_SYNCED);
        std::vector<std::size_t> points(w.log.size() + 1);
        std::iota(points.begin(), points.end(), 0);
        const state_space space(probe, points, state_settings{});
        bool all = true;
        for (int kind = 0; kind < STATE_KIND_COUNT; ++kind)
            all = all && space.possible(static_cast<state_kind>(kind)) > 3;
        if (all)
            break;
    }
    const history h(w.entries, w.log, NAMES_SYNCED);
    std::vector<std::size_t> points(w.log.size() + 1);
    std::iota(points.begin(), points.end(), 0);
    state_settings settings;
    settings.most = 12;
    const state_space space(h, points, settings);
    const std::vector<crash_state> chosen = space.choose();
    // The assertions below expect three of the twelve per kind, including each kind's first state
    // (nth 0) and last state (nth possible − 1).
    ASSERT_EQ(chosen.size(), 12u);
    for (int kind = 0; kind < STATE_KIND_COUNT; ++kind) {
        const auto k = static_cast<state_kind>(kind);
        std::set<std::string> of_kind;
        for (const crash_state &state : chosen)
            if (state.kind == k)
                of_kind.insert(key(state));
        EXPECT_EQ(of_kind.size(), 3u) << state_kind_names[kind];
        EXPECT_EQ(of_kind.count(key(space.nth(k, 0))), 1u);
        EXPECT_EQ(of_kind.count(key(space.nth(k, space.possible(k) - 1))), 1u);
    }
    // Multisets catch a state that appears in two shards, as well as one that appears in none.
    std::multiset<std::string> sharded, whole;
    for (const crash_state &state : chosen)
        whole.insert(key(state));
    for (unsigned i = 1; i <= 5; ++i)
        for (const crash_state &state : shard_of(chosen, i, 5))
            sharded.insert(key(state));
    EXPECT_EQ(sharded, whole);
}

// Hand-made changes for the stories below.
change made(change_kind kind, const char *op, const std::string &path, uint64_t ino)
{
    change c;
    c.kind = kind;
    c.op = op;
    c.path = path;
    c.ino = ino;
    c.mode = S_IFREG | 0644;
    return c;
}

change written(const std::string &path, uint64_t ino, uint64_t offset, std::string bytes)
{
    change c = made(CHANGE_DATA, "write", path, ino);
    c.has_bytes = true;
    c.offset = offset;
    c.bytes = std::move(bytes);
    return c;
}

// A failing state is told by its class, the cause findings group it by,
// and first the sync that would have kept what it lost.
TEST(CrashStates, EachStateIsToldByItsClassCauseAndRemedy)
{
    // Write to a temporary file, rename it over /cfg, then sync the root directory, with no fsync
    // of the file in between.
    const change replace[] = {made(CHANGE_CREATE, "creat", "/cfg.tmp", 20),
                              written("/cfg.tmp", 20, 0, "new"),
                              [] {
                                  change c = made(CHANGE_RENAME, "rename", "/cfg.tmp", 20);
                                  c.target = "/cfg";
                                  return c;
                              }(),
                              made(CHANGE_SYNC_DIR, "fsyncdir", "/", 2)};
    // Each case gives a log, the state to tell, and the expected class, cause and first remedy.
    // The remedies number operations per op from 1, as the expected strings show: the second write
    // is write #2.
    const struct {
        const char *name;
        std::vector<change> log;
        crash_state state;
        finding_class kind;
        std::string cause, remedy;
        names_model model = NAMES_SYNCED;
    } cases[] = {
        {"replaced before its data", {std::begin(replace), std::end(replace)}, {STATE_REORDER, 4, 0, 1, 0},
         FINDING_RENAME_BEFORE_DATA, "write of /cfg.tmp", "fsync of /cfg.tmp before rename #1"},
        {"an unlink of the journal undone",
         {made(CHANGE_UNLINK, "unlink", "/db/x-journal", 11), made(CHANGE_SYNC_FILE, "fsync", "/cfg", 10)},
         {STATE_LOSE, 2, 0, 0, 0}, FINDING_LOST_NAME, "unlink of /db/x-journal",
         "fsync of directory /db after unlink #1 of /db/x-journal"},
        {"a write lost", {written("/cfg", 10, 0, "abc")}, {STATE_LOSE, 1, 0, 0, 0}, FINDING_LOST_DATA,
         "write of /cfg", "fsync of /cfg after write #1"},
        {"the later of two writes kept", {written("/cfg", 10, 0, "abc"), written("/cfg", 10, 3, "def")},
         {STATE_REORDER, 2, 0, 0, 0}, FINDING_REORDERED_WRITES, "write of /cfg", "fsync of /cfg before write #2"},
        {"a write in part", {written("/cfg", 10, 0, std::string(8192, 'x'))}, {STATE_TORN, 1, 0, 0, 1},
         FINDING_TORN_WRITE, "write of /cfg", "fsync of /cfg after write #1"},
        {"an append's size alone", {written("/cfg", 10, 3, std::string(5000, 'x'))}, {STATE_TORN, 1, 0, 0, 0},
         FINDING_SIZE_BEFORE_DATA, "write of /cfg", "fsync of /cfg after write #1"},
        {"everything kept", {written("/cfg", 10, 0, "abc")}, {STATE_KEEP, 1, 0, 0, 0},
         FINDING_EVERYTHING_KEPT, "", ""},
        // A journal commits the rename with the next sync, not the data: of
        // the two writes lost, the renamed one tells first.
        {"an earlier write lost too", [&] {
             std::vector<change> log = {written("/cfg", 10, 0, "abc")};
             log.insert(log.end(), std::begin(replace), std::end(replace) - 1);
             log.push_back(made(CHANGE_SYNC_FILE, "fsync", "/db/x-journal", 11));
             return log;
         }(),
         {STATE_LOSE, 5, 0, 0, 0}, FINDING_RENAME_BEFORE_DATA, "write of /cfg.tmp",
         "fsync of /cfg.tmp before rename #1", NAMES_JOURNAL},
    };
    // The snapshot every case starts from: /cfg (inode 10, 3 bytes) and /db/x-journal (inode 11,
    // empty).
    std::map<std::string, snapshot_entry> entries;
    entries["/"] = {2, S_IFDIR | 0755, 0, ""};
    entries["/db"] = {3, S_IFDIR | 0755, 0, ""};
    entries["/db/x-journal"] = {11, S_IFREG | 0644, 0, ""};
    entries["/cfg"] = {10, S_IFREG | 0644, 3, ""};
    for (const auto &c : cases) {
        const history h(entries, c.log, c.model);
        std::vector<std::size_t> points(c.log.size() + 1);
        std::iota(points.begin(), points.end(), 0);
        const state_space space(h, points, state_settings{});
        // Plans with seed 0 and 4096-byte pieces.
        const state_story story = tell(h, plan_of(h, space, c.state, 0, 4096), c.state);
        EXPECT_EQ(finding_class_names[story.kind], std::string(finding_class_names[c.kind])) << c.name;
        EXPECT_EQ(story.cause, c.cause) << c.name;
        EXPECT_EQ(story.remedy.empty() ? "" : story.remedy.front(), c.remedy) << c.name;
    }
}

// Two writers: b's change began (acknowledgements at 4 bytes) before a's
// (at 10) but finished after it, so the log holds them in the other order.
// A state holds every line acknowledged before any change it holds began,
// and never fewer at a later point.
TEST(CrashStates, AcknowledgementsNeverGoBackWhereChangesFinishOutOfOrder)
{
    std::map<std::string, snapshot_entry> entries;
    entries["/"] = {2, S_IFDIR | 0755, 0, ""};
    std::vector<change> log = {made(CHANGE_CREATE, "creat", "/a1", 20),
                               made(CHANGE_CREATE, "creat", "/b1", 21),
                               made(CHANGE_CREATE, "creat", "/a2", 22),
                               made(CHANGE_SYNC_ALL, "sync", "/", 0)};
    // The acknowledgement count when each change began, assigned in log order.
    const uint64_t began_with[] = {10, 4, 16, 3};
    for (std::size_t i = 0; i < log.size(); ++i)
        log[i].ack = began_with[i];
    const history h(entries, log, NAMES_SYNCED);
    // The value at each point is the largest ack among the changes before it: point 2 holds 10 and
    // 4 and stays at 10, and the sync's 3 leaves point 4 at 16.
    const uint64_t expected[] = {0, 10, 10, 16, 16};
    for (std::size_t point = 0; point <= log.size(); ++point)
        EXPECT_EQ(h.acknowledged_before(point), expected[point]) << "point " << point;
}

// Under a journal, a lose state that keeps some unsynced blocks never keeps
// a block that grows a file behind one it lost: the size goes with the data.
TEST(CrashStates, UnderAJournalAnAppendPersistsAsAPrefix)
{
    std::map<std::string, snapshot_entry> entries;
    entries["/"] = {2, S_IFDIR | 0755, 0, ""};
    entries["/f"] = {10, S_IFREG | 0644, 0, ""};
    // Two 16-page writes, the second appending at 65536, so any page kept from the second lies
    // behind all of the first.
    const std::vector<change> log = {written("/f", 10, 0, std::string(16 * 4096, 'x')),
                                     written("/f", 10, 16 * 4096, std::string(16 * 4096, 'y'))};
    bool gaps_elsewhere = false;
    for (const names_model names : {NAMES_JOURNAL, NAMES_SYNCED}) {
        const history h(entries, log, names);
        const std::vector<std::size_t> points = {0, 1, 2};
        state_settings settings;
        settings.persist = {50};
        const state_space space(h, points, settings);
        for (uint64_t seed = 0; seed < 20; ++seed) {
            const state_plan plan = plan_of(h, space, {STATE_LOSE, 2, 50, 0, 0}, seed, 4096);
            // Collects every kept byte range across all changes, sorted by start.
            std::vector<std::pair<uint64_t, uint64_t>> kept;
            for (const auto &[change_index, ranges] : plan.ranges)
                kept.insert(kept.end(), ranges.begin(), ranges.end());
            std::sort(kept.begin(), kept.end());
            // A prefix starts at byte 0 with each range ending exactly where the next begins.
            // Nothing kept counts as a prefix too.
            const bool prefix = kept.empty() || (kept.front().first == 0 &&
                                                 std::adjacent_find(kept.begin(), kept.end(),
                                                                    [](auto a, auto b) {
                                                                        return a.second != b.first;
                                                                    }) == kept.end());
            if (names == NAMES_JOURNAL)
                EXPECT_TRUE(prefix) << "seed " << seed;
            else
                gaps_elsewhere = gaps_elsewhere || !prefix;
        }
    }
    // If the synced model never left a gap, the journal's prefix result would prove nothing.
    EXPECT_TRUE(gaps_elsewhere) << "no seed kept a block behind a lost one: the test shows nothing";
}

// One write system call is one change however many pieces the kernel cut
// it into; two calls are two however alike. Each row: pieces as (thread,
// file, offset, bytes, call's bytes), and the changes read back as
// "thread:offset+length".
TEST(ChangeLog, PiecesOfOneWriteCallAreOneChange)
{
    struct piece {
        int32_t tid;
        uint64_t ino, offset, length, call;
    };
    const struct {
        const char *name;
        std::vector<piece> log;
        std::vector<std::string> read;
    } cases[] = {
        {"a call cut at a page and past the largest request, another thread between",
         {{5, 1, 3500, 596, 300000}, {6, 2, 0, 10, 10}, {5, 1, 4096, 131072, 300000},
          {5, 1, 135168, 168332, 300000}},
         {"6:0+10", "5:3500+300000"}},
        {"two calls of the same size, one after the other", {{5, 1, 0, 100, 100}, {5, 1, 100, 100, 100}},
         {"5:0+100", "5:100+100"}},
        {"a thread's next piece elsewhere ends its call", {{5, 1, 3500, 596, 1000}, {5, 2, 4096, 404, 404}},
         {"5:3500+596", "5:4096+404"}},
        {"no call known (a write-back)", {{0, 1, 0, 4096, 0}, {0, 1, 4096, 4096, 0}},
         {"0:0+4096", "0:4096+4096"}},
        {"pieces never grow past their call", {{5, 1, 0, 596, 1000}, {5, 1, 596, 4096, 1000}},
         {"5:0+596", "5:596+4096"}},
    };
    for (const auto &c : cases) {
        std::vector<change> log;
        uint64_t ack = 0;
        for (const piece &p : c.log) {
            change entry = written("/f", p.ino, p.offset, std::string(p.length, 'x'));
            entry.pid = p.tid;
            entry.call_bytes = p.call;
            // Pieces are acknowledged 1, 2, 3, … in log order, so a joined change's ack shows
            // which piece it took.
            entry.ack = ++ack;
            log.push_back(entry);
        }
        join_split_writes(log);
        std::vector<std::string> read;
        for (const change &entry : log)
            read.push_back(std::to_string(entry.pid) + ":" + std::to_string(entry.offset) + "+" +
                           std::to_string(entry.bytes.size()));
        EXPECT_EQ(read, c.read) << c.name;
        // A joined call began with its first piece.
        if (std::string(c.name).find("page") != std::string::npos) {
            // The joined call is last in the log but keeps ack 1, the ack of its first piece.
            EXPECT_EQ(log.back().ack, 1u);
        }
    }
}

TEST(ChangeLog, WhatIsAppendedIsReadBackAndTheBoundEndsIt)
{
    const temp dir;
    const std::string path = dir.path + "/log";
    std::string error;
    {
        // A log bounded at 200, with a second path for acknowledgements. The inner scope closes it
        // before it is read back.
        change_log log(path, dir.path + "/ack", 200, error);
        ASSERT_EQ(error, "");
        change first;
        first.op = "write";
        first.path = "/x";
        // Three bytes with an embedded NUL check that bytes round-trip intact.
        first.bytes = std::string("a\0b", 3);
        first.has_bytes = true;
        first.offset = 7;
        log.append(change(first));
        change big;
        big.bytes.assign(500, 'z');
        // 500 bytes pass the 200 bound, and what reads back in its place is an overflow entry.
        log.append(std::move(big));
        log.append(change(first));  // past the bound: nothing
    }
    std::vector<change> read;
    ASSERT_TRUE(read_change_log(path, read, error)) << error;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].bytes, std::string("a\0b", 3));
    EXPECT_EQ(read[0].offset, 7u);
    EXPECT_EQ(read[0].path, "/x");
    EXPECT_EQ(read[1].kind, CHANGE_OVERFLOW);
    // count_changes agrees with the two entries read: the write and the overflow.
    EXPECT_EQ(count_changes(path), 2u);
    // Cutting the file to 20 bytes makes reading fail.
    truncate(path.c_str(), 20);
    read.clear();
    EXPECT_FALSE(read_change_log(path, read, error));
}

}  // namespace
