// The "scan" section of the configuration file: decoding and the checks made
// before the service starts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.h"
#include "config/config_file.h"

namespace spacetally::config {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(ScanSectionTest, DecodesOverTheDefaults) {
  struct Case {
    std::string yaml;
    std::function<void(ScanConfig&)> want;  // applied to the defaults
  } cases[] = {
      {"port: 1\n", [](ScanConfig&) {}},
      {"scan:\n", [](ScanConfig&) {}},
      {"scan: {}\n", [](ScanConfig&) {}},
      {"scan:\n  share_inflight: yes\n  self_metrics: on\n",
       [](ScanConfig& s) { s.share_inflight = s.self_metrics = true; }},
      {"scan:\n  cache_for: 90s\n  refresh_every: 1h30m\n",
       [](ScanConfig& s) { s.cache_for = 90 * kSecond, s.refresh_every = 5400 * kSecond; }},
      {"scan:\n  cache_for: 1000000000\n", [](ScanConfig& s) { s.cache_for = kSecond; }},
      {"scan:\n  exclude: [/mnt/backup, /srv/nfs]\n  one_filesystem: true\n",
       [](ScanConfig& s) {
         s.exclude = {"/mnt/backup", "/srv/nfs"}, s.one_filesystem = true;
       }},
      {"scan:\n  exclude:\n    - /a\n  honor_scrape_timeout: true\n",
       [](ScanConfig& s) { s.exclude = {"/a"}, s.honor_scrape_timeout = true; }},
      {"scan:\n  exclude: ~\n  unknown: 1\n", [](ScanConfig&) {}},
  };
  for (const Case& c : cases) {
    Config got;
    ASSERT_FALSE(DecodeConfig(c.yaml, got)) << c.yaml;
    ScanConfig want;
    c.want(want);
    EXPECT_EQ(got.scan, want) << c.yaml;
  }
}

TEST(ScanSectionTest, WrongTypesRejectTheWholeFile) {
  struct Case {
    std::string yaml;
    std::string message;
  } cases[] = {
      {"port: 9\nscan:\n  cache_for: soon\n",
       "yaml: unmarshal errors: line 3: cannot unmarshal !!str `soon` into duration"},
      {"scan:\n  share_inflight: 2\n",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!int `2` into bool"},
      {"scan:\n  exclude: /mnt\n",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!str `/mnt` into []string"},
      {"scan: [1]\n",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!seq into exporter.ScanConfig"},
  };
  for (const Case& c : cases) {
    Config got;
    Error err = DecodeConfig(c.yaml, got);
    EXPECT_EQ(err.message(), c.message) << c.yaml;
    EXPECT_EQ(got.port, DefaultConfig().port) << "nothing of the file is applied";
  }
}

TEST(ScanSectionTest, ChecksWhatTheDecoderCannot) {
  struct Case {
    std::function<void(ScanConfig&)> set;
    std::string message;  // empty: accepted
  } cases[] = {
      {[](ScanConfig&) {}, ""},
      {[](ScanConfig& s) { s.cache_for = -kSecond; },
       "invalid scan.cache_for -1s: it must not be negative"},
      {[](ScanConfig& s) { s.refresh_every = -1; },
       "invalid scan.refresh_every -1ns: it must not be negative"},
      {[](ScanConfig& s) {
         s.exclude = {"/ok", "relative/dir"};
       },
       "invalid scan.exclude \"relative/dir\": it must be an absolute path"},
      {[](ScanConfig& s) { s.exclude = {""}; },
       "invalid scan.exclude \"\": it must be an absolute path"},
      {[](ScanConfig& s) { s.exclude = {"//"}; },
       "invalid scan.exclude \"//\": it would leave nothing to scan"},
  };
  for (const Case& c : cases) {
    ScanConfig s;
    c.set(s);
    EXPECT_EQ(ValidateScanConfig(s).message(), c.message);
  }
  ScanConfig tidy;
  tidy.exclude = {"/srv//backup/", "/srv/backup", "/mnt/./x/../y"};
  ASSERT_FALSE(ValidateScanConfig(tidy));
  EXPECT_EQ(tidy.exclude, (std::vector<std::string>{"/srv/backup", "/mnt/y"}));
}

}  // namespace
}  // namespace spacetally::config
