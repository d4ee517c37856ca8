#include "logger/logger.h"

#include <unistd.h>

#include "base/strings.h"
#include "logger/file_layout.h"

namespace spacetally::logger {
namespace {

// logrus-style text: a value is quoted unless every byte is a letter, a digit
// or one of - . / _ ^ + @.
bool NeedsQuoting(std::string_view text) {
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '/' || c == '_' || c == '^' || c == '+' || c == '@';
    if (!plain) return true;
  }
  return false;
}

void AppendValue(std::string_view value, std::string& out) {
  if (NeedsQuoting(value)) {
    out.append(Quote(value));
  } else {
    out.append(value);
  }
}

class PlainConsoleLayout final : public Layout {
 public:
  void Format(const Entry& e, std::string& out) const override {
    out.append("level=").append(LevelName(e.level));
    if (!e.message.empty()) {
      out.append(" msg=");
      AppendValue(e.message, out);
    }
    out.push_back('\n');
  }
};

// Length of the well-formed UTF-8 sequence at the start of `s`, or 1 for a
// byte that starts none (such a byte then takes a column of its own, as a
// replacement character would on the terminal).
size_t SequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return byte(i) >= lo && byte(i) <= hi;
  };
  unsigned c = byte(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 1;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 1;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 1;  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 1;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 1;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 1;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 1;
  return 1;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(SequenceLength(s));
    ++n;
  }
  return n;
}

class TerminalConsoleLayout final : public Layout {
 public:
  void Format(const Entry& e, std::string& out) const override {
    int color = 36;
    std::string_view name = "INFO";
    switch (e.level) {
      case Level::kError:
        color = 31, name = "ERRO";
        break;
      case Level::kWarning:
        color = 33, name = "WARN";
        break;
      case Level::kInfo:
        color = 36, name = "INFO";
        break;
      case Level::kDebug:
        color = 37, name = "DEBU";
        break;
    }
    std::string_view msg = e.message;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    out.append(fmt::format("\x1b[{}m{}\x1b[0m ", color, name));
    out.append(msg);
    // Pad to 44 columns counted in characters, not bytes.
    size_t chars = CharCount(msg);
    if (chars < 44) out.append(44 - chars, ' ');
    out.append(" \n");
  }
};

void WriteAllToFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "info";
}

std::pair<size_t, Error> StderrWriter::Write(std::string_view line) {
  return RealOs().Write(STDERR_FILENO, "/dev/stderr", line);
}

std::unique_ptr<Layout> NewConsoleLayout(bool terminal) {
  if (terminal) return std::make_unique<TerminalConsoleLayout>();
  return std::make_unique<PlainConsoleLayout>();
}

Writer& StandardError() {
  static StderrWriter* writer = new StderrWriter();  // never destroyed: used until exit
  return *writer;
}

Logger::Logger()
    : threshold_(static_cast<int>(Level::kInfo)),
      output_(&StandardError()),
      layout_(NewConsoleLayout(false)) {}

void Logger::SetOutput(Writer* writer) {
  std::lock_guard lock(mu_);
  output_ = writer;
}

void Logger::SetLayout(std::unique_ptr<Layout> layout) {
  std::lock_guard lock(mu_);
  layout_ = std::move(layout);
}

void Logger::Log(Level level, const std::source_location& loc, std::span<const Field> fields,
                 std::string_view message) {
  if (!Enabled(level)) return;
  Entry e;
  e.level = level;
  e.time = RealOs().Now();
  if (report_caller_.load(std::memory_order_relaxed)) {
    e.file = loc.file_name();
    e.line = loc.line();
  }
  e.fields = fields;
  e.message = message;

  std::lock_guard lock(mu_);
  buffer_.clear();
  layout_->Format(e, buffer_);
  auto [n, err] = output_->Write(buffer_);
  (void)n;
  if (err) {
    std::string note = "Failed to write to log, " + err.message() + "\n";
    WriteAllToFd(STDERR_FILENO, note);
  }
  // Keep a long line's buffer from pinning memory for the process's life.
  if (buffer_.capacity() > 64 * 1024) std::string().swap(buffer_);
}

Logger& Default() {
  // Function-local so that logging during static initialisation of any
  // module finds the logger constructed.
  static Logger* logger = new Logger();  // never destroyed: tasks may log at exit
  return *logger;
}

void InitDefaultLog() {
  // Standard error explicitly, not whatever output was in force: the start-up
  // log must never write into a writer someone has since released.
  Default().SetOutput(&StandardError());
  Init(nullptr, "info");
  Default().SetLayout(NewConsoleLayout(::isatty(STDERR_FILENO) == 1));
  Default().SetReportCaller(false);
}

void Init(Writer* file_writer, std::string_view level_name) {
  Logger& l = Default();
  if (file_writer != nullptr) {
    l.SetReportCaller(true);
    l.SetLayout(NewFileLayout());
    l.SetOutput(file_writer);
  }
  std::string name = AsciiLower(level_name);
  if (name == "info") {
    l.SetThreshold(Level::kInfo);
  } else if (name == "warn") {
    l.SetThreshold(Level::kWarning);
  } else if (name == "debug") {
    l.SetThreshold(Level::kDebug);
  } else {
    l.SetThreshold(Level::kWarning);
    Warnf("unknown log level: {}, use default level: warn", name);
    Warnf("support level is [debug,info,warn]");
  }
}

void LogOutput(std::string_view text, const std::source_location& loc) {
  WriteAllToFd(STDOUT_FILENO, text);
  Default().Log(Level::kInfo, loc, {}, text);
}

void LogText(Level level, std::string_view message, const std::source_location& loc) {
  Default().Log(level, loc, {}, message);
}

}  // namespace spacetally::logger
