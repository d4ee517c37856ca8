#include "metrics/scan_root.h"

#include "base/path.h"

namespace spacetally::metrics {

ScanRoot ScanRoot::ShownAsSlash(std::string_view dir) {
  // Clean, so that the prefix ends where the paths below it have their "/".
  ScanRoot root(CleanPath(dir));
  if (root.dir_ != "/") root.prefix_ = root.dir_;
  return root;
}

std::string ScanRoot::Inside(std::string_view path) const {
  if (prefix_.empty()) return std::string(path);
  if (path == "/") return prefix_;
  return prefix_ + std::string(path);
}

std::string_view ScanRoot::ShownView(std::string_view path) const {
  if (prefix_.empty()) return path;
  // Every path of an analysis starts with its root; its children follow a
  // "/" that the prefix does not hold.
  if (path.size() <= prefix_.size()) return "/";
  return path.substr(prefix_.size());
}

std::string ScanRoot::Shown(std::string path) const {
  if (prefix_.empty()) return path;
  return std::string(ShownView(path));
}

}  // namespace spacetally::metrics
