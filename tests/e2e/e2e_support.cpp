#include "e2e_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

// Boost.JSON's compiled part, built once for this test program.
#include <boost/json/src.hpp>

namespace spacetally::testing {
namespace {

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Writes `size` bytes of data (or, with `sparse`, a hole of `size` bytes with
// one byte at its end) and flushes it, so that the allocation the exporter
// sees later is the one measured now.
void MakeFile(const std::string& path, size_t size, bool sparse = false) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Check(fd >= 0, "open " + path);
  if (sparse) {
    Check(::pwrite(fd, "x", 1, static_cast<off_t>(size)) == 1, "pwrite " + path);
  } else {
    std::vector<char> data(size, 'x');
    Check(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()),
          "write " + path);
  }
  Check(::fsync(fd) == 0, "fsync " + path);
  ::close(fd);
}

}  // namespace

Exporter::Exporter(const std::string& extra_yaml) : port_(FreePort()) {
  const std::string config = dir_.Join("spacetally.yaml");
  dir_.WriteFile("spacetally.yaml",
                 "log:\n"
                 "  level: info\n"
                 "  log_path: " +
                     log_path() +
                     "\n"
                     "address: 127.0.0.1\n"
                     "port: " +
                     std::to_string(port_) +
                     "\n"
                     "metricsPath: /metrics\n" +
                     extra_yaml);
  process_ =
      std::make_unique<Process>(SPACETALLY_BINARY, std::vector<std::string>{"--config", config});
  ok_ = WaitForPort(port_);
}

UsageFixture::UsageFixture() {
  char tmpl[] = "/tmp/spacetally-e2e-XXXXXX";
  Check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
  path_ = tmpl;
  const std::string p = path_ + "/";
  MakeFile(p + "small", 100);
  MakeFile(p + "big", (1 << 20) + 1);
  MakeFile(p + "sparse", 64 << 20, /*sparse=*/true);
  MakeFile(p + "data", 200 << 10);
  Check(::mkdir((p + "empty").c_str(), 0755) == 0, "mkdir empty");
  Check(::mkdir((p + "sub").c_str(), 0755) == 0, "mkdir sub");
  Check(::mkdir((p + "sub/deeper").c_str(), 0700) == 0, "mkdir sub/deeper");
  MakeFile(p + "sub/deeper/file", 5000);
  // Both names of the pair sit inside the fixture, so its total has to count
  // the file once whichever name the scan meets first.
  Check(::link((p + "data").c_str(), (p + "sub/data-link").c_str()) == 0, "link");
  // A scan that follows this link, or opens this FIFO, is wrong or stuck.
  Check(::symlink("/usr", (p + "usr-link").c_str()) == 0, "symlink");
  Check(::mkfifo((p + "sub/fifo").c_str(), 0600) == 0, "mkfifo");

  invalid_path_ = path_ + "-\xff\xfe";
  Check(::mkdir(invalid_path_.c_str(), 0755) == 0, "mkdir invalid UTF-8");
  MakeFile(invalid_path_ + "/file", 3000);
}

UsageFixture::~UsageFixture() {
  RemoveTree(path_);
  RemoveTree(invalid_path_);
}

int64_t ExpectedUsage(const std::string& path, std::set<std::pair<dev_t, ino_t>>* seen) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) {
    if (st.st_nlink > 1 && !seen->emplace(st.st_dev, st.st_ino).second) return 0;
    return static_cast<int64_t>(st.st_blocks) * 512;
  }
  int64_t total = 4096;
  for (const std::string& name : ListDir(path)) total += ExpectedUsage(path + "/" + name, seen);
  return total;
}

std::set<std::string> ListDir(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(dir);
  return names;
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

boost::json::value GetJson(int port, const std::string& target) {
  HttpResponse r = Http(port, "GET", target, {}, std::chrono::seconds(10));
  if (r.status != 200) return nullptr;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  if (ec) return nullptr;
  return v;
}

}  // namespace spacetally::testing
