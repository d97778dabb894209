// Who uses the mount, from /proc, and their take-down.
#include "mount_users.h"

#include "mounts/mountinfo.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// What identify found of the mount: found stays false when no mount is at the point, and then
// kill_mount_users does nothing; id is kept as text and compared as a number in holds_a_file.
struct mount_identity {
    std::string id;      // mnt_id, as fdinfo shows it
    unsigned major = 0, minor = 0;
    bool found = false;
};

// The newest mount at mount_point.
mount_identity identify(const std::string &mount_point)
{
    mount_identity mount;
    mount_entry entry;
    if (find_mount(mount_point, entry)) {
        mount.id = std::to_string(entry.id);
        mount.major = entry.major;
        mount.minor = entry.minor;
        mount.found = true;
    }
    return mount;
}

// The path is the mount point itself or lies below it: with mount point /mnt/a, /mnt/a/b is under
// it but /mnt/ab is not, since the next character must be '/'.
bool under(const std::string &path, const std::string &mount_point)
{
    return path == mount_point ||
           (path.compare(0, mount_point.size(), mount_point) == 0 &&
            path.size() > mount_point.size() && path[mount_point.size()] == '/');
}

// readlink does not terminate its result, so the string is built from the returned length; an
// unreadable link gives an empty string, which under() matches with no non-empty mount point.
std::string link_of(const std::string &path)
{
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Reads each descriptor's fdinfo and compares its mnt_id line with the mount's id, stopping at the
// first descriptor that matches; names starting with '.' are the directory's own entries.
bool holds_a_file(const std::string &proc, const mount_identity &mount)
{
    DIR *fds = opendir((proc + "/fdinfo").c_str());
    if (fds == nullptr)
        return false;
    bool holds = false;
    while (const dirent *entry = readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream info(proc + "/fdinfo/" + entry->d_name);
        for (std::string line; std::getline(info, line);)
            if (line.compare(0, 7, "mnt_id:") == 0) {
                // strtoul skips the whitespace after "mnt_id:", so both sides compare as numbers
                // whatever the padding.
                holds = strtoul(line.c_str() + 7, nullptr, 10) == strtoul(mount.id.c_str(), nullptr, 10);
                break;
            }
        if (holds)
            break;
    }
    closedir(fds);
    return holds;
}

// The fourth field of each maps line is the device as two-digit lowercase hex, "major:minor";
// major 0 and minor 45 give "00:2d".
bool maps_a_file(const std::string &proc, const mount_identity &mount)
{
    char device[32];
    snprintf(device, sizeof device, "%02x:%02x", mount.major, mount.minor);
    std::ifstream maps(proc + "/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev;
        fields >> range >> perms >> offset >> dev;
        if (dev == device)
            return true;
    }
    return false;
}

// One pass over the processes, on a thread of its own, so that the
// take-down can give up on a process whose /proc entries cannot be read. The
// thread shares this with the take-down, which may leave it behind.
struct examination {
    // UNKNOWN: not settled yet; HOLDS: a descriptor of the mount was seen, before the slower
    // reads; USES and SPARED are final.
    enum verdict : char { UNKNOWN, HOLDS, USES, SPARED };

    examination(const mount_identity &identified, const std::string &point,
                const std::vector<pid_t> &all, std::size_t first)
        : mount(identified), mount_point(point), pids(all), at(first),
          verdicts(pids.size(), UNKNOWN)
    {
    }

    void run()
    {
        for (std::size_t i = at; i < pids.size(); ++i) {
            const std::string proc = "/proc/" + std::to_string(pids[i]);
            // The descriptors first: they can be read whatever the process is doing.
            const bool holds = holds_a_file(proc, mount);
            set(i, holds ? HOLDS : UNKNOWN, i);
            const bool uses = holds || under(link_of(proc + "/cwd"), mount_point) ||
                              under(link_of(proc + "/root"), mount_point) ||
                              maps_a_file(proc, mount);
            set(i, uses ? USES : SPARED, i + 1);
        }
        const std::lock_guard<std::mutex> held(lock);
        finished = true;
        changed.notify_all();
    }

    // Every step bumps steps under the lock, so the waiter sees progress and starts its bound
    // afresh.
    void set(std::size_t i, verdict found, std::size_t next)
    {
        const std::lock_guard<std::mutex> held(lock);
        verdicts[i] = found;
        at = next;
        ++steps;
        changed.notify_all();
    }

    const mount_identity mount;
    const std::string mount_point;
    const std::vector<pid_t> pids;
    std::mutex lock;  // what follows; the examination's own, taken with no other
    std::condition_variable changed;
    // Stays on a process whose reads stall; reaches pids.size() once the pass ends.
    std::size_t at;                 // the process being examined
    std::vector<verdict> verdicts;  // by process
    uint64_t steps = 0;
    bool finished = false;
};

// Only all-digit names are processes; this daemon and spare are left out.
std::vector<pid_t> other_processes(pid_t spare)
{
    std::vector<pid_t> pids;
    DIR *processes = opendir("/proc");
    if (processes == nullptr)
        return pids;
    const pid_t self = getpid();
    while (const dirent *entry = readdir(processes)) {
        char *end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (*end == '\0' && pid > 0 && pid != self && pid != spare)
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(processes);
    return pids;
}

// The processes to kill, and how many could not be examined: each pass goes
// on until it ends or a process holds it longer than the bound; the next
// starts after that process.
std::vector<pid_t> find_users(const mount_identity &mount, const std::string &mount_point,
                              pid_t spare, std::size_t &unexamined)
{
    const std::vector<pid_t> pids = other_processes(spare);
    std::vector<pid_t> users;
    std::size_t first = 0;
    while (first < pids.size()) {
        // Shared so that a detached examiner keeps its examination alive after find_users returns.
        auto pass = std::make_shared<examination>(mount, mount_point, pids, first);
        std::thread examiner;
        try {
            examiner = std::thread([pass] { pass->run(); });
        } catch (const std::system_error &) {
            // Run here, the pass ends before the wait, which then returns at once.
            pass->run();  // no thread to be had: unbounded, then
        }
        std::unique_lock<std::mutex> held(pass->lock);
        uint64_t seen = pass->steps;
        // The bound holds per step, not per pass: each step or the end wakes the wait and restarts
        // it, and only a full EXAMINE_BOUND with no step stops the waiting.
        while (!pass->finished &&
               pass->changed.wait_for(held, mount_users::EXAMINE_BOUND,
                                      [&] { return pass->finished || pass->steps != seen; }))
            seen = pass->steps;
        const bool finished = pass->finished;
        const std::size_t stuck = pass->at;
        // A finished pass is read to its end; a stalled one up to the stuck process, which is
        // killed if it holds a descriptor and otherwise counted as unexamined.
        for (std::size_t i = first; i < pids.size() && (finished || i <= stuck); ++i) {
            const examination::verdict verdict = pass->verdicts[i];
            if (verdict == examination::USES || verdict == examination::HOLDS)
                users.push_back(pids[i]);
            else if (!finished && i == stuck)
                ++unexamined;
        }
        held.unlock();
        if (finished) {
            if (examiner.joinable())
                examiner.join();
            break;
        }
        // It ends once the process it waits on lets go.
        examiner.detach();
        // With ten processes and a stall at index 3, the next pass starts at 4.
        first = stuck + 1;
    }
    return users;
}

}  // namespace

// Only signals that succeed are counted; ESRCH means the process ended meanwhile and is not said.
users_taken_down kill_mount_users(const std::string &mount_point, pid_t spare)
{
    users_taken_down done;
    const mount_identity mount = identify(mount_point);
    if (!mount.found)
        return done;
    const std::vector<pid_t> users = find_users(mount, mount_point, spare, done.unexamined);
    for (const pid_t pid : users) {
        if (kill(pid, SIGKILL) == 0)
            ++done.killed;
        else if (errno != ESRCH)
            fprintf(stderr, "power cut: cannot kill %d: %s\n", static_cast<int>(pid),
                    strerror(errno));
    }
    return done;
}

void mount_users::take_down(const std::string &mount_point, pid_t spare,
                            std::function<void(const users_taken_down &)> done)
{
    // The lambda owns copies of mount_point and done, since the caller's may be gone when the
    // thread runs.
    auto work = [mount_point, spare, done = std::move(done)] {
        done(kill_mount_users(mount_point, spare));
    };
    const mutex_lock held(mutex_);
    try {
        threads_.emplace_back(work);
    } catch (const std::system_error &) {
        // Without a thread, the take-down and done run before take_down returns.
        work();  // no thread to be had: here, then
    }
}

void mount_users::wait()
{
    std::vector<std::thread> running;
    {
        const mutex_lock held(mutex_);
        // Joined outside the lock, so take_down can still be called meanwhile; threads started
        // after the swap are not waited for by this call.
        running.swap(threads_);
    }
    for (std::thread &thread : running)
        thread.join();
}
