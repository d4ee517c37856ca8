// The command line and configuration file as the real binary meets them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "support.h"
#include "usage_text.h"

namespace spacetally {
namespace {

using spacetally::testing::Http;
using spacetally::testing::Process;
using spacetally::testing::TempDir;

class ProcessTest : public ::testing::Test {
 protected:
  // The runner's own COLUMNS would otherwise shadow the one a test passes.
  void SetUp() override { ::unsetenv("COLUMNS"); }
};

TEST_F(ProcessTest, HelpWinsOverAMalformedValue) {
  Process::Options options;
  options.env = {"COLUMNS=80"};
  Process p(SPACETALLY_BINARY, {"--rate_limit_size", "abc", "-h"}, options);
  ASSERT_EQ(p.Wait(), 0);
  const std::string err = p.Stderr();
  size_t start = err.find("usage: ");
  ASSERT_NE(start, std::string::npos) << err;
  EXPECT_EQ(err.substr(start), kUsageAt80Columns);
  EXPECT_EQ(p.Stdout(), "");
}

TEST_F(ProcessTest, BadCommandLinesEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--x"}, "spacetally: error: unknown long flag '--x', try --help\n"},
      {{"--insecure=true"}, "spacetally: error: unexpected argument 'true', try --help\n"},
      {{"--rate_limit_interval", "soon"},
       "spacetally: error: time: invalid duration \"soon\", try --help\n"},
  };
  for (const auto& c : cases) {
    Process p(SPACETALLY_BINARY, c.args);
    EXPECT_EQ(p.Wait(), 1) << c.line;
    EXPECT_TRUE(p.Stderr().ends_with(c.line)) << p.Stderr();
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST_F(ProcessTest, ServesWithTheFileAndTheFlags) {
  TempDir dir;
  const int port = testing::FreePort();
  const std::string config = dir.Join("spacetally.yaml");
  const std::string log = dir.Join("log/exporter.log");
  dir.WriteFile("spacetally.yaml",
                "# test service\nport: " + std::to_string(port) + "\nlog:\n  log_path: " + log +
                    "\n  level: debug\nscrape_uri: http://from/file\nunknown_key: [1, 2]\n");
  Process p(SPACETALLY_BINARY, {"-c", config, "--scrape_uri", "ftp://host/x", "--insecure"});
  ASSERT_TRUE(p.WaitForStdout("Listening and serving")) << p.Stderr();
  // The line is printed during set-up; the port opens when serving starts.
  ASSERT_TRUE(testing::WaitForPort(port)) << p.Stderr();
  EXPECT_EQ(Http(port, "GET", "/healthz").status, 200);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);

  const std::string err = p.Stderr();
  for (const char* line : {
           "level=warning msg=\"Invalid scrape uri: unsupported scheme: ftp\"\n",
           "level=warning msg=\"Use default scrape uri: \"\n",
           "level=warning msg=\"Insecure mode enabled, this is not recommended for production "
           "use.\"\n",
           "level=info msg=\"CommonConfig file loaded\"\n",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  }
  EXPECT_NE(err.find("Loaded config file from: " + config), std::string::npos) << err;
  EXPECT_LT(err.find("Invalid scrape uri"), err.find("Loaded config file from"))
      << "flags are checked first";
  const std::string file_log = testing::ReadFile(log);
  EXPECT_NE(file_log.find("Using command-line parameters to override configuration parameters"),
            std::string::npos)
      << file_log;
  EXPECT_EQ(file_log.find("Failed to unpack config"), std::string::npos) << file_log;
}

// Settings merged from anchors (YAML 1.1 merge keys) reach the service at
// the top level and inside "log", as if written in place.
TEST_F(ProcessTest, MergedSettingsReachTheService) {
  TempDir dir;
  const int port = testing::FreePort();
  const std::string log = dir.Join("merged/exporter.log");
  dir.WriteFile("c.yaml",
                "common: &c\n  port: " + std::to_string(port) +
                    "\n  metricsPath: /merged\nquiet: &q\n  level: warning\n  log_path: " + log +
                    "\n<<: *c\nlog: {<<: *q, max_size: 20MB}\n");
  Process p(SPACETALLY_BINARY, {"--config", dir.Join("c.yaml")});
  ASSERT_TRUE(testing::WaitForPort(port)) << p.Stderr();
  auto landing = Http(port, "GET", "/");
  EXPECT_NE(landing.body.find("href=\"/merged\""), std::string::npos) << landing.body;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  // The merged level name is unknown, which the merged file records, and the
  // warn level it falls back to leaves out the info lines of a start.
  const std::string file_log = testing::ReadFile(log);
  EXPECT_NE(file_log.find("unknown log level: warning, use default level: warn"), std::string::npos)
      << file_log;
  EXPECT_EQ(file_log.find("Server is running on"), std::string::npos) << file_log;
}

TEST_F(ProcessTest, EmptyLogSettingsFailTheStart) {
  // "log" with nothing under it empties all four settings; the empty size
  // then fails the log set-up before anything is written anywhere.
  TempDir dir;
  dir.WriteFile("c.yaml", "port: " + std::to_string(testing::FreePort()) + "\nlog:\n");
  Process p(SPACETALLY_BINARY, {"--config=" + dir.Join("c.yaml")});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Stderr().find("CommonConfig file loaded"), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stdout(), "");
}

TEST_F(ProcessTest, BadScanValuesFailTheStart) {
  struct Case {
    std::string yaml;
    std::string line;
  } cases[] = {
      {"scan:\n  exclude: [relative]\n",
       "invalid scan.exclude \"relative\": it must be an absolute path\n"},
      {"scan:\n  cache_for: -5s\n", "invalid scan.cache_for -5s: it must not be negative\n"},
      {"scan:\n  root: /nonexistent/host\n",
       "invalid scan.root \"/nonexistent/host\": it must be an existing directory: no such file or "
       "directory\n"},
      {"scan:\n  root: /proc/self/exe\n",
       "invalid scan.root \"/proc/self/exe\": it is not a directory\n"},
      {"scan:\n  exclude_patterns: [R01/c0]\n",
       "invalid scan.exclude_patterns \"R01/c0\": it matches nothing: entry names hold no \"/\"\n"},
  };
  for (const Case& c : cases) {
    testing::ServiceConfig config;
    Process p(SPACETALLY_BINARY, config.Args(c.yaml));
    EXPECT_EQ(p.Wait(), 1) << c.yaml;
    EXPECT_TRUE(p.Stderr().ends_with(c.line)) << p.Stderr();
    EXPECT_NE(config.Log().find("SetUp error: " + c.line), std::string::npos) << config.Log();
    EXPECT_EQ(p.Stdout(), "") << "refused before listening";
  }
}

// A misspelt scan option is reported on the console, where the start is
// watched, and the rest of the file still applies.
TEST_F(ProcessTest, UnknownScanKeyIsReportedWithItsLine) {
  testing::ServiceConfig config;
  // Lines 1 to 4 are the port and the log settings.
  Process p(SPACETALLY_BINARY,
            config.Args("scan:\n  cache_for: 1s\n  share_inflite: true\n  deeper:\n"
                        "    - {path: /nonexistent/spacetally, depth: 3, dpeth: 4}\n"));
  ASSERT_TRUE(testing::WaitForPort(config.port)) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("level=warning msg=\"unknown key scan.share_inflite, line 7\"\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("level=warning msg=\"unknown key scan.deeper.dpeth, line 9\"\n"),
            std::string::npos)
      << err;
  EXPECT_LT(err.find("unknown key"), err.find("CommonConfig file loaded")) << err;
  // A rule with nothing to report is said once the scans are set up.
  EXPECT_NE(config.Log().find("scan.deeper path /nonexistent/spacetally reports nothing: no such "
                              "file or directory, line 9"),
            std::string::npos)
      << config.Log();
}

}  // namespace
}  // namespace spacetally
