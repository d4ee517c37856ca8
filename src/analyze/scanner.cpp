#include "analyze/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <memory_resource>
#include <optional>
#include <vector>

#include "analyze/memory.h"
#include "analyze/scan_pool.h"
#include "analyze/symlinks.h"
#include "base/error.h"
#include "base/path.h"
#include "logger/logger.h"

namespace spacetally::analyze {

fs::Time MtimeOf(const struct stat& st) {
  return fs::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

namespace {

FileInfo InfoOf(const struct stat& st, bool record_owner) {
  FileInfo info;
  if (record_owner) info.uid = st.st_uid;
  info.size = st.st_size;
  info.usage = static_cast<int64_t>(st.st_blocks) * 512;
  info.mtime = MtimeOf(st);
  if (st.st_nlink > 1) {
    info.ino = st.st_ino;
    info.dev = st.st_dev;
  }
  info.flag = (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) ? kFlagOther : kFlagNone;
  return info;
}

void LogScanError(const Error& e) { logger::LogText(logger::Level::kInfo, e.message()); }

}  // namespace

namespace {

// Whether `d`, whose full path is `path`, folds what is below it instead of
// keeping it as nodes.
bool Folds(const ParallelAnalyzer::State& st, const Dir& d, std::string_view path) {
  if (d.depth() < st.keep_depth) return false;
  for (const AnalyzerOptions::KeepDeeper& k : st.keep_deeper) {
    const bool on_the_way = k.path != path && IsWithin(k.path, path);
    if (on_the_way || (d.depth() < k.depth && IsWithin(path, k.path))) return false;
  }
  return true;
}

// Whether the entry `name` (NUL-terminated) is left out by its name.
bool LeftOutByName(const ParallelAnalyzer::State& st, const char* name) {
  for (const std::string& pattern : st.exclude_patterns) {
    if (::fnmatch(pattern.c_str(), name, FNM_PERIOD) == 0) return true;
  }
  return false;
}

// Directories left out by what they hold carry this flag until they are
// dropped, instead of being attached or folded.
constexpr char32_t kFlagLeftOut = U'x';

}  // namespace

namespace {

// Per-thread scratch reused from one directory to the next, so a scan
// allocates nothing but tree nodes once warm. What grows with the largest
// directory or the deepest path lives in pages of its own rather than the
// thread's malloc arena, so releasing it gives the pages back whatever else
// that arena still holds.
struct Scratch {
  static constexpr size_t kDentsSize = 64 * 1024;
  std::unique_ptr<char[]> dents{new char[kDentsSize]};
  std::pmr::vector<char> names{MappedPages()};
  std::pmr::vector<Entry> entries{MappedPages()};
  std::pmr::vector<Task> tasks{MappedPages()};
  std::pmr::vector<std::string_view> folded_names{MappedPages()};  // into `names`

  // The path of the directory being scanned, kept as a stack of the
  // directories it is made of: the next directory is usually a child of the
  // last, so its path costs one append instead of a walk to the top (which
  // would make a deep chain quadratic).
  uint64_t path_owner = 0;  // analysis id the stack belongs to
  std::pmr::string path{MappedPages()};
  // (directory, its serial, length of the path up to it); the serial keeps a
  // folded directory freed and another allocated at its address apart.
  struct Level {
    const Dir* dir;
    uint64_t serial;
    size_t len;
  };
  std::pmr::vector<Level> path_stack{MappedPages()};
  std::pmr::vector<const Dir*> missing{MappedPages()};

  // The filesystem types of the devices met lately, for ListingEnds; kept
  // per analysis, as a device number may come back with another filesystem.
  struct FsType {
    uint64_t analysis = 0;
    dev_t dev = 0;
    long type = 0;  // 0: unknown
  };
  std::array<FsType, 4> fs_types{};
  size_t fs_types_next = 0;

  long FsTypeOf(Os& os, uint64_t analysis, dev_t dev, int fd) {
    for (const FsType& f : fs_types) {
      if (f.analysis == analysis && f.dev == dev) return f.type;
    }
    struct statfs sfs {};
    const long type = os.StatFsFd(fd, &sfs) == 0 ? static_cast<long>(sfs.f_type) : 0;
    fs_types[fs_types_next] = {analysis, dev, type};
    fs_types_next = (fs_types_next + 1) % fs_types.size();
    return type;
  }

  template <typename String>
  static void AppendName(String& p, std::string_view name) {
    if (!p.empty() && p.back() != '/') p.push_back('/');
    p.append(name);
  }

  // The path of the entry `name` of the directory being scanned, for messages.
  std::string PathOf(std::string_view name) const {
    std::string p(path);
    AppendName(p, name);
    return p;
  }

  // The relative path from the directory at depth `from` on the current path
  // down to the one at depth `to`.
  std::string_view PathBetween(uint32_t from, uint32_t to) const {
    const size_t begin = path_stack[from].len;
    const size_t end = path_stack[to].len;
    std::string_view rel(path.data() + begin, end - begin);
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return rel;
  }

  // Appends the records of one getdents64 read of `n` bytes in `dents`; "."
  // and ".." are not entries.
  void AddDents(ssize_t n) {
    for (ssize_t off = 0; off < n;) {
      auto* de = reinterpret_cast<const dirent64*>(dents.get() + off);
      off += de->d_reclen;
      const char* nm = de->d_name;
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
      size_t len = std::strlen(nm);
      entries.push_back(
          {static_cast<uint32_t>(names.size()), static_cast<uint16_t>(len), de->d_type});
      names.insert(names.end(), nm, nm + len + 1);
    }
  }

  // Byte order of the names, the order kept directories list their children in.
  void SortEntries() {
    const char* base = names.data();
    std::sort(entries.begin(), entries.end(), [base](const Entry& a, const Entry& b) {
      return std::string_view(base + a.name_off, a.name_len) <
             std::string_view(base + b.name_off, b.name_len);
    });
  }

  void SetPath(const ParallelAnalyzer::State& st, const Dir* d) {
    if (path_owner != st.id) {
      path_owner = st.id;
      path_stack.clear();
    }
    missing.clear();
    const Dir* x = d;
    bool found = false;
    for (;;) {
      if (x->depth() < path_stack.size() && path_stack[x->depth()].dir == x &&
          path_stack[x->depth()].serial == x->serial()) {
        found = true;
        break;
      }
      missing.push_back(x);
      if (x->depth() == 0) break;
      x = static_cast<const Dir*>(x->GetParent());
    }
    if (found) {
      path_stack.resize(x->depth() + 1);
      path.resize(path_stack.back().len);
    } else {
      path.assign(st.child_base);
      path_stack.clear();
      path_stack.push_back({missing.back(), missing.back()->serial(), path.size()});
      missing.pop_back();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      AppendName(path, (*it)->GetName());
      path_stack.push_back({*it, (*it)->serial(), path.size()});
    }
  }

  // Everything sized by the largest directory, depth or fan-out met so far.
  template <typename Container>
  static void Drop(Container& c) {
    Container(c.get_allocator()).swap(c);
  }

  void Release() {
    Drop(names);
    Drop(entries);
    Drop(tasks);
    Drop(folded_names);
    Drop(path);
    Drop(path_stack);
    Drop(missing);
    path_owner = 0;
  }

  void Trim() {
    // A huge directory once should not pin its listing's memory for good.
    constexpr size_t kKeep = 1 << 20;
    if (names.capacity() > kKeep) Drop(names);
    if (entries.capacity() * sizeof(Entry) > kKeep) Drop(entries);
    if (tasks.capacity() * sizeof(Task) > kKeep) Drop(tasks);
    if (folded_names.capacity() * sizeof(std::string_view) > kKeep) Drop(folded_names);
  }
};

thread_local Scratch tls_scratch;

// The largest record getdents64 gives: its header and a NAME_MAX name with
// its terminator, padded to eight bytes.
constexpr size_t kMaxDirentSize = (offsetof(dirent64, d_name) + NAME_MAX + 1 + 7) / 8 * 8;

// Whether a read that leaves room for another record in the buffer has listed
// the rest of the directory `fd` (status `dst`), so that the read that would
// return 0 can be spared: in a tree of ten-entry directories that read is one
// system call in fourteen, and system calls are nearly all a scan costs.
// Only where the filesystem makes it certain. tmpfs lists from memory until
// the buffer is full. ext4 reads a single-block directory whole before giving
// out any of it, so a failing block fails the first read and cannot cut a
// listing short. Anywhere else (a larger ext4 directory, XFS, network and
// FUSE filesystems) a read may stop early, at a failed block or a server's
// page, with its error kept for the next read, which therefore still happens.
bool ListingEnds(Scratch& s, Os& os, uint64_t analysis, const struct stat& dst, int fd) {
  switch (s.FsTypeOf(os, analysis, dst.st_dev, fd)) {
    case TMPFS_MAGIC:
      return true;
    case EXT4_SUPER_MAGIC:
      return dst.st_blksize > 0 && dst.st_size <= dst.st_blksize;
    default:
      return false;
  }
}

}  // namespace

void TrimScratch() { tls_scratch.Release(); }

std::string PathOf(const ParallelAnalyzer::State& st, const Dir* d) {
  std::vector<std::string_view> names;
  for (const Dir* x = d; x->depth() > 0; x = static_cast<const Dir*>(x->GetParent())) {
    names.push_back(x->GetName());
  }
  std::string path = st.child_base;
  for (auto it = names.rbegin(); it != names.rend(); ++it) Scratch::AppendName(path, *it);
  return path;
}

namespace {

// Whether the listing in `s` holds an entry that leaves its directory out.
bool HoldsMarker(const ParallelAnalyzer::State& st, const Scratch& s) {
  for (const Entry& e : s.entries) {
    const std::string_view name(s.names.data() + e.name_off, e.name_len);
    for (const std::string& marker : st.exclude_if_present) {
      if (name == marker) return true;
    }
  }
  return false;
}

}  // namespace

// What one directory's scan carries from one step to the next.
struct Scanner::Scan {
  Scan(ParallelAnalyzer::State& state, Scratch& thread_scratch, Dir* scanned, size_t arena,
       bool is_top, StallWatch& stall_watch)
      : analysis(state),
        os(*state.os),
        analysis_id(state.id),
        scratch(thread_scratch),
        dir(scanned),
        arena_id(arena),
        top(is_top),
        watch(stall_watch),
        stopped(state.stop != nullptr && state.stop->load(std::memory_order_relaxed)),
        folds(Folds(
            state, *scanned,
            is_top ? std::string_view(state.raw_path) : std::string_view(thread_scratch.path))) {}

  // The path messages name: as given for the top, composed below it.
  std::string_view Path() const {
    return top ? std::string_view(analysis.raw_path) : std::string_view(scratch.path);
  }

  ParallelAnalyzer::State& analysis;  // the analysis the directory belongs to
  // Read from the analysis before any watched call: a call the watchdog
  // gives up may return after the analysis is gone, so what the calls use
  // lives here, on the scanning thread's own stack.
  Os& os;
  uint64_t analysis_id;
  Scratch& scratch;  // the scanning thread's
  Dir* dir;          // the directory scanned
  size_t arena_id;
  bool top;
  // Every filesystem call runs under it. Once the thread is given up, each
  // step returns at once and touches nothing more of `analysis` or `dir`.
  StallWatch& watch;
  // A stopped analysis lists nothing more: the directory goes through the
  // usual bookkeeping as an empty one, so every count still comes down, and
  // its incomplete tree is thrown away by the caller.
  bool stopped;
  // Below the depth the caller keeps, entries become totals, not nodes.
  bool folds;
  // Left out by what it holds: goes through the bookkeeping as an empty
  // directory, and its parent drops it (see Attach and Complete).
  bool left_out = false;
  UniqueFd fd;             // open for listing; invalid when there is nothing to list
  struct stat dst {};      // the directory's own status, once read
  Error list_error;        // why the listing is missing or cut short
  int64_t total_size = 0;  // of the files listed, for progress
};

bool Scanner::ScanDir(ParallelAnalyzer::State& st, Dir* d, size_t arena_id, DirFd* anchor, bool top,
                      StallWatch& watch) {
  // A folded directory is waited for through its kept ancestor, which cannot
  // complete before it (see Complete).
  if (d->serial_ == 0) st.wait.Add(1);
  Scratch& s = tls_scratch;
  s.SetPath(st, d);
  Scan sc(st, s, d, arena_id, top, watch);
  // On a filesystem that stopped answering, a scan would only add a thread
  // to those already stuck there.
  if (!top && st.stall_timeout > StallClock::duration::zero() &&
      StallWatchdog::Get().Stalled(sc.Path())) {
    logger::Infof("{}: not read: the filesystem does not answer", sc.Path());
    GiveUp(st, d);
    ReleaseDirFd(anchor);
    return true;
  }
  Open(sc, anchor);
  if (watch.given_up()) return false;
  List(sc);
  if (watch.given_up()) return false;
  if (sc.list_error) {
    LogScanError(sc.list_error);
    st.unreadable_dirs.fetch_add(1, std::memory_order_relaxed);
    if (OutOfFds(sc.list_error.errnum())) st.short_of_fds.fetch_add(1, std::memory_order_relaxed);
  }
  sc.left_out = !top && !st.exclude_if_present.empty() && HoldsMarker(st, s);
  if (sc.left_out) s.entries.clear();
  // Kept entries are in byte order. Totals do not depend on the order: a
  // multi-linked file met twice within one folded subtree counts once either
  // way.
  if (!sc.folds) s.SortEntries();
  const auto count = static_cast<uint32_t>(s.entries.size());
  Prepare(sc, count);
  // Subdirectories become tasks, or queued names in a folding directory; their
  // anchor is known once they are counted.
  s.tasks.clear();
  s.folded_names.clear();
  for (const Entry& e : s.entries) {
    // A status that does not come blocks the whole directory: its thread is
    // given up with it, and the directory is reported unreadable.
    AddEntry(sc, e);
    if (watch.given_up()) return false;
  }
  HandOff(sc, anchor);
  st.SendProgress(sc.folds ? nullptr : d, count, sc.total_size);
  s.Trim();
  return true;
}

void Scanner::GiveUp(ParallelAnalyzer::State& st, Dir* d) {
  // The bookkeeping of a scan that listed nothing (see HandOff), with what it
  // may have created before it stopped left in place, as for a listing that
  // fails part-way.
  const bool folds = d->depth_ >= st.keep_depth;
  d->SetFlag(kFlagError);
  st.unreadable_dirs.fetch_add(1, std::memory_order_relaxed);
  st.stalled_dirs.fetch_add(1, std::memory_order_relaxed);
  if (folds) {
    if (d->folded_ == nullptr) d->folded_ = st.tree->NewFolded();  // the kept level
    d->pending_.store(1, std::memory_order_relaxed);
  } else {
    st.wait.Done();
  }
}

// Below the top, a directory opens relative to its parent, so that no path
// longer than PATH_MAX is ever needed and no symbolic link is followed: from
// the anchor itself when it is the parent, otherwise from a descriptor walked
// down to from the anchor, held only until the status is read (a refused
// open still reads the status through it).
void Scanner::Open(Scan& sc, DirFd* anchor) {
  if (sc.stopped) return;
  const CName name(sc.dir->GetName());
  UniqueFd walked;
  int parent_fd = -1;
  int walk_errno = 0;
  if (anchor != nullptr && anchor->dir == sc.dir->parent_) {
    parent_fd = anchor->fd;
  } else if (anchor != nullptr) {
    walked.reset(OpenBeneath(sc.os, anchor->fd,
                             sc.scratch.PathBetween(anchor->dir->depth(), sc.dir->depth() - 1),
                             sc.watch));
    if (sc.watch.given_up()) return;
    parent_fd = walked.get();
    if (!walked.valid()) walk_errno = errno;
  }
  sc.fd.reset(OpenDir(sc, parent_fd, name, walk_errno));
  if (sc.watch.given_up()) return;
  ReadStatus(sc, parent_fd, name);
}

// The descriptor to list `sc.dir` through, or -1 with errno set. Only the top
// opens by its path; a directory whose parent could not be reached fails with
// the walk's error.
int Scanner::OpenDir(Scan& sc, int parent_fd, const CName& name, int walk_errno) {
  if (sc.top) {
    return OpenWaitingForFds([&] {
      return sc.analysis.os->OpenAt(AT_FDCWD, sc.analysis.raw_path.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    });
  }
  if (parent_fd >= 0 && name.fits) {
    return OpenWaitingForFds([&] {
      return WatchedOpen(sc.watch, [&] {
        return sc.os.OpenAt(parent_fd, name.str, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      });
    });
  }
  errno = walk_errno != 0 ? walk_errno : ENAMETOOLONG;
  return -1;
}

// Right after the open, whose errno a refusal reports: the directory's time,
// the top's device (which a scan kept to one filesystem compares with), and
// whether `sc.dir` is a mount point such a scan keeps as an empty directory.
void Scanner::ReadStatus(Scan& sc, int parent_fd, const CName& name) {
  ParallelAnalyzer::State& st = sc.analysis;
  Dir* d = sc.dir;
  if (!sc.fd.valid()) {
    sc.list_error = Error::Sys("open", sc.Path(), errno);
    // The directory's own time is still worth having when only its listing is
    // refused.
    int rc = sc.top ? st.os->StatAt(AT_FDCWD, st.raw_path.c_str(), &sc.dst, 0)
             : (parent_fd >= 0 && name.fits)
                 ? sc.watch.Run([&] { return sc.os.StatAt(parent_fd, name.str, &sc.dst, 0); })
                 : -1;
    if (rc == 0 && !sc.watch.given_up()) SetOwnStatus(st, d, sc.dst);
    return;
  }
  if (sc.watch.Run([&] { return sc.os.StatFd(sc.fd.get(), &sc.dst); }) != 0 ||
      sc.watch.given_up()) {
    return;
  }
  SetOwnStatus(st, d, sc.dst);
  if (sc.top) {
    st.root_dev = sc.dst.st_dev;
  } else if (st.one_filesystem && sc.dst.st_dev != st.root_dev) {
    sc.fd.reset();  // a mount point: kept as an empty directory
  }
}

// Reads the listing into the scratch's names and entries. A failed read keeps
// what came before it and records the error: the directory is flagged, and
// what it did list still counts.
void Scanner::List(Scan& sc) {
  Scratch& s = sc.scratch;
  s.names.clear();
  s.entries.clear();
  if (!sc.fd.valid()) return;
  const bool short_read_ends =
      sc.watch.Run([&] { return ListingEnds(s, sc.os, sc.analysis_id, sc.dst, sc.fd.get()); });
  if (sc.watch.given_up()) return;
  for (;;) {
    ssize_t n = sc.watch.Run(
        [&] { return sc.os.ReadDirents(sc.fd.get(), s.dents.get(), Scratch::kDentsSize); });
    if (sc.watch.given_up()) return;
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      sc.list_error = Error::Sys("readdirent", sc.Path(), errno);
      break;
    }
    s.AddDents(n);
    if (short_read_ends && static_cast<size_t>(n) <= Scratch::kDentsSize - kMaxDirentSize) break;
  }
}

// Before the entries are added: the flag they may still turn into an error,
// the kept level's record that its subtree folds into, and a child list of
// the listing's size (files fill it now, subdirectories as their scans
// attach).
void Scanner::Prepare(Scan& sc, uint32_t count) {
  Dir* d = sc.dir;
  d->SetFlag(sc.left_out     ? kFlagLeftOut
             : sc.list_error ? kFlagError
                             : (count == 0 ? kFlagEmpty : kFlagNone));
  if (sc.folds && d->folded_ == nullptr)
    d->folded_ = sc.analysis.tree->NewFolded();  // the kept level
  if (count > 0 && !sc.folds) {
    Arena& arena = sc.analysis.tree->arena(sc.arena_id);
    d->children_ = static_cast<Node**>(arena.Allocate(sizeof(Node*) * count));
    d->cap_ = count;
  }
}

// A type the listing leaves unknown is read from the entry's status, which a
// file needs anyway; a subdirectory needs none. An entry whose status cannot
// be read is left out and flags the directory.
void Scanner::AddEntry(Scan& sc, const Entry& e) {
  const char* ename = sc.scratch.names.data() + e.name_off;
  const std::string_view eview(ename, e.name_len);
  if (!sc.analysis.exclude_patterns.empty() && LeftOutByName(sc.analysis, ename)) return;
  struct stat est;  // filled by fstatat before any use
  bool have_stat = false;
  unsigned type = e.type;
  if (type == DT_UNKNOWN) {
    if (!StatEntry(sc, ename, eview, est)) return;
    have_stat = true;
    type = IFTODT(est.st_mode);
  }
  if (type == DT_DIR) {
    AddDirEntry(sc, eview);
    return;
  }
  if (!have_stat && !StatEntry(sc, ename, eview, est)) return;
  if (sc.analysis.follow_symlinks && S_ISLNK(est.st_mode) && !Follow(sc, eview, est)) return;
  AddFileEntry(sc, eview, est);
}

// The entry's own status, not a link's target's; false, with the error logged
// and the directory flagged, when it cannot be read.
bool Scanner::StatEntry(Scan& sc, const char* ename, std::string_view eview, struct stat& est) {
  const int rc =
      sc.watch.Run([&] { return sc.os.StatAt(sc.fd.get(), ename, &est, AT_SYMLINK_NOFOLLOW); });
  if (sc.watch.given_up()) return false;
  if (rc == 0) return true;
  LogScanError(Error::Sys("lstat", sc.scratch.PathOf(eview), errno));
  sc.dir->SetFlag(kFlagError);
  return false;
}

// A followed link counts as its target, or as itself when the target is a
// directory (never entered); false, with the error logged and the directory
// flagged, when the link cannot be resolved.
bool Scanner::Follow(Scan& sc, std::string_view eview, struct stat& est) {
  Result<std::optional<struct stat>> target =
      sc.watch.Run([&] { return FollowSymlink(sc.scratch.PathOf(eview)); });
  if (sc.watch.given_up()) return false;
  if (!target.ok()) {
    LogScanError(target.error());
    sc.dir->SetFlag(kFlagError);
    return false;
  }
  if (target->has_value()) est = **target;
  return true;
}

// A subdirectory the caller does not ignore becomes a task of its own under a
// kept directory, or a queued name under a folding one, which costs no node
// until its scan starts.
void Scanner::AddDirEntry(Scan& sc, std::string_view eview) {
  ParallelAnalyzer::State& st = sc.analysis;
  Scratch& s = sc.scratch;
  if (st.ignore_dir) {
    size_t keep = s.path.size();
    Scratch::AppendName(s.path, eview);
    bool skip = st.ignore_dir(eview, s.path);
    s.path.resize(keep);
    if (skip) return;
  }
  if (sc.folds) {
    s.folded_names.push_back(eview);
    return;
  }
  Dir* c = st.tree->NewDir(eview, sc.dir, kFlagNone, 0, sc.arena_id);
  c->depth_ = sc.dir->depth_ + 1;
  s.tasks.push_back({&st, c, nullptr, nullptr});
}

// A file below the kept depth is only totals in the folding directory's
// record; above it, a node of the directory.
void Scanner::AddFileEntry(Scan& sc, std::string_view eview, const struct stat& est) {
  Dir* d = sc.dir;
  sc.total_size += est.st_size;
  const FileInfo info = InfoOf(est, sc.analysis.record_owners);
  if (sc.folds) {
    const fs::InodeKey key{info.dev, info.ino};
    d->folded_->AddFile(info, info.ino != 0 ? &key : nullptr);
    return;
  }
  File* f = sc.analysis.tree->NewFile(eview, d, info, sc.arena_id);
  d->children_[d->len_++] = f;
}

// Hands the subdirectories to the pool; their scans attach them here. A
// directory without any is done with `anchor` at once, and a kept one is then
// complete. A folding directory also counts its own attachment among what it
// waits for (see Complete).
void Scanner::HandOff(Scan& sc, DirFd* anchor) {
  Scratch& s = sc.scratch;
  Dir* d = sc.dir;
  const auto n = static_cast<uint32_t>(sc.folds ? s.folded_names.size() : s.tasks.size());
  if (sc.folds) d->pending_.store(n + 1, std::memory_order_relaxed);
  if (n == 0) {
    ReleaseDirFd(anchor);
    if (!sc.folds) sc.analysis.wait.Done();
    return;
  }
  if (!sc.folds) d->pending_.store(n, std::memory_order_relaxed);
  DirFd* theirs = AnchorFor(sc, anchor, n);
  sc.fd.reset();
  if (sc.folds) {
    s.tasks.push_back(
        {&sc.analysis, nullptr, sc.analysis.tree->QueueFoldedDirs(d, s.folded_names), theirs});
  } else {
    for (Task& t : s.tasks) t.anchor = theirs;
  }
  sc.analysis.pool->Push(s.tasks);
}

// What `n` subdirectories open relative to, with a reference for each: this
// directory's descriptor while the budget allows holding it (the top's is
// always held), otherwise this directory's own anchor, whose reference passes
// to the first of them. nullptr only for an unreadable top, which has no
// subdirectories.
DirFd* Scanner::AnchorFor(Scan& sc, DirFd* anchor, uint32_t n) {
  if (sc.fd.valid() && TryHoldFd(sc.top)) {
    auto* held = new DirFd{sc.fd.release(), n, sc.dir, sc.analysis.os};
    ReleaseDirFd(anchor);
    return held;
  }
  if (anchor != nullptr) {
    anchor->refs.fetch_add(n - 1, std::memory_order_relaxed);
    return anchor;
  }
  return nullptr;
}

void Scanner::Attach(ParallelAnalyzer::State& st, Dir* d) {
  Dir* parent = static_cast<Dir*>(d->parent_);
  // A folding parent holds no nodes: it takes each subdirectory's totals
  // once that subtree is complete (see Complete).
  if (parent->folded_ != nullptr) return;
  // Appended in the order scans finish; the slot index is claimed first and
  // the count dropped after the write, so the last finisher sees every slot.
  if (d->flag() != kFlagLeftOut) {
    uint32_t i = std::atomic_ref<uint32_t>(parent->len_).fetch_add(1, std::memory_order_relaxed);
    parent->children_[i] = d;
  }
  if (parent->pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) st.wait.Done();
}

void Scanner::Finish(ParallelAnalyzer::State& st, Dir* d) {
  // Read before attaching: once attached, a directory that does not fold may
  // be the last thing its analysis waited for, and go with its tree.
  const bool folds = d->folded_ != nullptr;
  Attach(st, d);
  if (folds) Scanned(st, d);
}

void Scanner::Scanned(ParallelAnalyzer::State& st, Dir* d) {
  if (d->folded_ != nullptr && d->pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Complete(st, d);
  }
}

void Scanner::Complete(ParallelAnalyzer::State& st, Dir* d) {
  // Runs on the thread that finished the last piece of `d`'s subtree, when
  // every subdirectory of `d` has already folded into it. A directory below
  // the kept depth folds into its parent at once and is freed, so a folding
  // directory holds only the subdirectories still being scanned, however
  // many it has. Climbs as long as that completes the parent too.
  for (Dir* cur = d;;) {
    cur->folded_->DropRepeatedLinks();
    if (cur->serial_ == 0) {
      // The deepest kept level: its node stays, with what was folded into it.
      st.wait.Done();
      return;
    }
    Dir* parent = static_cast<Dir*>(cur->parent_);
    if (cur->flag() != kFlagLeftOut) {
      MutexLock lock(st.FoldLock(parent));
      parent->folded_->AddDir(*cur->folded_, *cur);
    }
    st.tree->FreeFoldedDir(cur);
    if (parent->pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    cur = parent;
  }
}

}  // namespace spacetally::analyze
