/*
 * Drives the GC adjustment and its periodic monitor with fake readings, so that no real memory
 * pressure is needed. ScriptedReadings feeds rebalanceGC a list of values, and the test compares
 * both results: the percentages it sets and the lines it logs. Those lines arrive in one capturing
 * writer shared by the whole process, which each sequence clears first. The monitor cases use
 * CountingReadings with a very short and a very long period to check that adjustments happen and
 * that stopping is prompt.
 */
#include "analyze/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logger/logger.h"

namespace spacetally::analyze {
namespace {

// Collects the messages the logger writes.
class CaptureWriter final : public logger::Writer {
 public:
  // Locked because the monitor may log from its own thread while a test uses the writer.
  std::pair<size_t, Error> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {line.size(), Error()};
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // File layout: "...]:  <message>\n"
      auto pos = l.find("]:  ");
      // Skips the 4 characters of the marker and drops the final line feed: in "x]:  hi\n" pos is
      // 1 and the size 8, so 2 characters from index 5 give "hi". The marker must be present in
      // every line.
      out.push_back(l.substr(pos + 4, l.size() - pos - 5));
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installed once, on first use, and never deleted, so the logger's pointer stays valid until the
// process ends.
CaptureWriter& Capture() {
  static CaptureWriter* w = [] {
    auto* c = new CaptureWriter();
    logger::Init(c, "debug");
    return c;
  }();
  return *w;
}

// Scripted readings: each adjustment takes the next (alloc, free) pair.
class ScriptedReadings final : public MemoryReadings {
 public:
  explicit ScriptedReadings(std::vector<std::pair<uint64_t, uint64_t>> steps)
      : steps_(std::move(steps)) {}
  uint64_t BytesInUse() override { return steps_.at(next_).first; }
  // Only this call moves to the next pair, so an adjustment has to read the bytes in use first and
  // each value once. An adjustment beyond the script makes at() throw.
  uint64_t HostFreeMemory() override { return steps_.at(next_++).second; }
  int SetGCPercent(int percent) override {
    sets.push_back(percent);
    return 0;
  }
  std::vector<int> sets;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> steps_;
  size_t next_ = 0;
};

// The percentage is free memory relative to the bytes in use, cut and not rounded: 100 against 200
// gives 50, and 2 against 3 gives 66. With plenty free, -1 is set, but only if the collector was
// on.
TEST(RebalanceGCTest, Sequences) {
  struct Case {
    std::string why;
    std::vector<std::pair<uint64_t, uint64_t>> steps;  // (alloc, free) per adjustment
    std::vector<int> want_sets;
    std::vector<std::string> want_lines;
  } cases[] = {
      {"half the memory free gives 50",
       {{200, 100}},
       {50},
       {"setting GC percent to 50, alloc: 200, free: 100"}},
      {"division before the product truncates to 99",
       {{97, 97}},
       {99},
       {"setting GC percent to 99, alloc: 97, free: 97"}},
      {"two thirds", {{3, 2}}, {66}, {"setting GC percent to 66, alloc: 3, free: 2"}},
      {"a failing free-memory query reads as 0",
       {{500, 0}},
       {0},
       {"setting GC percent to 0, alloc: 500, free: 0"}},
      {"nothing in use and nothing free does not divide by zero",
       {{0, 0}},
       {0},
       {"setting GC percent to 0, alloc: 0, free: 0"}},
      {"plenty free at the start: nothing", {{100, 1000}, {100, 1000}}, {}, {}},
      {"set, then disable once, then nothing",
       {{200, 100}, {100, 1000}, {100, 1000}},
       {50, -1},
       {"setting GC percent to 50, alloc: 200, free: 100", "disabling GC, alloc: 100, free: 1000"}},
      {"the setting line repeats while under pressure",
       {{200, 100}, {200, 100}},
       {50, 50},
       {"setting GC percent to 50, alloc: 200, free: 100",
        "setting GC percent to 50, alloc: 200, free: 100"}},
  };
  for (const auto& c : cases) {
    Capture().Clear();
    ScriptedReadings readings(c.steps);
    // Carries the on/off state from one adjustment to the next, which is why the disabling line
    // appears once and not at every step.
    bool off = true;
    for (size_t i = 0; i < c.steps.size(); ++i) rebalanceGC(off, readings);
    EXPECT_EQ(readings.sets, c.want_sets) << c.why;
    EXPECT_EQ(Capture().Messages(), c.want_lines) << c.why;
  }
}

// Readings that never run out and count adjustments.
class CountingReadings final : public MemoryReadings {
 public:
  uint64_t BytesInUse() override { return 10; }
  uint64_t HostFreeMemory() override {
    // Counted here because an adjustment reads free memory once. The counter is atomic since the
    // monitor's thread raises it while the test reads it.
    ++adjustments;
    return 5;
  }
  int SetGCPercent(int) override { return 0; }
  std::atomic<int> adjustments{0};
};

TEST(MemoryMonitorTest, AdjustsPeriodicallyAndStopsPromptly) {
  // Called for its effect only: the monitor's lines go to the capturing writer.
  Capture();
  CountingReadings readings;
  MemoryMonitor monitor(readings, 1'000'000);  // 1 ms
  // Bounds the wait, so a monitor that never adjusts fails the check below and does not hang the
  // test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (readings.adjustments < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(readings.adjustments.load(), 3);
  monitor.Stop();
  int after_stop = readings.adjustments;
  // Twenty periods long, enough for a thread still running to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(readings.adjustments.load(), after_stop) << "no adjustment after Stop returned";
}

TEST(MemoryMonitorTest, StopDoesNotWaitForThePeriod) {
  CountingReadings readings;
  auto start = std::chrono::steady_clock::now();
  {
    // The destructor alone must end the hour's wait. The count of 0 below also shows that the
    // first adjustment comes after a full period, not at the start.
    MemoryMonitor monitor(readings, 3'600'000'000'000);  // an hour
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(readings.adjustments.load(), 0);
}

TEST(SetGCPercentTest, ReturnsTheSettingInForce) {
  // Sets a known value first, so the next call has a definite answer; the last call restores the
  // process's own setting.
  int original = SetGCPercent(-1);
  EXPECT_EQ(SetGCPercent(40), -1);
  EXPECT_EQ(SetGCPercent(original), 40);
}

}  // namespace
}  // namespace spacetally::analyze
