/*
 * Checks how settings from the environment, stored defaults and a bundle's Info.plist are turned
 * into a backend mode, an activity level and a persistence scope. Text from outside is read with
 * differing strictness: mode, release and identifier ignore letter case and surrounding spaces,
 * while activity levels must match exactly. Input that is not recognised leads to a fallback
 * instead of an error. The backend mode feeds into the scope, where local mode outranks the other
 * inputs. Stores and bundles live in temporary folders, and environments are built from maps, so
 * the machine's own settings play no part.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/UserDefaults.hpp"
#include "policy/DesktopAPIBackendMode.hpp"
#include "policy/DesktopActivityLevel.hpp"
#include "policy/DesktopPersistenceScope.hpp"
#include "policy/NativeBehaviorPreferences.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;

TEST(DesktopAPIBackendMode, ReadsTheEnvironmentLeniently) {
    // Two spellings select the local server, after trimming that also covers Unicode spaces such
    // as the no-break space and line separator. Underscores do not stand in for hyphens, so
    // "server_api_local" falls back to production.
    const std::vector<std::pair<std::optional<std::string>, DesktopAPIBackendMode>> cases{
        {std::nullopt, DesktopAPIBackendMode::productionBackend},
        {"server-api-local", DesktopAPIBackendMode::serverApiLocal},
        {"  Local-Server-API\n", DesktopAPIBackendMode::serverApiLocal},
        {"\u00a0server-api-local\u2028", DesktopAPIBackendMode::serverApiLocal},
        {"server_api_local", DesktopAPIBackendMode::productionBackend},
        {"", DesktopAPIBackendMode::productionBackend},
    };
    for (const auto& [value, expected] : cases) {
        std::map<std::string, std::string> values;
        // Leaves the variable out of the map altogether when there is no value, so unset is tested
        // as its own case.
        if (value) values["YARRIN_DESKTOP_API_MODE"] = *value;
        EXPECT_EQ(DesktopAPIBackendModes::fromEnvironment(Environment(values)), expected) << value.value_or("(unset)");
    }
}

TEST(DesktopActivityLevel, RawValuesAreExact) {
    EXPECT_EQ(desktopActivityLevelFromString("lively"), DesktopActivityLevel::lively);
    EXPECT_EQ(desktopActivityLevelFromString("quiet"), DesktopActivityLevel::quiet);
    // No trimming or case folding here, unlike the backend mode.
    EXPECT_EQ(desktopActivityLevelFromString("Lively"), std::nullopt);
    EXPECT_EQ(desktopActivityLevelFromString(" balanced"), std::nullopt);
    // Writing a level as text and reading it back must give the same level. A new level added to
    // the list is covered by this loop, so its two conversions have to agree.
    for (auto level : allDesktopActivityLevels) EXPECT_EQ(desktopActivityLevelFromString(toString(level)), level);
}

TEST(NativeBehaviorPreferences, RemembersKnownLevelsOnly) {
    plovtern::testing::TempDirectory folder;
    UserDefaults defaults(folder.path() / "defaults.json");
    NativeBehaviorPreferences preferences(defaults);
    // Nothing is stored yet, so this is the default level.
    EXPECT_EQ(preferences.activityLevel(), DesktopActivityLevel::balanced);

    // The setter returns the level it recognised, and an empty optional when it refused the text.
    EXPECT_EQ(preferences.setActivityLevel("lively"), DesktopActivityLevel::lively);
    EXPECT_EQ(defaults.string("Plovtern.nativeBehavior.activityLevel"), "lively");
    EXPECT_EQ(preferences.activityLevel(), DesktopActivityLevel::lively);

    EXPECT_EQ(preferences.setActivityLevel("Lively"), std::nullopt);
    // A refused value must not overwrite or clear the earlier choice.
    EXPECT_EQ(defaults.string("Plovtern.nativeBehavior.activityLevel"), "lively") << "nothing stored";

    // Writes past the setter, as a hand-edited file might. The getter reads the store again and
    // falls back to balanced, not to the last good level.
    defaults.set("Plovtern.nativeBehavior.activityLevel", "Lively");
    EXPECT_EQ(preferences.activityLevel(), DesktopActivityLevel::balanced);
}

TEST(NativeBehaviorPreferences, AStoredValueThatIsNoLevelGivesBalancedAndIsLoggedOncePerValue) {
    plovtern::testing::CapturedLog log;
    plovtern::testing::TempDirectory folder;
    UserDefaults defaults(folder.path() / "defaults.json");
    NativeBehaviorPreferences preferences(defaults);
    // Counts whole lines that match exactly, so other log output does not disturb the result.
    const auto times = [&log](const std::string& line) {
        int n = 0;
        for (const auto& written : log.lines()) n += written == line ? 1 : 0;
        return n;
    };
    struct Case {
        const char* what;
        std::function<void()> store;
        std::string line;
    };
    const std::string key = "Plovtern.nativeBehavior.activityLevel";
    // The number is logged by its text form, 7, while a Boolean has none and gets a fixed
    // placeholder. Each case stores a different bad value, so each is due a log line of its own.
    const Case cases[] = {
        {"another letter case", [&] { defaults.set(key, "QUIET"); }, "Plovtern ignored stored activity level: QUIET"},
        {"a number", [&] { defaults.set(key, 7); }, "Plovtern ignored stored activity level: 7"},
        {"a Boolean", [&] { defaults.set(key, true); }, "Plovtern ignored stored activity level: (not text)"},
    };
    for (const auto& c : cases) {
        c.store();
        // Three reads of the same bad value must all give balanced but log only once, so frequent
        // reads do not flood the log.
        for (int read = 0; read < 3; ++read) EXPECT_EQ(preferences.activityLevel(), DesktopActivityLevel::balanced) << c.what;
        EXPECT_EQ(times(c.line), 1) << c.what;
    }
    defaults.remove(key);
    // Compares the total count, so a warning of whatever wording would fail the check below.
    const auto linesBefore = log.lines().size();
    EXPECT_EQ(preferences.activityLevel(), DesktopActivityLevel::balanced);
    EXPECT_EQ(log.lines().size(), linesBefore) << "nothing stored is no fault";
}

TEST(DesktopPersistenceScope, ResolvesFromReleaseEnvironmentIdentifierAndMode) {
    using Scope = DesktopPersistenceScope;
    const auto production = DesktopAPIBackendMode::productionBackend;
    const auto local = DesktopAPIBackendMode::serverApiLocal;
    const std::string prodId(productionBundleIdentifier);
    const std::string devId(developmentBundleIdentifier);
    struct Case {
        std::optional<std::string> release;
        std::optional<std::string> identifier;
        DesktopAPIBackendMode mode;
        Scope expected;
    };
    // The rows show the order of precedence. Local mode gives development even when the release
    // says PROD. Otherwise a recognised release decides, so "dev" beats the production identifier.
    // An unknown release such as "staging" is passed over and the identifier decides, again
    // ignoring case and outer spaces. With nothing to go on the result is development, so
    // production data is used only on positive evidence.
    const std::vector<Case> cases{
        {" PROD\n", std::nullopt, production, Scope::production},
        {" PROD\n", std::nullopt, local, Scope::development},
        {"dev", prodId, production, Scope::development},
        {"staging", prodId, production, Scope::production},
        {"staging", devId, production, Scope::development},
        {"", "  APP.PLOVTERN.PLOVTERNMAC ", production, Scope::production},
        {std::nullopt, prodId, local, Scope::development},
        {std::nullopt, std::nullopt, production, Scope::development},
    };
    for (const auto& c : cases) {
        // The message names release and identifier but not the mode, so rows that differ only in
        // mode print the same text.
        EXPECT_EQ(DesktopPersistenceScopes::resolve(c.release, c.identifier, c.mode), c.expected)
            << c.release.value_or("(none)") << " / " << c.identifier.value_or("(none)");
    }
    EXPECT_EQ(folderName(Scope::production), "Production");
    EXPECT_EQ(folderName(Scope::development), "Development");
}

TEST(DesktopPersistenceScope, CurrentReadsInfoPlistBeforeTheEnvironment) {
    plovtern::testing::TempDirectory folder;
    const auto bundlePath = folder.path() / "Pets.app";
    std::filesystem::create_directories(bundlePath / "Contents");
    // Each call replaces the whole file. The temporary stream closes at the end of the statement,
    // so the plist is fully written before a Bundle is made from it.
    auto writePlist = [&](const std::string& extra) {
        std::ofstream(bundlePath / "Contents/Info.plist")
            << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
            << "<key>CFBundleIdentifier</key><string>" << productionBundleIdentifier << "</string>" << extra
            << "</dict></plist>";
    };
    const Environment devEnvironment({{"YARRIN_DESKTOP_RELEASE_ENV", "dev"}});

    writePlist("");
    // With no release key in the plist the environment is asked next, and its "dev" outranks the
    // production identifier. With an empty environment the identifier decides, giving production.
    EXPECT_EQ(DesktopPersistenceScopes::current(Bundle(bundlePath), devEnvironment),
              DesktopPersistenceScope::development);
    EXPECT_EQ(DesktopPersistenceScopes::current(Bundle(bundlePath), Environment()),
              DesktopPersistenceScope::production);

    // An empty string in Info.plist still wins over the environment, then falls through to the identifier.
    writePlist("<key>PlovternReleaseEnvironment</key><string></string>");
    EXPECT_EQ(DesktopPersistenceScopes::current(Bundle(bundlePath), devEnvironment),
              DesktopPersistenceScope::production);

    const Environment localMode({{"YARRIN_DESKTOP_API_MODE", "server-api-local"}});
    // The mode comes from the environment whatever the plist holds, and local mode forces
    // development despite the production identifier.
    EXPECT_EQ(DesktopPersistenceScopes::current(Bundle(bundlePath), localMode), DesktopPersistenceScope::development);
    // Running without a bundle is allowed: there is no identifier to match, so the scope is
    // development.
    EXPECT_EQ(DesktopPersistenceScopes::current(std::nullopt, Environment()), DesktopPersistenceScope::development);
}
