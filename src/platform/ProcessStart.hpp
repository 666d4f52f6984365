#pragma once

#include <optional>
#include <string_view>

namespace plovtern {

// Seconds since this process started, as the kernel counts them: from its start time in /proc/self/stat to the
// time since boot now, so the loading of its libraries before main counts too. Nullopt when they cannot be read.
std::optional<double> secondsSinceProcessStart();

// The same from the text of a /proc/<pid>/stat file, the seconds since boot now and the kernel's clock ticks per
// second; nullopt for text without a start time.
std::optional<double> secondsSinceStart(std::string_view stat, double secondsSinceBoot, long ticksPerSecond);

}  // namespace plovtern
