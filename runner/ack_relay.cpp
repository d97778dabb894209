// Relaying acknowledgements behind the mapped writes that precede them.
#include "ack_relay.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <utility>
#include <vector>
#include <cstring>

namespace {

// The files mapped shared and writable, from below a folder of mounts named
// prefix*, in every process: as /proc/PID/map_files names them, one each.
std::vector<std::string> mapped_files(const std::string &mounts, const std::string &prefix)
{
    std::vector<std::string> found;
    // Files are told apart by device and inode, so a file mapped by several processes, or several
    // times by one, is listed once.
    std::set<std::pair<dev_t, ino_t>> seen;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    const std::string below = mounts + "/" + prefix;
    while (const dirent *entry = readdir(proc)) {
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        const std::string process = std::string("/proc/") + entry->d_name;
        std::ifstream maps(process + "/maps");
        for (std::string line; std::getline(maps, line);) {
            // start-end perms offset dev inode path
            const std::size_t perms_at = line.find(' '), path_at = line.find('/');
            struct stat st;
            // A mapping counts only when its permissions are exactly rw-s (readable, writable,
            // shared) and its path starts with mounts/prefix. The path is found at the line's
            // first slash, since the address, offset, device and inode fields hold none.
            if (perms_at == std::string::npos || path_at == std::string::npos ||
                line.compare(perms_at + 1, 4, "rw-s") != 0 ||
                line.compare(path_at, below.size(), below) != 0)
                continue;
            // A map_files entry is named by the mapping's start-end address range, which is the
            // line's text before its first space.
            const std::string map_file = process + "/map_files/" + line.substr(0, perms_at);
            // A mapping whose entry cannot be stat'ed, for example because its process has exited,
            // is dropped without a message.
            if (stat(map_file.c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second)
                found.push_back(map_file);
        }
    }
    closedir(proc);
    return found;
}

}  // namespace

void write_back_mounts(const std::string &mounts, const std::string &prefix)
{
    // syncfs on each matching mount folder starts the write-back of its dirty pages. A folder that
    // cannot be opened is skipped.
    if (DIR *folder = opendir(mounts.c_str())) {
        while (const dirent *entry = readdir(folder)) {
            if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0)
                continue;
            const int fd = open((mounts + "/" + entry->d_name).c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd != -1) {
                syncfs(fd);
                close(fd);
            }
        }
        closedir(folder);
    }
    const std::vector<std::string> files = mapped_files(mounts, prefix);
    if (files.empty())
        return;
    // The closes on a thread of their own, let go of past the bound.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    std::thread([files, closed] {
        for (const std::string &file : files) {
            const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd != -1)
                close(fd);
        }
        closed->set_value();
    }).detach();
    done.wait_for(std::chrono::milliseconds(200));
}

ack_relay::ack_relay(const std::string &fifo, const std::string &file, const std::string &mounts,
                     const std::string &prefix, std::string &error)
    : mounts_(mounts), prefix_(prefix)
{
    // Read and written by us, so that it never ends while writers come and go.
    if (mkfifo(fifo.c_str(), 0644) != 0 ||
        (fifo_ = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) == -1 ||
        (file_ = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) == -1 ||
        pipe2(stop_, O_CLOEXEC) != 0 || pipe2(copy_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // The message names the FIFO even when the file or a pipe was what failed. mkfifo fails if
        // the path already exists. No thread starts, so the destructor only closes the descriptors
        // that were opened.
        error = fifo + ": " + strerror(errno);
        return;
    }
    // The thread starts last, once every descriptor that relay uses is valid.
    thread_ = std::thread([this] { relay(); });
}

ack_relay::~ack_relay()
{
    if (thread_.joinable()) {
        // One byte on the stop pipe wakes relay's poll; if that byte cannot be written, joining
        // could wait forever.
        const char stop = 0;
        if (write(stop_[1], &stop, 1) != 1)
            thread_.detach();
        else
            thread_.join();
    }
    for (const int fd : {fifo_, file_, stop_[0], stop_[1], copy_[0], copy_[1]})
        if (fd != -1)
            close(fd);
}

void ack_relay::relay()
{
    for (;;) {
        // This blocks with no timeout until the FIFO has data or the stop pipe is written.
        pollfd ready[2] = {{fifo_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(ready, 2, -1) == -1 && errno != EINTR)
            return;
        if (ready[0].revents & POLLIN)
            relay_available();
        // On stop, the FIFO is drained once more, so lines written before destruction still reach
        // the file.
        if (ready[1].revents & POLLIN) {
            relay_available();
            return;
        }
    }
}

// Copied out, written back behind the mount's mapped writes, appended, and
// only then taken out of the FIFO.
void ack_relay::relay_available()
{
    char buffer[1 << 16];
    // tee copies up to 64 KiB from the FIFO into copy_ without consuming it. The loop ends once
    // tee returns zero or an error, as it does when the FIFO is empty.
    for (ssize_t got; (got = tee(fifo_, copy_[1], sizeof buffer, SPLICE_F_NONBLOCK)) > 0;) {
        if (read(copy_[0], buffer, static_cast<std::size_t>(got)) != got)
            return;
        // Write-back comes before the append, so mapped stores made before an acknowledgement
        // reach tavrin ahead of its line.
        write_back_mounts(mounts_, prefix_);
        for (ssize_t at = 0; at < got;) {
            const ssize_t written = write(file_, buffer + at, static_cast<std::size_t>(got - at));
            if (written <= 0 && errno != EINTR)
                return;
            // A write cut short by a signal adds nothing and is retried.
            at += written > 0 ? written : 0;
        }
        for (ssize_t taken = 0; taken < got;) {
            // Exactly the got bytes that tee copied are read away now; as the only reader, this
            // thread still finds them at the FIFO's head.
            const ssize_t now = read(fifo_, buffer, static_cast<std::size_t>(got - taken));
            if (now <= 0 && errno != EINTR)
                return;
            taken += now > 0 ? now : 0;
        }
    }
}
