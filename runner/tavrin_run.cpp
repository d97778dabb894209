// tavrin-run: runs one command against a fault-injected mirror of a
// directory and always cleans up. It makes a private mount point (in
// $TMPDIR, or /tmp), optionally
// puts a rule file in place, mounts tavrin in the foreground in a session of
// its own (so a Ctrl-C reaches the command, not the filesystem), runs the
// command inside the mount, then unmounts and reaps tavrin whatever happened.
// Its exit status is the command's, or 128+N when signal N ended it. At the
// end it reads tavrin's trace (the one asked for with -trace=, or one of its
// own) and says, rule by rule, how often each fired, so that a CI log shows
// whether the faults happened at all.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "explore.h"
#include "explore_results.h"
#include "frontend/option_words.h"
#include "mounts/mountinfo.h"
#include "processes.h"
#include "sync_calls.h"
#include "rule_summary.h"

namespace {

const char USAGE[] =
    "usage: tavrin-run [-seed=N] [-rules=FILE] [-log=FILE] [-trace=FILE] [-lenient] "
    "[-require-fire] [tavrin options] BASEDIR -- COMMAND [ARGS...]\n"
    "       tavrin-run -explore -check=CMD [-explore-ops=RE] [-explore-paths=RE] "
    "[-explore-max=N] [-explore-persist=LIST] [-explore-names=MODEL] [-explore-states=LIST] "
    "[-explore-tear=SIZE] [-explore-log-max=SIZE] [-explore-shard=I/N] [-explore-user=NAME] "
    "[-jobs=N] [-report=FILE] [-keep] [-seed=N] [tavrin options] BASEDIR -- WORKLOAD [ARGS...]\n"
    "       tavrin-run -explore-rerun -check=CMD [-explore-ops=RE] [-explore-paths=RE] "
    "[-explore-max=N] [-explore-persist=LIST] [-explore-names=MODEL] [-jobs=N] [-report=FILE] "
    "[-keep] [-seed=N] [tavrin options] BASEDIR -- WORKLOAD [ARGS...]\n"
    "       tavrin-run -explore-merge REPORT...\n";

// Exit status for tavrin-run's own failures, before any command ran.
constexpr int RUN_FAILED = 125;
// Exit status under -require-fire when the command succeeded but a rule in
// force never fired: the faults the test was to meet did not happen.
constexpr int NEVER_FIRED = 123;

struct invocation {
    std::string seed;
    std::string trace;  // -trace= as given, or tavrin-run's own
    std::string rules;
    std::string log;
    std::string basedir;
    bool lenient = false;       // a rule file with a mistake in it is used anyway
    bool require_fire = false;  // success needs every rule to have fired
    explore_settings explore;
    int janitor = -1;           // tells the janitor the command's group, and that all went well
    std::vector<std::string> tavrin_options;
    std::vector<std::string> command;
};

void complain(const std::string &message)
{
    fprintf(stderr, "tavrin-run: %s\n", message.c_str());
}

bool starts_with(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

bool parse(int argc, char **argv, invocation &run, std::string &error)
{
    int at = 1;
    for (; at < argc && strcmp(argv[at], "--") != 0; ++at) {
        const std::string arg = argv[at];
        if (starts_with(arg, "-seed="))
            run.seed = arg.substr(6);
        else if (starts_with(arg, "-rules="))
            run.rules = arg.substr(7);
        else if (starts_with(arg, "-log="))
            run.log = arg.substr(5);
        else if (starts_with(arg, "-trace="))
            run.trace = arg.substr(7);
        else if (arg == "-lenient")
            run.lenient = true;
        else if (arg == "-require-fire")
            run.require_fire = true;
        else if (explore_option(arg, run.explore, error)) {
            if (!error.empty())
                return false;
        }
        else if (arg == "-o" && at + 1 < argc)
            run.tavrin_options.insert(run.tavrin_options.end(), {arg, argv[++at]});
        else if (arg[0] == '-' && tavrin_option_known(arg))
            run.tavrin_options.push_back(arg);
        else if (arg[0] == '-') {
            error = "unknown option '" + arg + "': neither tavrin-run nor tavrin takes it";
            return false;
        }
        else if (run.basedir.empty())
            run.basedir = arg;
        else {
            error = "a second directory, '" + arg + "': the command goes after --";
            return false;
        }
    }
    const bool separated = at < argc;
    for (++at; at < argc; ++at)
        run.command.push_back(argv[at]);
    if (run.basedir.empty())
        error = "no BASEDIR";
    else if (!separated)
        error = "no -- before the command";
    else if (run.command.empty())
        error = "no command after --";
    else if (!run.explore.enabled && !run.explore.check.empty())
        error = "-check= says whether a crash state is acceptable: it goes with -explore";
    else if (run.explore.rerun && !run.explore.user.empty())
        error = "-explore-user runs a workload recorded once as its user: it goes with -explore, "
                "not -explore-rerun";
    else if (run.explore.rerun && run.explore.shard_count > 1)
        error = "-explore-shard slices states built from one recording: it goes with -explore, "
                "not -explore-rerun";
    return error.empty();
}

// The control socket of a run: beside its mount point, never in the mirror.
std::string control_path(const std::string &mount_point)
{
    return mount_point + ".control";
}

pid_t start_tavrin(const invocation &run, const std::string &mount_point)
{
    std::vector<std::string> words = {program_beside("tavrin"), mount_point, "-basedir=" + run.basedir,
                                      "-seed=" + run.seed, "-trace=" + run.trace, "-f"};
    if (!run.rules.empty())
        words.push_back("-rules=" + run.rules);
    if (!run.lenient)
        words.push_back("-strict");
    words.push_back("-control=" + control_path(mount_point));
    words.insert(words.end(), run.tavrin_options.begin(), run.tavrin_options.end());
    const int log = run.log.empty() ? dup(2)
                                    : open(run.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log == -1) {
        complain("cannot open " + run.log + ": " + strerror(errno));
        return -1;
    }
    // In a session of its own, out of reach of the terminal's signals; a
    // tavrin-run killed outright takes its daemon with it: libfuse unmounts
    // on SIGTERM.
    spawn_options options;
    options.out = options.err = log;
    options.new_session = true;
    const pid_t child = spawn(words, options);
    close(log);
    return child;
}

volatile sig_atomic_t forwarded_signal = 0;
volatile pid_t command_pid = 0;

// The command runs in a process group of its own, and what reaches it
// reaches the whole group, as timeout(1) has it: a shell's children go too.
void forward(int signal)
{
    forwarded_signal = signal;
    if (command_pid > 0)
        kill(-command_pid, signal);
}

const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction original_actions[std::size(ENDING_SIGNALS)];

const struct sigaction &original_action(int signal)
{
    std::size_t i = 0;
    while (ENDING_SIGNALS[i] != signal)
        ++i;
    return original_actions[i];
}

// While the command runs, a Ctrl-C from the terminal reaches the command by
// itself, as system() has it; one sent to tavrin-run alone, by a process,
// is passed on, so that it ends the command as a Ctrl-C would.
void forward_if_sent(int signal, siginfo_t *info, void *)
{
    if (info->si_code <= 0 && command_pid > 0)  // SI_USER, SI_QUEUE, SI_TKILL
        kill(-command_pid, signal);
}

// From the first instruction on, a signal that would end tavrin-run is
// noted instead, so that whatever was set up is taken down. One that was
// ignored when tavrin-run started stays ignored, for the command too.
void note_ending_signals()
{
    static bool saved = false;
    struct sigaction noting = {};
    noting.sa_handler = forward;
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
        if (!saved)
            sigaction(ENDING_SIGNALS[i], nullptr, &original_actions[i]);
        if (original_actions[i].sa_handler != SIG_IGN)
            sigaction(ENDING_SIGNALS[i], &noting, nullptr);
    }
    saved = true;
}

bool wait_for_mount(pid_t tavrin, const std::string &mount_point)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!is_mount_point(mount_point)) {
        int status = 0;
        if (forwarded_signal != 0 || waitpid(tavrin, &status, WNOHANG) == tavrin ||
            std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The terminal whose foreground tavrin-run's group is, if any: the command
// is then handed the terminal, as a shell hands it a job.
int own_terminal()
{
    for (const int fd : {0, 1, 2})
        if (isatty(fd) && tcgetpgrp(fd) == getpgrp())
            return fd;
    return -1;
}

// Gives the terminal's foreground to group, which a background process may
// do only with SIGTTOU held back.
void give_terminal(int terminal, pid_t group)
{
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &old);
    tcsetpgrp(terminal, group);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Like system(), with the command in a process group of its own: at a
// terminal, its group is the foreground one, so a Ctrl-C reaches it (once)
// and a Ctrl-Z stops it and then tavrin-run, as one job; a termination, or
// an interrupt sent to tavrin-run alone, is passed on to the whole group.
int run_command(invocation &run, const std::string &mount_point)
{
    // Blocked until the child has the dispositions it is to run with and
    // the parent knows whom to pass a termination on to.
    sigset_t ending, unblocked;
    sigemptyset(&ending);
    for (const int signal : ENDING_SIGNALS)
        sigaddset(&ending, signal);
    sigprocmask(SIG_BLOCK, &ending, &unblocked);
    if (forwarded_signal != 0) {  // it came before the command could start
        sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        return 128 + forwarded_signal;
    }
    struct sigaction from_a_process = {};
    from_a_process.sa_sigaction = forward_if_sent;
    from_a_process.sa_flags = SA_SIGINFO;
    for (const int signal : {SIGINT, SIGQUIT})
        if (original_action(signal).sa_handler != SIG_IGN)
            sigaction(signal, &from_a_process, nullptr);

    const int terminal = own_terminal();
    int watch[2] = {-1, -1};  // the child's end sends the listener of its sync calls
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, watch) != 0)
        watch[0] = watch[1] = -1;
    std::vector<char *> argv;
    for (std::string &word : run.command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        if (terminal != -1)
            give_terminal(terminal, getpid());
        // tavrin-run killed outright takes the command with it: its mount
        // is gone.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(RUN_FAILED);
        if (watch[1] != -1) {
            close(watch[0]);
            sync_calls_watch(watch[1]);
        }
        for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
            sigaction(ENDING_SIGNALS[i], &original_actions[i], nullptr);
        sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        if (chdir(mount_point.c_str()) != 0 || setenv("TAVRIN_MOUNT", mount_point.c_str(), 1) != 0 ||
            setenv("TAVRIN_CONTROL", control_path(mount_point).c_str(), 1) != 0 ||
            setenv("TAVRIN_BASEDIR", run.basedir.c_str(), 1) != 0)
            _exit(RUN_FAILED);
        execvp(argv[0], argv.data());
        fprintf(stderr, "tavrin-run: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    // Both sides set the group, so that neither waits on the other.
    setpgid(child, child);
    std::unique_ptr<sync_calls> syncs;
    if (watch[1] != -1) {
        close(watch[1]);
        syncs = std::make_unique<sync_calls>(watch[0], mount_point, control_path(mount_point));
    }
    if (terminal != -1)
        give_terminal(terminal, child);
    command_pid = child;
    janitor_tell(run.janitor, "G" + std::to_string(child) + "\n");
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, terminal != -1 ? WUNTRACED : 0) == -1) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (!WIFSTOPPED(status))
            break;
        // Stopped from the terminal: the job stops, and goes on together.
        give_terminal(terminal, getpgrp());
        raise(SIGSTOP);
        give_terminal(terminal, child);
        kill(-child, SIGCONT);
    }
    if (terminal != -1)
        give_terminal(terminal, getpgrp());
    syncs.reset();
    command_pid = 0;
    note_ending_signals();
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

int fusermount(const char *flag, const std::string &mount_point)
{
    spawn_options quiet;
    quiet.out = quiet.err = NULL_DEVICE;
    const int status = run_to_end({"fusermount", flag, mount_point}, quiet);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Unmounts (retrying while something still holds the mount, then lazily)
// and reaps tavrin, with SIGTERM and SIGKILL as the last resorts. A tavrin
// that has not mounted yet serves nobody: it is stopped, not waited for.
void tear_down(pid_t tavrin, const std::string &mount_point)
{
    if (tavrin > 0 && !is_mount_point(mount_point))
        kill(tavrin, SIGTERM);
    for (int attempt = 0; is_mount_point(mount_point) && attempt < 50; ++attempt) {
        if (fusermount("-u", mount_point) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (is_mount_point(mount_point))
        fusermount("-uz", mount_point);
    if (tavrin > 0 && wait_bounded(tavrin, std::chrono::seconds(10)) == -1) {
        kill(tavrin, SIGTERM);
        if (wait_bounded(tavrin, std::chrono::seconds(5)) == -1) {
            kill(tavrin, SIGKILL);
            waitpid(tavrin, nullptr, 0);
        }
    }
    // Stopped between mounting and taking its signals, it left its mount.
    if (is_mount_point(mount_point))
        fusermount("-uz", mount_point);
}

// Killed outright, tavrin-run leaves a janitor behind: it ends the
// command's whole process group (told as "G<pgid>"), waits for the daemon
// (sent SIGTERM as its parent died) to take its mount down, and removes the
// mount point, the control socket and tavrin-run's own trace.
int start_run_janitor(const std::string &mount_point, const std::string &own_trace)
{
    return start_janitor([&](const std::string &told) {
        const std::size_t group_at = told.rfind('G');
        const int group = group_at == std::string::npos ? 0 : atoi(told.c_str() + group_at + 1);
        if (group > 0)
            kill(-group, SIGKILL);
        for (int i = 0; i < 100 && is_mount_point(mount_point); ++i)
            usleep(100000);
        if (is_mount_point(mount_point))
            fusermount("-uz", mount_point);
        rmdir(mount_point.c_str());
        unlink(control_path(mount_point).c_str());
        if (!own_trace.empty())
            unlink(own_trace.c_str());
    });
}

// A rule file given with -rules= must be one tavrin can read.
bool rules_usable(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        complain("cannot read " + path + ": " + strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        complain(path + " is not a regular file");
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        complain("cannot read " + path + ": " + strerror(errno));
        return false;
    }
    close(fd);
    return true;
}

// tavrin's own check of the rule file, its complaints on our standard error;
// whether there was none.
bool rules_pass_check(const std::string &path)
{
    spawn_options quiet;
    quiet.out = NULL_DEVICE;
    const int status = run_to_end({program_beside("tavrin"), "-check-rules=" + path}, quiet);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    complain(path + " has mistakes (above); -lenient uses it anyway");
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "-explore-merge") == 0)
        return merge_reports(std::vector<std::string>(argv + 2, argv + argc));
    note_ending_signals();
    invocation run;
    std::string error;
    if (!parse(argc, argv, run, error)) {
        if (!error.empty())
            complain(error);
        fputs(USAGE, stderr);
        return RUN_FAILED;
    }
    if (run.seed.empty())
        run.seed = std::to_string(static_cast<int>(static_cast<uint32_t>(time(nullptr))));
    if (run.explore.enabled) {
        struct stat dir;
        if (stat(run.basedir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
            complain(run.basedir + " is not a directory");
            return RUN_FAILED;
        }
        // Absolute, for the repeats the explorer prints.
        if (char *resolved = realpath(run.basedir.c_str(), nullptr)) {
            run.basedir = resolved;
            free(resolved);
        }
        // Rules to explore under: checked as a plain run checks them, then
        // in force in every run beside the cut.
        if (!run.rules.empty()) {
            if (!rules_usable(run.rules) || (!run.lenient && !rules_pass_check(run.rules)))
                return RUN_FAILED;
            std::ifstream text(run.rules);
            run.explore.rules.assign(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>());
        }
        return (run.explore.rerun ? explore_rerun : explore)(run.explore, run.seed, run.basedir,
                                                             run.tavrin_options, run.command);
    }

    struct stat st;
    if (stat(run.basedir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        complain(run.basedir + " is not a directory");
        return RUN_FAILED;
    }
    // Absolute, for the command, which runs inside the mount.
    if (char *resolved = realpath(run.basedir.c_str(), nullptr)) {
        run.basedir = resolved;
        free(resolved);
    }
    // The rules are read where they are; BASEDIR holds only what the command
    // makes of it.
    if (!run.rules.empty() && !rules_usable(run.rules))
        return RUN_FAILED;
    const std::string checked = !run.rules.empty() ? run.rules : run.basedir + "/tavrin.conf";
    struct stat rule_file;
    if (!run.lenient && stat(checked.c_str(), &rule_file) == 0 && !rules_pass_check(checked))
        return RUN_FAILED;

    const std::string mount_point = work_directory("tavrin-run", error);
    if (mount_point.empty()) {
        complain("cannot make a mount point: " + error);
        return RUN_FAILED;
    }
    const bool own_trace = run.trace.empty();
    if (own_trace)
        run.trace = mount_point + ".trace";
    run.janitor = start_run_janitor(mount_point, own_trace ? run.trace : "");

    int result = RUN_FAILED;
    const pid_t tavrin = forwarded_signal == 0 ? start_tavrin(run, mount_point) : -1;
    if (tavrin > 0 && wait_for_mount(tavrin, mount_point))
        result = run_command(run, mount_point);
    else if (tavrin > 0 && forwarded_signal == 0)
        complain("tavrin did not mount " + run.basedir);
    // A signal before the command ran ends tavrin-run as it would have.
    if (result == RUN_FAILED && forwarded_signal != 0)
        result = 128 + forwarded_signal;

    tear_down(tavrin, mount_point);
    rmdir(mount_point.c_str());
    unlink(control_path(mount_point).c_str());  // tavrin's own, should it have been killed
    std::vector<std::string> never_fired;
    std::size_t rules = 0;
    if (tavrin > 0)
        never_fired = print_rule_summary(run.trace, &rules);
    if (own_trace)
        unlink(run.trace.c_str());
    janitor_done(run.janitor);
    if (result != RUN_FAILED || tavrin > 0)
        fprintf(stderr, "tavrin-run: seed %s; repeat this run with -seed=%s\n", run.seed.c_str(),
                run.seed.c_str());
    if (run.require_fire && result == 0 && (rules == 0 || !never_fired.empty())) {
        if (rules == 0)
            complain("-require-fire: no rule was in force");
        for (const std::string &name : never_fired)
            complain("-require-fire: rule " + name + " never fired");
        return NEVER_FIRED;
    }
    return result;
}
