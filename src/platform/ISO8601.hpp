#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace plovtern {

// "2026-12-13T13:01:54Z", or "2026-12-13T13:01:54.123Z" with milliseconds (truncated toward the
// past, so times before 1970 stay in their own second). Always UTC.
std::string formatISO8601(std::chrono::system_clock::time_point time, bool withMilliseconds = false);

// "YYYY-MM-DDTHH:MM:SS", optional ".f" with 1 to 9 digits, then "Z" or "+HH:MM"/"-HH:MM".
// Anything else, including lower-case "t"/"z", impossible dates and trailing text, is nullopt.
std::optional<std::chrono::system_clock::time_point> parseISO8601(std::string_view text);

}  // namespace plovtern
