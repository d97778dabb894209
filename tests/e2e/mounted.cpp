/*
 * Starts the tavrin daemon or a one-off tavrin run as a child process in its own process group,
 * with stdout and stderr sent to files, and waits for it under a time bound. The mounted type
 * builds the command line, writes any rule file, then polls until the mount point appears. It
 * keeps the child pid in daemon_, with -1 meaning no live child. The unmount, stop_with, clean_up
 * and the destructor all reset daemon_, so whichever runs first does the work and the later ones
 * find nothing left to do.
 */
#include "mounted.h"

#include "mounts/mountinfo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

// These FUSE options set the kernel's attribute, entry and negative lookup caches to zero, so
// every lookup reaches the daemon.
const std::vector<std::string> NO_CACHES = {
    "-o", "attr_timeout=0,entry_timeout=0,negative_timeout=0"};

namespace {

using namespace std::chrono_literals;

// Bounds both the wait for the mount to appear and the reap after an unmount or a signal.
const auto MOUNT_BOUND = 10s;

// Starts a program in a process group of its own with its output in files.
pid_t spawn(const std::vector<std::string> &argv, const std::string &out_path,
            const std::string &err_path)
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    // Its own group lets a kill(-pid) reach the program's descendants too; an open failure exits
    // 126 and an exec failure exits 127.
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (in == -1 || out == -1 || err == -1)
        _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    exec_or_exit(argv, 127);
}

int run_fusermount(const std::string &flags, const std::string &mount_point)
{
    // The mount point is single-quoted for the shell and stderr is dropped; the result is system's
    // wait status.
    const std::string command = "fusermount " + flags + " '" + mount_point + "' 2>/dev/null";
    return std::system(command.c_str());
}

}  // namespace

// Polls every 5 ms and returns the raw wait status. Past the bound it kills the whole group and
// then the pid, waits, records a test failure and returns -1.
int reap(pid_t pid, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "process " << pid << " did not end in time";
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return status;
}

bool is_mounted(const std::string &mount_point)
{
    return is_mount_point(mount_point);
}

mounted::mounted(const mount_settings &settings)
    : out_path_(work_ / "stdout"),
      err_path_(work_ / "stderr")
{
    // A rule file is written only for non-empty rules.
    if (!settings.rules.empty())
        write_file(base("tavrin.conf"), settings.rules);
    std::vector<std::string> argv = settings.launcher;
    // The launcher comes first, then the binary and its fixed arguments with -f for the
    // foreground, then the extra options.
    argv.insert(argv.end(), {TAVRIN_BINARY, mount(), "-basedir=" + base(),
                             "-seed=" + std::to_string(settings.seed), "-f"});
    argv.insert(argv.end(), settings.options.begin(), settings.options.end());
    start(std::move(argv));
}

void mounted::start(std::vector<std::string> argv)
{
    daemon_ = spawn(argv, out_path_, err_path_);

    const auto deadline = std::chrono::steady_clock::now() + MOUNT_BOUND;
    while (!is_mounted(mount())) {
        int status = 0;
        if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
            // The child is already reaped, so clean_up must not signal this pid.
            daemon_ = -1;
            throw std::runtime_error("tavrin ended before mounting: " + err());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            clean_up();
            throw std::runtime_error("tavrin did not mount in time");
        }
        std::this_thread::sleep_for(5ms);
    }
}

int mounted::unmount()
{
    // Returns -1 when no daemon is running, so a second stop does nothing.
    if (daemon_ == -1)
        return -1;
    EXPECT_EQ(run_fusermount("-u", mount()), 0) << "fusermount -u failed";
    const int status = reap(daemon_, std::chrono::milliseconds(MOUNT_BOUND));
    daemon_ = -1;
    clean_up();
    return status;
}

int mounted::stop_with(int signal)
{
    if (daemon_ == -1)
        return -1;
    kill(daemon_, signal);
    const int status = reap(daemon_, std::chrono::milliseconds(MOUNT_BOUND));
    daemon_ = -1;
    clean_up();
    return status;
}

// The lazy unmount first, so that nothing blocks on a dead or stuck daemon.
void mounted::clean_up()
{
    // If the mount is still there, a lazy unmount runs; any child left gets SIGTERM to its group
    // and up to 5 s to end.
    if (is_mounted(mount()))
        run_fusermount("-uz", mount());
    if (daemon_ != -1) {
        kill(-daemon_, SIGTERM);
        reap(daemon_, 5000ms);
        daemon_ = -1;
    }
}

mounted::~mounted()
{
    clean_up();
}

run_result run_tavrin(const std::vector<std::string> &arguments, std::chrono::seconds bound)
{
    const temp_dir work;
    std::vector<std::string> argv = {TAVRIN_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t child = spawn(argv, work / "stdout", work / "stderr");
    run_result result;
    // The output files are read only after the reap, so they hold everything the program wrote.
    result.status = reap(child, bound);
    result.out = read_file(work / "stdout");
    result.err = read_file(work / "stderr");
    return result;
}

int in_child(const std::function<int()> &work, std::chrono::seconds bound)
{
    // Buffered stdio is flushed before the fork so the child cannot write it a second time.
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        // _exit skips the exit handlers and destructors that the child copied from the test
        // process.
        _exit(work());
    }
    return reap(child, bound);
}

void exec_or_exit(const std::vector<std::string> &argv, int failure_status)
{
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // args[0] is the path itself, because execv does no PATH search. The pointers refer into argv,
    // which outlives the call.
    execv(args[0], args.data());
    _exit(failure_status);
}

bool in_errno_list(fs_op op, int error)
{
    // True only when error is among the first count entries of the list for op.
    const errno_list &list = errno_lists[op];
    return std::find(list.entries, list.entries + list.count, error) != list.entries + list.count;
}
