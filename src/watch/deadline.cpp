/*
 * Gives a thread a stack of deadlines, linked through outer_ with the innermost in a thread-local
 * pointer, and ties each one with a positive timeout to the stall watchdog. The constructor builds
 * the watch, starts the watchdog and then registers the watch. The destructor restores the outer
 * deadline first, and undoes the registration and the start if a watch is held.
 */
#include "watch/deadline.h"

#include <utility>

#include "logger/logger.h"

namespace spacetally::watch {

namespace {

thread_local CallDeadline* current = nullptr;

}  // namespace

CallDeadline* CallDeadline::Current() { return current; }

CallDeadline::CallDeadline(std::chrono::nanoseconds timeout, std::function<void()> stalled)
    : timeout_(timeout), outer_(current) {
  current = this;
  if (timeout_ <= std::chrono::nanoseconds::zero()) return;
  watch_ = std::make_shared<analyze::StallWatch>(analyze::StallWatch::Handlers{
      .path =
          [this] {
            const std::string* p = path_.load(std::memory_order_relaxed);
            return p != nullptr ? *p : std::string("/");
          },
      .give_up =
          [stalled = std::move(stalled)](std::string_view path,
                                         analyze::StallClock::duration waited) {
            logger::Infof("{}: no answer after {}; answers are full scans until it answers", path,
                          analyze::FormatWaited(waited));
            stalled();
          },
  });
  watch_->SetTimeout(timeout_);
  if (Error e = analyze::StallWatchdog::Get().AnalysisStarted(RealOs(), timeout_)) {
    // Nobody would keep the deadline: the calls wait as without one.
    logger::Warnf("{}; watch mode's calls run without a deadline", e.message());
    // With a null watch, Blocking runs calls directly and the destructor skips Unwatch and
    // AnalysisEnded, which would have no successful start to match.
    watch_.reset();
    return;
  }
  analyze::StallWatchdog::Get().Watch(watch_);
}

CallDeadline::~CallDeadline() {
  current = outer_;
  if (watch_ == nullptr) return;
  analyze::StallWatchdog::Get().Unwatch(watch_.get());
  analyze::StallWatchdog::Get().AnalysisEnded(timeout_);
}

}  // namespace spacetally::watch
