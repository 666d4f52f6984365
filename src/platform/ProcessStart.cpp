#include "platform/ProcessStart.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace plovtern {

std::optional<double> secondsSinceStart(std::string_view stat, double secondsSinceBoot, long ticksPerSecond) {
    // The command name is in parentheses and may hold anything, spaces and parentheses too: the fields after the
    // last ")" are the state (3) and on; the start time is the 22nd.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    for (int field = 3; field <= 22; ++field) {
        const auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(begin);
        const auto end = std::min(rest.find(' '), rest.size());
        if (field == 22) {
            unsigned long long ticks = 0;
            const auto [at, error] = std::from_chars(rest.data(), rest.data() + end, ticks);
            if (error != std::errc() || at != rest.data() + end) return std::nullopt;
            return secondsSinceBoot - double(ticks) / double(ticksPerSecond);
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::optional<double> secondsSinceProcessStart() {
    std::ifstream file("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The kernel counts a start time from boot, suspended time included.
    timespec now{};
    if (stat.empty() || clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
    return secondsSinceStart(stat, double(now.tv_sec) + double(now.tv_nsec) / 1e9, sysconf(_SC_CLK_TCK));
}

}  // namespace plovtern
