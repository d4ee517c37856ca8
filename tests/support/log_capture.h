// Captures the process-wide logger's lines (console layout) for one test.
#pragma once

#include <string>

#include "logger/logger.h"

namespace spacetally::testing {

// The logger is process-wide, so a second LogCapture made while one is alive takes over its
// output, and destroying either resets both.
class LogCapture final : public logger::Writer {
 public:
  LogCapture() {
    logger::Default().SetLayout(logger::NewConsoleLayout(false));
    logger::Default().SetOutput(this);
    logger::Default().SetThreshold(logger::Level::kDebug);
  }
  // The body of a destructor runs before members are destroyed, so the logger is set up anew while
  // text_ still exists.
  ~LogCapture() override { logger::InitDefaultLog(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::pair<size_t, Error> Write(std::string_view line) override {
    text_.append(line);
    return {line.size(), Error()};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace spacetally::testing
