#include "exporter/config_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "log_capture.h"
#include "support.h"

namespace spacetally::logger {
// For EXPECT_EQ on whole log settings (found by argument lookup).
bool operator==(const Config& a, const Config& b) {
  return a.Level == b.Level && a.LogPath == b.LogPath && a.MaxSize == b.MaxSize &&
         a.MaxAge == b.MaxAge;
}
}  // namespace spacetally::logger

namespace spacetally::exporter {
namespace {

using spacetally::testing::LogCapture;
using spacetally::testing::TempDir;

constexpr int64_t kHour = 3'600'000'000'000;

TEST(DecodeConfigTest, OverlaysTheDefaults) {
  struct Case {
    std::string yaml;
    std::function<void(Config&)> want;  // applied to the defaults
  } cases[] = {
      {"port: 9100\n", [](Config& c) { c.Port = 9100; }},
      {"", [](Config&) {}},
      {"# only a comment\n", [](Config&) {}},
      {"---\n", [](Config&) {}},
      {"log:\n  max_age: 24h\n", [](Config& c) { c.Logging.MaxAge = 24 * kHour; }},
      {"log:\n  max_age: 86400000000000\n", [](Config& c) { c.Logging.MaxAge = 24 * kHour; }},
      {"log:\n  max_age: '1h30m'\n", [](Config& c) { c.Logging.MaxAge = 3 * kHour / 2; }},
      {"log:\n  max_age: 1.9\n", [](Config& c) { c.Logging.MaxAge = 1; }},
      {"log:\n",
       [](Config& c) {
         c.Logging = {"", "", "", 0};
       }},
      {"log: ~\naddress: 0.0.0.0\n",
       [](Config& c) {
         c.Logging = {"", "", "", 0}, c.Address = "0.0.0.0";
       }},
      {"log: {}\n", [](Config&) {}},
      {"log:\n  level: info\n  max_size: 1MB\n",
       [](Config& c) { c.Logging.Level = "info", c.Logging.MaxSize = "1MB"; }},
      {"metricsPath:\naddress: null\n", [](Config& c) { c.MetricsPath = "", c.Address = ""; }},
      {"unknown: 1\nPort: 2\nport: 3\n", [](Config& c) { c.Port = 3; }},
      {"port: 1\nport: 2\n", [](Config& c) { c.Port = 2; }},
      {"port: 0x1F\n", [](Config& c) { c.Port = 31; }},
      {"port: 1_000\n", [](Config& c) { c.Port = 1000; }},
      {"port: 8080.9\n", [](Config& c) { c.Port = 8080; }},
      {"address: 1234\nmetricsPath: yes\n",
       [](Config& c) { c.Address = "1234", c.MetricsPath = "yes"; }},
      {"defaults: &d 9\nport: *d\n", [](Config& c) { c.Port = 9; }},
  };
  for (const auto& c : cases) {
    Config got = DefaultConfig();
    Config want = DefaultConfig();
    c.want(want);
    Error err = DecodeConfig(c.yaml, got);
    EXPECT_TRUE(err.ok()) << c.yaml << err.message();
    EXPECT_EQ(got.Logging, want.Logging) << c.yaml;
    EXPECT_EQ(got.Address, want.Address) << c.yaml;
    EXPECT_EQ(got.Port, want.Port) << c.yaml;
    EXPECT_EQ(got.MetricsPath, want.MetricsPath) << c.yaml;
  }
}

TEST(DecodeConfigTest, OneBadValueKeepsEveryDefault) {
  struct Case {
    std::string yaml, message;
  } cases[] = {
      {"address: 10.0.0.1\nport: abc\n",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!str `abc` into int64"},
      {"port: \"8080\"\n",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!str `8080` into int64"},
      {"port: [1]\nlog: 5\n",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!seq into int64; "
       "line 2: cannot unmarshal !!int `5` into logger.Config"},
      {"port: 99999999999999999999\n",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!int `9999999...` into int64"},
      {"port: .inf\n",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!float `.inf` into int64"},
      {"log:\n  max_age: 3 days\n",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!str `3 days` into duration"},
      {"address: {a: 1}\n", "yaml: unmarshal errors: line 1: cannot unmarshal !!map into string"},
      {"- port\n", "yaml: unmarshal errors: line 1: cannot unmarshal !!seq into exporter.Config"},
      {"port: [1\n", "yaml: line 2, column 1: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    Config got = DefaultConfig();
    Error err = DecodeConfig(c.yaml, got);
    EXPECT_EQ(err.message(), c.message) << c.yaml;
    EXPECT_EQ(got.Address, "127.0.0.1");
    EXPECT_EQ(got.Port, 8080);
    EXPECT_EQ(got.Logging, DefaultConfig().Logging);
  }
}

TEST(DecodeSettingsTest, Yaml11Booleans) {
  struct Case {
    std::string value;
    bool ok, want;
  } cases[] = {
      {"true", true, true},       {"True", true, true},   {"TRUE", true, true},
      {"yes", true, true},        {"Yes", true, true},    {"on", true, true},
      {"ON", true, true},         {"y", true, true},      {"Y", true, true},
      {"false", true, false},     {"no", true, false},    {"NO", true, false},
      {"off", true, false},       {"Off", true, false},   {"n", true, false},
      {"", true, false},          {"~", true, false},     {"1", false, false},
      {"\"true\"", false, false}, {"tRUE", false, false}, {"enabled", false, false},
  };
  for (const auto& c : cases) {
    config::Settings s{"keep", !c.want};
    Error err = DecodeSettings("scrape_uri: http://x/m\ninsecure: " + c.value + "\n", s);
    EXPECT_EQ(err.ok(), c.ok) << c.value << " " << err.message();
    if (c.ok) {
      EXPECT_EQ(s.Insecure, c.want) << c.value;
      EXPECT_EQ(s.ScrapeUri, "http://x/m");
    } else {
      EXPECT_EQ(s.ScrapeUri, "keep") << "unchanged on error";
    }
  }
}

TEST(UnpackTest, FileCases) {
  TempDir dir;
  dir.WriteFile("good.yaml", "scrape_uri: https://h/m\ninsecure: on\nport: 1\n");
  dir.WriteFile("empty.yaml", "");
  dir.WriteFile("comments.yaml", "# nothing here\n\n");
  dir.WriteFile("bad.yaml", "insecure: maybe\n");
  struct Case {
    std::string path, error, log;
    config::Settings want;
  } cases[] = {
      {dir.Join("good.yaml"), "", "", {"https://h/m", true}},
      {dir.Join("empty.yaml"), "EOF", "", {"x", false}},
      {dir.Join("comments.yaml"), "EOF", "", {"x", false}},
      {dir.Join("bad.yaml"),
       "yaml: unmarshal errors: line 1: cannot unmarshal !!str `maybe` into bool",
       "",
       {"x", false}},
      {dir.Join("absent.yaml"),
       "",
       "level=error msg=\"" + dir.Join("absent.yaml") +
           " file not found\"\nlevel=debug msg=\"Use default config\"\n",
       {"x", false}},
      {dir.path(), "read " + dir.path() + ": is a directory", "", {"x", false}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    config::Settings s{"x", false};
    Error err = Unpack(s, c.path);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.error) << c.path;
    EXPECT_EQ(log.text(), c.log) << c.path;
    EXPECT_EQ(s.ScrapeUri, c.want.ScrapeUri) << c.path;
    EXPECT_EQ(s.Insecure, c.want.Insecure) << c.path;
  }
}

TEST(UnpackTest, FileThatExistsButCannotBeOpened) {
  // A socket has a status but open(2) refuses it, whoever runs the test.
  TempDir dir;
  const std::string path = dir.Join("sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  LogCapture log;
  config::Settings s;
  Error err = Unpack(s, path);
  ::close(fd);
  EXPECT_EQ(err.message(), "open " + path + ": no such device or address");
  EXPECT_EQ(log.text(), "level=error msg=\"Failed to open config file: open " + path +
                            ": no such device or address\"\n");
}

}  // namespace
}  // namespace spacetally::exporter
