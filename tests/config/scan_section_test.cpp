// The "scan" section of the configuration file: decoding and the checks made
// before the service starts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_file.h"

namespace spacetally::config {
namespace {

// Feeds short YAML texts to DecodeConfig and hand-built ScanConfig values to ValidateScanConfig,
// and pins the settings, error messages and warnings that come out. Decoding goes from text to a
// Config, and the returned Error tests true when it failed. An optional Findings collects what was
// noticed on the way, and stays useful after a failure: AsksForWebConfig is answered from it.
// Validation works on the struct alone and may rewrite it, so its tests look at the struct
// afterwards as well. The cases sit in tables and start from fresh objects, sharing only this
// constant, which reflects that durations are held as whole nanoseconds.
constexpr int64_t kSecond = 1'000'000'000;

// Each case names only what differs from a default ScanConfig, so a decoder that disturbs a
// setting the text does not mention fails too. A missing section, an empty one, `{}` and a null
// value must all leave the defaults alone, and so must an unknown key, which is no error here.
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
      {"scan:\n  cache_for: 1s\n", [](ScanConfig& s) { s.cache_for = kSecond; }},
      {"scan:\n  exclude: [/mnt/backup, /srv/nfs]\n  one_filesystem: true\n",
       [](ScanConfig& s) {
         // The comma operator keeps both assignments in one statement; the list is expected in the
         // order of the file.
         s.exclude = {"/mnt/backup", "/srv/nfs"}, s.one_filesystem = true;
       }},
      {"scan:\n  exclude:\n    - /a\n  honor_scrape_timeout: true\n",
       [](ScanConfig& s) { s.exclude = {"/a"}, s.honor_scrape_timeout = true; }},
      {"scan:\n  exclude: ~\n  unknown: 1\n", [](ScanConfig&) {}},
      {"scan:\n  families: [entries, latest_mtime]\n  top_owners: 5\n  max_series: 2000\n",
       [](ScanConfig& s) {
         s.families = {"entries", "latest_mtime"}, s.top_owners = 5, s.max_series = 2000;
       }},
      {"scan:\n  deeper:\n    - {path: /home, depth: 4}\n    - path: /var/lib\n      depth: 3\n",
       [](ScanConfig& s) {
         // These rules give no line, while the decoder records one for each (3 and 4 in this
         // text). The comparison with the decoded section can hold only if equality of rules
         // leaves the line out.
         s.deeper = {{"/home", 4}, {"/var/lib", 3}};
       }},
      {"scan:\n  exclude_patterns: ['*.tmp', node_modules]\n"
       "  exclude_if_present: [CACHEDIR.TAG]\n",
       [](ScanConfig& s) {
         s.exclude_patterns = {"*.tmp", "node_modules"}, s.exclude_if_present = {"CACHEDIR.TAG"};
       }},
      {"scan:\n  watch: true\n", [](ScanConfig& s) { s.watch = true; }},
      {"scan:\n  watch: true\n  audit_every: 0\n",
       [](ScanConfig& s) { s.watch = true, s.audit_every = 0; }},
      {"scan:\n  audit_every: 30m\n", [](ScanConfig& s) { s.audit_every = 1800 * kSecond; }},
      {"scan:\n  root: /host\n", [](ScanConfig& s) { s.root = "/host"; }},
  };
  for (const Case& c : cases) {
    // A new Config for each case, so that settings from one text cannot make the next one pass.
    Config got;
    // The assertion ends the whole test at the first text that fails to decode, since comparing a
    // section that was not applied would only add noise.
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
      {"scan:\n  deeper: {path: /home, depth: 4}\n",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!map into []exporter.DeeperRule"},
      {"scan:\n  deeper: [{path: /home, depth: deep}]\n",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!str `deep` into int64"},
      {"scan:\n  top_owners: many\n",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!str `many` into int64"},
      // A bare count would be nanoseconds: "10" is not what anybody means.
      {"scan:\n  stall_timeout: 10\n",
       "yaml: unmarshal errors: line 2: scan.stall_timeout `10` has no unit: write it as a "
       "duration "
       "(\"10s\", \"1m30s\")"},
      {"scan:\n  cache_for: 1.5\n",
       "yaml: unmarshal errors: line 2: scan.cache_for `1.5` has no unit: write it as a duration "
       "(\"10s\", \"1m30s\")"},
  };
  for (const Case& c : cases) {
    Config got;
    Error err = DecodeConfig(c.yaml, got);
    EXPECT_EQ(err.message(), c.message) << c.yaml;
    // Only the first case sets a port, and its 9 comes before the bad duration. That case
    // therefore shows that values decoded ahead of an error are dropped along with the rest.
    EXPECT_EQ(got.port, DefaultConfig().port) << "nothing of the file is applied";
  }
}

// 0 means off and needs no unit; a duration with a unit is taken as before.
TEST(ScanSectionTest, DurationsTakeZeroOrAUnit) {
  Config got;
  // Both accepted forms in one text: a bare 0, and the smallest unit, where 10ns must arrive as
  // the integer 10 with no rounding to a coarser unit.
  ASSERT_FALSE(DecodeConfig("scan:\n  stall_timeout: 0\n  refresh_every: 10ns\n", got));
  EXPECT_EQ(got.scan.stall_timeout, 0);
  EXPECT_EQ(got.scan.refresh_every, 10);
}

// The structs are filled in directly, which allows values to be tried without going through YAML.
// Most rejected cases break a single rule, so the expected message shows which check fired.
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
      {[](ScanConfig& s) { s.audit_every = -60 * kSecond; },
       "invalid scan.audit_every -1m0s: it must not be negative"},
      {[](ScanConfig& s) {
         // The valid entry comes first to show that the whole list is examined and that the
         // message quotes the entry at fault.
         s.exclude = {"/ok", "relative/dir"};
       },
       "invalid scan.exclude \"relative/dir\": it must be an absolute path"},
      {[](ScanConfig& s) { s.exclude = {""}; },
       "invalid scan.exclude \"\": it must be an absolute path"},
      {[](ScanConfig& s) { s.exclude = {"//"}; },
       "invalid scan.exclude \"//\": it would leave nothing to scan"},
      {[](ScanConfig& s) {
         s.families = {"entries", "inodes"};
       },
       "invalid scan.families \"inodes\": it must be entries, apparent_bytes or latest_mtime"},
      {[](ScanConfig& s) {
         // The depth of 4 is within range, so only the relative path can cause the rejection.
         s.deeper = {{"home", 4}};
       },
       "invalid scan.deeper \"home\": the path must be absolute"},
      {[](ScanConfig& s) {
         // One below the lowest depth accepted; the cases after it try 9, one above the highest,
         // and 8, the highest itself.
         s.deeper = {{"/home", 2}};
       },
       "invalid scan.deeper \"/home\" depth 2: the depth must be 3 to 8"},
      {[](ScanConfig& s) {
         s.deeper = {{"/home", 9}};
       },
       "invalid scan.deeper \"/home\" depth 9: the depth must be 3 to 8"},
      {[](ScanConfig& s) {
         s.deeper = {{"/home", 8}};
       },
       ""},
      {[](ScanConfig& s) { s.max_series = -1; },
       "invalid scan.max_series -1: it must not be negative"},
      {[](ScanConfig& s) { s.top_owners = -2; },
       "invalid scan.top_owners -2: it must not be negative"},
      {[](ScanConfig& s) { s.exclude_patterns = {""}; },
       "invalid scan.exclude_patterns \"\": it matches nothing"},
      {[](ScanConfig& s) {
         s.exclude_patterns = {"*.tmp", "R01/c0"};
       },
       "invalid scan.exclude_patterns \"R01/c0\": it matches nothing: entry names hold no \"/\""},
      {[](ScanConfig& s) {
         // A slash counts even inside a negated bracket expression, where it is not a character
         // the pattern asks for. The pattern at fault is quoted although a good one follows it.
         s.exclude_patterns = {"[!/]x", "c0"};
       },
       "invalid scan.exclude_patterns \"[!/]x\": it matches nothing: entry names hold no \"/\""},
      {[](ScanConfig& s) { s.exclude_if_present = {"a/b"}; },
       "invalid scan.exclude_if_present \"a/b\": it must be an entry name"},
      // The root is looked at as the scan will open it.
      {[](ScanConfig& s) { s.root = "host"; },
       "invalid scan.root \"host\": it must be an absolute path"},
      {[](ScanConfig& s) { s.root = ""; }, "invalid scan.root \"\": it must be an absolute path"},
      {[](ScanConfig& s) { s.root = "/nonexistent/host"; },
       "invalid scan.root \"/nonexistent/host\": it must be an existing directory: no such file "
       "or directory"},
      {[](ScanConfig& s) { s.root = "/proc/self/exe"; },
       "invalid scan.root \"/proc/self/exe\": it is not a directory"},
      {[](ScanConfig& s) { s.root = "/proc/self/"; }, ""},
  };
  for (const Case& c : cases) {
    ScanConfig s;
    c.set(s);
    // Success gives an empty message, so this one comparison covers both accepted and rejected
    // cases.
    EXPECT_EQ(ValidateScanConfig(s).message(), c.message);
  }
  ScanConfig tidy;
  // Paths are tidied before duplicates are dropped: `/srv//backup/` becomes `/srv/backup`, which
  // makes the second entry a repeat, and `/mnt/./x/../y` becomes `/mnt/y`. The order of first
  // appearance is kept.
  tidy.exclude = {"/srv//backup/", "/srv/backup", "/mnt/./x/../y"};
  ASSERT_FALSE(ValidateScanConfig(tidy));
  EXPECT_EQ(tidy.exclude, (std::vector<std::string>{"/srv/backup", "/mnt/y"}));
  ScanConfig root;
  // The root is tidied by its text too. `/proc/self` is a symbolic link on Linux, and the expected
  // result keeps that name instead of the directory it leads to.
  root.root = "//proc/./self/";
  ASSERT_FALSE(ValidateScanConfig(root));
  EXPECT_EQ(root.root, "/proc/self");
}

// An unknown key inside "scan" is most likely a misspelt option: reported
// with its line, while the rest of the file still applies. Unknown keys at
// the top level and in "log" stay silent, as they always were.
TEST(ScanSectionTest, UnknownKeysInTheSectionAreReported) {
  struct Case {
    std::string yaml;
    std::vector<std::string> warnings;
    // Whether decoding succeeds. A misspelt key alone does not make it fail, and a failure caused
    // by another value does not discard the warning.
    bool ok;
  } cases[] = {
      {"port: 9\n\nscan:\n  share_inflite: yes\n  cache_for: 1s\n",
       {"unknown key scan.share_inflite, line 4"},
       true},
      {"scan: {self_metrics: yes, Exclude: [/a], exclude: [/b]}\n",
       {"unknown key scan.Exclude, line 1"},
       true},
      {"s: &s {share_inflight: true, typo: 1}\nscan:\n  <<: *s\n",
       {"unknown key scan.typo, line 1"},
       true},
      {"scan:\n  typo: 1\n  cache_for: soon\n", {"unknown key scan.typo, line 2"}, false},
      // Inside a rule of "deeper" too, in the order of the file.
      {"scan:\n  deeper:\n    - path: /home\n      depth: 4\n      dpeth: 5\n",
       {"unknown key scan.deeper.dpeth, line 5"},
       true},
      {"scan:\n  typo: 1\n  deeper: [{path: /a, depth: 3, Path: /b}, {path: /c, depth: 3}]\n"
       "  cache_fr: 1s\n",
       {"unknown key scan.typo, line 2", "unknown key scan.deeper.Path, line 3",
        "unknown key scan.cache_fr, line 4"},
       true},
      {"unknown: 1\nlog:\n  colour: red\nscan:\n  cache_for: 1s\n", {}, true},
      {"scan: ~\n", {}, true},
  };
  for (const Case& c : cases) {
    Config got;
    Findings findings;
    // The findings are passed separately from the result, so they can be checked below whether or
    // not the decode succeeded.
    Error err = DecodeConfig(c.yaml, got, &findings);
    EXPECT_EQ(err.ok(), c.ok) << c.yaml << err.message();
    EXPECT_EQ(findings.warnings, c.warnings) << c.yaml;
  }
}

// A rule of "deeper" keeps the line that writes it, for what is later said
// about it.
TEST(ScanSectionTest, DeeperRulesKeepTheirLines) {
  Config got;
  ASSERT_FALSE(DecodeConfig(
      "scan:\n  deeper:\n    - {path: /home, depth: 4}\n\n    - path: /var/lib\n      depth: 3\n",
      got));
  // Stops here on a wrong count, because the lines below index both rules.
  ASSERT_EQ(got.scan.deeper.size(), 2u);
  EXPECT_EQ(got.scan.deeper[0].line, 3);
  EXPECT_EQ(got.scan.deeper[1].line, 5);
}

// A file that does not decode falls back to the defaults, unless it asks for
// HTTPS or basic auth, which the defaults would silently drop. What it asks
// for is read from the document, never from its text: a comment naming the
// key asks for nothing.
TEST(ScanSectionTest, AFileThatDoesNotDecodeAsksForAWebConfigurationOnlyByItsKeys) {
  struct Case {
    std::string yaml;
    // True when the top-level key is present with something other than an empty value, even one of
    // the wrong type, or when a merge brings it in. With a syntax error, only keys read before it
    // count.
    bool asks;
    const char* why;
  } cases[] = {
      {"port: abc\nweb_config_file: /etc/web.yml\n", true, "set beside a bad value"},
      {"port: abc\n# web_config_file: /etc/web.yml\n", false, "only a comment names it"},
      {"port: abc # see web_config_file\n", false, "a trailing comment"},
      {"port: abc\nnote: web_config_file\n", false, "a value that happens to be the name"},
      {"port: abc\nweb_config_file: ''\n", false, "set to nothing"},
      {"port: abc\nweb_config_file: [/a]\n", true, "a value that does not decode"},
      {"w: &w {web_config_file: /etc/web.yml}\n<<: *w\nport: abc\n", true, "merged in"},
      {"web_config_file: /etc/web.yml\nport: [1\n", true, "set before a syntax error"},
      {"# web_config_file: /etc/web.yml\nport: [1\n", false, "a comment before a syntax error"},
      {"port: [1\nweb_config_file: /etc/web.yml\n", false, "after a syntax error: not read"},
      {"scan:\n  web_config_file: /etc/web.yml\n  cache_for: x\n", false, "in another section"},
  };
  for (const Case& c : cases) {
    Config got;
    Findings findings;
    // Every text here must fail to decode, as the question matters only when the defaults are
    // about to be used.
    EXPECT_TRUE(DecodeConfig(c.yaml, got, &findings)) << c.why;
    EXPECT_EQ(AsksForWebConfig(findings), c.asks) << c.why;
    // Holds also where the file does ask: the request is known through the findings alone, and the
    // Config keeps its empty default.
    EXPECT_EQ(got.web_config_file, "") << "nothing of the file is applied";
  }
}

}  // namespace
}  // namespace spacetally::config
