/*
 * Pins the easing curves as functions of progress and their names as exact text. Tables feed
 * value() progress inside 0 to 1, at both ends, outside and as NaN; a second test does the same
 * with the infinities. The last test parses names and then sends each listed curve through
 * toString and back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/NonFiniteNumbers.hpp"
#include "director/DirectorMotionEasing.hpp"

using namespace plovtern;

namespace {

using plovtern::testing::notANumber;

struct EasingRow {
    DirectorMotionEasing easing;
    double progress;
    double expected;
};

}  // namespace

TEST(DirectorMotionEasing, CurveValuesAcrossAndBeyondTheirRange) {
    using enum DirectorMotionEasing;
    // Worked at .25: easeIn is .25 squared, .0625; easeOut is 1 - .75 squared, .4375; easeInOut is
    // twice .25 squared, .125. NaN and negative progress count as 0, and progress above 1 counts
    // as 1.
    const std::vector<EasingRow> rows{
        {linear, notANumber, 0}, {linear, -1, 0}, {linear, 0, 0}, {linear, .25, .25},
        {linear, .5, .5}, {linear, .75, .75}, {linear, 1, 1}, {linear, 2, 1},
        {easeIn, notANumber, 0}, {easeIn, -1, 0}, {easeIn, 0, 0}, {easeIn, .25, .0625},
        {easeIn, .5, .25}, {easeIn, .75, .5625}, {easeIn, 1, 1}, {easeIn, 2, 1},
        {easeOut, notANumber, 0}, {easeOut, -1, 0}, {easeOut, 0, 0}, {easeOut, .25, .4375},
        {easeOut, .5, .75}, {easeOut, .75, .9375}, {easeOut, 1, 1}, {easeOut, 2, 1},
        // The second half starts at exactly one half: both halves meet there.
        {easeInOut, notANumber, 0}, {easeInOut, -1, 0}, {easeInOut, 0, 0}, {easeInOut, .25, .125},
        {easeInOut, .5, .5}, {easeInOut, .75, .875}, {easeInOut, 1, 1}, {easeInOut, 2, 1},
        // 1 - e^(-6p) cos(4 pi p): .25 and .75 overshoot (1.223, 1.011) and are held at 1.
        {spring, notANumber, 0}, {spring, -1, 0}, {spring, 0, 0}, {spring, .05, 0.40066546972588},
        {spring, .1, 0.8304078777362265}, {spring, .25, 1}, {spring, .5, 0.950212931632136},
        {spring, .75, 1}, {spring, 1, 1}, {spring, 2, 1},
    };
    // The spring goes through exp and cos, so rows match within a tolerance. A NaN result would
    // still fail, since no comparison with NaN holds.
    for (const auto& row : rows) {
        EXPECT_NEAR(value(row.easing, row.progress), row.expected, 1e-12)
            << toString(row.easing) << " at " << row.progress;
    }
}

TEST(DirectorMotionEasing, InfiniteProgressIsHeldAtTheEnds) {
    // The cosine of infinity is NaN, so the spring passes only if infinite progress is held before
    // it reaches the formula.
    for (auto easing : allDirectorMotionEasings) {
        EXPECT_EQ(value(easing, std::numeric_limits<double>::infinity()), 1) << toString(easing);
        EXPECT_EQ(value(easing, -std::numeric_limits<double>::infinity()), 0) << toString(easing);
    }
}

TEST(DirectorMotionEasing, NamesMatchExactly) {
    const std::vector<std::pair<std::string_view, std::optional<DirectorMotionEasing>>> rows{
        {"linear", DirectorMotionEasing::linear},
        {"easeIn", DirectorMotionEasing::easeIn},
        {"easeOut", DirectorMotionEasing::easeOut},
        {"easeInOut", DirectorMotionEasing::easeInOut},
        {"spring", DirectorMotionEasing::spring},
        {"Linear", std::nullopt},
        {"easein", std::nullopt},
        {"EASEOUT", std::nullopt},
        {"ease_in_out", std::nullopt},
        {"ease-in", std::nullopt},
        {" spring", std::nullopt},
        {"spring ", std::nullopt},
        {"", std::nullopt},
    };
    // Matching neither folds case nor trims spaces, and empty text gives nullopt.
    for (const auto& [raw, expected] : rows) EXPECT_EQ(directorMotionEasingFromString(raw), expected) << raw;
    for (auto easing : allDirectorMotionEasings) {
        EXPECT_EQ(directorMotionEasingFromString(toString(easing)), easing) << toString(easing);
    }
}
