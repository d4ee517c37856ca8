/*
 * Turns one analysed tree into gauge samples, with a bound on how many. The options translated
 * from the configuration fix which families exist at each level, and the analysis must run with
 * what Report::Prepare sets, or owners and deeper levels are not there to report. Report::Push
 * then lists the entries, counts their samples per level, lets LevelsKept pick the deepest level
 * that fits, and pushes the entries down to it. Answers built at the same time share only the
 * level last kept, which decides what is logged and is guarded by a mutex.
 */
#include "metrics/report.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "logger/logger.h"

namespace spacetally::metrics {
namespace {

// A family of every level: level 2 keeps the plain name, as the usage family
// always had it, and every other level names itself.
std::shared_ptr<const prom::Desc> LevelDesc(std::string_view stem, std::string_view unit,
                                            std::string_view help, uint32_t level) {
  // The unit goes last, after the level: stem "entries" without a unit at level 3 gives
  // "disk_usage_node_entries_level_3", and "apparent_size" in "bytes" gives
  // "disk_usage_node_apparent_size_level_3_bytes".
  std::string name = "disk_usage_node_" + std::string(stem);
  std::string text(help);
  if (level != 2) {
    name += "_level_" + std::to_string(level);
    text += " level " + std::to_string(level);
  }
  if (!unit.empty()) name += "_" + std::string(unit);
  return prom::NewDesc(std::move(name), std::move(text), {"path"});
}

// The user name of `uid`, or the number when it has none.
std::string OwnerName(uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, so a fixed size starts the loop instead.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
    // ERANGE means the record did not fit. The buffer doubles until it holds at least 1 MiB; from
    // 16384 bytes that is six doublings, after which the number is used.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // getpwuid_r also returns 0 when the uid has no record, leaving `found` null, so the return
    // code alone is not enough. The name lies in `buffer` and is copied into the returned string
    // before that is freed.
    if (rc == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
      return found->pw_name;
    }
    return std::to_string(uid);
  }
}

// The `k` owners holding the most, largest first; of owners holding the
// same, the lower uid first.
std::vector<analyze::OwnerBytes> Top(std::vector<analyze::OwnerBytes> owners, size_t k) {
  std::sort(owners.begin(), owners.end(), [](const auto& a, const auto& b) {
    // std::sort does not keep the order of equal elements; without the uid as tie-break, which of
    // two equal owners survives the cut below could vary.
    return a.usage != b.usage ? a.usage > b.usage : a.uid < b.uid;
  });
  if (owners.size() > k) owners.resize(k);
  return owners;
}

// A name that is not UTF-8 cannot be a label value. Any local user can
// create one (under /tmp, say); failing the whole scrape for it would blind
// monitoring of every other path, so the entry is left out, and said once.
void SkipPath(const std::string& path) {
  logger::Infof("skipping path that is not valid UTF-8: {}", Quote(path));
}

}  // namespace

void PushGauge(const std::shared_ptr<const prom::Desc>& desc, double value,
               std::vector<std::string> labels, prom::SampleSink& samples) {
  // Copied before `labels` is moved into the sample, since the log line needs it on failure. The
  // path must be the first label, and `labels` must not be empty.
  const std::string path = labels.front();
  auto sample = prom::NewConstSample(desc, prom::ValueType::kGauge, value, std::move(labels));
  if (!sample.ok()) return SkipPath(path);
  samples.Push(std::move(sample).value());
}

ReportOptions ReportOptions::From(const config::ScanConfig& scan, const ScanRoot& root) {
  ReportOptions o;
  for (const std::string& family : scan.families) {
    o.entries = o.entries || family == "entries";
    o.apparent_bytes = o.apparent_bytes || family == "apparent_bytes";
    o.latest_mtime = o.latest_mtime || family == "latest_mtime";
  }
  // Clamped before narrowing: 4294967296 would otherwise wrap to 0, which means no owners at all.
  o.top_owners = static_cast<uint32_t>(std::min<int64_t>(scan.top_owners, UINT32_MAX));
  const std::string clean_root = CleanPath(root.dir());
  for (const config::DeeperRule& rule : scan.deeper) {
    // Translated first, then compared, as both sides must be paths the analysis opens: with
    // "/host" shown as "/", a rule for "/usr" becomes "/host/usr" and is kept.
    std::string path = root.Inside(rule.path);
    if (IsWithin(path, clean_root)) {
      o.deeper.push_back({std::move(path), static_cast<uint32_t>(rule.depth)});
    }
  }
  o.root = root;
  o.max_series = scan.max_series;
  // Deeper rules can multiply the samples, so an unset bound gets a default. This looks at the
  // configured rules, including those dropped above as outside the root.
  if (o.max_series == 0 && !scan.deeper.empty()) o.max_series = config::kDefaultMaxSeriesWithDeeper;
  return o;
}

namespace {

// Why `rule` reports nothing in a scan of `root` as the filesystem stands;
// empty when it can report something.
std::string IdleBecause(const config::DeeperRule& rule, const std::string& root) {
  // "/a/b" below the root is two levels down; the root itself none.
  std::string_view below = std::string_view(rule.path).substr(root == "/" ? 0 : root.size());
  // With root "/host", "/host/a/b" leaves "/a/b" and counts 2, and the root itself leaves an empty
  // string and counts 0. Below "/" the root is the string "/", whose one slash must not count as a
  // level.
  const auto levels = below == "/" ? 0 : std::count(below.begin(), below.end(), '/');
  if (levels > rule.depth) {
    return "it lies " + std::to_string(levels) + " levels down, below depth " +
           std::to_string(rule.depth);
  }
  struct stat st {};
  // lstat looks at the link itself; stat would follow a link to a directory and let the rule pass
  // as usable.
  if (::lstat(rule.path.c_str(), &st) != 0) return ErrnoText(errno);
  if (S_ISLNK(st.st_mode)) return "a symbolic link, which scans do not follow";
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  return {};
}

}  // namespace

void WarnOfIdleRules(const config::ScanConfig& scan, const ScanRoot& root) {
  const std::string clean_root = CleanPath(root.dir());
  for (const config::DeeperRule& rule : scan.deeper) {
    // Judged where the scan will look; named as the operator wrote it.
    config::DeeperRule opened = rule;
    opened.path = root.Inside(rule.path);
    if (!IsWithin(opened.path, clean_root)) continue;
    const std::string why = IdleBecause(opened, clean_root);
    if (why.empty()) continue;
    std::string line;
    if (rule.line > 0) line = ", line " + std::to_string(rule.line);
    logger::Warnf("scan.deeper path {} reports nothing: {}{}", rule.path, why, line);
  }
}

bool ReportOptions::Plain() const {
  // A bound alone is enough to need a Report, because the count of dropped samples is then part of
  // the answer.
  return !entries && !apparent_bytes && !latest_mtime && top_owners == 0 && deeper.empty() &&
         max_series == 0;
}

Report::Report(ReportOptions options, std::shared_ptr<const prom::Desc> usage_level1,
               std::shared_ptr<const prom::Desc> usage_level2)
    : options_(std::move(options)),
      levels_(kMaxLevel + 1),
      owner_(prom::NewDesc("disk_usage_node_owner_bytes",
                           "Disk usage of the directory/file by owner", {"path", "owner"})),
      dropped_(prom::NewDesc("spacetally_series_dropped",
                             "Samples left out of this answer by scan.max_series.", {})) {
  // Descriptors are made for every level up front, so Push only reads them. A family not asked for
  // stays null, which EachSample takes as switched off.
  for (uint32_t level = 1; level <= kMaxLevel; ++level) {
    Level& l = levels_[level];
    l.usage = level == 1 ? usage_level1
              : level == 2
                  ? usage_level2
                  : LevelDesc("disk_usage", "bytes", "Disk usage of the directory/file", level);
    if (options_.entries) {
      l.entries = LevelDesc("entries", "", "Number of entries of the directory/file", level);
    }
    if (options_.apparent_bytes) {
      l.apparent =
          LevelDesc("apparent_size", "bytes", "Apparent size of the directory/file", level);
    }
    if (options_.latest_mtime) {
      l.mtime = LevelDesc("latest_mtime", "seconds",
                          "Latest modification time of the directory/file", level);
    }
  }
}

void Report::Prepare(analyze::AnalyzerOptions& analysis) const {
  analysis.keep_deeper = options_.deeper;
  analysis.record_owners = options_.top_owners > 0;
}

bool Report::Reported(std::string_view path, uint32_t level) const {
  if (level <= 2) return true;
  // A rule for "/var" with depth 4 reports "/var/lib/x" at level 3, but not "/usr/lib/x", nor
  // anything at level 5.
  return std::any_of(options_.deeper.begin(), options_.deeper.end(), [&](const auto& rule) {
    return level <= rule.depth && IsWithin(path, rule.path);
  });
}

// Tells whether a child of `path` may be reported or lead to one that is. For a rule "/a/b/c" with
// depth 4, "/a/b" is on the way, "/a/b/c" at level 3 still has a level to give, and "/a/b/c/d" at
// level 4 ends the descent.
bool Report::LooksBelow(std::string_view path, uint32_t level) const {
  if (level + 1 <= 2) return true;
  return std::any_of(options_.deeper.begin(), options_.deeper.end(), [&](const auto& rule) {
    const bool on_the_way = rule.path != path && IsWithin(rule.path, path);
    return on_the_way || (level + 1 <= rule.depth && IsWithin(path, rule.path));
  });
}

std::vector<Report::Entry> Report::Entries(const analyze::Dir& top) const {
  std::vector<Entry> out;
  std::vector<std::pair<const analyze::Node*, uint32_t>> stack;
  for (const analyze::Node* c : top.children()) stack.emplace_back(c, 1);
  while (!stack.empty()) {
    // Copied out of the stack, because pop_back destroys the element and the pushes below may move
    // the rest.
    auto [node, level] = stack.back();
    stack.pop_back();
    std::string path = node->path();
    const analyze::Dir* dir = node->AsDir();
    // The check against kMaxLevel also keeps each entry's level a valid index into levels_ and the
    // per-level counts.
    if (dir != nullptr && level < kMaxLevel && LooksBelow(path, level)) {
      for (const analyze::Node* c : dir->children()) stack.emplace_back(c, level + 1);
    }
    // Separate from the descent above: a directory that only leads to a rule's path is walked
    // through without being reported.
    if (Reported(path, level)) out.push_back({node, level, IsValidUtf8(path)});
  }
  return out;
}

uint32_t Report::LevelsKept(const std::vector<int64_t>& per_level, int64_t* dropped) {
  uint32_t kept = kMaxLevel;
  int64_t total = 0;
  *dropped = 0;
  if (options_.max_series > 0) {
    for (uint32_t level = 1; level <= kMaxLevel; ++level) {
      // Levels go whole, and all levels after the first that does not fit go too. With a bound of
      // 100 and 10, 60, 50 and 5 samples, the running total reaches 70 and then 120, so 2 levels
      // are kept and 55 samples dropped. A total equal to the bound fits; if level 1 alone is too
      // large, 0 levels are kept.
      if (kept == kMaxLevel && total + per_level[level] > options_.max_series) kept = level - 1;
      if (level > kept) *dropped += per_level[level];
      total += per_level[level];
    }
  }
  MutexLock lock(mu_);
  // Logged only when the cut moves, so an answer that stays over the bound does not repeat the
  // warning at each scrape.
  if (kept != last_kept_) {
    if (kept < kMaxLevel) {
      logger::Warnf(
          "scan.max_series {}: the answer would hold {} samples; levels deeper than {} left out "
          "({} samples)",
          options_.max_series, total, kept, *dropped);
    } else {
      logger::Infof("scan.max_series {}: every level fits again", options_.max_series);
    }
    last_kept_ = kept;
  }
  return kept;
}

template <typename Emit>
void Report::EachSample(const Entry& e, const std::vector<analyze::OwnerBytes>* owners,
                        Emit&& emit) const {
  const Level& l = levels_[e.level];
  const analyze::Dir* dir = e.node->AsDir();
  // A directory known only by its name has no size or time of its own to
  // report; its usage (4,096 bytes by the rule for every directory) and its
  // count stand.
  const bool read = dir == nullptr || dir->status_read();
  emit(l.usage, static_cast<double>(e.node->usage()), nullptr);
  // Anything that is not a directory counts as one entry.
  if (l.entries) emit(l.entries, static_cast<double>(dir != nullptr ? dir->entries() : 1), nullptr);
  if (l.apparent && read) {
    emit(l.apparent, static_cast<double>(dir != nullptr ? dir->apparent() : e.node->GetSize()),
         nullptr);
  }
  if (l.mtime && read) emit(l.mtime, static_cast<double>(e.node->GetMtime().Sec()), nullptr);
  if (owners == nullptr) return;
  for (const analyze::OwnerBytes& o : Top(*owners, options_.top_owners)) {
    // `o` lives in the temporary list Top returned, so `emit` must not keep the pointer after it
    // returns.
    emit(owner_, static_cast<double>(o.usage), &o);
  }
}

void Report::Push(const analyze::Dir& top, prom::SampleSink& samples) {
  const std::vector<Entry> entries = Entries(top);
  std::unordered_map<const analyze::Node*, std::vector<analyze::OwnerBytes>> owners;
  if (options_.top_owners > 0) owners = analyze::OwnerUsage(top, 2);
  // What the bound weighs is what would be served: an entry left out for its
  // path, or a value that was never read, is no sample.
  std::vector<int64_t> per_level(kMaxLevel + 1, 0);
  for (const Entry& e : entries) {
    if (!e.labelled) continue;
    auto it = owners.find(e.node);
    // Counts through the same function that later pushes, ignoring the values; an entry without an
    // owner list passes null and gets no owner samples.
    EachSample(e, it == owners.end() ? nullptr : &it->second,
               [&](const auto&, double, const analyze::OwnerBytes*) { ++per_level[e.level]; });
  }
  int64_t dropped = 0;
  const uint32_t kept = LevelsKept(per_level, &dropped);
  OwnerNames names;  // looked up once per answer
  for (const Entry& e : entries) {
    if (e.level > kept) continue;
    auto it = owners.find(e.node);
    PushEntry(e, it == owners.end() ? nullptr : &it->second, names, samples);
  }
  // Served whenever a bound is set, even with 0 dropped, so the series does not come and go. The
  // bound does not count this sample itself.
  if (options_.max_series > 0) {
    auto sample =
        prom::NewConstSample(dropped_, prom::ValueType::kGauge, static_cast<double>(dropped), {});
    if (sample.ok()) samples.Push(std::move(sample).value());
  }
}

void Report::PushEntry(const Entry& e, const std::vector<analyze::OwnerBytes>* owners,
                       OwnerNames& names, prom::SampleSink& samples) const {
  const std::string path = options_.root.Shown(e.node->path());
  if (!e.labelled) return SkipPath(path);
  EachSample(e, owners,
             [&](const std::shared_ptr<const prom::Desc>& desc, double value,
                 const analyze::OwnerBytes* owner) {
               if (owner == nullptr) return PushGauge(desc, value, {path}, samples);
               // The user database is asked only when a uid first appears in this answer; later
               // entries of the same owner reuse the name.
               auto [it, added] = names.try_emplace(owner->uid);
               if (added) it->second = OwnerName(owner->uid);
               // The values follow the order in which owner_ declares its labels: path, then
               // owner.
               PushGauge(desc, value, {path, it->second}, samples);
             });
}

}  // namespace spacetally::metrics
