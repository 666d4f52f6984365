// Any bytes as an ISO 8601 date. A date that parses must format and parse back to the same
// instant (to the millisecond, or the second without milliseconds).
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.hpp"
#include "platform/ISO8601.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    using namespace std::chrono;
    const auto time = parseISO8601(fuzz::bytesOf(data, size));
    if (!time) return 0;
    const auto withMilliseconds = parseISO8601(formatISO8601(*time, true));
    if (withMilliseconds != floor<milliseconds>(*time)) fuzz::contractBroken();
    const auto withSeconds = parseISO8601(formatISO8601(*time, false));
    if (withSeconds != floor<seconds>(*time)) fuzz::contractBroken();
    return 0;
}
