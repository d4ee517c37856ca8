// The line layout of the file log.
#pragma once

#include <memory>
#include <string>

#include "base/os.h"
#include "logger/logger.h"

namespace spacetally::logger {

// The template every file log line is filled from.
inline constexpr std::string_view kDefaultLineTemplate =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

// Fills kDefaultLineTemplate: level in capitals, local time in RFC 3339 with
// up to nine fraction digits (trailing zeros dropped), the caller's source
// path and line, text/boolean/integer fields as "key=value " in front of the
// message. Each placeholder is replaced once, at its place in the template,
// so a message holding "%time%" stays as it is.
std::unique_ptr<Layout> NewFileLayout();

// RFC 3339 with nanoseconds, trailing zeros removed, in the process's local
// zone ("2024-05-01T12:00:00.5+02:00", "...Z" for UTC).
std::string FormatRfc3339Nano(Timespec t);

}  // namespace spacetally::logger
