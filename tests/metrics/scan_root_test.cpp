// "scan.root" against the real binary and this machine's real tree, as a
// container sees its host: "/" bound read-only (with every mount below it)
// at a prefix, and the exporter told to scan the prefix. Its answer must be
// the answer of a plain scan of "/": the same entries one level down, and
// the same numbers wherever nothing changed between the two scans, which the
// test makes certain for a fixture it owns. /proc and /dev below the prefix
// are the real ones and must be skipped as they are on the host; "exclude",
// "deeper", "exclude_if_present" and "one_filesystem" name host paths.
//
// The case runs in a child process of its own (see RunChildCase) with a
// private mount namespace and a fresh tmpfs on /tmp, where nothing else
// writes: the fixture lives there, and so does the prefix, in /tmp/aux,
// which both scans exclude.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "stall_fs.h"
#include "support.h"

namespace spacetally {
namespace {

using namespace std::chrono_literals;
using Values = std::map<std::string, double>;  // "family path" -> value

constexpr char kAux[] = "/tmp/aux";  // TMPDIR of the child: excluded
constexpr char kHost[] = "/tmp/aux/host";
constexpr char kFixture[] = "/tmp/fixture";
constexpr char kLevel1[] = "disk_usage_node_disk_usage_level_1_bytes";

Values Parse(const std::string& body) { return testing::DiskSamples(body); }

std::string PathOf(const std::string& key) { return key.substr(key.find(' ') + 1); }

bool IsBelowTmp(const std::string& path) { return path == "/tmp" || path.starts_with("/tmp/"); }

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// One scrape of the binary started with the scan section `scan_yaml`.
std::string ScrapeOnce(const std::string& scan_yaml) {
  testing::ServiceConfig config;
  testing::Process service(testing::ReachablePath(SPACETALLY_BINARY),
                           config.Args("scan:\n" + scan_yaml, {}, "info"));
  EXPECT_TRUE(testing::WaitForPort(config.port)) << service.Stderr();
  testing::HttpResponse r = testing::Http(config.port, "GET", "/metrics", {}, 300s);
  EXPECT_EQ(r.status, 200) << r.raw.substr(0, 500);
  return r.body;
}

// Binds "/" with every mount below it at kHost, read-only throughout where
// the kernel can (mount_setattr, 5.12), the top mount alone elsewhere.
bool BindRootReadOnly(std::string* why) {
  ::mkdir(kHost, 0755);
  if (::mount("/", kHost, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    *why = std::string("bind /: ") + std::strerror(errno);
    return false;
  }
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (::syscall(SYS_mount_setattr, AT_FDCWD, kHost, AT_RECURSIVE, &attr, sizeof attr) == 0) {
    return true;
  }
  if (::mount(nullptr, kHost, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    *why = std::string("read-only: ") + std::strerror(errno);
    return false;
  }
  return true;
}

TEST(ScanRootChild, DISABLED_HostTreeUnderAPrefix) {
  for (const char* dir :
       {kFixture, "/tmp/fixture/a", "/tmp/fixture/a/keep", "/tmp/fixture/a/skip", "/tmp/fixture/b",
        "/tmp/fixture/b/chain", "/tmp/fixture/b/chain/c1", "/tmp/fixture/b/chain/c1/c2",
        "/tmp/fixture/b/marked", "/tmp/fixture/mnt"}) {
    ASSERT_EQ(::mkdir(dir, 0755), 0) << dir;
  }
  Write("/tmp/fixture/a/one", std::string(10000, 'x'));
  Write("/tmp/fixture/a/keep/file", std::string(3000, 'y'));
  Write("/tmp/fixture/a/skip/file", std::string(20000, 'z'));
  Write("/tmp/fixture/b/chain/c1/c2/file", std::string(7000, 'w'));
  Write("/tmp/fixture/b/marked/CACHEDIR.TAG", "");
  Write("/tmp/fixture/b/marked/file", std::string(9000, 'm'));
  Write("/tmp/fixture/top-file", std::string(5000, 'v'));
  // Another filesystem inside the fixture, for one_filesystem; mounted
  // before the bind, so the prefix holds it too.
  if (::mount("tmpfs", "/tmp/fixture/mnt", "tmpfs", 0, "size=4m") != 0) {
    std::exit(testing::kChildNotPrepared);
  }
  Write("/tmp/fixture/mnt/big", std::string(100000, 'b'));
  std::string why;
  if (!BindRootReadOnly(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(testing::kChildNotPrepared);
  }
  // The prefix holds the real /proc, and nothing can be written below it.
  struct stat st {};
  ASSERT_EQ(::stat((std::string(kHost) + "/proc/self/status").c_str(), &st), 0);
  ASSERT_NE(::mkdir((std::string(kHost) + "/tmp/fixture/new").c_str(), 0755), 0);
  EXPECT_EQ(errno, EROFS);

  const std::string options =
      "  exclude: [/tmp/aux, /tmp/fixture/a/skip]\n"
      "  deeper: [{path: /tmp/fixture/b, depth: 5}]\n"
      "  exclude_if_present: [CACHEDIR.TAG]\n";
  const std::string rooted = "  root: " + std::string(kHost) + "\n";
  for (const bool one_filesystem : {false, true}) {
    SCOPED_TRACE(one_filesystem ? "one_filesystem" : "every filesystem");
    const std::string scan = options + (one_filesystem ? "  one_filesystem: true\n" : "");
    const std::string plain_body = ScrapeOnce(scan);
    const std::string rooted_body = ScrapeOnce(scan + rooted);
    const Values plain = Parse(plain_body);
    const Values got = Parse(rooted_body);

    // Nothing named as the exporter opened it, /proc and /dev skipped.
    EXPECT_EQ(rooted_body.find(kHost), std::string::npos);
    EXPECT_EQ(rooted_body.find("path=\"/proc"), std::string::npos);
    EXPECT_EQ(rooted_body.find("path=\"/dev"), std::string::npos);
    // The entries of "/" are the same ones, and the host's /usr is "/usr".
    std::set<std::string> plain_l1, got_l1;
    for (const auto& [key, v] : plain) {
      if (key.starts_with(std::string(kLevel1) + " ")) plain_l1.insert(PathOf(key));
    }
    for (const auto& [key, v] : got) {
      if (key.starts_with(std::string(kLevel1) + " ")) got_l1.insert(PathOf(key));
    }
    EXPECT_EQ(got_l1, plain_l1);
    EXPECT_TRUE(got_l1.contains("/usr"));
    EXPECT_TRUE(got_l1.contains("/tmp"));
    // Where nothing changed between the scans, nothing differs: every
    // sample of the quiet /tmp, fixture, exclusions, deeper levels and the
    // other filesystem included.
    Values plain_tmp, got_tmp;
    for (const auto& [key, v] : plain) {
      if (IsBelowTmp(PathOf(key))) plain_tmp[key] = v;
    }
    for (const auto& [key, v] : got) {
      if (IsBelowTmp(PathOf(key))) got_tmp[key] = v;
    }
    EXPECT_EQ(got_tmp, plain_tmp);
    if (one_filesystem) {
      // /tmp is a tmpfs of its own: left as an empty directory in both.
      EXPECT_EQ(got.at(std::string(kLevel1) + " /tmp"), 4096);
    } else {
      EXPECT_TRUE(got.contains("disk_usage_node_disk_usage_level_3_bytes /tmp/fixture/b"));
      EXPECT_TRUE(got.contains("disk_usage_node_disk_usage_level_4_bytes /tmp/fixture/b/chain"));
      EXPECT_TRUE(got.contains("disk_usage_node_disk_usage_bytes /tmp/fixture"));
      EXPECT_FALSE(got.contains("disk_usage_node_disk_usage_level_4_bytes /tmp/fixture/b/marked"));
      EXPECT_FALSE(got.contains("disk_usage_node_disk_usage_level_3_bytes /tmp/fixture/a/skip"));
      EXPECT_GT(got.at("disk_usage_node_disk_usage_bytes /tmp/fixture"), 100000);
    }
  }
}

TEST(ScanRootTest, HostTreeUnderAPrefixIsReportedAsTheHost) {
  const int status = testing::RunChildCase("ScanRootChild.DISABLED_HostTreeUnderAPrefix",
                                           {"TMPDIR=" + std::string(kAux), "PATH=/usr/bin:/bin"},
                                           [] { return testing::PrivateTmp(kAux); });
  if (status == testing::kChildNotPrepared) {
    GTEST_SKIP() << "no private mount namespace, tmpfs or bind mount of / here";
  }
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace spacetally
