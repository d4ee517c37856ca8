#include "logger/file_rotator.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace spacetally::logger {
namespace {

// All but the last element of the path; "." for a bare file name, "/" for a
// file in the root.
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

// now − then in nanoseconds, saturated: a modification time far in the past
// or future (any value a file can carry) must not overflow.
int64_t WallElapsed(Timespec now, Timespec then) {
  __int128 d = (static_cast<__int128>(now.sec) - then.sec) * 1'000'000'000 + (now.nsec - then.nsec);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

FileRotator::FileRotator(std::string path, int64_t max_size, int64_t max_age_nanos, Os& os)
    : base_path_(std::move(path)), max_size_(max_size), max_age_(max_age_nanos), os_(os) {}

std::unique_ptr<FileRotator> NewFileRotator(std::string path, int64_t max_size,
                                            int64_t max_age_nanos, Os& os) {
  std::string dir = DirName(path);
  struct stat st;
  if (Error err = os.Stat(dir, &st); err && err.errnum() == ENOENT) {
    // A failure here shows up, with the system's reason, at the first write.
    (void)os.MkdirAll(dir, 0755);
  }
  return std::make_unique<FileRotator>(std::move(path), max_size, max_age_nanos, os);
}

std::pair<size_t, Error> FileRotator::Write(std::string_view line) {
  if (Error err = setupCurrent()) return {0, err};
  if (regular_ && (rotate_due_ || shouldRotate())) {
    if (Error err = rotate()) return {0, err};
  }
  auto [n, err] = os_.Write(current_.get(), base_path_, line);
  // Bytes that reached the file count even when the write stopped short
  // (disk full), so the size limit still sees them.
  size_ += static_cast<int64_t>(n);
  return {n, err};
}

Error FileRotator::Close() {
  if (!current_.valid()) return Error();
  return os_.Close(current_, base_path_);
}

Error FileRotator::CreateCurrent() {
  Result<UniqueFd> fd = os_.Open(base_path_, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!fd.ok()) return fd.error();
  current_ = std::move(*fd);
  regular_ = true;
  size_ = 0;
  start_time_ = StartTime{true, os_.MonotonicNanos(), {}};
  return Error();
}

Error FileRotator::setupCurrent() {
  if (current_.valid()) return Error();
  struct stat st;
  if (Error err = os_.Stat(base_path_, &st)) {
    if (err.errnum() != ENOENT) return err;
    // A fresh file owes no rotation, whatever happened to the old one.
    rotate_due_ = false;
    next_shift_ = kKeepFiles - 1;
    return CreateCurrent();
  }
  // A path that names this process's own standard output or error
  // (/dev/stderr, /proc/self/fd/2) is written through that descriptor and
  // never rotated. Under systemd it is a socket to the journal, which open()
  // refuses (ENXIO); and when it is a regular file, a rotation would rename
  // the link "/dev/stderr" itself.
  for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat std_st;
    if (os_.Fstat(stream, base_path_, &std_st) || std_st.st_dev != st.st_dev ||
        std_st.st_ino != st.st_ino) {
      continue;
    }
    int copy = ::fcntl(stream, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Error::Sys("dup", base_path_, errno);
    current_ = UniqueFd(copy);
    regular_ = false;
    size_ = 0;
    return Error();
  }
  Result<UniqueFd> fd = os_.Open(base_path_, O_WRONLY | O_APPEND, 0);
  if (!fd.ok()) return fd.error();
  current_ = std::move(*fd);
  regular_ = S_ISREG(st.st_mode);
  size_ = st.st_size;
  start_time_ = StartTime{false, 0, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
  return Error();
}

bool FileRotator::shouldRotate() {
  if (size_ > max_size_) return true;
  // No age at all is allowed: rotate at every write, even when the clock has
  // not visibly moved since the file was created (coarse clock sources).
  if (max_age_ <= 0) return true;
  int64_t elapsed = start_time_.monotonic ? os_.MonotonicNanos() - start_time_.mono_nanos
                                          : WallElapsed(os_.Now(), start_time_.wall);
  return elapsed > max_age_;
}

Error FileRotator::rotate() {
  if (current_.valid()) {
    // The descriptor is released whatever close reports, so from here on a
    // failure leaves no file active: the next write reopens base_path_ (no line
    // written so far is lost) and retries the rotation.
    rotate_due_ = true;
    if (Error err = os_.Close(current_, base_path_)) return err;
  }
  // Something other than a regular file may have taken the path since the
  // old file was opened. It must not be moved aside and replaced (think of
  // /dev/null), so the rotation is dropped and the line goes to it instead.
  if (struct stat st; !os_.Stat(base_path_, &st) && !S_ISREG(st.st_mode)) {
    rotate_due_ = false;
    next_shift_ = kKeepFiles - 1;
    return setupCurrent();
  }
  // A retry resumes the shift where the failed attempt stopped: shifting
  // again from the top would delete one more old file per failed attempt.
  for (int i = next_shift_; i >= 1; --i) {
    std::string from = getLogPath(i);
    struct stat st;
    if (!os_.Stat(from, &st)) {  // missing numbers are skipped, not filled
      Error err = i == kKeepFiles - 1 ? os_.Remove(from) : os_.Rename(from, getLogPath(i + 1));
      if (err) return err;
    }
    next_shift_ = i - 1;
  }
  if (Error err = os_.Rename(base_path_, getLogPath(1))) return err;
  next_shift_ = kKeepFiles - 1;
  rotate_due_ = false;
  return CreateCurrent();
}

std::string FileRotator::getLogPath(int number) const {
  return fmt::format("{}.{}", base_path_, number);
}

}  // namespace spacetally::logger
