#include "watch/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <utility>
#include <vector>

#include "analyze/analyzer.h"
#include "base/files.h"
#include "base/os.h"
#include "base/path.h"
#include "logger/logger.h"
#include "watch/deadline.h"

namespace spacetally::watch {
namespace {

// A mount point as mountinfo writes it: space, tab, line feed and backslash
// as three octal digits after a backslash.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view oct = field.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Field `n` (from 1) of a mountinfo line.
std::string FieldOf(const std::string& line, int n) {
  std::istringstream in(line);
  std::string field;
  for (int i = 0; i < n && in >> field; ++i) {
  }
  return field;
}

// The mount point of a mountinfo line (its fifth field).
std::string MountPointOf(const std::string& line) { return Unescape(FieldOf(line, 5)); }

// A mount point of device `dev` in mount table `table`, or empty.
std::string MountOf(const std::string& table, dev_t dev) {
  const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    if (FieldOf(line, 3) == want) return MountPointOf(line);
  }
  return {};
}

bool AtOrBelow(const std::string& path, const std::string& root) {
  return path == root || root == "/" || path.starts_with(root + "/");
}

}  // namespace

Result<std::unique_ptr<Watcher>> Watcher::Start(WatchOptions options) {
  Result<std::unique_ptr<Listener>> listener = Listener::Open();
  if (!listener.ok()) return listener.error();
  std::unique_ptr<Watcher> w(new Watcher(std::move(options), std::move(*listener)));
  if (Error e = w->listener_->Mark(w->options_.index.root)) return e;
  if (Error e = w->listener_->Start([p = w.get()] { p->MountsChanged(); })) return e;
  Result<Thread> started = RealOs().StartThread("watch thread", [p = w.get()] { p->Run(); });
  if (!started.ok()) return started.error();
  w->thread_ = std::move(*started);
  return w;
}

Watcher::Watcher(WatchOptions options, std::unique_ptr<Listener> listener)
    : options_(std::move(options)),
      listener_(std::move(listener)),
      mount_changes_(MountWatch::Open()) {
  std::string_view trimmed = options_.index.root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  root_path_ = CleanPath(trimmed);
}

Watcher::~Watcher() {
  listener_->Stop();  // it calls back into this watcher
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  thread_.Join();
}

std::optional<ReadCounts> Watcher::Answer(const ReportFn& report) {
  std::shared_ptr<const Outcome> out;
  {
    MutexLock lock(mu_);
    if (stalled_) return std::nullopt;
    const uint64_t mine = ++asked_;
    wake_.notify_all();
    wake_.wait(lock, [&]() REQUIRES(mu_) { return served_ >= mine || stalled_ || closing_; });
    // An update that stalled leaves no outcome.
    if (served_ < mine || outcome_ == nullptr) return std::nullopt;
    out = outcome_;
  }
  for (const Reported& r : out->entries) report(r.depth, r.path, r.usage);
  return out->counts;
}

void Watcher::Run() {
  using Clock = std::chrono::steady_clock;
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point next_audit = kNever;
  MutexLock lock(mu_);
  for (;;) {
    auto wanted = [this]() REQUIRES(mu_) { return closing_ || asked_ > served_ || remount_; };
    if (next_audit == kNever) {
      wake_.wait(lock, wanted);
    } else {
      wake_.wait_until(lock, next_audit, wanted);
    }
    if (closing_) return;
    Job job = Job::kRemount;
    if (asked_ > served_) {
      job = Job::kAnswer;
    } else if (Clock::now() >= next_audit) {
      job = Job::kAudit;
    } else if (!remount_) {
      continue;  // woken before the audit is due
    }
    if (job == Job::kRemount) remount_ = false;
    const uint64_t serving = asked_;
    lock.unlock();
    std::shared_ptr<const Outcome> out = Do(job);
    lock.lock();
    if (stalled_) {
      // Every call of the update has returned by now, but the one given up
      // and those after it read nothing: start again from a full walk.
      index_.reset();
      stalled_ = false;
      out = nullptr;
    }
    if (job == Job::kAnswer) {
      served_ = serving;
      outcome_ = out;
      if (out != nullptr) stats_.dirs_reread = out->counts.dirs;
    }
    const bool audits = options_.audit_every > std::chrono::nanoseconds::zero();
    const bool schedule = job == Job::kAudit || (job == Job::kAnswer && next_audit == kNever);
    if (audits && index_ != nullptr && schedule) next_audit = Clock::now() + options_.audit_every;
    PublishIndexStats();
    wake_.notify_all();
  }
}

std::shared_ptr<const Watcher::Outcome> Watcher::Do(Job job) {
  CallDeadline deadline(options_.stall_timeout, [this] { Stalled(); });
  switch (job) {
    case Job::kAnswer:
      return AnswerNow();
    case Job::kAudit:
      AuditNow();
      break;
    case Job::kRemount:
      // Between answers: the marks follow the mount table at once, so that
      // nothing stays marked that went away.
      Remount();
      break;
  }
  return nullptr;
}

void Watcher::Stalled() {
  {
    MutexLock lock(mu_);
    stalled_ = true;
  }
  wake_.notify_all();
}

void Watcher::MountsChanged() {
  {
    MutexLock lock(mu_);
    remount_ = true;
  }
  wake_.notify_all();
}

void Watcher::PublishIndexStats() {
  stats_.watched_filesystems = watched_.size();
  stats_.unwatched_filesystems = unwatched_.size();
  stats_.index_bytes = index_ != nullptr ? index_->MemoryBytes() : 0;
}

std::shared_ptr<const Watcher::Outcome> Watcher::AnswerNow() {
  auto out = std::make_shared<Outcome>();
  Update(out->counts, /*audit=*/false);
  if (out->counts.short_of_fds > 0) {
    // What could not be opened is missing from the index, and no event
    // will bring it back: the next answer walks in full again.
    index_.reset();
    return out;
  }
  index_->Report([&out](int depth, const std::string& path, int64_t usage) {
    out->entries.push_back(Reported{depth, path, usage});
  });
  return out;
}

std::string Watcher::MountsBelowRoot(const std::string& table) const {
  std::string out;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    const std::string mp = MountPointOf(line);
    // Mounts above the root count too: one over it replaces the whole tree.
    if (AtOrBelow(mp, root_path_) || AtOrBelow(root_path_, mp)) out += line + "\n";
  }
  return out;
}

void Watcher::Remount() {
  Result<std::string> table = ReadFile("/proc/self/mountinfo");
  std::string below = table.ok() ? MountsBelowRoot(*table) : std::string();
  if (below == marked_table_) return;
  // New filesystems are marked before the walk that meets them, so nothing
  // they see after it is missed.
  MarkMounts(below, table.ok() ? *table : std::string());
  marked_table_ = std::move(below);
}

void Watcher::MarkMounts(const std::string& below, const std::string& table) {
  watched_.clear();
  unwatched_.clear();
  std::vector<std::string> points{root_path_};
  std::istringstream lines(below);
  for (std::string line; std::getline(lines, line);) {
    const std::string mp = MountPointOf(line);
    if (mp == root_path_ || !AtOrBelow(mp, root_path_)) continue;
    // A mount inside a directory that is never entered is never scanned.
    bool ignored = false;
    for (std::string p = mp; !ignored && p != root_path_ && p.size() > 1; p = DirName(p)) {
      ignored = options_.index.ignore && options_.index.ignore(p);
    }
    if (!ignored) points.push_back(mp);
  }
  std::set<uint64_t> marked;
  for (const std::string& p : points) {
    struct stat st {};
    if (CallDeadline::Blocking(p, [&] { return ::stat(p.c_str(), &st); }) != 0) continue;
    uint64_t fsid = 0;
    if (Error e = listener_->Mark(p, &fsid)) {
      // The directories there are walked whole at each answer instead.
      if (unwatched_.insert(st.st_dev).second) {
        logger::Infof("watch: walking {} at every answer: {}", p, e.message());
      }
    } else {
      watched_.insert(st.st_dev);
      marked.insert(fsid);
    }
  }
  for (dev_t d : watched_) unwatched_.erase(d);
  // A filesystem unmounted from below the root may live on elsewhere.
  listener_->Keep(marked, [&table](dev_t dev) { return MountOf(table, dev); });
}

void Watcher::LogOverflows() {
  const uint64_t overflows = listener_->counts().overflows;
  const auto now = std::chrono::steady_clock::now();
  if (overflows == overflows_logged_ ||
      (overflow_logged_at_ && now - *overflow_logged_at_ < kOverflowLogEvery)) {
    return;
  }
  // Once a minute at most: a host that overflows the queue does so often.
  logger::Warnf(
      "watch: events were lost: the kernel's event queue overflowed (overflows since the last "
      "such message: {}); the tree is walked in full after each",
      overflows - overflows_logged_);
  overflows_logged_ = overflows;
  overflow_logged_at_ = now;
}

void Watcher::Update(ReadCounts& counts, bool audit) {
  listener_->Drain();
  Taken taken = listener_->Take();
  LogOverflows();
  const bool moved = mount_changes_.Changed();
  if (index_ == nullptr || moved) Remount();
  bool full = index_ == nullptr || taken.overflow || index_table_ != marked_table_;
  if (!full) full = !Incremental(taken.dirty, counts, audit);
  if (full) FullWalk(counts);
}

// One dirty directory of a batch: found by its handle, then read.
struct Watcher::Dirty {
  const DirEvents* events = nullptr;
  UniqueFd fd;
  std::vector<uint32_t> ids;  // more than one where it is mounted twice
  // Read by the names events gave, or else listed whole.
  bool by_name = false;
  std::vector<Index::NamedStatus> statuses;
  Index::Listing listing;
  ReadCounts counts;
};

namespace {

// Dirty directories are found and read in batches, on several threads: the
// reading is nearly all system calls, which a scan makes in parallel too.
// A batch bounds the descriptors held between reading and applying.
constexpr size_t kBatch = 256;
// Directories read by name hold none between the two: larger batches start
// fewer threads.
constexpr size_t kNamedBatch = 4096;

}  // namespace

void Watcher::Parallel(size_t n, const std::function<void(size_t)>& one, Reads reads) {
  std::atomic<size_t> next{0};
  auto work = [&](bool own_thread) {
    std::optional<CallDeadline> deadline;  // the watcher's thread has its own
    if (own_thread) deadline.emplace(options_.stall_timeout, [this] { Stalled(); });
    for (size_t i; (i = next.fetch_add(1)) < n;) one(i);
  };
  // Listings wait on the disk as often as not: three threads a processor,
  // as scans use. Reads by name are a few calls a directory, nearly always
  // answered from the kernel's caches: threads beyond one a processor only
  // take turns (one a processor answered 1,000 changes in 0.36-0.44 % of a
  // full scan's time, three in 0.43-0.54 %).
  const size_t per_processor = reads == Reads::kCached ? 1 : 3;
  const size_t threads = std::min(analyze::UsableProcessors() * per_processor, (n + 15) / 16);
  // The calling thread reads too: a thread that cannot start leaves fewer
  // readers, never fewer directories read.
  std::vector<Thread> started;
  for (size_t t = 1; t < threads; ++t) {
    Result<Thread> one_more = RealOs().StartThread("watch reading thread", [&] { work(true); });
    if (!one_more.ok()) break;
    started.push_back(std::move(*one_more));
  }
  work(false);
  for (Thread& t : started) t.Join();
}

bool Watcher::FindOpen(Dirty& d) const {
  struct stat st {};
  if (!d.fd.valid() ||
      CallDeadline::Blocking(root_path_, [&] { return ::fstat(d.fd.get(), &st); }) != 0) {
    // Not gone, only not opened now: the answer would miss its changes.
    if (OutOfFds(errno)) d.counts.Unreadable(errno);
    return false;
  }
  index_->Find(st.st_dev, st.st_ino, d.ids);
  return !d.ids.empty();
}

void Watcher::ReadByName(Dirty& d, const std::string& key, const OpenRoots& roots) const {
  // Where the handle carries the inode number, the index knows the
  // directory without opening it; one whose named entries are all gone is
  // then brought up to date with no call at all.
  if (const std::optional<fs::InodeKey> dir = Listener::DirOf(roots, key)) {
    index_->Find(dir->dev, dir->ino, d.ids);
    if (d.ids.empty()) return;
  } else {
    d.fd.reset(Listener::OpenDir(roots, key, O_PATH));
    if (!FindOpen(d)) return;
  }
  const DirEvents& ev = *d.events;
  d.by_name = d.ids.size() == 1 && index_->ReadsByName(d.ids.front(), ev.named.size());
  if (!d.by_name) return;  // listed whole later
  if (!d.fd.valid() && ev.gone.size() < ev.named.size()) {
    d.fd.reset(Listener::OpenDir(roots, key, O_PATH));
    if (!d.fd.valid()) {
      if (OutOfFds(errno)) d.counts.Unreadable(errno);
      d.ids.clear();  // gone since: its parent's events cover it
      return;
    }
  }
  index_->ReadNames(d.ids.front(), d.fd.get(), ev.named, ev.gone, d.statuses, d.counts);
  d.fd.reset();
}

void Watcher::ReadBatch(std::vector<Dirty>& batch,
                        const std::vector<const DirtyDirs::value_type*>& keys,
                        const OpenRoots& roots, Pass pass) {
  Parallel(
      batch.size(),
      [&](size_t i) {
        Dirty& d = batch[i];
        d.events = &keys[i]->second;
        if (pass == Pass::kByName) return ReadByName(d, keys[i]->first, roots);
        // Directories outside the tree, and ones already gone (their parents'
        // events cover them), fail here or are not found.
        d.fd.reset(Listener::OpenDir(roots, keys[i]->first, O_RDONLY));
        if (FindOpen(d)) index_->ReadListing(d.ids.front(), d.fd.get(), d.listing, d.counts);
      },
      pass == Pass::kByName ? Reads::kCached : Reads::kListings);
}

namespace {

// Whether events alone leave a directory to its whole listing: one named
// without an entry, or subdirectories created, removed or moved there. An
// audit lists every directory with events whole: it also counts what
// changed without one.
bool ListedWhole(const DirEvents& ev, bool audit) {
  return audit || ev.whole || !ev.replaced.empty() || ev.named.empty();
}

}  // namespace

std::vector<const DirtyDirs::value_type*> Watcher::ApplyByName(const DirtyDirs& dirty,
                                                               const OpenRoots& roots,
                                                               ReadCounts& counts, bool audit) {
  std::vector<const DirtyDirs::value_type*> listed;
  std::vector<const DirtyDirs::value_type*> keys;
  std::vector<Dirty> batch;
  for (auto it = dirty.begin(); it != dirty.end();) {
    keys.clear();
    for (; it != dirty.end() && keys.size() < kNamedBatch; ++it) {
      (ListedWhole(it->second, audit) ? listed : keys).push_back(&*it);
    }
    batch.clear();
    batch.resize(keys.size());
    ReadBatch(batch, keys, roots, Pass::kByName);
    for (size_t i = 0; i < batch.size(); ++i) {
      Dirty& d = batch[i];
      counts.Add(d.counts);
      if (d.ids.empty()) continue;
      // Where the names alone could not tell, the whole listing, as without.
      if (!d.by_name || !index_->ApplyNames(d.ids.front(), d.statuses)) listed.push_back(keys[i]);
    }
  }
  return listed;
}

void Watcher::ApplyListed(const std::vector<const DirtyDirs::value_type*>& listed,
                          const OpenRoots& roots, ReadCounts& counts, bool audit) {
  std::vector<const DirtyDirs::value_type*> keys;
  std::vector<Dirty> batch;
  for (size_t at = 0; at < listed.size(); at += kBatch) {
    keys.assign(listed.begin() + static_cast<ptrdiff_t>(at),
                listed.begin() + static_cast<ptrdiff_t>(std::min(listed.size(), at + kBatch)));
    batch.clear();
    batch.resize(keys.size());
    ReadBatch(batch, keys, roots, Pass::kListed);
    for (Dirty& d : batch) {
      counts.Add(d.counts);
      if (d.ids.empty()) continue;
      index_->Apply(d.listing, d.fd.get(), d.events->replaced, counts,
                    audit ? &d.events->named : nullptr);
      for (size_t i = 1; i < d.ids.size(); ++i) {
        if (index_->ReadInUpdate(d.ids[i]) || ::lseek(d.fd.get(), 0, SEEK_SET) != 0) continue;
        index_->Reread(d.ids[i], d.fd.get(), d.events->replaced, counts);
      }
    }
  }
}

bool Watcher::Incremental(const DirtyDirs& dirty, ReadCounts& counts, bool audit) {
  index_->BeginUpdate();
  const OpenRoots roots = listener_->RootsFor(dirty);
  // First the directories whose named entries may tell all, many at a time
  // (one read by name holds no descriptor once read); then every other a
  // batch at a time (each holds its descriptor until applied, to walk what
  // is new below it).
  ApplyListed(ApplyByName(dirty, roots, counts, audit), roots, counts, audit);
  index_->RereadLinkHolders(counts);
  const auto unwatched = [this](dev_t d) { return !watched_.contains(d); };
  const std::vector<dev_t> devices = index_->Devices();
  if (std::any_of(devices.begin(), devices.end(), unwatched)) {
    index_->RewalkMounts(unwatched, counts);
  }
  index_->FindNewLinks(
      [this](size_t n, const std::function<void(size_t)>& one) { Parallel(n, one); }, counts);
  return !index_->EndUpdate();
}

void Watcher::FullWalk(ReadCounts& counts) {
  // Counts start again: the walk is the whole cost of this answer.
  counts = ReadCounts{};
  index_.reset();  // before the new one, so both never take memory at once
  index_ = std::make_unique<Index>(options_.index);
  index_->Build(counts,
                [this](size_t n, const std::function<void(size_t)>& one) { Parallel(n, one); });
  index_table_ = marked_table_.value_or(std::string());
  MutexLock lock(mu_);
  ++stats_.full_walks;
}

void Watcher::AuditNow() {
  if (index_ == nullptr) return;  // nothing to compare
  ReadCounts counts;
  Update(counts, /*audit=*/true);
  // What the update itself repaired, beside what events explain, is as
  // wrong as what the walk finds different.
  std::set<std::string> differ = index_->TakeUnnamedChanges();
  // An index the update could not bring up to date (short of descriptors)
  // is not compared: the walk only replaces it. The walk resets the counts.
  const bool comparable = counts.short_of_fds == 0;
  std::map<std::string, int64_t> kept;
  if (comparable) {
    index_->Report([&kept](int depth, const std::string& path, int64_t usage) {
      kept[std::to_string(depth) + path] = usage;
    });
  }
  FullWalk(counts);
  if (counts.short_of_fds > 0) {
    // The walk is not whole either: nothing to answer from.
    index_.reset();
    return;
  }
  if (!comparable) return;
  index_->Report([&](int depth, const std::string& path, int64_t usage) {
    std::string key = std::to_string(depth) + path;
    auto it = kept.find(key);
    if (it == kept.end() || it->second != usage) differ.insert(key);
    if (it != kept.end()) kept.erase(it);
  });
  for (const auto& [key, usage] : kept) differ.insert(key);
  {
    MutexLock lock(mu_);
    ++stats_.audits;
    stats_.audit_mismatches += differ.size();
  }
  if (!differ.empty()) {
    logger::Infof("watch: the audit found {} entries with other totals", differ.size());
  }
}

WatchStats Watcher::stats() const {
  const ListenerCounts events = listener_->counts();
  MutexLock lock(mu_);
  WatchStats s = stats_;
  s.events = events.events;
  s.overflows = events.overflows;
  return s;
}

}  // namespace spacetally::watch
