// The fanotify side of watch mode: filesystem marks, and the directories
// their events name, coalesced by directory handle until an answer takes
// them. Nothing is stat'ed or opened per event.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"

namespace spacetally::watch {

// Directories named by events since the last Take: the key is the
// directory's handle (filesystem id and file handle), the value the names of
// subdirectories created, removed or moved there (their old index entries
// cannot be trusted, even where the inode number is the same).
using DirtyDirs = std::unordered_map<std::string, std::vector<std::string>>;

struct Taken {
  DirtyDirs dirty;
  bool overflow = false;  // events were lost: only a full walk is exact
};

struct ListenerCounts {
  uint64_t events = 0;
  uint64_t overflows = 0;
};

// Owns the fanotify descriptor and the thread that reads it. Thread-safe.
class Listener final {
 public:
  // Fails without CAP_SYS_ADMIN or on kernels without directory handles in
  // events (before 5.9).
  [[nodiscard]] static Result<std::unique_ptr<Listener>> Open();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Marks the whole filesystem that `path` is on. Fails where the
  // filesystem refuses marks (sysfs, devpts, many network and FUSE ones).
  [[nodiscard]] Error Mark(const std::string& path);
  // Starts the reading thread.
  void Start();
  // Reads every event queued so far, so that a Take after it misses no
  // change made before the call.
  void Drain();
  Taken Take();
  // Opens the directory of a key of DirtyDirs; -1 (errno set) when it is
  // gone or its filesystem was never marked.
  int OpenDir(const std::string& key) const;
  ListenerCounts counts() const;
  // Stops reading events, so the kernel's queue fills (and overflows);
  // for tests.
  void Hold(bool hold) { hold_.store(hold); }

 private:
  Listener(UniqueFd fan, UniqueFd wake);
  void Run();
  // Reads what is queued; false when nothing was.
  bool ReadSome();
  void Parse(const char* buf, size_t len) EXCLUDES(mu_);

  const UniqueFd fan_;
  const UniqueFd wake_;  // an eventfd: stops the thread
  std::atomic<bool> hold_{false};
  std::thread thread_;

  Mutex read_mu_;  // one reader of fan_ at a time, merging what it read
  mutable Mutex mu_;
  Taken taken_ GUARDED_BY(mu_);
  ListenerCounts counts_ GUARDED_BY(mu_);
  // A descriptor on each marked filesystem, by filesystem id: what handles
  // are opened relative to; and the path it was opened by.
  struct Marked {
    UniqueFd fd;
    std::string path;
  };
  std::map<uint64_t, Marked> mounts_ GUARDED_BY(mu_);
};

}  // namespace spacetally::watch
