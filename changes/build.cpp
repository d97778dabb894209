// Making a crash state's directory.
#include "build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "paths.h"

namespace {

// Removes path and every name below() counts as under it. The erase returns the next iterator, so
// the walk goes on safely.
void erase_tree(std::map<std::string, uint64_t> &names, const std::string &path)
{
    for (auto it = names.begin(); it != names.end();)
        it = it->first == path || below(it->first, path) ? names.erase(it) : std::next(it);
}

// The names the state holds: the snapshot's, with the changes of names the
// plan makes.
std::map<std::string, uint64_t> names_of(const history &h, const state_plan &plan)
{
    // Starts from the snapshot's names and replays only the changes before plan.until that
    // plan.made marks as made. The other changes leave the names as they were.
    std::map<std::string, uint64_t> names = h.start_names();
    for (std::size_t j = 0; j < plan.until; ++j) {
        const resolved_change &current = h.at(j);
        const change &logged = current.logged;
        if (!plan.made[j] || !is_name(logged))
            continue;
        switch (logged.kind) {
        case CHANGE_CREATE:
        case CHANGE_LINK:
            // A made name binds path to the number history resolved for it. A name already bound
            // there is replaced.
            names[logged.path] = current.file;
            break;
        case CHANGE_UNLINK:
        case CHANGE_RMDIR:
            // Removing a directory or a name also drops every name kept below it. A child never
            // outlives its parent in the map.
            erase_tree(names, logged.path);
            break;
        case CHANGE_RENAME: {
            // A rename replaces whatever stood at target, subtree included, before moving path's
            // subtree there. For example, "/a" moved to "/b" turns "/a/x" into "/b" + "/x", which
            // is "/b/x".
            erase_tree(names, logged.target);
            std::vector<std::pair<std::string, uint64_t>> moved;
            for (auto it = names.begin(); it != names.end();) {
                if (it->first == logged.path || below(it->first, logged.path)) {
                    moved.emplace_back(logged.target + it->first.substr(logged.path.size()),
                                       it->second);
                    it = names.erase(it);
                } else {
                    ++it;
                }
            }
            // Moved names are gathered first and inserted after the walk, so the loop never meets
            // a name it has just made.
            names.insert(moved.begin(), moved.end());
            // target ends naming the file history resolved for the rename, even when path was not
            // among the names.
            names[logged.target] = current.file;
            break;
        }
        default:
            break;
        }
    }
    return names;
}

// pwrite may write fewer bytes than asked, so this loops and advances data, size and offset
// together. An error or a zero-byte write returns false.
bool write_at(int fd, const char *data, std::size_t size, uint64_t offset)
{
    while (size > 0) {
        const ssize_t written = pwrite(fd, data, size, static_cast<off_t>(offset));
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<uint64_t>(written);
    }
    return true;
}

// Copies the whole of from into to, starting at to's current offset. Only a failed open or a
// failed write in the fallback returns false.
bool copy_content(const std::string &from, int to)
{
    const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source == -1)
        return false;
    bool ok = true;
    for (;;) {
        // With null offsets, both descriptors' file offsets advance by what moved. The call
        // repeats until it reports 0 bytes, which means the end of the source.
        const ssize_t moved = copy_file_range(source, nullptr, to, nullptr, 1 << 30, 0);
        if (moved > 0)
            continue;
        if (moved == 0)
            break;
        // Where the kernel cannot, by hand.
        char buffer[1 << 16];
        // to was made empty by the caller, and both offsets moved together. The position to has
        // reached is therefore also where the source stands, so one offset serves both.
        off_t at = lseek(to, 0, SEEK_CUR);
        for (ssize_t got; (got = pread(source, buffer, sizeof buffer, at)) > 0; at += got)
            ok = ok && write_at(to, buffer, static_cast<std::size_t>(got), static_cast<uint64_t>(at));
        break;
    }
    close(source);
    return ok;
}

// The file's changes of data the plan makes, in order.
bool apply_data(const history &h, const state_plan &plan, uint64_t file, int fd)
{
    // Only data changes of this file before plan.until are looked at. Each takes one of three
    // cases: made whole, only its growth kept, or some of its byte ranges kept.
    for (std::size_t j = 0; j < plan.until; ++j) {
        const resolved_change &current = h.at(j);
        const change &logged = current.logged;
        if (!is_data(logged) || current.file != file)
            continue;
        bool ok = true;
        if (plan.made[j]) {
            // Bytes go first and the size second, so a change that carries both ends at its logged
            // size.
            if (logged.has_bytes)
                ok = write_at(fd, logged.bytes.data(), logged.bytes.size(), logged.offset);
            if (logged.has_size)
                ok = ok && ftruncate(fd, static_cast<off_t>(logged.size)) == 0;
        } else if (const auto grown = plan.grown.find(j); grown != plan.grown.end()) {
            struct stat st;
            if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < grown->second)
                ok = ftruncate(fd, static_cast<off_t>(grown->second)) == 0;
        } else if (const auto ranges = plan.ranges.find(j); ranges != plan.ranges.end()) {
            // Kept ranges are absolute offsets, clipped to the write's end. Each range must start
            // at or after logged.offset, because from - offset indexes the bytes. For a write of
            // 8192 bytes at 4096, the range [8192,16384) writes 4096 bytes taken from index 4096.
            const uint64_t end = logged.offset + logged.bytes.size();
            for (const auto &[from, to] : ranges->second) {
                const uint64_t stop = std::min(to, end);
                if (from < stop)
                    ok = ok && write_at(fd, logged.bytes.data() + (from - logged.offset),
                                        static_cast<std::size_t>(stop - from), from);
            }
        }
        // The first failing change stops the file and returns false.
        if (!ok)
            return false;
    }
    return true;
}

// What a file's inode holds besides its data, as the state leaves it: its
// snapshot's or its making's, then the changes of attributes the plan makes.
struct attributes {
    // mode holds only the permission, set-ID and sticky bits (masked with 07777), never the type.
    uint32_t mode = 0, uid = 0, gid = 0;
    // Times are set only when a made utimens left them. Otherwise they stay as building the entry
    // left them.
    bool timed = false;
    // Access time first, then modification time, in the order utimensat takes them.
    timespec times[2] = {};
    // The pointers refer to the history's logged bytes, so they stay valid only while h does.
    // Entries keep log order.
    std::vector<std::pair<std::string, const std::string *>> xattrs;  // nullptr: removed
};

attributes attributes_of(const history &h, const state_plan &plan, uint64_t file)
{
    const file_info &info = h.file(file);
    attributes made;
    made.mode = info.mode & 07777;
    made.uid = info.uid;
    made.gid = info.gid;
    for (std::size_t j = 0; j < plan.until; ++j) {
        const resolved_change &current = h.at(j);
        const change &logged = current.logged;
        if (!plan.made[j] || !is_attribute(logged) || current.file != file)
            continue;
        if (logged.kind == CHANGE_XATTR) {
            made.xattrs.emplace_back(logged.target, logged.has_bytes ? &logged.bytes : nullptr);
        } else if (logged.op == "chmod") {
            made.mode = logged.mode & 07777;
        } else if (logged.op == "chown") {
            made.uid = logged.uid;
            made.gid = logged.gid;
        } else {
            made.timed = true;
            // The nanoseconds are split for timespec. 1500000000 ns becomes {1, 500000000}.
            made.times[0] = {logged.atime_ns / 1000000000, logged.atime_ns % 1000000000};
            made.times[1] = {logged.mtime_ns / 1000000000, logged.mtime_ns % 1000000000};
        }
    }
    return made;
}

// The snapshot's extended attributes of the entry at from, onto the one at
// to; none is no failure, nor one the state's file system does not take (a
// namespace it does not hold, or one only the kernel sets).
bool copy_xattrs(const std::string &from, const std::string &to)
{
    // The first call only asks for the list's size. An empty or failed listing counts as no
    // attributes.
    const ssize_t size = llistxattr(from.c_str(), nullptr, 0);
    if (size <= 0)
        return true;
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t listed = llistxattr(from.c_str(), &names[0], names.size());
    // The list is a run of NUL-terminated names, so each name is read up to its NUL and the walk
    // steps past it.
    for (std::size_t at = 0; listed > 0 && at < static_cast<std::size_t>(listed);) {
        const std::string name = names.c_str() + at;
        at += name.size() + 1;
        // The value's size is asked for first and then read. A read that returns a different
        // length counts as failure.
        const ssize_t length = lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
        std::string value(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
        if (length < 0 || lgetxattr(from.c_str(), name.c_str(), &value[0], value.size()) != length)
            return false;
        if (lsetxattr(to.c_str(), name.c_str(), value.data(), value.size(), 0) != 0 &&
            errno != ENOTSUP && errno != EPERM)
            return false;
    }
    return true;
}

// Owner first (a chown clears set-ID bits), then extended attributes, mode
// and times, as the state leaves them.
bool apply_attributes(const history &h, const state_plan &plan, uint64_t file,
                      const std::string &snapshot, const std::string &at)
{
    const file_info &info = h.file(file);
    const attributes made = attributes_of(h, plan, file);
    // lchown acts on a symbolic link itself rather than on what it points to.
    if (lchown(at.c_str(), made.uid, made.gid) != 0)
        return false;
    // Only a file that came from the snapshot takes its attributes. The logged ones are then
    // applied on top, in log order.
    if (!info.snapshot.empty() && !copy_xattrs(snapshot + info.snapshot, at))
        return false;
    // Removing an attribute that is not there (ENODATA) is not a failure.
    for (const auto &[name, value] : made.xattrs)
        if ((value != nullptr ? lsetxattr(at.c_str(), name.c_str(), value->data(), value->size(), 0)
                              : lremovexattr(at.c_str(), name.c_str())) != 0 &&
            errno != ENODATA)
            return false;
    // chmod would follow a symbolic link, so links keep their mode.
    if (!S_ISLNK(info.mode) && chmod(at.c_str(), made.mode) != 0)
        return false;
    // AT_SYMLINK_NOFOLLOW sets a link's own times.
    return !made.timed || utimensat(AT_FDCWD, at.c_str(), made.times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool build_state(const history &h, const state_plan &plan, const std::string &snapshot,
                 const std::string &dir, std::string &error)
{
    const std::map<std::string, uint64_t> names = names_of(h, plan);
    // The reason is read from errno at the moment fail is called, so it must be called right after
    // the failing call.
    const auto fail = [&](const std::string &path) {
        error = dir + path + ": " + strerror(errno);
        return false;
    };
    // mkdir fails if dir already exists, which keeps the precondition.
    if (mkdir(dir.c_str(), 0755) != 0)
        return fail("");
    // Holds the directories made so far, by path. The root is made with dir.
    std::set<std::string> dirs = {"/"};
    std::map<uint64_t, std::string> made_files;
    // The map is ordered by path, and a parent is a prefix of its child, so each directory comes
    // before everything in it.
    for (const auto &[path, number] : names) {
        if (path == "/")
            continue;
        // An entry whose parent was not made as a directory is skipped, and with it everything
        // below it.
        if (dirs.count(parent_of(path)) == 0)
            continue;
        const file_info &info = h.file(number);
        const std::string at = dir + path;
        const mode_t permissions = info.mode & 07777;
        if (S_ISDIR(info.mode)) {
            // The owner's rwx bits are added so entries can be made inside. The directory's real
            // mode is set in the last pass.
            if (mkdir(at.c_str(), permissions | 0700) != 0)
                return fail(path);
            dirs.insert(path);
        } else if (S_ISLNK(info.mode)) {
            if (symlink(info.target.c_str(), at.c_str()) != 0 ||
                !apply_attributes(h, plan, number, snapshot, at))
                return fail(path);
        } else if (!S_ISREG(info.mode)) {
            // info.mode carries both the node's type and its permissions. The device number is 0.
            if (mknod(at.c_str(), info.mode, 0) != 0 ||
                !apply_attributes(h, plan, number, snapshot, at))
                return fail(path);
        } else if (const auto linked = made_files.find(number); linked != made_files.end()) {
            if (link((dir + linked->second).c_str(), at.c_str()) != 0)
                return fail(path);
        } else {
            // O_EXCL makes each path exactly once.
            const int fd = open(at.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
            if (fd == -1)
                return fail(path);
            // The snapshot's content goes in first, then the data changes the plan makes, layered
            // over it.
            const bool ok = (info.snapshot.empty() || copy_content(snapshot + info.snapshot, fd)) &&
                            apply_data(h, plan, number, fd);
            close(fd);
            if (!ok || !apply_attributes(h, plan, number, snapshot, at))
                return fail(path);
            // The first path of each file is remembered for later hard links to it.
            made_files[number] = path;
        }
    }
    // Directories last, deepest first: their permissions may not let the
    // state be made, and what is made in them changes their times.
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        if (dirs.count(it->first) != 0 &&
            !apply_attributes(h, plan, it->second, snapshot, it->first == "/" ? dir : dir + it->first))
            return fail(it->first);
    return true;
}
