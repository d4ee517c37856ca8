/*
 * Value logic under file items: timestamps held as one 64-bit nanosecond count, a natural order
 * for names, a list of item pointers, and a record of inodes already met. Files::Less orders by
 * usage and settles ties with NaturalLess, which reads numbers through DigitRun. Swap and Less
 * reach items through the bounds-checked operator[], which ends the process through Fatal.
 */
#include "fs/item.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/strings.h"

namespace spacetally::fs {
namespace {

constexpr int64_t kNanos = 1'000'000'000;

// Parses the digit run at the start of `s` into *value; returns its length.
// *fits is false when the run does not fit in 64 bits.
size_t DigitRun(std::string_view s, uint64_t* value, bool* fits) {
  size_t n = 0;
  uint64_t v = 0;
  *fits = true;
  while (n < s.size() && IsDigit(s[n])) {
    uint64_t d = static_cast<uint64_t>(s[n] - '0');
    // Tests v * 10 + d against the maximum without overflowing. Once false, *fits stays false,
    // while the loop still counts the whole run.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) *fits = false;
    v = v * 10 + d;
    ++n;
  }
  *value = v;
  return n;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Keep clear of the sentinel: the earliest representable time is one
  // nanosecond after it.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanos - 1;
  constexpr int64_t kMinSec = std::numeric_limits<int64_t>::min() / kNanos + 1;
  Time t;
  // Saturates instead of overflowing; the spare second in both limits leaves room for nsec.
  // 9223372035 s still converts, 9223372036 s becomes the maximum.
  if (sec > kMaxSec) {
    t.ns_ = std::numeric_limits<int64_t>::max();
  } else if (sec < kMinSec) {
    t.ns_ = kUnset + 1;
  } else {
    t.ns_ = sec * kNanos + nsec;
  }
  return t;
}

int64_t Time::Sec() const {
  if (IsZero()) return 0;
  int64_t s = ns_ / kNanos;
  // Division truncates toward zero, so a negative remainder moves one second down: -1 ns is second
  // -1 here and 999999999 in Nsec.
  if (ns_ % kNanos < 0) --s;
  return s;
}

int64_t Time::Nsec() const {
  if (IsZero()) return 0;
  int64_t r = ns_ % kNanos;
  return r < 0 ? r + kNanos : r;
}

void Fatal(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

bool NaturalLess(std::string_view a, std::string_view b) {
  for (;;) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i] && !IsDigit(a[i])) ++i;
    a.remove_prefix(i);
    b.remove_prefix(i);
    if (a.empty()) return !b.empty();
    if (b.empty() || !IsDigit(a[0]) || !IsDigit(b[0])) return a < b;
    uint64_t va, vb;
    bool fa, fb;
    size_t na = DigitRun(a, &va, &fa);
    size_t nb = DigitRun(b, &vb, &fb);
    // A value that overflowed has wrapped, so the remaining text is compared instead.
    if (!fa || !fb) return a < b;
    // "file9" sorts before "file10" because 9 < 10.
    if (va != vb) return va < vb;
    // Equal values with a name ending here: text decides, so "a01" precedes "a1".
    if (na == a.size() || nb == b.size()) return a < b;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
}

std::pair<size_t, bool> Files::IndexOf(const Item* item) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i] == item) return {i, true};
  }
  return {0, false};
}

std::pair<size_t, bool> Files::FindByName(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->GetName() == name) return {i, true};
  }
  return {0, false};
}

Files Files::Remove(const Item* item) && {
  auto [i, found] = IndexOf(item);
  // Erases only the pointer and keeps the others in order; an absent item leaves the list
  // unchanged.
  if (found) items_.erase(items_.begin() + static_cast<ptrdiff_t>(i));
  return std::move(*this);
}

Files Files::RemoveByName(std::string_view name) && {
  auto [i, found] = FindByName(name);
  if (found) items_.erase(items_.begin() + static_cast<ptrdiff_t>(i));
  return std::move(*this);
}

Item* Files::operator[](size_t i) const {
  if (i >= items_.size()) {
    Fatal("index out of range [" + std::to_string(i) + "] with length " +
          std::to_string(items_.size()));
  }
  return items_[i];
}

void Files::Swap(size_t i, size_t j) {
  (void)(*this)[i];
  (void)(*this)[j];
  std::swap(items_[i], items_[j]);
}

bool Files::Less(size_t i, size_t j) const {
  Item* a = (*this)[i];
  Item* b = (*this)[j];
  int64_t ua = a->GetUsage();
  int64_t ub = b->GetUsage();
  if (ua == ub) return NaturalLess(a->GetName(), b->GetName());
  return ua < ub;
}

bool HardLinkedItems::Add(const InodeKey& key, Item* item) {
  auto [it, inserted] = map_.try_emplace(key);
  it->second.push_back(item);
  // True only for the first sighting of an inode, whether it came through Add or AddKey; later
  // items are still listed.
  return inserted && !keys_.contains(key);
}

bool HardLinkedItems::AddKey(const InodeKey& key) {
  return !map_.contains(key) && keys_.insert(key).second;
}

const Files* HardLinkedItems::Find(const InodeKey& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace spacetally::fs
