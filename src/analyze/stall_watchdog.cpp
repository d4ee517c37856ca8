#include "analyze/stall_watchdog.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/duration.h"
#include "base/files.h"
#include "logger/logger.h"

namespace spacetally::analyze {
namespace {

using std::chrono::milliseconds;

struct Mount {
  dev_t dev;
  std::string point;
};

// A mount point as /proc/self/mountinfo writes it: space, tab, line feed and
// backslash as three octal digits after a backslash.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i > 3) {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 4, v, 8);
      if (ec == std::errc() && end == s.data() + i + 4) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// One line of mountinfo: "36 35 98:0 /mnt1 /mnt/parent rw ... - ext3 ...".
bool ParseMount(std::string_view line, Mount& out) {
  std::string_view field[5];
  for (std::string_view& f : field) {
    size_t end = line.find(' ');
    if (end == std::string_view::npos) return false;
    f = line.substr(0, end);
    line.remove_prefix(end + 1);
  }
  const size_t colon = field[2].find(':');
  if (colon == std::string_view::npos) return false;
  unsigned major = 0, minor = 0;
  std::from_chars(field[2].data(), field[2].data() + colon, major);
  std::from_chars(field[2].data() + colon + 1, field[2].data() + field[2].size(), minor);
  out = Mount{makedev(major, minor), Unescape(field[4])};
  return true;
}

// The mounts of this process, in the order they were mounted. Reading the
// table never touches the filesystems themselves.
std::vector<Mount> ReadMounts() {
  std::vector<Mount> out;
  Result<std::string> text = ReadFile("/proc/self/mountinfo");
  if (!text.ok()) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) end = rest.size();
    Mount m;
    if (ParseMount(rest.substr(0, end), m)) out.push_back(std::move(m));
    rest.remove_prefix(std::min(rest.size(), end + 1));
  }
  return out;
}

bool Within(std::string_view path, std::string_view dir) {
  if (dir == "/") return !path.empty() && path.front() == '/';
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string Joined(const std::vector<std::string>& points) {
  std::string out;
  for (const std::string& p : points) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

std::string FormatWaited(StallClock::duration waited) {
  const auto tenths = std::chrono::round<std::chrono::duration<int64_t, std::deci>>(waited);
  return FormatDuration(std::chrono::nanoseconds(tenths).count());
}

// ---- StallWatch ----

void StallWatch::End() {
  const uint64_t word = word_.exchange(calls_ << 2, std::memory_order_acq_rel);
  if ((word & kGivenUp) == 0) return;
  given_up_ = true;
  uint64_t id = 0;
  {
    // Waits until the watchdog has handed the work on.
    MutexLock settle(settle_);
    id = stall_id_;
  }
  StallWatchdog::Get().Returned(id);
}

// ---- StallWatchdog ----

StallWatchdog& StallWatchdog::Get() {
  static StallWatchdog* watchdog = new StallWatchdog();
  return *watchdog;
}

StallWatchdog::StallWatchdog() = default;

void StallWatchdog::Watch(std::shared_ptr<StallWatch> watch) {
  MutexLock lk(mu_);
  watches_.push_back(std::move(watch));
}

void StallWatchdog::Unwatch(const StallWatch* watch) {
  MutexLock lk(mu_);
  std::erase_if(watches_, [watch](const auto& w) { return w.get() == watch; });
}

Error StallWatchdog::Start(Os& os) {
  MutexLock lk(mu_);
  return StartLocked(os);
}

Error StallWatchdog::StartLocked(Os& os) {
  if (thread_.joinable()) return {};
  Result<Thread> started = os.StartThread("stall watchdog thread", [this] { Run(); });
  if (!started.ok()) return started.error();
  thread_ = std::move(*started);
  return {};
}

Error StallWatchdog::AnalysisStarted(Os& os, StallClock::duration timeout) {
  {
    MutexLock lk(mu_);
    if (Error e = StartLocked(os)) return e;
    timeouts_.insert(timeout);
  }
  wake_.notify_all();
  return {};
}

void StallWatchdog::AnalysisEnded(StallClock::duration timeout) {
  MutexLock lk(mu_);
  auto it = timeouts_.find(timeout);
  if (it != timeouts_.end()) timeouts_.erase(it);
}

void StallWatchdog::Run() {
  MutexLock lk(mu_);
  for (;;) {
    wake_.wait(lk, [this]() REQUIRES(mu_) { return !timeouts_.empty(); });
    // A few looks per deadline: a call is given up between one deadline and
    // a tenth more after it began.
    const auto tick = std::clamp<StallClock::duration>(*timeouts_.begin() / 10, milliseconds(10),
                                                       milliseconds(500));
    wake_.wait_for(lk, tick);
    const StallClock::time_point now = StallClock::now();
    std::vector<std::shared_ptr<StallWatch>> overdue = OverdueLocked(now);
    if (overdue.empty()) continue;
    lk.unlock();
    for (const auto& w : overdue) GiveUp(*w, now);
    lk.lock();
  }
}

std::vector<std::shared_ptr<StallWatch>> StallWatchdog::OverdueLocked(StallClock::time_point now) {
  std::vector<std::shared_ptr<StallWatch>> out;
  for (const auto& w : watches_) {
    const uint64_t word = w->word_.load(std::memory_order_acquire);
    const std::chrono::nanoseconds timeout(w->timeout_ns_.load(std::memory_order_relaxed));
    if ((word & StallWatch::kBusy) == 0 || timeout.count() <= 0) {
      w->seen_word_ = 0;
    } else if (word != w->seen_word_) {
      // A call not seen before: its time counts from now, so a call is never
      // given up before its deadline.
      w->seen_word_ = word;
      w->seen_at_ = now;
    } else if (now - w->seen_at_ >= timeout) {
      out.push_back(w);
    }
  }
  return out;
}

void StallWatchdog::GiveUp(StallWatch& watch, StallClock::time_point now) {
  MutexLock settle(watch.settle_);
  uint64_t expected = watch.seen_word_;
  // Loses to a call that returned meanwhile: nothing is given up then.
  if (!watch.word_.compare_exchange_strong(expected, expected | StallWatch::kGivenUp,
                                           std::memory_order_acq_rel)) {
    return;
  }
  Unwatch(&watch);
  stuck_.fetch_add(1, std::memory_order_relaxed);
  const std::string path = watch.handlers_.path();
  watch.stall_id_ = MarkStalled(path);
  watch.handlers_.give_up(path, now - watch.seen_at_);
}

namespace {

// The filesystem `path` lies on by the mount table: the device of the last
// mount whose point is the longest prefix of it, or 0 when the table cannot
// say.
dev_t DeviceOf(const std::vector<Mount>& mounts, std::string_view path) {
  const Mount* best = nullptr;
  for (const Mount& m : mounts) {
    // The last of equal mount points is the one on top.
    if (Within(path, m.point) && (best == nullptr || m.point.size() >= best->point.size())) {
      best = &m;
    }
  }
  return best == nullptr ? 0 : best->dev;
}

}  // namespace

uint64_t StallWatchdog::MarkStalled(const std::string& path) {
  const dev_t dev = DeviceOf(ReadMounts(), path);
  MutexLock lk(stalls_mu_);
  // One stall per filesystem, holding each directory whose call did not
  // return: the rest of the filesystem is still read, and the first
  // given-up call that returns clears all of them.
  auto it = std::find_if(stalls_.begin(), stalls_.end(),
                         [dev](const Stall& s) { return dev != 0 && s.dev == dev; });
  if (it == stalls_.end()) {
    stalls_.push_back(Stall{next_stall_id_++, dev, {}});
    it = std::prev(stalls_.end());
  }
  if (std::find(it->dirs.begin(), it->dirs.end(), path) == it->dirs.end()) {
    logger::Infof("{}: the filesystem does not answer; scans report it unreadable until it does",
                  path);
    it->dirs.push_back(path);
  }
  stall_count_.store(stalls_.size(), std::memory_order_relaxed);
  return it->id;
}

void StallWatchdog::Returned(uint64_t id) {
  {
    MutexLock lk(stalls_mu_);
    auto it =
        std::find_if(stalls_.begin(), stalls_.end(), [id](const Stall& s) { return s.id == id; });
    // Another given-up call may have returned first.
    if (it != stalls_.end()) {
      logger::Infof("{}: the filesystem answers again", Joined(it->dirs));
      stalls_.erase(it);
      stall_count_.store(stalls_.size(), std::memory_order_relaxed);
    }
  }
  // Last, so that whoever sees no thread stuck sees the stall gone too.
  stuck_.fetch_sub(1, std::memory_order_release);
}

bool StallWatchdog::Stalled(std::string_view path) const {
  if (stall_count_.load(std::memory_order_relaxed) == 0) return false;
  std::vector<std::pair<dev_t, std::string>> matches;
  {
    MutexLock lk(stalls_mu_);
    for (const Stall& s : stalls_) {
      for (const std::string& dir : s.dirs) {
        if (Within(path, dir)) matches.emplace_back(s.dev, dir);
      }
    }
  }
  if (matches.empty()) return false;
  // Only while the stalled directory is still on the filesystem that did
  // not answer: once that was unmounted (even lazily, with its call still
  // stuck) or something else mounted over it, the path is read afresh.
  const std::vector<Mount> mounts = ReadMounts();
  for (const auto& [dev, dir] : matches) {
    if (dev == 0 || DeviceOf(mounts, dir) == dev) return true;
  }
  return false;
}

size_t StallWatchdog::StalledFilesystems() const {
  return stall_count_.load(std::memory_order_relaxed);
}

size_t StallWatchdog::StuckThreads() const { return stuck_.load(std::memory_order_acquire); }

}  // namespace spacetally::analyze
