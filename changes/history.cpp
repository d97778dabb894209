// Resolving a log against its snapshot, and when each change became durable.
#include "history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "paths.h"

bool is_data(const change &entry)
{
    return entry.kind == CHANGE_DATA;
}

bool is_name(const change &entry)
{
    return entry.kind == CHANGE_CREATE || entry.kind == CHANGE_LINK || entry.kind == CHANGE_UNLINK ||
           entry.kind == CHANGE_RMDIR || entry.kind == CHANGE_RENAME;
}

bool is_attribute(const change &entry)
{
    return entry.kind == CHANGE_ATTR || entry.kind == CHANGE_XATTR;
}

bool is_lost_by_a_cut(const change &entry)
{
    // True for every kind except the syncs and the overflow record.
    return is_data(entry) || is_name(entry) || is_attribute(entry);
}

bool is_sync(const change &entry)
{
    return entry.kind == CHANGE_SYNC_FILE || entry.kind == CHANGE_SYNC_DIR ||
           entry.kind == CHANGE_SYNC_ALL || entry.kind == CHANGE_SYNC_RANGE;
}

namespace {

// Moves from and everything below it to to, over whatever was there.
void move_names(std::map<std::string, uint64_t> &names, const std::string &from,
                const std::string &to, uint64_t number)
{
    // Whatever stood at to, and everything below it, is dropped first, so the move replaces it.
    for (auto it = names.begin(); it != names.end();)
        it = it->first == to || below(it->first, to) ? names.erase(it) : std::next(it);
    std::vector<std::pair<std::string, uint64_t>> moved;
    for (auto it = names.begin(); it != names.end();) {
        if (it->first == from || below(it->first, from)) {
            moved.emplace_back(to + it->first.substr(from.size()), it->second);
            it = names.erase(it);
        } else {
            ++it;
        }
    }
    names.insert(moved.begin(), moved.end());
    // to ends naming number, even when from was not among the names.
    names[to] = number;
}

}  // namespace

bool read_snapshot(const std::string &dir, std::map<std::string, snapshot_entry> &entries,
                   std::string &error)
{
    const auto add = [&](const std::string &path, const std::string &at) {
        struct stat st;
        // lstat describes a symbolic link itself rather than what it points to.
        if (lstat(at.c_str(), &st) != 0) {
            error = at + ": cannot be read";
            return false;
        }
        snapshot_entry entry;
        entry.ino = static_cast<uint64_t>(st.st_ino);
        entry.mode = st.st_mode;
        entry.size = static_cast<uint64_t>(st.st_size);
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
        if (S_ISLNK(st.st_mode)) {
            char text[4096];
            // Link text is read up to 4096 bytes. A failed read leaves the target empty.
            const ssize_t got = readlink(at.c_str(), text, sizeof text);
            entry.target.assign(text, got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        entries[path] = entry;
        return true;
    };
    if (!add("/", dir))
        return false;
    std::error_code failed;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, failed);
         !failed && it != std::filesystem::recursive_directory_iterator(); it.increment(failed))
        if (!add(it->path().string().substr(dir.size()), it->path().string()))
            return false;
    if (failed)
        error = dir + ": " + failed.message();
    return !failed;
}

history::history(const std::map<std::string, snapshot_entry> &entries, std::vector<change> changes,
                 names_model model)
    : model_(model)
{
    std::map<uint64_t, uint64_t> sizes;
    for (const auto &[path, entry] : entries) {
        // Names sharing an inode (hard links) share a number. The file keeps the first path in map
        // order as its snapshot path.
        const bool known = by_inode_.count(entry.ino) != 0;
        const uint64_t number = number_for(entry.ino, false);
        start_names_[path] = number;
        if (!known) {
            files_[number] = {entry.mode, entry.target, path, entry.uid, entry.gid};
            sizes[number] = entry.size;
        }
    }
    // Names are replayed on a copy, so start_names_ keeps the snapshot's.
    std::map<std::string, uint64_t> names = start_names_;
    // Counts each (op, path) pair from 1, so the third "write" of "/f" gets ordinal 3.
    std::map<std::pair<std::string, std::string>, unsigned> ordinals;
    for (change &logged : changes) {
        // Changes after an overflow record are not resolved.
        if (logged.kind == CHANGE_OVERFLOW)
            break;
        resolved_change resolved;
        resolved.ordinal = ++ordinals[{logged.op, logged.path}];
        switch (logged.kind) {
        case CHANGE_CREATE:
            // A create always takes a fresh number, even when the host reused an inode, and later
            // changes of that inode resolve to it.
            resolved.file = number_for(logged.ino, true);
            files_[resolved.file] = {logged.mode, logged.target, "", logged.uid, logged.gid};
            sizes[resolved.file] = 0;
            names[logged.path] = resolved.file;
            break;
        case CHANGE_LINK:
            resolved.file = number_for(logged.ino, false);
            names[logged.path] = resolved.file;
            break;
        case CHANGE_RENAME: {
            const auto found = names.find(logged.path);
            // A rename resolves its file by its current name and falls back to the inode.
            resolved.file = found != names.end() ? found->second : number_for(logged.ino, false);
            move_names(names, logged.path, logged.target, resolved.file);
            break;
        }
        case CHANGE_UNLINK:
        case CHANGE_RMDIR: {
            const auto found = names.find(logged.path);
            if (found != names.end()) {
                resolved.file = found->second;
                names.erase(found);
            }
            break;
        }
        case CHANGE_DATA: {
            resolved.file = number_for(logged.ino, false);
            uint64_t &size = sizes[resolved.file];
            // size_before is the file's size just before this change. A 100-byte file written with
            // 50 bytes at 80 becomes 130. A resize then replaces the size outright.
            resolved.size_before = size;
            if (logged.has_bytes)
                size = std::max<uint64_t>(size, logged.offset + logged.bytes.size());
            if (logged.has_size)
                size = logged.size;
            break;
        }
        case CHANGE_ATTR:
        case CHANGE_XATTR: {
            const auto found = names.find(logged.path);
            resolved.file = found != names.end() ? found->second : number_for(logged.ino, false);
            break;
        }
        // A sync of everything has no file and keeps the default.
        case CHANGE_SYNC_ALL:
            break;
        default:
            resolved.file = number_for(logged.ino, false);
            break;
        }
        if (is_name(logged)) {
            // A change of names notes its directory, plus the target's directory for a rename
            // across directories. Each is resolved to a number after the change, or to 0 when no
            // name holds it.
            resolved.dir_paths.push_back(parent_of(logged.path));
            if (logged.kind == CHANGE_RENAME && parent_of(logged.target) != parent_of(logged.path))
                resolved.dir_paths.push_back(parent_of(logged.target));
            for (const std::string &dir : resolved.dir_paths) {
                const auto found = names.find(dir);
                resolved.dirs.push_back(found != names.end() ? found->second : 0);
            }
        }
        resolved.logged = std::move(logged);
        changes_.push_back(std::move(resolved));
    }
    // acknowledged_ has one entry more than the changes. Entry k is the running maximum of the
    // first k acks, so acks 0, 5, 3 give 0, 0, 5, 5.
    acknowledged_.push_back(0);
    for (const resolved_change &made : changes_)
        acknowledged_.push_back(std::max(acknowledged_.back(), made.logged.ack));
    // Runs only after changes_ is complete, since it looks at later changes.
    settle_durability();
}

uint64_t history::number_for(uint64_t ino, bool fresh)
{
    const auto found = by_inode_.find(ino);
    // A fresh request, or an unknown inode, gets a new number, and the inode is remapped to it.
    if (found != by_inode_.end() && !fresh)
        return found->second;
    const uint64_t number = next_number_++;
    by_inode_[ino] = number;
    // A file first met here is taken as a regular 0644 file with no snapshot path, until a create
    // overwrites that.
    if (files_.count(number) == 0)
        files_[number] = {S_IFREG | 0644, "", ""};
    return number;
}

// Backwards, keeping the next sync of each file and directory: a change of
// data is durable after the next sync of its file (fsync, a covering
// sync_file_range, or a sync of everything); a change of attributes after
// the next fsync of its file or, as the model says, any sync or at once; a
// change of names as the model says, and with every later change of names
// of one of its directories that became durable before (a directory's
// entries are written in order).
void history::settle_durability()
{
    std::map<uint64_t, std::size_t> next_file_sync, next_dir_sync, next_dir_durable;
    std::map<uint64_t, std::vector<std::size_t>> range_syncs;  // newest first
    std::size_t next_all = NEVER, next_any = NEVER;
    const auto next_of = [](const std::map<uint64_t, std::size_t> &next, uint64_t key) {
        const auto found = next.find(key);
        return found != next.end() ? found->second : NEVER;
    };
    // Walking backwards means each map holds, for a change at i, the nearest later sync. A sync at
    // i is recorded before the change at i is classified, but a sync is never one of the classes
    // below.
    for (std::size_t i = changes_.size(); i-- > 0;) {
        resolved_change &current = changes_[i];
        const change &logged = current.logged;
        switch (logged.kind) {
        case CHANGE_SYNC_FILE:
            next_file_sync[current.file] = i;
            // File and directory fsyncs and syncs of everything count for next_any, but range
            // syncs do not.
            next_any = i;
            break;
        case CHANGE_SYNC_DIR:
            next_dir_sync[current.file] = i;
            next_any = i;
            break;
        case CHANGE_SYNC_ALL:
            next_all = next_any = i;
            break;
        case CHANGE_SYNC_RANGE:
            // Pushed while walking backwards, so the vector holds the newest first and its reverse
            // starts with the nearest.
            range_syncs[current.file].push_back(i);
            break;
        default:
            break;
        }
        if (is_data(logged)) {
            std::size_t by = std::min(next_of(next_file_sync, current.file), next_all);
            const auto ranges = range_syncs.find(current.file);
            if (ranges != range_syncs.end() && logged.has_bytes && !logged.has_size)
                for (auto it = ranges->second.rbegin(); it != ranges->second.rend() && *it < by; ++it) {
                    const change &sync = changes_[*it].logged;
                    if (sync.offset <= logged.offset &&
                        (sync.length == 0 ||
                         sync.offset + sync.length >= logged.offset + logged.bytes.size())) {
                        by = *it;
                        break;
                    }
                }
            current.durable_after = by;
        } else if (is_attribute(logged)) {
            std::size_t by = std::min(next_of(next_file_sync, current.file), next_all);
            // NAMES_DURABLE makes the change durable at once. NAMES_JOURNAL waits for the next
            // sync of any kind.
            if (model_ == NAMES_DURABLE)
                by = i;
            else if (model_ == NAMES_JOURNAL)
                by = next_any;
            current.durable_after = by;
        } else if (is_name(logged)) {
            // Otherwise only a sync of everything makes a change of names durable.
            std::size_t by = next_all;
            if (model_ == NAMES_DURABLE)
                by = i;
            else if (model_ == NAMES_JOURNAL)
                by = next_any;
            // A change of names is durable sooner after an fsync of one of its directories, or
            // when a later change of names in that directory is.
            for (const uint64_t dir : current.dirs)
                by = std::min({by, next_of(next_dir_sync, dir), next_of(next_dir_durable, dir)});
            current.durable_after = by;
            for (const uint64_t dir : current.dirs)
                next_dir_durable[dir] = std::min(next_of(next_dir_durable, dir), by);
        }
    }
}

std::string history::describe(std::size_t index) const
{
    const resolved_change &current = changes_[index];
    // For example, "write #3 of /f".
    return current.logged.op + " #" + std::to_string(current.ordinal) + " of " + current.logged.path;
}
