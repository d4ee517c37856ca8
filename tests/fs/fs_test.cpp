/*
 * Checks the ordering and lookup rules that lists of file system items rely on, and the time value
 * items carry. Name comparison is tested alone with a table, then again through a list whose order
 * puts usage before name. The list holds plain pointers to items on the test's stack, so the items
 * must outlive it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/item.h"

namespace spacetally::fs {
namespace {

TEST(NaturalLess, Table) {
  // One digit longer than the largest uint64, which has 20 digits, so the run cannot be compared
  // as a number. The row built from it changes only the last digit to 8, leaving both runs the
  // same length.
  const std::string nines21(21, '9');
  struct Case {
    std::string a, b;
    // What each direction of the comparison must return. Both false means equivalent, which is not
    // the same as equal: "a01b" and "a1b" differ as strings, yet neither comes first.
    bool a_first, b_first;
    const char* why;
  } cases[] = {
      {"file2", "file10", true, false, "digit runs compare by value"},
      {"a01", "a1", true, false, "equal values at the end fall back to bytes"},
      {"x", "x1", true, false, "a prefix comes first"},
      {"a01b", "a1b", false, false, "equal values in the middle: equivalent"},
      {"a", "a", false, false, "equal names"},
      {"", "a", true, false, "empty comes first"},
      {"b", "a10", false, true, "no digits: bytes"},
      {"a" + nines21, "a" + nines21.substr(1) + "8", false, true,
       "runs over 64 bits compare as bytes"},
      {"a" + nines21, "a10", false, true, "over 64 bits: '9' > '1' byte-wise"},
      {"a007", "a7x", true, false, "leading zeros alone keep numeric order"},
      {"a2b", "a10a", true, false, "numbers decide before the rest"},
      {"z\xff", "z\x01", false, true, "bytes are unsigned"},
      {"18446744073709551615", "18446744073709551614", false, true, "max uint64 still fits"},
  };
  // Both directions are checked, since one call alone cannot tell "greater" from "equivalent".
  for (const Case& c : cases) {
    EXPECT_EQ(NaturalLess(c.a, c.b), c.a_first) << c.why << ": " << c.a << " < " << c.b;
    EXPECT_EQ(NaturalLess(c.b, c.a), c.b_first) << c.why << ": " << c.b << " < " << c.a;
  }
}

// A minimal item: Files only asks names and usages.
class Named final : public Item {
 public:
  Named(std::string name, int64_t usage) : name_(std::move(name)), usage_(usage) {}
  ~Named() = default;
  // Apart from the name, path and usage, the overrides return fixed or empty values or do nothing.
  void AddFile(Item*) override {}
  Error EncodeJSON(std::string&, bool) const override { return Error(); }
  Files GetFiles() const override { return {}; }
  Files GetFilesLocked() const override { return {}; }
  char32_t GetFlag() const override { return ' '; }
  int64_t GetItemCount() const override { return 1; }
  ItemStats GetItemStats(HardLinkedItems&) override { return {}; }
  Time GetMtime() const override { return {}; }
  uint64_t GetMultiLinkedInode() const override { return 0; }
  // The view points into this item's own string, so it is valid only while the item lives.
  std::string_view GetName() const override { return name_; }
  Item* GetParent() const override { return nullptr; }
  std::string GetPath() const override { return name_; }
  int64_t GetSize() const override { return 0; }
  std::string_view GetType() const override { return "File"; }
  int64_t GetUsage() const override { return usage_; }
  bool IsDir() const override { return false; }
  // Returns an empty unlocker: no lock is taken.
  Unlocker RLock() override { return {}; }
  void RemoveFile(Item*) override {}
  void SetFiles(Files) override {}
  void SetParent(Item*) override {}
  void UpdateStats(HardLinkedItems&) override {}

 private:
  std::string name_;
  int64_t usage_;
};

TEST(Files, SearchRemoveAndOrder) {
  // The twin shares the name "b" but is another object, which separates lookup by address from
  // lookup by name.
  Named a("a", 4096), b("b", 4096), c("c", 8192), twin("b", 0), absent("zz", 0);
  Files files{&a, &b, &c, &twin};

  EXPECT_EQ(files.IndexOf(&c), std::make_pair(size_t{2}, true));
  // A miss returns index 0, also a valid position, so the flag has to be checked before the index
  // is used.
  EXPECT_EQ(files.IndexOf(&absent), std::make_pair(size_t{0}, false));
  EXPECT_EQ(files.FindByName("b"), std::make_pair(size_t{1}, true)) << "first match wins";
  EXPECT_EQ(files.FindByName("zz"), std::make_pair(size_t{0}, false));

  EXPECT_TRUE(files.Less(0, 1)) << "equal usage: natural name order";
  EXPECT_FALSE(files.Less(1, 0));
  EXPECT_TRUE(files.Less(1, 2)) << "smaller usage first whatever the name";
  EXPECT_FALSE(files.Less(2, 0));

  // Removal is called on the moved list and hands back the result, which must be assigned for the
  // list to be usable again.
  files = std::move(files).Remove(&absent);
  EXPECT_EQ(files.Len(), 4u) << "absent item: unchanged";
  // Matches by address, so the twin with the same name stays until it is removed by name below.
  files = std::move(files).Remove(&b);
  EXPECT_EQ(files.items(), (std::vector<Item*>{&a, &c, &twin})) << "others keep their order";
  files = std::move(files).RemoveByName("b");
  EXPECT_EQ(files.items(), (std::vector<Item*>{&a, &c}));
  files.Swap(0, 1);
  EXPECT_EQ(files.items(), (std::vector<Item*>{&c, &a}));
}

TEST(FilesDeathTest, IndexOutOfRange) {
  Named a("a", 0);
  Files files{&a};
  // With one item, 1 is the first invalid index. The statement runs in a child process, so the
  // list here is untouched, and the pattern is matched against what the child prints as it dies.
  EXPECT_DEATH(files.Swap(0, 1), "index out of range \\[1\\] with length 1");
  EXPECT_DEATH((void)files.Less(2, 0), "index out of range");
}

TEST(Time, UnsetSortsFirstAndRoundTrips) {
  Time unset;
  Time epoch = Time::FromUnix(0, 0);
  // Nanoseconds count forward from the second even before the epoch, so this is 999,999,500 ns
  // before it and both parts read back unchanged.
  Time before = Time::FromUnix(-1, 500);
  EXPECT_TRUE(unset.IsZero());
  EXPECT_FALSE(epoch.IsZero()) << "the epoch is a real time, not unset";
  EXPECT_LT(unset, before);
  EXPECT_LT(before, epoch);
  EXPECT_EQ(before.Sec(), -1);
  EXPECT_EQ(before.Nsec(), 500);
  Time t = Time::FromUnix(1700000000, 123456789);
  EXPECT_EQ(t.Sec(), 1700000000);
  EXPECT_EQ(t.Nsec(), 123456789);
  EXPECT_LT(unset, Time::FromUnix(INT64_MIN, 0)) << "clamped, never the sentinel";
}

}  // namespace
}  // namespace spacetally::fs
