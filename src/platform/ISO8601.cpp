/*
 * Converts between system_clock times and ISO 8601 text. Formatting splits a time into a UTC day
 * and the clock time within it, then prints both. Parsing moves one shared position through the
 * text from left to right, each helper consuming its part or reporting failure, and gives up at
 * the first mismatch. Only when the whole text has been consumed are the fields checked for range
 * and combined into seconds since 1970.
 */
#include "platform/ISO8601.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace plovtern {
namespace {

// Reads exactly count decimal digits at position, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& position, std::size_t count) {
    if (position + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t index = 0; index < count; ++index) {
        const char character = text[position + index];
        // Signs and spaces are refused here, and with the 2 or 4 digits the callers ask for, value
        // cannot overflow.
        if (character < '0' || character > '9') {
            return std::nullopt;
        }
        value = value * 10 + (character - '0');
    }
    position += count;
    return value;
}

// Consumes the character only when it matches. A mismatch leaves position alone, so the caller can
// try another reading, as the zone parsing does with "Z" and then a sign.
bool expect(std::string_view text, std::size_t& position, char character) {
    if (position >= text.size() || text[position] != character) {
        return false;
    }
    ++position;
    return true;
}

}  // namespace

std::string formatISO8601(std::chrono::system_clock::time_point time, bool withMilliseconds) {
    // Both steps use floor because a cast would round towards zero. One millisecond before 1970
    // becomes day -1 with 86399999 ms on the clock, printed as 1969-12-31T23:59:59.999Z.
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(time);
    const auto day = std::chrono::floor<std::chrono::days>(milliseconds);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(milliseconds - day);

    char buffer[64];
    const int year = static_cast<int>(date.year());
    const auto month = static_cast<unsigned>(date.month());
    const auto dayOfMonth = static_cast<unsigned>(date.day());
    const auto hour = static_cast<int>(clock.hours().count());
    const auto minute = static_cast<int>(clock.minutes().count());
    const auto second = static_cast<int>(clock.seconds().count());
    int length = 0;
    if (withMilliseconds) {
        length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year, month, dayOfMonth,
                               hour, minute, second, static_cast<int>(clock.subseconds().count()));
    } else {
        length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, month, dayOfMonth, hour,
                               minute, second);
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<std::chrono::system_clock::time_point> parseISO8601(std::string_view text) {
    std::size_t position = 0;
    const auto yearValue = digits(text, position, 4);
    if (!yearValue || !expect(text, position, '-')) {
        return std::nullopt;
    }
    const auto monthValue = digits(text, position, 2);
    if (!monthValue || !expect(text, position, '-')) {
        return std::nullopt;
    }
    const auto dayValue = digits(text, position, 2);
    if (!dayValue || !expect(text, position, 'T')) {
        return std::nullopt;
    }
    const auto hourValue = digits(text, position, 2);
    if (!hourValue || !expect(text, position, ':')) {
        return std::nullopt;
    }
    const auto minuteValue = digits(text, position, 2);
    if (!minuteValue || !expect(text, position, ':')) {
        return std::nullopt;
    }
    const auto secondValue = digits(text, position, 2);
    if (!secondValue) {
        return std::nullopt;
    }

    std::int64_t fractionNanoseconds = 0;
    if (position < text.size() && text[position] == '.') {
        ++position;
        std::size_t count = 0;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
            // A tenth digit is refused, not rounded away; nine digits already reach whole
            // nanoseconds.
            if (++count > 9) {
                return std::nullopt;
            }
            fractionNanoseconds = fractionNanoseconds * 10 + (text[position] - '0');
            ++position;
        }
        if (count == 0) {
            return std::nullopt;
        }
        // Pads to nine digits, so that ".5" becomes 5 and then 500000000 nanoseconds.
        for (; count < 9; ++count) {
            fractionNanoseconds *= 10;
        }
    }

    std::int64_t offsetSeconds = 0;
    if (expect(text, position, 'Z')) {
        // UTC
    } else if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        const int sign = text[position] == '-' ? -1 : 1;
        ++position;
        const auto offsetHours = digits(text, position, 2);
        if (!offsetHours || !expect(text, position, ':')) {
            return std::nullopt;
        }
        const auto offsetMinutes = digits(text, position, 2);
        if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) {
            return std::nullopt;
        }
        // The offset is how far local time runs ahead of UTC, so it is subtracted below:
        // 12:00:00+02:00 gives 7200 here and ends as 10:00:00 UTC.
        offsetSeconds = sign * (*offsetHours * 3600 + *offsetMinutes * 60);
    } else {
        return std::nullopt;
    }
    if (position != text.size()) {
        return std::nullopt;
    }

    // Building the date neither checks nor normalises it; ok() below turns down 2023-02-29 and
    // month 0 or 13.
    const std::chrono::year_month_day date{std::chrono::year(*yearValue),
                                           std::chrono::month(static_cast<unsigned>(*monthValue)),
                                           std::chrono::day(static_cast<unsigned>(*dayValue))};
    // Hour 24 and a leap second written as 60 are refused too.
    if (!date.ok() || *hourValue > 23 || *minuteValue > 59 || *secondValue > 59) {
        return std::nullopt;
    }

    // Whole seconds first, so the range check below cannot itself overflow.
    const std::int64_t seconds =
        static_cast<std::int64_t>(std::chrono::sys_days(date).time_since_epoch().count()) * 86400 + *hourValue * 3600 +
        *minuteValue * 60 + *secondValue - offsetSeconds;
    using Duration = std::chrono::system_clock::duration;
    // den is the clock's ticks per second. With nanosecond ticks the limit is 9223372035 seconds,
    // and the one second held back leaves room for the fraction added at the end.
    constexpr std::int64_t limit = std::numeric_limits<Duration::rep>::max() / Duration::period::den - 1;
    if (seconds > limit || seconds < -limit) {
        return std::nullopt;  // outside what system_clock can hold
    }
    // The fraction counts forward even before 1970: 23:59:59.5 on 1969-12-31 is -1 s plus 0.5 s. A
    // clock with coarser ticks drops the digits it cannot hold.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds)) +
        std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(fractionNanoseconds)));
}

}  // namespace plovtern
