#include "runner/progress.h"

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
        if (!last && shown_ && now - last_shown_ < std::chrono::seconds(1))
            return false;
        fprintf(stderr, "tavrin-run: %s\n", text.c_str());
    }
    shown_ = true;
    last_shown_ = now;
    return true;
}

explored_progress::explored_progress(std::size_t total)
    : total_(total), started_(std::chrono::steady_clock::now())
{
}

void explored_progress::one_more(std::size_t failed, const std::string &also)
{
    const std::size_t count = ++done_;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    line_.show("explored " + std::to_string(count) + " of " + std::to_string(total_) + ", " +
                   std::to_string(failed) + " failed, " + (also.empty() ? "" : also + ", ") +
                   seconds(elapsed / double(count) * double(total_ - count)) + " left",
               count == total_);
}

recording_progress::recording_progress(std::function<std::size_t()> count)
    : count_(std::move(count)), watch_([this] {
          const std::size_t nothing_shown = SIZE_MAX;
          std::size_t shown = nothing_shown;
          for (bool last = false; !last;) {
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
