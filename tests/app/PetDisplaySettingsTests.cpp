/*
 * Checks how a pet's JSON configuration and the desktop policy become a scale and an opacity, as
 * plain calls with no app running. A configuration that is not an object gives no settings; inside
 * an object, a number is clamped to the policy's range, and a missing or non-numeric value takes
 * the policy's default, itself clamped. The tests use the built-in policy or a copy with its
 * display values replaced.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/PetDisplaySettings.hpp"

namespace plovtern {
namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

const DesktopPolicyProvider& builtIn() { return DesktopPolicyProvider::fallback(); }

DesktopPolicyProvider withDisplay(std::vector<double> scaleRange, std::vector<double> opacityRange, double defaultScale,
                                  double defaultOpacity) {
    // auto makes a copy here, so the changes below do not reach the built-in policy that the other
    // tests read.
    auto provider = DesktopPolicyProvider::fallback();
    provider.policy.display.scaleRange = std::move(scaleRange);
    provider.policy.display.opacityRange = std::move(opacityRange);
    provider.policy.display.defaultScale = defaultScale;
    provider.policy.display.defaultOpacity = defaultOpacity;
    return provider;
}

// The expected values further down are worked out from these numbers, so a changed built-in policy
// shows up here as the cause.
TEST(PetDisplaySettings, BuiltInPolicyValuesTheSettingsRelyOn) {
    const auto& display = builtIn().policy.display;
    EXPECT_EQ(display.scaleRange, (std::vector<double>{0.3, 2.0}));
    EXPECT_EQ(display.opacityRange, (std::vector<double>{0.2, 1.0}));
    EXPECT_EQ(display.defaultScale, 1.0);
    EXPECT_EQ(display.defaultOpacity, 1.0);
}

TEST(PetDisplaySettings, ConfigurationNumbersAreClampedAndAnythingElseTakesTheDefaults) {
    struct Row {
        const char* name;
        JSONValue::Object config;
        PetDisplaySettings expected;
    };
    // An out-of-range number is still a number: -1 becomes the lower bound 0.3, while the string
    // "1.5" is not converted and gives the default 1.0. NaN compares false with both bounds, so
    // plain comparisons would not settle its result and it has a row of its own.
    const std::vector<Row> rows{
        {"scale above the range", {{"scale", 5}}, {2.0, 1.0}},
        {"both inside", {{"scale", 1.25}, {"opacity", 0.5}}, {1.25, 0.5}},
        {"both below", {{"scale", 0.1}, {"opacity", 0.05}}, {0.3, 0.2}},
        {"negative", {{"scale", -1}, {"opacity", -1}}, {0.3, 0.2}},
        {"on the bounds", {{"scale", 0.3}, {"opacity", 1.0}}, {0.3, 1.0}},
        {"infinities", {{"scale", infinity}, {"opacity", -infinity}}, {2.0, 0.2}},
        {"NaN takes the lower bound", {{"scale", notANumber}, {"opacity", notANumber}}, {0.3, 0.2}},
        {"a numeric string is no number", {{"scale", "1.5"}, {"opacity", "0.5"}}, {1.0, 1.0}},
        {"a boolean is no number", {{"scale", true}, {"opacity", false}}, {1.0, 1.0}},
        {"null and containers", {{"scale", nullptr}, {"opacity", JSONValue::Array{0.5}}}, {1.0, 1.0}},
        {"missing keys", {}, {1.0, 1.0}},
        {"other keys do not count", {{"Scale", 1.5}, {"alpha", 0.5}, {"opacity", 0.4}}, {1.0, 0.4}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PetDisplaySettings::fromConfig(JSONValue(row.config), builtIn()), row.expected) << row.name;
    }
}

TEST(PetDisplaySettings, OnlyAnObjectGivesSettings) {
    EXPECT_EQ(PetDisplaySettings::fromConfig(std::nullopt, builtIn()), std::nullopt);
    // Text that happens to hold JSON is not parsed, and an array is not searched for an object
    // inside it.
    for (const auto& config :
         std::vector<JSONValue>{JSONValue(), JSONValue("{\"scale\":1}"), JSONValue(1.5), JSONValue(true),
                                JSONValue(JSONValue::Array{JSONValue::Object{}})}) {
        EXPECT_EQ(PetDisplaySettings::fromConfig(config, builtIn()), std::nullopt);
    }
}

TEST(PetDisplaySettings, DefaultsAreClampedToo) {
    // The default scale 3.0 lies above 1.5 and the default opacity 0.1 below 0.2, so an empty
    // object gives 1.5 and 0.2.
    const auto provider = withDisplay({0.5, 1.5}, {0.2, 0.8}, 3.0, 0.1);
    EXPECT_EQ(PetDisplaySettings::fromConfig(JSONValue(JSONValue::Object{}), provider), (PetDisplaySettings{1.5, 0.2}));
}

TEST(PetDisplaySettings, ARangeWithoutExactlyTwoNumbersFixesItsValueAtOne) {
    // With {0.3, 2.0, 3.0} the scale 1.7 would fit between the first two numbers, yet 1.0 comes
    // out: a list of the wrong length is not read in part. The default 0.7 is not used either.
    for (const auto& range : std::vector<std::vector<double>>{{}, {0.5}, {0.3, 2.0, 3.0}}) {
        const auto provider = withDisplay(range, range, 0.7, 0.6);
        const JSONValue config(JSONValue::Object{{"scale", 1.7}, {"opacity", 0.4}});
        EXPECT_EQ(PetDisplaySettings::fromConfig(config, provider), (PetDisplaySettings{1.0, 1.0})) << range.size();
        EXPECT_EQ(PetDisplaySettings::fromConfig(JSONValue(JSONValue::Object{}), provider),
                  (PetDisplaySettings{1.0, 1.0}))
            << range.size();
        EXPECT_EQ(PetDisplaySettings::clamped(notANumber, range), 1.0) << range.size();
    }
    // Only the broken range is fixed; the other value still follows its own.
    const auto oneBroken = withDisplay({0.5}, {0.2, 1.0}, 1.0, 1.0);
    EXPECT_EQ(PetDisplaySettings::fromConfig(JSONValue(JSONValue::Object{{"scale", 0.7}, {"opacity", 0.4}}), oneBroken),
              (PetDisplaySettings{1.0, 0.4}));
}

TEST(PetDisplaySettings, ClampedAgainstATwoNumberRange) {
    const std::vector<double> range{0.3, 2.0};
    EXPECT_EQ(PetDisplaySettings::clamped(1.1, range), 1.1);
    EXPECT_EQ(PetDisplaySettings::clamped(0.0, range), 0.3);
    EXPECT_EQ(PetDisplaySettings::clamped(2.5, range), 2.0);
    EXPECT_EQ(PetDisplaySettings::clamped(notANumber, range), 0.3);
    EXPECT_EQ(PetDisplaySettings::clamped(-notANumber, range), 0.3);
    EXPECT_EQ(PetDisplaySettings::clamped(infinity, range), 2.0);
}

}  // namespace
}  // namespace plovtern
