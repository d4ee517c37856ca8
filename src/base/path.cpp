#include "base/path.h"

namespace spacetally {
namespace {

// CleanPath's "..": removes the last element of `out`, except below `dotdot`,
// where a relative path keeps the ".." (and the run of them grows) and a rooted
// one drops it.
void BackUp(std::string& out, size_t& dotdot, bool rooted) {
  if (out.size() > dotdot) {
    size_t w = out.size() - 1;
    while (w > dotdot && out[w] != '/') --w;
    out.resize(w);
  } else if (!rooted) {
    if (!out.empty()) out.push_back('/');
    out += "..";
    dotdot = out.size();
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  if (rooted) out.push_back('/');
  // `dotdot` is the length of out below which ".." may not back up: the root,
  // or the leading run of ".." elements of a relative path.
  size_t dotdot = out.size();
  size_t r = rooted ? 1 : 0;
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      BackUp(out, dotdot, rooted);
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out = path[0] == '/' ? CleanPath(path) : CleanPath("/" + std::string(path));
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string JoinPath(std::span<const std::string_view> elems) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elems) {
    if (!started && e.empty()) continue;
    if (started) joined.push_back('/');
    joined.append(e);
    started = true;
  }
  if (!started) return "";
  return CleanPath(joined);
}

namespace {
std::string_view TrimTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}
}  // namespace

std::string DirName(std::string_view path) {
  path = TrimTrailingSlashes(path);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  path = TrimTrailingSlashes(path);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

bool IsWithin(std::string_view path, std::string_view dir) {
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || dir.ends_with('/') || path[dir.size()] == '/';
}

}  // namespace spacetally
