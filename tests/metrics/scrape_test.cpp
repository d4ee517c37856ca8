// Scrapes of the real binary: what a scraper sees of the whole filesystem.
#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "support.h"

namespace spacetally {
namespace {

using Family = std::map<std::string, double>;

// Parses the text exposition into family -> path -> value, undoing the
// label value escapes.
std::map<std::string, Family> ParseText(const std::string& body) {
  std::map<std::string, Family> out;
  size_t pos = 0;
  while (pos < body.size()) {
    // The last line may lack its newline: `eol` is then npos, `substr` clamps the huge count to
    // the end, and `pos` moves to the body's size to end the loop.
    size_t eol = body.find('\n', pos);
    std::string line = body.substr(pos, eol - pos);
    pos = eol == std::string::npos ? body.size() : eol + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t brace = line.find("{path=\"");
    EXPECT_NE(brace, std::string::npos) << line;
    if (brace == std::string::npos) continue;
    std::string value;
    // Skips the 7 characters of `{path="`. For `f{path="/a"} 4096`, `brace` is 1, the value starts
    // at 8, the loop stops on the quote at 10, and the number is read from 13.
    size_t i = brace + 7;
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\') {
        // Consuming the escaped character here keeps an escaped quote from ending the value.
        ++i;
        value.push_back(line[i] == 'n' ? '\n' : line[i]);
      } else {
        value.push_back(line[i]);
      }
    }
    EXPECT_EQ(line.substr(i, 3), "\"} ") << line;
    out[line.substr(0, brace)][value] = std::strtod(line.c_str() + i + 3, nullptr);
  }
  return out;
}

// The usage of a tree by the service's rules, computed by an independent walk:
// 4096 per directory, allocated blocks x 512 per other entry, each
// multiply-linked (device, inode) once.
double ExpectedUsage(const std::string& root) {
  // `nftw` takes a plain function pointer, so its callback can't capture and the running state is
  // static. Calls must therefore not overlap; each one starts from zero with an empty set.
  static double total;
  static std::set<std::pair<dev_t, ino_t>>* seen;
  std::set<std::pair<dev_t, ino_t>> s;
  seen = &s;
  total = 0;
  ::nftw(
      root.c_str(),
      [](const char*, const struct stat* st, int type, struct FTW*) {
        if (type == FTW_D || type == FTW_DNR) {
          // A directory that can't be read still counts as one.
          total += 4096;
        } else if (st->st_nlink <= 1 || seen->insert({st->st_dev, st->st_ino}).second) {
          // The first name of a multiply-linked inode adds its blocks; later names fail the insert
          // and add nothing.
          total += static_cast<double>(st->st_blocks) * 512;
        }
        return 0;
      },
      32, FTW_PHYS);
  return total;
}

// The tree is complete before the service starts and stays unchanged until teardown, so a walk
// made after a scrape can be compared with it exactly.
class ScrapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/spacetally-scrape-XXXXXX";  // two levels below "/"
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tree_ = tmpl;
    Write("a/one", std::string(10000, 'x'));
    Write("a/b/two", std::string(70000, 'y'));
    Write("c", "small");
    // One link pair spans two directories and the other stays below `a`; each inode must count
    // once in the tree's total.
    ASSERT_EQ(::link((tree_ + "/a/one").c_str(), (tree_ + "/linked").c_str()), 0);
    ASSERT_EQ(::link((tree_ + "/a/b/two").c_str(), (tree_ + "/a/two-again").c_str()), 0);
    // Following this link would add all of /usr to the total; `FTW_PHYS` keeps the expected walk
    // from doing so.
    ASSERT_EQ(::symlink("/usr", (tree_ + "/to-usr").c_str()), 0);
    ASSERT_EQ(::mkfifo((tree_ + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((tree_ + "/empty").c_str(), 0755), 0);
    Write("quote\"back\\slash\nnewline", "z");

    service_ = std::make_unique<testing::Process>(SPACETALLY_BINARY, config_.Args("", {}, "info"));
    ASSERT_TRUE(testing::WaitForPort(config_.port)) << service_->Stderr();
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, when the service may not have been
    // started.
    if (service_) {
      service_->Signal(SIGTERM);
      service_->Wait();
    }
    testing::RemoveTree(tree_);
  }
  void Write(const std::string& rel, const std::string& content) {
    std::string full = tree_ + "/" + rel;
    // Creates each parent in turn, for `a/b/two` first `a`, then `a/b`. Results are ignored
    // because earlier calls may have made them already.
    for (size_t p = tree_.size() + 1; (p = full.find('/', p)) != std::string::npos; ++p) {
      ::mkdir(full.substr(0, p).c_str(), 0755);
    }
    FILE* f = std::fopen(full.c_str(), "w");
    ASSERT_NE(f, nullptr) << full;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  testing::HttpResponse Scrape() {
    return testing::Http(config_.port, "GET", "/metrics", {}, std::chrono::seconds(300));
  }

  std::string tree_;
  testing::ServiceConfig config_;
  std::unique_ptr<testing::Process> service_;
};

constexpr char kLevel1[] = "disk_usage_node_disk_usage_level_1_bytes";
constexpr char kLevel2[] = "disk_usage_node_disk_usage_bytes";

TEST_F(ScrapeTest, ReportsTheWholeFilesystemByTheRules) {
  auto r = Scrape();
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 2000);
  auto families = ParseText(r.body);
  // Checked before the lookups below, since `operator[]` would silently add a missing family as
  // empty.
  ASSERT_EQ(families.size(), 2u);
  const Family& l1 = families[kLevel1];
  const Family& l2 = families[kLevel2];

  // Every entry of "/" but /proc and /dev, and nothing else.
  std::set<std::string> want;
  DIR* root = ::opendir("/");
  ASSERT_NE(root, nullptr);
  while (dirent* e = ::readdir(root)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "proc" || name == "dev" || !IsValidUtf8(name))
      continue;
    want.insert("/" + name);
  }
  ::closedir(root);
  std::set<std::string> got;
  for (const auto& [path, v] : l1) got.insert(path);
  EXPECT_EQ(got, want);
  EXPECT_EQ(l1.count("/"), 0u);
  EXPECT_EQ(l2.count("/"), 0u);
  for (const auto& [path, v] : l2) {
    EXPECT_EQ(l1.count(path), 0u) << "in both families: " << path;
    EXPECT_EQ(path.rfind("/proc/", 0), std::string::npos) << path;
    EXPECT_EQ(path.rfind("/dev/", 0), std::string::npos) << path;
  }

  ASSERT_EQ(l2.count(tree_), 1u) << tree_;
  // Exact equality works on doubles here: both sides are whole byte counts, far below 2^53.
  EXPECT_EQ(l2.at(tree_), ExpectedUsage(tree_));
}

TEST_F(ScrapeTest, ConcurrentScrapesBothComplete) {
  // `std::launch::async` forces a separate thread; the default policy could defer the scrape until
  // `get()` and run the two in sequence.
  auto first = std::async(std::launch::async, [&] { return Scrape(); });
  auto second = std::async(std::launch::async, [&] { return Scrape(); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  auto fa = ParseText(a.body);
  auto fb = ParseText(b.body);
  // Only the number of entries is compared for the live root, whose sizes may change between
  // scans; exact values are required of the fixture alone.
  EXPECT_EQ(fa[kLevel1].size(), fb[kLevel1].size());
  EXPECT_EQ(fa[kLevel2].at(tree_), ExpectedUsage(tree_));
  EXPECT_EQ(fb[kLevel2].at(tree_), ExpectedUsage(tree_));
}

}  // namespace
}  // namespace spacetally
