// The process-wide levelled logger.
//
// One Logger serves every module and task. A line is formatted and written
// under one mutex, so lines never interleave and the output writer (the
// rotating log file) needs no lock of its own. The threshold is an atomic
// word read without the mutex, so a line below it costs no formatting.
//
// Two phases: the start-up log (standard error, console layout, threshold
// info, no caller) set by InitDefaultLog(), and the file log (rotating file,
// file layout, configured threshold, caller on) set by Init() with a writer.
// Output, layout and threshold change only during set-up, before other tasks
// log.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/os.h"

namespace spacetally::logger {

// Most severe first; a line is written when level <= threshold.
enum class Level : int { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

// "error", "warning", "info", "debug".
std::string_view LevelName(Level level);

// A named value on a line. Only text, boolean and integer values are shown by
// the file layout; error values are carried but left out of the line.
struct Field {
  std::string key;
  std::variant<std::string, bool, int64_t, Error> value;
};

// One line as handed to a layout.
struct Entry {
  Level level = Level::kInfo;
  Timespec time;          // wall clock at the logging call
  const char* file = "";  // source file of the logging statement
  unsigned line = 0;      // its line; 0 when caller reporting is off
  std::span<const Field> fields;
  std::string_view message;
};

// Where finished lines go. Called with the logger's mutex held.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::pair<size_t, Error> Write(std::string_view line) = 0;
};

// Turns an entry into the bytes of one line (with its line end).
class Layout {
 public:
  virtual ~Layout() = default;
  virtual void Format(const Entry& entry, std::string& out) const = 0;
};

// Writes to standard error, unbuffered.
class StderrWriter final : public Writer {
 public:
  std::pair<size_t, Error> Write(std::string_view line) override;
};

// The process-wide standard error writer, the start-up log's output.
Writer& StandardError();

// The console layout of the start-up log. `terminal` selects the coloured
// form; otherwise key=value text ("level=info msg=\"...\"").
std::unique_ptr<Layout> NewConsoleLayout(bool terminal);

class Logger final {
 public:
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const {
    return static_cast<int>(level) <= threshold_.load(std::memory_order_relaxed);
  }
  void SetThreshold(Level level) {
    threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
  }
  Level threshold() const { return static_cast<Level>(threshold_.load(std::memory_order_relaxed)); }

  // Set-up only. The logger does not own a writer handed in as a reference;
  // the file writer lives until the process ends.
  void SetOutput(Writer* writer);
  void SetLayout(std::unique_ptr<Layout> layout);
  void SetReportCaller(bool on) { report_caller_.store(on, std::memory_order_relaxed); }

  // Writes one line. A failed write is reported on standard error as
  // "Failed to write to log, <error>\n" and the line is dropped.
  void Log(Level level, const std::source_location& loc, std::span<const Field> fields,
           std::string_view message);

 private:
  std::atomic<int> threshold_;
  std::atomic<bool> report_caller_{false};
  Mutex mu_;
  Writer* output_ GUARDED_BY(mu_);
  std::unique_ptr<Layout> layout_ GUARDED_BY(mu_);
  std::string buffer_ GUARDED_BY(mu_);  // reused across lines
};

// The process-wide logger.
Logger& Default();

// Sets up the start-up log: standard error, console layout (coloured when
// standard error is a terminal), threshold info, no caller.
void InitDefaultLog();

// With a writer: caller reporting on, file layout, output to the writer.
// Without one: output and layout stay. Then sets the threshold from the level
// name ("info", "warn", "debug", any case); any other name sets warning and
// logs the two warning lines about it.
void Init(Writer* file_writer, std::string_view level_name);

// Writes the formatted text to standard output as is (no line end added),
// outside the logger's mutex, then logs it at info.
void LogOutput(std::string_view text,
               const std::source_location& loc = std::source_location::current());

// A format string that also captures where the logging statement stands.
template <typename... Args>
struct FormatAt {
  fmt::format_string<Args...> format;
  std::source_location loc;
  template <typename S>
  consteval FormatAt(const S& s,
                     std::source_location l = std::source_location::current())  // NOLINT
      : format(s), loc(l) {}
};

template <typename... Args>
using Fmt = FormatAt<std::type_identity_t<Args>...>;

template <typename... Args>
void Logf(Level level, std::span<const Field> fields, Fmt<Args...> f, Args&&... args) {
  Logger& l = Default();
  if (!l.Enabled(level)) return;
  l.Log(level, f.loc, fields, fmt::format(f.format, std::forward<Args>(args)...));
}

template <typename... Args>
void Errorf(Fmt<Args...> f, Args&&... args) {
  Logf<Args...>(Level::kError, {}, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(Fmt<Args...> f, Args&&... args) {
  Logf<Args...>(Level::kWarning, {}, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(Fmt<Args...> f, Args&&... args) {
  Logf<Args...>(Level::kInfo, {}, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugf(Fmt<Args...> f, Args&&... args) {
  Logf<Args...>(Level::kDebug, {}, f, std::forward<Args>(args)...);
}
// The print operation: level info.
template <typename... Args>
void Printf(Fmt<Args...> f, Args&&... args) {
  Logf<Args...>(Level::kInfo, {}, f, std::forward<Args>(args)...);
}
// A line with named fields.
template <typename... Args>
void ErrorWithFields(std::span<const Field> fields, Fmt<Args...> f, Args&&... args) {
  Logf<Args...>(Level::kError, fields, f, std::forward<Args>(args)...);
}

// Logs a message that is already text (no formatting), e.g. an error's text.
void LogText(Level level, std::string_view message,
             const std::source_location& loc = std::source_location::current());

}  // namespace spacetally::logger
