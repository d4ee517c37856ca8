// Updates of the watch index: directories re-read from their events,
// subtrees removed, links searched for, and the compaction that gives back
// what churn left dead.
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
#include "watch/index.h"
#include "watch/index_records.h"

namespace spacetally::watch {

using namespace index_internal;  // NOLINT(google-build-using-namespace): the index's own helpers

// ---- Updates ----

void Index::BeginUpdate() {
  // The kRead flags of the ids in read_ are cleared by EndUpdate, not here, so each update must be
  // ended before the next begins: Apply ignores a directory still flagged. pending_free_ is left
  // alone too, as EndUpdate empties it.
  read_.clear();
  unnamed_changes_.clear();
  new_inodes_.clear();
  unref_inodes_.clear();
  shrunk_inodes_.clear();
}

// The order matters: links are judged and dead records counted while the ids noted during the
// update still hold, and Compact, which renumbers them all, comes last.
bool Index::EndUpdate() {
  bool unknown_links = false;
  // An inode with 3 links of which 2 are in the index makes the answer true. One with no
  // references left is skipped: it came and went within the update.
  for (uint32_t i : new_inodes_) {
    // A link of this inode lies where nothing was re-read: maybe a file
    // counted as singly linked until now.
    if (inodes_[i].refs > 0 && inodes_[i].refs < inodes_[i].nlink) unknown_links = true;
  }
  new_inodes_.clear();
  // An inode listed here may have gained a link again since, hence the check of refs. One listed
  // twice is freed once: the second erase of its key finds nothing, so its id cannot enter
  // free_inodes_ twice.
  for (uint32_t i : unref_inodes_) {
    Inode& in = inodes_[i];
    if (in.refs == 0 && inode_ids_.erase(in.key) > 0) free_inodes_.push_back(i);
  }
  unref_inodes_.clear();
  for (uint32_t id : read_) dirs_[id].flags &= static_cast<uint8_t>(~kRead);
  read_.clear();
  // Only now may NewDir be given these ids again; during the update they would have let an id
  // already met name another directory.
  free_.insert(free_.end(), pending_free_.begin(), pending_free_.end());
  pending_free_.clear();
  if (MostlyLive()) return unknown_links;
  Compact();
  return unknown_links;
}

// Each array is judged alone, and one with too many dead is enough for a compaction of the whole
// index.
bool Index::MostlyLive() const {
  // A sixteenth dead at most (a few more in small indexes): the copy a
  // compaction makes is then paid for by the removals before it.
  auto within = [](size_t dead, size_t all, size_t floor) {
    // Of 1600 directory records, 100 dead are kept and 101 are not. Of 64, a sixteenth would be 4,
    // so the floor of 8 decides.
    return dead <= std::max(floor, all / 16);
  };
  return within(free_.size(), dirs_.size(), 8) && within(dead_name_bytes_, names_.size(), 256) &&
         within(dead_files_, files_.size(), 256) && within(free_links_.size(), links_.size(), 8) &&
         within(free_inodes_.size(), inodes_.size(), 8);
}

namespace {

// New ids for the live ones of `n` records, in the order of the old ones.
template <typename Live>
std::vector<uint32_t> Renumber(size_t n, Live live) {
  // With records 0, 2 and 3 live of four, the result is 0, kNone, 1, 2. Since the order is kept,
  // copying the live records in sequence puts each at its new id.
  std::vector<uint32_t> id(n, Index::kNone);
  uint32_t next = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (live(i)) id[i] = next++;
  }
  return id;
}

// kNone ends the sibling and link lists and marks a singly linked file; it must pass through
// unchanged, as it would index far past the vector.
uint32_t Map(const std::vector<uint32_t>& id, uint32_t old) {
  return old == Index::kNone ? Index::kNone : id[old];
}

}  // namespace

// From old id to new, with kNone for a dead record. Directories refer to links, and links to
// inodes and directories, so all three maps are made before any record moves.
struct Index::Renumbering {
  std::vector<uint32_t> dir;
  std::vector<uint32_t> link;
  std::vector<uint32_t> inode;
};

// Every id held outside the index is invalid after this, and so are offsets into names_ and
// files_.
void Index::Compact() {
  // An inode record carries no mark of being dead. Its key in inode_ids_ is what tells, as
  // EndUpdate erases the key when it frees the record.
  std::vector<bool> inode_live(inodes_.size());
  for (const auto& [key, i] : inode_ids_) inode_live[i] = true;
  Renumbering ids;
  // The root stays 0.
  ids.dir = Renumber(dirs_.size(), [&](uint32_t i) { return (dirs_[i].flags & kLive) != 0; });
  ids.link = Renumber(links_.size(), [&](uint32_t i) { return links_[i].inode != kNone; });
  ids.inode = Renumber(inodes_.size(), [&](uint32_t i) { return inode_live[i]; });
  CompactDirs(ids);
  CompactLinks(ids);
  // Reset only after the copies, which size their new arrays by these counts and by the free lists
  // emptied below.
  dead_name_bytes_ = 0;
  dead_files_ = 0;
  // The pooled slices are offsets into the old files_, and would now point into live records.
  free_slices_.clear();
  free_slices_.shrink_to_fit();
  // Kept by old ids: computed again at the next Report.
  subtrees_.clear();
  subtrees_kept_ = false;
  // What these lists hold are old ids. Clearing alone would keep their capacity, so they are
  // shrunk as well.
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
  std::vector<FileRec> recs;
  dirs.reserve(dirs_.size() - free_.size());
  names.reserve(names_.size() - dead_name_bytes_);
  recs.reserve(files_.size() - dead_files_);  // the slack comes after
  for (uint32_t i = 0; i < dirs_.size(); ++i) {
    if (ids.dir[i] == kNone) continue;
    Dir d = dirs_[i];
    d.parent = Map(ids.dir, d.parent);
    d.first_child = Map(ids.dir, d.first_child);
    d.next_sibling = Map(ids.dir, d.next_sibling);
    d.first_link = Map(ids.link, d.first_link);
    // The name will start where the new string ends now. NameOf(i) on the next line still reads
    // the old record and the old names_, so neither may be replaced before the loop is done.
    d.set_name_at(names.size());
    names.append(NameOf(i));
    // The old start is taken before files_at is overwritten. The slice is copied in its order, so
    // it stays sorted by hash, as lookups need.
    const auto at = files_.begin() + d.files_at;
    d.files_at = static_cast<uint32_t>(recs.size());
    recs.insert(recs.end(), at, at + d.files_n);
    dirs.push_back(d);
  }
  dirs_ = std::move(dirs);
  names_ = std::move(names);
  files_ = std::move(recs);
  ReserveFileSlack();
  std::unordered_map<uint32_t, std::vector<NamedFile>> named;
  named.reserve(named_.size());
  // The lists are moved, not copied, with their inode references renumbered on the way; the key
  // changes too, hence a new map.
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
    // The inode and owner of a live link are real ids and are looked up directly; only `next` may
    // be kNone, at the end of a directory's list.
    links.push_back(Link{ids.inode[l.inode], Map(ids.link, l.next), ids.dir[l.owner]});
  }
  links_ = std::move(links);
  std::vector<Inode> inodes;
  inodes.reserve(inode_ids_.size());
  for (uint32_t i = 0; i < inodes_.size(); ++i) {
    // Pushed in the old order, so each lands at the position Renumber gave it.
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
  // The flag says which directories had a slot. All are collected and unmarked before the table is
  // emptied, then entered again under their new ids.
  for (uint32_t id = 0; id < dirs_.size(); ++id) {
    if ((dirs_[id].flags & kInTable) == 0) continue;
    dirs_[id].flags &= static_cast<uint8_t>(~kInTable);
    in_table.push_back(id);
  }
  // Doubled until at most 70% full: 716 directories fit in 1024 slots (7160 against 7168), while
  // 717 take 2048.
  size_t size = 1024;
  while (in_table.size() * 10 > size * 7) size *= 2;
  table_.assign(size, kNone);
  table_.shrink_to_fit();
  table_used_ = 0;
  for (uint32_t id : in_table) TableInsert(id);
}

bool Index::ReadInUpdate(uint32_t id) const { return (dirs_[id].flags & kRead) != 0; }

// Empties directory `id` but keeps its own record. RemoveSubtree does not unlink what it removes,
// so the child list is reset here once all are gone.
void Index::RemoveChildren(uint32_t id) {
  for (uint32_t c = dirs_[id].first_child; c != kNone;) {
    const uint32_t next = dirs_[c].next_sibling;
    RemoveSubtree(c);
    c = next;
  }
  dirs_[id].first_child = kNone;
}

// Walks with a stack of its own, so a deep tree cannot exhaust the call stack. The caller must
// take `id` out of its parent's child list. Parent fields stay as they were, since a descendant's
// usage is still subtracted from the entry two levels down, found through parents removed before
// it.
void Index::RemoveSubtree(uint32_t id) {
  const size_t first_removed = pending_free_.size();
  std::vector<uint32_t> stack{id};
  while (!stack.empty()) {
    const uint32_t d = stack.back();
    stack.pop_back();
    // The children are put on the stack before first_child is reset below, which would lose them.
    for (uint32_t c = dirs_[d].first_child; c != kNone; c = dirs_[c].next_sibling) {
      stack.push_back(c);
    }
    ClearOwn(d);
    AddOwn(d, -kDirUsage);  // the directory itself
    DropFiles(d);
    TableErase(d);
    dead_name_bytes_ += dirs_[d].name_len;
    // Without kLive, later steps of the same update that still hold this id pass over it.
    dirs_[d].flags = 0;
    dirs_[d].first_child = kNone;
    pending_free_.push_back(d);
  }
  // Done after the loop, not within it: AddOwn still changes the sum of such an entry while its
  // descendants are being removed.
  if (subtrees_kept_) {
    // Entries two levels down among the removed: their sums are 0 by now.
    for (size_t i = first_removed; i < pending_free_.size(); ++i) subtrees_.erase(pending_free_[i]);
  }
}

// Writes only to `out` and `counts`, so threads that each bring their own can share the index.
void Index::ReadListing(uint32_t id, int fd, Listing& out, ReadCounts& counts) const {
  out.id = id;
  ReadEntries(fd, PathOf(id), out.entries, counts);
}

// With 10 files recorded, up to 14 names are read alone and 15 call for a listing. The 4 extra let
// an empty directory take a few new files by name.
bool Index::ReadsByName(uint32_t id, size_t names) const {
  const Dir& d = dirs_[id];
  // Left out are directories without hash records (kNamed, kNoFileRecs), those not entered, and
  // those already read in this update, which are current.
  if ((d.flags & kLive) == 0 || (d.flags & (kNamed | kNoFileRecs | kOtherFs | kRead)) != 0) {
    return false;
  }
  // A listing costs a call or two and a status per entry: by name is
  // cheaper while fewer names changed than the directory holds.
  return d.read_at != kNeverRead && names > 0 && names <= d.files_n + 4;
}

// Each name yields one status, as `names` is a set. ApplyNames relies on that when it sums
// differences. A failed call is kept in `err` rather than logged.
void Index::ReadNames(uint32_t id, int fd, const std::unordered_set<std::string>& names,
                      const std::unordered_set<std::string>& gone, std::vector<NamedStatus>& out,
                      ReadCounts& counts) const {
  out.clear();
  std::string path;  // for the deadline: only where a call is made
  for (const std::string& name : names) {
    NamedStatus& s = out.emplace_back();
    s.name = name;
    s.hash = NameHash(name);
    // Settled without a call, so `fd` is not used for these names.
    if (gone.contains(name)) {
      s.err = ENOENT;
      continue;
    }
    if (path.empty()) path = PathOf(id);
    // The call does not follow symbolic links, so a link is counted by its own blocks, not its
    // target's.
    struct stat st {};
    if (CallDeadline::Blocking(path, [&] {
          return options_.os->StatAt(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }) != 0) {
      s.err = errno;
      continue;
    }
    // Turned into a directory entry type, so that it compares with DT_DIR as a listed entry's
    // does.
    s.type = static_cast<uint8_t>(IFTODT(st.st_mode));
    s.nlink = st.st_nlink;
    s.usage = static_cast<int64_t>(st.st_blocks) * 512;
  }
  counts.entries += names.size();
}

// Looks at every status before ApplyNames changes anything, which is how a refusal leaves the
// index untouched.
bool Index::NamesSettle(uint32_t id, const std::vector<NamedStatus>& statuses) const {
  // A name not among the records may be one of the directory's links.
  const bool has_links = dirs_[id].first_link != kNone;
  for (const NamedStatus& s : statuses) {
    const bool kept = FindFile(id, s.hash) != nullptr;
    // An absent name without a record was a file created and removed between two reads, unless the
    // directory has links: then it may be one of them, and only a listing tells.
    if (s.err == ENOENT) {
      if (!kept && has_links) return false;
      continue;
    }
    if (s.err != 0) return false;  // the listing logs it
    if (s.type == DT_DIR) {
      // A subdirectory's own usage lives in its record; one that replaced
      // a file came with an event that re-reads the directory.
      if (kept) return false;
      continue;
    }
    // A file with several names needs an inode record, not a file record. The block count shares
    // its word with kByName, so it must stay below 2^31 blocks, which is 1 TiB.
    if (s.nlink > 1 || s.usage / 512 >= kByName || (!kept && has_links)) return false;
  }
  return true;
}

bool Index::ApplyNames(uint32_t id, const std::vector<NamedStatus>& statuses) {
  const Dir& d = dirs_[id];
  // True, as nothing is left to do: the directory is gone, never entered, or already read whole in
  // this update.
  if ((d.flags & kLive) == 0 || (d.flags & (kOtherFs | kRead)) != 0) return true;
  if (!NamesSettle(id, statuses)) return false;
  int64_t delta = 0;
  for (const NamedStatus& s : statuses) {
    const uint64_t h = s.hash;
    // Looked up anew for each name, since inserting or erasing a record may move the others.
    FileRec* rec = FindFile(id, h);
    if (s.err == ENOENT || s.type == DT_DIR) {
      if (rec == nullptr) continue;
      delta -= int64_t{rec->blocks & ~kByName} * 512;
      EraseFile(id, rec);
      continue;
    }
    const auto blocks = static_cast<uint32_t>(s.usage / 512);
    if (rec != nullptr) {
      // A file that grew from 8 blocks to 24 adds 16 x 512 = 8192 bytes. The flag bit is masked
      // off first, or it would count as 2^31 blocks.
      delta += (int64_t{blocks} - int64_t{rec->blocks & ~kByName}) * 512;
      // The mark tells NoteUnnamedChanges that an event did name this file since the last listing,
      // so its newer change time is no surprise.
      rec->blocks = blocks | kByName;
      continue;
    }
    delta += int64_t{blocks} * 512;
    InsertFile(id,
               FileRec{static_cast<uint32_t>(h), static_cast<uint32_t>(h >> 32), blocks | kByName});
  }
  // One change for all the names, applied to the directory and to the sum kept two levels down.
  AddOwn(id, delta);
  return true;
}

// Gives Apply no `named` set, so changes found this way are not noted as unnamed.
void Index::Reread(uint32_t id, int fd, const std::vector<std::string>& replaced,
                   ReadCounts& counts) {
  Listing listing;
  ReadListing(id, fd, listing, counts);
  Apply(listing, fd, replaced, counts);
}

// Compares the listing with the records of the last read, so it must run before SetOwn replaces
// them.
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
    // If the index began at second 1000 and the directory was read at 5, a change time of 1005 is
    // passed over and 1006 is looked at.
    if (e.type == DT_DIR || e.nlink > 1 || e.ctime <= began_ + read_at) continue;
    if (named.contains(e.name) || linked.contains(fs::InodeKey{e.dev, e.ino})) continue;
    // Named by an earlier update's event, and applied by name then.
    const FileRec* rec = FindFile(id, NameHash(e.name));
    // No record also counts as unnamed: the file is new, or its directory keeps no hashes.
    if (rec == nullptr || (rec->blocks & kByName) == 0) NoteReported(id, e.name);
  }
}

void Index::NoteReported(uint32_t id, const std::string& name) {
  std::vector<uint32_t> chain;  // from level 1 down to `id`
  // Stops before the root, which has no parent, so an empty chain means the file lies in the root
  // itself.
  for (uint32_t cur = id; dirs_[cur].parent != kNone; cur = dirs_[cur].parent) chain.push_back(cur);
  std::reverse(chain.begin(), chain.end());
  std::string path = root_path_;
  // For a file in a/b/c below the root, this notes a at level 1 and a/b at level 2, and nothing
  // deeper.
  for (size_t level = 1; level <= 2 && level <= chain.size(); ++level) {
    AppendName(path, NameOf(chain[level - 1]));
    unnamed_changes_.insert(std::to_string(level) + path);
  }
  // A file f in the root is noted at level 1; one in a at level 2, beside a itself.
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
  // The first listing applied in an update stands, and later ones of the same directory are
  // dropped.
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
  // A directory removed and made again can get the same inode number, so a name in `replaced` is
  // never matched to its old record, even when the numbers agree.
  const std::unordered_set<std::string_view> gone(replaced.begin(), replaced.end());
  // The child list is built anew from the listing. Old records found again are relinked and leave
  // `old`; whatever remains there is no longer listed, or was replaced.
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
  // Safe for the list only because it no longer contains these records. A subdirectory renamed
  // here is one removal and one new walk, as children are matched by name.
  for (const auto& [name, c] : old) RemoveSubtree(c);
  for (uint32_t c : fresh) WalkNew(c, fd, path, counts);
}

void Index::RereadLinkHolders(ReadCounts& counts) {
  std::unordered_set<uint32_t> want;
  std::vector<uint32_t> holders;
  // Reading a holder again may take links from further inodes, which asks for another pass. Passes
  // take only directories not yet read in this update, so they come to an end.
  while (!shrunk_inodes_.empty()) {
    want.clear();
    for (uint32_t i : shrunk_inodes_) {
      if (inodes_[i].refs > 0) want.insert(i);
    }
    shrunk_inodes_.clear();
    holders.clear();
    // Inodes do not know their links, so all links are scanned once for the whole set. Holders are
    // collected first because Reread changes links_.
    for (const Link& l : links_) {
      if (l.inode != kNone && want.contains(l.inode) && !ReadInUpdate(l.owner)) {
        holders.push_back(l.owner);
      }
    }
    // A directory holding several wanted links appears once for each.
    std::sort(holders.begin(), holders.end());
    holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
    for (uint32_t id : holders) {
      // Checked again, since reading an earlier holder may have removed this directory.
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
    // `wanted` is keyed by the index into devs_, the same number a directory keeps as `dev`.
    if (wanted.contains(d.dev)) out.push_back(id);
  }
  return out;
}

Index::MissingLinks Index::NewInodesMissingLinks() const {
  MissingLinks wanted;
  for (uint32_t i : new_inodes_) {
    const Inode& in = inodes_[i];
    // With 2 links and 1 reference, one name is still to be found; with 2 references, none is.
    if (in.refs == 0 || in.refs >= in.nlink) continue;
    auto dev = std::find(devs_.begin(), devs_.end(), static_cast<dev_t>(in.key.dev));
    // Gives up the search for all the inodes, not this one alone. Its missing link then makes
    // EndUpdate return true.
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
  // The references stay short of nlink, so EndUpdate asks for a full walk.
  if (!root.valid()) return;
  const std::vector<uint32_t> candidates = LinkSearchCandidates(wanted);
  // Names and inode numbers only: a listing, no status of each entry.
  std::vector<char> holds(candidates.size(), 0);
  std::vector<ReadCounts> listed(candidates.size());
  // Each call writes only its own elements of `holds` and `listed`, so calls may run at once.
  // `holds` is of char because a vector of bool packs neighbours into one word, where such writes
  // would collide.
  auto search = [&](size_t i) {
    const uint32_t id = candidates[i];
    const std::string path = PathOf(id);
    UniqueFd fd(CallDeadline::Blocking(
        path, [&] { return OpenBeneath(*options_.os, root.get(), RelativePathOf(id)); }));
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
  // Only the failures are added; the directories and entries of the search itself are not counted
  // as read.
  for (const ReadCounts& c : listed) {
    counts.unreadable += c.unreadable;
    counts.short_of_fds += c.short_of_fds;
  }
  // Reading again changes the index, so it waits until every search, which reads the index, has
  // returned.
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (holds[i] == 0) continue;
    const uint32_t id = candidates[i];
    UniqueFd fd(CallDeadline::Blocking(
        PathOf(id), [&] { return OpenBeneath(*options_.os, root.get(), RelativePathOf(id)); }));
    if (fd.valid()) Reread(id, fd.get(), {}, counts);
  }
}

void Index::RewalkMounts(const std::function<bool(dev_t)>& unwatched, ReadCounts& counts) {
  // Collected before any walk, which adds and removes records while it runs.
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
    // Emptied before the open, so a mount that can no longer be opened keeps neither its old
    // subtree nor its old files in the totals.
    RemoveChildren(id);
    ClearOwn(id);
    UniqueFd fd(CallDeadline::Blocking(path, [&] {
      return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!fd.valid()) {
      // Saved at once, as logging may change errno before it is counted.
      const int err = errno;
      LogReadError(Error::Sys("open", path, err));
      counts.Unreadable(err);
      continue;
    }
    ListAndLink(id, fd.get(), path, counts);
    WalkFrom(id, fd.get(), path, counts);
  }
}

}  // namespace spacetally::watch
