// The program's own command line: the flags every module declares, their
// order and usage text, and the checks run after parsing.
#include <gtest/gtest.h>

#include "config/flags.h"
#include "flags/flags.h"
#include "log_capture.h"
#include "server/flags.h"
#include "usage_text.h"

namespace spacetally {
namespace {

// The program's command line, declared as the service declares it.
flags::Application& CommandLine() {
  // Built on the first call and never deleted, so the flags are declared once and the application
  // outlives every test. The tests therefore share it, along with the flag values that the modules
  // hand out through functions taking no application.
  static flags::Application* app = [] {
    auto* a = new flags::Application();
    server::DeclareCommandLine(*a);
    return a;
  }();
  return *app;
}

// Runs the arguments at the width the usage checks expect. The outcome tells whether to exit, with
// which status and what error text; parsed values are not in it and are read from the modules
// afterwards.
flags::Outcome Parse(const std::vector<std::string>& args) {
  return CommandLine().Run("spacetally", args, 80);
}

TEST(CommandLineTest, UsageAtEightyColumns) {
  // The real binary's help output is compared with this same constant in process_test.cpp, so a
  // changed flag or help text has to be changed there for both.
  EXPECT_EQ(CommandLine().Usage("spacetally", 80), kUsageAt80Columns);
}

TEST(CommandLineTest, UsageWhenNarrow) {
  // At 50 columns the help text wraps within its own column. The --config entry is too wide for
  // the flag column, so its help starts on the next line, and the two blanks after the flag are
  // part of the expected output.
  EXPECT_EQ(CommandLine().Usage("x", 50),
            "usage: x [<flags>]\n"
            "\n"
            "Flags:\n"
            "  -h, --help                    Show\n"
            "                                context-sensitive\n"
            "                                help (also try\n"
            "                                --help-long and\n"
            "                                --help-man).\n"
            "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
            "      --insecure                Ignore server\n"
            "                                certificate if\n"
            "                                using https,\n"
            "                                Default: false.\n"
            "  -c, --config=\"/etc/kelvo-exporter/spacetally.yaml\"  \n"
            "                                Configuration file\n"
            "      --rate_limit_interval=1s  rate limit\n"
            "                                interval\n"
            "      --rate_limit_size=100     rate limit size\n"
            "      --use_ratelimit           use rate limit\n"
            "\n");
}

TEST(CommandLineTest, ValuesReachTheirModules) {
  struct Case {
    std::vector<std::string> args;
    std::string scrape_uri, config;
    bool insecure, use;
    // The interval is in nanoseconds: 1m30s is 90 seconds, or 90'000'000'000. The size accepts a
    // decimal number and drops the fraction, so "2.9" gives 2 and "1e3" gives 1000.
    int64_t interval, size;
  } cases[] = {
      {{}, "", "/etc/kelvo-exporter/spacetally.yaml", false, false, 1'000'000'000, 100},
      {{"-s", "http://h/m", "--insecure", "-c/tmp/a.yaml"},
       "http://h/m",
       "/tmp/a.yaml",
       true,
       false,
       1'000'000'000,
       100},
      {{"--scrape_uri=https://h", "--no-insecure", "--config", "b.yaml"},
       "https://h",
       "b.yaml",
       false,
       false,
       1'000'000'000,
       100},
      {{"--rate_limit_size", "2.9", "--rate_limit_interval=1m30s", "--use_ratelimit"},
       "",
       "/etc/kelvo-exporter/spacetally.yaml",
       false,
       true,
       90'000'000'000,
       2},
      {{"--rate_limit_size=1e3", "--no-use_ratelimit"},
       "",
       "/etc/kelvo-exporter/spacetally.yaml",
       false,
       false,
       1'000'000'000,
       1000},
  };
  for (const auto& c : cases) {
    flags::Outcome o = Parse(c.args);
    ASSERT_FALSE(o.exit) << o.err;
    EXPECT_EQ(config::ScrapeUriFlag(), c.scrape_uri);
    EXPECT_EQ(config::InsecureFlag(), c.insecure);
    EXPECT_EQ(config::ConfigFileFlag(), c.config);
    const server::RateLimitFlags& rl = server::RateLimitFlagValues();
    EXPECT_EQ(rl.use, c.use);
    EXPECT_EQ(rl.interval_ns, c.interval);
    EXPECT_EQ(rl.size, c.size);
  }
}

TEST(CommandLineTest, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // The first row shows that -h wins over a malformed value: status 0 and the usage text, with
    // no complaint about "abc".
    std::string err;  // empty: the usage text
  } cases[] = {
      {{"-h", "--rate_limit_size", "abc"}, 0, ""},
      {{"--rate_limit_size", "abc"},
       1,
       "spacetally: error: parsing \"abc\": invalid syntax, try --help\n"},
      {{"--insecure=true"}, 1, "spacetally: error: unexpected argument 'true', try --help\n"},
      {{"--x"}, 1, "spacetally: error: unknown long flag '--x', try --help\n"},
      {{"--no-config"}, 1, "spacetally: error: unknown long flag '--no-config', try --help\n"},
      {{"-c"}, 1, "spacetally: error: expected argument for flag '-c', try --help\n"},
      {{"--insecure", "--insecure"},
       1,
       "spacetally: error: flag 'insecure' cannot be repeated, try --help\n"},
  };
  for (const auto& c : cases) {
    flags::Outcome o = Parse(c.args);
    ASSERT_TRUE(o.exit);
    EXPECT_EQ(o.status, c.status);
    // The usage is rendered at 80 columns because Parse runs at that width.
    EXPECT_EQ(o.err, c.err.empty() ? CommandLine().Usage("spacetally", 80) : c.err);
  }
}

TEST(CommandLineTest, ChecksAfterParsing) {
  struct Case {
    std::vector<std::string> args;
    std::string uri_after;
    std::string log;
  } cases[] = {
      {{"-s", "ftp://host/x"},
       "",
       "level=warning msg=\"Invalid scrape uri: unsupported scheme: ftp\"\n"
       "level=warning msg=\"Use default scrape uri: \"\n"},
      {{"-s", "/metrics"},
       "",
       "level=warning msg=\"Invalid scrape uri: unsupported scheme: \"\n"
       "level=warning msg=\"Use default scrape uri: \"\n"},
      {{"-s", "HTTPS://host:9100/metrics"}, "HTTPS://host:9100/metrics", ""},
      {{"--insecure"},
       "",
       "level=warning msg=\"Insecure mode enabled, this is not recommended for production "
       "use.\"\n"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(Parse(c.args).exit);
    // The capture has to be in place before CheckFlags runs, or its warnings would be missed.
    testing::LogCapture log;
    config::CheckFlags();
    EXPECT_EQ(config::ScrapeUriFlag(), c.uri_after);
    EXPECT_EQ(log.text(), c.log);
  }
}

}  // namespace
}  // namespace spacetally
