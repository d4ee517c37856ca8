// The two phases of the log as the operator meets them: console lines until
// the log set-up, then only the log file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace spacetally::testing {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A configuration with the log in `dir`/logs and the given level and size.
std::string WriteConfig(const TempDir& dir, int port, const std::string& level,
                        const std::string& max_size) {
  dir.WriteFile("spacetally.yaml",
                "log:\n"
                "  level: " +
                    level +
                    "\n"
                    "  log_path: " +
                    dir.Join("logs/exporter.log") +
                    "\n"
                    "  max_size: " +
                    max_size +
                    "\n"
                    "address: 127.0.0.1\n"
                    "port: " +
                    std::to_string(port) + "\n");
  return dir.Join("spacetally.yaml");
}

TEST(LogPhasesTest, FileLogTakesOverFromTheConsole) {
  TempDir dir;
  int port = FreePort();
  std::string config = WriteConfig(dir, port, "warning", "10MB");
  Process p(SPACETALLY_BINARY, {"--config", config});
  ASSERT_TRUE(WaitForPort(port)) << p.Stderr();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Stderr();

  // The level name is unknown, so its two complaints open the file.
  std::vector<std::string> lines = Lines(ReadFile(dir.Join("logs/exporter.log")));
  ASSERT_GE(lines.size(), 2u);
  const std::string head =
      R"(\[WARNING\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)  \[/\S+/src/logger/logger\.cpp:\d+\]:  )";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(head + R"(unknown log level: warning, use default level: warn)")))
      << lines[0];
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(head + R"(support level is \[debug,info,warn\])")))
      << lines[1];

  // The console keeps only the start-up lines, all in the key=value form.
  std::string err = p.Stderr();
  EXPECT_TRUE(err.starts_with("level=info msg=\"spacetally version: 1.0.0\\n\"\n")) << err;
  for (const std::string& line : Lines(err)) EXPECT_TRUE(line.starts_with("level=")) << line;
  EXPECT_EQ(err.find("unknown log level"), std::string::npos) << err;
  EXPECT_EQ(err.find("Shutting down"), std::string::npos) << err;
}

TEST(LogPhasesTest, UnparsableSizeEndsTheStartOnTheConsole) {
  TempDir dir;
  std::string config = WriteConfig(dir, FreePort(), "debug", "5XB");
  Process p(SPACETALLY_BINARY, {"--config", config});
  ASSERT_EQ(p.Wait(), 1) << p.Stderr();
  EXPECT_NE(
      p.Stderr().find("level=error msg=\"Parsing log size failed: unhandled size name: xb\"\n"),
      std::string::npos)
      << p.Stderr();
  EXPECT_FALSE(::access(dir.Join("logs").c_str(), F_OK) == 0) << "no log set up";
}

// On a terminal the start-up log is coloured and aligned, and its lines lose
// their own line feed (the terminal adds a carriage return to each).
TEST(LogPhasesTest, TerminalFormOnAPseudoTerminal) {
  TempDir dir;
  std::string config = WriteConfig(dir, FreePort(), "debug", "5XB");
  Process::Options options;
  options.pty = true;
  Process p(SPACETALLY_BINARY, {"--config", config}, options);
  ASSERT_EQ(p.Wait(), 1);
  const std::string version =
      "\x1b[36mINFO\x1b[0m spacetally version: 1.0.0" + std::string(19, ' ') + " \r\n";
  const std::string failure =
      "\x1b[31mERRO\x1b[0m Parsing log size failed: unhandled size name: xb \r\n";
  EXPECT_TRUE(p.WaitForStderr(failure, std::chrono::seconds(5))) << p.Stderr();
  EXPECT_TRUE(p.Stderr().starts_with(version)) << p.Stderr();
}

}  // namespace
}  // namespace spacetally::testing
