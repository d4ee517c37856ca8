// The memory of an analysed tree: the arenas its nodes live in, the Tree
// that owns them, the pages of folded totals, and the owner tallies; the
// nodes themselves are item.cpp.
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "analyze/item.h"

namespace spacetally::analyze {
namespace {

// Sets the normal mapping size, 1 MiB, and through it the cut-off in Allocate: a request above a
// quarter of this gets a mapping sized for itself.
constexpr size_t kBlockSize = size_t{1} << 20;

// Shared by every Arena and by the page resource below, so ArenaBytes covers both. Relaxed order
// is enough because no other data is published through the counter.
std::atomic<uint64_t> g_arena_bytes{0};

}  // namespace

// ---- Arena and Tree ----

uint64_t ArenaBytes() { return g_arena_bytes.load(std::memory_order_relaxed); }

// The Dir destructors must run before the blocks are unmapped, since the objects lie inside them.
// Files are not tracked and get no destructor call; their memory simply goes with the blocks.
Arena::~Arena() {
  for (Dir* d : dirs_) d->~Dir();
  for (const Block& b : blocks_) ::munmap(b.base, b.size);
  g_arena_bytes.fetch_sub(mapped_, std::memory_order_relaxed);
}

// Bumps a pointer through the current block, with sizes rounded up to 8 so that the next result
// stays 8-aligned: 13 bytes take 16. When the block is too full, a request of 300000 bytes, being
// above 262144, gets its own mapping of 303104, while a smaller one starts a new block and
// abandons the old one's tail.
void* Arena::Allocate(size_t bytes) {
  bytes = (bytes + 7) & ~size_t{7};
  if (bytes > left_) {
    size_t size = bytes > kBlockSize / 4 ? (bytes + 4095) & ~size_t{4095} : kBlockSize;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) fs::Fatal("out of memory");
    blocks_.push_back({base, size});
    mapped_ += size;
    g_arena_bytes.fetch_add(size, std::memory_order_relaxed);
    if (size != kBlockSize) return base;  // a dedicated block; keep the current one
    cur_ = static_cast<char*>(base);
    left_ = size;
  }
  void* p = cur_;
  cur_ += bytes;
  left_ -= bytes;
  return p;
}

// There is at least one arena, so index 0 is valid even when the caller asks for none.
Tree::Tree(size_t arenas) {
  if (arenas == 0) arenas = 1;
  arenas_.reserve(arenas);
  for (size_t i = 0; i < arenas; ++i) arenas_.push_back(std::make_unique<Arena>());
}

Tree::~Tree() = default;

// Counts the arenas only; what fold_heap_ has mapped is not included.
size_t Tree::mapped() const {
  size_t total = 0;
  for (const auto& a : arenas_) total += a->mapped();
  return total;
}

// Names live right after the last field, not after the padded object.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const size_t Tree::kFileNameOffset = offsetof(File, name_);
const size_t Tree::kDirNameOffset = offsetof(Dir, name_);
#pragma GCC diagnostic pop

File* Tree::NewFile(std::string_view name, Dir* parent, const FileInfo& info, size_t arena) {
  Arena& a = *arenas_[arena];
  const fs::InodeKey* link = nullptr;
  // An inode number of 0 means there is no key to keep, and the File gets a null link.
  if (info.ino != 0) {
    link = new (a.Allocate(sizeof(fs::InodeKey))) fs::InodeKey{info.dev, info.ino};
  }
  void* mem = a.Allocate(kFileNameOffset + name.size());
  return new (mem) File(name, parent, info, link);
}

// The child slots are a separate array of fixed capacity, taken from the same arena; with capacity
// 0 the pointer is null. The Dir is recorded in dirs_ so that the arena's destructor can destroy
// it.
Dir* Tree::NewDir(std::string_view name, Dir* parent, char32_t flag, uint32_t capacity,
                  size_t arena) {
  Arena& a = *arenas_[arena];
  Node** children = nullptr;
  if (capacity > 0) {
    children = static_cast<Node**>(a.Allocate(sizeof(Node*) * capacity));
  }
  void* mem = a.Allocate(kDirNameOffset + name.size());
  a.dirs_.push_back(nullptr);  // grow before constructing, so a throw leaks nothing
  Dir* d = new (mem) Dir(name, parent, flag, children, capacity);
  a.dirs_.back() = d;
  return d;
}

// ends() holds running totals, so a name starts where the one before it ends. For "ab" and "cde"
// the ends are 2 and 5, and name(1) is the 3 characters from offset 2.
std::string_view QueuedDirs::name(uint32_t i) const {
  const uint32_t begin = i == 0 ? 0 : ends()[i - 1];
  return {names() + begin, ends()[i] - begin};
}

// Header, end offsets and characters share one block, whose size is stored in the object because
// freeing it later needs the same number. The names are copied, so the caller's views need not
// outlive the call.
QueuedDirs* Tree::QueueFoldedDirs(Dir* parent, std::span<const std::string_view> names) {
  size_t chars = 0;
  for (std::string_view n : names) chars += n.size();
  const size_t bytes = sizeof(QueuedDirs) + sizeof(uint32_t) * names.size() + chars;
  void* mem = fold_heap_.allocate(bytes, alignof(QueuedDirs));
  auto* q = new (mem)
      QueuedDirs(parent, static_cast<uint32_t>(names.size()), static_cast<uint32_t>(bytes));
  char* out = q->names();
  uint32_t end = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    std::memcpy(out + end, names[i].data(), names[i].size());
    end += static_cast<uint32_t>(names[i].size());
    q->ends()[i] = end;
  }
  return q;
}

namespace {
constexpr size_t kFoldedBlockAlign = std::max(alignof(Dir), alignof(Folded));
}  // namespace

// Rounds the end of the name up to where a Folded may start: with an alignment of 8, an end at 61
// gives 64. NewFoldedDir and FreeFoldedDir both size the block from this, so they must agree.
size_t Tree::FoldedAt(size_t name_len) {
  return (kDirNameOffset + name_len + alignof(Folded) - 1) / alignof(Folded) * alignof(Folded);
}

// Puts the Dir, its name and its Folded in one block. Each index is to be made once, because every
// call counts down unmade_ and the last one frees the queue.
Dir* Tree::NewFoldedDir(QueuedDirs* queued, uint32_t i) {
  static std::atomic<uint64_t> next_serial{1};
  const std::string_view name = queued->name(i);
  const size_t folded_at = FoldedAt(name.size());
  auto* mem =
      static_cast<char*>(fold_heap_.allocate(folded_at + sizeof(Folded), kFoldedBlockAlign));
  Dir* d = new (mem) Dir(name, queued->parent_, kFlagNone, nullptr, 0);
  d->folded_ = new (mem + folded_at) Folded(&fold_heap_);
  d->serial_ = next_serial.fetch_add(1, std::memory_order_relaxed);
  d->depth_ = queued->parent_->depth_ + 1;
  // Everything needed from `queued` is read before this step, as another thread may free it right
  // after. The acquire-release order makes the other threads' reads finish before the last one
  // destroys it.
  if (queued->unmade_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const size_t bytes = queued->bytes_;
    queued->~QueuedDirs();
    fold_heap_.deallocate(queued, bytes, alignof(QueuedDirs));
  }
  return d;
}

void Tree::FreeFoldedDir(Dir* d) {
  // The size has to be worked out while the Dir is alive, since it depends on name_len_.
  const size_t bytes = FoldedAt(d->name_len_) + sizeof(Folded);
  d->~Dir();  // destroys its totals too
  fold_heap_.deallocate(d, bytes, kFoldedBlockAlign);
}

Folded* Tree::NewFolded() {
  return new (fold_heap_.allocate(sizeof(Folded), alignof(Folded))) Folded(&fold_heap_);
}

// ---- MappedPages and FoldHeap ----

namespace {

class PageResource final : public std::pmr::memory_resource {
  const size_t page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

  // Zero bytes still become one page, because mmap rejects an empty length. With 4096-byte pages,
  // 5000 becomes 8192; unmapping rounds the same way, which keeps the byte counter balanced.
  size_t Round(size_t bytes) const {
    return (std::max<size_t>(bytes, 1) + page_ - 1) / page_ * page_;
  }
  void* do_allocate(size_t bytes, size_t align) override {
    if (align > page_) fs::Fatal("alignment beyond a page");
    bytes = Round(bytes);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) fs::Fatal("out of memory");
    g_arena_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return p;
  }
  void do_deallocate(void* p, size_t bytes, size_t) override {
    bytes = Round(bytes);
    ::munmap(p, bytes);
    g_arena_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

// Blocks up to a page come from the pools (whose chunks the pages align);
// larger ones, such as the slots of a directory with thousands of
// subdirectories, are mapped on their own and return at once when freed.
constexpr std::pmr::pool_options kFoldPools{0, 4096};

}  // namespace

std::pmr::memory_resource* MappedPages() {
  // Never destroyed: the scan threads give their scratch pages back after an
  // analysis ends, which can be while the process runs its exit handlers.
  static PageResource* pages = new PageResource;
  return pages;
}

FoldHeap::FoldHeap() : pool_(kFoldPools, MappedPages()) {}

FoldHeap::~FoldHeap() = default;

// One lock covers the pool for allocation and release, so threads may share the heap; it stays
// held while the pool fetches more pages.
void* FoldHeap::do_allocate(size_t bytes, size_t align) {
  MutexLock lock(mu_);
  return pool_.allocate(bytes, align);
}

void FoldHeap::do_deallocate(void* p, size_t bytes, size_t align) {
  MutexLock lock(mu_);
  pool_.deallocate(p, bytes, align);
}

// ---- Folded ----

void Folded::AddFile(const FileInfo& file, const fs::InodeKey* link) {
  ++count;
  // A file with a link key is set aside with its sizes instead of being added to the totals, so
  // that repeats of one inode can still be dropped. It does count in `count` and `linked` at once.
  if (link != nullptr) {
    ++linked;
    links.push_back({*link, file.size, file.usage, file.uid});
  } else {
    size += file.size;
    usage += file.usage;
    apparent += file.size;
    owners.Add(file.uid, file.usage);
  }
  if (file.mtime > mtime) mtime = file.mtime;
}

// Adds a finished subdirectory to its parent's totals, with 4096 for the directory itself: a sub
// with count 3 and size 1000 adds 4 and 5096. Values are copied, so later changes to `sub` do not
// reach the parent.
void Folded::AddDir(const Folded& sub, const Dir& dir) {
  count += 1 + sub.count;
  linked += sub.linked;
  size += 4096 + sub.size;
  usage += 4096 + sub.usage;
  // A negative own size counts as 0 here, so it cannot lower the total.
  apparent += std::max<int64_t>(dir.own_size(), 0) + sub.apparent;
  owners.Add(dir.uid(), 4096);
  owners.Add(sub.owners);
  if (dir.GetMtime() > mtime) mtime = dir.GetMtime();
  if (sub.mtime > mtime) mtime = sub.mtime;
  if (dir.flag() == kFlagError || sub.error_below) error_below = true;
  links.insert(links.end(), sub.links.begin(), sub.links.end());
}

void Folded::DropRepeatedLinks() {
  if (links.size() > 1) {
    auto by_key = [](const Link& a, const Link& b) {
      return a.key.dev != b.key.dev ? a.key.dev < b.key.dev : a.key.ino < b.key.ino;
    };
    // std::unique only removes neighbours, so equal keys must first be sorted together. Links A,
    // B, A end as A, B, while `linked` stays at 3.
    std::sort(links.begin(), links.end(), by_key);
    auto same = [](const Link& a, const Link& b) { return a.key == b.key; };
    links.erase(std::unique(links.begin(), links.end(), same), links.end());
  }
  links.shrink_to_fit();
}

// ---- OwnerTally ----

void OwnerTally::Add(uint32_t uid, int64_t bytes) {
  if (uid == kNoOwner) return;
  // The first owner seen sits in first_, so a tally with a single owner never touches the vector.
  // kNoOwner marks that slot as free, which is why such a uid is turned away above.
  if (first_.uid == uid || first_.uid == kNoOwner) {
    first_.uid = uid;
    first_.usage += bytes;
    return;
  }
  for (OwnerBytes& o : more_) {
    if (o.uid == uid) {
      o.usage += bytes;
      return;
    }
  }
  more_.push_back({uid, bytes});
}

void OwnerTally::Add(const OwnerTally& other) {
  if (other.empty()) return;
  Add(other.first_.uid, other.first_.usage);
  for (const OwnerBytes& o : other.more_) Add(o.uid, o.usage);
}

// The order is that of first appearance, not of usage; an empty tally gives an empty list rather
// than a kNoOwner entry.
std::vector<OwnerBytes> OwnerTally::List() const {
  std::vector<OwnerBytes> out;
  if (empty()) return out;
  out.push_back(first_);
  out.insert(out.end(), more_.begin(), more_.end());
  return out;
}

}  // namespace spacetally::analyze
