// The processes the runner starts: a program with its streams, directory
// and environment chosen, made ready before the fork (other threads fork
// too, so the child makes only calls that are safe after one), waited for
// with EINTR taken care of; and the runner's work directories under TMPDIR.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A child's stream: the runner's own, /dev/null, or a descriptor of ours.
constexpr int INHERIT = -2;
constexpr int NULL_DEVICE = -1;

struct spawn_options {
    std::string cwd;  // "" for ours
    std::vector<std::pair<std::string, std::string>> env;  // set over ours
    int in = NULL_DEVICE, out = INHERIT, err = INHERIT;
    bool new_session = false;      // out of reach of the terminal's signals
    bool new_group = false;        // a process group of its own
    bool die_with_parent = true;   // SIGTERM when we end, however we end
};

// Starts argv[0] (found on the PATH) with argv; -1 when it cannot fork.
// The child ends with 126 when its set-up fails and 127 when it cannot run
// the program (saying so on its standard error).
pid_t spawn(const std::vector<std::string> &argv, const spawn_options &options);

// The wait status of a child, waited for to its end.
int wait_for(pid_t child);

// The wait status within bound, or -1 past it (the child is left running).
int wait_bounded(pid_t child, std::chrono::milliseconds bound);

// spawn, then wait_for; -1 forks as a child ending with 126.
int run_to_end(const std::vector<std::string> &argv, const spawn_options &options = {});

// A wait status as a shell's $? shows it.
int exit_code(int status);

// A fresh directory under $TMPDIR (or /tmp) named NAME.XXXXXX, its absolute
// path; "" with error set when none can be made.
std::string work_directory(const char *name, std::string &error);

// A process left behind to clean up should its caller die outright, in a
// session of its own with its streams on /dev/null: it waits until the
// descriptor returned is closed (however its caller ends), then, unless
// janitor_done came first, runs clean_up with all janitor_tell told it.
// -1 when none can be started. For a caller with one thread: clean_up runs
// in a forked child.
int start_janitor(const std::function<void(const std::string &told)> &clean_up);
void janitor_tell(int janitor, const std::string &text);
// All went well: the janitor ends without cleaning up; janitor is closed.
void janitor_done(int janitor);

// The program of that name beside this one, or the bare name for the PATH.
std::string program_beside(const char *name);
