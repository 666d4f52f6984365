#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/AppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"

// How the pets behave beside another application in full screen and across workspaces, on the in-memory
// desktop: the foreground application and its windows are set by the test, time is virtual.

namespace plovtern {
namespace {

using namespace testing;
using Object = JSONValue::Object;

constexpr std::int32_t player = 777;
constexpr std::int32_t editor = 888;

// How far a frame stays from the nearer side of the primary screen (negative: it reaches past it).
double gapToASide(const Rect& frame) {
    return std::min(frame.minX() - primaryScreenFrame.minX(), primaryScreenFrame.maxX() - frame.maxX());
}

Object appearance(Object values) {
    return Object{{"localSettings", JSONValue(Object{{"appearance", JSONValue(std::move(values))}})}};
}

class FullscreenPresentationTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop().setFrontmostApplication(RunningApplication{editor, "com.example.editor", "Editor"});
        delegate = h.launch();
        // Pets that stay where they are: strolls and peeks of their own would blur what is looked at.
        PetNativeBehaviorSettings settings;
        settings.desktopRoaming = false;
        settings.mouseReaction = false;
        settings.edgePeek = false;
        DelegateAccess::nativeBehaviorSettings(*delegate).apply(settings);
        h.advanceBy(1);
        ASSERT_EQ(DelegateAccess::orderedActiveSlots(*delegate).size(), 2u);
    }
    void TearDown() override { h.quit(delegate); }

    HeadlessDesktop& desktop() { return *h.slots.window.desktop; }

    void choose(const std::string& behavior, const std::string& space = "all_spaces") {
        DelegateAccess::updateGlobalAppearanceState(*delegate, appearance({{"fullscreenBehavior", JSONValue(behavior)},
                                                                           {"spaceVisibility", JSONValue(space)}}));
        DelegateAccess::applyFullscreenAppearanceState(*delegate);
        h.settle();
    }
    // The player covers the primary screen in full screen and comes to the front (a workspace event).
    void enterFullScreen() {
        playerWindow = desktop().addForeignWindow(ForeignWindow{primaryScreenFrame, player, "Player", 0, "Film", true});
        desktop().setFrontmostApplication(RunningApplication{player, "com.example.player", "Player"});
        h.settle();
    }
    // The player's window closes and the editor comes to the front.
    void leaveFullScreen() {
        desktop().removeForeignWindow(playerWindow);
        desktop().setFrontmostApplication(RunningApplication{editor, "com.example.editor", "Editor"});
        h.settle();
    }
    std::vector<std::string> hiddenPets() {
        std::vector<std::string> ids;
        for (const auto& slot : DelegateAccess::orderedActiveSlots(*delegate)) {
            if (slot->controller().isPetWindowHidden() || !slot->controller().window().isVisible())
                ids.push_back(slot->petId());
        }
        return ids;
    }
    std::vector<std::string> petsPeekingForFullScreen() {
        std::vector<std::string> ids;
        for (const auto& slot : DelegateAccess::orderedActiveSlots(*delegate)) {
            const auto& session = slot->controller().edgePeekSession();
            if (session && session->mode == EdgePeekMode::fullscreen) ids.push_back(slot->petId());
        }
        return ids;
    }
    std::vector<std::string> allPets() {
        std::vector<std::string> ids;
        for (const auto& slot : DelegateAccess::orderedActiveSlots(*delegate)) ids.push_back(slot->petId());
        return ids;
    }

    AppHarness h;
    std::shared_ptr<MacAppDelegate> delegate;
    std::uint64_t playerWindow = 0;
};

TEST_F(FullscreenPresentationTest, HideKeepsThePetsAwayUntilTheExitDebounceHasPassedWithoutAnotherEvent) {
    choose("hide");
    EXPECT_TRUE(hiddenPets().empty());
    enterFullScreen();
    EXPECT_EQ(hiddenPets(), allPets());
    // The delayed re-applies (250 ms, 800 ms) still see the player: the last positive answer is at +0.8 s.
    h.advanceBy(1);
    EXPECT_EQ(hiddenPets(), allPets());

    // The player leaves full screen at +1 s; answers within 1.5 s of +0.8 s still count as full screen.
    leaveFullScreen();
    EXPECT_EQ(hiddenPets(), allPets());
    h.advanceBy(1.4);  // +2.4 s: the re-applies at +1.25 s and +1.8 s were inside the window
    EXPECT_EQ(hiddenPets(), allPets());
    // The confirmation 1.5 s after the first negative answer (+2.5 s) shows them, no workspace event needed.
    h.advanceBy(0.2);
    EXPECT_TRUE(hiddenPets().empty());
    EXPECT_FALSE(DelegateAccess::isForegroundAppFullScreen(*delegate));
    EXPECT_FALSE(DelegateAccess::lastForegroundFullscreenDetectedAt(*delegate).has_value());
}

TEST_F(FullscreenPresentationTest, AFullScreenAnswerDuringThePendingExitKeepsThePetsHidden) {
    choose("hide");
    enterFullScreen();
    h.advanceBy(1);
    leaveFullScreen();
    h.advanceBy(0.5);
    // Back in full screen before the confirmation: it is called off and the pets stay hidden past it.
    enterFullScreen();
    EXPECT_FALSE(DelegateAccess::fullscreenExitConfirmationTask(*delegate).valid());
    h.advanceBy(3);
    EXPECT_EQ(hiddenPets(), allPets());
}

TEST_F(FullscreenPresentationTest, ShowNeverHidesAndEndsAFullscreenPeekWithAWalkOut) {
    choose("show");
    const auto queriesBefore = desktop().accessibilityFullScreenQueryCount();
    enterFullScreen();
    h.advanceBy(1);
    EXPECT_TRUE(hiddenPets().empty());
    EXPECT_EQ(desktop().accessibilityFullScreenQueryCount(), queriesBefore) << "show does not detect";

    choose("edge_peek");
    EXPECT_EQ(petsPeekingForFullScreen(), allPets());
    h.advanceBy(2);
    std::map<std::string, double> gapAtPeek;
    for (const auto& slot : DelegateAccess::orderedActiveSlots(*delegate))
        gapAtPeek[slot->petId()] = gapToASide(slot->controller().window().frame());

    choose("show");
    EXPECT_TRUE(petsPeekingForFullScreen().empty());
    EXPECT_TRUE(hiddenPets().empty());
    h.advanceBy(5);
    // Walked out: each pet stands well inside the screen again, not left half behind its edge.
    for (const auto& slot : DelegateAccess::orderedActiveSlots(*delegate))
        EXPECT_GT(gapToASide(slot->controller().window().frame()), gapAtPeek[slot->petId()] + 20) << slot->petId();
}

TEST_F(FullscreenPresentationTest, EdgePeekNeedsTrustAndLeavesAPetUnderDirectorExclusiveModeAlone) {
    const auto slots = DelegateAccess::orderedActiveSlots(*delegate);
    slots[0]->directorRuntimeMode = DirectorRuntimeMode::directorExclusive;
    choose("edge_peek");
    enterFullScreen();
    EXPECT_EQ(petsPeekingForFullScreen(), std::vector<std::string>{slots[1]->petId()});
    EXPECT_TRUE(hiddenPets().empty()) << "edge peek never hides";

    // Without trust nothing is detected, nothing peeks and the windows lose the fullscreen auxiliary bit.
    choose("show");
    h.advanceBy(3);
    desktop().setProcessTrusted(false);
    const auto queriesBefore = desktop().accessibilityFullScreenQueryCount();
    choose("edge_peek");
    h.advanceBy(1);
    EXPECT_TRUE(petsPeekingForFullScreen().empty());
    EXPECT_TRUE(hiddenPets().empty());
    EXPECT_EQ(desktop().accessibilityFullScreenQueryCount(), queriesBefore);
    for (const auto& slot : slots) EXPECT_EQ(slot->controller().window().collectionBehavior(), 81u);
}

TEST(FullscreenAppearanceAtLaunch, TheFirstReadingRestoresASavedEdgePeekWithoutAskingForTrust) {
    AppHarness h;
    h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
    DesktopLocalDeviceStateSnapshot state;
    state.appearanceOverrides = {{"fullscreenBehavior", JSONValue("edge_peek")}};
    h.deviceState->setSnapshot(state);
    h.slots.window.desktop->setProcessTrusted(false);
    const auto delegate = h.launch();
    h.advanceBy(1);
    EXPECT_TRUE(DelegateAccess::didLoadGlobalAppearanceState(*delegate));
    EXPECT_EQ(DelegateAccess::fullscreenBehavior(*delegate), DesktopFullscreenBehavior::edgePeek);
    EXPECT_EQ(h.slots.window.desktop->accessibilityPromptCount(), 0u);
    h.quit(delegate);
}

TEST_F(FullscreenPresentationTest, AnUntrustedProcessIsAskedOncePerRunAndNeverOnTheFirstReading) {
    desktop().setProcessTrusted(false);
    DelegateAccess::applyFullscreenAppearanceState(*delegate);  // reads the trust anew, as every apply does
    h.settle();
    // The launch read the choice first; reading the same choice again is no switch to it.
    ASSERT_TRUE(DelegateAccess::didLoadGlobalAppearanceState(*delegate));
    DelegateAccess::updateGlobalAppearanceState(*delegate, appearance({{"fullscreenBehavior", JSONValue("show")}}));
    EXPECT_EQ(desktop().accessibilityPromptCount(), 0u);
    DelegateAccess::updateGlobalAppearanceState(*delegate, appearance({{"fullscreenBehavior", JSONValue("show")}}));
    EXPECT_EQ(desktop().accessibilityPromptCount(), 0u);
    DelegateAccess::updateGlobalAppearanceState(*delegate,
                                                appearance({{"fullscreenBehavior", JSONValue("edge_peek")}}));
    EXPECT_EQ(desktop().accessibilityPromptCount(), 1u);
    DelegateAccess::updateGlobalAppearanceState(*delegate,
                                                appearance({{"fullscreenBehavior", JSONValue("edge_peek")}}));
    EXPECT_EQ(desktop().accessibilityPromptCount(), 1u) << "reading the same choice again is no switch to it";
    EXPECT_TRUE(DelegateAccess::didRequestFullscreenAccessibilityTrust(*delegate));
    DelegateAccess::updateGlobalAppearanceState(*delegate, appearance({{"fullscreenBehavior", JSONValue("show")}}));
    DelegateAccess::updateGlobalAppearanceState(*delegate,
                                                appearance({{"fullscreenBehavior", JSONValue("edge_peek")}}));
    EXPECT_EQ(desktop().accessibilityPromptCount(), 1u) << "declined once, not asked again this run";

    // Granted later in the system's settings: the next apply reads it.
    EXPECT_FALSE(DelegateAccess::isFullscreenAccessibilityTrusted(*delegate));
    desktop().setProcessTrusted(true);
    DelegateAccess::applyFullscreenAppearanceState(*delegate);
    EXPECT_TRUE(DelegateAccess::isFullscreenAccessibilityTrusted(*delegate));
    h.settle();
}

TEST_F(FullscreenPresentationTest, WorkspacesAndTheFullscreenBehaviorSetEachWindowsCollectionBehavior) {
    struct Case {
        const char* behavior;
        const char* space;
        bool trusted;
        CollectionBehavior expected;
    };
    const Case cases[] = {
        {"show", "all_spaces", true, 337},  {"show", "current_space", true, 336},
        {"hide", "all_spaces", true, 81},   {"hide", "current_space", true, 80},
        {"edge_peek", "all_spaces", true, 337}, {"edge_peek", "current_space", false, 80},
        {"edge_peek", "all_spaces", false, 81},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.behavior) + " " + c.space + (c.trusted ? " trusted" : " untrusted"));
        desktop().setProcessTrusted(c.trusted);
        choose(c.behavior, c.space);
        for (const auto& slot : DelegateAccess::orderedActiveSlots(*delegate))
            EXPECT_EQ(slot->controller().window().collectionBehavior(), c.expected) << slot->petId();
    }
}

TEST_F(FullscreenPresentationTest, ABurstOfWorkspaceEventsLeavesOnePairOfDelayedReappliesAndOneExtraDetection) {
    choose("hide");
    enterFullScreen();
    h.advanceBy(2);
    // Every detection pass asks the accessibility service once about the foreign frontmost player.
    const auto before = desktop().accessibilityFullScreenQueryCount();
    for (int space = 1; space <= 5; ++space) desktop().setActiveSpace(space);
    // The first event started a detection; the four after it asked for one more pass, not four.
    EXPECT_TRUE(DelegateAccess::fullscreenDetectionTask(*delegate).valid());
    EXPECT_TRUE(DelegateAccess::fullscreenDetectionRefreshPending(*delegate));
    h.settle();
    EXPECT_EQ(desktop().accessibilityFullScreenQueryCount() - before, 2u);
    EXPECT_FALSE(DelegateAccess::fullscreenDetectionRefreshPending(*delegate));
    EXPECT_FALSE(DelegateAccess::fullscreenDetectionTask(*delegate).valid());
    h.advanceBy(0.3);
    EXPECT_EQ(desktop().accessibilityFullScreenQueryCount() - before, 3u);
    h.advanceBy(0.6);
    EXPECT_EQ(desktop().accessibilityFullScreenQueryCount() - before, 4u);
    h.advanceBy(5);
    EXPECT_EQ(desktop().accessibilityFullScreenQueryCount() - before, 4u);
    EXPECT_EQ(hiddenPets(), allPets());
}

TEST_F(FullscreenPresentationTest, SwitchingToABehaviorThatDoesNotDetectDropsTheRunningDetectionsAnswer) {
    choose("hide");
    playerWindow = desktop().addForeignWindow(ForeignWindow{primaryScreenFrame, player, "Player", 0, "Film", true});
    desktop().setFrontmostApplication(RunningApplication{player, "com.example.player", "Player"});
    ASSERT_TRUE(DelegateAccess::fullscreenDetectionTask(*delegate).valid());
    // Before the detection answers, the user picks "show".
    choose("show");
    h.settle();
    EXPECT_FALSE(DelegateAccess::isForegroundAppFullScreen(*delegate));
    EXPECT_FALSE(DelegateAccess::lastForegroundFullscreenDetectedAt(*delegate).has_value());
    EXPECT_TRUE(hiddenPets().empty());
}

TEST(FullscreenAppearanceSettings, MissingOrUnknownValuesFallBackToThePolicyDefaults) {
    AppHarness h;
    DesktopPolicy policy = DesktopPolicy::fallback();
    policy.desktopPresentation.fullscreenBehavior.defaultValue = "hide";
    policy.desktopPresentation.spaceVisibility.defaultValue = "current_space";
    const auto delegate = MacAppDelegate::make(h.context(false), DesktopPolicyProvider{policy});
    EXPECT_EQ(DelegateAccess::fullscreenBehavior(*delegate), DesktopFullscreenBehavior::hide);
    EXPECT_EQ(DelegateAccess::spaceVisibility(*delegate), DesktopSpaceVisibility::currentSpace);

    struct Case {
        const char* what;
        Object state;
        DesktopFullscreenBehavior behavior;
        DesktopSpaceVisibility space;
        bool onTop, hidden;
    };
    const auto hide = DesktopFullscreenBehavior::hide;
    const auto current = DesktopSpaceVisibility::currentSpace;
    const Case cases[] = {
        {"known values",
         appearance({{"fullscreenBehavior", JSONValue("edge_peek")},
                     {"spaceVisibility", JSONValue("all_spaces")},
                     {"alwaysOnTop", JSONValue(true)},
                     {"petsHidden", JSONValue(true)}}),
         DesktopFullscreenBehavior::edgePeek, DesktopSpaceVisibility::allSpaces, true, true},
        {"unknown strings", appearance({{"fullscreenBehavior", JSONValue("sideways")}, {"spaceVisibility", JSONValue("All")}}),
         hide, current, false, false},
        {"wrong types",
         appearance({{"fullscreenBehavior", JSONValue(1.0)},
                     {"spaceVisibility", JSONValue(true)},
                     {"alwaysOnTop", JSONValue("true")},
                     {"petsHidden", JSONValue(1.0)}}),
         hide, current, false, false},
        {"no appearance", Object{{"localSettings", JSONValue(Object{})}}, hide, current, false, false},
        {"appearance not an object", Object{{"localSettings", JSONValue(Object{{"appearance", JSONValue("show")}})}},
         hide, current, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)DelegateAccess::presentation(*delegate).readAppearance(
            appearance({{"alwaysOnTop", JSONValue(true)},
                        {"petsHidden", JSONValue(true)},
                        {"fullscreenBehavior", JSONValue("show")},
                        {"spaceVisibility", JSONValue("all_spaces")}}),
            DelegateAccess::desktopPolicyProvider(*delegate));
        DelegateAccess::updateGlobalAppearanceState(*delegate, c.state);
        EXPECT_EQ(DelegateAccess::fullscreenBehavior(*delegate), c.behavior);
        EXPECT_EQ(DelegateAccess::spaceVisibility(*delegate), c.space);
        EXPECT_EQ(DelegateAccess::allPetsAlwaysOnTop(*delegate), c.onTop);
        EXPECT_EQ(DelegateAccess::allPetsHidden(*delegate), c.hidden);
    }
}

}  // namespace
}  // namespace plovtern
