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
    bool plain = IsAsciiLetter(c) || IsDigit(c) || c == '-' || c == '.' || c == '/' || c == '_' ||
                 c == '^' || c == '+' || c == '@';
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
    // Pad to 44 columns counted in characters, not bytes; a byte that starts
    // no character takes a column, as the terminal's replacement character.
    size_t chars = RuneCount(msg);
    if (chars < 44) out.append(44 - chars, ' ');
    out.append(" \n");
  }
};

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
  MutexLock lock(mu_);
  output_ = writer;
}

void Logger::SetLayout(std::unique_ptr<Layout> layout) {
  MutexLock lock(mu_);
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

  MutexLock lock(mu_);
  buffer_.clear();
  layout_->Format(e, buffer_);
  auto [n, err] = output_->Write(buffer_);
  (void)n;
  if (err) {
    std::string note = "Failed to write to log, " + err.message() + "\n";
    (void)RealOs().Write(STDERR_FILENO, "/dev/stderr", note);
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
  (void)RealOs().Write(STDOUT_FILENO, "/dev/stdout", text);
  Default().Log(Level::kInfo, loc, {}, text);
}

void LogText(Level level, std::string_view message, const std::source_location& loc) {
  Default().Log(level, loc, {}, message);
}

}  // namespace spacetally::logger
