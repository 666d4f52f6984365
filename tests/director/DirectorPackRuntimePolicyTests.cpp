/*
 * Checks how an autoplay flag and a force flag are resolved from an environment and an optional
 * app bundle, and how the text of a flag is parsed. The resolve tests write bundles into temporary
 * directories, so the Info.plist values come from a file on disk. For both flags a variable that
 * is set goes before the plist, and force counts only while autoplay is on. A last test checks
 * that mode names parse exactly and survive a round trip through toString.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "director/DirectorPackRuntimePolicy.hpp"
#include "director/DirectorRuntimeMode.hpp"
#include "platform/PropertyList.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;

namespace {

using Policy = DirectorPackRuntimePolicy;

// <root>/Pets.app with a real Info.plist holding info.
Bundle makeBundle(const std::filesystem::path& root, const nlohmann::json& info) {
    const auto path = root / "Pets.app";
    // Creates root as well when it does not exist, which lets ForceNeedsAutoplay pass a
    // subdirectory it never made. An ofstream creates no directories, so without this step the
    // write below would fail silently.
    std::filesystem::create_directories(path / "Contents" / "MacOS");
    // The stream is a temporary that closes at the end of this statement, so the whole plist is on
    // disk before the Bundle is made.
    std::ofstream(path / "Contents" / "Info.plist") << PropertyList::toXML(info);
    return Bundle(path);
}

// An empty optional means that the source lacks the setting. An environment holding an empty
// string is another case: the variable is set, and it still hides the plist.
struct SettingRow {
    std::optional<std::string> environment;  // the autoplay variable
    std::optional<nlohmann::json> info;      // the autoplay Info.plist value
    bool expected;
};

}  // namespace

TEST(DirectorPackRuntimePolicy, ParseBoolTrimsLowerCasesAndKnowsOnlyItsWords) {
    // No value and false are kept apart: "2" must give no value, not false. Trimming touches the
    // ends alone, so "o n" does not match "on".
    const std::vector<std::pair<std::string, std::optional<bool>>> rows{
        {"1", true},
        {"true", true},
        {"yes", true},
        {"y", true},
        {"on", true},
        {"0", false},
        {"false", false},
        {"no", false},
        {"n", false},
        {"off", false},
        {" yes \n", true},
        {"TRUE", true},
        {"\tOff\r\n", false},
        {"Y", true},
        {"No", false},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"2", std::nullopt},
        {"yes!", std::nullopt},
        {"t", std::nullopt},
        {"o n", std::nullopt},
        {"-1", std::nullopt},
        {"enabled", std::nullopt},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(Policy::parseBool(text), expected) << '"' << text << '"';
    }
}

TEST(DirectorPackRuntimePolicy, AVariableThatIsSetDecidesAloneElseTheInfoPlistValueByItsType) {
    using nlohmann::json;
    const std::vector<SettingRow> rows{
        // Defaults: nothing anywhere.
        {std::nullopt, std::nullopt, false},
        // The variable: its text, trimmed and lower-cased.
        {" yes \n", std::nullopt, true},
        {"TRUE", std::nullopt, true},
        {"on", json(false), true},
        {"0", json(true), false},
        // A variable that means nothing still hides the Info.plist value.
        {"2", json(true), false},
        {"", json(true), false},
        {"", json("yes"), false},
        // No variable: the Info.plist value by its type.
        {std::nullopt, json("off"), false},
        {std::nullopt, json(" On "), true},
        {std::nullopt, json("maybe"), false},
        {std::nullopt, json(true), true},
        {std::nullopt, json(false), false},
        {std::nullopt, json(0), false},
        {std::nullopt, json(1), true},
        {std::nullopt, json(-3), true},
        {std::nullopt, json(0.0), false},
        {std::nullopt, json(0.25), true},
        {std::nullopt, json::array({true}), false},
        {std::nullopt, json::object({{"enabled", true}}), false},
    };
    for (const auto& row : rows) {
        plovtern::testing::TempDirectory folder;
        // The identifier gives the rows without a value a readable plist too, so they test a
        // missing key and not a missing file.
        json info = {{"CFBundleIdentifier", "app.plovtern.PlovternMac"}};
        if (row.info) info[std::string(Policy::autoplayInfoKey)] = *row.info;
        Environment environment;
        // A row with an empty string still adds the variable here; a row without one leaves the
        // environment empty.
        if (row.environment)
            environment = Environment({{std::string(Policy::autoplayEnvironmentVariable), *row.environment}});
        const auto policy = Policy::resolve(environment, makeBundle(folder.path(), info));
        EXPECT_EQ(policy.autoplayFirstActionOnBootstrap, row.expected)
            << "environment " << (row.environment ? '"' + *row.environment + '"' : "(unset)") << ", Info.plist "
            << (row.info ? row.info->dump() : "(none)");
        // Neither source mentions force in this table, so it stays off even in the rows that turn
        // autoplay on.
        EXPECT_FALSE(policy.forceAutoplayFirstAction);
    }
}

// In the last case the force variable says off and hides the true in the plist, which leaves
// autoplay on alone.
TEST(DirectorPackRuntimePolicy, ForceNeedsAutoplay) {
    plovtern::testing::TempDirectory folder;
    const std::string autoplayVariable(Policy::autoplayEnvironmentVariable);
    const std::string forceVariable(Policy::forceEnvironmentVariable);
    const std::string autoplayKey(Policy::autoplayInfoKey);
    const std::string forceKey(Policy::forceInfoKey);

    // Force alone is ignored, from either source.
    EXPECT_EQ(Policy::resolve(Environment({{forceVariable, "1"}}), std::nullopt), Policy{});
    EXPECT_EQ(Policy::resolve(Environment(), makeBundle(folder / "a", {{forceKey, true}})), Policy{});
    // Both on, each setting from its own source.
    EXPECT_EQ(Policy::resolve(Environment({{autoplayVariable, "yes"}}), makeBundle(folder / "b", {{forceKey, 1}})),
              (Policy{.autoplayFirstActionOnBootstrap = true, .forceAutoplayFirstAction = true}));
    EXPECT_EQ(Policy::resolve(Environment({{forceVariable, "on"}}), makeBundle(folder / "c", {{autoplayKey, "true"}})),
              (Policy{.autoplayFirstActionOnBootstrap = true, .forceAutoplayFirstAction = true}));
    // Autoplay without force.
    EXPECT_EQ(Policy::resolve(Environment({{autoplayVariable, "1"}, {forceVariable, "off"}}),
                              makeBundle(folder / "d", {{forceKey, true}})),
              (Policy{.autoplayFirstActionOnBootstrap = true, .forceAutoplayFirstAction = false}));
}

TEST(DirectorPackRuntimePolicy, ABundleWithoutAReadableInfoPlistGivesTheDefaults) {
    plovtern::testing::TempDirectory folder;
    const auto path = folder / "Broken.app";
    std::filesystem::create_directories(path / "Contents");
    // The text breaks off inside a key element, so it cannot be parsed as a property list.
    std::ofstream(path / "Contents" / "Info.plist") << "<plist><dict><key>YarrinDirector";
    EXPECT_EQ(Policy::resolve(Environment(), Bundle(path)), Policy{});
    EXPECT_EQ(Policy::resolve(Environment(), Bundle(folder / "Missing.app")), Policy{});
}

TEST(DirectorRuntimeMode, ParsesOnlyTheExactNames) {
    EXPECT_EQ(directorRuntimeModeFromString("directorExclusive"), DirectorRuntimeMode::directorExclusive);
    EXPECT_EQ(directorRuntimeModeFromString("directorOverlay"), DirectorRuntimeMode::directorOverlay);
    // Near misses: another case, a trailing space, nothing at all, and a part of a name.
    for (const char* text : {"DirectorExclusive", "directoroverlay", "directorOverlay ", "", "exclusive"}) {
        EXPECT_EQ(directorRuntimeModeFromString(text), std::nullopt) << text;
    }
    for (const auto mode : {DirectorRuntimeMode::directorExclusive, DirectorRuntimeMode::directorOverlay}) {
        EXPECT_EQ(directorRuntimeModeFromString(toString(mode)), mode);
    }
}
