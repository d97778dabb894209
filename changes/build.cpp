// Making a crash state's directory.
#include "build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "paths.h"

namespace {

void erase_tree(std::map<std::string, uint64_t> &names, const std::string &path)
{
    for (auto it = names.begin(); it != names.end();)
        it = it->first == path || below(it->first, path) ? names.erase(it) : std::next(it);
}

// The names the state holds: the snapshot's, with the changes of names the
// plan makes.
std::map<std::string, uint64_t> names_of(const history &h, const state_plan &plan)
{
    std::map<std::string, uint64_t> names = h.start_names();
    for (std::size_t j = 0; j < plan.until; ++j) {
        const resolved_change &current = h.at(j);
        const change &logged = current.logged;
        if (!plan.made[j] || !is_name(logged))
            continue;
        switch (logged.kind) {
        case CHANGE_CREATE:
        case CHANGE_LINK:
            names[logged.path] = current.file;
            break;
        case CHANGE_UNLINK:
        case CHANGE_RMDIR:
            erase_tree(names, logged.path);
            break;
        case CHANGE_RENAME: {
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
            names.insert(moved.begin(), moved.end());
            names[logged.target] = current.file;
            break;
        }
        default:
            break;
        }
    }
    return names;
}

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

bool copy_content(const std::string &from, int to)
{
    const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source == -1)
        return false;
    bool ok = true;
    for (;;) {
        const ssize_t moved = copy_file_range(source, nullptr, to, nullptr, 1 << 30, 0);
        if (moved > 0)
            continue;
        if (moved == 0)
            break;
        // Where the kernel cannot, by hand.
        char buffer[1 << 16];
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
    for (std::size_t j = 0; j < plan.until; ++j) {
        const resolved_change &current = h.at(j);
        const change &logged = current.logged;
        if (!is_data(logged) || current.file != file)
            continue;
        bool ok = true;
        if (plan.made[j]) {
            if (logged.has_bytes)
                ok = write_at(fd, logged.bytes.data(), logged.bytes.size(), logged.offset);
            if (logged.has_size)
                ok = ok && ftruncate(fd, static_cast<off_t>(logged.size)) == 0;
        } else if (const auto grown = plan.grown.find(j); grown != plan.grown.end()) {
            struct stat st;
            if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < grown->second)
                ok = ftruncate(fd, static_cast<off_t>(grown->second)) == 0;
        } else if (const auto ranges = plan.ranges.find(j); ranges != plan.ranges.end()) {
            const uint64_t end = logged.offset + logged.bytes.size();
            for (const auto &[from, to] : ranges->second) {
                const uint64_t stop = std::min(to, end);
                if (from < stop)
                    ok = ok && write_at(fd, logged.bytes.data() + (from - logged.offset),
                                        static_cast<std::size_t>(stop - from), from);
            }
        }
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

bool build_state(const history &h, const state_plan &plan, const std::string &snapshot,
                 const std::string &dir, std::string &error)
{
    const std::map<std::string, uint64_t> names = names_of(h, plan);
    const auto fail = [&](const std::string &path) {
        error = dir + path + ": " + strerror(errno);
        return false;
    };
    if (mkdir(dir.c_str(), 0755) != 0)
        return fail("");
    std::set<std::string> dirs = {"/"};
    std::map<uint64_t, std::string> made_files;
    for (const auto &[path, number] : names) {
        if (path == "/") {
            chmod(dir.c_str(), h.file(number).mode & 07777);
            continue;
        }
        if (dirs.count(parent_of(path)) == 0)
            continue;
        const file_info &info = h.file(number);
        const std::string at = dir + path;
        const mode_t permissions = info.mode & 07777;
        if (S_ISDIR(info.mode)) {
            if (mkdir(at.c_str(), permissions | 0700) != 0)
                return fail(path);
            dirs.insert(path);
        } else if (S_ISLNK(info.mode)) {
            if (symlink(info.target.c_str(), at.c_str()) != 0)
                return fail(path);
        } else if (!S_ISREG(info.mode)) {
            if (mknod(at.c_str(), info.mode, 0) != 0)
                return fail(path);
        } else if (const auto linked = made_files.find(number); linked != made_files.end()) {
            if (link((dir + linked->second).c_str(), at.c_str()) != 0)
                return fail(path);
        } else {
            const int fd = open(at.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
            if (fd == -1)
                return fail(path);
            const bool ok = (info.snapshot.empty() || copy_content(snapshot + info.snapshot, fd)) &&
                            apply_data(h, plan, number, fd);
            close(fd);
            if (!ok)
                return fail(path);
            made_files[number] = path;
        }
    }
    // Directories last: their permissions may not let the state be made.
    for (const auto &[path, number] : names)
        if (path != "/" && dirs.count(path) != 0)
            chmod((dir + path).c_str(), h.file(number).mode & 07777);
    return true;
}
