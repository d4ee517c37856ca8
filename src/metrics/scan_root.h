// The directory a collector scans and the names its paths are reported by.
//
// With "scan.root" (a host's tree mounted into a container at /host, say)
// the scan starts there, yet operators write and read host paths: "/usr" in
// "exclude", "deeper" and every path label means /host/usr to the scan.
// Everything between the two edges (the analysis, the watch index, the stall
// watchdog and their log lines) keeps the paths this process opens, which
// are the ones its mount table and its system calls know; only what comes
// in from the configuration and what goes out as a label is translated.
#pragma once

#include <string>
#include <string_view>

namespace spacetally::metrics {

// A value; constant after construction, so safe to share between threads.
class ScanRoot final {
 public:
  // "/", scanned and reported as it is: the service without "scan.root".
  ScanRoot() : dir_("/") {}
  // `dir` is scanned and its paths reported as they are: a prepared tree in
  // tests.
  explicit ScanRoot(std::string dir) : dir_(std::move(dir)) {}
  // `dir` (absolute) is scanned and reported as "/".
  static ScanRoot ShownAsSlash(std::string_view dir);

  // What the analysis opens.
  const std::string& dir() const { return dir_; }
  // A clean absolute path as the operator writes it, as the analysis
  // composes it: "/usr" is "/host/usr" below the root "/host".
  std::string Inside(std::string_view path) const;
  // A path the analysis composed below dir(), as the operator reads it:
  // "/host/usr" is "/usr", and the root itself "/". A view into `path`
  // (or a constant), so that a lookup per directory allocates nothing.
  std::string_view ShownView(std::string_view path) const;
  // The same as a label; `path` is moved through untouched without a root
  // shown as "/".
  std::string Shown(std::string path) const;

 private:
  std::string dir_;
  // What the analysis's paths carry in front of the operator's; empty when
  // they are the same.
  std::string prefix_;
};

}  // namespace spacetally::metrics
