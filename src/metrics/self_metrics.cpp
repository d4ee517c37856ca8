/*
 * Turns the figures of one answer, the running scan and watch counters, and the process's own
 * entries under /proc into samples for a sink. A table of constant family records feeds both
 * sides: the push functions pair a record with a value, and the describe functions announce the
 * same record, so name and help stay equal. The lists are matched by hand, so a family added to a
 * push function must be added to its describe function too. A /proc source that cannot be read
 * costs the families taken from it and leaves the rest standing.
 */
#include "metrics/self_metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analyze/analyzer.h"
#include "base/files.h"
#include "base/strings.h"
#include "http/refusals.h"
#include "metrics/build_info.h"

namespace spacetally::metrics {
namespace {

// Holds bare pointers so that the table can be constexpr; they must point at string literals or
// other storage that lives as long as the program. Such a family has no labels, which is why the
// refusals, split by reason, are built apart.
struct Family {
  const char* name;
  const char* help;
  prom::ValueType type;
};

// Sends one sample without labels. If the sample cannot be built it is dropped without a word, so
// one bad family does not cost the scrape the others.
void Push(prom::SampleSink& samples, const Family& f, double value) {
  auto sample = prom::NewConstSample(prom::NewDesc(f.name, f.help, {}), f.type, value, {});
  if (sample.ok()) samples.Push(std::move(sample).value());
}

constexpr Family kScanDuration{"spacetally_scan_duration_seconds",
                               "Time the scan behind this answer took.", prom::ValueType::kGauge};
constexpr Family kScanEntries{"spacetally_scan_entries",
                              "Filesystem entries listed by the scan behind this answer.",
                              prom::ValueType::kGauge};
constexpr Family kScanUnreadable{"spacetally_scan_unreadable_directories",
                                 "Directories the scan behind this answer could not list.",
                                 prom::ValueType::kGauge};
constexpr Family kScanStalled{
    "spacetally_scan_stalled_directories",
    "Directories the scan behind this answer reported unreadable because their filesystem did "
    "not answer in time.",
    prom::ValueType::kGauge};
// Unlike its neighbours above, this is read from the analyzer at push time, so with a kept answer
// it can disagree with the stalled directories that answer reports.
constexpr Family kStalledFilesystems{
    "spacetally_stalled_filesystems",
    "Filesystems that stopped answering and are not scanned until they answer again.",
    prom::ValueType::kGauge};
constexpr Family kAnswerAge{"spacetally_answer_age_seconds",
                            "Time since the scan behind this answer ended.",
                            prom::ValueType::kGauge};
constexpr Family kStarted{"spacetally_scans_started_total", "Scans of the filesystem started.",
                          prom::ValueType::kCounter};
constexpr Family kCompleted{"spacetally_scans_completed_total",
                            "Scans that ran to their end and produced an answer.",
                            prom::ValueType::kCounter};
constexpr Family kFailed{"spacetally_scans_failed_total",
                         "Scans that produced no answer: stopped, or the root could not be listed.",
                         prom::ValueType::kCounter};
// ScanCounts starts with last_ok true, so this reads 1 before a first scan has finished.
constexpr Family kLastOk{"spacetally_last_scan_success",
                         "1 when the latest scan to finish produced an answer, 0 when it failed "
                         "and an older answer is served.",
                         prom::ValueType::kGauge};
constexpr Family kRateLimited{"spacetally_scrapes_rate_limited_total",
                              "Scrapes refused by the rate limit.", prom::ValueType::kCounter};

// From here to kIndexBytes the families belong to watch mode: PushWatchMetrics sends them and
// DescribeWatchMetrics announces them, and the self metrics lists leave them out.
constexpr Family kWatched{"spacetally_watch_filesystems",
                          "Filesystems below the root whose changes arrive as events.",
                          prom::ValueType::kGauge};
constexpr Family kUnwatched{"spacetally_watch_unwatched_filesystems",
                            "Filesystems below the root that refused events and are walked "
                            "whole at every answer.",
                            prom::ValueType::kGauge};
constexpr Family kEvents{"spacetally_watch_events_total", "Filesystem events received.",
                         prom::ValueType::kCounter};
constexpr Family kOverflows{"spacetally_watch_overflows_total",
                            "Times the kernel's event queue overflowed, each followed by a full "
                            "walk.",
                            prom::ValueType::kCounter};
constexpr Family kFullWalks{"spacetally_watch_full_walks_total",
                            "Full walks of the tree that rebuilt the watch index.",
                            prom::ValueType::kCounter};
constexpr Family kReread{"spacetally_watch_directories_reread",
                         "Directories the last answer read again.", prom::ValueType::kGauge};
constexpr Family kAudits{"spacetally_watch_audits_total",
                         "Background walks that checked the watch index.",
                         prom::ValueType::kCounter};
constexpr Family kMismatches{"spacetally_watch_audit_mismatches_total",
                             "Reported entries whose totals an audit found different from the "
                             "watch index.",
                             prom::ValueType::kCounter};
constexpr Family kIndexBytes{"spacetally_watch_index_bytes", "Memory held by the watch index.",
                             prom::ValueType::kGauge};

// These five carry the standard process names of Prometheus client libraries, without this
// program's prefix, so that common dashboards find them.
constexpr Family kCpu{"process_cpu_seconds_total",
                      "Total user and system CPU time spent in seconds.",
                      prom::ValueType::kCounter};
constexpr Family kResident{"process_resident_memory_bytes", "Resident memory size in bytes.",
                           prom::ValueType::kGauge};
constexpr Family kOpenFds{"process_open_fds", "Number of open file descriptors.",
                          prom::ValueType::kGauge};
constexpr Family kMaxFds{"process_max_fds", "Maximum number of open file descriptors.",
                         prom::ValueType::kGauge};
constexpr Family kStartTime{"process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.",
                            prom::ValueType::kGauge};

// Cuts the first line of the text at runs of spaces and tabs, so "12  34 " gives the two fields 12
// and 34. The fields are views into the argument, whose storage must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
    // Neither inner loop steps over a newline, so without this break the outer loop would never
    // advance past it.
    if (i < line.size() && line[i] == '\n') break;
  }
  return out;
}

// The rest of the first line of `text` that begins with `prefix`.
std::string_view LineAfter(std::string_view text, std::string_view prefix) {
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // substr clamps to the length of the line, so a line shorter than the prefix compares unequal.
    if (line.substr(0, prefix.size()) == prefix) return line.substr(prefix.size());
    pos = end + 1;
  }
  return {};
}

// The first number on the first line of `text` that begins with `prefix`.
bool NumberAfter(std::string_view text, std::string_view prefix, double* out) {
  std::vector<std::string_view> f = Fields(LineAfter(text, prefix));
  return !f.empty() && ParseNumber(f[0], out) == ParseStatus::kOk;
}

// CPU time, resident memory and start time, all from /proc/self/stat. The
// kernel counts in clock ticks and pages, and the start since boot, whose
// time /proc/stat gives. A family whose fields cannot be read is left out
// rather than sent as zero.
void PushStatMetrics(prom::SampleSink& samples) {
  // sysconf gives -1 when it fails. The tick rate is a divisor below, so without a positive one
  // the function returns before it pushes anything.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  Result<std::string> stat = ReadFile("/proc/self/stat");
  // The command name in parentheses may hold spaces; fields are counted
  // after its closing parenthesis, which is field 2.
  size_t close = stat.ok() ? stat->rfind(')') : std::string::npos;
  // The search ran from the end because the command name may itself hold a closing parenthesis;
  // the last one is the real end of the name.
  if (close == std::string::npos || ticks <= 0) return;
  std::vector<std::string_view> f = Fields(std::string_view(*stat).substr(close + 1));
  // Takes n as the field number counted from 1. The text after the name begins with field 3, so
  // field 14 is f[11]. n must be at least 3, or the unsigned subtraction wraps.
  auto field = [&](size_t n, double* out) {
    return f.size() > n - 3 && ParseNumber(f[n - 3], out) == ParseStatus::kOk;
  };
  double utime = 0, stime = 0, start = 0, rss = 0;
  // Both are in ticks: at 100 ticks a second, 250 user and 50 system ticks make 3 seconds.
  if (field(14, &utime) && field(15, &stime)) Push(samples, kCpu, (utime + stime) / ticks);
  // Counted in pages: 2560 pages of 4096 bytes are 10485760 bytes.
  if (field(24, &rss)) Push(samples, kResident, rss * page);
  Result<std::string> system = ReadFile("/proc/stat");
  double boot = 0;
  // With btime 1700000000 and a start 12345 ticks after boot at 100 ticks a second, the result is
  // 1700000123.45.
  if (field(22, &start) && system.ok() && NumberAfter(*system, "btime ", &boot))
    Push(samples, kStartTime, boot + start / ticks);
}

// Counted by listing /proc/self/fd, whose own descriptor is open while it is
// listed and so is taken off.
void PushOpenFds(prom::SampleSink& samples) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // The handle closes the directory on each way out. When it cannot be opened, the family is left
  // out instead of reading 0.
  std::unique_ptr<DIR, CloseDir> dir{::opendir("/proc/self/fd")};
  if (!dir) return;
  double open = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] != '.') ++open;
  }
  // With 0, 1 and 2 open, the listing shows a fourth entry for dir itself, so 4 less 1 gives 3.
  Push(samples, kOpenFds, open - 1);
}

// The soft limit, the first number of the line; "unlimited" is no number and
// leaves the family out.
void PushMaxFds(prom::SampleSink& samples) {
  Result<std::string> limits = ReadFile("/proc/self/limits");
  double max = 0;
  if (limits.ok() && NumberAfter(*limits, "Max open files", &max)) Push(samples, kMaxFds, max);
}

// The refusals of the front door, one sample per reason.
std::shared_ptr<const prom::Desc> RefusedDesc() {
  return prom::NewDesc("spacetally_requests_refused_total",
                       "Requests refused with 503 or 429, by reason.", {"reason"});
}

void PushRefused(prom::SampleSink& samples) {
  const auto desc = RefusedDesc();
  for (const auto& [reason, count] : http::RefusedCounts()) {
    auto sample =
        prom::NewConstSample(desc, prom::ValueType::kCounter, static_cast<double>(count), {reason});
    if (sample.ok()) samples.Push(std::move(sample).value());
  }
}

}  // namespace

// now must come from the clock answer.ended was read from, or the age means nothing. The scan
// figures come from the answer itself, so a kept answer repeats them unchanged while its age
// grows.
void PushSelfMetrics(prom::SampleSink& samples, const ScanResult& answer, const ScanCounts& counts,
                     uint64_t rate_limited, Clock::time_point now) {
  Push(samples, kScanDuration, answer.duration_seconds);
  Push(samples, kScanEntries, static_cast<double>(answer.entries));
  Push(samples, kScanUnreadable, static_cast<double>(answer.unreadable_dirs));
  Push(samples, kScanStalled, static_cast<double>(answer.stalled_dirs));
  Push(samples, kStalledFilesystems, static_cast<double>(analyze::StalledFilesystems()));
  // When now was read before the scan ended the difference is negative, and the age is held at 0.
  Push(samples, kAnswerAge,
       std::max(0.0, std::chrono::duration<double>(now - answer.ended).count()));
  Push(samples, kStarted, static_cast<double>(counts.started));
  Push(samples, kCompleted, static_cast<double>(counts.completed));
  Push(samples, kFailed, static_cast<double>(counts.failed));
  Push(samples, kLastOk, counts.last_ok ? 1 : 0);
  Push(samples, kRateLimited, static_cast<double>(rate_limited));
  PushRefused(samples);
  PushBuildInfo(samples);
  PushProcessMetrics(samples);
}

void DescribeSelfMetrics(std::vector<std::shared_ptr<const prom::Desc>>& out) {
  for (const Family* f :
       {&kScanDuration, &kScanEntries, &kScanUnreadable, &kScanStalled, &kStalledFilesystems,
        &kAnswerAge, &kStarted, &kCompleted, &kFailed, &kLastOk, &kRateLimited, &kCpu, &kResident,
        &kOpenFds, &kMaxFds, &kStartTime}) {
    out.push_back(prom::NewDesc(f->name, f->help, {}));
  }
  // Added outside the loop because its descriptor has a label and does not come from a Family
  // record.
  out.push_back(RefusedDesc());
  out.push_back(BuildInfoDesc());
}

void PushWatchMetrics(prom::SampleSink& samples, const watch::WatchStats& stats) {
  Push(samples, kWatched, static_cast<double>(stats.watched_filesystems));
  Push(samples, kUnwatched, static_cast<double>(stats.unwatched_filesystems));
  Push(samples, kEvents, static_cast<double>(stats.events));
  Push(samples, kOverflows, static_cast<double>(stats.overflows));
  Push(samples, kFullWalks, static_cast<double>(stats.full_walks));
  Push(samples, kReread, static_cast<double>(stats.dirs_reread));
  Push(samples, kAudits, static_cast<double>(stats.audits));
  Push(samples, kMismatches, static_cast<double>(stats.audit_mismatches));
  Push(samples, kIndexBytes, static_cast<double>(stats.index_bytes));
}

void DescribeWatchMetrics(std::vector<std::shared_ptr<const prom::Desc>>& out) {
  for (const Family* f : {&kWatched, &kUnwatched, &kEvents, &kOverflows, &kFullWalks, &kReread,
                          &kAudits, &kMismatches, &kIndexBytes}) {
    out.push_back(prom::NewDesc(f->name, f->help, {}));
  }
}

// The three steps share nothing, so a failure in one leaves the families of the others in place.
void PushProcessMetrics(prom::SampleSink& samples) {
  PushStatMetrics(samples);
  PushOpenFds(samples);
  PushMaxFds(samples);
}

}  // namespace spacetally::metrics
