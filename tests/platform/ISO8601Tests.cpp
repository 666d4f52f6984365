/*
 * Checks the conversion between system_clock times and ISO 8601 text in both directions. Tables
 * give exact text for formatting, exact times for parsing and a list of near misses that must
 * yield nullopt. The last test formats random times and parses them back, which ties the two
 * functions together.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/ISO8601.hpp"

namespace plovtern {
namespace {

using namespace std::chrono;

// Builds a UTC time from its parts. The sum is in nanoseconds, and the cast is needed where
// system_clock ticks more coarsely, since that conversion is not implicit.
system_clock::time_point at(sys_days day, hours hour, minutes minute, seconds second,
                            nanoseconds fraction = nanoseconds(0)) {
    return system_clock::time_point(
        duration_cast<system_clock::duration>(day.time_since_epoch() + hour + minute + second + fraction));
}

TEST(ISO8601Test, Formats) {
    struct Case {
        system_clock::time_point time;
        bool withMilliseconds;
        const char* text;
    };
    // Fractions are cut, not rounded: 123'999'999 ns prints as .123, and 999'999'999 ns without
    // milliseconds leaves the second at 54.
    const sys_days day = year(2026) / 12 / 13;
    const std::vector<Case> cases = {
        {system_clock::time_point(), false, "1970-01-01T00:00:00Z"},
        {system_clock::time_point(), true, "1970-01-01T00:00:00.000Z"},
        {at(day, 13h, 1min, 54s), false, "2026-12-13T13:01:54Z"},
        {at(day, 13h, 1min, 54s, 123'999'999ns), true, "2026-12-13T13:01:54.123Z"},
        {at(day, 13h, 1min, 54s, 999'999'999ns), false, "2026-12-13T13:01:54Z"},
        // Before 1970 truncation still goes toward the past.
        {system_clock::time_point(-1ns), true, "1969-12-31T23:59:59.999Z"},
        {system_clock::time_point(-1ms), false, "1969-12-31T23:59:59Z"},
        {at(year(1900) / 3 / 1, 0h, 0min, 0s), false, "1900-03-01T00:00:00Z"},
        {at(year(2024) / 2 / 29, 23h, 59min, 59s), false, "2024-02-29T23:59:59Z"},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(formatISO8601(testCase.time, testCase.withMilliseconds), testCase.text);
    }
}

TEST(ISO8601Test, ParsesUTCFractionsAndOffsets) {
    struct Case {
        const char* text;
        system_clock::time_point time;
    };
    // The offset is subtracted to reach UTC: 14:01:54+01:00 is 13:01:54Z, and 00:01:54+11:00 on
    // the 14th falls on the 13th. Fraction digits count from the left, so .5 is 500 ms.
    const sys_days day = year(2026) / 12 / 13;
    const std::vector<Case> cases = {
        {"2026-12-13T13:01:54Z", at(day, 13h, 1min, 54s)},
        {"2026-12-13T13:01:54.123Z", at(day, 13h, 1min, 54s, 123ms)},
        {"2026-12-13T13:01:54.5Z", at(day, 13h, 1min, 54s, 500ms)},
        {"2026-12-13T13:01:54.123456789Z", at(day, 13h, 1min, 54s, 123456789ns)},
        {"2026-12-13T14:01:54+01:00", at(day, 13h, 1min, 54s)},
        {"2026-12-13T07:31:54.250-05:30", at(day, 13h, 1min, 54s, 250ms)},
        {"2026-12-14T00:01:54+11:00", at(day, 13h, 1min, 54s)},
        {"2026-12-13T13:01:54+00:00", at(day, 13h, 1min, 54s)},
        {"1969-12-31T23:59:59.999Z", system_clock::time_point(-1ms)},
        {"2024-02-29T00:00:00Z", at(year(2024) / 2 / 29, 0h, 0min, 0s)},
    };
    for (const Case& testCase : cases) {
        const auto parsed = parseISO8601(testCase.text);
        // Stops here on nullopt, because the next line dereferences the result.
        ASSERT_TRUE(parsed.has_value()) << testCase.text;
        EXPECT_EQ(*parsed, testCase.time) << testCase.text;
    }
}

TEST(ISO8601Test, RejectsEverythingElse) {
    // Up to nine fraction digits parse, ten do not. Days are checked against the month and year,
    // so 29 February passes in 2024 and fails in 2025.
    for (const char* text : {
             "",
             "2026-12-13",
             "2026-12-13T13:01Z",
             "2026-12-13T13:01:54",
             "2026-12-13 13:01:54Z",
             "2026-12-13t13:01:54Z",
             "2026-12-13T13:01:54z",
             "2026-12-13T13:01:54ZZ",
             "2026-12-13T13:01:54Z ",
             " 2026-12-13T13:01:54Z",
             "2026-12-13T13:01:54.Z",
             "2026-12-13T13:01:54.1234567890Z",
             "2026-13-13T13:01:54Z",
             "2026-00-13T13:01:54Z",
             "2026-12-00T13:01:54Z",
             "2026-12-32T13:01:54Z",
             "2026-02-30T13:01:54Z",
             "2025-02-29T13:01:54Z",
             "2026-12-13T24:00:00Z",
             "2026-12-13T13:60:54Z",
             "2026-12-13T13:01:60Z",
             "2026-12-13T13:01:54+0100",
             "2026-12-13T13:01:54+01",
             "2026-12-13T13:01:54+24:00",
             "2026-12-13T13:01:54+01:60",
             "26-12-13T13:01:54Z",
             "2026-1-13T13:01:54Z",
             "+2026-12-13T13:01:54Z",
             "9999-12-31T23:59:59Z",  // beyond what system_clock holds
         }) {
        EXPECT_EQ(parseISO8601(text), std::nullopt) << text;
    }
}

TEST(ISO8601Test, MillisecondTextRoundTrips) {
    // A fixed seed makes a failing run repeat with the same times.
    std::mt19937_64 random(20261213);
    // The range runs from 1906 to 2096, so times on both sides of 1970 are drawn.
    std::uniform_int_distribution<std::int64_t> milliseconds(-2'000'000'000'000, 4'000'000'000'000);
    for (int index = 0; index < 500; ++index) {
        // The qualified name is needed because the distribution above hides chrono's milliseconds.
        const system_clock::time_point time(std::chrono::milliseconds(milliseconds(random)));
        const std::string text = formatISO8601(time, true);
        EXPECT_EQ(parseISO8601(text), time) << text;
        // floor matches the formatter before 1970: -1500 ms gives -2 s, where a duration_cast
        // would give -1 s.
        EXPECT_EQ(parseISO8601(formatISO8601(time)), floor<seconds>(time)) << text;
    }
}

}  // namespace
}  // namespace plovtern
