/*
 * Exercises the in-memory tree of analysed files and directories: how paths are composed, which
 * calls abort, how removal and aggregation change totals, and how a tree is written as JSON. Each
 * test builds a small tree by hand through the helpers below, with the Tree creating the nodes and
 * the raw pointers used only while it is in scope. Directory totals are not kept up as children
 * are added; UpdateStats computes them, using a hard-link map that remembers inodes already
 * counted. Tests that check totals therefore call it first, and the JSON test shows what an
 * uncomputed tree holds.
 */
#include "analyze/item.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/item.h"

namespace spacetally::analyze {
namespace {

// An inode of 0, the default, marks a file as not hard linked: several such files in one tree are
// each counted in full and never matched with each other. Note the order here, inode before
// device, which is the reverse of the key used to look up a link map.
FileInfo Info(int64_t size, int64_t usage, uint64_t ino = 0, uint64_t dev = 0) {
  FileInfo i;
  i.size = size;
  i.usage = usage;
  i.ino = ino;
  i.dev = dev;
  return i;
}

// Links a new directory into `parent` the way an analysis does.
Dir* AddDir(Tree& t, Dir* parent, std::string_view name) {
  // Creating the node with a parent only points it upwards; the AddFile call is what puts it in
  // the parent's child list. A root has no parent, so that step is skipped.
  Dir* d = t.NewDir(name, parent, kFlagNone, 0);
  if (parent) parent->AddFile(d);
  return d;
}
// The parent must not be null here, unlike in AddDir, because it is dereferenced unconditionally.
File* AddFile(Tree& t, Dir* parent, std::string_view name, const FileInfo& info) {
  File* f = t.NewFile(name, parent, info);
  parent->AddFile(f);
  return f;
}

TEST(ItemPath, CompositionTable) {
  Tree t;
  Dir* root = AddDir(t, nullptr, "/");
  // Base and name are both a slash, yet the path must be "/" and not "//", and the child must come
  // out as "/bin" with a single separator.
  root->SetBasePath("/");
  Dir* bin = AddDir(t, root, "bin");
  File* x = AddFile(t, bin, "x", Info(1, 1));
  Dir* log = AddDir(t, nullptr, "log");
  log->SetBasePath("/var");
  File* syslog = AddFile(t, log, "syslog", Info(1, 1));
  Dir* loose = AddDir(t, nullptr, "loose name");
  Dir* under_loose = AddDir(t, loose, "sub");
  Dir* rel = AddDir(t, nullptr, "x");
  // A base of "." adds nothing, so the path is "x" rather than "./x".
  rel->SetBasePath(".");
  // Paths keep the raw bytes of a name, even a newline or a byte that is not valid UTF-8. Escaping
  // and replacement belong to the JSON output alone.
  File* odd = AddFile(t, bin, "new\nline \"q\" \\ \xff", Info(1, 1));
  ParentDir pd("/stored/parent");
  File* under_pd = t.NewFile("f", nullptr, Info(1, 1));
  // The parent is attached after creation and the file is never put in a child list, so the path
  // depends only on the upward pointer and the path stored in the parent.
  under_pd->SetParent(&pd);

  struct Case {
    const fs::Item* item;
    std::string want;
  } cases[] = {
      {root, "/"},
      {bin, "/bin"},
      {x, "/bin/x"},
      {log, "/var/log"},
      {syslog, "/var/log/syslog"},
      {loose, "loose name"},  // no parent, no base: the name as it is
      {under_loose, "loose name/sub"},
      {rel, "x"},
      {odd, "/bin/new\nline \"q\" \\ \xff"},
      {under_pd, "/stored/parent/f"},
      {&pd, "/stored/parent"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.item->GetPath(), c.want);
}

TEST(ItemModel, TypesFlagsAndFatalMisuse) {
  Tree t;
  Dir* d = AddDir(t, nullptr, "d");
  FileInfo link = Info(7, 0);
  // The flag decides the type: with it the same kind of node reports "Other" instead of "File".
  link.flag = kFlagOther;
  File* other = AddFile(t, d, "l", link);
  File* plain = AddFile(t, d, "p", Info(1, 4096, /*ino=*/42, /*dev=*/1));
  EXPECT_EQ(other->GetType(), "Other");
  EXPECT_EQ(plain->GetType(), "File");
  EXPECT_EQ(d->GetType(), "Directory");
  EXPECT_EQ(plain->GetMultiLinkedInode(), 42u);
  EXPECT_EQ(other->GetMultiLinkedInode(), 0u);
  EXPECT_EQ(d->GetMultiLinkedInode(), 0u);
  EXPECT_EQ(plain->GetItemCount(), 1);
  EXPECT_TRUE(plain->GetFiles().empty());

  ParentDir pd("/p");
  struct Case {
    // Wrapped in a callable so that the call runs only inside the death assertion, in a child
    // process. The nodes of this process stay unchanged and can be shared by all the cases.
    std::function<void()> misuse;
    const char* message;
  } cases[] = {
      {[&] { plain->AddFile(other); }, "AddFile should not be called on file"},
      {[&] { plain->RemoveFile(other); }, "RemoveFile should not be called on file"},
      {[&] { plain->SetFiles({}); }, "SetFiles should not be called on file"},
      {[&] { (void)plain->RLock(); }, "RLock should not be called on file"},
      {[&] { (void)pd.GetName(); }, "must not be called"},
      {[&] { (void)pd.IsDir(); }, "must not be called"},
      // Children are read as File or Dir without asking them: an item of
      // another model is refused where it would enter a child list.
      {[&] { d->AddFile(&pd); }, "AddFile: not a node of an analysed tree"},
      {[&] {
         // The first element is acceptable, so the call dies only if the later elements are
         // checked too.
         d->SetFiles({other, &pd});
       },
       "SetFiles: not a node of an analysed tree"},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.misuse(), c.message);
}

TEST(ItemModel, RemoveFileLowersEveryAncestor) {
  Tree t;
  Dir* top = AddDir(t, nullptr, "top");
  Dir* mid = AddDir(t, top, "mid");
  Dir* low = AddDir(t, mid, "low");
  File* keep = AddFile(t, low, "keep", Info(5, 4096));
  File* f = AddFile(t, low, "f", Info(10, 4096));
  File* after = AddFile(t, low, "z", Info(1, 4096));
  fs::HardLinkedItems links;
  // RemoveFile subtracts from stored totals, so they have to be computed first. Here top holds 6
  // items, size 3 * 4096 + 16 and usage 6 * 4096.
  top->UpdateStats(links);
  const int64_t count[] = {top->GetItemCount(), mid->GetItemCount(), low->GetItemCount()};
  const int64_t size[] = {top->GetSize(), mid->GetSize(), low->GetSize()};
  const int64_t usage[] = {top->GetUsage(), mid->GetUsage(), low->GetUsage()};
  const int64_t entries[] = {top->entries(), mid->entries(), low->entries()};
  const int64_t apparent[] = {top->apparent(), mid->apparent(), low->apparent()};

  low->RemoveFile(f);
  // Same order as the snapshot arrays above, since one index is used for both.
  Dir* dirs[] = {top, mid, low};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dirs[i]->GetItemCount(), count[i] - 1) << dirs[i]->GetName();
    EXPECT_EQ(dirs[i]->GetSize(), size[i] - 10);
    EXPECT_EQ(dirs[i]->GetUsage(), usage[i] - 4096);
    EXPECT_EQ(dirs[i]->entries(), entries[i] - 1);
    EXPECT_EQ(dirs[i]->apparent(), apparent[i] - 10);
  }
  EXPECT_EQ(low->GetFiles().items(), (std::vector<fs::Item*>{keep, after}));

  // Not a child: the list stays, the totals still drop.
  low->RemoveFile(f);
  EXPECT_EQ(low->GetFiles().Len(), 2u);
  // The size has dropped by 10 twice, once per call, because removal does not depend on the file
  // still being listed.
  EXPECT_EQ(top->GetSize(), size[0] - 20);

  auto unlock = low->RLock();
  EXPECT_EQ(low->GetFilesLocked().Len(), 2u) << "readers share the lock";
  // RLock hands back a callable that releases the lock, called here before the tree is changed
  // again.
  unlock();

  // A directory takes its entries and apparent size with it.
  mid->RemoveFile(low);
  // What is subtracted is low's current totals, already lowered by the removals above, so the top
  // comes out exact even after the repeated one.
  EXPECT_EQ(top->entries(), 2) << "top and mid";
  EXPECT_EQ(top->apparent(), 0) << "directories built by hand have no status";
}

TEST(ItemModel, EncodeJSON) {
  Tree t;
  Dir* top = AddDir(t, nullptr, "top");
  top->SetBasePath("/srv");
  AddFile(t, top, "a\"b", Info(3, 4096));
  Dir* sub = AddDir(t, top, "sub");
  AddFile(t, sub, "\xff", Info(1, 0));
  std::string out;
  // UpdateStats has not run, so directories show size 0, usage 0 and an item count of 1. Only the
  // outermost object carries a path, and the invalid byte in the name becomes the replacement
  // character.
  ASSERT_TRUE(top->EncodeJSON(out, true).ok());
  EXPECT_EQ(out,
            "{\"path\":\"/srv/top\",\"name\":\"top\",\"type\":\"Directory\",\"flag\":\" \","
            "\"size\":0,\"usage\":0,\"itemCount\":1,\"files\":["
            "{\"name\":\"a\\\"b\",\"type\":\"File\",\"flag\":\" \",\"size\":3,\"usage\":4096},"
            "{\"name\":\"sub\",\"type\":\"Directory\",\"flag\":\" \",\"size\":0,\"usage\":0,"
            "\"itemCount\":1,\"files\":[{\"name\":\"\\ufffd\",\"type\":\"File\",\"flag\":\" \","
            "\"size\":1,\"usage\":0}]}]}");
}

// ---- Aggregation ----

struct Totals {
  int64_t count, size, usage;
  bool operator==(const Totals&) const = default;
};
Totals Of(const fs::Item* i) { return {i->GetItemCount(), i->GetSize(), i->GetUsage()}; }
// Lets a failed comparison print the three numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Totals& t) {
  return o << "{" << t.count << ", " << t.size << ", " << t.usage << "}";
}

TEST(Aggregation, TotalsFlagsAndTimes) {
  Tree t;
  Dir* top = AddDir(t, nullptr, "top");
  Dir* parent = AddDir(t, top, "parent");
  Dir* one = AddDir(t, parent, "one");
  AddFile(t, one, "f", Info(10, 4096));
  Dir* empty = AddDir(t, top, "empty");
  Dir* bad_branch = AddDir(t, top, "branch");
  Dir* broken = AddDir(t, bad_branch, "broken");
  broken->SetFlag(kFlagError);
  Dir* still_bad = AddDir(t, top, "still");
  still_bad->SetFlag(kFlagError);
  // This directory has an error of its own as well as a failing child, which tests that the
  // child's mark does not overwrite the stronger one.
  AddDir(t, still_bad, "worse")->SetFlag(kFlagError);
  FileInfo late = Info(1, 0);
  late.mtime = fs::Time::FromUnix(2000, 5);
  AddFile(t, one, "late", late);
  // The top's own time is the oldest, so its final value has to come from below: 3000 from the
  // empty directory beats 2000 from the nested file.
  top->SetMtime(fs::Time::FromUnix(1000, 0));
  empty->SetMtime(fs::Time::FromUnix(3000, 0));

  fs::HardLinkedItems links;
  top->UpdateStats(links);
  // A directory counts itself as one item and adds 4096 to both size and usage, even when empty.
  // One level up, "one" gives 3 items and 4096 + 10 + 1 bytes.
  EXPECT_EQ(Of(empty), (Totals{1, 4096, 4096}));
  EXPECT_EQ(Of(one), (Totals{3, 4096 + 11, 8192}));
  EXPECT_EQ(Of(parent), (Totals{4, 8192 + 11, 12288}));
  EXPECT_EQ(broken->GetFlag(), U'!');
  EXPECT_EQ(bad_branch->GetFlag(), U'.') << "a failed child marks its parent";
  EXPECT_EQ(still_bad->GetFlag(), U'!') << "\"!\" is never downgraded";
  EXPECT_EQ(top->GetFlag(), U'.') << "the mark reaches the top";
  EXPECT_EQ(parent->GetFlag(), U' ');
  EXPECT_EQ(one->GetMtime(), fs::Time::FromUnix(2000, 5)) << "latest of the files";
  EXPECT_EQ(parent->GetMtime(), fs::Time::FromUnix(2000, 5));
  EXPECT_EQ(top->GetMtime(), fs::Time::FromUnix(3000, 0));
  EXPECT_EQ(top->GetItemStats(links).count, 10);
}

TEST(Aggregation, HardLinksCountOncePerDeviceAndInode) {
  Tree t;
  Dir* top = AddDir(t, nullptr, "top");
  Dir* same = AddDir(t, top, "same");
  File* l1 = AddFile(t, same, "l1", Info(100, 4096, 7, 1));
  File* l2 = AddFile(t, same, "l2", Info(100, 4096, 7, 1));
  Dir* a = AddDir(t, top, "a");
  Dir* b = AddDir(t, top, "b");
  AddFile(t, a, "x", Info(100, 4096, 9, 1));
  AddFile(t, b, "y", Info(100, 4096, 9, 1));
  // Same inode number on another filesystem: a different file.
  Dir* other = AddDir(t, top, "other");
  AddFile(t, other, "z", Info(100, 4096, 7, 2));

  fs::HardLinkedItems links;
  top->UpdateStats(links);
  // Both names are items, but the inode's bytes are added once: 4096 + 100 for size and 2 * 4096
  // for usage.
  EXPECT_EQ(Of(same), (Totals{3, 4196, 8192}));
  EXPECT_EQ(l1->GetFlag(), U'H');
  EXPECT_EQ(l2->GetFlag(), U'H');
  EXPECT_EQ(l2->GetUsage(), 4096) << "a file still reports its own usage";
  EXPECT_EQ(a->GetUsage() + b->GetUsage(), 4096 * 3) << "one of the siblings carries it";
  EXPECT_EQ(Of(other), (Totals{2, 4196, 8192}));
  EXPECT_EQ(top->GetUsage(), 4096 * 5 + 4096 * 3) << "five dirs, three distinct inodes";
  // The optional families' totals follow the same rule: a later name of an
  // inode is no entry and no apparent size (directories built by hand have
  // no status, so no size of their own).
  EXPECT_EQ(same->entries(), 2);
  EXPECT_EQ(same->apparent(), 100);
  EXPECT_EQ(a->entries() + b->entries(), 3);
  EXPECT_EQ(a->apparent() + b->apparent(), 100);
  EXPECT_EQ(other->entries(), 2);
  // Top itself, 2 from "same", 3 from "a" and "b" together and 2 from "other" make 8, against 10
  // names, as two names repeat an inode.
  EXPECT_EQ(top->entries(), 1 + 2 + 3 + 2);
  EXPECT_EQ(top->GetItemCount(), 10) << "the model's count is every name";
  EXPECT_EQ(top->apparent(), 300);
  EXPECT_FALSE(top->status_read());
  // Stops the test before the null result would be dereferenced. The key is device, then inode,
  // and the entry lists every name found, including the first one counted.
  ASSERT_NE(links.Find({1, 7}), nullptr);
  EXPECT_EQ(links.Find({1, 7})->items(), (std::vector<fs::Item*>{l1, l2}));
  EXPECT_EQ(links.size(), 3u);

  // Reusing the map makes every linked file count as seen.
  const int64_t before = top->GetUsage();
  // Totals are rebuilt, not added to. With all three inodes already in the map only the five
  // directories contribute, so usage falls from 8 * 4096 to 5 * 4096.
  top->UpdateStats(links);
  EXPECT_EQ(top->GetUsage(), before - 3 * 4096);
  fs::HardLinkedItems fresh;
  top->UpdateStats(fresh);
  EXPECT_EQ(top->GetUsage(), before) << "a fresh map gives the same totals again";
  EXPECT_EQ(top->entries(), 8);
}

}  // namespace
}  // namespace spacetally::analyze
