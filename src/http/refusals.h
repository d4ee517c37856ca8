// Requests refused for lack of room or by a limit (503 and 429 replies),
// counted by reason for the exporter's own metrics and summed up in the log
// at most once a minute.
//
// Process-wide and thread-safe: whoever refuses a request calls
// CountRefused with its reason, from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spacetally::http {

// The reasons the service gives; each is a label value of the self-metric.
inline constexpr std::string_view kRefusedBusy = "busy";  // every handler thread or scan slot taken
inline constexpr std::string_view kRefusedThread = "thread_refused";  // the kernel refused a thread
inline constexpr std::string_view kRefusedRateLimited = "rate_limited";  // the token bucket
inline constexpr std::string_view kRefusedScanStopped = "scan_stopped";  // the scrape timed out
inline constexpr std::string_view kRefusedScanIncomplete = "scan_incomplete";  // no exact answer
// The password checks had no room for the client (429).
inline constexpr std::string_view kRefusedAuthBusy = "auth_busy";

// The Retry-After value of every 503, in seconds.
inline constexpr std::string_view kRetryAfterSeconds = "10";

// Counts one refusal. The first refusal after a quiet minute writes one
// warning with the counts since the last such line.
void CountRefused(std::string_view reason);

// Every reason with its count since the start, in a fixed order: the reasons
// above first (zero until they happen), then any other in order of first use.
std::vector<std::pair<std::string, uint64_t>> RefusedCounts();

}  // namespace spacetally::http
