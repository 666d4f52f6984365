/*
 * Tests the in-memory holder of the behavior switches and the few decisions made from them. A new
 * set of settings takes effect through adopt, while choosing an activity level merely stores it
 * and proposes the settings to adopt. The state also tells whether the loop has work, and numbers
 * refreshes so that a late one can be recognized.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "app/NativeBehaviorSettingsState.hpp"
#include "platform/UserDefaults.hpp"
#include "support/TempDirectory.hpp"

// The native behavior settings on their own, over user defaults in a temporary folder.

namespace plovtern {
namespace {

TEST(NativeBehaviorSettingsState, AChosenActivityLevelIsKeptForTheNextRunAndAppliesOnlyOnceAdopted) {
    plovtern::testing::TempDirectory folder;
    UserDefaults defaults(folder / "defaults.json");
    NativeBehaviorSettingsState state(defaults);
    PetNativeBehaviorSettings switches;
    switches.gravityMode = false;
    switches.edgePeek = true;
    (void)state.adopt(switches);

    // The match is exact: a capital letter is enough to make the value unknown.
    EXPECT_EQ(state.chooseActivityLevel("Lively"), std::nullopt);
    EXPECT_EQ(state.storedActivityLevel(), DesktopActivityLevel::balanced) << "an unknown value stores nothing";

    // The answer is a full set of settings with the new level filled in; the caller has to adopt
    // it, and until then settings() keeps the old level.
    const auto chosen = state.chooseActivityLevel("lively");
    ASSERT_TRUE(chosen);
    auto expected = switches;
    expected.activityLevel = DesktopActivityLevel::lively;
    EXPECT_EQ(*chosen, expected) << "the other switches stay as they are";
    EXPECT_EQ(state.settings(), switches) << "stored, not yet applied";
    EXPECT_EQ(state.adopt(*chosen), switches) << "adopting answers the settings it replaces";
    EXPECT_EQ(state.settings(), expected);

    // The next run starts from the defaults and takes the stored level at launch.
    NativeBehaviorSettingsState nextRun(defaults);
    // Constructing the state does not read the stored level; the launch has to ask for it
    // separately.
    EXPECT_EQ(nextRun.settings(), PetNativeBehaviorSettings{});
    nextRun.restoreStoredActivityLevel();
    EXPECT_EQ(nextRun.settings().activityLevel, DesktopActivityLevel::lively);
}

TEST(NativeBehaviorSettingsState, TheLoopRunsWhileASwitchGivesItWorkAndThePetsMayBeDisturbed) {
    plovtern::testing::TempDirectory folder;
    UserDefaults defaults(folder / "defaults.json");
    NativeBehaviorSettingsState state(defaults);
    PetNativeBehaviorSettings idle;
    // These five are the switches that can give the loop work; each is turned on alone below.
    idle.desktopRoaming = idle.edgePeek = idle.mouseReaction = idle.toyWandMode = idle.toyWandAutoTrigger = false;
    struct Case {
        const char* what;
        std::function<void(PetNativeBehaviorSettings&)> change;
        bool drives;
    };
    const Case cases[] = {
        {"no switch that moves the pets", [](auto&) {}, false},
        {"roaming", [](auto& s) { s.desktopRoaming = true; }, true},
        {"edge peeks", [](auto& s) { s.edgePeek = true; }, true},
        {"mouse reaction", [](auto& s) { s.mouseReaction = true; }, true},
        {"toy wand", [](auto& s) { s.toyWandMode = true; }, true},
        {"toy wand auto trigger", [](auto& s) { s.toyWandAutoTrigger = true; }, true},
        {"gravity and click-through alone", [](auto& s) { s.gravityMode = s.clickThrough = true; }, false},
        {"every switch but do not disturb",
         [](auto& s) {
             // Starts over from the defaults instead of the idle set, so do not disturb has to
             // outweigh switches that would run the loop.
             s = PetNativeBehaviorSettings{};
             s.doNotDisturb = true;
         },
         false},
    };
    for (const Case& c : cases) {
        // A copy for each case, so one case's switch is not still on in the next.
        auto settings = idle;
        c.change(settings);
        (void)state.adopt(settings);
        EXPECT_EQ(state.drivesNativeBehaviorLoop(), c.drives) << c.what;
    }
}

TEST(NativeBehaviorSettingsState, SwitchesTurnedByThePetsReportWhetherTheyChangedAndOnlyTheNewestRefreshCounts) {
    plovtern::testing::TempDirectory folder;
    UserDefaults defaults(folder / "defaults.json");
    NativeBehaviorSettingsState state(defaults);
    // Already off, so there is no change to report, and a caller can tell that nothing needs to
    // follow.
    EXPECT_FALSE(state.turnEdgePeekOff());
    PetNativeBehaviorSettings peeking;
    peeking.edgePeek = true;
    (void)state.adopt(peeking);
    EXPECT_TRUE(state.turnEdgePeekOff());
    EXPECT_FALSE(state.settings().edgePeek);

    EXPECT_TRUE(state.setToyWandMode(true));
    EXPECT_FALSE(state.setToyWandMode(true));
    EXPECT_TRUE(state.settings().toyWandMode);

    const auto first = state.beginRefresh();
    // Beginning a second refresh makes the first one stale at once, before either has finished.
    const auto second = state.beginRefresh();
    EXPECT_FALSE(state.isNewestRefresh(first));
    EXPECT_TRUE(state.isNewestRefresh(second));
}

}  // namespace
}  // namespace plovtern
