// Progress of an exploration on standard error. At a terminal it is one
// line, rewritten at each update; in a log a line per update, at most one a
// second and always the last, so that a CI log reads as a few lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "locks/locks.h"

class progress_line {
public:
    progress_line();
    // Ends a rewritten line, so that what follows starts a line of its own.
    ~progress_line();
    progress_line(const progress_line &) = delete;
    progress_line &operator=(const progress_line &) = delete;

    // "tavrin-run: " + text; last always shows. Whether it showed.
    bool show(const std::string &text, bool last) EXCLUDES(lock_);

private:
    friend class explored_progress;  // names lock_ in its lock order
    const bool terminal_;
    mutex lock_;  // last in the order: nothing is taken while it is held
    bool shown_ GUARDED_BY(lock_) = false;
    std::chrono::steady_clock::time_point last_shown_ GUARDED_BY(lock_);
};

// "explored N of TOTAL, F failed, [U not reached, ]T left", the time left
// reckoned from the pace so far; the workers that explore share it, and the
// tallies it shows are its own, so that each line is one moment's.
class explored_progress {
public:
    explored_progress(std::size_t total, bool says_not_reached);

    // One more state or run explored, and what came of it.
    void one_more(bool failed, bool not_reached = false) EXCLUDES(lock_);
    std::size_t done() EXCLUDES(lock_);

private:
    const std::size_t total_;
    const bool says_not_reached_;
    const std::chrono::steady_clock::time_point started_;
    // Taken before the line's own lock.
    mutex lock_ ACQUIRED_BEFORE(line_.lock_);
    std::size_t done_ GUARDED_BY(lock_) = 0;
    std::size_t failed_ GUARDED_BY(lock_) = 0;
    std::size_t not_reached_ GUARDED_BY(lock_) = 0;
    progress_line line_;
};

// While it lives, "recording: N changes seen" as count() grows, looked at
// ten times a second; its end shows the final count.
class recording_progress {
public:
    explicit recording_progress(std::function<std::size_t()> count);
    ~recording_progress();
    recording_progress(const recording_progress &) = delete;
    recording_progress &operator=(const recording_progress &) = delete;

private:
    std::function<std::size_t()> count_;
    std::atomic<bool> over_{false};
    progress_line line_;
    std::thread watch_;
};
