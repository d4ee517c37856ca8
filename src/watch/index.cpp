#include "watch/index.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>
#include <unordered_set>

#include "base/error.h"
#include "base/fd.h"
#include "base/path.h"
#include "logger/logger.h"
#include "watch/deadline.h"

namespace spacetally::watch {
namespace {

constexpr int64_t kDirUsage = 4096;  // what every directory counts of its own

enum Flags : uint8_t {
  kLive = 1,
  kMountRoot = 2,  // on another device than its parent
  kOtherFs = 4,    // not entered: another filesystem, with one_filesystem
  kRead = 8,       // read during the current update
  kInTable = 16,   // in the (device, inode) table
  kNamed = 32,     // the root or a level-1 directory: its files are kept by name
};

// A directory's read_at before it is first read.
constexpr uint32_t kNeverRead = UINT32_MAX;

// Seconds of the realtime clock: what status change times are compared with.
int64_t RealSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

void AppendName(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
}

void LogReadError(const Error& e) { logger::LogText(logger::Level::kInfo, e.message()); }

int OpenDirAt(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

struct Index::Dir {
  uint32_t parent;
  uint32_t first_child;
  uint32_t next_sibling;
  uint32_t first_link;  // this directory's multiply-linked files
  uint32_t dev;         // index into devs_
  uint32_t name_off;    // with name_hi, a 40-bit offset into names_
  uint64_t ino;
  int64_t own;        // 4096 + the usage of its singly linked entries
  uint16_t name_len;  // past NAME_MAX: some filesystems convert names to UTF-8
  uint8_t name_hi;
  uint8_t flags;
  // When its entries were last read, in seconds after the index began
  // (rounded down, so never before the read); kNeverRead until then.
  uint32_t read_at;

  uint64_t name_at() const { return uint64_t{name_hi} << 32 | name_off; }
  void set_name_at(uint64_t at) {
    name_off = static_cast<uint32_t>(at);
    name_hi = static_cast<uint8_t>(at >> 32);
  }
};

// One directory being walked: its descriptor and the next child to open.
struct Index::Frame {
  uint32_t id;
  int fd;
  UniqueFd owned;
  size_t path_len;
  uint32_t next;
  bool single;  // walks `next` alone, not its siblings
};

Index::Index(IndexOptions options) : options_(std::move(options)), began_(RealSeconds()) {
  static_assert(sizeof(Dir) == 48, "a directory's record is what the index costs per directory");
  std::string_view trimmed = options_.root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  root_path_ = CleanPath(trimmed);
  if (root_path_ == ".") root_path_.clear();
}

Index::~Index() = default;

size_t Index::directories() const { return dirs_.size() - free_.size() - pending_free_.size(); }

// ---- Records ----

uint32_t Index::NewDir(uint32_t parent, std::string_view name, uint64_t ino) {
  uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    id = static_cast<uint32_t>(dirs_.size());
    Grow(dirs_, 1);
    dirs_.emplace_back();
  }
  Dir& d = dirs_[id];
  d.parent = parent;
  d.first_child = kNone;
  d.next_sibling = kNone;
  d.set_name_at(names_.size());
  d.name_len = static_cast<uint16_t>(name.size());
  Grow(names_, name.size());
  names_.append(name);
  d.first_link = kNone;
  d.ino = ino;
  d.own = kDirUsage;
  d.flags = kLive;
  d.read_at = kNeverRead;
  if (parent == kNone) {
    d.dev = 0;
    d.flags |= kNamed;
  } else {
    d.dev = dirs_[parent].dev;
    if (dirs_[parent].parent == kNone) d.flags |= kNamed;
  }
  return id;
}

std::string_view Index::NameOf(uint32_t id) const {
  return {names_.data() + dirs_[id].name_at(), dirs_[id].name_len};
}

std::string Index::PathOf(uint32_t id) const {
  std::vector<uint32_t> chain;
  for (uint32_t cur = id; dirs_[cur].parent != kNone; cur = dirs_[cur].parent) chain.push_back(cur);
  std::string path = root_path_;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) AppendName(path, NameOf(*it));
  return path;
}

uint32_t Index::DevIndex(dev_t dev) {
  auto it = std::find(devs_.begin(), devs_.end(), dev);
  if (it != devs_.end()) return static_cast<uint32_t>(it - devs_.begin());
  devs_.push_back(dev);
  return static_cast<uint32_t>(devs_.size() - 1);
}

std::vector<dev_t> Index::Devices() const { return devs_; }

// ---- The (device, inode) table ----

size_t Index::Slot(uint32_t dev, uint64_t ino) const {
  return fs::InodeKeyHash{}(fs::InodeKey{dev, ino}) & (table_.size() - 1);
}

void Index::TableGrow() {
  const size_t size = std::max<size_t>(1024, table_.size() * 2);
  table_.assign(size, kNone);
  table_used_ = 0;
  for (uint32_t id = 0; id < dirs_.size(); ++id) {
    if ((dirs_[id].flags & kInTable) == 0) continue;
    size_t s = Slot(dirs_[id].dev, dirs_[id].ino);
    while (table_[s] != kNone) s = (s + 1) & (size - 1);
    table_[s] = id;
    ++table_used_;
  }
}

void Index::TableInsert(uint32_t id) {
  if ((table_used_ + 1) * 10 > table_.size() * 7) TableGrow();
  size_t s = Slot(dirs_[id].dev, dirs_[id].ino);
  while (table_[s] != kNone) s = (s + 1) & (table_.size() - 1);
  table_[s] = id;
  ++table_used_;
  dirs_[id].flags |= kInTable;
}

void Index::TableErase(uint32_t id) {
  if ((dirs_[id].flags & kInTable) == 0) return;
  dirs_[id].flags &= static_cast<uint8_t>(~kInTable);
  const size_t mask = table_.size() - 1;
  size_t i = Slot(dirs_[id].dev, dirs_[id].ino);
  while (table_[i] != id) i = (i + 1) & mask;
  // Backward-shift deletion: later entries of the run move up when their
  // home slot allows, so no tombstones accumulate.
  for (size_t j = (i + 1) & mask; table_[j] != kNone; j = (j + 1) & mask) {
    const size_t home = Slot(dirs_[table_[j]].dev, dirs_[table_[j]].ino);
    const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (between) continue;
    table_[i] = table_[j];
    i = j;
  }
  table_[i] = kNone;
  --table_used_;
}

void Index::Find(dev_t dev, ino_t ino, std::vector<uint32_t>& out) const {
  out.clear();
  auto it = std::find(devs_.begin(), devs_.end(), dev);
  if (it == devs_.end() || table_.empty()) return;
  const auto d = static_cast<uint32_t>(it - devs_.begin());
  for (size_t s = Slot(d, ino); table_[s] != kNone; s = (s + 1) & (table_.size() - 1)) {
    const Dir& r = dirs_[table_[s]];
    if (r.dev == d && r.ino == ino) out.push_back(table_[s]);
  }
}

// ---- Inodes with several links ----

uint32_t Index::RefInode(const Entry& e) {
  const fs::InodeKey key{e.dev, e.ino};
  auto [it, added] = inode_ids_.try_emplace(key, kNone);
  if (added) {
    if (!free_inodes_.empty()) {
      it->second = free_inodes_.back();
      free_inodes_.pop_back();
    } else {
      it->second = static_cast<uint32_t>(inodes_.size());
      Grow(inodes_, 1);
      inodes_.emplace_back();
    }
    inodes_[it->second] = Inode{key, 0, 0, 0, 0};
    new_inodes_.push_back(it->second);
  }
  Inode& in = inodes_[it->second];
  in.usage = e.usage;  // the latest status read through any of its links
  in.nlink = static_cast<uint32_t>(std::min<uint64_t>(e.nlink, UINT32_MAX));
  ++in.refs;
  return it->second;
}

void Index::UnrefInode(uint32_t inode) {
  // Freed at the end of the update, so that a link re-read later in the same
  // update finds its inode known rather than new.
  if (--inodes_[inode].refs == 0) {
    unref_inodes_.push_back(inode);
  } else {
    shrunk_inodes_.push_back(inode);
  }
}

// ---- Reading ----

// Lists `fd` into `out` (everything but "." and ".."); a failure part-way
// is logged and keeps what was read.
void Index::ListNames(int fd, const std::string& path, std::vector<Entry>& out,
                      ReadCounts& counts) {
  alignas(dirent64) char buf[32 * 1024];
  for (;;) {
    const ssize_t n =
        CallDeadline::Blocking(path, [&] { return ::getdents64(fd, buf, sizeof buf); });
    if (n == 0) break;
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      LogReadError(Error::Sys("readdirent", path, err));
      counts.Unreadable(err);
      break;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* de = reinterpret_cast<const dirent64*>(buf + off);
      off += de->d_reclen;
      const char* nm = de->d_name;
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
      out.push_back(Entry{nm, de->d_type, de->d_ino});
    }
  }
}

void Index::ReadEntries(int fd, const std::string& path, std::vector<Entry>& out,
                        ReadCounts& counts) const {
  out.clear();
  ++counts.dirs;
  ListNames(fd, path, out, counts);
  counts.entries += out.size();
  std::string child;
  auto keep = [&](Entry& e) {
    struct stat st {};
    const bool need_stat = e.type != DT_DIR;
    if (need_stat && CallDeadline::Blocking(path, [&] {
                       return ::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
                     }) != 0) {
      child = path;
      AppendName(child, e.name);
      LogReadError(Error::Sys("lstat", child, errno));
      return false;
    }
    if (e.type == DT_UNKNOWN) e.type = static_cast<uint8_t>(IFTODT(st.st_mode));
    if (e.type == DT_DIR) {
      if (!options_.ignore) return true;
      child = path;
      AppendName(child, e.name);
      return !options_.ignore(child);
    }
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.usage = static_cast<int64_t>(st.st_blocks) * 512;
    e.nlink = st.st_nlink;
    e.ctime = st.st_ctim.tv_sec;
    return true;
  };
  std::erase_if(out, [&](Entry& e) { return !keep(e); });
}

void Index::ClearOwn(uint32_t id) {
  Dir& d = dirs_[id];
  for (uint32_t l = d.first_link; l != kNone;) {
    const uint32_t next = links_[l].next;
    UnrefInode(links_[l].inode);
    links_[l].inode = kNone;
    free_links_.push_back(l);
    l = next;
  }
  d.first_link = kNone;
  d.own = kDirUsage;
  if ((d.flags & kNamed) != 0) named_.erase(id);
}

void Index::SetOwn(uint32_t id, const std::vector<Entry>& entries) {
  ClearOwn(id);
  // Read by now: entries whose status changed in a later second changed after.
  dirs_[id].read_at =
      static_cast<uint32_t>(std::clamp<int64_t>(RealSeconds() - began_, 0, kNeverRead - 1));
  const bool named = (dirs_[id].flags & kNamed) != 0;
  std::vector<NamedFile>* files = named ? &named_[id] : nullptr;
  for (const Entry& e : entries) {
    if (e.type == DT_DIR) continue;
    uint32_t inode = kNone;
    if (e.nlink > 1) {
      inode = RefInode(e);
      uint32_t l;
      if (!free_links_.empty()) {
        l = free_links_.back();
        free_links_.pop_back();
      } else {
        l = static_cast<uint32_t>(links_.size());
        Grow(links_, 1);
        links_.emplace_back();
      }
      links_[l] = Link{inode, dirs_[id].first_link, id};
      dirs_[id].first_link = l;
    } else {
      dirs_[id].own += e.usage;
    }
    if (files != nullptr) files->push_back(NamedFile{e.name, e.usage, inode});
  }
}

void Index::ListAndLink(uint32_t id, int fd, const std::string& path, ReadCounts& counts) {
  std::vector<Entry> entries;
  ReadEntries(fd, path, entries, counts);
  SetOwn(id, entries);
  for (const Entry& e : entries) {
    if (e.type != DT_DIR) continue;
    const uint32_t c = NewDir(id, e.name, e.ino);
    dirs_[c].next_sibling = dirs_[id].first_child;
    dirs_[id].first_child = c;
  }
}

// Opens `child` below the directory on top of the stack; once listed, it
// becomes the top. False when it is not entered.
bool Index::OpenChild(std::vector<Frame>& stack, uint32_t child, std::string& path,
                      ReadCounts& counts) {
  const Frame& f = stack.back();
  path.resize(f.path_len);
  AppendName(path, NameOf(child));
  const std::string name(NameOf(child));
  UniqueFd fd(CallDeadline::Blocking(path, [&] { return OpenDirAt(f.fd, name.c_str()); }));
  struct stat st {};
  if (!fd.valid() || CallDeadline::Blocking(path, [&] { return ::fstat(fd.get(), &st); }) != 0) {
    // Counted as a directory of its own, as a scan does when it cannot open one.
    const int err = errno;
    LogReadError(Error::Sys("open", path, err));
    counts.Unreadable(err);
    dirs_[child].dev = dirs_[f.id].dev;
    TableInsert(child);
    return false;
  }
  dirs_[child].ino = st.st_ino;
  dirs_[child].dev = DevIndex(st.st_dev);
  if (dirs_[child].dev != dirs_[f.id].dev) dirs_[child].flags |= kMountRoot;
  TableInsert(child);
  if (options_.one_filesystem && st.st_dev != root_dev_) {
    dirs_[child].flags |= kOtherFs;
    return false;
  }
  ListAndLink(child, fd.get(), path, counts);
  const int raw = fd.get();
  stack.push_back(Frame{child, raw, std::move(fd), path.size(), dirs_[child].first_child, false});
  return true;
}

void Index::Walk(Frame first, std::string& path, ReadCounts& counts) {
  std::vector<Frame> stack;
  stack.push_back(std::move(first));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == kNone) {
      stack.pop_back();
      continue;
    }
    const uint32_t child = f.next;
    f.next = f.single ? kNone : dirs_[child].next_sibling;
    OpenChild(stack, child, path, counts);
  }
}

void Index::WalkFrom(uint32_t id, int fd, std::string& path, ReadCounts& counts) {
  Walk(Frame{id, fd, UniqueFd(), path.size(), dirs_[id].first_child, false}, path, counts);
}

void Index::WalkNew(uint32_t id, int parent_fd, std::string& path, ReadCounts& counts) {
  Walk(Frame{dirs_[id].parent, parent_fd, UniqueFd(), path.size(), id, true}, path, counts);
}

namespace {

// Opens directory `rel` below `root_fd` without following a symbolic link
// or leaving it, a PATH_MAX at a time.
int OpenBeneath(int root_fd, std::string_view rel) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  UniqueFd step;
  int at = root_fd;
  std::string part;
  while (rel.size() >= PATH_MAX) {
    size_t cut = rel.rfind('/', PATH_MAX - 1);
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    part.assign(rel.substr(0, cut));
    UniqueFd next(static_cast<int>(::syscall(SYS_openat2, at, part.c_str(), &how, sizeof how)));
    if (!next.valid()) return -1;
    step = std::move(next);
    at = step.get();
    rel.remove_prefix(cut + 1);
  }
  part.assign(rel);
  return static_cast<int>(::syscall(SYS_openat2, at, part.c_str(), &how, sizeof how));
}

}  // namespace

// One directory of a level of the build, opened and read on a worker.
struct Index::LevelRead {
  int err = 0;  // of the open or the status, else 0
  struct stat st {};
  bool listed = false;
  std::vector<Entry> entries;
  ReadCounts counts;
};

std::string Index::RelativePathOf(uint32_t id) const {
  std::vector<uint32_t> chain;
  for (uint32_t cur = id; dirs_[cur].parent != kNone; cur = dirs_[cur].parent) chain.push_back(cur);
  std::string rel;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!rel.empty()) rel.push_back('/');
    rel.append(NameOf(*it));
  }
  return rel;
}

void Index::ReadLevel(int root_fd, uint32_t id, LevelRead& out) const {
  const std::string path = PathOf(id);
  const std::string rel = RelativePathOf(id);
  UniqueFd fd(CallDeadline::Blocking(path, [&] { return OpenBeneath(root_fd, rel); }));
  if (!fd.valid() ||
      CallDeadline::Blocking(path, [&] { return ::fstat(fd.get(), &out.st); }) != 0) {
    out.err = errno;
    return;
  }
  if (options_.one_filesystem && out.st.st_dev != root_dev_) return;
  ReadEntries(fd.get(), path, out.entries, out.counts);
  out.listed = true;
}

void Index::ApplyLevel(uint32_t id, LevelRead& read, ReadCounts& counts,
                       std::vector<uint32_t>& next) {
  const uint32_t parent = dirs_[id].parent;
  if (read.err != 0) {
    // Counted as a directory of its own, as a scan does when it cannot open one.
    LogReadError(Error::Sys("open", PathOf(id), read.err));
    counts.Unreadable(read.err);
    dirs_[id].dev = dirs_[parent].dev;
    TableInsert(id);
    return;
  }
  dirs_[id].ino = read.st.st_ino;
  dirs_[id].dev = DevIndex(read.st.st_dev);
  if (dirs_[id].dev != dirs_[parent].dev) dirs_[id].flags |= kMountRoot;
  TableInsert(id);
  if (!read.listed) {
    dirs_[id].flags |= kOtherFs;
    return;
  }
  counts.Add(read.counts);
  SetOwn(id, read.entries);
  for (const Entry& e : read.entries) {
    if (e.type != DT_DIR) continue;
    const uint32_t c = NewDir(id, e.name, e.ino);
    dirs_[c].next_sibling = dirs_[id].first_child;
    dirs_[id].first_child = c;
    next.push_back(c);
  }
}

void Index::BuildLevels(int root_fd, const Parallel& parallel, ReadCounts& counts) {
  // Level by level: the directories of a level are opened and read on
  // several threads, a batch at a time, then entered into the index here.
  constexpr size_t kLevelBatch = 256;
  std::vector<uint32_t> level;
  std::vector<uint32_t> next;
  for (uint32_t c = dirs_[0].first_child; c != kNone; c = dirs_[c].next_sibling) level.push_back(c);
  std::vector<LevelRead> reads;
  while (!level.empty()) {
    next.clear();
    for (size_t at = 0; at < level.size(); at += kLevelBatch) {
      const size_t n = std::min(kLevelBatch, level.size() - at);
      reads.assign(n, LevelRead{});
      parallel(n, [&](size_t i) { ReadLevel(root_fd, level[at + i], reads[i]); });
      for (size_t i = 0; i < n; ++i) ApplyLevel(level[at + i], reads[i], counts, next);
    }
    level.swap(next);
  }
}

template <typename V>
void Index::Grow(V& v, size_t more) const {
  // A walk grows by doubling and trims at its end; between walks, doubling
  // would leave a long-lived index up to twice what it holds.
  if (building_ || v.size() + more <= v.capacity()) return;
  const size_t room = v.size() + more + v.size() / 64 + 16;
  if constexpr (std::is_same_v<V, std::string>) {
    // A string's reserve doubles at least; a new one takes what it is asked.
    std::string bigger;
    bigger.reserve(room);
    bigger.append(v);
    v.swap(bigger);
  } else {
    v.reserve(room);
  }
}

void Index::Build(ReadCounts& counts, const Parallel& parallel) {
  building_ = true;
  const uint32_t root = NewDir(kNone, "", 0);
  UniqueFd fd(CallDeadline::Blocking(options_.root, [&] {
    return ::open(options_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }));
  struct stat st {};
  if (!fd.valid() ||
      CallDeadline::Blocking(options_.root, [&] { return ::fstat(fd.get(), &st); }) != 0) {
    const int err = errno;
    LogReadError(Error::Sys("open", options_.root, err));
    counts.Unreadable(err);
    building_ = false;
    return;
  }
  root_dev_ = st.st_dev;
  dirs_[root].dev = DevIndex(st.st_dev);
  dirs_[root].ino = st.st_ino;
  TableInsert(root);
  std::string path = root_path_;
  ListAndLink(root, fd.get(), path, counts);
  if (parallel) {
    BuildLevels(fd.get(), parallel, counts);
  } else {
    WalkFrom(root, fd.get(), path, counts);
  }
  // The vectors grew by doubling; an index lives for hours.
  building_ = false;
  dirs_.shrink_to_fit();
  names_.shrink_to_fit();
  links_.shrink_to_fit();
  inodes_.shrink_to_fit();
}

// ---- Updates ----

void Index::BeginUpdate() {
  read_.clear();
  unnamed_changes_.clear();
  new_inodes_.clear();
  unref_inodes_.clear();
  shrunk_inodes_.clear();
}

bool Index::EndUpdate() {
  bool unknown_links = false;
  for (uint32_t i : new_inodes_) {
    // A link of this inode lies where nothing was re-read: maybe a file
    // counted as singly linked until now.
    if (inodes_[i].refs > 0 && inodes_[i].refs < inodes_[i].nlink) unknown_links = true;
  }
  new_inodes_.clear();
  for (uint32_t i : unref_inodes_) {
    Inode& in = inodes_[i];
    if (in.refs == 0 && inode_ids_.erase(in.key) > 0) free_inodes_.push_back(i);
  }
  unref_inodes_.clear();
  for (uint32_t id : read_) dirs_[id].flags &= static_cast<uint8_t>(~kRead);
  read_.clear();
  free_.insert(free_.end(), pending_free_.begin(), pending_free_.end());
  pending_free_.clear();
  if (MostlyLive()) return unknown_links;
  Compact();
  return unknown_links;
}

bool Index::MostlyLive() const {
  // A sixteenth dead at most (a few more in small indexes): the copy a
  // compaction makes is then paid for by the removals before it.
  auto within = [](size_t dead, size_t all, size_t floor) {
    return dead <= std::max(floor, all / 16);
  };
  return within(free_.size(), dirs_.size(), 8) && within(dead_name_bytes_, names_.size(), 256) &&
         within(free_links_.size(), links_.size(), 8) &&
         within(free_inodes_.size(), inodes_.size(), 8);
}

namespace {

// New ids for the live ones of `n` records, in the order of the old ones.
template <typename Live>
std::vector<uint32_t> Renumber(size_t n, Live live) {
  std::vector<uint32_t> id(n, Index::kNone);
  uint32_t next = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (live(i)) id[i] = next++;
  }
  return id;
}

uint32_t Map(const std::vector<uint32_t>& id, uint32_t old) {
  return old == Index::kNone ? Index::kNone : id[old];
}

}  // namespace

struct Index::Renumbering {
  std::vector<uint32_t> dir;
  std::vector<uint32_t> link;
  std::vector<uint32_t> inode;
};

void Index::Compact() {
  std::vector<bool> inode_live(inodes_.size());
  for (const auto& [key, i] : inode_ids_) inode_live[i] = true;
  Renumbering ids;
  // The root stays 0.
  ids.dir = Renumber(dirs_.size(), [&](uint32_t i) { return (dirs_[i].flags & kLive) != 0; });
  ids.link = Renumber(links_.size(), [&](uint32_t i) { return links_[i].inode != kNone; });
  ids.inode = Renumber(inodes_.size(), [&](uint32_t i) { return inode_live[i]; });
  CompactDirs(ids);
  CompactLinks(ids);
  dead_name_bytes_ = 0;
  for (std::vector<uint32_t>* v : {&free_, &free_links_, &free_inodes_, &pending_free_, &read_,
                                   &new_inodes_, &unref_inodes_, &shrunk_inodes_}) {
    v->clear();
    v->shrink_to_fit();
  }
  RebuildTable();
}

void Index::CompactDirs(const Renumbering& ids) {
  std::vector<Dir> dirs;
  std::string names;
  dirs.reserve(dirs_.size() - free_.size());
  names.reserve(names_.size() - dead_name_bytes_);
  for (uint32_t i = 0; i < dirs_.size(); ++i) {
    if (ids.dir[i] == kNone) continue;
    Dir d = dirs_[i];
    d.parent = Map(ids.dir, d.parent);
    d.first_child = Map(ids.dir, d.first_child);
    d.next_sibling = Map(ids.dir, d.next_sibling);
    d.first_link = Map(ids.link, d.first_link);
    d.set_name_at(names.size());
    names.append(NameOf(i));
    dirs.push_back(d);
  }
  dirs_ = std::move(dirs);
  names_ = std::move(names);
  std::unordered_map<uint32_t, std::vector<NamedFile>> named;
  named.reserve(named_.size());
  for (auto& [id, files] : named_) {
    if (ids.dir[id] == kNone) continue;
    for (NamedFile& f : files) f.inode = Map(ids.inode, f.inode);
    named.emplace(ids.dir[id], std::move(files));
  }
  named_ = std::move(named);
}

void Index::CompactLinks(const Renumbering& ids) {
  std::vector<Link> links;
  links.reserve(links_.size() - free_links_.size());
  for (const Link& l : links_) {
    if (l.inode == kNone) continue;
    links.push_back(Link{ids.inode[l.inode], Map(ids.link, l.next), ids.dir[l.owner]});
  }
  links_ = std::move(links);
  std::vector<Inode> inodes;
  inodes.reserve(inode_ids_.size());
  for (uint32_t i = 0; i < inodes_.size(); ++i) {
    if (ids.inode[i] != kNone) inodes.push_back(inodes_[i]);
  }
  inodes_ = std::move(inodes);
  std::unordered_map<fs::InodeKey, uint32_t, fs::InodeKeyHash> inode_ids;
  inode_ids.reserve(inode_ids_.size());
  for (const auto& [key, i] : inode_ids_) inode_ids.emplace(key, ids.inode[i]);
  inode_ids_ = std::move(inode_ids);
}

void Index::RebuildTable() {
  // Sized as a fresh index sizes it.
  std::vector<uint32_t> in_table;
  for (uint32_t id = 0; id < dirs_.size(); ++id) {
    if ((dirs_[id].flags & kInTable) == 0) continue;
    dirs_[id].flags &= static_cast<uint8_t>(~kInTable);
    in_table.push_back(id);
  }
  size_t size = 1024;
  while (in_table.size() * 10 > size * 7) size *= 2;
  table_.assign(size, kNone);
  table_.shrink_to_fit();
  table_used_ = 0;
  for (uint32_t id : in_table) TableInsert(id);
}

bool Index::ReadInUpdate(uint32_t id) const { return (dirs_[id].flags & kRead) != 0; }

void Index::RemoveChildren(uint32_t id) {
  for (uint32_t c = dirs_[id].first_child; c != kNone;) {
    const uint32_t next = dirs_[c].next_sibling;
    RemoveSubtree(c);
    c = next;
  }
  dirs_[id].first_child = kNone;
}

void Index::RemoveSubtree(uint32_t id) {
  std::vector<uint32_t> stack{id};
  while (!stack.empty()) {
    const uint32_t d = stack.back();
    stack.pop_back();
    for (uint32_t c = dirs_[d].first_child; c != kNone; c = dirs_[c].next_sibling) {
      stack.push_back(c);
    }
    ClearOwn(d);
    TableErase(d);
    dead_name_bytes_ += dirs_[d].name_len;
    dirs_[d].flags = 0;
    dirs_[d].first_child = kNone;
    pending_free_.push_back(d);
  }
}

void Index::ReadListing(uint32_t id, int fd, Listing& out, ReadCounts& counts) const {
  out.id = id;
  ReadEntries(fd, PathOf(id), out.entries, counts);
}

void Index::Reread(uint32_t id, int fd, const std::vector<std::string>& replaced,
                   ReadCounts& counts) {
  Listing listing;
  ReadListing(id, fd, listing, counts);
  Apply(listing, fd, replaced, counts);
}

void Index::NoteUnnamedChanges(uint32_t id, const std::vector<Entry>& entries,
                               const std::unordered_set<std::string>& named) {
  const uint32_t read_at = dirs_[id].read_at;
  if (read_at == kNeverRead) return;
  // A file with other links may have changed through one of them, or lost
  // one: the event named that directory.
  std::unordered_set<fs::InodeKey, fs::InodeKeyHash> linked;
  for (uint32_t l = dirs_[id].first_link; l != kNone; l = links_[l].next) {
    linked.insert(inodes_[links_[l].inode].key);
  }
  for (const Entry& e : entries) {
    if (e.type == DT_DIR || e.nlink > 1 || e.ctime <= began_ + read_at) continue;
    if (!named.contains(e.name) && !linked.contains(fs::InodeKey{e.dev, e.ino})) {
      NoteReported(id, e.name);
    }
  }
}

void Index::NoteReported(uint32_t id, const std::string& name) {
  std::vector<uint32_t> chain;  // from level 1 down to `id`
  for (uint32_t cur = id; dirs_[cur].parent != kNone; cur = dirs_[cur].parent) chain.push_back(cur);
  std::reverse(chain.begin(), chain.end());
  std::string path = root_path_;
  for (size_t level = 1; level <= 2 && level <= chain.size(); ++level) {
    AppendName(path, NameOf(chain[level - 1]));
    unnamed_changes_.insert(std::to_string(level) + path);
  }
  if (chain.size() < 2) {
    // One or two levels down, the file is reported by its own name.
    AppendName(path, name);
    unnamed_changes_.insert(std::to_string(chain.size() + 1) + path);
  }
}

std::set<std::string> Index::TakeUnnamedChanges() { return std::exchange(unnamed_changes_, {}); }

void Index::Apply(const Listing& listing, int fd, const std::vector<std::string>& replaced,
                  ReadCounts& counts, const std::unordered_set<std::string>* named) {
  const uint32_t id = listing.id;
  if ((dirs_[id].flags & kLive) == 0 || (dirs_[id].flags & kOtherFs) != 0) return;
  if ((dirs_[id].flags & kRead) != 0) return;
  dirs_[id].flags |= kRead;
  read_.push_back(id);
  std::string path = PathOf(id);
  const std::vector<Entry>& entries = listing.entries;
  if (named != nullptr) NoteUnnamedChanges(id, entries, *named);
  SetOwn(id, entries);

  std::unordered_map<std::string, uint32_t> old;
  for (uint32_t c = dirs_[id].first_child; c != kNone; c = dirs_[c].next_sibling) {
    old.emplace(NameOf(c), c);
  }
  const std::unordered_set<std::string_view> gone(replaced.begin(), replaced.end());
  dirs_[id].first_child = kNone;
  std::vector<uint32_t> fresh;
  for (const Entry& e : entries) {
    if (e.type != DT_DIR) continue;
    auto it = old.find(e.name);
    uint32_t c = kNone;
    if (it != old.end() && !gone.contains(e.name)) {
      // A mount point lists the inode below the mount, not the mounted root;
      // mounts are followed through the mount table instead.
      const Dir& was = dirs_[it->second];
      if ((was.flags & kMountRoot) != 0 || was.ino == e.ino) {
        c = it->second;
        old.erase(it);
      }
    }
    if (c == kNone) {
      c = NewDir(id, e.name, e.ino);
      fresh.push_back(c);
    }
    dirs_[c].next_sibling = dirs_[id].first_child;
    dirs_[id].first_child = c;
  }
  for (const auto& [name, c] : old) RemoveSubtree(c);
  for (uint32_t c : fresh) WalkNew(c, fd, path, counts);
}

void Index::RereadLinkHolders(ReadCounts& counts) {
  std::unordered_set<uint32_t> want;
  std::vector<uint32_t> holders;
  while (!shrunk_inodes_.empty()) {
    want.clear();
    for (uint32_t i : shrunk_inodes_) {
      if (inodes_[i].refs > 0) want.insert(i);
    }
    shrunk_inodes_.clear();
    holders.clear();
    for (const Link& l : links_) {
      if (l.inode != kNone && want.contains(l.inode) && !ReadInUpdate(l.owner)) {
        holders.push_back(l.owner);
      }
    }
    std::sort(holders.begin(), holders.end());
    holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
    for (uint32_t id : holders) {
      if (ReadInUpdate(id) || (dirs_[id].flags & kLive) == 0) continue;
      const std::string path = PathOf(id);
      UniqueFd fd(CallDeadline::Blocking(
          path, [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
      if (fd.valid()) {
        Reread(id, fd.get(), {}, counts);
      } else if (OutOfFds(errno)) {
        counts.Unreadable(errno);  // gone otherwise: its parent's event covers it
      }
    }
  }
}

std::vector<uint32_t> Index::LinkSearchCandidates(const MissingLinks& wanted) const {
  std::vector<uint32_t> out;
  for (uint32_t id = 0; id < dirs_.size(); ++id) {
    const Dir& d = dirs_[id];
    // A directory read in this update has its links known already.
    if ((d.flags & kLive) == 0 || (d.flags & (kOtherFs | kRead)) != 0) continue;
    if (wanted.contains(d.dev)) out.push_back(id);
  }
  return out;
}

Index::MissingLinks Index::NewInodesMissingLinks() const {
  MissingLinks wanted;
  for (uint32_t i : new_inodes_) {
    const Inode& in = inodes_[i];
    if (in.refs == 0 || in.refs >= in.nlink) continue;
    auto dev = std::find(devs_.begin(), devs_.end(), static_cast<dev_t>(in.key.dev));
    if (dev == devs_.end()) return {};  // not met in a walk: left to EndUpdate
    wanted[static_cast<uint32_t>(dev - devs_.begin())].insert(in.key.ino);
  }
  return wanted;
}

void Index::FindNewLinks(const Parallel& parallel, ReadCounts& counts) {
  const MissingLinks wanted = NewInodesMissingLinks();
  if (wanted.empty()) return;
  UniqueFd root(CallDeadline::Blocking(options_.root, [&] {
    return ::open(options_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }));
  if (!root.valid()) return;
  const std::vector<uint32_t> candidates = LinkSearchCandidates(wanted);
  // Names and inode numbers only: a listing, no status of each entry.
  std::vector<char> holds(candidates.size(), 0);
  std::vector<ReadCounts> listed(candidates.size());
  auto search = [&](size_t i) {
    const uint32_t id = candidates[i];
    const std::string path = PathOf(id);
    UniqueFd fd(
        CallDeadline::Blocking(path, [&] { return OpenBeneath(root.get(), RelativePathOf(id)); }));
    if (!fd.valid()) return;  // gone: its parent's event covers it
    std::vector<Entry> entries;
    ListNames(fd.get(), path, entries, listed[i]);
    const std::unordered_set<uint64_t>& inos = wanted.at(dirs_[id].dev);
    for (const Entry& e : entries) {
      if (e.type != DT_DIR && inos.contains(e.ino)) holds[i] = 1;
    }
  };
  if (parallel) {
    parallel(candidates.size(), search);
  } else {
    for (size_t i = 0; i < candidates.size(); ++i) search(i);
  }
  for (const ReadCounts& c : listed) {
    counts.unreadable += c.unreadable;
    counts.short_of_fds += c.short_of_fds;
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (holds[i] == 0) continue;
    const uint32_t id = candidates[i];
    UniqueFd fd(CallDeadline::Blocking(
        PathOf(id), [&] { return OpenBeneath(root.get(), RelativePathOf(id)); }));
    if (fd.valid()) Reread(id, fd.get(), {}, counts);
  }
}

void Index::RewalkMounts(const std::function<bool(dev_t)>& unwatched, ReadCounts& counts) {
  std::vector<uint32_t> roots;
  for (uint32_t id = 0; id < dirs_.size(); ++id) {
    const uint8_t f = dirs_[id].flags;
    if ((f & kLive) && (f & kMountRoot) && !(f & kOtherFs) && unwatched(devs_[dirs_[id].dev])) {
      roots.push_back(id);
    }
  }
  for (uint32_t id : roots) {
    if ((dirs_[id].flags & kLive) == 0) continue;  // inside one walked already
    std::string path = PathOf(id);
    RemoveChildren(id);
    ClearOwn(id);
    UniqueFd fd(CallDeadline::Blocking(path, [&] {
      return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!fd.valid()) {
      const int err = errno;
      LogReadError(Error::Sys("open", path, err));
      counts.Unreadable(err);
      continue;
    }
    ListAndLink(id, fd.get(), path, counts);
    WalkFrom(id, fd.get(), path, counts);
  }
}

// ---- Reporting ----

std::vector<uint32_t> Index::SortedSubdirs(uint32_t id) const {
  std::vector<uint32_t> out;
  for (uint32_t c = dirs_[id].first_child; c != kNone; c = dirs_[c].next_sibling) out.push_back(c);
  std::sort(out.begin(), out.end(),
            [this](uint32_t a, uint32_t b) { return NameOf(a) < NameOf(b); });
  return out;
}

int64_t Index::OwnUsage(uint32_t id, uint32_t epoch) {
  int64_t usage = dirs_[id].own;
  for (uint32_t l = dirs_[id].first_link; l != kNone; l = links_[l].next) {
    Inode& in = inodes_[links_[l].inode];
    if (in.seen == epoch) continue;
    in.seen = epoch;
    usage += in.usage;
  }
  return usage;
}

int64_t Index::SubtreeUsage(uint32_t id, uint32_t epoch) {
  int64_t usage = 0;
  std::vector<uint32_t> stack{id};
  while (!stack.empty()) {
    const uint32_t d = stack.back();
    stack.pop_back();
    usage += OwnUsage(d, epoch);
    for (uint32_t c = dirs_[d].first_child; c != kNone; c = dirs_[c].next_sibling) {
      stack.push_back(c);
    }
  }
  return usage;
}

void Index::Report(const ReportFn& report) {
  if (dirs_.empty()) return;
  // Epochs tell this report's counted inodes from earlier ones'; UINT32_MAX
  // is never used, and wrapping round to 0 clears every mark.
  if (++report_epoch_ == UINT32_MAX) {
    report_epoch_ = 1;
    for (Inode& in : inodes_) in.seen = 0;
  }
  const uint32_t epoch = report_epoch_;
  auto report_files = [&](uint32_t id, const std::string& base, int depth) {
    auto it = named_.find(id);
    if (it == named_.end()) return;
    std::string path;
    for (const NamedFile& f : it->second) {
      path = base;
      AppendName(path, f.name);
      report(depth, path, f.inode == kNone ? f.usage : inodes_[f.inode].usage);
    }
  };
  const uint32_t root = 0;
  OwnUsage(root, epoch);
  report_files(root, root_path_, 1);
  std::string p1;
  std::string p2;
  for (uint32_t d1 : SortedSubdirs(root)) {
    p1 = root_path_;
    AppendName(p1, NameOf(d1));
    int64_t usage = OwnUsage(d1, epoch);
    report_files(d1, p1, 2);
    for (uint32_t d2 : SortedSubdirs(d1)) {
      const int64_t sub = SubtreeUsage(d2, epoch);
      p2 = p1;
      AppendName(p2, NameOf(d2));
      report(2, p2, sub);
      usage += sub;
    }
    report(1, p1, usage);
  }
}

size_t Index::MemoryBytes() const {
  size_t bytes =
      dirs_.capacity() * sizeof(Dir) + names_.capacity() + table_.capacity() * sizeof(uint32_t) +
      links_.capacity() * sizeof(Link) + inodes_.capacity() * sizeof(Inode) +
      (free_.capacity() + free_links_.capacity() + free_inodes_.capacity()) * sizeof(uint32_t);
  // A node of an unordered map: the key, the value, the link and the cached
  // hash; one bucket pointer per bucket.
  bytes += inode_ids_.size() * (sizeof(fs::InodeKey) + 2 * sizeof(void*) + sizeof(uint32_t)) +
           inode_ids_.bucket_count() * sizeof(void*);
  for (const auto& [id, files] : named_) {
    bytes += 4 * sizeof(void*) + files.capacity() * sizeof(NamedFile);
    for (const NamedFile& f : files) bytes += f.name.capacity() > 15 ? f.name.capacity() : 0;
  }
  return bytes;
}

}  // namespace spacetally::watch
