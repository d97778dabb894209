// What both explorers share.
#include "explore_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "explore_settings.h"
#include "mounts/mountinfo.h"
#include "processes.h"

// Stored from the signal handler and read by the explorers. It is atomic so the explorers see the
// handler's store.
std::atomic<int> stop_signal{0};

namespace {

void note_stop(int signal)
{
    stop_signal = signal;
}

}  // namespace

void note_stop_signals()
{
    // With sa_flags zero there is no SA_RESTART, so a wait interrupted by these signals returns
    // EINTR. wait_for retries on that.
    struct sigaction noting = {};
    noting.sa_handler = note_stop;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &noting, nullptr);
}

bool stopped_with_us(int code)
{
    // For example, a child ending with 130 (128 + SIGINT) waits up to 100 × 10 ms, one second, for
    // our handler. Any other code returns at once.
    const bool by_stop_signal = code == 128 + SIGINT || code == 128 + SIGTERM || code == 128 + SIGHUP;
    for (int i = 0; by_stop_signal && i < 100 && stop_signal == 0; ++i)
        usleep(10000);
    return stop_signal != 0;
}

void say(const std::string &text)
{
    fprintf(stderr, "tavrin-run: %s\n", text.c_str());
}

int run_process(const std::vector<std::string> &argv, const std::string &cwd,
                const std::vector<std::pair<std::string, std::string>> &env,
                const std::string &out)
{
    // Appending lets successive runs share one log in order. A failed open is returned as the wait
    // status of exit code 126, the same shape run_to_end gives.
    const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log == -1)
        return 126 << 8;
    spawn_options options;
    options.cwd = cwd;
    options.env = env;
    options.out = options.err = log;
    const int status = run_to_end(argv, options);
    close(log);
    return status;
}

bool copy_tree(const std::string &from, const std::string &to, const std::string &log)
{
    // cp -a keeps modes, owners and links. --reflink=auto clones where the file system allows and
    // copies otherwise. Only a zero status counts as success.
    return run_process({"cp", "-a", "--reflink=auto", from, to}, "", {}, log) == 0;
}

void remove_tree(const std::string &path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string escaped(const std::string &text)
{
    std::string result;
    for (const char c : text) {
        // Each special character gets a backslash, so "a.b" becomes "a\.b".
        if (strchr("\\^$.|?*+()[]{}", c) != nullptr)
            result += '\\';
        result += c;
    }
    return result;
}

// ok_ records whether compiling worked. The destructor frees regex_ only then.
pattern::pattern(const std::string &text)
    : ok_(regcomp(&regex_, text.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) == 0)
{
}

pattern::~pattern()
{
    if (ok_)
        regfree(&regex_);
}

bool pattern::matches(const std::string &text) const
{
    // A pattern that did not compile matches nothing.
    return ok_ && regexec(&regex_, text.c_str(), 0, nullptr, 0) == 0;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string shell_word(const std::string &text)
{
    std::string word = "'";
    for (const char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

std::string last_lines(const std::string &text, std::size_t count)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string tail;
    // Starts at 0 when there are fewer lines than count, so the subtraction never wraps.
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        tail += (tail.empty() ? "" : " | ") + lines[i];
    return tail;
}

std::string seconds(double value)
{
    char text[32];
    // Rounds to whole seconds: 11.6 gives "12s".
    snprintf(text, sizeof text, "%.0fs", value);
    return text;
}

work_area::work_area()
{
    std::string error;
    path_ = work_directory("tavrin-explore", error);
    if (path_.empty()) {
        say("cannot make a work directory: " + error);
        return;
    }
    const std::string work = path_;
    // The janitor gets its own copy of the path. It waits up to 300 × 100 ms, 30 seconds, for
    // mounts below to go, then removes the tree.
    janitor_ = start_janitor([work](const std::string &) {
        for (int i = 0; i < 300 && has_mounts_below(work); ++i)
            usleep(100000);
        run_to_end({"rm", "-rf", work}, spawn_options{});
    });
}

work_area::~work_area()
{
    if (path_.empty())
        return;
    // The tree is removed here first. Telling the janitor "done" afterwards makes it exit without
    // cleaning up.
    remove_tree(path_);
    janitor_done(janitor_);
}

bool explorable(const explore_settings &settings)
{
    if (settings.check.empty()) {
        say("-explore needs -check=CMD, which says whether a state is acceptable");
        return false;
    }
    // Each pattern is compiled only to test it and is freed at once.
    if (!pattern(settings.paths).compiled() || !pattern(settings.ops).compiled()) {
        say("-explore-paths or -explore-ops: the pattern does not compile");
        return false;
    }
    return true;
}
