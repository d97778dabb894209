// What both explorers share: processes run to their end with their output
// in a file, copies of trees, patterns, and the texts reports are made of.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <regex.h>

constexpr int EXPLORE_FAILED = 125;

struct explore_settings;
// What both explorers refuse before they start -- no check, a pattern that
// does not compile -- said on standard error; whether to go on.
bool explorable(const explore_settings &settings);

// The signal that asked the exploration to stop, or 0.
extern std::atomic<int> stop_signal;
// SIGINT, SIGTERM and SIGHUP noted in stop_signal.
void note_stop_signals();
// Whether a child that ended with exit code (128 + N for signal N) ended
// because the exploration is being stopped. A Ctrl-C reaches the whole
// process group at once, and a child may be gone before our own handler
// has run: a child ended by a stop signal waits for it, a second at most.
bool stopped_with_us(int code);

void say(const std::string &text);

// Runs argv to its end, in cwd, with extra variables set and its output
// appended to out; a child that outlives us is sent SIGTERM.
int run_process(const std::vector<std::string> &argv, const std::string &cwd,
                const std::vector<std::pair<std::string, std::string>> &env,
                const std::string &out);
bool copy_tree(const std::string &from, const std::string &to, const std::string &log);
void remove_tree(const std::string &path);

// An exploration's work directory, made under TMPDIR (or, said on standard
// error, not) and removed with all it holds when the area ends. Killed
// outright, we leave a janitor that waits for the mounts below it to go
// down (their tavrin-run are sent SIGTERM), then removes it.
class work_area {
public:
    work_area();
    ~work_area();
    work_area(const work_area &) = delete;
    work_area &operator=(const work_area &) = delete;

    // Empty when it could not be made.
    const std::string &path() const { return path_; }

private:
    std::string path_;
    int janitor_ = -1;
};

// text as a POSIX extended pattern matching it alone.
std::string escaped(const std::string &text);

// A POSIX extended pattern, case ignored, as tavrin's own patterns are (the
// standard library's regex trips GCC 12's warnings in some builds).
class pattern {
public:
    explicit pattern(const std::string &text);
    ~pattern();
    pattern(const pattern &) = delete;
    pattern &operator=(const pattern &) = delete;
    bool compiled() const { return ok_; }
    bool matches(const std::string &text) const;

private:
    regex_t regex_;
    bool ok_;
};

std::string read_text(const std::string &path);
// A word for sh, in single quotes.
std::string shell_word(const std::string &text);
// The last count lines of text, joined by " | ".
std::string last_lines(const std::string &text, std::size_t count);
// "12s".
std::string seconds(double value);
