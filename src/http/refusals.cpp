/*
 * Keeps two tallies of refusals behind one mutex: totals since the start, and counts waiting for
 * the next log line. Each refusal goes into both; when a line is due, the same call empties the
 * second into it. No timer runs, so counts held back wait for a later refusal.
 */
#include "http/refusals.h"

#include <chrono>

#include "base/mutex.h"
#include "logger/logger.h"

namespace spacetally::http {
namespace {

constexpr auto kLogEvery = std::chrono::minutes(1);

struct Counts {
  Mutex mu;
  std::vector<std::pair<std::string, uint64_t>> total GUARDED_BY(mu);
  std::vector<std::pair<std::string, uint64_t>> unlogged GUARDED_BY(mu);  // since the last line
  std::chrono::steady_clock::time_point logged GUARDED_BY(mu){};
  // The steady clock's epoch is unspecified, so a zero `logged` cannot stand for "no line yet";
  // without this flag the first warning could be held back.
  bool ever_logged GUARDED_BY(mu) = false;
};

Counts& State() {
  // Never destroyed: a refusal may be counted while the process exits.
  static auto* counts = [] {
    auto* c = new Counts;
    MutexLock lock(c->mu);
    // Seeding at zero fixes the order RefusedCounts reports; Add puts an unknown reason after
    // these.
    for (std::string_view r : {kRefusedBusy, kRefusedThread, kRefusedRateLimited,
                               kRefusedScanStopped, kRefusedScanIncomplete, kRefusedAuthBusy}) {
      c->total.emplace_back(std::string(r), 0);
    }
    return c;
  }();
  return *counts;
}

void Add(std::vector<std::pair<std::string, uint64_t>>& list, std::string_view reason) {
  for (auto& [name, n] : list) {
    if (name == reason) {
      ++n;
      return;
    }
  }
  list.emplace_back(std::string(reason), 1);
}

}  // namespace

void CountRefused(std::string_view reason) {
  Counts& c = State();
  std::string line;
  {
    MutexLock lock(c.mu);
    Add(c.total, reason);
    Add(c.unlogged, reason);
    const auto now = std::chrono::steady_clock::now();
    // With refusals at 0, 20, 50 and 70 seconds, all "busy", the first logs "busy 1", the next two
    // return here, and the last logs "busy 3".
    if (c.ever_logged && now - c.logged < kLogEvery) return;
    c.ever_logged = true;
    c.logged = now;
    for (const auto& [name, n] : c.unlogged) {
      if (!line.empty()) line += ", ";
      line += name + " " + std::to_string(n);
    }
    c.unlogged.clear();
  }
  // Outside the lock: a slow log file must not hold up other refusals.
  logger::Warnf("requests refused with 503 or 429 since the last such line: {}", line);
}

std::vector<std::pair<std::string, uint64_t>> RefusedCounts() {
  Counts& c = State();
  MutexLock lock(c.mu);
  // Copied while the lock is held, so the caller can walk the list as other threads count.
  return c.total;
}

}  // namespace spacetally::http
