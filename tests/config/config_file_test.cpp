/*
 * Tests how YAML text becomes settings, by two routes over the same kind of document: DecodeConfig
 * fills the service's Config, and DecodeSettings fills the scrape settings, which Unpack also does
 * from a file on disk. Both decoders write over a value the caller has already filled, so absent
 * keys keep what was there, and an error leaves the target as it was. Merge keys are resolved
 * before records are decoded, which decides both precedence and which errors are reported. The
 * tables start from DefaultConfig and compare the result with an edited copy of it.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "log_capture.h"
#include "support.h"

namespace spacetally::config {
// For EXPECT_EQ on whole log settings (found by argument lookup).
bool operator==(const LogConfig& a, const LogConfig& b) {
  // A field added to LogConfig must be compared here too, or the tables below will not notice when
  // it differs.
  return a.level == b.level && a.log_path == b.log_path && a.max_size == b.max_size &&
         a.max_age == b.max_age;
}

namespace {

using spacetally::testing::LogCapture;
using spacetally::testing::TempDir;

// In nanoseconds, the unit of max_age: 24 * kHour is 86'400'000'000'000, the same value one row
// below writes as a bare integer.
constexpr int64_t kHour = 3'600'000'000'000;

// A key that is absent, unknown or in the wrong case ("Port") changes nothing, and of a repeated
// key the last one counts. A null differs from an empty mapping: "log:" clears the whole record,
// while "log: {}" keeps its defaults. Numbers lose their fraction, so 8080.9 becomes 8080, and a
// bare 1.9 as max_age becomes 1 nanosecond.
TEST(DecodeConfigTest, OverlaysTheDefaults) {
  struct Case {
    std::string yaml;
    std::function<void(Config&)> want;  // applied to the defaults
  } cases[] = {
      {"port: 9100\n", [](Config& c) { c.port = 9100; }},
      {"", [](Config&) {}},
      {"# only a comment\n", [](Config&) {}},
      {"---\n", [](Config&) {}},
      {"log:\n  max_age: 24h\n", [](Config& c) { c.logging.max_age = 24 * kHour; }},
      {"log:\n  max_age: 86400000000000\n", [](Config& c) { c.logging.max_age = 24 * kHour; }},
      {"log:\n  max_age: '1h30m'\n", [](Config& c) { c.logging.max_age = 3 * kHour / 2; }},
      {"log:\n  max_age: 1.9\n", [](Config& c) { c.logging.max_age = 1; }},
      {"log:\n",
       [](Config& c) {
         // Nothing after the colon is a YAML null, which leaves empty fields rather than the
         // defaults.
         c.logging = {"", "", "", 0};
       }},
      {"log: ~\naddress: 0.0.0.0\n",
       [](Config& c) {
         // The "~" is a null as well, and the key that follows it is still applied.
         c.logging = {"", "", "", 0}, c.address = "0.0.0.0";
       }},
      {"log: {}\n", [](Config&) {}},
      {"log:\n  level: info\n  max_size: 1MB\n",
       [](Config& c) { c.logging.level = "info", c.logging.max_size = "1MB"; }},
      {"metricsPath:\naddress: null\n", [](Config& c) { c.metrics_path = "", c.address = ""; }},
      {"unknown: 1\nPort: 2\nport: 3\n", [](Config& c) { c.port = 3; }},
      {"port: 1\nport: 2\n", [](Config& c) { c.port = 2; }},
      {"port: 0x1F\n", [](Config& c) { c.port = 31; }},
      {"port: 1_000\n", [](Config& c) { c.port = 1000; }},
      {"port: 8080.9\n", [](Config& c) { c.port = 8080; }},
      {"address: 1234\nmetricsPath: yes\n",
       [](Config& c) { c.address = "1234", c.metrics_path = "yes"; }},
      {"defaults: &d 9\nport: *d\n", [](Config& c) { c.port = 9; }},
  };
  // Both copies start from the defaults, so a row's function names just the fields its document
  // should change, and the checks also catch a change to one it does not name.
  for (const auto& c : cases) {
    Config got = DefaultConfig();
    Config want = DefaultConfig();
    c.want(want);
    Error err = DecodeConfig(c.yaml, got);
    EXPECT_TRUE(err.ok()) << c.yaml << err.message();
    EXPECT_EQ(got.logging, want.logging) << c.yaml;
    EXPECT_EQ(got.address, want.address) << c.yaml;
    EXPECT_EQ(got.port, want.port) << c.yaml;
    EXPECT_EQ(got.metrics_path, want.metrics_path) << c.yaml;
  }
}

// YAML 1.1 merge keys, applied before any record is decoded.
TEST(DecodeConfigTest, MergeKeys) {
  struct Case {
    std::string yaml;
    // Precedence runs from a mapping's own keys, wherever the merge stands, to the merged mappings
    // in the order listed. With *a holding port 1 and *b holding port 2 and an address, [*a, *b]
    // gives port 1 and the address from *b.
    std::function<void(Config&)> want;  // applied to the defaults
    const char* why;
  } cases[] = {
      {"common: &c\n  port: 28468\n  metricsPath: /merged\n<<: *c\n",
       [](Config& c) { c.port = 28468, c.metrics_path = "/merged"; }, "top level"},
      {"<<: {port: 7}\n", [](Config& c) { c.port = 7; }, "a mapping written in place"},
      {"b: &b\n  level: warn\n  max_size: 1MB\nlog: {<<: *b, max_size: 2MB}\n",
       [](Config& c) { c.logging.level = "warn", c.logging.max_size = "2MB"; },
       "nested log: merged level, own size, other fields keep their defaults"},
      {"b: &b {port: 1, address: 0.0.0.0}\nport: 2\n<<: *b\n",
       [](Config& c) { c.port = 2, c.address = "0.0.0.0"; }, "own key before the merge wins"},
      {"b: &b {port: 1, address: 0.0.0.0}\n<<: *b\nport: 2\n",
       [](Config& c) { c.port = 2, c.address = "0.0.0.0"; }, "own key after the merge wins"},
      {"a: &a {port: 1}\nb: &b {port: 2, address: 10.0.0.2}\n<<: [*a, *b]\n",
       [](Config& c) { c.port = 1, c.address = "10.0.0.2"; },
       "sequence: the earlier mapping wins, the later fills in"},
      {"a: &a {port: 1}\nb: &b {port: 2}\n<<: [*b, *a, *b]\n", [](Config& c) { c.port = 2; },
       "sequence in the other order, with a repeat"},
      {"a: &a {port: 1, address: 10.0.0.1}\nb: &b {<<: *a, port: 2}\n<<: *b\n",
       [](Config& c) { c.port = 2, c.address = "10.0.0.1"; },
       "a merged mapping's own merges come first"},
      {"b: &b {port: 1, port: 2}\n<<: *b\n", [](Config& c) { c.port = 2; },
       "a key repeated in the merged mapping: the last, as there"},
      {"b: &b {log: {level: error}}\n<<: *b\n", [](Config& c) { c.logging.level = "error"; },
       "a merged record is decoded key by key"},
      {"b: &b {log: ~}\n<<: *b\n",
       [](Config& c) {
         // The null arrives through the merge and clears the record just as a "log: ~" written in
         // place would.
         c.logging = {"", "", "", 0};
       },
       "a merged null empties the record"},
      {"l: &l {level: info}\ns: &s {log: *l}\n<<: *s\nlog: {<<: *l, max_age: 1h}\n",
       [](Config& c) { c.logging.level = "info", c.logging.max_age = kHour; },
       "one mapping merged at two levels"},
      {"!!merge <<: {port: 5}\n", [](Config& c) { c.port = 5; }, "explicit merge tag"},
      {"\"<<\": {port: 5}\n", [](Config&) {}, "a quoted \"<<\" is an ordinary key"},
      {"<<: []\nport: 3\n", [](Config& c) { c.port = 3; }, "an empty sequence merges nothing"},
      {"a: &a [1, *a]\nport: 4\n", [](Config& c) { c.port = 4; },
       "a sequence that holds itself is walked once"},
  };
  for (const auto& c : cases) {
    Config got = DefaultConfig();
    Config want = DefaultConfig();
    c.want(want);
    Error err = DecodeConfig(c.yaml, got);
    EXPECT_TRUE(err.ok()) << c.why << ": " << err.message();
    EXPECT_EQ(got.logging, want.logging) << c.why;
    EXPECT_EQ(got.address, want.address) << c.why;
    EXPECT_EQ(got.port, want.port) << c.why;
    EXPECT_EQ(got.metrics_path, want.metrics_path) << c.why;
  }

  // The second read of the file merges the same way.
  Settings s;
  // The top level's own "insecure: no" beats the merged yes, while scrape_uri, which it lacks,
  // comes from the anchor.
  ASSERT_TRUE(DecodeSettings("b: &b {scrape_uri: http://h/m, insecure: yes}\n"
                             "<<: *b\ninsecure: no\n",
                             s)
                  .ok());
  EXPECT_EQ(s.scrape_uri, "http://h/m");
  EXPECT_FALSE(s.insecure);
}

// Aliases are followed once and merging copies references, never nodes, so
// a "billion laughs" of aliases or merges stays the size it is written in.
// A document can still ask for work that grows with the square of its size
// (many mappings each merging a large one); past a bound it is refused,
// whatever it would have decoded to.
TEST(DecodeConfigTest, MergingWorkIsBounded) {
  // The port is set at the lowest level alone, so the 6 expected below has to travel up through
  // all 40 levels of merging.
  std::string laughs = "l0: &l0 {port: 6, k: [lol, lol]}\n";
  for (int i = 1; i <= 40; ++i) {
    std::string below = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [";
    // This loop writes ten aliases and the next statement an eleventh, so expanding them naively
    // would multiply the work by eleven at each of the 40 levels.
    for (int j = 0; j < 10; ++j) laughs += below + ", ";
    laughs += below + "], k: [" + below + ", " + below + "]}\n";
  }
  laughs += "<<: *l40\n";
  Config got = DefaultConfig();
  Error err = DecodeConfig(laughs, got);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got.port, 6);

  // Builds one mapping of the given number of keys and that many small mappings merging it. The
  // text grows with keys + copies, but the merging work with keys * copies. The port at the end
  // shows whether the document was applied.
  auto doc = [](int keys, int copies) {
    std::string yaml = "big: &big\n";
    for (int i = 0; i < keys; ++i) yaml += "  k" + std::to_string(i) + ": 0\n";
    for (int i = 0; i < copies; ++i) yaml += "m" + std::to_string(i) + ": {<<: *big}\n";
    return yaml + "port: 9\n";
  };
  got = DefaultConfig();
  // 100 keys in 100 copies are 10,000 merged entries, which stays under the bound.
  EXPECT_TRUE(DecodeConfig(doc(100, 100), got).ok());
  EXPECT_EQ(got.port, 9);

  // The previous document left port 9, so the defaults are restored before the check that a
  // refused document changes nothing.
  got = DefaultConfig();
  // 400 keys in 400 copies are 160,000 entries, sixteen times the accepted case for about four
  // times the text.
  EXPECT_EQ(DecodeConfig(doc(400, 400), got).message(),
            "yaml: document contains excessive aliasing");
  EXPECT_EQ(got.port, 8080);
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
      {"address: 10.0.0.1\n<<: 5\n",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!int `5` into mapping or sequence of "
       "mappings"},
      {"address: 10.0.0.1\n<<: ~\n",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!null into mapping or sequence of "
       "mappings"},
      {"a: &a {address: 10.0.0.1}\n<<: [*a, x]\n",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!str `x` into mapping"},
      {"a: &a {address: 10.0.0.1}\nlog: {<<: [*a, [1]]}\n",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!seq into mapping"},
      {"address: 10.0.0.1\nlog: &l {<<: *l}\n",
       "yaml: unmarshal errors: line 2: mapping merges into itself"},
      {"address: 10.0.0.1\nlog: &l\n  <<: {<<: *l}\n",
       "yaml: unmarshal errors: line 2: mapping merges into itself"},
      {"a: &a {port: x}\n<<: [*a, 1]\n",
       "yaml: unmarshal errors: line 2: cannot unmarshal !!int `1` into mapping"},
      {"a: &a {port: x}\n<<: *a\n",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!str `x` into int64"},
  };
  for (const auto& c : cases) {
    Config got = DefaultConfig();
    Error err = DecodeConfig(c.yaml, got);
    EXPECT_EQ(err.message(), c.message) << c.yaml;
    // Several rows set a valid address ahead of the bad value, so this fails if values are stored
    // before the whole document has been accepted.
    EXPECT_EQ(got.address, "127.0.0.1");
    EXPECT_EQ(got.port, 8080);
    EXPECT_EQ(got.logging, DefaultConfig().logging);
  }
}

TEST(DecodeSettingsTest, Yaml11Booleans) {
  struct Case {
    std::string value;
    // The first flag says whether the word is accepted, the second what it means. Accepted
    // spellings are lower case, capitalised or all upper case, so "tRUE" is refused, as are 1 and
    // the quoted "true", which is a string. An empty value or "~" is null and gives false.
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
    // The flag starts as the opposite of the expected value, so a decoder that never stored it
    // could not pass.
    Settings s{"keep", !c.want};
    Error err = DecodeSettings("scrape_uri: http://x/m\ninsecure: " + c.value + "\n", s);
    EXPECT_EQ(err.ok(), c.ok) << c.value << " " << err.message();
    if (c.ok) {
      EXPECT_EQ(s.insecure, c.want) << c.value;
      EXPECT_EQ(s.scrape_uri, "http://x/m");
    } else {
      EXPECT_EQ(s.scrape_uri, "keep") << "unchanged on error";
    }
  }
}

TEST(UnpackTest, FileCases) {
  TempDir dir;
  // The port belongs to the other decoder and is passed over here without an error.
  dir.WriteFile("good.yaml", "scrape_uri: https://h/m\ninsecure: on\nport: 1\n");
  // A file with no content, or with comments alone, is reported as "EOF", although DecodeConfig
  // accepts the same text and keeps the defaults.
  dir.WriteFile("empty.yaml", "");
  dir.WriteFile("comments.yaml", "# nothing here\n\n");
  dir.WriteFile("bad.yaml", "insecure: maybe\n");
  struct Case {
    std::string path, error, log;
    // Where the error is not empty, these are the starting values again. A missing file is no
    // error: Unpack logs that it uses the defaults, returns success and leaves the settings alone.
    // A directory can be opened but not read, so it comes back as an error with nothing logged.
    Settings want;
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
    // A new capture for each row, made before Unpack, keeps one row's lines out of the next row's
    // comparison.
    LogCapture log;
    Settings s{"x", false};
    Error err = Unpack(s, c.path);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.error) << c.path;
    EXPECT_EQ(log.text(), c.log) << c.path;
    EXPECT_EQ(s.scrape_uri, c.want.scrape_uri) << c.path;
    EXPECT_EQ(s.insecure, c.want.insecure) << c.path;
  }
}

TEST(UnpackTest, FileThatExistsButCannotBeOpened) {
  // A socket has a status but open(2) refuses it, whoever runs the test.
  TempDir dir;
  const std::string path = dir.Join("sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroing the whole address also supplies the null byte that ends the path, since the copy below
  // does not write one.
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that at least one zero byte is left after the path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  // Binding is what creates the socket's entry in the directory; nothing needs to listen on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  LogCapture log;
  Settings s;
  Error err = Unpack(s, path);
  ::close(fd);
  // Unlike a missing file, this failure is both returned and logged, and the line about using the
  // default config does not follow.
  EXPECT_EQ(err.message(), "open " + path + ": no such device or address");
  EXPECT_EQ(log.text(), "level=error msg=\"Failed to open config file: open " + path +
                            ": no such device or address\"\n");
}

}  // namespace
}  // namespace spacetally::config
