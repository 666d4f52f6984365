/*
 * Pins the text formatDouble produces, first by a table of exact strings and then by properties
 * checked on 20000 pseudo-random values. The table fixes the style at its boundaries, while the
 * random test checks that strtod reads the same number back and that the exponent appears only
 * outside the decimal range.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "platform/DoubleFormat.hpp"

namespace plovtern {
namespace {

TEST(DoubleFormatTest, FormatsInTheExpectedStyle) {
    struct Case {
        double value;
        const char* text;
    };
    // Expected values are compared as text, so NaN, which is unequal to itself as a number, and
    // the sign of -0.0 can be checked like any other row.
    const std::vector<Case> cases = {
        {12.0, "12.0"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e-05, "1e-05"},
        {1.5e-07, "1.5e-07"},
        {1e16, "1e+16"},
        {1e21, "1e+21"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-3.25, "-3.25"},
        {9007199254740992.0, "9007199254740992.0"},
        {-9007199254740992.0, "-9007199254740992.0"},
        {9007199254740994.0, "9.007199254740994e+15"},
        {1.2345678901234568e+16, "1.2345678901234568e+16"},
        {1.2345678901234567e+16, "1.2345678901234568e+16"},  // no double has ...67; the nearest one prints ...68
        {123456.789, "123456.789"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e100, "1e+100"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(formatDouble(testCase.value), testCase.text);
    }
}

TEST(DoubleFormatTest, RandomDoublesReadBackExactly) {
    // A fixed seed makes the engine produce the same sequence on each run, so a failure can be
    // repeated.
    std::mt19937_64 random(0x5eed);
    int checked = 0;
    while (checked < 20000) {
        // Random bit patterns cover every exponent; uniform reals cover the decimal range.
        const double value = checked % 2 == 0 ? std::bit_cast<double>(random())
                                              : std::uniform_real_distribution<double>(-1e6, 1e6)(random);
        // A bit pattern with all exponent bits set is an infinity or NaN. It is skipped without
        // being counted, so checked keeps its parity and the next round draws another bit pattern.
        if (!std::isfinite(value)) {
            continue;
        }
        ++checked;
        const std::string text = formatDouble(value);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
        const double magnitude = std::fabs(value);
        // Both ends are inclusive: 0.0001 and 9007199254740992 (2 to the power 53) print as
        // decimals, while 1e-05 and the next double, 9007199254740994, print with an exponent.
        // Zero lies below the lower end and needs its own clause.
        const bool decimal = magnitude == 0 || (magnitude >= 1e-4 && magnitude <= 9007199254740992.0);
        EXPECT_EQ(text.find('e') == std::string::npos, decimal) << text;
        // Whole numbers keep a fraction, as 12.0 does, so decimal text never looks like an
        // integer.
        if (decimal) {
            EXPECT_NE(text.find('.'), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace plovtern
