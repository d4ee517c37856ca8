// The item interface (`Item`, `Files`, `HardLinkedItems`): what every node of
// an analysed tree offers its readers, and the containers around it.
//
// An analysis (analyze/analyzer.h) builds a tree of Items; aggregation fills
// in directory totals; the disk usage collector reads paths and usages. The
// concrete nodes (File, Dir, ParentDir) live in analyze/item.h.
//
// Ownership: Items are owned by the tree that made them (see analyze::Tree);
// every pointer handed out here (parents, Files, HardLinkedItems) is
// non-owning and valid as long as that tree lives.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"

namespace spacetally::fs {

// A point in time with nanosecond resolution, kept in 8 bytes as nanoseconds
// since the Unix epoch. The zero value means "unset" and sorts before every
// time a file status can carry. Times outside the years 1678..2262 are
// clamped to that range.
class Time final {
 public:
  constexpr Time() = default;
  static Time FromUnix(int64_t sec, int64_t nsec);
  constexpr bool IsZero() const { return ns_ == kUnset; }
  // Seconds and nanoseconds since the epoch; 0 and 0 when unset.
  int64_t Sec() const;
  int64_t Nsec() const;
  constexpr auto operator<=>(const Time&) const = default;

 private:
  static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
  int64_t ns_ = kUnset;
};

// What GetItemStats contributes to its parent's totals.
struct ItemStats {
  int64_t count = 0;
  int64_t size = 0;
  int64_t usage = 0;
  bool operator==(const ItemStats&) const = default;
};

// Releases a read lock handed out by Item::RLock: either by calling it or when
// it goes out of scope, whichever comes first. Move-only.
class [[nodiscard]] Unlocker final {
 public:
  Unlocker() = default;
  Unlocker(void (*release)(void*), void* ctx) : release_(release), ctx_(ctx) {}
  Unlocker(Unlocker&& o) noexcept : release_(std::exchange(o.release_, nullptr)), ctx_(o.ctx_) {}
  Unlocker& operator=(Unlocker&& o) noexcept {
    if (this != &o) {
      (*this)();
      release_ = std::exchange(o.release_, nullptr);
      ctx_ = o.ctx_;
    }
    return *this;
  }
  Unlocker(const Unlocker&) = delete;
  Unlocker& operator=(const Unlocker&) = delete;
  ~Unlocker() { (*this)(); }
  void operator()() {
    if (release_ != nullptr) std::exchange(release_, nullptr)(ctx_);
  }

 private:
  void (*release_)(void*) = nullptr;
  void* ctx_ = nullptr;
};

class Files;
class HardLinkedItems;

// One scanned filesystem entry. Items are compared by identity (pointer).
// Thread-safety: only the locked operations (GetFilesLocked, GetItemCount,
// RLock, RemoveFile) synchronise; everything else expects one writer and no
// concurrent readers, which is how an analysis builds a tree and how callers
// read it after AnalyzeDir has returned.
class Item {
 public:
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // Directory operations; programming errors (fatal) on a file.
  virtual void AddFile(Item* item) = 0;
  // Appends the item as a JSON object to `out`.
  virtual Error EncodeJSON(std::string& out, bool top) const = 0;
  virtual Files GetFiles() const = 0;
  virtual Files GetFilesLocked() const = 0;
  virtual char32_t GetFlag() const = 0;
  virtual int64_t GetItemCount() const = 0;
  virtual ItemStats GetItemStats(HardLinkedItems& links) = 0;
  virtual Time GetMtime() const = 0;
  // The inode number when the entry has more than one hard link, else 0.
  virtual uint64_t GetMultiLinkedInode() const = 0;
  virtual std::string_view GetName() const = 0;
  virtual Item* GetParent() const = 0;
  // The full path, composed anew from the parents on every call.
  virtual std::string GetPath() const = 0;
  virtual int64_t GetSize() const = 0;
  // "File", "Other" (an unfollowed symbolic link or a socket) or "Directory".
  virtual std::string_view GetType() const = 0;
  virtual int64_t GetUsage() const = 0;
  virtual bool IsDir() const = 0;
  [[nodiscard]] virtual Unlocker RLock() = 0;
  virtual void RemoveFile(Item* item) = 0;
  virtual void SetFiles(Files files) = 0;
  virtual void SetParent(Item* parent) = 0;
  // Recomputes directory totals bottom-up; nothing on a file.
  virtual void UpdateStats(HardLinkedItems& links) = 0;

 protected:
  Item() = default;
  // Nodes are released by the tree that owns them, never through an Item*.
  ~Item() = default;
};

// Stops the process with `message` on standard error: the misuse of an
// operation is a programming error, not a condition to recover from.
[[noreturn]] void Fatal(std::string_view message);

// Natural order of two names: digit runs compare by value, everything else
// byte-wise (unsigned).
bool NaturalLess(std::string_view a, std::string_view b);

// An ordered list of non-owning item references.
class Files final {
 public:
  Files() = default;
  Files(std::initializer_list<Item*> items) : items_(items) {}
  explicit Files(std::vector<Item*> items) : items_(std::move(items)) {}

  // (index, true) of the first element identical to `item`; (0, false).
  std::pair<size_t, bool> IndexOf(const Item* item) const;
  // (index, true) of the first element whose name equals `name`; (0, false).
  std::pair<size_t, bool> FindByName(std::string_view name) const;
  // The list without the first element identical to `item` (unchanged when
  // none is). Reuses this list's storage: use only the result afterwards.
  [[nodiscard]] Files Remove(const Item* item) &&;
  [[nodiscard]] Files RemoveByName(std::string_view name) &&;

  size_t Len() const { return items_.size(); }
  void Swap(size_t i, size_t j);
  // Ascending usage; equal usages in natural name order.
  bool Less(size_t i, size_t j) const;

  Item* operator[](size_t i) const;
  void push_back(Item* item) { items_.push_back(item); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool empty() const { return items_.empty(); }
  const std::vector<Item*>& items() const { return items_; }

 private:
  std::vector<Item*> items_;
};

// Identity of an inode across the whole host: the same inode number on two
// filesystems is two different files.
struct InodeKey {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const InodeKey&) const = default;
};

struct InodeKeyHash {
  size_t operator()(const InodeKey& k) const noexcept {
    uint64_t h = k.ino * 0x9E3779B97F4A7C15ull ^ (k.dev + 0x632BE59BD9B4E019ull + (k.ino << 6));
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// The items met with each multiply-linked inode during one aggregation, in
// the order aggregation met them. Non-owning. One map per aggregation: a map
// reused from an earlier run makes every linked file count as seen already.
// Not thread-safe.
class HardLinkedItems final {
 public:
  // Appends `item` under `key`; true when the key was new.
  bool Add(const InodeKey& key, Item* item);
  // Notes `key` for a linked file whose node was folded away (see
  // analyze::Folded): it takes its turn like an item but leaves none behind.
  // True when the key was new.
  bool AddKey(const InodeKey& key);
  // The items under `key`, or nullptr (also for a key only AddKey noted).
  const Files* Find(const InodeKey& key) const;
  size_t size() const { return map_.size() + keys_.size(); }

 private:
  std::unordered_map<InodeKey, Files, InodeKeyHash> map_;
  // Keys noted by AddKey and never met with an item: a folded tree's links
  // are most of them, and a key alone costs half a map entry.
  std::unordered_set<InodeKey, InodeKeyHash> keys_;
};

}  // namespace spacetally::fs
