#include "watch/mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace spacetally::watch {
namespace {

// Mount notifications came with Linux 6.14; the headers built against may be
// older. These are the kernel's values.
constexpr unsigned kReportMnt = 0x00004000;  // FAN_REPORT_MNT
constexpr unsigned kMarkMntns = 0x00000110;  // FAN_MARK_MNTNS
constexpr uint64_t kMntAttach = 0x01000000;  // FAN_MNT_ATTACH
constexpr uint64_t kMntDetach = 0x02000000;  // FAN_MNT_DETACH

UniqueFd OpenFanotify() {
  UniqueFd fan(
      ::fanotify_init(FAN_CLASS_NOTIF | kReportMnt | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY));
  if (!fan.valid()) return fan;
  UniqueFd ns(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
  if (!ns.valid() || ::fanotify_mark(fan.get(), FAN_MARK_ADD | kMarkMntns, kMntAttach | kMntDetach,
                                     ns.get(), nullptr) != 0) {
    return UniqueFd();
  }
  return fan;
}

}  // namespace

MountWatch MountWatch::Open(Kind first) {
  if (first == Kind::kFanotify) {
    if (UniqueFd fan = OpenFanotify(); fan.valid()) return {Kind::kFanotify, std::move(fan)};
  }
  if (first != Kind::kNone) {
    UniqueFd table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (table.valid()) return {Kind::kMountinfo, std::move(table)};
  }
  return {Kind::kNone, UniqueFd()};
}

short MountWatch::events() const { return kind_ == Kind::kFanotify ? POLLIN : POLLPRI; }

bool MountWatch::Changed() {
  bool changed = std::exchange(first_, false);
  switch (kind_) {
    case Kind::kFanotify: {
      // The events say which mount; the table is read again anyway.
      alignas(fanotify_event_metadata) char buf[4096];
      for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) != 0;) {
        if (n > 0) {
          changed = true;
        } else if (errno != EINTR) {
          break;  // EAGAIN: read to the end
        }
      }
      return changed;
    }
    case Kind::kMountinfo: {
      // poll reports each change of the table once per open file.
      pollfd p{fd_.get(), POLLPRI, 0};
      return ::poll(&p, 1, 0) > 0 || changed;
    }
    case Kind::kNone:
      return true;
  }
  return true;
}

}  // namespace spacetally::watch
