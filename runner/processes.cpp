// Starting and waiting for processes; work directories.
#include "processes.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// What the child puts on fd: nothing done for INHERIT.
void set_stream(int fd, int given, int null)
{
    // NULL_DEVICE maps to the child's /dev/null descriptor. Any other value is a descriptor to
    // copy in.
    if (given == INHERIT)
        return;
    dup2(given == NULL_DEVICE ? null : given, fd);
}

}  // namespace

pid_t spawn(const std::vector<std::string> &argv, const spawn_options &options)
{
    // execvpe takes char *, hence the const_cast. argv's strings stay alive because the child uses
    // them until exec.
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> variables;
    // A variable named in options.env replaces the inherited one of the same name, and the given
    // values are added after. All of this is built before fork.
    for (char **variable = environ; *variable != nullptr; ++variable) {
        const std::string name(*variable, strcspn(*variable, "="));
        const bool replaced =
            std::any_of(options.env.begin(), options.env.end(),
                        [&](const auto &given) { return given.first == name; });
        if (!replaced)
            variables.emplace_back(*variable);
    }
    for (const auto &[name, value] : options.env)
        variables.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (std::string &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    // The parent's pid is taken before fork so the child can detect a parent that died before
    // PR_SET_PDEATHSIG took hold.
    const pid_t parent = getpid();
    const pid_t child = fork();
    // The parent returns the pid, or -1 when fork failed, which run_to_end turns into the status
    // of exit code 126.
    if (child != 0)
        return child;
    if (options.new_session)
        setsid();
    else if (options.new_group)
        setpgid(0, 0);
    // If the parent died between fork and prctl, getppid differs. The child then exits 126 instead
    // of running without a parent to kill it.
    if (options.die_with_parent &&
        (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent))
        _exit(126);
    const int null = open("/dev/null", O_RDWR);
    if (null == -1 || (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0))
        _exit(126);
    set_stream(0, options.in, null);
    set_stream(1, options.out, null);
    set_stream(2, options.err, null);
    execvpe(args[0], args.data(), envp.data());
    // After a failed exec only write and _exit are used. Exit 127 matches the shell's code for a
    // command that cannot be run.
    const char *why = strerrordesc_np(errno);
    for (const char *piece : {"tavrin-run: cannot run ", static_cast<const char *>(args[0]), ": ",
                              why != nullptr ? why : "?", "\n"})
        if (write(2, piece, strlen(piece)) < 0)
            break;
    _exit(127);
}

int wait_for(pid_t child)
{
    int status = 0;
    // Retried on EINTR. Any other error is returned as the status of exit code 127.
    while (waitpid(child, &status, 0) == -1) {
        if (errno != EINTR)
            return 127 << 8;
    }
    return status;
}

int wait_bounded(pid_t child, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    // Polls every 10 ms. Returns -1 when the bound passes, leaving the child running.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

int run_to_end(const std::vector<std::string> &argv, const spawn_options &options)
{
    const pid_t child = spawn(argv, options);
    return child == -1 ? 126 << 8 : wait_for(child);
}

int exit_code(int status)
{
    // A signal death maps the way shells report it: SIGKILL gives 137 and SIGINT gives 130.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string work_directory(const char *name, std::string &error)
{
    const char *tmpdir = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string path = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/" + name + ".XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
        error = strerror(errno);
        return "";
    }
    // The resolved path is used when realpath succeeds, so later comparisons with mount points see
    // the real path. Otherwise mkdtemp's path is kept.
    if (char *resolved = realpath(path.c_str(), nullptr)) {
        path = resolved;
        free(resolved);
    }
    return path;
}

namespace {

const char JANITOR_DONE[] = "\ndone\n";

}  // namespace

int start_janitor(const std::function<void(const std::string &told)> &clean_up)
{
    int channel[2];
    // O_CLOEXEC keeps later children from holding the write end. Otherwise the janitor would not
    // see end of file while they live.
    if (pipe2(channel, O_CLOEXEC) != 0)
        return -1;
    const pid_t janitor = fork();
    if (janitor != 0) {
        close(channel[0]);
        if (janitor == -1) {
            close(channel[1]);
            return -1;
        }
        return channel[1];
    }
    // Its own session and default signal actions keep a Ctrl-C sent to our process group from
    // reaching the janitor.
    setsid();
    close(channel[1]);
    for (int signal = 1; signal < NSIG; ++signal)
        ::signal(signal, SIG_DFL);
    const int null = open("/dev/null", O_RDWR);
    for (const int fd : {0, 1, 2})
        dup2(null, fd);
    std::string told;
    char buffer[64];
    // Reads until end of file, which comes only when every write end is closed: by janitor_done,
    // or when we die.
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            told.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            break;
    }
    const std::size_t done = sizeof JANITOR_DONE - 1;
    // Cleans up unless what it was told ends with JANITOR_DONE. Everything it was told is passed
    // to clean_up.
    if (told.size() < done || told.compare(told.size() - done, done, JANITOR_DONE) != 0)
        clean_up(told);
    _exit(0);
}

void janitor_tell(int janitor, const std::string &text)
{
    // Loops over partial writes. A janitor of -1 sends nothing.
    for (std::size_t sent = 0; janitor != -1 && sent < text.size();) {
        const ssize_t n = write(janitor, text.data() + sent, text.size() - sent);
        if (n < 0 && errno != EINTR)
            return;  // the janitor is gone: nothing for it to do anyway
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

void janitor_done(int janitor)
{
    if (janitor == -1)
        return;
    janitor_tell(janitor, JANITOR_DONE);
    close(janitor);
}

std::string program_beside(const char *name)
{
    char self[PATH_MAX];
    // readlink does not add a terminator, so length bounds the copy. When no executable is found
    // beside us, the bare name is left for a PATH search.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string beside(self, static_cast<std::size_t>(length));
        beside = beside.substr(0, beside.rfind('/') + 1) + name;
        if (access(beside.c_str(), X_OK) == 0)
            return beside;
    }
    return name;
}
