// The command line: tavrin's own options and the mount options start-up
// looks at, read by libfuse's option parser into startup_options; the
// rest is left in the argument list for libfuse. -h and -V print and end
// the process with status 1, as libfuse's own do.
#pragma once

#define FUSE_USE_VERSION 29
#include <fuse.h>

#include <string>

extern const char TAVRIN_VERSION[];

// The command line as fuse_opt stores it: plain fields it can name by
// offset, texts it allocates. Start-up turns them into mount_state.
struct startup_options {
    unsigned seed;
    char *basedir;
    int quiet;
    char *draws;
    char *trace;
    char *rules;
    int strict;
    char *check_rules;
    char *control;
    char *direct_io_regexp;
    char *change_log;        // every change logged here, for the explorer
    unsigned long change_log_max;
    char *ack_file;          // the workload's acknowledgements, noted by each change
    char *ack_relay;         // a FIFO whose lines are on their way to ack_file
    char *mount_point;  // the first argument that is not an option
    // Mount options start-up looks at before passing them on.
    bool allow_other;
    bool default_permissions;
    bool direct_io;
};

// A startup_options whose texts are freed when it goes, however start-up
// ends; take_text empties a field it takes.
struct owned_startup_options : startup_options {
    owned_startup_options() : startup_options() {}
    ~owned_startup_options();
    owned_startup_options(const owned_startup_options &) = delete;
    owned_startup_options &operator=(const owned_startup_options &) = delete;
};

// Reads the command line into given, which starts with the default seed and
// base directory; what libfuse is to see stays in args. False when libfuse
// could not read it: the argument list is then no longer safe to hand on.
bool command_line_parse(fuse_args &args, startup_options &given);

// An option text fuse_opt allocated, as a string; the field is emptied.
std::string take_text(char *&field);

// libfuse's main loop with tavrin's operations, on what is left of the
// command line.
int run_fuse(fuse_args &args);
