/*
 * Checks the exact text that the file and console layouts produce, and where Init, LogOutput and
 * InitDefaultLog send log lines. The layout cases go through Format, which puts one fixed entry
 * through a layout, so only the level, message and fields vary. The logger cases install a
 * CaptureWriter on the stack with Init, log something, and read the lines back. The default logger
 * and the time zone belong to the whole process, so the cases put a known state back at their end:
 * InitDefaultLog for the logger, SetZone for the zone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture.h"
#include "logger/file_layout.h"
#include "logger/logger.h"

namespace spacetally::logger {
namespace {

using spacetally::testing::FdCapture;

// Copies each line, because the view passed to Write is only borrowed for the call. It reports the
// full size and an empty Error, so the logger sees a complete write. There is no lock: log from
// one thread only.
class CaptureWriter final : public Writer {
 public:
  std::pair<size_t, Error> Write(std::string_view line) override {
    lines.emplace_back(line);
    return {line.size(), Error()};
  }
  std::vector<std::string> lines;
};

// The time is rendered in the process's zone, so a caller whose layout prints it has to call
// SetZone first.
std::string Format(const Layout& layout, Level level, std::string_view message,
                   std::span<const Field> fields = {}) {
  Entry e;
  e.level = level;
  e.time = {1714557600, 500'000'000};  // 2024-05-01T10:00:00.5Z
  e.file = "/src/server/server.cpp";
  e.line = 57;
  e.fields = fields;
  e.message = message;
  std::string out;
  layout.Format(e, out);
  return out;
}

// Setting the variable alone is not enough: tzset makes the C library read TZ again.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

TEST(FileLayoutTest, FillsTheTemplateOnce) {
  SetZone("UTC0");
  auto layout = NewFileLayout();
  // Each field is written as "name=value" with a space after it, then comes one more space and the
  // message. Without fields that leaves two spaces after the colon: this one and the separator.
  const std::string head = "2024-05-01T10:00:00.5Z  [/src/server/server.cpp:57]: ";
  Field health[] = {{"method", std::string("GET")},
                    {"path", std::string("/healthz")},
                    {"error", Error("write: broken pipe")}};
  Field kinds[] = {{"ok", true}, {"n", int64_t{-42}}, {"off", false}};
  // The rows also pin that placeholders inside a message stay as they are, and that a message
  // ending in a line feed still gets the layout's own, so two come out.
  struct Case {
    Level level;
    std::string message;
    std::span<const Field> fields;
    std::string want;
  } cases[] = {
      {Level::kInfo,
       "Server is running on 127.0.0.1:8080",
       {},
       "[INFO] " + head + " Server is running on 127.0.0.1:8080\n"},
      {Level::kWarning, "w", {}, "[WARNING] " + head + " w\n"},
      {Level::kError, "e", {}, "[ERROR] " + head + " e\n"},
      {Level::kDebug, "d", {}, "[DEBUG] " + head + " d\n"},
      // The error value is carried but never shown.
      {Level::kError, "Failed to write healthz response to client", health,
       "[ERROR] " + head +
           "method=GET path=/healthz  Failed to write healthz response to client\n"},
      {Level::kInfo, "m", kinds, "[INFO] " + head + "ok=true n=-42 off=false  m\n"},
      {Level::kInfo, "ends in a line feed\n", {}, "[INFO] " + head + " ends in a line feed\n\n"},
      {Level::kInfo,
       "%time% %extends% %message% %levelname%",
       {},
       "[INFO] " + head + " %time% %extends% %message% %levelname%\n"},
      {Level::kInfo, "", {}, "[INFO] " + head + " \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(*layout, c.level, c.message, c.fields), c.want);
}

TEST(FileLayoutTest, TimeIsLocalRfc3339WithTrimmedFraction) {
  // POSIX zone strings count hours west of Greenwich as positive, so "CEST-2" is +02:00 and
  // "NST3:30" turns 10:00 into 06:30 at -03:30. Trailing zeros of the fraction go, and the point
  // with them when nothing is left: 1'000 ns gives .000001.
  struct Case {
    const char* tz;
    Timespec t;
    std::string want;
  } cases[] = {
      {"UTC0", {1714557600, 0}, "2024-05-01T10:00:00Z"},
      {"UTC0", {1714557600, 500'000'000}, "2024-05-01T10:00:00.5Z"},
      {"UTC0", {1714557600, 123'456'789}, "2024-05-01T10:00:00.123456789Z"},
      {"UTC0", {1714557600, 1'000}, "2024-05-01T10:00:00.000001Z"},
      {"CEST-2", {1714557600, 0}, "2024-05-01T12:00:00+02:00"},
      {"NST3:30", {1714557600, 10}, "2024-05-01T06:30:00.00000001-03:30"},
      {"LMT0:00:30", {1714557600, 0}, "2024-05-01T09:59:30+00:00"},  // sub-minute offset
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(FormatRfc3339Nano(c.t), c.want) << c.tz;
  }
  // The zone would otherwise stay at the last row's for the tests that follow in this process.
  SetZone("UTC0");
}

// A message made of letters, digits and a few marks stays bare; a space, quote, control character
// or non-ASCII letter puts it in quotes. Quotes, backslashes, tabs and line feeds are escaped,
// while UTF-8 bytes pass unchanged. An empty message drops the msg key altogether.
TEST(ConsoleLayoutTest, PlainKeyValueLines) {
  auto layout = NewConsoleLayout(false);
  struct Case {
    Level level;
    std::string message, want;
  } cases[] = {
      {Level::kInfo, "spacetally version: 1.0.0\n",
       "level=info msg=\"spacetally version: 1.0.0\\n\"\n"},
      {Level::kWarning, "a-b.c/d_e^f+g@h9", "level=warning msg=a-b.c/d_e^f+g@h9\n"},
      {Level::kError, "say \"hi\"\t\\", "level=error msg=\"say \\\"hi\\\"\\t\\\\\"\n"},
      {Level::kDebug, "caf\xc3\xa9", "level=debug msg=\"caf\xc3\xa9\"\n"},
      {Level::kError, "", "level=error\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(*layout, c.level, c.message), c.want);
}

// The message loses one trailing line feed, is padded to 44 columns, and is followed by a space
// and a line feed. For "d\n\n" one line feed remains and takes a column, so 42 spaces follow.
TEST(ConsoleLayoutTest, TerminalLines) {
  auto layout = NewConsoleLayout(true);
  const std::string version = "spacetally version: 1.0.0";  // 25 characters
  // Longer than the 44 columns, so it must come out uncut and without padding.
  const std::string long_text(50, 'x');
  struct Case {
    Level level;
    std::string message, want;
  } cases[] = {
      {Level::kInfo, version + "\n",
       "\x1b[36mINFO\x1b[0m " + version + std::string(44 - 25, ' ') + " \n"},
      {Level::kError, "e", "\x1b[31mERRO\x1b[0m e" + std::string(43, ' ') + " \n"},
      {Level::kWarning, "w", "\x1b[33mWARN\x1b[0m w" + std::string(43, ' ') + " \n"},
      {Level::kDebug, "d\n\n", "\x1b[37mDEBU\x1b[0m d\n" + std::string(42, ' ') + " \n"},
      {Level::kInfo, long_text, "\x1b[36mINFO\x1b[0m " + long_text + " \n"},
      // Columns are characters: "é" is two bytes, one column; a stray byte
      // takes one column of its own.
      {Level::kInfo, "caf\xc3\xa9\xff",
       "\x1b[36mINFO\x1b[0m caf\xc3\xa9\xff" + std::string(39, ' ') + " \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(*layout, c.level, c.message), c.want);
}

// Init switches output before it complains, so the complaint about the
// level name is already a file line.
TEST(InitTest, LevelNames) {
  // Names match without regard to case, but only debug, info and warn count; everything else,
  // "warning" and "error" included, falls back to the warning level.
  struct Case {
    std::string name;
    Level want;
    std::string complaint;  // the lower-cased name in the warning, if any
  } cases[] = {
      {"info", Level::kInfo, ""},          {"WARN", Level::kWarning, ""},
      {"Debug", Level::kDebug, ""},        {"warning", Level::kWarning, "warning"},
      {"ERROR", Level::kWarning, "error"}, {"", Level::kWarning, ""},
  };
  for (const auto& c : cases) {
    CaptureWriter file;
    Init(&file, c.name);
    EXPECT_EQ(Default().threshold(), c.want) << c.name;
    // An empty complaint cannot mark the accepted names, because the row with the empty name has
    // one too and still expects both warning lines.
    bool known = c.name == "info" || c.name == "WARN" || c.name == "Debug";
    if (known) {
      EXPECT_TRUE(file.lines.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(file.lines.size(), 2u) << c.name;
    EXPECT_TRUE(file.lines[0].starts_with("[WARNING] ")) << file.lines[0];
    EXPECT_TRUE(file.lines[0].ends_with("]:  unknown log level: " + c.complaint +
                                        ", use default level: warn\n"))
        << file.lines[0];
    // Init itself logs the complaint, so the reported caller is the logger's source and not this
    // test.
    EXPECT_NE(file.lines[0].find("logger.cpp:"), std::string::npos) << "caller reported";
    EXPECT_TRUE(file.lines[1].ends_with("]:  support level is [debug,info,warn]\n"));
  }
  // The loop's writers are gone by now, so the logger must stop pointing at the last one.
  InitDefaultLog();
}

TEST(InitTest, CallerIsTheLoggingStatement) {
  CaptureWriter file;
  Init(&file, "debug");
  // This has to stay directly above the Debugf call; a line put between them, even a comment,
  // makes the expected number wrong.
  int line = __LINE__ + 1;
  Debugf("answer {}", 42);
  Default().SetThreshold(Level::kError);
  Infof("below the threshold");
  ASSERT_EQ(file.lines.size(), 1u);
  EXPECT_NE(file.lines[0].find("  [" + std::string(__FILE__) + ":" + std::to_string(line) +
                               "]:  answer 42\n"),
            std::string::npos)
      << file.lines[0];
  InitDefaultLog();
}

TEST(LogOutputTest, StdoutVerbatimAndAnInfoLine) {
  CaptureWriter file;
  Init(&file, "debug");
  FdCapture out(STDOUT_FILENO);
  LogOutput("Shutting down server...");
  // Standard output is put back before the checks, so a failure message reaches the real stream.
  out.Restore();
  EXPECT_EQ(out.Text(), "Shutting down server...");
  ASSERT_EQ(file.lines.size(), 1u);
  EXPECT_TRUE(file.lines[0].starts_with("[INFO] "));
  EXPECT_TRUE(file.lines[0].ends_with("]:  Shutting down server...\n"));
  InitDefaultLog();
}

// The start-up log writes to standard error with the console layout.
TEST(InitDefaultLogTest, WritesPlainLinesToStderr) {
  InitDefaultLog();
  // Asked before the capture replaces the descriptor; on a terminal the start-up log uses the
  // coloured form, which this expectation does not fit.
  if (::isatty(STDERR_FILENO)) GTEST_SKIP() << "standard error is a terminal";
  FdCapture err(STDERR_FILENO);
  Infof("{} version: {}\n", "spacetally", "1.0.0");
  Debugf("below info");
  err.Restore();
  EXPECT_EQ(err.Text(), "level=info msg=\"spacetally version: 1.0.0\\n\"\n");
}

}  // namespace
}  // namespace spacetally::logger
