#include "analyze/item.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "base/path.h"
#include "base/strings.h"

namespace spacetally::analyze {
namespace {

// The full path of `leaf`: the names up to the first node that knows its own
// path (a Dir with a base path, a Dir without parent, or a foreign item),
// joined once. Joining step by step cleans to the same text, since cleaning
// is idempotent; once is linear where step by step would be quadratic in the
// depth.
std::string ComposePath(const fs::Item* leaf) {
  std::vector<std::string_view> names;
  std::string root;
  const fs::Item* cur = leaf;
  for (;;) {
    const Node* n = Node::From(cur);
    if (n == nullptr) {
      root = cur->GetPath();
      break;
    }
    if (const Dir* d = n->AsDir()) {
      if (!d->BasePath().empty()) {
        root = std::string(d->BasePath());
        names.push_back(d->name());
        break;
      }
      if (d->parent() == nullptr) {
        if (cur == leaf) return std::string(d->name());
        root = std::string(d->name());
        break;
      }
      names.push_back(d->name());
      cur = d->parent();
    } else {
      const File* f = static_cast<const File*>(n);
      names.push_back(f->name());
      cur = f->parent();
      if (cur == nullptr) break;  // a detached file is just its name
    }
  }
  names.push_back(root);
  std::reverse(names.begin(), names.end());
  return JoinPath(names);
}

// Only nodes of an analysed tree become children: the aggregation, the
// collector and the JSON export read children as File or Dir.
Node* ChildNode(fs::Item* item, const char* operation) {
  Node* n = Node::From(item);
  if (n == nullptr) fs::Fatal(std::string(operation) + ": not a node of an analysed tree");
  return n;
}

void AppendFields(std::string& out, const fs::Item& item) {
  out += "\"name\":";
  out += JsonQuote(item.GetName());
  char32_t flag = item.GetFlag();
  out += fmt::format(",\"type\":\"{}\",\"flag\":\"{}\",\"size\":{},\"usage\":{}", item.GetType(),
                     static_cast<char>(flag), item.GetSize(), item.GetUsage());
  fs::Time t = item.GetMtime();
  if (!t.IsZero()) out += fmt::format(",\"mtime\":{}.{:09d}", t.Sec(), t.Nsec());
  if (uint64_t mli = item.GetMultiLinkedInode(); mli != 0) out += fmt::format(",\"mli\":{}", mli);
}

void AppendTop(std::string& out, const fs::Item& item, bool top) {
  if (top) {
    out += "\"path\":";
    out += JsonQuote(item.GetPath());
    out += ',';
  }
}

}  // namespace

// ---- Node ----

std::string Node::path() const { return ComposePath(this); }

// ---- File ----

File::File(std::string_view name, Item* parent, const FileInfo& info, const fs::InodeKey* link)
    : parent_(parent),
      size_(info.size),
      usage_(info.usage),
      link_(link),
      mtime_(info.mtime),
      uid_(info.uid),
      name_len_(static_cast<uint32_t>(name.size())),
      flag_(static_cast<uint8_t>(info.flag)) {
  std::memcpy(name_, name.data(), name.size());
}

void File::AddFile(Item*) { fs::Fatal("AddFile should not be called on file"); }
void File::RemoveFile(Item*) { fs::Fatal("RemoveFile should not be called on file"); }
void File::SetFiles(fs::Files) { fs::Fatal("SetFiles should not be called on file"); }
fs::Unlocker File::RLock() { fs::Fatal("RLock should not be called on file"); }

std::string_view File::GetType() const { return flag_ == '@' ? "Other" : "File"; }

std::string File::GetPath() const { return ComposePath(this); }

fs::ItemStats File::Count(fs::HardLinkedItems& links, bool* first) {
  const bool counts = link_ == nullptr || links.Add(*link_, this);
  if (link_ != nullptr) flag_ = 'H';
  if (first != nullptr) *first = counts;
  if (counts) return {1, size_, usage_};
  return {1, 0, 0};
}

Error File::EncodeJSON(std::string& out, bool top) const {
  out += '{';
  AppendTop(out, *this, top);
  AppendFields(out, *this);
  out += '}';
  return Error();
}

// ---- Dir ----

Dir::Dir(std::string_view name, Item* parent, char32_t flag, Node** children, uint32_t capacity)
    : parent_(parent),
      children_(children),
      cap_(capacity),
      name_len_(static_cast<uint32_t>(name.size())),
      flag_(static_cast<uint8_t>(flag)) {
  std::memcpy(name_, name.data(), name.size());
}

Dir::~Dir() {
  delete extra_;
  // Its memory belongs to the fold heap: Tree::FreeFoldedDir returns it
  // there, and a kept directory's goes with the heap.
  if (folded_ != nullptr) folded_->~Folded();
}

Dir* Dir::From(Item* item) { return dynamic_cast<Dir*>(item); }
const Dir* Dir::From(const Item* item) { return dynamic_cast<const Dir*>(item); }

Dir::Extra& Dir::extra() {
  if (extra_ == nullptr) extra_ = new Extra;
  return *extra_;
}

std::string_view Dir::BasePath() const {
  return extra_ == nullptr ? std::string_view() : std::string_view(extra_->base_path);
}

void Dir::SetBasePath(std::string_view base) { extra().base_path = std::string(base); }

void Dir::MoveChildrenToHeap() {
  Extra& e = extra();
  if (!e.heap_children.empty() && children_ == e.heap_children.data()) return;
  e.heap_children.assign(children_, children_ + len_);
}

void Dir::AddFile(Item* item) {
  Node* n = ChildNode(item, "AddFile");
  if (len_ < cap_) {
    children_[len_++] = n;
    return;
  }
  MoveChildrenToHeap();
  std::vector<Node*>& v = extra_->heap_children;
  v.resize(len_);
  v.push_back(n);
  children_ = v.data();
  len_ = static_cast<uint32_t>(v.size());
  cap_ = len_;  // every later append goes through the vector
}

fs::Files Dir::GetFiles() const {
  return fs::Files(std::vector<Item*>(children_, children_ + len_));
}

fs::Files Dir::GetFilesLocked() const {
  LockShared();
  fs::Files f = GetFiles();
  UnlockShared();
  return f;
}

void Dir::SetFiles(fs::Files files) {
  std::vector<Node*> nodes;
  nodes.reserve(files.Len());
  for (Item* item : files) nodes.push_back(ChildNode(item, "SetFiles"));
  Extra& e = extra();
  e.heap_children = std::move(nodes);
  children_ = e.heap_children.data();
  len_ = static_cast<uint32_t>(e.heap_children.size());
  cap_ = len_;
}

int64_t Dir::GetItemCount() const {
  LockShared();
  int64_t n = item_count_;
  UnlockShared();
  return n;
}

std::string Dir::GetPath() const { return ComposePath(this); }

void Dir::SortSubdirsByName() {
  // A scan lists the other entries first, in name order; stable either way.
  Node** first =
      std::stable_partition(children_, children_ + len_, [](const Node* n) { return !n->IsDir(); });
  std::sort(first, children_ + len_, [](const Node* a, const Node* b) {
    return static_cast<const Dir*>(a)->name() < static_cast<const Dir*>(b)->name();
  });
}

void Dir::LockShared() const {
  for (;;) {
    int32_t v = lock_.load(std::memory_order_relaxed);
    if (v >= 0) {
      if (lock_.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return;
    } else {
      lock_.wait(v, std::memory_order_relaxed);
    }
  }
}

void Dir::UnlockShared() const {
  if (lock_.fetch_sub(1, std::memory_order_release) == 1) lock_.notify_all();
}

void Dir::Lock() {
  for (;;) {
    int32_t v = 0;
    if (lock_.compare_exchange_weak(v, -1, std::memory_order_acquire)) return;
    if (v != 0) lock_.wait(v, std::memory_order_relaxed);
  }
}

void Dir::Unlock() {
  lock_.store(0, std::memory_order_release);
  lock_.notify_all();
}

fs::Unlocker Dir::RLock() {
  LockShared();
  return fs::Unlocker([](void* d) { static_cast<Dir*>(d)->UnlockShared(); }, this);
}

void Dir::RemoveFile(Item* item) {
  Lock();
  for (uint32_t i = 0; i < len_; ++i) {
    if (children_[i] == item) {
      std::copy(children_ + i + 1, children_ + len_, children_ + i);
      --len_;
      if (extra_ != nullptr && children_ == extra_->heap_children.data()) {
        extra_->heap_children.resize(len_);
      }
      break;
    }
  }
  for (Item* cur = this; cur != nullptr;) {
    Dir* d = From(cur);
    if (d == nullptr) fs::Fatal("RemoveFile: parent is not a directory");
    d->item_count_ -= item->GetItemCount();
    d->size_ -= item->GetSize();
    d->usage_ -= item->GetUsage();
    const Dir* gone = From(item);
    d->entries_ -= gone != nullptr ? gone->entries_ : 1;
    d->apparent_ -= gone != nullptr ? gone->apparent_ : item->GetSize();
    cur = d->parent_;
  }
  Unlock();
}

fs::ItemStats Dir::GetItemStats(fs::HardLinkedItems& links) {
  UpdateStats(links);
  return {item_count_, size_, usage_};
}

namespace {

// What an item adds to its directory's totals: those of the model, and
// those of the optional families (see Dir::entries).
struct Contribution {
  fs::ItemStats stats;
  int64_t entries;
  int64_t apparent;
};

// A directory on Dir::UpdateStats' stack, with the totals of what has been
// folded into it so far.
struct StatsFrame {
  Dir* dir;
  uint32_t next;  // the child to fold next
  Contribution sum;
};

// Folds a finished child into the directory on top of the stack, in the
// order the child list gives.
void FoldChild(StatsFrame& f, const Contribution& c, fs::Time mtime, char32_t flag) {
  Dir* d = f.dir;
  if (mtime > d->GetMtime()) d->SetMtime(mtime);
  if ((flag == kFlagError || flag == kFlagDescendant) && d->flag() != kFlagError) {
    d->SetFlag(kFlagDescendant);
  }
  f.sum.stats.count += c.stats.count;
  f.sum.stats.size += c.stats.size;
  f.sum.stats.usage += c.stats.usage;
  f.sum.entries += c.entries;
  f.sum.apparent += c.apparent;
}

// Before any child: the directory's own size and usage (its own count is
// added when it is done), then what was folded into it, which counts before
// its children: a folding analysis leaves a directory either folded totals
// or child nodes.
StatsFrame StartDir(Dir* d, fs::HardLinkedItems& links) {
  StatsFrame f{d, 0, {{0, 4096, 4096}, 0, std::max<int64_t>(d->own_size(), 0)}};
  const Folded* folded = d->folded();
  if (folded == nullptr) return f;
  f.sum.stats.count += folded->count;
  f.sum.stats.size += folded->size;
  f.sum.stats.usage += folded->usage;
  f.sum.entries += folded->count - folded->linked;
  f.sum.apparent += folded->apparent;
  for (const Folded::Link& l : folded->links) {
    if (links.AddKey(l.key)) {
      f.sum.stats.size += l.size;
      f.sum.stats.usage += l.usage;
      f.sum.entries += 1;
      f.sum.apparent += l.size;
    }
  }
  if (folded->mtime > d->GetMtime()) d->SetMtime(folded->mtime);
  if (folded->error_below && d->flag() != kFlagError) d->SetFlag(kFlagDescendant);
  return f;
}

}  // namespace

void Dir::UpdateStats(fs::HardLinkedItems& links) {
  std::vector<StatsFrame> stack;
  stack.push_back(StartDir(this, links));
  while (!stack.empty()) {
    StatsFrame& f = stack.back();
    if (f.next < f.dir->len_) {
      Node* child = f.dir->children_[f.next];
      if (Dir* d = child->AsDir()) {
        stack.push_back(StartDir(d, links));  // `f` is invalid from here on
        continue;
      }
      ++f.next;
      File* file = static_cast<File*>(child);
      bool first = true;
      const fs::ItemStats s = file->Count(links, &first);
      FoldChild(f, {s, first ? 1 : 0, s.size}, file->mtime(), file->flag());
      continue;
    }
    Dir* done = f.dir;
    done->item_count_ = f.sum.stats.count + 1;
    done->size_ = f.sum.stats.size;
    done->usage_ = f.sum.stats.usage;
    done->entries_ = f.sum.entries + 1;
    done->apparent_ = f.sum.apparent;
    stack.pop_back();
    if (stack.empty()) break;
    StatsFrame& parent = stack.back();
    ++parent.next;
    FoldChild(parent,
              {{done->item_count_, done->size_, done->usage_}, done->entries_, done->apparent_},
              done->mtime_, done->flag_);
  }
}

namespace {

// A directory of the owner walk, with what its items met so far hold.
struct OwnerFrame {
  const Dir* dir;
  uint32_t next;
  uint32_t depth;
  OwnerTally owners;
};

// Starts a directory of the owner walk: its own 4,096 bytes and what was
// folded into it, before its children, in the order Dir::UpdateStats takes.
OwnerFrame StartOwners(const Dir* d, uint32_t depth, fs::HardLinkedItems& links) {
  OwnerFrame f{d, 0, depth, OwnerTally()};
  f.owners.Add(d->uid(), 4096);
  if (const Folded* folded = d->folded()) {
    f.owners.Add(folded->owners);
    for (const Folded::Link& l : folded->links) {
      if (links.AddKey(l.key)) f.owners.Add(l.uid, l.usage);
    }
  }
  return f;
}

}  // namespace

std::unordered_map<const Node*, std::vector<OwnerBytes>> OwnerUsage(const Dir& top,
                                                                    uint32_t depth) {
  std::unordered_map<const Node*, std::vector<OwnerBytes>> out;
  // Every inode takes its turn in the same order as in Dir::UpdateStats, so
  // the same occurrence is the one that counts.
  fs::HardLinkedItems links;
  std::vector<OwnerFrame> stack;
  stack.push_back(StartOwners(&top, 0, links));
  while (!stack.empty()) {
    OwnerFrame& f = stack.back();
    const std::span<Node* const> children = f.dir->children();
    if (f.next < children.size()) {
      const Node* child = children[f.next];
      if (const Dir* d = child->AsDir()) {
        stack.push_back(StartOwners(d, f.depth + 1, links));  // `f` is invalid from here on
        continue;
      }
      ++f.next;
      const File* file = child->AsFile();
      if (file->link() == nullptr || links.AddKey(*file->link())) {
        f.owners.Add(file->uid(), file->usage());
      }
      if (f.depth + 1 <= depth && file->uid() != kNoOwner) {
        out[file] = {{file->uid(), file->usage()}};
      }
      continue;
    }
    if (f.depth >= 1 && f.depth <= depth) out[f.dir] = f.owners.List();
    OwnerTally done = std::move(f.owners);
    stack.pop_back();
    if (stack.empty()) break;
    ++stack.back().next;
    stack.back().owners.Add(done);
  }
  return out;
}

Error Dir::EncodeJSON(std::string& out, bool top) const {
  struct Frame {
    const Dir* dir;
    uint32_t next;
  };
  auto open = [&out](const Dir* d, bool is_top) {
    out += '{';
    AppendTop(out, *d, is_top);
    AppendFields(out, *d);
    out += fmt::format(",\"itemCount\":{},\"files\":[", d->item_count_);
  };
  std::vector<Frame> stack;
  open(this, top);
  stack.push_back({this, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.dir->len_) {
      out += "]}";
      stack.pop_back();
      continue;
    }
    const Node* child = f.dir->children_[f.next];
    if (f.next++ > 0) out += ',';
    if (const Dir* d = child->AsDir()) {
      open(d, false);
      stack.push_back({d, 0});
    } else if (Error e = child->EncodeJSON(out, false)) {
      return e;
    }
  }
  return Error();
}

}  // namespace spacetally::analyze
