// The text exposition format 0.0.4, written in pieces so that a caller can
// hand the output on in chunks while a family is still being written.
#pragma once

#include <string>
#include <string_view>

#include "prom/registry.h"

namespace spacetally::prom {

// A sample value as the text format writes it: "0", "1", "NaN", "+Inf",
// "-Inf", else the shortest decimal that reads back as the same double,
// plain while the decimal exponent is from -4 to 5 ("123456", "0.0001") and
// in exponent form otherwise ("1.234567e+06", "1e-05").
std::string FormatFloat(double v);
void AppendFloat(std::string& out, double v);

// "# HELP" and "# TYPE" lines of a family.
void AppendTextHeader(std::string& out, const MetricFamily& family);
void AppendTextHeader(std::string& out, std::string_view name, std::string_view help,
                      MetricType type);
// One sample line; label values are escaped so that no byte of them can end
// the line or the quoted value.
void AppendTextSample(std::string& out, const MetricFamily& family, const MetricRecord& record);
void AppendTextSample(std::string& out, std::string_view name, const MetricRecord& record);

}  // namespace spacetally::prom
