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
    const bool terminal_;
    mutex lock_;  // a leaf: taken alone, by whichever worker finished
    bool shown_ GUARDED_BY(lock_) = false;
    std::chrono::steady_clock::time_point last_shown_ GUARDED_BY(lock_);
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
