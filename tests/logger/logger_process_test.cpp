// The two phases of the log as the operator meets them: console lines until
// the log set-up, then only the log file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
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

// The exporter with its standard error on `stderr_fd` (and nothing else of
// the test's); killed and reaped when destroyed if still running.
class ChildOnStderr final {
 public:
  ChildOnStderr(const std::string& config, int stderr_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    std::string binary = SPACETALLY_BINARY;
    std::string flag = "--config";
    std::string value = config;
    char* argv[] = {binary.data(), flag.data(), value.data(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildOnStderr() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildOnStderr(const ChildOnStderr&) = delete;
  ChildOnStderr& operator=(const ChildOnStderr&) = delete;

  bool ok() const { return pid_ > 0; }
  // Stops it with SIGTERM; its exit status, or -1 when it did not end in time.
  int Stop() {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Everything readable from `fd` until its writers have all closed it.
std::string ReadToEnd(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// log.log_path naming the process's own standard error: under systemd that
// is a stream socket to the journal, which the unit's log then shows. Every
// line reaches it, and with a size limit that any line passes nothing is
// ever rotated, whatever standard error is.
TEST(LogPhasesTest, LogPathOnStandardErrorReachesItAndNeverRotates) {
  const struct Case {
    const char* name;
    const char* log_path;
    enum { kSocket, kPipe, kFile } kind;
  } cases[] = {
      {"the journal's stream socket", "/dev/stderr", Case::kSocket},
      {"a pipe", "/dev/stderr", Case::kPipe},
      // A regular file by another name of the same descriptor: a rotation
      // would rename the name itself (for /dev/stderr, the link in /dev).
      {"a regular file", "/proc/self/fd/2", Case::kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const int port = FreePort();
    dir.WriteFile("spacetally.yaml",
                  std::string("log:\n  level: debug\n  log_path: ") + c.log_path +
                      "\n  max_size: 1B\naddress: 127.0.0.1\nport: " + std::to_string(port) + "\n");
    int fds[2] = {-1, -1};
    if (c.kind == Case::kSocket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else if (c.kind == Case::kPipe) {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    } else {
      fds[1] = ::open(dir.Join("stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      ASSERT_GE(fds[1], 0);
    }
    UniqueFd reader(fds[0]);
    UniqueFd writer(fds[1]);
    std::string text;
    {
      ChildOnStderr child(dir.Join("spacetally.yaml"), writer.get());
      ASSERT_TRUE(child.ok());
      writer.reset();  // the child holds the only writing end now
      ASSERT_TRUE(WaitForPort(port));
      EXPECT_EQ(child.Stop(), 0);
    }
    text = c.kind == Case::kFile ? ReadFile(dir.Join("stderr")) : ReadToEnd(reader.get());

    // The start-up lines, then the log's own form down to its last line.
    EXPECT_NE(text.find("level=info msg=\"CommonConfig file loaded\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("]:  service received signal: terminated\n"), std::string::npos) << text;
    EXPECT_NE(text.find("]:  Exit exporter server completed\n"), std::string::npos) << text;
    // No failure to open, rename or write the log was reported.
    for (const char* failure : {"open ", "rename ", "write "}) {
      EXPECT_EQ(text.find(failure), std::string::npos) << failure << "\n" << text;
    }
    struct stat st;
    ASSERT_EQ(::lstat("/dev/stderr", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "/dev/stderr was replaced";
    EXPECT_NE(::access("/dev/stderr.1", F_OK), 0) << "/dev/stderr was rotated";
  }
}

}  // namespace
}  // namespace spacetally::testing
