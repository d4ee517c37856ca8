// The index of watch mode: what the disk usage collector reports, kept
// between answers so that an answer re-reads only the directories that
// changed.
//
// One record per directory (56 bytes, plus its name and a slot of the
// (device, inode) table): its parent, its subdirectories, the usage of its
// own singly linked entries, and its multiply-linked files as references to
// one record per inode, which holds that inode's usage. Files one and two
// levels below the root, which are reported by name, are kept by name in
// their directories' records; deeper singly linked files as a keyed hash of
// their name and their usage (12 bytes each), so that an event naming one
// of them costs the status of that name alone, not a listing of its
// directory. Each entry two levels down keeps the sum of its subtree as
// changes are applied, so a Report walks no further than that level.
//
// Totals are computed at each Report by the collector's rules: every
// directory counts 4096 bytes, an entry its allocated blocks x 512, and a
// multiply-linked inode once per directory total, carried by the first
// directory that meets it in the order the collector meets them (the root's
// files, then each level-1 directory by name: its files, then its
// subdirectories by name, each with its whole subtree).
//
// Records of removed directories are reused, and their names left in place,
// until more than a sixteenth of either is dead; then the end of the update
// compacts the index to what a fresh one of the same tree holds. Ids are
// therefore valid until EndUpdate only.
//
// Not thread-safe: one caller at a time (the Watcher holds its lock).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fd.h"
#include "base/os.h"
#include "base/siphash.h"
#include "fs/item.h"

namespace spacetally::watch {

// One reported entry: its level below the root (1 or 2), path and usage.
using ReportFn = std::function<void(int depth, const std::string& path, int64_t usage)>;

struct IndexOptions {
  std::string root;                                   // the directory reported on
  std::function<bool(std::string_view path)> ignore;  // directories never entered
  bool one_filesystem = false;                        // other filesystems kept empty
  Os* os = &RealOs();  // the directory and status calls go through it
};

// What reading cost: directories listed, entries met, listings that failed.
struct ReadCounts {
  uint64_t dirs = 0;
  uint64_t entries = 0;
  uint64_t unreadable = 0;
  // Of those, the ones that failed for want of a descriptor: the tree is
  // readable, so an answer that misses them is not the host's.
  uint64_t short_of_fds = 0;

  // A directory not read, for the error `err`.
  void Unreadable(int err) {
    ++unreadable;
    if (OutOfFds(err)) ++short_of_fds;
  }
  void Add(const ReadCounts& other) {
    dirs += other.dirs;
    entries += other.entries;
    unreadable += other.unreadable;
    short_of_fds += other.short_of_fds;
  }
};

class Index final {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit Index(IndexOptions options);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Runs one(i) for each i below n, on several threads or not.
  using Parallel = std::function<void(size_t n, const std::function<void(size_t i)>& one)>;
  // Walks the whole tree from the root, reading the directories of each
  // level through `parallel` when given. Call once, on a new index.
  void Build(ReadCounts& counts, const Parallel& parallel = {});

  // An update re-reads some directories between these two calls. Records of
  // directories removed during it stay out of reuse until EndUpdate, so ids
  // met earlier in the update never name another directory. EndUpdate is
  // true when the update met a multiply-linked inode new to the index whose
  // other links lie in directories it did not re-read (a file that was
  // singly linked gained a link there: no event names its directory), so
  // only a full walk can give exact totals.
  void BeginUpdate();
  [[nodiscard]] bool EndUpdate();

  // The live directories with this (device, inode): more than one where a
  // directory is mounted twice below the root.
  void Find(dev_t dev, ino_t ino, std::vector<uint32_t>& out) const;
  // Whether `id` was read during the current update (then it is current).
  bool ReadInUpdate(uint32_t id) const;
  // One listed entry: a subdirectory (identified by the listing's inode
  // number) or anything else, with its status.
  struct Entry {
    std::string name;
    uint8_t type;
    uint64_t ino;
    uint64_t dev = 0;
    int64_t usage = 0;
    uint64_t nlink = 1;
    int64_t ctime = 0;  // of its status, in seconds
  };
  // A directory's entries as read, before they are applied to the index.
  struct Listing {
    uint32_t id = kNone;
    std::vector<Entry> entries;
  };
  // Reads the entries of directory `id` through `fd`, open on it, and the
  // status of each. Calls may run on several threads at once, as long as
  // nothing changes the index meanwhile.
  void ReadListing(uint32_t id, int fd, Listing& out, ReadCounts& counts) const;
  // Applies what ReadListing read: the directory's own entries, and every
  // subdirectory that is new, or whose name is in `replaced` (a directory
  // entry created, removed or moved there), walked whole through `fd`.
  // Subdirectories no longer listed go with their subtrees. With `named`
  // (the entries events named there), a file whose status changed since
  // the directory was last read, unnamed by any event, is noted: the index
  // held it wrong until now (see TakeUnnamedChanges).
  void Apply(const Listing& listing, int fd, const std::vector<std::string>& replaced,
             ReadCounts& counts, const std::unordered_set<std::string>* named = nullptr);
  // The reported entries holding files Apply noted since BeginUpdate, each
  // as its level (1 or 2) followed by its path. Changes in the same second
  // as the directory's last read are not told apart from it, and are not
  // noted.
  std::set<std::string> TakeUnnamedChanges();
  // The status of one entry an event named, read alone instead of the
  // whole listing of its directory.
  struct NamedStatus {
    std::string name;
    uint64_t hash = 0;  // of the name, as the file records keep it
    int err = 0;        // of the status call, else 0
    uint8_t type = 0;
    uint64_t nlink = 0;
    int64_t usage = 0;
  };
  // Whether directory `id` may be brought up to date from the status of
  // `names` entries events named there, instead of its whole listing: a
  // directory below level 1, read before, whose files are kept by name hash,
  // and with fewer such names than files, give or take a few.
  bool ReadsByName(uint32_t id, size_t names) const;
  // Reads the status of each of `names` in directory `id`, open as `fd`
  // (thread-safe, as ReadListing), but those in `gone`, absent by events
  // alone (`fd` may be -1 when all are).
  void ReadNames(uint32_t id, int fd, const std::unordered_set<std::string>& names,
                 const std::unordered_set<std::string>& gone, std::vector<NamedStatus>& out,
                 ReadCounts& counts) const;
  // Applies what ReadNames read. False, with nothing changed, where the
  // names alone cannot tell: a name with other links now or before, a
  // subdirectory where a file was, a status that failed. The caller then
  // reads the whole listing.
  [[nodiscard]] bool ApplyNames(uint32_t id, const std::vector<NamedStatus>& statuses);
  // Both at once.
  void Reread(uint32_t id, int fd, const std::vector<std::string>& replaced, ReadCounts& counts);
  // Re-reads the directories holding the other links of every inode that
  // lost a link during the update. The lost one may have been written
  // through just before its directory went; the event named that directory
  // only, so the inode's usage is read again through the links that remain.
  void RereadLinkHolders(ReadCounts& counts);
  // Finds the other names of the inodes new in this update whose names the
  // update did not all read (a file that gained a link where no event said
  // so), by listing every directory of their filesystems (names and inode
  // numbers only, through `parallel` when given), and reads those
  // directories again. EndUpdate then tells whether every name was found
  // (the others may lie outside the tree).
  void FindNewLinks(const Parallel& parallel, ReadCounts& counts);
  // Walks again, whole, every directory mounted below the root on a device
  // for which `unwatched` is true (no events come from there).
  void RewalkMounts(const std::function<bool(dev_t)>& unwatched, ReadCounts& counts);

  // Reports every entry one and two levels below the root.
  void Report(const ReportFn& report);

  // The devices of the directories in the index.
  std::vector<dev_t> Devices() const;
  // Bytes the index holds, and its directories.
  size_t MemoryBytes() const;
  size_t directories() const;

 private:
  struct Dir;
  struct Frame;
  struct NamedFile {
    std::string name;
    int64_t usage;
    uint32_t inode;  // kNone when singly linked
  };
  struct Inode {
    fs::InodeKey key;
    int64_t usage;
    uint32_t refs;
    uint32_t nlink;
    uint32_t seen;  // the Report that last counted it
  };
  struct Link {
    uint32_t inode;  // kNone once freed
    uint32_t next;
    uint32_t owner;  // the directory holding this link
  };
  // One singly linked file of a directory below level 1. Its name is kept
  // as a 64-bit hash under this index's random key: two names of one
  // directory that hash alike (never seen, and not to be made on purpose)
  // leave that directory to whole listings.
  struct FileRec {
    uint32_t hash_lo;
    uint32_t hash_hi;
    uint32_t blocks;  // of 512 bytes; kByName: changed by name since its directory was read
    uint64_t hash() const { return uint64_t{hash_hi} << 32 | hash_lo; }
  };
  static constexpr uint32_t kByName = 1U << 31;
  // What each entry two levels down adds up to: the own usage of every
  // directory of its subtree, and one inode per multiply-linked name there
  // (counted at a Report only if no earlier entry counted it).
  struct Subtree {
    int64_t own = 0;
    std::vector<uint32_t> inodes;
  };

  uint32_t NewDir(uint32_t parent, std::string_view name, uint64_t ino);
  // Makes room in `v` for `more` elements, and a `share`th of its size.
  template <typename V>
  void Grow(V& v, size_t more, size_t share = 64) const;
  std::string_view NameOf(uint32_t id) const;
  std::string PathOf(uint32_t id) const;
  uint32_t DevIndex(dev_t dev);
  void ListNames(int fd, const std::string& path, std::vector<Entry>& out,
                 ReadCounts& counts) const;
  void ReadEntries(int fd, const std::string& path, std::vector<Entry>& out,
                   ReadCounts& counts) const;
  void SetOwn(uint32_t id, const std::vector<Entry>& entries);
  void ClearOwn(uint32_t id);
  // Changes the own usage of `id`, and its subtree's sum.
  void AddOwn(uint32_t id, int64_t delta);
  // The directory two levels below the root that `id` lies in (or is), or
  // kNone above that level.
  uint32_t Level2Of(uint32_t id) const;
  // Computes every subtree's sum; from then on changes keep them.
  void KeepSubtrees();
  // The file records of directory `id`: replaced by `recs`, sorted by hash;
  // dropped; found by hash (null when none).
  void PutFiles(uint32_t id, const std::vector<FileRec>& recs);
  void DropFiles(uint32_t id);
  void ReserveFileSlack();
  // Slices of files_ left dead, kept by length below kPooledSlice so that a
  // directory moving its records takes one before files_ grows.
  static constexpr size_t kPooledSlice = 64;
  static constexpr size_t kFileSlack = 16;  // files_ grows by a sixteenth
  void FreeSlice(uint32_t at, size_t n);
  uint32_t TakeSlice(size_t n);
  FileRec* FindFile(uint32_t id, uint64_t hash);
  const FileRec* FindFile(uint32_t id, uint64_t hash) const;
  void InsertFile(uint32_t id, FileRec rec);
  void EraseFile(uint32_t id, FileRec* rec);
  // The records `entries` give directory `id`; false when two names hash
  // alike or a file is too large for a record.
  bool FileRecsOf(const std::vector<Entry>& entries, std::vector<FileRec>& out) const;
  uint64_t NameHash(std::string_view name) const { return SipHash24(name_key_, name); }
  // Whether `statuses` alone settle what directory `id` holds (see ApplyNames).
  bool NamesSettle(uint32_t id, const std::vector<NamedStatus>& statuses) const;
  uint32_t RefInode(const Entry& e);
  void UnrefInode(uint32_t inode);
  // Opens child `id` of the directory open as `parent_fd`, notes its identity
  // and walks its subtree.
  void WalkNew(uint32_t id, int parent_fd, std::string& path, ReadCounts& counts);
  void WalkFrom(uint32_t id, int fd, std::string& path, ReadCounts& counts);
  void Walk(Frame first, std::string& path, ReadCounts& counts);
  bool OpenChild(std::vector<Frame>& stack, uint32_t child, std::string& path, ReadCounts& counts);
  void ListAndLink(uint32_t id, int fd, const std::string& path, ReadCounts& counts);
  struct LevelRead;
  std::string RelativePathOf(uint32_t id) const;
  void BuildLevels(int root_fd, const Parallel& parallel, ReadCounts& counts);
  // Opens and reads directory `id` of a level (thread-safe, as ReadListing).
  void ReadLevel(int root_fd, uint32_t id, LevelRead& out) const;
  // Enters what ReadLevel read, its subdirectories into `next`.
  void ApplyLevel(uint32_t id, LevelRead& read, ReadCounts& counts, std::vector<uint32_t>& next);
  // Inode numbers, by the index of their device.
  using MissingLinks = std::unordered_map<uint32_t, std::unordered_set<uint64_t>>;
  // The inodes new in this update with names the update did not read.
  MissingLinks NewInodesMissingLinks() const;
  // The directories that may hold them: those of their filesystems not read.
  std::vector<uint32_t> LinkSearchCandidates(const MissingLinks& wanted) const;
  void RemoveSubtree(uint32_t id);
  void RemoveChildren(uint32_t id);
  int64_t SubtreeUsage(uint32_t id, uint32_t epoch);
  int64_t OwnUsage(uint32_t id, uint32_t epoch);
  std::vector<uint32_t> SortedSubdirs(uint32_t id) const;
  void NoteUnnamedChanges(uint32_t id, const std::vector<Entry>& entries,
                          const std::unordered_set<std::string>& named);
  // Notes the reported entries that hold file `name` of directory `id`.
  void NoteReported(uint32_t id, const std::string& name);
  // Whether few enough records and name bytes are dead to keep them.
  bool MostlyLive() const;
  // Renumbers the live records densely and drops the dead ones, with their
  // names: memory then is what a fresh index of the same tree takes.
  void Compact();
  struct Renumbering;
  void CompactDirs(const Renumbering& ids);   // and their names and named files
  void CompactLinks(const Renumbering& ids);  // and the inodes they refer to
  void RebuildTable();

  // The (device, inode) table of live directories: open addressing over ids.
  size_t Slot(uint32_t dev, uint64_t ino) const;
  void TableInsert(uint32_t id);
  void TableErase(uint32_t id);
  void TableGrow();

  const IndexOptions options_;
  std::string root_path_;  // what entry paths are composed on
  const int64_t began_;    // realtime seconds: what Dir::read_at counts from
  dev_t root_dev_ = 0;
  std::vector<Dir> dirs_;
  std::string names_;           // every directory's name; removed ones leave their old bytes
  size_t dead_name_bytes_ = 0;  // of removed directories, until a compaction
  std::vector<uint32_t> table_;
  size_t table_used_ = 0;
  std::vector<dev_t> devs_;
  std::vector<uint32_t> free_;                                  // dir ids to reuse
  std::vector<uint32_t> pending_free_;                          // removed during the current update
  std::vector<uint32_t> read_;                                  // read during the current update
  std::unordered_map<uint32_t, std::vector<NamedFile>> named_;  // levels 0 and 1
  std::vector<Inode> inodes_;
  std::vector<uint32_t> free_inodes_;
  std::unordered_map<fs::InodeKey, uint32_t, fs::InodeKeyHash> inode_ids_;
  std::vector<uint32_t> new_inodes_;     // created during the current update
  std::vector<uint32_t> unref_inodes_;   // left without links during it
  std::vector<uint32_t> shrunk_inodes_;  // lost a link during it, kept others
  std::vector<Link> links_;
  std::vector<uint32_t> free_links_;
  uint32_t report_epoch_ = 0;
  const SipKey name_key_ = RandomSipKey();
  std::vector<FileRec> files_;  // each directory's, a slice sorted by hash
  size_t dead_files_ = 0;       // outside every directory's slice, until a compaction
  std::vector<std::vector<uint32_t>> free_slices_;  // by length: where dead slices start
  std::unordered_map<uint32_t, Subtree> subtrees_;  // by the directory two levels down
  bool subtrees_kept_ = false;                      // computed since the last Build or compaction
  bool building_ = false;                           // in Build
  std::set<std::string> unnamed_changes_;           // see TakeUnnamedChanges
};

}  // namespace spacetally::watch
