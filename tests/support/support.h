// Test-only helpers: temporary folders, child processes, loopback HTTP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace spacetally::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir final {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Join(const std::string& rel) const;
  // Writes a file (creating parent folders).
  void WriteFile(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// The lines of an exposition body that belong to the disk usage families
// (without the exporter's own).
std::string DiskPart(const std::string& body);
// The disk usage samples of a text body, as "family path" -> value.
std::map<std::string, double> DiskSamples(const std::string& body);
// Removes a tree without recursion depth limits (restores permissions first).
void RemoveTree(const std::string& path);

// A loopback TCP port that was free a moment ago.
int FreePort();

// Waiting with a deadline for what another thread or process does and
// offers nothing to wait on: asks `done()` again every `every` until it is
// true or `timeout` has passed. True when it became true.
bool PollUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20),
               std::chrono::milliseconds every = std::chrono::milliseconds(10));
// The same for text being written (a log line, a console message): reads
// `read()` again until it holds `text`.
bool WaitForText(const std::function<std::string()>& read, std::string_view text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A child process with standard output and error captured to files.
class Process final {
 public:
  struct Options {
    std::vector<std::string> env;  // extra NAME=value entries
    std::string cwd;
    bool pty = false;  // run with a pseudo-terminal as stderr
  };
  Process(const std::string& binary, const std::vector<std::string>& args);
  Process(const std::string& binary, const std::vector<std::string>& args, const Options& options);
  ~Process();  // kills the child if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the exit; returns the exit status, 128+signal when killed, or
  // -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool Exited() const { return exited_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the captured stderr (or stdout) holds `text`.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForStdout(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void DrainTerminal();

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_path_;
  std::string err_path_;
  int pty_master_ = -1;
  TempDir dir_;
};

// A parsed HTTP response.
struct HttpResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;                                 // de-chunked
  std::string raw;                                  // bytes as received
  std::string Header(const std::string& lower_name) const;
  bool HasHeader(const std::string& lower_name) const;
};

// Sends raw request bytes to 127.0.0.1:port and reads until the server closes
// the connection (send "Connection: close" or use Get). Returns status 0 when
// nothing could be read.
HttpResponse RawHttp(int port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
// A request with the given method, target and extra header lines
// ("Name: value"), with Host and "Connection: close".
HttpResponse Http(int port, const std::string& method, const std::string& target,
                  const std::vector<std::string>& headers = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Parses response bytes (status line, headers, body with chunked decoding).
HttpResponse ParseHttpResponse(const std::string& raw, bool head_request = false);
// Waits until something accepts connections on the port.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A configuration file for the real binary: a free loopback port and the log
// in a fresh temporary folder, so a test never touches /var/log or a fixed
// port.
struct ServiceConfig {
  TempDir dir;
  int port = FreePort();
  std::string log_path = dir.Join("log/exporter.log");

  // Writes the file (log level `level`, then `extra_yaml`) and returns the
  // arguments "--config <file>" followed by `flags`.
  std::vector<std::string> Args(const std::string& extra_yaml = "",
                                std::vector<std::string> flags = {},
                                const std::string& level = "debug");
  std::string Log() const { return ReadFile(log_path); }
  // Waits until the log holds `text` (see WaitForText).
  bool WaitForLog(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
};

// A "scan:" section for ServiceConfig::Args that excludes every directory
// directly in "/": a scrape then lists "/" alone and answers at once, for
// tests about the front door rather than the scan.
std::string QuickScanYaml();

// Runs a shell command; returns its exit status and fills `output` with its
// standard output and error.
int RunCommand(const std::string& command, std::string* output = nullptr);

// Some checks need a process of their own: without privileges, under a low
// descriptor limit, in namespaces of its own. Their bodies are test cases
// named "<Suite>Child.DISABLED_<Name>", which CTest never registers and a
// plain run of the binary skips; a registered test runs them with
// RunChildCase.
//
// Runs the case `name` of this test binary in a fresh process (a fork alone
// would lack the threads that static initialisation started): `prepare` runs
// in the forked child before the exec and returns false when it cannot do
// its part; `env` is the child's whole environment. Returns the child's exit
// status: 0 when the case passed, kChildNotPrepared or kChildNotStarted, or
// -1 when it did not exit.
inline constexpr int kChildNotPrepared = 90;
inline constexpr int kChildNotStarted = 91;
int RunChildCase(const std::string& name, const std::vector<std::string>& env,
                 const std::function<bool()>& prepare);

}  // namespace spacetally::testing
