/*
 * progress_line writes to standard error: at a terminal it rewrites one line with a carriage
 * return, and elsewhere it prints whole lines, at most one a second unless a line is marked last.
 * explored_progress tallies the workers' results and shows them while still holding its own lock.
 * recording_progress polls count() from a thread that its destructor stops and joins.
 */
#include "progress.h"

#include <cstdint>
#include <cstdio>

#include <unistd.h>

#include "explore_tools.h"

progress_line::progress_line() : terminal_(isatty(2) != 0) {}

progress_line::~progress_line()
{
    const mutex_lock held(lock_);
    if (terminal_ && shown_)
        fprintf(stderr, "\n");
}

bool progress_line::show(const std::string &text, bool last)
{
    const mutex_lock held(lock_);
    const auto now = std::chrono::steady_clock::now();
    if (terminal_) {
        fprintf(stderr, "\rtavrin-run: %s   ", text.c_str());
    } else {
        // Example: a line shown at 0.0 s and another asked for at 0.4 s is dropped unless it is
        // last; show then returns false, so a caller can try again on its next pass.
        if (!last && shown_ && now - last_shown_ < std::chrono::seconds(1))
            return false;
        fprintf(stderr, "tavrin-run: %s\n", text.c_str());
    }
    shown_ = true;
    last_shown_ = now;
    return true;
}

explored_progress::explored_progress(std::size_t total, bool says_not_reached)
    : total_(total), says_not_reached_(says_not_reached), started_(std::chrono::steady_clock::now())
{
}

void explored_progress::one_more(bool failed, bool not_reached)
{
    const mutex_lock held(lock_);
    ++done_;
    failed_ += failed;
    not_reached_ += not_reached;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // The time left assumes the pace so far holds: 10 of 100 done after 20 s gives 20 / 10 * 90 =
    // 180 s.
    line_.show("explored " + std::to_string(done_) + " of " + std::to_string(total_) + ", " +
                   std::to_string(failed_) + " failed, " +
                   (says_not_reached_ ? std::to_string(not_reached_) + " not reached, " : "") +
                   seconds(elapsed / double(done_) * double(total_ - done_)) + " left",
               done_ == total_);
}

std::size_t explored_progress::done()
{
    const mutex_lock held(lock_);
    return done_;
}

recording_progress::recording_progress(std::function<std::size_t()> count)
    : count_(std::move(count)), watch_([this] {
          const std::size_t nothing_shown = SIZE_MAX;
          std::size_t shown = nothing_shown;
          for (bool last = false; !last;) {
              // over_ is read before the count, so once the destructor sets it one more pass runs
              // with last true and shows the final count; a count of zero is shown only on that
              // pass.
              last = over_;
              const std::size_t seen = count_();
              if (seen != shown && (seen != 0 || last) &&
                  line_.show("recording: " + std::to_string(seen) + " changes seen", last))
                  shown = seen;
              for (int i = 0; i < 10 && !over_; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
      })
{
}

recording_progress::~recording_progress()
{
    over_ = true;
    watch_.join();
}
