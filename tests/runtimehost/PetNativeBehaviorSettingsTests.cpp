/*
 * Checks how behavior switches are read from a shell state and addressed by their key. JSON text
 * is parsed and handed to fromShellState, and the result is compared as a whole with a
 * default-made value, so a switch changed by mistake shows up too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/JSONParsing.hpp"
#include "runtimehost/PetNativeBehaviorSettings.hpp"

namespace plovtern {
namespace {

PetNativeBehaviorSettings fromText(const char* text) {
    // The conversion result is dereferenced without a check, so the text must be valid JSON.
    return PetNativeBehaviorSettings::fromShellState(*JSONValue::fromAny(parseJSON(text)));
}

TEST(PetNativeBehaviorSettings, ShellStatesWithoutABehaviorObjectGiveTheDefaults) {
    const PetNativeBehaviorSettings defaults;
    // The last text has a proper behavior object at the top level: it counts only beneath
    // localSettings.
    for (const char* text : {R"(null)", R"([])", R"({})", R"({"localSettings": 3})", R"({"localSettings": {}})",
                             R"({"localSettings": {"behavior": [true]}})",
                             R"({"behavior": {"doNotDisturb": true}})"}) {
        EXPECT_EQ(fromText(text), defaults) << text;
    }
}

TEST(PetNativeBehaviorSettings, OnlyJSONBooleansUnderASwitchsOwnNameCount) {
    const auto settings = fromText(R"({"localSettings": {"behavior": {
        "doNotDisturb": true, "gravityMode": false, "clickThrough": "true", "edgePeek": 1,
        "toyWandMode": null, "activityLevel": "lively", "somethingElse": true}}})");
    PetNativeBehaviorSettings expected;
    // The text "true", the number 1 and null are not converted, so those three switches keep their
    // defaults.
    expected.doNotDisturb = true;
    expected.gravityMode = false;
    EXPECT_EQ(settings, expected);
}

TEST(PetNativeBehaviorSettings, KeysReadAndWriteTheirSwitchAndOtherKeysNothing) {
    PetNativeBehaviorSettings settings;
    for (const char* key : {"mouseReaction", "toyWandMode", "toyWandAutoTrigger", "gravityMode", "desktopRoaming",
                            "edgePeek", "edgePeekAutoTrigger", "doNotDisturb", "clickThrough"}) {
        const bool before = settings.boolValue(key);
        settings.setBoolValue(!before, key);
        EXPECT_EQ(settings.boolValue(key), !before) << key;
        // The copy is taken while the switch is flipped. Each round then restores the old value,
        // so settings equals the defaults again when the second loop compares it with them.
        auto expected = settings;
        settings.setBoolValue(before, key);
        EXPECT_NE(settings, expected) << key;
    }
    const PetNativeBehaviorSettings defaults;
    for (const char* key : {"activityLevel", "DoNotDisturb", "", "unknown"}) {
        settings.setBoolValue(true, key);
        EXPECT_FALSE(settings.boolValue(key)) << key;
        EXPECT_EQ(settings, defaults) << key;
    }
}

}  // namespace
}  // namespace plovtern
