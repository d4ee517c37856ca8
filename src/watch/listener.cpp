#include "watch/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "base/os.h"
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
constexpr uint64_t kRemoved = FAN_DELETE | FAN_MOVED_FROM;
constexpr uint64_t kCreated = FAN_CREATE | FAN_MOVED_TO;

// Handle layouts that carry the inode number: those of ext2/3/4 and XFS
// (FILEID_INO32_GEN: the number, then a generation; XFS's 64-bit form puts
// 64 bits of number first) and of tmpfs (a generation, then the number's
// low and high halves). NFS servers hand these out to clients that keep
// them across reboots, so they do not change; each filesystem's is checked
// against its root's status when it is marked all the same.
constexpr long kExtMagic = 0xEF53;
constexpr long kXfsMagic = 0x58465342;
constexpr long kTmpfsMagic = 0x01021994;
constexpr int kIno32Gen = 1;
constexpr int kXfsIno64Gen = 0x81;

std::optional<uint64_t> InodeInHandle(long magic, int type, std::string_view bytes) {
  auto word = [&bytes](size_t i) {
    uint32_t w;
    std::memcpy(&w, bytes.data() + 4 * i, sizeof w);
    return uint64_t{w};
  };
  switch (magic) {
    case kExtMagic:
      if (type == kIno32Gen && bytes.size() == 8) return word(0);
      break;
    case kXfsMagic:
      if (type == kIno32Gen && bytes.size() == 8) return word(0);
      if (type == kXfsIno64Gen && bytes.size() == 12) {
        uint64_t ino;
        std::memcpy(&ino, bytes.data(), sizeof ino);
        return ino;
      }
      break;
    case kTmpfsMagic:
      if (type == kIno32Gen && bytes.size() == 12) return word(1) | word(2) << 32;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// The magic of `sfs` when the handle of `path` carries the inode number of
// `st` in that filesystem's layout, else 0.
// A file handle of any size the kernel makes, on the stack.
struct HandleBuffer {
  file_handle head;
  unsigned char bytes[MAX_HANDLE_SZ];
};

long CheckedHandles(const std::string& path, const struct statfs& sfs, const struct stat& st) {
  HandleBuffer fh{};
  fh.head.handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (CallDeadline::Blocking(path, [&] {
        return ::name_to_handle_at(AT_FDCWD, path.c_str(), &fh.head, &mount_id, 0);
      }) != 0) {
    return 0;
  }
  const long magic = static_cast<long>(sfs.f_type);
  const std::optional<uint64_t> ino = InodeInHandle(
      magic, fh.head.handle_type,
      std::string_view(reinterpret_cast<const char*>(fh.bytes), fh.head.handle_bytes));
  return ino == st.st_ino ? magic : 0;
}

uint64_t FsidOf(const void* fsid) {
  uint64_t v;
  std::memcpy(&v, fsid, sizeof v);
  return v;
}

// A directory named by one event record: its filesystem id, file handle
// and, for entry events, the entry's name. Records lie at any 4-byte
// boundary (names are not padded to 8), so every field is copied out.
struct Named {
  std::string key;  // for DirtyDirs: the fsid, the handle's type, length and bytes
  std::string_view name;
};

// Reads the record `info` of `len` bytes (type DFID or DFID_NAME); false
// when it is cut short.
bool ReadNamed(const char* info, size_t len, bool with_name, Named& out) {
  const size_t fsid_at = offsetof(fanotify_event_info_fid, fsid);
  const size_t handle_at = offsetof(fanotify_event_info_fid, handle);
  if (len < handle_at + sizeof(file_handle)) return false;
  unsigned bytes = 0;
  int type = 0;
  std::memcpy(&bytes, info + handle_at + offsetof(file_handle, handle_bytes), sizeof bytes);
  std::memcpy(&type, info + handle_at + offsetof(file_handle, handle_type), sizeof type);
  const size_t handle_end = handle_at + sizeof(file_handle) + bytes;
  if (handle_end > len) return false;
  out.key.resize(sizeof(uint64_t) + sizeof type + sizeof bytes + bytes);
  char* p = out.key.data();
  std::memcpy(p, info + fsid_at, sizeof(uint64_t));
  p += sizeof(uint64_t);
  std::memcpy(p, &type, sizeof type);
  p += sizeof type;
  std::memcpy(p, &bytes, sizeof bytes);
  p += sizeof bytes;
  std::memcpy(p, info + handle_at + sizeof(file_handle), bytes);
  out.name = {};
  if (with_name) {
    const char* name = info + handle_end;
    out.name = std::string_view(name, ::strnlen(name, len - handle_end));
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Open() {
  UniqueFd fan(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                               O_RDONLY | O_LARGEFILE | O_CLOEXEC));
  if (!fan.valid()) return Error::Sys("fanotify_init", errno);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Error::Sys("eventfd", errno);
  return std::unique_ptr<Listener>(
      new Listener(std::move(fan), std::move(wake), MountWatch::Open()));
}

Listener::Listener(UniqueFd fan, UniqueFd wake, MountWatch mounts)
    : fan_(std::move(fan)), wake_(std::move(wake)), mount_changes_(std::move(mounts)) {}

Listener::~Listener() { Stop(); }

void Listener::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
      // An eventfd write fails only when its counter is full: it is awake.
    }
    thread_.Join();
  }
}

Error Listener::Mark(const std::string& path, uint64_t* fsid) {
  struct statfs sfs {};
  struct stat st {};
  if (CallDeadline::Blocking(path, [&] { return ::statfs(path.c_str(), &sfs); }) != 0) {
    return Error::Sys("statfs", path, errno);
  }
  if (CallDeadline::Blocking(path, [&] { return ::stat(path.c_str(), &st); }) != 0) {
    return Error::Sys("stat", path, errno);
  }
  if (CallDeadline::Blocking(path, [&] {
        return ::fanotify_mark(fan_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD,
                               path.c_str());
      }) != 0) {
    return Error::Sys("fanotify_mark", path, errno);
  }
  const uint64_t id = FsidOf(&sfs.f_fsid);
  if (fsid != nullptr) *fsid = id;
  const long handles = CheckedHandles(path, sfs, st);  // a call: not under the lock
  MutexLock lock(mu_);
  // The latest path: an earlier one may be gone with its mount.
  marked_.insert_or_assign(id, Marked{path, st.st_dev, handles});
  return Error();
}

void Listener::Keep(const std::set<uint64_t>& keep,
                    const std::function<std::string(dev_t)>& elsewhere) {
  std::vector<std::pair<uint64_t, dev_t>> gone;
  {
    MutexLock lock(mu_);
    for (auto it = marked_.begin(); it != marked_.end();) {
      if (keep.contains(it->first)) {
        ++it;
        continue;
      }
      gone.emplace_back(it->first, it->second.dev);
      it = marked_.erase(it);
    }
  }
  for (const auto& [fsid, dev] : gone) {
    const std::string path = elsewhere(dev);
    struct statfs sfs {};
    // Device numbers of tmpfs and other anonymous filesystems are reused at
    // once: the one there now may be a new filesystem, marked and kept.
    if (path.empty() ||
        CallDeadline::Blocking(path, [&] { return ::statfs(path.c_str(), &sfs); }) != 0 ||
        FsidOf(&sfs.f_fsid) != fsid) {
      continue;
    }
    CallDeadline::Blocking(path, [&] {
      return ::fanotify_mark(fan_.get(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD,
                             path.c_str());
    });
  }
}

Error Listener::Start(std::function<void()> mounts_changed) {
  mounts_changed_ = std::move(mounts_changed);
  mount_changes_.Changed();  // the table as it is now is read by the first answer
  Result<Thread> started = RealOs().StartThread("watch listener thread", [this] { Run(); });
  if (!started.ok()) return started.error();
  thread_ = std::move(*started);
  return {};
}

void Listener::Run() {
  for (;;) {
    // While held, only the wake-up is waited for, briefly: a test lets go soon.
    const bool held = hold_.load();
    pollfd fds[3] = {{wake_.get(), POLLIN, 0},
                     {mount_changes_.fd(), mount_changes_.events(), 0},
                     {fan_.get(), POLLIN, 0}};
    const int n = ::poll(fds, held ? 2 : 3, held ? 10 : -1);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      mount_changes_.Changed();  // reads the notifications; the table is read by the watcher
      mounts_changed_();
    }
    if (held || fds[2].revents == 0) continue;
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
  MutexLock lock(read_mu_);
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
  MutexLock lock(mu_);
  Named named;
  for (size_t off = 0; len - off >= FAN_EVENT_METADATA_LEN;) {
    fanotify_event_metadata md;
    std::memcpy(&md, buf + off, sizeof md);
    if (md.vers != FANOTIFY_METADATA_VERSION || md.event_len < FAN_EVENT_METADATA_LEN ||
        md.event_len > len - off || md.metadata_len > md.event_len) {
      break;
    }
    const char* event = buf + off;
    off += md.event_len;
    ++counts_.events;
    if (md.fd >= 0) ::close(md.fd);
    if ((md.mask & FAN_Q_OVERFLOW) != 0) {
      ++counts_.overflows;
      taken_.overflow = true;
      continue;
    }
    for (size_t at = md.metadata_len; md.event_len - at >= sizeof(fanotify_event_info_header);) {
      fanotify_event_info_header hdr;
      std::memcpy(&hdr, event + at, sizeof hdr);
      if (hdr.len == 0 || hdr.len > md.event_len - at) break;
      const char* info = event + at;
      at += hdr.len;
      if (hdr.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME &&
          hdr.info_type != FAN_EVENT_INFO_TYPE_DFID) {
        continue;
      }
      const bool with_name = hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME;
      if (ReadNamed(info, hdr.len, with_name, named)) Note(md.mask, named.key, named.name);
      break;
    }
  }
}

void Listener::Note(uint64_t mask, const std::string& key, std::string_view name) {
  DirEvents& dir = taken_.dirty[key];
  if (name.empty()) {
    dir.whole = true;
    return;
  }
  const std::string& entry = *dir.named.emplace(name).first;
  if ((mask & kCreated) != 0) {
    dir.gone.erase(entry);
  } else if ((mask & kRemoved) != 0) {
    dir.gone.insert(entry);
  }
  // A subdirectory created, removed or moved here: its old entry in the
  // index cannot be trusted.
  std::vector<std::string>& replaced = dir.replaced;
  if ((mask & FAN_ONDIR) != 0 && (mask & kDirentEvents) != 0 &&
      std::find(replaced.begin(), replaced.end(), name) == replaced.end()) {
    replaced.emplace_back(name);
  }
}

Taken Listener::Take() {
  MutexLock lock(mu_);
  return std::exchange(taken_, Taken{});
}

namespace {

// The parts of a key of DirtyDirs; false when it is too short.
bool SplitKey(const std::string& key, uint64_t& fsid, int& type, unsigned& bytes) {
  if (key.size() < sizeof fsid + sizeof type + sizeof bytes) return false;
  const char* p = key.data();
  std::memcpy(&fsid, p, sizeof fsid);
  std::memcpy(&type, p + sizeof fsid, sizeof type);
  std::memcpy(&bytes, p + sizeof fsid + sizeof type, sizeof bytes);
  return key.size() - (sizeof fsid + sizeof type + sizeof bytes) >= bytes;
}

}  // namespace

OpenRoots Listener::RootsFor(const DirtyDirs& dirty) const {
  std::set<uint64_t> wanted;
  uint64_t fsid;
  int type;
  unsigned bytes;
  std::optional<uint64_t> last;  // nearly all lie on the filesystem of the one before
  for (const auto& [key, names] : dirty) {
    if (SplitKey(key, fsid, type, bytes) && fsid != last) {
      wanted.insert(fsid);
      last = fsid;
    }
  }
  std::vector<std::pair<uint64_t, Marked>> marks;
  {
    MutexLock lock(mu_);
    for (uint64_t id : wanted) {
      auto it = marked_.find(id);
      if (it != marked_.end()) marks.emplace_back(id, it->second);
    }
  }
  OpenRoots roots;
  for (const auto& [id, mark] : marks) {
    const std::string& path = mark.path;
    UniqueFd fd(CallDeadline::Blocking(
        path, [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    struct statfs sfs {};
    // The path may lead elsewhere by now (its mount gone): a handle opened
    // on another filesystem would name some other directory.
    if (!fd.valid() ||
        CallDeadline::Blocking(path, [&] { return ::fstatfs(fd.get(), &sfs); }) != 0 ||
        FsidOf(&sfs.f_fsid) != id) {
      continue;
    }
    roots.by_fsid.emplace(id, OpenRoots::Root{std::move(fd), path, mark.dev, mark.handles});
  }
  return roots;
}

std::optional<fs::InodeKey> Listener::DirOf(const OpenRoots& roots, const std::string& key) {
  uint64_t fsid;
  int type;
  unsigned bytes;
  if (!SplitKey(key, fsid, type, bytes)) return std::nullopt;
  auto it = roots.by_fsid.find(fsid);
  if (it == roots.by_fsid.end() || it->second.handles == 0) return std::nullopt;
  const std::optional<uint64_t> ino =
      InodeInHandle(it->second.handles, type,
                    std::string_view(key).substr(sizeof fsid + sizeof type + sizeof bytes, bytes));
  if (!ino) return std::nullopt;
  return fs::InodeKey{static_cast<uint64_t>(it->second.dev), *ino};
}

int Listener::OpenDir(const OpenRoots& roots, const std::string& key, int flags) {
  uint64_t fsid;
  int type;
  unsigned bytes;
  if (!SplitKey(key, fsid, type, bytes)) {
    errno = EINVAL;
    return -1;
  }
  auto it = roots.by_fsid.find(fsid);
  if (it == roots.by_fsid.end()) {
    errno = ENODEV;
    return -1;
  }
  if (bytes > MAX_HANDLE_SZ) {
    errno = EINVAL;
    return -1;
  }
  HandleBuffer storage;
  file_handle* fh = &storage.head;
  fh->handle_bytes = bytes;
  fh->handle_type = type;
  std::memcpy(fh->f_handle, key.data() + sizeof fsid + sizeof type + sizeof bytes, bytes);
  const OpenRoots::Root& root = it->second;
  auto open = [&](int how) {
    return CallDeadline::Blocking(root.path, [&] {
      return ::open_by_handle_at(root.fd.get(), fh, how | O_DIRECTORY | O_CLOEXEC);
    });
  };
  // A directory listed here was changed, so its access time is older than
  // its change: reading it would write the time, a journal transaction that
  // can wait for the commit under way (60 ms seen on a loop device). The
  // index reads without leaving that mark where it may (the owner, or
  // CAP_FOWNER).
  if ((flags & O_PATH) == 0) {
    const int fd = open(flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM) return fd;
  }
  return open(flags);
}

ListenerCounts Listener::counts() const {
  MutexLock lock(mu_);
  return counts_;
}

}  // namespace spacetally::watch
