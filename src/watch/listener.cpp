#include "watch/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "watch/deadline.h"

namespace spacetally::watch {
namespace {

// Everything that can change what a directory's entries add up to. A write
// through a shared mapping raises nothing until the file is closed, hence
// the close-after-write.
constexpr uint64_t kMask = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_MODIFY |
                           FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_DELETE_SELF | FAN_MOVE_SELF |
                           FAN_ONDIR;
// The pause after reading events, for more to gather.
constexpr int kGatherMs = 20;
constexpr uint64_t kDirentEvents = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO;

uint64_t FsidOf(const void* fsid) {
  uint64_t v;
  std::memcpy(&v, fsid, sizeof v);
  return v;
}

// A key of DirtyDirs: the filesystem id, then the handle's type, length and
// bytes.
std::string KeyOf(const fanotify_event_info_fid& info) {
  const auto* fh = reinterpret_cast<const file_handle*>(info.handle);
  std::string key(sizeof(uint64_t) + sizeof(int) + sizeof(unsigned) + fh->handle_bytes, '\0');
  char* p = key.data();
  std::memcpy(p, &info.fsid, sizeof(uint64_t));
  p += sizeof(uint64_t);
  std::memcpy(p, &fh->handle_type, sizeof(int));
  p += sizeof(int);
  std::memcpy(p, &fh->handle_bytes, sizeof(unsigned));
  p += sizeof(unsigned);
  std::memcpy(p, fh->f_handle, fh->handle_bytes);
  return key;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Open() {
  UniqueFd fan(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                               O_RDONLY | O_LARGEFILE | O_CLOEXEC));
  if (!fan.valid()) return Error::Sys("fanotify_init", errno);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Error::Sys("eventfd", errno);
  return std::unique_ptr<Listener>(new Listener(std::move(fan), std::move(wake)));
}

Listener::Listener(UniqueFd fan, UniqueFd wake) : fan_(std::move(fan)), wake_(std::move(wake)) {}

Listener::~Listener() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
      // An eventfd write fails only when its counter is full: it is awake.
    }
    thread_.join();
  }
}

Error Listener::Mark(const std::string& path) {
  struct statfs sfs {};
  if (CallDeadline::Blocking(path, [&] { return ::statfs(path.c_str(), &sfs); }) != 0) {
    return Error::Sys("statfs", path, errno);
  }
  if (CallDeadline::Blocking(path, [&] {
        return ::fanotify_mark(fan_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD,
                               path.c_str());
      }) != 0) {
    return Error::Sys("fanotify_mark", path, errno);
  }
  const uint64_t fsid = FsidOf(&sfs.f_fsid);
  {
    std::lock_guard lock(mu_);
    if (mounts_.find(fsid) != mounts_.end()) return Error();
  }
  UniqueFd fd(CallDeadline::Blocking(
      path, [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) return Error::Sys("open", path, errno);
  std::lock_guard lock(mu_);
  mounts_.try_emplace(fsid, Marked{std::move(fd), path});
  return Error();
}

void Listener::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Listener::Run() {
  for (;;) {
    // While held, only the wake-up is waited for, briefly: a test lets go soon.
    const bool held = hold_.load();
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {fan_.get(), POLLIN, 0}};
    const int n = ::poll(fds, held ? 1 : 2, held ? 10 : -1);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (fds[0].revents != 0) return;
    if (held || fds[1].revents == 0) continue;
    Drain();
    // Under a steady stream each wake-up would read an event or two: a
    // pause lets them gather, so a few system calls read hundreds. Nothing
    // waits on this thread (an answer drains the queue itself first), and
    // the kernel queues 16,384 events, far more than a pause brings.
    pollfd wake{wake_.get(), POLLIN, 0};
    if (::poll(&wake, 1, kGatherMs) > 0) return;
  }
}

void Listener::Drain() {
  if (hold_.load()) return;
  std::lock_guard lock(read_mu_);
  while (ReadSome()) {
  }
}

bool Listener::ReadSome() {
  alignas(fanotify_event_metadata) char buf[64 * 1024];
  const ssize_t n = ::read(fan_.get(), buf, sizeof buf);
  if (n <= 0) return n < 0 && errno == EINTR;
  Parse(buf, static_cast<size_t>(n));
  return true;
}

void Listener::Parse(const char* buf, size_t len) {
  std::lock_guard lock(mu_);
  auto n = static_cast<ssize_t>(len);
  for (auto* md = reinterpret_cast<const fanotify_event_metadata*>(buf); FAN_EVENT_OK(md, n);
       md = FAN_EVENT_NEXT(md, n)) {
    if (md->vers != FANOTIFY_METADATA_VERSION) break;
    ++counts_.events;
    if (md->fd >= 0) ::close(md->fd);
    if ((md->mask & FAN_Q_OVERFLOW) != 0) {
      ++counts_.overflows;
      taken_.overflow = true;
      continue;
    }
    const char* p = reinterpret_cast<const char*>(md + 1);
    const char* end = reinterpret_cast<const char*>(md) + md->event_len;
    while (p + sizeof(fanotify_event_info_header) <= end) {
      const auto* info = reinterpret_cast<const fanotify_event_info_fid*>(p);
      if (info->hdr.len == 0) break;
      p += info->hdr.len;
      const uint8_t type = info->hdr.info_type;
      if (type != FAN_EVENT_INFO_TYPE_DFID_NAME && type != FAN_EVENT_INFO_TYPE_DFID) continue;
      std::vector<std::string>& names = taken_.dirty[KeyOf(*info)];
      if (type != FAN_EVENT_INFO_TYPE_DFID_NAME || (md->mask & FAN_ONDIR) == 0 ||
          (md->mask & kDirentEvents) == 0) {
        break;
      }
      const auto* fh = reinterpret_cast<const file_handle*>(info->handle);
      const char* name = reinterpret_cast<const char*>(fh->f_handle) + fh->handle_bytes;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
      break;
    }
  }
}

Taken Listener::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(taken_, Taken{});
}

int Listener::OpenDir(const std::string& key) const {
  uint64_t fsid;
  int type;
  unsigned bytes;
  if (key.size() < sizeof fsid + sizeof type + sizeof bytes) {
    errno = EINVAL;
    return -1;
  }
  const char* p = key.data();
  std::memcpy(&fsid, p, sizeof fsid);
  std::memcpy(&type, p + sizeof fsid, sizeof type);
  std::memcpy(&bytes, p + sizeof fsid + sizeof type, sizeof bytes);
  int mount_fd;
  std::string mount_path;  // on the filesystem the handle is opened on
  {
    std::lock_guard lock(mu_);
    auto it = mounts_.find(fsid);
    if (it == mounts_.end()) {
      errno = ENODEV;
      return -1;
    }
    mount_fd = it->second.fd.get();
    mount_path = it->second.path;
  }
  std::vector<char> storage(sizeof(file_handle) + bytes);
  auto* fh = reinterpret_cast<file_handle*>(storage.data());
  fh->handle_bytes = bytes;
  fh->handle_type = type;
  std::memcpy(fh->f_handle, p + sizeof fsid + sizeof type + sizeof bytes, bytes);
  return CallDeadline::Blocking(mount_path, [&] {
    return ::open_by_handle_at(mount_fd, fh, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  });
}

ListenerCounts Listener::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

}  // namespace spacetally::watch
