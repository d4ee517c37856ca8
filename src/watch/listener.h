// The fanotify side of watch mode: filesystem marks, and the directories
// their events name, coalesced by directory handle until an answer takes
// them. Nothing is stat'ed or opened per event.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "fs/item.h"
#include "watch/mounts.h"

namespace spacetally::watch {

// What events said of one directory.
struct DirEvents {
  // Subdirectories created, removed or moved there: their old index entries
  // cannot be trusted, even where the inode number is the same.
  std::vector<std::string> replaced;
  // Every entry an event named.
  std::unordered_set<std::string> named;
  // Of those, the ones an event removed (deleted, or moved away) with none
  // since that could have brought them back: absent, as far as events can
  // tell, without a status call; a later return raises an event of its own.
  // The kernel merges a name's events into one record without their order,
  // so a record that both removed and created it leaves it to its status.
  std::unordered_set<std::string> gone;
  // An event named the directory alone: only its whole listing tells what
  // changed.
  bool whole = false;
};

// Directories named by events since the last Take, by the directory's handle
// (filesystem id and file handle).
using DirtyDirs = std::unordered_map<std::string, DirEvents>;

struct Taken {
  DirtyDirs dirty;
  bool overflow = false;  // events were lost: only a full walk is exact
};

// Descriptors on the marked filesystems that dirty directories lie on,
// opened for one update: file handles are opened relative to them. Between
// updates nothing is held open on a marked filesystem, so none is ever busy
// for an unmount because of watch mode, and one unmounted lazily is freed
// at once.
struct OpenRoots {
  struct Root {
    UniqueFd fd;
    std::string path;  // what it was opened by
    dev_t dev = 0;
    // How its handles carry the inode number, where they do in a layout
    // checked when it was marked; 0 when they are opaque.
    long handles = 0;
  };
  std::map<uint64_t, Root> by_fsid;
};

struct ListenerCounts {
  uint64_t events = 0;
  uint64_t overflows = 0;
};

// Owns the fanotify descriptor and the thread that reads it, which also
// watches the mount table. Thread-safe.
class Listener final {
 public:
  // Fails without CAP_SYS_ADMIN or on kernels without directory handles in
  // events (before 5.9).
  [[nodiscard]] static Result<std::unique_ptr<Listener>> Open();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Marks the whole filesystem that `path` is on, and sets `*fsid` to its
  // id. Fails where the filesystem refuses marks (sysfs, devpts, many
  // network and FUSE ones).
  [[nodiscard]] Error Mark(const std::string& path, uint64_t* fsid = nullptr);
  // Forgets every marked filesystem but `keep`: its events are ignored from
  // now on. The kernel drops a filesystem's marks when it goes away; one
  // still mounted elsewhere has them removed through `elsewhere` (a path on
  // the filesystem of that device, or empty when none is known).
  void Keep(const std::set<uint64_t>& keep, const std::function<std::string(dev_t)>& elsewhere)
      EXCLUDES(mu_);
  // Starts the reading thread; it calls `mounts_changed` when the mount
  // table changes. Fails when the thread cannot start.
  [[nodiscard]] Error Start(std::function<void()> mounts_changed);
  // Stops the reading thread: `mounts_changed` is not called after it.
  void Stop();
  // Reads every event queued so far, so that a Take after it misses no
  // change made before the call.
  void Drain();
  Taken Take();
  // Opens the marked filesystems the keys of `dirty` lie on.
  OpenRoots RootsFor(const DirtyDirs& dirty) const EXCLUDES(mu_);
  // Opens the directory of a key of DirtyDirs with `flags` (O_PATH where
  // only names are looked up in it), without touching its access time where
  // allowed; -1 (errno set) when it is gone or its filesystem is not among
  // `roots`.
  static int OpenDir(const OpenRoots& roots, const std::string& key, int flags);
  // The device and inode number of the directory of a key of DirtyDirs,
  // without a call, where its filesystem's handles carry them; else empty.
  // The number may be that of a directory since removed (a handle holds a
  // generation too): the index then finds it gone, or the event that
  // removed it, or nothing.
  static std::optional<fs::InodeKey> DirOf(const OpenRoots& roots, const std::string& key);
  ListenerCounts counts() const;
  // Stops reading events, so the kernel's queue fills (and overflows);
  // for tests.
  void Hold(bool hold) { hold_.store(hold); }

 private:
  Listener(UniqueFd fan, UniqueFd wake, MountWatch mounts);
  void Run();
  // Reads what is queued; false when nothing was.
  bool ReadSome();
  void Parse(const char* buf, size_t len) EXCLUDES(mu_);
  // One event of `mask` on directory `key`, naming entry `name` there (or
  // the directory itself when empty).
  void Note(uint64_t mask, const std::string& key, std::string_view name) REQUIRES(mu_);

  const UniqueFd fan_;
  const UniqueFd wake_;       // an eventfd: stops the thread
  MountWatch mount_changes_;  // the reading thread's alone
  std::function<void()> mounts_changed_;
  std::atomic<bool> hold_{false};
  Thread thread_;

  Mutex read_mu_;  // one reader of fan_ at a time, merging what it read
  mutable Mutex mu_;
  Taken taken_ GUARDED_BY(mu_);
  ListenerCounts counts_ GUARDED_BY(mu_);
  // Each marked filesystem, by filesystem id: a path to it, where handles
  // are opened relative to, and its device.
  struct Marked {
    std::string path;
    dev_t dev;
    long handles;  // as OpenRoots::Root::handles
  };
  std::map<uint64_t, Marked> marked_ GUARDED_BY(mu_);
};

}  // namespace spacetally::watch
