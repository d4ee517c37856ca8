#include "analyze/symlinks.h"

#include <limits.h>
#include <unistd.h>

#include <string_view>

#include "base/path.h"

namespace spacetally::analyze {
namespace {

// The steps of EvalSymlinks.

// The element of `path` that starts at `start` or after the slashes there;
// `end` is set to where it ends. Empty at the end of the path.
std::string_view NextElement(const std::string& path, size_t start, size_t& end) {
  while (start < path.size() && path[start] == '/') ++start;
  end = start;
  while (end < path.size() && path[end] != '/') ++end;
  return {path.data() + start, end - start};
}

// A ".." backs over the last element resolved, or is kept when there is
// nothing left to back over (or only ".." elements).
void BackOver(std::string& dest, size_t vol_len) {
  size_t last = dest.rfind('/');
  if (last == std::string::npos || last < vol_len ||
      std::string_view(dest).substr(last + 1) == "..") {
    if (dest.size() > vol_len) dest += '/';
    dest += "..";
  } else {
    dest.resize(last);
  }
}

// Whether `dest`, just extended by one element, is a link to resolve; an
// error when it cannot be read, or when it is neither a directory nor the last
// element of the path (`more` follows).
Result<bool> IsLink(const std::string& dest, bool more) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0) return Error::Sys("lstat", dest, errno);
  if (S_ISLNK(st.st_mode)) return true;
  if (!S_ISDIR(st.st_mode) && more) return Error::FromErrno(ENOTDIR, ErrnoText(ENOTDIR));
  return false;
}

Result<std::string> ReadLink(const std::string& path) {
  std::string link(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
  if (n < 0) return Error::Sys("readlink", path, errno);
  link.resize(static_cast<size_t>(n));
  return link;
}

// The link's target takes the place of the link, the last element of `dest`,
// in front of what is left of `path` after `end`: an absolute target restarts
// the walk at "/", a relative one goes on from the link's directory. Returns
// where the walk goes on in the new `path`.
size_t SpliceLink(const std::string& link, std::string& path, size_t end, std::string& dest,
                  size_t& vol_len) {
  path = link + path.substr(end);
  if (!link.empty() && link[0] == '/') {
    dest.assign(1, '/');  // not = "/": g++ 12 misreports that as an overlapping copy at -O3
    vol_len = 1;
    return 1;
  }
  size_t last = dest.rfind('/');
  if (last == std::string::npos || last < vol_len) {
    dest.resize(vol_len);
  } else {
    dest.resize(last);
  }
  return 0;
}

// Resolves every symbolic link in `path` the way a lexical walk does: each
// element is checked with lstat and links are spliced in, at most 255 of them.
Result<std::string> EvalSymlinks(std::string path) {
  size_t vol_len = (!path.empty() && path[0] == '/') ? 1 : 0;
  std::string dest = path.substr(0, vol_len);
  int links = 0;
  for (size_t start = vol_len, end = vol_len; start < path.size(); start = end) {
    const std::string_view elem = NextElement(path, start, end);
    if (elem.empty()) break;
    if (elem == ".") continue;
    if (elem == "..") {
      BackOver(dest, vol_len);
      continue;
    }
    if (dest.size() > vol_len && dest.back() != '/') dest += '/';
    dest.append(elem);
    Result<bool> is_link = IsLink(dest, end < path.size());
    if (!is_link.ok()) return is_link.error();
    if (!*is_link) continue;
    if (++links > 255) return Error("EvalSymlinks: too many links");
    Result<std::string> link = ReadLink(dest);
    if (!link.ok()) return link.error();
    end = SpliceLink(*link, path, end, dest, vol_len);
  }
  return CleanPath(dest);
}

}  // namespace

Result<std::optional<struct stat>> FollowSymlink(const std::string& path) {
  Result<std::string> target = EvalSymlinks(path);
  if (!target.ok()) return target.error();
  struct stat st {};
  if (::lstat(target->c_str(), &st) != 0) return Error::Sys("lstat", *target, errno);
  if (S_ISDIR(st.st_mode)) return std::optional<struct stat>();
  return std::optional<struct stat>(st);
}

}  // namespace spacetally::analyze
