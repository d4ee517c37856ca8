/*
 * Holds a directory tree as flat records that refer to each other by 32-bit index, and reports
 * disk usage from it down to depth 2. Build makes the root record 0, lists it, then fills the rest
 * either depth first on one thread or level by level with parallel reads entered serially. Both
 * ways pass a listing from ReadEntries to SetOwn, which splits it into plain usage, links to
 * shared inodes and per-file records. The first Report sums each depth-2 subtree, and the
 * functions that change usage or links then keep those sums in step.
 */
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
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "base/path.h"
#include "logger/logger.h"
#include "watch/deadline.h"
#include "watch/index_records.h"

namespace spacetally::watch {

using namespace index_internal;  // NOLINT(google-build-using-namespace): the index's own helpers

Index::Index(IndexOptions options) : options_(std::move(options)), began_(RealSeconds()) {
  static_assert(sizeof(Dir) == 56, "a directory's record is what the index costs per directory");
  std::string_view trimmed = options_.root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  root_path_ = CleanPath(trimmed);
  // A root of "." is held as an empty prefix, so paths are built from nothing rather than from a
  // dot. Build still opens options_.root as it was given.
  if (root_path_ == ".") root_path_.clear();
}

Index::~Index() = default;

// Freed ids keep their place in dirs_, so both lists of them are taken off: 10 records with 2 free
// and 1 pending make 7 directories.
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
  // Taken after the growth above, which may move the records. Callers that hold a Dir reference
  // across NewDir face the same hazard, so they index dirs_ afresh.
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
  d.files_at = 0;
  d.files_n = 0;
  if (parent == kNone) {
    d.dev = 0;
    d.flags |= kNamed;
  } else {
    // The parent's device is a placeholder until the directory is opened and its own status is
    // known.
    d.dev = dirs_[parent].dev;
    // The root and its direct children keep their files by name, because Report prints files at
    // depths 1 and 2 and no deeper.
    if (dirs_[parent].parent == kNone) d.flags |= kNamed;
  }
  if (subtrees_kept_) {
    // For a new directory at depth 2 this is id itself, and the lookup then creates its sum.
    const uint32_t l2 = Level2Of(id);
    if (l2 != kNone) subtrees_[l2].own += kDirUsage;
  }
  return id;
}

// Climbs to the root while remembering the last two steps. For root/a/b/c, below_0 ends as a and
// below_1 as b, so b is returned; for the root or for a it returns kNone, as neither lies in a
// depth-2 subtree.
uint32_t Index::Level2Of(uint32_t id) const {
  uint32_t below_1 = kNone;
  uint32_t below_0 = kNone;
  for (uint32_t cur = id; dirs_[cur].parent != kNone; cur = dirs_[cur].parent) {
    below_1 = below_0;
    below_0 = cur;
  }
  return below_1;
}

// Changes to a directory's usage go through here so that the sum of its depth-2 subtree moves by
// the same amount. Before KeepSubtrees has run there is no sum to adjust, since it will read own
// itself.
void Index::AddOwn(uint32_t id, int64_t delta) {
  dirs_[id].own += delta;
  if (!subtrees_kept_ || delta == 0) return;
  const uint32_t l2 = Level2Of(id);
  if (l2 != kNone) subtrees_[l2].own += delta;
}

// The view points into names_ and is stale once a new name makes that buffer move.
std::string_view Index::NameOf(uint32_t id) const {
  return {names_.data() + dirs_[id].name_at(), dirs_[id].name_len};
}

// The climb meets the names leaf first, hence the reversed second pass. The root gives root_path_
// unchanged.
std::string Index::PathOf(uint32_t id) const {
  std::vector<uint32_t> chain;
  for (uint32_t cur = id; dirs_[cur].parent != kNone; cur = dirs_[cur].parent) chain.push_back(cur);
  std::string path = root_path_;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) AppendName(path, NameOf(*it));
  return path;
}

// Records and table keys hold this small index instead of the dev_t. Entries must keep their
// position in devs_, or the stored indexes would name other devices.
uint32_t Index::DevIndex(dev_t dev) {
  auto it = std::find(devs_.begin(), devs_.end(), dev);
  if (it != devs_.end()) return static_cast<uint32_t>(it - devs_.begin());
  devs_.push_back(dev);
  return static_cast<uint32_t>(devs_.size() - 1);
}

std::vector<dev_t> Index::Devices() const { return devs_; }

// ---- The (device, inode) table ----

size_t Index::Slot(uint32_t dev, uint64_t ino) const {
  // The mask acts as a modulus because the size is a power of two: it starts at 1024 and doubles.
  // A hash of 5000 in 1024 slots gives 904. The table must not be empty.
  return fs::InodeKeyHash{}(fs::InodeKey{dev, ino}) & (table_.size() - 1);
}

// Rebuilds the table from the records flagged kInTable. TableInsert sets that flag after growing,
// so the record being inserted is not placed twice.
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
  // Keeps the table at most seven tenths full: 716 entries fit in 1024 slots (7160 against 7168)
  // and the 717th doubles it. The empty slots left over are what ends the probe loops.
  if ((table_used_ + 1) * 10 > table_.size() * 7) TableGrow();
  size_t s = Slot(dirs_[id].dev, dirs_[id].ino);
  while (table_[s] != kNone) s = (s + 1) & (table_.size() - 1);
  table_[s] = id;
  ++table_used_;
  dirs_[id].flags |= kInTable;
}

// The record's dev and ino must still be those it was inserted with, as they decide where the
// probe starts; change them only after erasing.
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
    // The entry at j may fill the hole at i unless its home lies after i and up to j, counted
    // round the end. With i = 3 and j = 5, a home of 4 stays, because a lookup starting at 4 would
    // miss slot 3, while a home of 2 moves.
    const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (between) continue;
    table_[i] = table_[j];
    i = j;
  }
  table_[i] = kNone;
  --table_used_;
}

// Two records can share a device and inode, as when a bind mount shows a directory twice, so the
// probe runs to the end of the run and collects each match. The empty-table check matters because
// the mask of size 0 would be no mask at all.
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
    // A reused slot is overwritten whole, so neither the old reference count nor the old seen mark
    // carries over to the new inode.
    inodes_[it->second] = Inode{key, 0, 0, 0, 0};
    new_inodes_.push_back(it->second);
  }
  Inode& in = inodes_[it->second];
  in.usage = e.usage;  // the latest status read through any of its links
  // Saturates instead of wrapping, so a huge link count cannot turn into a small one.
  in.nlink = static_cast<uint32_t>(std::min<uint64_t>(e.nlink, UINT32_MAX));
  ++in.refs;
  return it->second;
}

void Index::UnrefInode(uint32_t inode) {
  // Freed at the end of the update, so that a link re-read later in the same
  // update finds its inode known rather than new.
  if (--inodes_[inode].refs == 0) {
    // RefInode may take the inode up again before the update ends, and it may then be dropped once
    // more. An id in this list can therefore be in use or appear twice, and refs has to be looked
    // at again before freeing.
    unref_inodes_.push_back(inode);
  } else {
    shrunk_inodes_.push_back(inode);
  }
}

// ---- Reading ----

// Lists `fd` into `out` (everything but "." and ".."); a failure part-way
// is logged and keeps what was read.
void Index::ListNames(int fd, const std::string& path, std::vector<Entry>& out,
                      ReadCounts& counts) const {
  alignas(dirent64) char buf[32 * 1024];
  for (;;) {
    const ssize_t n =
        CallDeadline::Blocking(path, [&] { return options_.os->ReadDirents(fd, buf, sizeof buf); });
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
      // Records vary in length, so the step comes from the record itself.
      off += de->d_reclen;
      const char* nm = de->d_name;
      // Skips exactly "." and "..": a name such as ".a" or "..a" passes.
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
      out.push_back(Entry{nm, de->d_type, de->d_ino});
    }
  }
}

// Changes nothing in the index and writes just to out and counts, which is what lets ReadLevel run
// it on several threads at once. An entry whose status cannot be read is logged and dropped,
// though it has been counted in counts.entries.
void Index::ReadEntries(int fd, const std::string& path, std::vector<Entry>& out,
                        ReadCounts& counts) const {
  out.clear();
  ++counts.dirs;
  ListNames(fd, path, out, counts);
  counts.entries += out.size();
  std::string child;
  auto keep = [&](Entry& e) {
    struct stat st {};
    // A known directory needs no status here, as it is taken from the descriptor when the
    // directory is opened. DT_UNKNOWN does need one, to learn the type.
    const bool need_stat = e.type != DT_DIR;
    if (need_stat && CallDeadline::Blocking(path, [&] {
                       return options_.os->StatAt(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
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
    // st_blocks is in units of 512 bytes whatever the filesystem's block size: 8 blocks are 4096
    // bytes.
    e.usage = static_cast<int64_t>(st.st_blocks) * 512;
    e.nlink = st.st_nlink;
    e.ctime = st.st_ctim.tv_sec;
    return true;
  };
  std::erase_if(out, [&](Entry& e) { return !keep(e); });
}

// Takes a directory back to its bare kDirUsage with no links and no named files. Records kept by
// hash stay in place, for SetOwn to overwrite or drop.
void Index::ClearOwn(uint32_t id) {
  Dir& d = dirs_[id];
  Subtree* sub = nullptr;
  if (subtrees_kept_ && d.first_link != kNone) {
    const uint32_t l2 = Level2Of(id);
    if (l2 != kNone) sub = &subtrees_[l2];
  }
  for (uint32_t l = d.first_link; l != kNone;) {
    const uint32_t next = links_[l].next;
    if (sub != nullptr) {
      // The list holds one element per link, so one is removed for each link: an inode linked
      // twice in the subtree stays listed until its second link goes. Order does not matter, so
      // the last element fills the gap.
      auto it = std::find(sub->inodes.begin(), sub->inodes.end(), links_[l].inode);
      if (it != sub->inodes.end()) {
        *it = sub->inodes.back();
        sub->inodes.pop_back();
      }
    }
    UnrefInode(links_[l].inode);
    links_[l].inode = kNone;
    free_links_.push_back(l);
    l = next;
  }
  d.first_link = kNone;
  AddOwn(id, kDirUsage - d.own);
  if ((d.flags & kNamed) != 0) named_.erase(id);
}

// Returns false when hash records cannot stand for these files: a block count does not fit below
// kByName, or two names hash alike and could not be told apart. Directories and files with several
// links are left out, the latter being held as links.
bool Index::FileRecsOf(const std::vector<Entry>& entries, std::vector<FileRec>& out) const {
  out.clear();
  for (const Entry& e : entries) {
    if (e.type == DT_DIR || e.nlink > 1) continue;
    const int64_t blocks = e.usage / 512;
    if (blocks < 0 || blocks >= kByName) return false;
    const uint64_t h = NameHash(e.name);
    out.push_back(FileRec{static_cast<uint32_t>(h), static_cast<uint32_t>(h >> 32),
                          static_cast<uint32_t>(blocks)});
  }
  // FindFile and InsertFile search by bisection and rely on this order, which also brings equal
  // hashes side by side for the check below.
  std::sort(out.begin(), out.end(),
            [](const FileRec& a, const FileRec& b) { return a.hash() < b.hash(); });
  return std::adjacent_find(out.begin(), out.end(), [](const FileRec& a, const FileRec& b) {
           return a.hash() == b.hash();
         }) == out.end();
}

// Replaces what the directory held with the new listing; subdirectories are the caller's to link.
// The read time is clamped below kNeverRead, so a directory that has been read cannot look unread,
// and a clock set back gives 0.
void Index::SetOwn(uint32_t id, const std::vector<Entry>& entries) {
  ClearOwn(id);
  // Read by now: entries whose status changed in a later second changed after.
  dirs_[id].read_at =
      static_cast<uint32_t>(std::clamp<int64_t>(RealSeconds() - began_, 0, kNeverRead - 1));
  const bool named = (dirs_[id].flags & kNamed) != 0;
  std::vector<NamedFile>* files = named ? &named_[id] : nullptr;
  Subtree* sub = nullptr;
  if (subtrees_kept_) {
    const uint32_t l2 = Level2Of(id);
    if (l2 != kNone) sub = &subtrees_[l2];
  }
  int64_t own = 0;
  for (const Entry& e : entries) {
    if (e.type == DT_DIR) continue;
    uint32_t inode = kNone;
    // The usage of a file with several links stays out of own, because a report must count it once
    // however many directories link to it. It lives in the inode record instead.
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
      if (sub != nullptr) sub->inodes.push_back(inode);
    } else {
      own += e.usage;
    }
    if (files != nullptr) files->push_back(NamedFile{e.name, e.usage, inode});
  }
  // ClearOwn left own at kDirUsage, so adding the files' sum gives the full value.
  AddOwn(id, own);
  if (named) return;  // kept by name already
  std::vector<FileRec> recs;
  if (FileRecsOf(entries, recs)) {
    dirs_[id].flags &= static_cast<uint8_t>(~kNoFileRecs);
    PutFiles(id, recs);
  } else {
    dirs_[id].flags |= kNoFileRecs;
    DropFiles(id);
  }
}

// ---- Files kept by name hash ----

void Index::PutFiles(uint32_t id, const std::vector<FileRec>& recs) {
  Dir& d = dirs_[id];
  // A list that shrinks stays where it is and gives up its tail: 3 records over 5 free the last 2
  // places as a slice.
  if (recs.size() <= d.files_n) {
    std::copy(recs.begin(), recs.end(), files_.begin() + d.files_at);
    FreeSlice(static_cast<uint32_t>(d.files_at + recs.size()), d.files_n - recs.size());
  } else {
    FreeSlice(d.files_at, d.files_n);
    const uint32_t at = TakeSlice(recs.size());
    std::copy(recs.begin(), recs.end(), files_.begin() + at);
    dirs_[id].files_at = at;
  }
  dirs_[id].files_n = static_cast<uint32_t>(recs.size());
}

void Index::DropFiles(uint32_t id) {
  FreeSlice(dirs_[id].files_at, dirs_[id].files_n);
  dirs_[id].files_n = 0;
}

// dead_files_ counts the unused places of files_. Slices shorter than kPooledSlice are also filed
// under their exact length for TakeSlice; longer ones just stay dead.
void Index::FreeSlice(uint32_t at, size_t n) {
  if (n == 0) return;
  dead_files_ += n;
  if (n < kPooledSlice) {
    if (free_slices_.empty()) free_slices_.resize(kPooledSlice);
    free_slices_[n].push_back(at);
  }
}

// The caller must overwrite the n places returned, since a reused slice still holds old records.
// Pointers and iterators into files_ may be stale afterwards.
uint32_t Index::TakeSlice(size_t n) {
  // A directory that gains a file moves its records; most directories hold
  // a few, so the place another left is most often the size wanted.
  if (n < kPooledSlice && !free_slices_.empty() && !free_slices_[n].empty()) {
    const uint32_t at = free_slices_[n].back();
    free_slices_[n].pop_back();
    dead_files_ -= n;
    return at;
  }
  Grow(files_, n, kFileSlack);
  const auto at = static_cast<uint32_t>(files_.size());
  files_.resize(files_.size() + n);
  return at;
}

// Needs the slice sorted by hash, and gives null when the hash is absent. The pointer lasts until
// files_ next grows or is replaced.
const Index::FileRec* Index::FindFile(uint32_t id, uint64_t hash) const {
  const Dir& d = dirs_[id];
  const FileRec* begin = files_.data() + d.files_at;
  const FileRec* end = begin + d.files_n;
  const FileRec* it =
      std::lower_bound(begin, end, hash, [](const FileRec& r, uint64_t h) { return r.hash() < h; });
  return it != end && it->hash() == hash ? it : nullptr;
}

Index::FileRec* Index::FindFile(uint32_t id, uint64_t hash) {
  return const_cast<FileRec*>(std::as_const(*this).FindFile(id, hash));
}

// Keeps the slice sorted but does not look for a record with the same hash, so keeping hashes
// unique rests on the caller.
void Index::InsertFile(uint32_t id, FileRec rec) {
  const Dir& d = dirs_[id];
  const auto first = files_.begin() + d.files_at;
  const auto pos = std::lower_bound(first, first + d.files_n, rec.hash(),
                                    [](const FileRec& r, uint64_t h) { return r.hash() < h; });
  if (d.files_at + d.files_n == files_.size()) {
    // The last slice grows in place (growing may move files_).
    const auto index = pos - files_.begin();
    Grow(files_, 1, kFileSlack);
    files_.insert(files_.begin() + index, rec);
  } else {
    // Copied out first, because TakeSlice may move files_ and leave first dangling. A slice of 3
    // is freed here and one of 4 taken.
    std::vector<FileRec> moved(first, first + d.files_n);
    moved.insert(moved.begin() + (pos - first), rec);
    FreeSlice(d.files_at, d.files_n);
    const uint32_t at = TakeSlice(moved.size());
    std::copy(moved.begin(), moved.end(), files_.begin() + at);
    dirs_[id].files_at = at;
  }
  ++dirs_[id].files_n;
}

void Index::EraseFile(uint32_t id, FileRec* rec) {
  Dir& d = dirs_[id];
  FileRec* end = files_.data() + d.files_at + d.files_n;
  std::copy(rec + 1, end, rec);
  --d.files_n;
  // The count has already dropped, so the 1 restores the old end. A slice of 4 at place 10 now
  // ends at 13: if files_ had 14 places the last is popped, otherwise place 13 becomes a dead
  // slice of its own.
  if (d.files_at + d.files_n + 1 == files_.size()) {
    files_.pop_back();
  } else {
    FreeSlice(d.files_at + d.files_n, 1);
  }
}

// Adds children without clearing the old ones, so listing a directory again this way would link
// them twice. Each child goes to the front, which leaves siblings in reverse order of listing.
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
  // One buffer serves the whole walk, so it is first cut back to the parent: "/data/a/b" with a
  // length of 5 becomes "/data" before the child's name is added.
  path.resize(f.path_len);
  AppendName(path, NameOf(child));
  // A copy, because names_ stores names without terminators and the open needs one.
  const std::string name(NameOf(child));
  UniqueFd fd(
      CallDeadline::Blocking(path, [&] { return OpenDirAt(*options_.os, f.fd, name.c_str()); }));
  struct stat st {};
  if (!fd.valid() ||
      CallDeadline::Blocking(path, [&] { return options_.os->StatFd(fd.get(), &st); }) != 0) {
    // Counted as a directory of its own, as a scan does when it cannot open one.
    const int err = errno;
    LogReadError(Error::Sys("open", path, err));
    counts.Unreadable(err);
    // The child still enters the table, under the inode number from the listing and its parent's
    // device.
    dirs_[child].dev = dirs_[f.id].dev;
    TableInsert(child);
    return false;
  }
  // The descriptor's status replaces the number from the listing: at a mount point the listing
  // gives the covered directory, the descriptor the mounted root.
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

// Goes depth first with its own stack, so a deep tree does not use up the call stack, though each
// level entered holds a descriptor open. Popping a frame closes the descriptor it owns.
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
    // Advanced before OpenChild, whose push may move the frames and leave f dangling. A single
    // frame stops after its one child, whose subtree is still walked in full.
    f.next = f.single ? kNone : dirs_[child].next_sibling;
    OpenChild(stack, child, path, counts);
  }
}

// The frame's UniqueFd is empty because fd is borrowed: the caller keeps it open during the walk
// and closes it. path must be that of id on entry and is left altered.
void Index::WalkFrom(uint32_t id, int fd, std::string& path, ReadCounts& counts) {
  Walk(Frame{id, fd, UniqueFd(), path.size(), dirs_[id].first_child, false}, path, counts);
}

// Starts from the parent's frame, so path and parent_fd must be the parent's, while id is the one
// child visited.
void Index::WalkNew(uint32_t id, int parent_fd, std::string& path, ReadCounts& counts) {
  Walk(Frame{dirs_[id].parent, parent_fd, UniqueFd(), path.size(), id, true}, path, counts);
}

namespace index_internal {

// Opens directory `rel` below `root_fd` without following a symbolic link
// or leaving it, a PATH_MAX at a time.
int OpenBeneath(Os& os, int root_fd, std::string_view rel) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // O_NOFOLLOW covers just the last component; these flags refuse symbolic links and escapes along
  // the whole path.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  UniqueFd step;
  int at = root_fd;
  std::string part;
  while (rel.size() >= PATH_MAX) {
    // The last slash that leaves room for the terminator: with a PATH_MAX of 4096 and a slash at
    // 4090, the piece is 4090 bytes and the rest starts at 4091. No such slash means a single name
    // is too long.
    size_t cut = rel.rfind('/', PATH_MAX - 1);
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    part.assign(rel.substr(0, cut));
    UniqueFd next(os.OpenAt2(at, part.c_str(), how));
    if (!next.valid()) return -1;
    // The move closes the previous step's descriptor, which is no longer needed once next has been
    // opened from it.
    step = std::move(next);
    at = step.get();
    rel.remove_prefix(cut + 1);
  }
  part.assign(rel);
  return os.OpenAt2(at, part.c_str(), how);
}

}  // namespace index_internal

// One directory of a level of the build, opened and read on a worker.
struct Index::LevelRead {
  int err = 0;  // of the open or the status, else 0
  struct stat st {};
  // False with err at 0 means the directory opened but lies on another filesystem than the root,
  // so it was not read.
  bool listed = false;
  std::vector<Entry> entries;
  ReadCounts counts;
};

// Has no leading slash, since OpenBeneath resolves below the root's descriptor and refuses
// absolute paths. The root itself gives an empty string.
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

// Runs on a worker and reads dirs_ and names_ without a lock, which holds because BuildLevels
// changes them just between batches. Opening from the root each time avoids keeping the parents'
// descriptors open.
void Index::ReadLevel(int root_fd, uint32_t id, LevelRead& out) const {
  const std::string path = PathOf(id);
  const std::string rel = RelativePathOf(id);
  UniqueFd fd(
      CallDeadline::Blocking(path, [&] { return OpenBeneath(*options_.os, root_fd, rel); }));
  if (!fd.valid() ||
      CallDeadline::Blocking(path, [&] { return options_.os->StatFd(fd.get(), &out.st); }) != 0) {
    out.err = errno;
    return;
  }
  if (options_.one_filesystem && out.st.st_dev != root_dev_) return;
  ReadEntries(fd.get(), path, out.entries, out.counts);
  out.listed = true;
}

// The serial half of OpenChild's work for a parallel build: the two must set the same flags,
// devices and table entries, or the index would depend on how it was built.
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
    // Batches limit how many listings are in memory together: 600 directories are read as 256, 256
    // and 88.
    for (size_t at = 0; at < level.size(); at += kLevelBatch) {
      const size_t n = std::min(kLevelBatch, level.size() - at);
      reads.assign(n, LevelRead{});
      // parallel must not return before its n calls are done, as the loop below uses the results
      // and changes the records the workers read.
      parallel(n, [&](size_t i) { ReadLevel(root_fd, level[at + i], reads[i]); });
      for (size_t i = 0; i < n; ++i) ApplyLevel(level[at + i], reads[i], counts, next);
    }
    level.swap(next);
  }
}

template <typename V>
void Index::Grow(V& v, size_t more, size_t share) const {
  // A walk grows by doubling and trims at its end; between walks, doubling
  // would leave a long-lived index up to twice what it holds.
  if (building_ || v.size() + more <= v.capacity()) return;
  // With a share of 16, adding 1 to 1600 elements asks for 1600 + 1 + 100 + 16 = 1717 places.
  const size_t room = v.size() + more + v.size() / share + 16;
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

// Expects an empty index, because other functions take record 0 to be the root. If the root cannot
// be opened, that record stays without children and the failure is counted.
void Index::Build(ReadCounts& counts, const Parallel& parallel) {
  building_ = true;
  subtrees_kept_ = false;
  const uint32_t root = NewDir(kNone, "", 0);
  UniqueFd fd(CallDeadline::Blocking(options_.root, [&] {
    // The root may be a symbolic link and is followed, unlike directories below it.
    return ::open(options_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }));
  struct stat st {};
  if (!fd.valid() || CallDeadline::Blocking(
                         options_.root, [&] { return options_.os->StatFd(fd.get(), &st); }) != 0) {
    const int err = errno;
    LogReadError(Error::Sys("open", options_.root, err));
    counts.Unreadable(err);
    building_ = false;
    return;
  }
  root_dev_ = st.st_dev;
  // Set before the listing, as new children copy their parent's device.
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
  ReserveFileSlack();
}

void Index::ReserveFileSlack() {
  // A file created where others are moves its directory's records to the
  // end: room for that from the start, and a sixteenth more at each growth,
  // keep changes from paying often for a copy of every record (its dead
  // places are reclaimed by compaction at about the same rate).
  std::vector<FileRec> recs;
  // Copied into a fresh vector so the spare room is chosen here instead of being left over from
  // doubling.
  recs.reserve(files_.size() + files_.size() / kFileSlack + 16);
  recs.assign(files_.begin(), files_.end());
  files_.swap(recs);
}

// ---- Reporting ----

std::vector<uint32_t> Index::SortedSubdirs(uint32_t id) const {
  std::vector<uint32_t> out;
  for (uint32_t c = dirs_[id].first_child; c != kNone; c = dirs_[c].next_sibling) out.push_back(c);
  std::sort(out.begin(), out.end(),
            [this](uint32_t a, uint32_t b) { return NameOf(a) < NameOf(b); });
  return out;
}

// Adds an inode just the first time an epoch meets it: a file of 8192 bytes linked from a and b
// counts in a and adds 0 to b. A second call with the same epoch therefore leaves out the links.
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

// Calls report for files and directories at depths 1 and 2, a directory after what lies in it,
// since its total is known last. A named file is given its full usage even when its inode was
// counted elsewhere.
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
  if (!subtrees_kept_) KeepSubtrees();
  auto subtree_usage = [&](uint32_t d2) {
    auto it = subtrees_.find(d2);
    if (it == subtrees_.end()) return SubtreeUsage(d2, epoch);  // not kept: never so
    int64_t usage = it->second.own;
    // An id can occur several times, once per link in the subtree; the seen mark makes it count
    // once.
    for (uint32_t i : it->second.inodes) {
      Inode& in = inodes_[i];
      if (in.seen == epoch) continue;
      in.seen = epoch;
      usage += in.usage;
    }
    return usage;
  };
  const uint32_t root = 0;
  // Called for its marks, not its result: inodes linked from the root are counted as seen, so no
  // subdirectory is charged for them.
  OwnUsage(root, epoch);
  report_files(root, root_path_, 1);
  std::string p1;
  std::string p2;
  // The sorted order also settles which directory is charged for a shared inode, so it does not
  // hang on the order of listing.
  for (uint32_t d1 : SortedSubdirs(root)) {
    p1 = root_path_;
    AppendName(p1, NameOf(d1));
    int64_t usage = OwnUsage(d1, epoch);
    report_files(d1, p1, 2);
    for (uint32_t d2 : SortedSubdirs(d1)) {
      const int64_t sub = subtree_usage(d2);
      p2 = p1;
      AppendName(p2, NameOf(d2));
      report(2, p2, sub);
      // With 4096 of its own and subtrees of 8192 and 12288, d1 is reported as 24576.
      usage += sub;
    }
    report(1, p1, usage);
  }
}

void Index::KeepSubtrees() {
  subtrees_.clear();
  std::vector<uint32_t> stack;
  for (uint32_t d1 = dirs_[0].first_child; d1 != kNone; d1 = dirs_[d1].next_sibling) {
    for (uint32_t d2 = dirs_[d1].first_child; d2 != kNone; d2 = dirs_[d2].next_sibling) {
      Subtree& sub = subtrees_[d2];
      stack.assign(1, d2);
      while (!stack.empty()) {
        const uint32_t d = stack.back();
        stack.pop_back();
        sub.own += dirs_[d].own;
        for (uint32_t l = dirs_[d].first_link; l != kNone; l = links_[l].next) {
          // Kept once per link, duplicates included, to match the one-by-one removal in ClearOwn.
          sub.inodes.push_back(links_[l].inode);
        }
        for (uint32_t c = dirs_[d].first_child; c != kNone; c = dirs_[c].next_sibling) {
          stack.push_back(c);
        }
      }
    }
  }
  // From here on NewDir, AddOwn, SetOwn and ClearOwn maintain the sums, so this must follow the
  // full count or changes would be missed.
  subtrees_kept_ = true;
}

// An estimate from capacities, so spare room counts as used; the map nodes are approximated by
// their parts.
size_t Index::MemoryBytes() const {
  size_t bytes =
      dirs_.capacity() * sizeof(Dir) + names_.capacity() + table_.capacity() * sizeof(uint32_t) +
      links_.capacity() * sizeof(Link) + inodes_.capacity() * sizeof(Inode) +
      files_.capacity() * sizeof(FileRec) +
      (free_.capacity() + free_links_.capacity() + free_inodes_.capacity()) * sizeof(uint32_t);
  // A node of an unordered map: the key, the value, the link and the cached
  // hash; one bucket pointer per bucket.
  bytes += inode_ids_.size() * (sizeof(fs::InodeKey) + 2 * sizeof(void*) + sizeof(uint32_t)) +
           inode_ids_.bucket_count() * sizeof(void*);
  for (const std::vector<uint32_t>& slices : free_slices_) {
    bytes += sizeof(std::vector<uint32_t>) + slices.capacity() * sizeof(uint32_t);
  }
  for (const auto& [id, sub] : subtrees_) {
    bytes += 4 * sizeof(void*) + sizeof(Subtree) + sub.inodes.capacity() * sizeof(uint32_t);
  }
  for (const auto& [id, files] : named_) {
    bytes += 4 * sizeof(void*) + files.capacity() * sizeof(NamedFile);
    // Names up to 15 bytes sit inside the string object in libstdc++ and are already counted with
    // NamedFile.
    for (const NamedFile& f : files) bytes += f.name.capacity() > 15 ? f.name.capacity() : 0;
  }
  return bytes;
}

}  // namespace spacetally::watch
