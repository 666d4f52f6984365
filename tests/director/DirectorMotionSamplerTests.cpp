/*
 * Exercises sampling of keyframe tracks at a given elapsed time, from a single ramp up to a
 * timeline with several tracks. The sampler picks the segment that holds the time, eases the
 * progress within it and blends the two values; outside the keyframes it holds the nearest end.
 * Tracks are built directly in code, so shapes that the document reader refuses can be tested too.
 * The last test covers the names of targets and properties.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "director/DirectorMotionTimelines.hpp"

using namespace plovtern;

namespace {

// A keyframe without an easing moves in a straight line: the ramp rows expect 25 at 250 ms both
// for nullopt and for linear.
DirectorMotionKeyframe kf(std::int64_t atMs, double value, std::optional<DirectorMotionEasing> easing = std::nullopt) {
    return DirectorMotionKeyframe{.atMs = atMs, .value = value, .easing = easing};
}

// The default target and property are placeholders for tests that look at the value alone;
// sampling one track gives a plain number.
DirectorMotionTrack track(std::vector<DirectorMotionKeyframe> keyframes,
                          DirectorMotionTarget target = DirectorMotionTarget::window,
                          DirectorMotionProperty property = DirectorMotionProperty::x) {
    return DirectorMotionTrack{.target = target, .property = property, .keyframes = std::move(keyframes)};
}

// 0 at 0 ms to 100 at 1000 ms, the first keyframe carrying the curve.
DirectorMotionTrack rampFrom0To100(std::optional<DirectorMotionEasing> easing) {
    return track({kf(0, 0, easing), kf(1000, 100)});
}

}  // namespace

TEST(DirectorMotionSampler, RampValuesForEachCurveAtKeyframesBetweenAndOutside) {
    using enum DirectorMotionEasing;
    struct Row {
        std::optional<DirectorMotionEasing> easing;
        std::int64_t elapsedMs;
        double expected;
    };
    // Each expected value is the eased progress times 100: easeIn at 250 ms is .25 squared, so
    // 6.25. The spring at 250 ms is held at 1 and gives exactly 100, so it does not pass the end
    // value. Times of -5 and 1500 ms give the end values whatever the curve.
    const std::vector<Row> rows{
        {std::nullopt, -5, 0},
        {std::nullopt, 0, 0},
        {std::nullopt, 250, 25},
        {std::nullopt, 1000, 100},
        {std::nullopt, 1500, 100},
        {linear, 250, 25},
        {linear, 500, 50},
        {linear, 999, 99.9},
        {easeIn, 250, 6.25},
        {easeIn, 500, 25},
        {easeIn, -5, 0},
        {easeIn, 1500, 100},
        {easeOut, 250, 43.75},
        {easeOut, 500, 75},
        {easeInOut, 250, 12.5},
        {easeInOut, 500, 50},
        {easeInOut, 750, 87.5},
        {spring, 250, 100},
        {spring, 500, 95.0212931632136},
        {spring, 1000, 100},
        {spring, 1, 0.606051942583774},
    };
    for (const auto& row : rows) {
        const auto name = row.easing ? toString(*row.easing) : std::string_view("none");
        EXPECT_NEAR(DirectorMotionSampler::sample(rampFrom0To100(row.easing), row.elapsedMs), row.expected, 1e-9)
            << name << " at " << row.elapsedMs;
    }
}

TEST(DirectorMotionSampler, ASegmentUsesTheCurveOfTheKeyframeThatStartsIt) {
    using enum DirectorMotionEasing;
    // The last keyframe's curve has nothing to lead to and must never be read.
    const auto middle = track({kf(100, 10, easeOut), kf(300, 30, easeIn), kf(500, 50, spring)});
    struct Row {
        std::int64_t elapsedMs;
        double expected;
    };
    // At 499 ms the progress is (499 - 300) / 200 = .995, which easeIn squares. The extreme 64-bit
    // times must give the end values, so a difference that overflows before the range test would
    // break them.
    const std::vector<Row> rows{
        {0, 10},
        {100, 10},
        {200, 25},  // easeOut at one half: 10 + 20 * 0.75
        {300, 30},
        {400, 35},  // easeIn at one half: 30 + 20 * 0.25
        {499, 30 + 20 * 0.995 * 0.995},
        {500, 50},
        {501, 50},
        {std::numeric_limits<std::int64_t>::max(), 50},
        {std::numeric_limits<std::int64_t>::min(), 10},
    };
    for (const auto& row : rows) {
        EXPECT_DOUBLE_EQ(DirectorMotionSampler::sample(middle, row.elapsedMs), row.expected) << row.elapsedMs;
    }
}

TEST(DirectorMotionSampler, DegenerateTracksNeverDivideByZero) {
    // Built in code, such tracks never come out of the reader; the sampler still answers for them.
    struct Row {
        std::string_view name;
        DirectorMotionTrack track;
        std::int64_t elapsedMs;
        double expected;
    };
    // A time equal to a keyframe's belongs to the segment that ends there: at 50 ms the value is
    // 5, and just after it the blend starts from 6, giving 6 + 4 * .5 = 8 at 75 ms. In the
    // out-of-order track, 90 lies (90 - 20) / 80 = .875 along the last segment, so 2 + 8 * .875 =
    // 9. The span between the two 64-bit limits does not fit in a signed 64-bit integer, so the
    // subtraction has to be done in a wider type or in floating point.
    const std::vector<Row> rows{
        {"no keyframes", track({}), 10, 0},
        {"one keyframe, before", track({kf(40, 7)}), 0, 7},
        {"one keyframe, after", track({kf(40, 7)}), 90, 7},
        {"all at one time, before", track({kf(40, 1), kf(40, 2)}), 39, 1},
        {"all at one time, at it", track({kf(40, 1), kf(40, 2)}), 40, 1},
        {"all at one time, after", track({kf(40, 1), kf(40, 2)}), 41, 2},
        {"shared time inside, at it", track({kf(0, 0), kf(50, 5), kf(50, 6), kf(100, 10)}), 50, 5},
        {"shared time inside, after it", track({kf(0, 0), kf(50, 5), kf(50, 6), kf(100, 10)}), 75, 8},
        // (0, 80) and (80, 20) do not hold 90; (20, 100) is the first that does.
        {"out of order, the first segment holding the time", track({kf(0, 0), kf(80, 8), kf(20, 2), kf(100, 10)}), 90,
         9},
        {"times at both ends of 64 bits",
         track({kf(std::numeric_limits<std::int64_t>::min(), 0), kf(std::numeric_limits<std::int64_t>::max(), 100)}), 0,
         50},
    };
    for (const auto& row : rows) {
        EXPECT_DOUBLE_EQ(DirectorMotionSampler::sample(row.track, row.elapsedMs), row.expected) << row.name;
    }
}

TEST(DirectorMotionSampler, ATimelineGivesOneSamplePerTrackInTrackOrderUnmerged) {
    using enum DirectorMotionTarget;
    using enum DirectorMotionProperty;
    const DirectorMotionTimeline timeline{
        .timelineId = "hop",
        .durationMs = 1000,
        .tracks = {track({kf(0, 0), kf(1000, 100)}, window, y), track({kf(0, 1), kf(1000, 0)}, sprite, opacity),
                   // A second track on the same property: both are sampled, the later one wins at the window.
                   track({kf(0, 0), kf(1000, 10)}, window, y)},
    };
    // A quarter of the way through, the tracks give 25, 1 - .25 = .75 and 2.5. The index ties each
    // sample to its track, which is what tells the two window y samples apart.
    EXPECT_EQ(
        DirectorMotionSampler::sample(timeline, 250),
        (std::vector<DirectorMotionTrackSample>{{.trackIndex = 0, .target = window, .property = y, .value = 25},
                                                {.trackIndex = 1, .target = sprite, .property = opacity, .value = 0.75},
                                                {.trackIndex = 2, .target = window, .property = y, .value = 2.5}}));
    // Past the duration, each track stays at its last keyframe's value instead of dropping out of
    // the result.
    const auto late = DirectorMotionSampler::sample(timeline, 5000);
    ASSERT_EQ(late.size(), 3u);
    EXPECT_EQ(late[0].value, 100);
    EXPECT_EQ(late[1].value, 0);
    EXPECT_EQ(late[2].value, 10);
    EXPECT_TRUE(
        DirectorMotionSampler::sample(DirectorMotionTimeline{.timelineId = "empty", .durationMs = 1, .tracks = {}}, 0)
            .empty());
}

TEST(DirectorMotionNames, TargetsAndPropertiesMatchExactly) {
    for (const auto target : {DirectorMotionTarget::window, DirectorMotionTarget::sprite}) {
        EXPECT_EQ(directorMotionTargetFromString(toString(target)), target) << toString(target);
    }
    for (const auto property : {DirectorMotionProperty::x, DirectorMotionProperty::y, DirectorMotionProperty::scale,
                                DirectorMotionProperty::rotation, DirectorMotionProperty::opacity}) {
        EXPECT_EQ(directorMotionPropertyFromString(toString(property)), property) << toString(property);
    }
    // The round trips above would pass with any consistent spelling, so two names are also pinned
    // as literal text.
    EXPECT_EQ(toString(DirectorMotionTarget::sprite), "sprite");
    EXPECT_EQ(toString(DirectorMotionProperty::rotation), "rotation");
    for (const std::string_view raw : {"Window", "SPRITE", " window", "", "screen"}) {
        EXPECT_EQ(directorMotionTargetFromString(raw), std::nullopt) << raw;
    }
    for (const std::string_view raw : {"X", "Opacity", "alpha", "scale ", "", "width"}) {
        EXPECT_EQ(directorMotionPropertyFromString(raw), std::nullopt) << raw;
    }
}
