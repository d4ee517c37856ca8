// The rotating log file behind the file log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "base/os.h"
#include "logger/logger.h"

namespace spacetally::logger {

// Appends each line to the active log file, and just before a write replaces
// that file by a fresh one once it has grown past max_size_ bytes or been in use
// longer than max_age_. Older files are kept as "<base_path_>.1" (newest) to
// "<base_path_>.4" (oldest); a fifth is deleted. A path that is not a regular
// file (a device such as /dev/null, a FIFO, a socket) is only written to:
// it is never renamed, removed or created over.
//
// Not thread-safe and holds no lock: the logger calls Write with its own mutex
// held, and any other user must serialise its calls the same way. Owns the
// active file's descriptor; the Os must outlive the rotator.
class FileRotator final : public Writer {
 public:
  // Opens nothing and creates no folder; NewFileRotator does the latter.
  FileRotator(std::string path, int64_t max_size, int64_t max_age_nanos, Os& os);
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Opens the active file on first use, rotates when a limit has passed, then
  // writes. Every failure comes back as an error; the next call tries again.
  std::pair<size_t, Error> Write(std::string_view line) override;
  // Closes the active file if one is open and reports the result.
  [[nodiscard]] Error Close();

  // Bytes in the active file as the rotator counts them.
  int64_t size() const { return size_; }

 private:
  // The start of the active file's age. A file this rotator created is timed
  // on the monotonic clock, so setting the wall clock neither ages nor renews
  // it; a file found on disk only has its modification time, a wall-clock
  // reading.
  struct StartTime {
    bool monotonic = true;
    int64_t mono_nanos = 0;
    Timespec wall;
  };

  [[nodiscard]] Error setupCurrent();
  bool shouldRotate();
  [[nodiscard]] Error rotate();
  std::string getLogPath(int number) const;
  [[nodiscard]] Error CreateCurrent();

  // Constant after construction.
  const std::string base_path_;
  const int64_t max_size_;
  const int64_t max_age_;  // nanoseconds
  static constexpr int kKeepFiles = 5;
  Os& os_;

  UniqueFd current_;     // invalid while no file is active
  bool regular_ = true;  // whether the active file is a regular file, which alone rotates
  int64_t size_ = 0;
  StartTime start_time_;
  // A rotation failed after the active file was closed: the next write
  // reopens base_path_ and must finish the rotation, even if the reopened
  // file's modification time no longer shows its age.
  bool rotate_due_ = false;
  // The highest numbered file the pending rotation has yet to move.
  int next_shift_ = kKeepFiles - 1;
};

// Creates the directory of `path` (with parents, 0755) when it is missing;
// opens no file. A failure to create it surfaces at the first write.
std::unique_ptr<FileRotator> NewFileRotator(std::string path, int64_t max_size,
                                            int64_t max_age_nanos, Os& os = RealOs());

}  // namespace spacetally::logger
