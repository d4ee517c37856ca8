/*
 * Tests how memory pressure turns GC on and off, with the readings faked, scripted or measured
 * from the real process. Adjustments call into a MemoryReadings object, which supplies bytes in
 * use and free memory and records the percentages set, while a shared log writer captures the
 * lines logged. The rebalance tests carry one `off` flag from call to call, since the decision to
 * disable GC depends on it. The monitor tests run the same adjustment on a timer and check that
 * stopping is quick and final.
 */
#include "analyze/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analyze/item.h"
#include "logger/logger.h"
#include "support.h"

namespace spacetally::analyze {
namespace {

// Collects the messages the logger writes.
class CaptureWriter final : public logger::Writer {
 public:
  std::pair<size_t, Error> Write(std::string_view line) override {
    // The monitor can log from its own thread while a test reads or clears the lines.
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
      // Skips the four characters of the marker and drops the final newline: for "x]:  hi\n" the
      // size is 8 and pos is 1, so substr(5, 2) gives "hi".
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

// The first call installs the writer in the logger, so a test must call this before anything it
// wants captured. The writer is never deleted and stays valid for logging until the process ends.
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
  // Peeks at the current step without advancing, so it has to be read before HostFreeMemory within
  // an adjustment.
  uint64_t BytesInUse() override { return steps_.at(next_).first; }
  // Moves on to the next step. at() throws if the code under test reads more often than the script
  // allows.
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

// The wanted percentages follow 100 / alloc * free, cut to an integer: 200 and 100 give 50, 3 and
// 2 give 66. Dividing free by alloc first would give 100 for 97 and 97, not 99. Equal readings
// still count as pressure.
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
    // Starts as switched off, so ample free memory at the first step must not produce a -1. The
    // flag then carries over between the steps of one case only.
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
  // Read once per adjustment, so it doubles as the counter. With 10 in use and 5 free, the
  // pressure never ends.
  uint64_t HostFreeMemory() override {
    ++adjustments;
    return 5;
  }
  int SetGCPercent(int) override { return 0; }
  // Atomic because the test polls it while the monitor is running.
  std::atomic<int> adjustments{0};
};

TEST(MemoryMonitorTest, AdjustsPeriodicallyAndStopsPromptly) {
  Capture();
  // Declared before the monitor so that it is destroyed after it.
  CountingReadings readings;
  MemoryMonitor monitor(readings, 1'000'000);  // 1 ms
  // Waiting for three adjustments proves that the timer repeats; a timeout shows up in the
  // expectation below.
  spacetally::testing::PollUntil([&] { return readings.adjustments >= 3; },
                                 std::chrono::seconds(10), std::chrono::milliseconds(1));
  EXPECT_GE(readings.adjustments.load(), 3);
  monitor.Stop();
  int after_stop = readings.adjustments;
  // Twenty periods long, enough for a monitor that is still running to be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(readings.adjustments.load(), after_stop) << "no adjustment after Stop returned";
}

TEST(MemoryMonitorTest, StopDoesNotWaitForThePeriod) {
  CountingReadings readings;
  auto start = std::chrono::steady_clock::now();
  {
    // Stop is not called here: leaving the scope must end the wait by itself.
    MemoryMonitor monitor(readings, 3'600'000'000'000);  // an hour
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Zero shows that the first adjustment comes only after a full period, and that stopping does
  // not trigger one.
  EXPECT_EQ(readings.adjustments.load(), 0);
}

// The real process's footprint against a host whose free memory lies just
// above what the heap alone holds: the tree arenas must tip the balance.
class HeapPlusMargin final : public MemoryReadings {
 public:
  uint64_t BytesInUse() override { return RealMemoryReadings().BytesInUse(); }
  uint64_t HostFreeMemory() override { return free; }
  int SetGCPercent(int percent) override {
    sets.push_back(percent);
    return 0;
  }
  uint64_t free = 0;
  std::vector<int> sets;
};

// Adds the blocks malloc mapped separately to those in its ordinary heap. Tree arenas are not part
// of this sum.
uint64_t HeapBytes() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

TEST(RebalanceGCTest, EngagesWhenTheTreeArenasExceedFreeMemory) {
  Capture().Clear();
  // Must exceed the small allocations made between measuring and deciding, yet stay well below the
  // 64 MiB of arenas that have to outweigh it.
  constexpr uint64_t kMargin = 16 << 20;
  HeapPlusMargin readings;
  bool off = true;
  readings.free = HeapBytes() + ArenaBytes() + kMargin;
  rebalanceGC(off, readings);
  EXPECT_TRUE(readings.sets.empty()) << "no tree yet: the host has room";
  {
    // A tree of about 64 MiB of nodes, all in arenas outside the heap.
    Tree tree(1);
    Dir* top = tree.NewDir("top", nullptr, kFlagNone, 0);
    FileInfo info;
    for (int i = 0; i < 800'000; ++i) tree.NewFile("some-file-name-of-moderate-length", top, info);
    // Guards the premise: with smaller arenas the margin might cover them and the checks below
    // would mean nothing.
    ASSERT_GE(ArenaBytes(), uint64_t{64} << 20);
    // Measured after the tree is built, so any heap growth it caused is included and only the
    // arenas can tip the balance.
    readings.free = HeapBytes() + kMargin;  // a host that the heap alone would fit
    rebalanceGC(off, readings);
    ASSERT_EQ(readings.sets.size(), 1u) << "the arenas count as memory in use";
    EXPECT_FALSE(off);
    std::vector<std::string> lines = Capture().Messages();
    // The log was not cleared since the first call, so a single line also proves that call logged
    // nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("setting GC percent to ", 0), 0u) << lines[0];
    // The logged alloc is the footprint the decision used, arenas included.
    uint64_t logged = std::stoull(lines[0].substr(lines[0].find("alloc: ") + 7));
    EXPECT_GE(logged, ArenaBytes());
    // Free memory is above zero but below the footprint. With a 10 MiB heap and 64 MiB of arenas,
    // 26 free against 74 in use gives 35.
    EXPECT_GT(readings.sets[0], 0);
    EXPECT_LT(readings.sets[0], 100);
  }
  // The tree is gone, and its arenas with it.
  readings.free = HeapBytes() + ArenaBytes() + kMargin;
  // `off` is still false from the pressure above, which is what makes this call issue -1.
  rebalanceGC(off, readings);
  EXPECT_EQ(readings.sets.back(), -1) << "switched back off once the tree was released";
}

TEST(SetGCPercentTest, ReturnsTheSettingInForce) {
  // Each call returns the value it replaces, so the last one both checks 40 and restores the
  // process-wide setting for other tests.
  int original = SetGCPercent(-1);
  EXPECT_EQ(SetGCPercent(40), -1);
  EXPECT_EQ(SetGCPercent(original), 40);
}

}  // namespace
}  // namespace spacetally::analyze
