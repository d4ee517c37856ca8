// What a watch-mode answer costs against a full scan, on the same tree:
//   watch_bench <tree> [changes...]   (default 1,000 then 10,000 changes;
//                                      needs CAP_SYS_ADMIN)
// Times one full scan of the collector and counts its system calls, builds
// the watch index (the first answer), then for each count of changes makes
// them (a quarter each created, deleted, grown and moved files) and times
// and counts the answer after them beside a fresh full scan, whose body it
// must equal byte for byte. Then one directory rename, one subtree removal
// and one new hard link, each answered alone: whether it took a full walk.
// The tree is changed for good: generate it again for the next run
// (bench/analyze/gen_tree).
//
// System calls are counted with one raw_syscalls:sys_enter counter per
// thread of the process, opened just before the phase measured (the scan
// threads exist by then: a warm-up scan starts them) and inherited by the
// threads started during it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analyze/memory.h"
#include "config/config.h"
#include "exporter/registry.h"
#include "metrics/disk_usage.h"
#include "prom/registry.h"
#include "prom/text.h"

namespace {

using namespace spacetally;
namespace stdfs = std::filesystem;

uint64_t TracepointId() {
  std::ifstream in("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
  uint64_t id = 0;
  in >> id;
  return id;
}

// Counts the system calls of every thread alive when it starts.
class SyscallCount final {
 public:
  SyscallCount() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = TracepointId();
    // Threads started during the phase (the gather's worker, a scan's own
    // thread) inherit the counter, and add to it when they end.
    attr.inherit = 1;
    for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
      const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      const int fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  ~SyscallCount() {
    for (int fd : fds_) ::close(fd);
  }
  uint64_t Read() const {
    uint64_t total = 0;
    for (int fd : fds_) {
      uint64_t v = 0;
      if (::read(fd, &v, sizeof v) == sizeof v) total += v;
    }
    return total;
  }

 private:
  std::vector<int> fds_;
};

// The text body a registry serves.
std::string Body(prom::Registry& registry) {
  prom::GatherResult g = registry.Gather();
  std::string out;
  for (const prom::MetricFamily& f : g.families) {
    prom::AppendTextHeader(out, f);
    for (const prom::MetricRecord& r : f.metrics) prom::AppendTextSample(out, f, r);
  }
  return out;
}

struct Served {
  std::shared_ptr<metrics::DiskUsageExporter> collector;
  std::unique_ptr<prom::Registry> registry = std::make_unique<prom::Registry>();
  Served(const std::string& root, bool watch) {
    collector = std::make_shared<metrics::DiskUsageExporter>(root);
    if (watch) {
      config::ScanConfig scan;
      scan.watch = true;
      scan.audit_every = 0;
      collector->ConfigureScans(scan, {});
    }
    auto list = exporter::NewRegistry();
    list->Register(collector);
    if (registry->Register(list)) std::exit(1);
  }
};

struct Phase {
  double seconds;
  uint64_t syscalls;
  std::string body;
};

Phase Measure(prom::Registry& registry) {
  SyscallCount count;
  const uint64_t before = count.Read();
  const auto start = std::chrono::steady_clock::now();
  std::string body = Body(registry);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The threads of the phase have ended or are about to.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return {s, count.Read() - before, std::move(body)};
}

// Every regular file of the tree, for the changes.
std::vector<std::string> Files(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink()) out.push_back(e.path().string());
  }
  return out;
}

void Change(const std::string& root, int changes) {
  std::vector<std::string> files = Files(root);
  std::mt19937 rng(28);
  std::shuffle(files.begin(), files.end(), rng);
  const int each = changes / 4;
  size_t next = 0;
  for (int i = 0; i < each; ++i) {  // created beside an existing file
    const std::string p =
        stdfs::path(files[next++]).parent_path().string() + "/new" + std::to_string(i);
    std::ofstream(p) << std::string(5000, 'n');
  }
  for (int i = 0; i < each; ++i) ::unlink(files[next++].c_str());
  for (int i = 0; i < each; ++i)
    std::ofstream(files[next++], std::ios::app) << std::string(9000, 'g');
  for (int i = 0; i < changes - 3 * each; ++i) {  // moved to another file's directory
    const std::string to =
        stdfs::path(files[next + 1]).parent_path().string() + "/moved" + std::to_string(i);
    ::rename(files[next].c_str(), to.c_str());
    next += 2;
  }
}

// The resident memory of this process, in bytes.
uint64_t Resident() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// CPU time of this process (every thread), in seconds.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// A child process that appends a byte to one of `files` (kept open) `rate`
// times a second for `seconds`, round robin: one modify event per write, in
// many directories, whose own CPU is not this process's.
pid_t StartWriter(const std::vector<std::string>& files, int rate, int seconds) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::vector<int> fds;
  for (const std::string& f : files) {
    const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) fds.push_back(fd);
  }
  if (fds.empty()) ::_exit(1);
  const auto start = std::chrono::steady_clock::now();
  const long total = static_cast<long>(rate) * seconds;
  for (long i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / rate));
    if (::write(fds[static_cast<size_t>(i) % fds.size()], "w", 1) < 0) {
    }
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <tree> [changes]\n", argv[0]);
    return 2;
  }
  analyze::UseOneHeap();  // as the service does, before any thread starts
  const std::string root = argv[1];
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000};
  Served full(root, false);
  Served watch(root, true);
  if (watch.collector->watcher() == nullptr) {
    std::fprintf(stderr, "watch mode could not start (CAP_SYS_ADMIN, fanotify marks)\n");
    return 1;
  }
  Body(*full.registry);  // warm-up: caches, and the scan threads
  const Phase scan = Measure(*full.registry);
  ::malloc_trim(0);
  const uint64_t idle_resident = Resident();
  const Phase first = Measure(*watch.registry);
  ::malloc_trim(0);
  const uint64_t index_resident = Resident();
  const watch::WatchStats built = watch.collector->watcher()->stats();

  std::printf("full scan:        %8.3f s  %10llu system calls\n", scan.seconds,
              static_cast<unsigned long long>(scan.syscalls));
  std::printf(
      "first answer:     %8.3f s  %10llu system calls (the index is built): %.2fx the "
      "full scan's wall time (target 1.2x)\n",
      first.seconds, static_cast<unsigned long long>(first.syscalls), first.seconds / scan.seconds);
  std::printf(
      "index: %.2f MiB (its own count), resident memory %.2f MiB above idle\n",
      static_cast<double>(built.index_bytes) / (1 << 20),
      (static_cast<double>(index_resident) - static_cast<double>(idle_resident)) / (1 << 20));
  bool same = true;
  // Each answer beside a full scan of the same tree, measured right after it.
  auto compare = [&](const std::string& what, double target) {
    const uint64_t walks = watch.collector->watcher()->stats().full_walks;
    const Phase answer = Measure(*watch.registry);
    const Phase fresh = Measure(*full.registry);
    const watch::WatchStats stats = watch.collector->watcher()->stats();
    std::printf(
        "after %s: %8.3f s %10llu system calls; full scan %8.3f s %10llu: %.2f%% of the wall "
        "time, %.2f%% of the system calls",
        what.c_str(), answer.seconds, static_cast<unsigned long long>(answer.syscalls),
        fresh.seconds, static_cast<unsigned long long>(fresh.syscalls),
        100 * answer.seconds / fresh.seconds,
        100 * static_cast<double>(answer.syscalls) / static_cast<double>(fresh.syscalls));
    if (target > 0) std::printf(" (target %.1f%%)", target);
    std::printf("; %llu directories re-read%s\n",
                static_cast<unsigned long long>(stats.dirs_reread),
                stats.full_walks > walks ? ", A FULL WALK" : "");
    if (answer.body != fresh.body) {
      std::printf("  the body DIFFERS from the full scan's\n");
      same = false;
    }
  };
  for (int changes : counts) {
    Change(root, changes);
    ::sync();  // blocks allocated at write-back before the answer, not between the two
    // The kernel's own work after it (a journal commit, a loop device writing
    // its backing file) is not the answer's: let it end first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    compare(std::to_string(changes) + " changes", changes <= 1000 ? 0.5 : 5.0);
  }
  {
    // One of each change that fell back to a full walk before.
    std::vector<std::string> dirs;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      if (e.is_directory() && !e.is_symlink() && e.path().string().size() > root.size() + 8) {
        dirs.push_back(e.path().string());
      }
      if (dirs.size() >= 200) break;
    }
    std::vector<std::string> files = Files(root);
    if (dirs.size() >= 4 && files.size() >= 2) {
      ::rename(dirs[1].c_str(), (dirs[dirs.size() - 1] + "/renamed").c_str());
      compare("a directory rename", 0);
      stdfs::remove_all(dirs[2]);
      compare("a subtree removal", 0);
      files = Files(root);
      ::link(files[files.size() / 2].c_str(), (files[0] + ".link").c_str());
      compare("a new hard link", 0);
    }
  }
  const watch::WatchStats stats = watch.collector->watcher()->stats();
  std::printf("events: %llu, index: %llu bytes\n", static_cast<unsigned long long>(stats.events),
              static_cast<unsigned long long>(stats.index_bytes));

  // Between answers, under a steady write load.
  const int rate = 10'000, seconds = 20;
  std::vector<std::string> files = Files(root);
  files.resize(std::min<size_t>(files.size(), 1000));
  const uint64_t events_before = watch.collector->watcher()->stats().events;
  const double cpu_before = CpuSeconds();
  const pid_t writer = StartWriter(files, rate, seconds);
  int status = 0;
  ::waitpid(writer, &status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last events read
  const double cpu = CpuSeconds() - cpu_before;
  const uint64_t events = watch.collector->watcher()->stats().events - events_before;
  std::printf(
      "under %d writes/s for %d s: %llu events received (%.0f/s), %.2f%% of one core between "
      "answers\n",
      rate, seconds, static_cast<unsigned long long>(events), static_cast<double>(events) / seconds,
      100 * cpu / seconds);
  const Phase third = Measure(*watch.registry);
  std::printf("answer after the load: %8.3f s  %10llu system calls\n", third.seconds,
              static_cast<unsigned long long>(third.syscalls));

  std::printf("every body %s the body of the full scan beside it\n",
              same ? "is byte for byte" : "is NOT");
  return same ? 0 : 1;
}
