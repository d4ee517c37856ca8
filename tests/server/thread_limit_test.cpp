// The real binary under a task limit that leaves no room, or only a little,
// for the threads a scrape starts: it never ends abnormally, each scrape is
// either exact or refused with 503, and once the limit is lifted the next
// scrape is exact again. This is what proves the Os seam's thread starts
// tell the truth about the kernel; the failure paths themselves are tested
// through FaultOs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support.h"

namespace spacetally {
namespace {

using testing::Http;
using testing::Process;
using testing::RunCommand;
using testing::ServiceConfig;

// No account uses it; every thread of the service counts against its limit.
constexpr int kUnusedUid = 47913;

// The soft limit on tasks the service started with, as /proc shows it.
std::string TaskLimitOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max processes")) continue;
    std::istringstream fields(line.substr(13));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return {};
}

int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Sets the soft RLIMIT_NPROC of the running service, as its own uid (which
// may lower and raise a soft limit without privileges a sandbox may lack);
// empty on success, else why not.
std::string SetTaskLimit(pid_t pid, const std::string& limit) {
  std::string out;
  const std::string uid = std::to_string(kUnusedUid);
  if (RunCommand("setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups prlimit --pid " +
                     std::to_string(pid) + " --nproc=" + limit + ":",
                 &out) == 0) {
    return {};
  }
  return out.empty() ? "prlimit failed" : out;
}

TEST(ThreadLimitTest, ScrapesAreExactOrRefusedAndTheServiceStaysUp) {
  if (::geteuid() != 0 || RunCommand("command -v setpriv && command -v prlimit") != 0) {
    GTEST_SKIP() << "needs root, setpriv and prlimit to run the service as an unused uid";
  }
  const struct Variant {
    const char* name;
    std::string scan;
  } variants[] = {
      {"every scrape its own scan", ""},
      {"shared scans", "  share_inflight: true\n"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    ServiceConfig config;
    // A scan that lists "/" alone still starts its scan threads, the
    // scheduler's and the handler's: the limit is met by the threads, not
    // by the size of the tree.
    std::vector<std::string> args = config.Args(testing::QuickScanYaml() + v.scan, {}, "info");
    ASSERT_EQ(RunCommand("chown -R " + std::to_string(kUnusedUid) + " " + config.dir.path()), 0);
    std::vector<std::string> wrapped = {"--reuid=" + std::to_string(kUnusedUid),
                                        "--regid=" + std::to_string(kUnusedUid), "--clear-groups",
                                        SPACETALLY_BINARY};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    Process p("/usr/bin/setpriv", wrapped);
    ASSERT_TRUE(testing::WaitForPort(config.port)) << p.Stderr();

    const testing::HttpResponse unlimited = Http(config.port, "GET", "/metrics");
    ASSERT_EQ(unlimited.status, 200);
    const std::string exact = testing::DiskPart(unlimited.body);
    const int idle = ThreadsOf(p.pid());
    const std::string lifted = TaskLimitOf(p.pid());
    ASSERT_FALSE(lifted.empty());
    ASSERT_GT(idle, 0);

    int refused = 0;
    for (int room : {0, 1, 2, 4, 8}) {
      SCOPED_TRACE("room for " + std::to_string(room) + " more threads");
      ASSERT_EQ(SetTaskLimit(p.pid(), std::to_string(idle + room)), "");
      for (int i = 0; i < 2; ++i) {
        const testing::HttpResponse r = Http(config.port, "GET", "/metrics");
        ASSERT_TRUE(r.status == 200 || r.status == 503) << r.status << " " << p.Stderr();
        if (r.status == 200) {
          EXPECT_EQ(testing::DiskPart(r.body), exact);
        }
        refused += r.status == 503 ? 1 : 0;
      }
      ASSERT_EQ(::kill(p.pid(), 0), 0) << "the service is still up: " << p.Stderr();
    }
    EXPECT_GT(refused, 0) << "a limit with no room refuses";

    ASSERT_EQ(SetTaskLimit(p.pid(), lifted), "");
    const testing::HttpResponse after = Http(config.port, "GET", "/metrics");
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(testing::DiskPart(after.body), exact);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  }
}

}  // namespace
}  // namespace spacetally
