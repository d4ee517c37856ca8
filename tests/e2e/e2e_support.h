// Helpers shared by the end-to-end tests: the real exporter started from its
// binary, a disk usage fixture two levels below "/", an independent
// computation of the usage the exporter must report, and a client for the
// Prometheus HTTP API.
#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "support.h"

namespace spacetally::testing {

// The exporter binary listening on a free loopback port, configured through a
// file in its own temporary folder, logging into that folder. Killed when
// destroyed. Not thread-safe.
class Exporter final {
 public:
  // Starts the binary, with `extra_yaml` appended to its configuration file;
  // `ok()` tells whether it accepted connections in time.
  explicit Exporter(const std::string& extra_yaml = "");
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string log_path() const { return dir_.Join("log/exporter.log"); }
  Process& process() { return *process_; }

 private:
  TempDir dir_;
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<Process> process_;
};

// A tree made for the test directly in /tmp, so that the folder itself is at
// depth 2 ("/tmp/spacetally-e2e-XXXXXX"), holding the cases that tell
// allocated usage from other measures: small, large and sparse files, a hard
// link pair, a symbolic link to a large tree, a FIFO, empty and nested
// folders. Beside it sits a folder whose name is not valid UTF-8, which the
// exporter must leave out of its report without failing the scrape. Both are
// removed when the object is destroyed.
class UsageFixture final {
 public:
  UsageFixture();
  ~UsageFixture();
  UsageFixture(const UsageFixture&) = delete;
  UsageFixture& operator=(const UsageFixture&) = delete;

  const std::string& path() const { return path_; }
  const std::string& invalid_utf8_path() const { return invalid_path_; }

 private:
  std::string path_;
  std::string invalid_path_;
};

// The usage of `path` by the exporter's rules, computed without any of its
// code: st_blocks × 512 for a non-directory, 4096 plus the children for a
// directory, symbolic links not followed, and a file with several links
// counted only the first time its (device, inode) is met in `seen`.
int64_t ExpectedUsage(const std::string& path, std::set<std::pair<dev_t, ino_t>>* seen);

// Names in a directory, without "." and "..".
std::set<std::string> ListDir(const std::string& path);

// Percent-encodes every byte outside the unreserved set of RFC 3986.
std::string UrlEncode(const std::string& text);

// GET on 127.0.0.1:port; the body parsed as JSON, or null when the status is
// not 200 or the body does not parse.
boost::json::value GetJson(int port, const std::string& target);

}  // namespace spacetally::testing
