// Small types shared by the analysis engine and its callers: the progress
// record of an analysis, the predicate that leaves directories out of it, and
// a one-shot signal that tells helper tasks the analysis is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/event.h"

namespace spacetally::common {

// Cumulative progress of one analysis.
struct CurrentProgress {
  std::string current_item_name;  // path of the directory reported last
  int64_t item_count = 0;         // entries listed so far
  int64_t total_size = 0;         // apparent bytes of the non-directory entries so far
};

// Called with an entry's name and its full path for every subdirectory the
// analyzer meets; true leaves the directory (and everything below it) out.
// Called from several scan threads at once, so it must be safe to call
// concurrently; an empty function leaves nothing out.
using ShouldDirBeIgnored = std::function<bool(std::string_view name, std::string_view path)>;

// A one-shot signal. Broadcast gives it; afterwards every check succeeds at
// once. Giving it twice is a programming error and stops the process.
// Thread-safe.
class SignalGroup final {
 public:
  SignalGroup() = default;
  SignalGroup(const SignalGroup&) = delete;
  SignalGroup& operator=(const SignalGroup&) = delete;

  void Broadcast();
  bool Given() const { return event_.IsClosed(); }
  void Wait() const { event_.Wait(); }
  // True when given before the timeout ran out.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    return event_.WaitUntil(std::chrono::steady_clock::now() + timeout);
  }

 private:
  OneShotEvent event_;
};

}  // namespace spacetally::common
