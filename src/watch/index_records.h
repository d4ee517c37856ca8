// Inside the watch index: the record of one directory, a walk's frame, and
// the small helpers that index.cpp (building and reading, reporting) and
// index_update.cpp (updates and compaction) share.
#pragma once

#include <fcntl.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/os.h"
#include "logger/logger.h"
#include "watch/index.h"

namespace spacetally::watch::index_internal {

inline constexpr int64_t kDirUsage = 4096;  // what every directory counts of its own

enum Flags : uint8_t {
  kLive = 1,
  kMountRoot = 2,    // on another device than its parent
  kOtherFs = 4,      // not entered: another filesystem, with one_filesystem
  kRead = 8,         // read during the current update
  kInTable = 16,     // in the (device, inode) table
  kNamed = 32,       // the root or a level-1 directory: its files are kept by name
  kNoFileRecs = 64,  // its files are kept as a sum only (see Index::FileRec)
};

// A directory's read_at before it is first read.
inline constexpr uint32_t kNeverRead = UINT32_MAX;

// Seconds of the realtime clock: what status change times are compared with.
inline int64_t RealSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

inline void AppendName(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
}

inline void LogReadError(const Error& e) { logger::LogText(logger::Level::kInfo, e.message()); }

inline int OpenDirAt(Os& os, int at, const char* name) {
  return os.OpenAt(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens directory `rel` below `root_fd` without following a symbolic link
// or leaving it, a PATH_MAX at a time (index.cpp).
int OpenBeneath(Os& os, int root_fd, std::string_view rel);

}  // namespace spacetally::watch::index_internal

namespace spacetally::watch {

struct Index::Dir {
  uint32_t parent;
  uint32_t first_child;
  uint32_t next_sibling;
  uint32_t first_link;  // this directory's multiply-linked files
  uint32_t dev;         // index into devs_
  uint32_t name_off;    // with name_hi, a 40-bit offset into names_
  uint64_t ino;
  int64_t own;        // 4096 + the usage of its singly linked entries
  uint16_t name_len;  // past NAME_MAX: some filesystems convert names to UTF-8
  uint8_t name_hi;
  uint8_t flags;
  // When its entries were last read, in seconds after the index began
  // (rounded down, so never before the read); kNeverRead until then.
  uint32_t read_at;
  uint32_t files_at;  // its slice of files_: where it starts
  uint32_t files_n;   // and how many records it holds

  uint64_t name_at() const { return uint64_t{name_hi} << 32 | name_off; }
  void set_name_at(uint64_t at) {
    name_off = static_cast<uint32_t>(at);
    name_hi = static_cast<uint8_t>(at >> 32);
  }
};

// One directory being walked: its descriptor and the next child to open.
struct Index::Frame {
  uint32_t id;
  int fd;
  UniqueFd owned;
  size_t path_len;
  uint32_t next;
  bool single;  // walks `next` alone, not its siblings
};

}  // namespace spacetally::watch
