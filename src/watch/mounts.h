// Tells when the mount table changed, so that the watcher reads it again
// only then, and learns of a mount or an unmount between answers.
#pragma once

#include "base/fd.h"

namespace spacetally::watch {

// One source of mount table changes. Each has its own queue of changes:
// two of them never take a change from each other. The first choice is
// fanotify's mount notifications on the mount namespace (Linux 6.14 or
// later); then a change of /proc/self/mountinfo, which poll reports as
// POLLPRI; without either (no /proc), every look reports a change.
// One caller at a time.
class MountWatch final {
 public:
  enum class Kind { kFanotify, kMountinfo, kNone };
  // The first source that works, from `first` on (tests start further down).
  static MountWatch Open(Kind first = Kind::kFanotify);
  MountWatch(MountWatch&&) = default;
  MountWatch& operator=(MountWatch&&) = default;

  // What to poll for a change; fd is -1 without a source.
  int fd() const { return fd_.get(); }
  short events() const;
  // Whether the table changed since the previous call (true at the first);
  // never blocks.
  bool Changed();
  Kind kind() const { return kind_; }

 private:
  MountWatch(Kind kind, UniqueFd fd) : kind_(kind), fd_(std::move(fd)) {}

  Kind kind_;
  UniqueFd fd_;
  bool first_ = true;
};

}  // namespace spacetally::watch
