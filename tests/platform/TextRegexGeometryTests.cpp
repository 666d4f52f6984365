/*
 * Pins down the small text, regular expression and rectangle helpers by example. The cases
 * concentrate on the edges: whitespace and letters outside ASCII, patterns that do not compile,
 * rectangles that merely touch, and byte sequences that are almost UTF-8. The helpers are called
 * directly and share no state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/Geometry.hpp"
#include "platform/Regex.hpp"
#include "platform/Text.hpp"

namespace plovtern {
namespace {

// The no-break space, U+2029 and U+0085 take several bytes in UTF-8, so trimming has to work on
// characters instead of bytes. Whitespace between other characters stays.
TEST(Text, TrimsUnicodeWhitespaceAndLowercases) {
    EXPECT_EQ(trimmingWhitespaceAndNewlines(" \t\r\n PROD \u00a0\u2029\u0085"), "PROD");
    EXPECT_EQ(trimmingWhitespaceAndNewlines("a b"), "a b");
    EXPECT_EQ(trimmingWhitespaceAndNewlines("   "), "");
    EXPECT_EQ(lowercased("Server-API-Local"), "server-api-local");
    EXPECT_EQ(lowercased("ÄÖÜ"), "äöü");
}

// "[0-9]+" tells the two functions apart: a search finds the 12 in "frame12", but the whole text
// does not match. A pattern that does not compile counts as no match in both and does not throw.
TEST(Regex, SearchIsUnanchoredAndWholeMatchIsNot) {
    struct Case {
        const char* pattern;
        const char* text;
        bool search;
        bool whole;
    };
    const Case cases[] = {
        {"^[A-Za-z0-9._-]+$", "pet_01", true, true},
        {"^[A-Za-z0-9._-]+$", "a/b", false, false},
        {"^[A-Za-z0-9._-]+$", "pet one", false, false},
        {"^[A-Za-z0-9._-]+$", "péts", false, false},
        {"[0-9]+", "frame12", true, false},
        {"(unclosed", "(unclosed", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(regexSearch(c.pattern, c.text), c.search) << c.pattern << " ~ " << c.text;
        EXPECT_EQ(regexMatchesWhole(c.pattern, c.text), c.whole) << c.pattern << " ~ " << c.text;
    }
    // ICU's $ also matches before a final line terminator, as the platform's does.
    EXPECT_TRUE(regexSearch("^[a-z]+$", "pet\n"));
}

// The screen covers x from 0 to 1440, so a rectangle starting at x = 1440 shares only the edge,
// which has no area.
TEST(Geometry, IntersectionNeedsCommonArea) {
    const Rect screen{{0, 0}, {1440, 900}};
    EXPECT_TRUE(Rect({{100, 100}, {81, 81}}).intersects(screen));
    EXPECT_FALSE(Rect({{1440, 0}, {100, 100}}).intersects(screen)) << "touching is not intersecting";
    EXPECT_FALSE(Rect({{-200, -200}, {100, 100}}).intersects(screen));
    EXPECT_FALSE(Rect({{10, 10}, {0, 50}}).intersects(screen)) << "an empty rectangle intersects nothing";
}

// Parsing does not report failure: numbers that are absent become zero, so "{{1, 2}}" keeps its
// origin and gets an empty size, and text without numbers gives the default rectangle.
TEST(Geometry, RectangleTextRoundTrips) {
    const Rect rect{{10.5, -20}, {256, 256}};
    EXPECT_EQ(rectToString(rect), "{{10.5, -20}, {256, 256}}");
    EXPECT_EQ(rectFromString(rectToString(rect)), rect);
    EXPECT_EQ(rectFromString("{{1, 2}, {3, 4}}"), Rect({{1, 2}, {3, 4}}));
    EXPECT_EQ(rectFromString("{{1, 2}}"), Rect({{1, 2}, {0, 0}}));
    EXPECT_EQ(rectFromString("garbage"), Rect{});
    EXPECT_EQ(rectFromString("{{1e3, 0.25}, {3, 4}}"), Rect({{1000, 0.25}, {3, 4}}));
}

// Overlong forms are refused although their bits decode to a character: C0 AF would give 0x2F, the
// "/" that has to be written as one byte. The upper bound is exact, since F4 8F BF BF is the last
// code point and F4 90 80 80 would be U+110000.
TEST(Text, ValidUTF8IsToldFromMalformedBytes) {
    const struct {
        std::string_view bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\x88", true},  // 2, 3 and 4 bytes
        {"\xF4\x8F\xBF\xBF", true},                           // U+10FFFF
        {"\xC3", false},                                      // cut short
        {"\xE2\x82", false},
        {"\x80", false},      // stray continuation byte
        {"\xC0\xAF", false},  // overlong "/"
        {"\xE0\x80\xAF", false},
        {"\xF0\x80\x80\xAF", false},
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"ok\xC3(", false},  // lead byte followed by no continuation
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(isValidUTF8(testCase.bytes), testCase.valid) << testCase.bytes;
    }
}

}  // namespace
}  // namespace plovtern
