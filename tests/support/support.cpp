/*
 * Gives the tests temporary folders, child processes, polling waits and a small loopback HTTP
 * client. Waits for text and ports go through PollUntil, while Process::Wait and RawHttp keep
 * deadlines of their own. A Process sends its child's output to files in its own TempDir, and
 * waiting for output means reading such a file again on each poll. Http builds a request, RawHttp
 * exchanges the bytes and ParseHttpResponse takes the reply apart.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace spacetally::testing {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Makes each prefix in turn: for /tmp/a/b it tries /tmp, /tmp/a and, once find returns npos and
// substr yields the whole string, /tmp/a/b. A prefix that exists already fails with EEXIST, which
// is passed over like other errors.
void MkdirP(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    ::mkdir(path.substr(0, pos).c_str(), 0755);
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/spacetally-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable copy with its terminating null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::Join(const std::string& rel) const { return path_ + "/" + rel; }

void TempDir::WriteFile(const std::string& rel, const std::string& content) const {
  std::string full = Join(rel);
  auto slash = full.rfind('/');
  MkdirP(full.substr(0, slash));
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as an empty string, so a wait may begin before the file
// exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, double> DiskSamples(const std::string& body) {
  std::map<std::string, double> out;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("disk_usage_")) continue;
    const size_t open = line.find("{path=\"");
    const size_t close = line.find("\"} ");
    if (open == std::string::npos || close == std::string::npos) continue;
    // The 7 skips {path=" and the 3 skips the closing quote, brace and space:
    // disk_usage_x{path="/a"} 5 becomes the key "disk_usage_x /a" with the value 5. A repeated key
    // keeps its last value.
    out[line.substr(0, open) + " " + line.substr(open + 7, close - open - 7)] =
        std::strtod(line.c_str() + close + 3, nullptr);
  }
  return out;
}

std::string DiskPart(const std::string& body) {
  std::string out;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    // Looks for the name anywhere in the line, so HELP and TYPE comments of these families are
    // kept too, which DiskSamples drops.
    if (line.find("disk_usage_") != std::string::npos) out += line + "\n";
  }
  return out;
}

void RemoveTree(const std::string& path) {
  // GNU chmod and rm walk with fts, which handles trees far deeper than the
  // stack would allow a recursive walk; chmod first so unreadable test
  // folders can be removed without root.
  for (std::vector<std::string> cmd : {std::vector<std::string>{"chmod", "-R", "u+rwX", "--", path},
                                       std::vector<std::string>{"rm", "-rf", "--", path}}) {
    // The arguments reach the program without a shell, so odd characters in the path need no
    // quoting. Each command is waited for, so chmod has finished before rm starts.
    std::vector<char*> argv;
    for (auto& a : cmd) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
      int status;
      ::waitpid(pid, &status, 0);
    }
  }
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so nothing reserves the port for the caller.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

Process::Process(const std::string& binary, const std::vector<std::string>& args)
    : Process(binary, args, Options{}) {}

Process::Process(const std::string& binary, const std::vector<std::string>& args,
                 const Options& options) {
  out_path_ = dir_.Join("stdout");
  err_path_ = dir_.Join("stderr");
  // The descriptors are close-on-exec but the copies dup2 makes are not, so the new program holds
  // these files only as its standard streams.
  int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int slave = -1;
  if (options.pty) {
    if (::openpty(&pty_master_, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
  }
  // The argument and environment arrays are built before the fork: the child of a threaded process
  // may make only async-signal-safe calls until it execs, which rules out allocating.
  std::vector<std::string> argv_s;
  argv_s.push_back(binary);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  for (const auto& e : options.env) env_s.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  // The child leads a process group of its own, so a Ctrl-C sent to the test runner's group does
  // not reach it.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out_fd, 1);
    ::dup2(options.pty ? slave : err_fd, 2);
    // A failed chdir ends the child with 126 and a failed exec with 127; Wait returns these like
    // the program's own exit status.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
    // Tests may run with signals blocked or ignored by the runner.
    sigset_t none;
    // The signal mask and ignored signals are inherited across exec, so the reset has to come
    // before it.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  if (slave >= 0) ::close(slave);
}

Process::~Process() {
  // After Wait has reaped the child its pid may belong to another process, so it must not be
  // signalled again. The capture files go later, with dir_.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  if (pty_master_ >= 0) ::close(pty_master_);
}

void Process::Signal(int sig) const { ::kill(pid_, sig); }

void Process::DrainTerminal() {
  if (pty_master_ < 0) return;
  // Copy what the child wrote to its terminal into the stderr file, so the
  // child never blocks on a full terminal and tests read one place.
  char buf[4096];
  ::fcntl(pty_master_, F_SETFL, O_NONBLOCK);
  ssize_t n;
  // Being non-blocking, the read ends the loop when the terminal is empty as well as when the
  // child has closed its end.
  while ((n = ::read(pty_master_, buf, sizeof buf)) > 0) {
    std::ofstream(err_path_, std::ios::app | std::ios::binary).write(buf, n);
  }
}

// Drains on every turn, since a child stuck on a full terminal would never exit. A timeout leaves
// the child running, so Wait can be called again; after an exit, later calls decode the stored
// status_. An exit with 3 gives 3, a death by SIGKILL (9) gives 137.
int Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    DrainTerminal();
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForText(
      [this] {
        // With a pseudo-terminal the stderr file grows only when drained; Stderr() alone returns
        // what earlier drains copied.
        DrainTerminal();
        return Stderr();
      },
      text, timeout);
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForText([this] { return Stdout(); }, text, timeout);
}

// Asks done() before looking at the clock, so it runs at least once even with a zero timeout. The
// deadline is checked only between calls, so a slow done() can overrun it.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

bool WaitForText(const std::function<std::string()>& read, std::string_view text,
                 std::chrono::milliseconds timeout) {
  return PollUntil([&] { return read().find(text) != std::string::npos; }, timeout);
}

// The name must be given in lower case, as ParseHttpResponse stores it. A missing header and an
// empty one both give an empty string; HasHeader tells them apart.
std::string HttpResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

bool HttpResponse::HasHeader(const std::string& lower_name) const {
  return headers.count(lower_name) > 0;
}

HttpResponse ParseHttpResponse(const std::string& raw, bool head_request) {
  HttpResponse r;
  r.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  // Without the blank line that ends the headers, only raw is filled and status stays 0.
  if (end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code starts at index 9, so 12 characters are the fewest that hold it.
  if (line.size() >= 12) r.status = std::atoi(line.substr(9, 3).c_str());
  bool chunked = false;
  while (std::getline(head, line)) {
    // getline removes only the line feed, so the carriage return is still there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos)
      chunked = true;
    r.headers.emplace(name, value);
  }
  std::string body = raw.substr(end + 4);
  // A reply to HEAD may announce a Content-Length although no body follows, so the body stays
  // empty.
  if (head_request) return r;
  if (!chunked) {
    auto cl = r.headers.find("content-length");
    // substr drops bytes beyond the announced length and accepts fewer, so a truncated body shows
    // as a short one.
    if (cl != r.headers.end()) body = body.substr(0, std::stoul(cl->second));
    r.body = body;
    return r;
  }
  // Each turn reads a hexadecimal size, appends that many bytes and steps over the line end behind
  // them. With "5\r\nhello\r\n0\r\n", eol is 1, the data starts at 3 and pos moves to 10, where
  // the size 0 ends the loop. A chunk cut short keeps the bytes that arrived.
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    r.body.append(body, eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return r;
}

HttpResponse RawHttp(int port, const std::string& request, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // The server may close before it has read the whole request. MSG_NOSIGNAL makes that an error
    // instead of a SIGPIPE that would end the test binary, and a reply already sent can still be
    // read below.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (true) {
    // The time left is worked out anew before each poll, so the timeout bounds the whole read and
    // not each wait. When it runs out, the bytes received so far are still parsed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The reply does not say which method it answers, so this is taken from the request.
  bool head = request.rfind("HEAD ", 0) == 0;
  return ParseHttpResponse(raw, head);
}

HttpResponse Http(int port, const std::string& method, const std::string& target,
                  const std::vector<std::string>& headers, std::chrono::milliseconds timeout) {
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // RawHttp reads until the peer closes; on a connection kept open it would sit out its whole
  // timeout.
  req += "Connection: close\r\n\r\n";
  return RawHttp(port, req, timeout);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return PollUntil(
      [port] {
        // Each try takes a new socket, as one whose connect failed is not portably reusable. The
        // try that succeeds is a real connection, which the server sees closed without a request.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
        return rc == 0;
      },
      timeout, std::chrono::milliseconds(20));
}

std::vector<std::string> ServiceConfig::Args(const std::string& extra_yaml,
                                             std::vector<std::string> flags,
                                             const std::string& level) {
  // extra_yaml follows the log section directly, so text at the left margin opens a new top-level
  // section, as QuickScanYaml's does. A second call overwrites the file.
  dir.WriteFile("spacetally.yaml", "port: " + std::to_string(port) + "\nlog:\n  level: " + level +
                                       "\n  log_path: " + log_path + "\n" + extra_yaml);
  flags.insert(flags.begin(), {"--config", dir.Join("spacetally.yaml")});
  return flags;
}

bool ServiceConfig::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitForText([this] { return Log(); }, text, timeout);
}

std::string QuickScanYaml() {
  std::string yaml = "scan:\n  exclude:\n";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/", ec)) {
    // is_directory follows links, so a /bin that links to usr/bin would count as a directory
    // without the second test.
    if (e.is_directory(ec) && !e.is_symlink(ec)) yaml += "    - " + e.path().string() + "\n";
  }
  return yaml;
}

int RunCommand(const std::string& command, std::string* output) {
  // popen captures standard output alone, hence the redirection of standard error into it.
  std::string cmd = command + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (output) *output = out;
  // The result -1 stands for a command ended by a signal as well as for a popen that failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunChildCase(const std::string& name, const std::vector<std::string>& env,
                 const std::function<bool()>& prepare) {
  // Opened before the child gives anything up: fexecve needs no search
  // permission on the folders above the binary.
  int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (self < 0) return kChildNotStarted;
  std::string filter = "--gtest_filter=" + name;
  // The case is named DISABLED_, so the filter alone would not run it; the flag lifts that and the
  // filter keeps the other cases out.
  std::vector<std::string> args = {"child", "--gtest_also_run_disabled_tests", filter};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child writes to the same standard output, so flushing first puts the parent's buffered
  // text ahead of the child's.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // prepare runs between fork and exec, so it should keep to async-signal-safe calls, as
    // PrivateTmp does. The namespaces it enters and the descriptors it leaves open without
    // close-on-exec carry over into the new program.
    if (!prepare()) _exit(kChildNotPrepared);
    ::fexecve(self, argv.data(), envp.data());
    _exit(kChildNotStarted);
  }
  ::close(self);
  if (pid < 0) return kChildNotStarted;
  int status = 0;
  // The wait has no timeout. A child killed by a signal gives -1 here, unlike in Process::Wait,
  // which returns 128 plus the signal.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace spacetally::testing
