// Lexical path handling: no filesystem access, bytes in and bytes out.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace spacetally {

// The shortest path equivalent to `path` by purely lexical processing: runs
// of "/" become one, "." elements go, ".." removes the element before it (and
// is dropped right after the root), no trailing "/" unless the path is "/",
// and an empty result becomes ".". Linear in the length of the path.
// (std::filesystem::path::lexically_normal differs: it keeps a trailing
// separator, "a/b/.." gives "a/", and "" stays "".)
std::string CleanPath(std::string_view path);

// A request path as an HTTP multiplexer cleans it: read as rooted (CleanPath
// of "/" + path, so ".." never climbs above "/"; "" gives "/"), and a
// trailing "/", which names a prefix route, is kept.
std::string CleanRequestPath(std::string_view path);

// Leading empty elements are skipped; the rest are joined with "/" and the
// result is cleaned. All elements empty gives "".
std::string JoinPath(std::span<const std::string_view> elems);
inline std::string JoinPath(std::initializer_list<std::string_view> elems) {
  return JoinPath(std::span(elems.begin(), elems.size()));
}
inline std::string JoinPath(std::string_view a, std::string_view b) { return JoinPath({a, b}); }

// Everything but the last element, cleaned: "/" for "/", "/var" for
// "/var/log", "." when the path holds no "/". Trailing slashes are ignored.
std::string DirName(std::string_view path);
// The last element, trailing slashes ignored; "/" for the root, "." for "".
std::string BaseName(std::string_view path);

// Whether the clean path `path` is `dir` or lies below it: "/srv/a" is
// within "/srv" and "/", "/srvx" is not within "/srv".
bool IsWithin(std::string_view path, std::string_view dir);

}  // namespace spacetally
