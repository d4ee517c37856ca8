/*
 * Turns a log entry into text by walking a fixed template and swapping each known placeholder for
 * a piece of the entry. Format drives the walk, takes the level name, field text and timestamp
 * from the helper functions, and appends to the caller's string without clearing it. Nothing is
 * kept between calls, though timestamps depend on the process's time zone.
 */
#include "logger/file_layout.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace spacetally::logger {
namespace {

std::string_view UpperLevelName(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarning:
      return "WARNING";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
  }
  // Reached only for a value outside the four enumerators, such as one made by a cast.
  return "INFO";
}

// Each field brings its own trailing space and the template adds another, so a=1 before the
// message "up" gives "a=1  up".
void AppendFields(std::span<const Field> fields, std::string& out) {
  for (const Field& f : fields) {
    if (const auto* s = std::get_if<std::string>(&f.value)) {
      out.append(f.key).append("=").append(*s).append(" ");
    } else if (const auto* b = std::get_if<bool>(&f.value)) {
      out.append(f.key).append("=").append(*b ? "true" : "false").append(" ");
    } else if (const auto* i = std::get_if<int64_t>(&f.value)) {
      out.append(f.key).append("=").append(std::to_string(*i)).append(" ");
    }
    // Error values and anything else are left out of the line.
  }
}

class FileLayout final : public Layout {
 public:
  void Format(const Entry& e, std::string& out) const override {
    std::string_view tmpl = kDefaultLineTemplate;
    // Walk the template once; every placeholder is expanded where it stands
    // and the expansion is never scanned again.
    size_t i = 0;
    while (i < tmpl.size()) {
      size_t start = tmpl.find('%', i);
      // No placeholder is left; with the default template this copies the final newline.
      if (start == std::string_view::npos) {
        out.append(tmpl.substr(i));
        break;
      }
      size_t end = tmpl.find('%', start + 1);
      if (end == std::string_view::npos) {
        out.append(tmpl.substr(i));
        break;
      }
      std::string_view name = tmpl.substr(start + 1, end - start - 1);
      bool known = true;
      std::string value;
      if (name == "levelname") {
        value = UpperLevelName(e.level);
      } else if (name == "time") {
        value = FormatRfc3339Nano(e.time);
      } else if (name == "filename") {
        value = e.file;
      } else if (name == "lineno") {
        value = std::to_string(e.line);
      } else if (name == "extends") {
        AppendFields(e.fields, value);
      } else if (name == "message") {
        value = e.message;
      } else {
        known = false;
      }
      if (known) {
        out.append(tmpl.substr(i, start - i)).append(value);
        i = end + 1;
      } else {
        // The closing '%' is not consumed, since it may open the next placeholder: in "100% of
        // %time%" the name " of " is unknown, "100% of " is copied, and the walk resumes at
        // "%time%".
        out.append(tmpl.substr(i, end - i));
        i = end;
      }
    }
  }
};

}  // namespace

std::string FormatRfc3339Nano(Timespec t) {
  time_t secs = static_cast<time_t>(t.sec);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (t.nsec > 0) {
    char frac[24];
    // Zero padding keeps the place value: 5000000 ns becomes "005000000", then ".005". The count
    // must stay below one second, as nine digits are read.
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(t.nsec));
    std::string_view digits(frac, 9);
    while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
    out.append(".").append(digits);
  }
  if (tm.tm_gmtoff == 0) {
    out.append("Z");
  } else {
    // Whole minutes, cut toward zero: an old local-mean-time offset of a few
    // seconds shows as +00:00, never as -00:00.
    long minutes = tm.tm_gmtoff / 60;
    // The sign is taken before labs drops it: -12600 seconds is -210 minutes, written "-03:30".
    char sign = minutes < 0 ? '-' : '+';
    minutes = std::labs(minutes);
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
    out.append(buf);
  }
  return out;
}

std::unique_ptr<Layout> NewFileLayout() { return std::make_unique<FileLayout>(); }

}  // namespace spacetally::logger
