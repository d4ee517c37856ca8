// The concrete nodes of an analysed tree (File, Dir, ParentDir) and the Tree
// that owns them.
//
// Nodes are small on purpose: a tree holds one node per filesystem entry, so
// a File is 57 bytes plus its name, stored inline, and a Dir keeps its child
// list in the same arena. Nodes are allocated from per-thread arenas of their
// Tree and released all at once when the Tree goes, without walking the tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "fs/item.h"

namespace spacetally::analyze {

class Dir;
class File;
class Tree;

// Flag characters.
inline constexpr char32_t kFlagNone = U' ';        // ordinary entry; listed, non-empty directory
inline constexpr char32_t kFlagError = U'!';       // listing or an entry of it failed
inline constexpr char32_t kFlagDescendant = U'.';  // some descendant carries "!" or "."
inline constexpr char32_t kFlagOther = U'@';       // unfollowed symbolic link or socket
inline constexpr char32_t kFlagHardLink = U'H';    // more than one hard link (set by aggregation)
inline constexpr char32_t kFlagEmpty = U'e';       // listing succeeded and was empty

// The owner of an entry whose owner was not recorded (owners are recorded only
// when an analysis asks for them) or could not be read.
inline constexpr uint32_t kNoOwner = UINT32_MAX;

// The status fields a File is made of.
struct FileInfo {
  int64_t size = 0;
  int64_t usage = 0;  // allocated 512-byte blocks x 512
  fs::Time mtime;
  uint64_t ino = 0;  // set when the entry has more than one hard link, else 0
  uint64_t dev = 0;  // device of that inode
  char32_t flag = kFlagNone;
  uint32_t uid = kNoOwner;
};

// Allocated bytes held by one owner (file owner uid).
struct OwnerBytes {
  uint32_t uid;
  int64_t usage;
  bool operator==(const OwnerBytes&) const = default;
};

// Allocated bytes by owner, for a subtree. Nearly every subtree has a single
// owner, which is kept inline: a folded directory then costs no allocation
// for it. Not thread-safe.
class OwnerTally {
 public:
  explicit OwnerTally(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : more_(memory) {}
  // kNoOwner adds nothing.
  void Add(uint32_t uid, int64_t usage);
  void Add(const OwnerTally& other);
  // Every owner once, in no particular order.
  std::vector<OwnerBytes> List() const;
  bool empty() const { return first_.uid == kNoOwner; }

 private:
  OwnerBytes first_{kNoOwner, 0};
  std::pmr::vector<OwnerBytes> more_;
};

// What an analysis that keeps items only down to some depth retains of the
// subtree below a directory at that depth: the totals aggregation would have
// computed from its nodes, minus the multiply-linked files, which are kept as
// (device, inode, size, usage), so that the kept ancestors still count every
// inode once, exactly as over the full tree. The links are kept in the order
// subtrees complete, not in the tree's order: within the subtree of one kept
// directory, which occurrence of an inode comes first changes no reported
// total, because every occurrence has the same size and usage and all of
// them count towards that one directory. Across kept directories the order
// is the aggregation's own (each directory's files before its
// subdirectories).
struct Folded {
  struct Link {
    fs::InodeKey key;
    int64_t size;
    int64_t usage;
    uint32_t uid;  // the inode's owner, kNoOwner when not recorded
  };
  int64_t count = 0;   // items below the directory, linked files included
  int64_t linked = 0;  // of them, the names of multiply-linked files
  int64_t size = 0;    // of the items below, linked files left out
  int64_t usage = 0;
  // As `size`, but each directory at its own size (see Dir::apparent).
  int64_t apparent = 0;
  fs::Time mtime;            // latest of the items below
  bool error_below = false;  // some directory below carries "!"
  std::pmr::vector<Link> links;
  OwnerTally owners;  // of `usage` (links left out), when owners are recorded

  explicit Folded(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : links(memory), owners(memory) {}

  void AddFile(const FileInfo& file, const fs::InodeKey* link);
  // Adds a folded subdirectory: itself (4096 for its owner, its own size,
  // time and flag) and what it folded.
  void AddDir(const Folded& sub, const Dir& dir);
  // Once the subtree is complete: keeps one link per inode (a later one
  // would count for nothing, see above) and gives back the spare capacity.
  void DropRepeatedLinks();
};

// A node of an analysed tree: a File or a Dir, nothing else. fs::Item is the
// whole interface the model promises; the scan, the aggregation and the
// collector go through this narrow, non-virtual one instead and work on the
// concrete classes. A directory's children are Nodes, so once a child is
// known to be a File or a Dir every read of it is a field access.
//
// Telling the two apart costs one virtual call (IsDir). A kind byte at the
// same offset in both classes would be cheaper to read, but alignment makes it
// cost every node 3 bytes (both classes pack their fields up to the name that
// follows them): the calls are a small share of an aggregation, the bytes are
// paid by every node of every tree.
class Node : public fs::Item {
 public:
  // The node as the class it is; nullptr when it is the other one.
  Dir* AsDir();
  const Dir* AsDir() const;
  File* AsFile();
  const File* AsFile() const;
  // Bytes allocated: a file's own, a directory's total once aggregated.
  int64_t usage() const;
  // The full path, composed from the parents as GetPath does.
  std::string path() const;

  // The item as a Node, or nullptr when it belongs to another model.
  static Node* From(fs::Item* item) { return dynamic_cast<Node*>(item); }
  static const Node* From(const fs::Item* item) { return dynamic_cast<const Node*>(item); }

 private:
  friend class File;
  friend class Dir;
  Node() = default;
  ~Node() = default;
};

// Every entry that is not a directory. Not thread-safe; see fs::Item.
class File final : public Node {
 public:
  // The non-virtual reads: what the aggregation and path composition need.
  std::string_view name() const { return {name_, name_len_}; }
  Item* parent() const { return parent_; }
  char32_t flag() const { return flag_; }
  int64_t usage() const { return usage_; }
  fs::Time mtime() const { return mtime_; }
  // The (device, inode) of a multiply-linked file, or nullptr.
  const fs::InodeKey* link() const { return link_; }
  // The owner's uid, or kNoOwner when the analysis did not record owners.
  uint32_t uid() const { return uid_; }
  // What this file adds to its directory's totals in one aggregation: its
  // own size and usage, or nothing but its count for a later link of an
  // inode already met in `links`. Marks a multiply-linked file "H".
  // `first`, when given, tells whether the file counts in full.
  fs::ItemStats Count(fs::HardLinkedItems& links, bool* first = nullptr);

  // fs::Item, over the reads above.
  void AddFile(Item* item) override;
  Error EncodeJSON(std::string& out, bool top) const override;
  fs::Files GetFiles() const override { return {}; }
  fs::Files GetFilesLocked() const override { return {}; }
  char32_t GetFlag() const override { return flag(); }
  int64_t GetItemCount() const override { return 1; }
  fs::ItemStats GetItemStats(fs::HardLinkedItems& links) override { return Count(links); }
  fs::Time GetMtime() const override { return mtime(); }
  uint64_t GetMultiLinkedInode() const override { return link_ ? link_->ino : 0; }
  std::string_view GetName() const override { return name(); }
  Item* GetParent() const override { return parent(); }
  std::string GetPath() const override;
  int64_t GetSize() const override { return size_; }
  std::string_view GetType() const override;
  int64_t GetUsage() const override { return usage(); }
  bool IsDir() const override { return false; }
  fs::Unlocker RLock() override;
  void RemoveFile(Item* item) override;
  void SetFiles(fs::Files files) override;
  void SetParent(Item* parent) override { parent_ = parent; }
  void UpdateStats(fs::HardLinkedItems&) override {}

 private:
  friend class Tree;
  File(std::string_view name, Item* parent, const FileInfo& info, const fs::InodeKey* link);

  Item* parent_;
  int64_t size_;
  int64_t usage_;
  const fs::InodeKey* link_;  // in the same arena; nullptr when singly linked
  fs::Time mtime_;
  uint32_t uid_;
  uint32_t name_len_;
  uint8_t flag_;
  char name_[];  // name_len_ bytes, allocated with the node
};

// A directory. Owns its child list (not the children: the Tree owns every
// node). Children are appended without locking while a tree is built, one
// writer at a time; the locked operations are for readers after that.
class Dir final : public Node {
 public:
  // The non-virtual reads: what path composition and the collector need.
  // The usage is the directory's total once UpdateStats has run, and the
  // flag carries the "." its descendants pass up.
  std::string_view name() const { return {name_, name_len_}; }
  Item* parent() const { return parent_; }
  char32_t flag() const { return flag_; }
  int64_t usage() const { return usage_; }
  // The children without copying; valid until the list is changed.
  std::span<Node* const> children() const { return {children_, len_}; }

  // fs::Item, over the reads above.
  // AddFile and SetFiles take nodes of an analysed tree (File or Dir); any
  // other item is a programming error.
  void AddFile(Item* item) override;
  Error EncodeJSON(std::string& out, bool top) const override;
  fs::Files GetFiles() const override;
  fs::Files GetFilesLocked() const override;
  char32_t GetFlag() const override { return flag(); }
  int64_t GetItemCount() const override;
  fs::ItemStats GetItemStats(fs::HardLinkedItems& links) override;
  fs::Time GetMtime() const override { return mtime_; }
  uint64_t GetMultiLinkedInode() const override { return 0; }
  std::string_view GetName() const override { return name(); }
  Item* GetParent() const override { return parent(); }
  std::string GetPath() const override;
  int64_t GetSize() const override { return size_; }
  std::string_view GetType() const override { return "Directory"; }
  int64_t GetUsage() const override { return usage(); }
  bool IsDir() const override { return true; }
  fs::Unlocker RLock() override;
  void RemoveFile(Item* item) override;
  void SetFiles(fs::Files files) override;
  void SetParent(Item* parent) override { parent_ = parent; }
  // Iterative: as deep a tree as the filesystem allows costs heap, not stack.
  void UpdateStats(fs::HardLinkedItems& links) override;

  // The directory that contains the analysed path; set on the top directory
  // of an analysis only.
  std::string_view BasePath() const;
  void SetBasePath(std::string_view base);
  void SetFlag(char32_t flag) { flag_ = static_cast<uint8_t>(flag); }
  // Puts the subdirectories, which a scan appends in the order their scans
  // finished, in name order after the other entries. An aggregation then
  // meets the links of an inode shared by sibling directories in the same
  // order at every scan, so the same directory carries it each time.
  void SortSubdirsByName();
  void SetMtime(fs::Time t) { mtime_ = t; }
  // Levels below the top of the analysis that made it (0 for the top).
  uint32_t depth() const { return depth_; }
  // What was folded into this directory, or nullptr when its children are
  // all nodes.
  const Folded* folded() const { return folded_; }
  // Tells apart directories that lived at the same address during one
  // analysis (folded directories are freed while it runs); 0 for nodes that
  // live as long as their tree.
  uint64_t serial() const { return serial_; }
  // The owner's uid, or kNoOwner when not recorded or unreadable.
  uint32_t uid() const { return uid_; }
  // Whether the directory's own status was read. One whose parent can be
  // listed but not searched, say, is known by its name alone: it has no
  // size, time or owner of its own, and what it would report of them says
  // nothing.
  bool status_read() const { return own_size_ >= 0; }
  // Its own size as `ls -l` shows it (st_size), or -1 when its status was
  // not read.
  int64_t own_size() const { return own_size_; }
  // Once UpdateStats has run, the totals of the optional families, with
  // each multiply-linked inode counted where Size and Usage count it: the
  // items of the subtree, itself included, a later name of an inode already
  // met left out; and the apparent size, each directory at its own size
  // (as `du --apparent-size` adds up) rather than the 4,096 bytes Size
  // counts for it.
  int64_t entries() const { return entries_; }
  int64_t apparent() const { return apparent_; }

  // The item as a Dir of this tree, or nullptr.
  static Dir* From(Item* item);
  static const Dir* From(const Item* item);

 private:
  friend class Arena;
  friend class Tree;
  friend class Scanner;
  struct Extra {
    std::string base_path;
    std::vector<Node*> heap_children;  // in use once the arena list was outgrown
  };

  Dir(std::string_view name, Item* parent, char32_t flag, Node** children, uint32_t capacity);
  ~Dir();
  Extra& extra();
  void MoveChildrenToHeap();
  void LockShared() const;
  void UnlockShared() const;
  void Lock();
  void Unlock();

  Item* parent_;
  int64_t size_ = 0;
  int64_t usage_ = 0;
  fs::Time mtime_;
  int64_t item_count_ = 1;
  int64_t own_size_ = -1;  // set by the scanner with the directory's status
  int64_t entries_ = 1;
  int64_t apparent_ = 0;
  Node** children_;
  uint32_t len_ = 0;
  uint32_t cap_;
  Extra* extra_ = nullptr;
  Folded* folded_ = nullptr;  // in its tree's fold heap, which frees the memory
  uint64_t serial_ = 0;
  // A reader/writer lock in one word: -1 writer, n > 0 readers.
  mutable std::atomic<int32_t> lock_{0};
  // Subdirectories of this directory whose scans are not yet attached; used
  // only while the tree is being built.
  std::atomic<uint32_t> pending_{0};
  uint32_t depth_ = 0;  // below the top of its analysis; kept by the scanner
  uint32_t uid_ = kNoOwner;
  uint32_t name_len_;
  uint8_t flag_;
  char name_[];
};

// Allocated bytes by owner of every node from level 1 down to level `depth`
// below `top` (its entries are level 1): a directory's own 4,096 bytes and
// each item below it go to that item's owner, every multiply-linked inode
// once and in the same place as Dir::UpdateStats counts it, so a directory's
// owners add up to its usage. A file is its own owner's, in full, as its
// usage is. Needs a tree analysed with owners recorded; reads it only.
std::unordered_map<const Node*, std::vector<OwnerBytes>> OwnerUsage(const Dir& top, uint32_t depth);

inline Dir* Node::AsDir() { return IsDir() ? static_cast<Dir*>(this) : nullptr; }
inline const Dir* Node::AsDir() const { return IsDir() ? static_cast<const Dir*>(this) : nullptr; }
inline File* Node::AsFile() { return IsDir() ? nullptr : static_cast<File*>(this); }
inline const File* Node::AsFile() const {
  return IsDir() ? nullptr : static_cast<const File*>(this);
}
inline int64_t Node::usage() const {
  const Dir* d = AsDir();
  return d != nullptr ? d->usage() : static_cast<const File*>(this)->usage();
}

// A node that carries nothing but a path. Every operation other than GetPath
// is a programming error ("must not be called").
class ParentDir final : public fs::Item {
 public:
  explicit ParentDir(std::string path) : path_(std::move(path)) {}
  ~ParentDir() = default;

  void AddFile(Item*) override { Misuse(); }
  Error EncodeJSON(std::string&, bool) const override { Misuse(); }
  fs::Files GetFiles() const override { Misuse(); }
  fs::Files GetFilesLocked() const override { Misuse(); }
  char32_t GetFlag() const override { Misuse(); }
  int64_t GetItemCount() const override { Misuse(); }
  fs::ItemStats GetItemStats(fs::HardLinkedItems&) override { Misuse(); }
  fs::Time GetMtime() const override { Misuse(); }
  uint64_t GetMultiLinkedInode() const override { Misuse(); }
  std::string_view GetName() const override { Misuse(); }
  Item* GetParent() const override { Misuse(); }
  std::string GetPath() const override { return path_; }
  int64_t GetSize() const override { Misuse(); }
  std::string_view GetType() const override { Misuse(); }
  int64_t GetUsage() const override { Misuse(); }
  bool IsDir() const override { Misuse(); }
  fs::Unlocker RLock() override { Misuse(); }
  void RemoveFile(Item*) override { Misuse(); }
  void SetFiles(fs::Files) override { Misuse(); }
  void SetParent(Item*) override { Misuse(); }
  void UpdateStats(fs::HardLinkedItems&) override { Misuse(); }

 private:
  [[noreturn]] static void Misuse() { fs::Fatal("must not be called"); }
  std::string path_;
};

// Bytes that all arenas of the process have mapped: tree nodes live there,
// outside the heap, so heap statistics never see them. Thread-safe.
uint64_t ArenaBytes();

// Whole pages straight from mmap for every request, unmapped when freed, and
// counted in ArenaBytes: what is allocated here never lingers in a malloc
// arena once freed. Requests are rounded up to pages, so it is the source for
// pools and for buffers that grow geometrically, not for small blocks.
// Alignment up to a page. Thread-safe.
std::pmr::memory_resource* MappedPages();

// The blocks a folding analysis allocates and frees while it runs: folded
// directories, their queued subdirectories and what was folded into them.
// Pools over MappedPages, reused as subtrees are folded and unmapped all at
// once when the heap goes. They stay out of malloc on purpose: these blocks are
// freed on other threads than the ones that allocated them, by the million,
// and the few still live when a scan ends pin whole pages of the scan
// threads' malloc arenas, which trimming cannot return; the idle process kept
// megabytes that way after every large scrape. Thread-safe.
class FoldHeap final : public std::pmr::memory_resource {
 public:
  FoldHeap();
  ~FoldHeap() override;
  FoldHeap(const FoldHeap&) = delete;
  FoldHeap& operator=(const FoldHeap&) = delete;

 private:
  void* do_allocate(size_t bytes, size_t align) override;
  void do_deallocate(void* p, size_t bytes, size_t align) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  Mutex mu_;
  std::pmr::unsynchronized_pool_resource pool_ GUARDED_BY(mu_);
};

// Bump allocation for one writer thread. Blocks come straight from mmap so
// that dropping a tree gives its memory back to the kernel at once, whatever
// the allocator keeps.
class Arena final {
 public:
  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // 8-byte aligned, uninitialised. Out of memory is fatal.
  void* Allocate(size_t bytes);
  // Bytes mapped for this arena so far.
  size_t mapped() const { return mapped_; }

 private:
  friend class Tree;
  struct Block {
    void* base;
    size_t size;
  };
  std::vector<Block> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t mapped_ = 0;
  std::vector<Dir*> dirs_;  // run ~Dir on release
};

// The subdirectories of one folding directory, from its listing until their
// own scans start: their names in one block (see Tree::QueueFoldedDirs).
class QueuedDirs final {
 public:
  uint32_t size() const { return count_; }
  std::string_view name(uint32_t i) const;

  // The next subdirectory to scan; the caller serialises it (the scan pool
  // takes them under its lock).
  uint32_t next = 0;

 private:
  friend class Tree;
  QueuedDirs(Dir* parent, uint32_t count, uint32_t bytes)
      : parent_(parent), count_(count), bytes_(bytes), unmade_(count) {}
  uint32_t* ends() { return reinterpret_cast<uint32_t*>(this + 1); }
  const uint32_t* ends() const { return reinterpret_cast<const uint32_t*>(this + 1); }
  char* names() { return reinterpret_cast<char*>(ends() + count_); }
  const char* names() const { return reinterpret_cast<const char*>(ends() + count_); }

  Dir* parent_;
  uint32_t count_;
  uint32_t bytes_;                // of the whole block
  std::atomic<uint32_t> unmade_;  // the last node made frees the block
  // Followed by uint32_t ends[count_], where each name ends, and the names.
};

// Owns every node of one tree. Each arena has one writer at a time; an
// analysis gives every scan thread its own arena so that allocation never
// serialises them. Destruction is linear and non-recursive.
class Tree final {
 public:
  explicit Tree(size_t arenas = 1);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // New nodes allocated from arena `arena`. `capacity` is the room the child
  // list gets before it has to move to the heap.
  File* NewFile(std::string_view name, Dir* parent, const FileInfo& info, size_t arena = 0);
  Dir* NewDir(std::string_view name, Dir* parent, char32_t flag, uint32_t capacity,
              size_t arena = 0);
  // The subdirectories of a folding directory, from its listing until their
  // own scans start: only their names, in one block. A folding directory may
  // have hundreds of thousands of them, and a node or a queue entry each
  // would cost several times a name. From the fold heap. Thread-safe.
  QueuedDirs* QueueFoldedDirs(Dir* parent, std::span<const std::string_view> names);
  // The node of queued subdirectory `i`, which will be folded into its parent
  // and freed with FreeFoldedDir as soon as its subtree is complete; from the
  // fold heap, not an arena, so the memory is reused while the analysis runs.
  // Its totals come with it; FreeFoldedDir frees them too. The queue's block
  // goes once each of its nodes is made. Thread-safe.
  Dir* NewFoldedDir(QueuedDirs* queued, uint32_t i);
  void FreeFoldedDir(Dir* d);
  // What a kept folding directory accumulates; from the fold heap, destroyed
  // with its directory. Thread-safe.
  Folded* NewFolded();
  size_t arenas() const { return arenas_.size(); }
  Arena& arena(size_t i) { return *arenas_[i]; }
  size_t mapped() const;

 private:
  static const size_t kFileNameOffset;
  static const size_t kDirNameOffset;
  // A folded directory's block holds its node, then its totals, so that each
  // costs the fold heap one allocation and one free; where the totals start.
  static size_t FoldedAt(size_t name_len);
  // Declared before the arenas: the kept directories' Folded totals live
  // here, and the arenas destroy those directories first.
  FoldHeap fold_heap_;
  std::vector<std::unique_ptr<Arena>> arenas_;
};

}  // namespace spacetally::analyze
