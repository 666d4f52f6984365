#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/ActivePetSlots.hpp"
#include "app/DesktopPresentation.hpp"
#include "runtimehost/SlotTesting.hpp"

// The pets' presentation beside another application in full screen and across workspaces, on its own: two real
// pet slots on the in-memory desktop, whose workspace events reach the presentation as they do in the
// application; the foreground application and its windows are set by the test, time is virtual.

namespace plovtern {
namespace {

using namespace testing;
using Object = JSONValue::Object;

constexpr std::int32_t player = 777;
constexpr std::int32_t editor = 888;

Object appearance(Object values) {
    return Object{{"localSettings", JSONValue(Object{{"appearance", JSONValue(std::move(values))}})}};
}

class DesktopPresentationTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop().setFrontmostApplication(RunningApplication{editor, "com.example.editor", "Editor"});
        for (const std::string petId : {"pet_a", "pet_b"}) slots.add(petId, h.makeSlot(petId));
        slots.replaceActiveOrder({"pet_a", "pet_b"});
        DesktopPresentation::Callbacks callbacks;
        callbacks.allPetsHiddenChanged = [this] { allPetsHiddenChanges += 1; };
        presentation = DesktopPresentation::make(h.window.desktop->bundle(), h.window.main, h.background, policy, slots,
                                                 std::move(callbacks));
        const auto workspace = h.window.desktop->bundle().workspace;
        for (const auto event : {WorkspaceEvent::applicationActivated, WorkspaceEvent::activeSpaceChanged,
                                 WorkspaceEvent::screensChanged}) {
            observers.push_back(workspace->addObserver(event, [weak = std::weak_ptr(presentation)] {
                if (const auto self = weak.lock()) self->handleWorkspaceVisibilityMayHaveChanged();
            }));
        }
        // The launch's first reading of the desktop state: no appearance saved, the pets shown.
        presentation->applyGlobalAppearanceState(JSONValue(Object{}));
        h.settle();
    }
    void TearDown() override {
        for (const auto id : observers) h.window.desktop->bundle().workspace->removeObserver(id);
    }

    HeadlessDesktop& desktop() { return *h.window.desktop; }

    void choose(const std::string& behavior, const std::string& space = "all_spaces") {
        presentation->updateGlobalAppearanceState(
            appearance({{"fullscreenBehavior", JSONValue(behavior)}, {"spaceVisibility", JSONValue(space)}}));
        presentation->applyFullscreenAppearanceState();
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
        for (const auto& slot : slots.ordered()) {
            if (slot->controller().isPetWindowHidden() || !slot->controller().window().isVisible())
                ids.push_back(slot->petId());
        }
        return ids;
    }
    std::vector<std::string> allPets() { return slots.activeOrder(); }

    testing::SlotHarness h;
    const DesktopPolicyProvider& policy = h.window.policy;
    ActivePetSlots slots;
    std::shared_ptr<DesktopPresentation> presentation;
    std::vector<Workspace::ObserverId> observers;
    int allPetsHiddenChanges = 0;
    std::uint64_t playerWindow = 0;
};

TEST_F(DesktopPresentationTest, HideKeepsThePetsAwayUntilTheExitDebounceHasPassedWithoutAnotherEvent) {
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
    EXPECT_FALSE(presentation->state().isForegroundAppFullScreen());
    EXPECT_FALSE(presentation->state().lastForegroundFullscreenDetectedAt().has_value());
}

TEST_F(DesktopPresentationTest, AFullScreenAnswerDuringThePendingExitKeepsThePetsHidden) {
    choose("hide");
    enterFullScreen();
    h.advanceBy(1);
    leaveFullScreen();
    h.advanceBy(0.5);
    // Back in full screen before the confirmation: it is called off and the pets stay hidden past it.
    enterFullScreen();
    EXPECT_FALSE(presentation->state().exitConfirmation().valid());
    h.advanceBy(3);
    EXPECT_EQ(hiddenPets(), allPets());
}

TEST_F(DesktopPresentationTest, AnUntrustedProcessIsAskedOncePerRunAndNeverOnTheFirstReading) {
    desktop().setProcessTrusted(false);
    presentation->applyFullscreenAppearanceState();  // reads the trust anew, as every apply does
    h.settle();
    // The launch read the choice first; reading the same choice again is no switch to it.
    ASSERT_TRUE(presentation->state().didLoadAppearance());
    presentation->updateGlobalAppearanceState(appearance({{"fullscreenBehavior", JSONValue("show")}}));
    EXPECT_EQ(desktop().accessibilityPromptCount(), 0u);
    presentation->updateGlobalAppearanceState(appearance({{"fullscreenBehavior", JSONValue("show")}}));
    EXPECT_EQ(desktop().accessibilityPromptCount(), 0u);
    presentation->updateGlobalAppearanceState(appearance({{"fullscreenBehavior", JSONValue("edge_peek")}}));
    EXPECT_EQ(desktop().accessibilityPromptCount(), 1u);
    presentation->updateGlobalAppearanceState(appearance({{"fullscreenBehavior", JSONValue("edge_peek")}}));
    EXPECT_EQ(desktop().accessibilityPromptCount(), 1u) << "reading the same choice again is no switch to it";
    EXPECT_TRUE(presentation->state().didRequestAccessibilityTrust());
    presentation->updateGlobalAppearanceState(appearance({{"fullscreenBehavior", JSONValue("show")}}));
    presentation->updateGlobalAppearanceState(appearance({{"fullscreenBehavior", JSONValue("edge_peek")}}));
    EXPECT_EQ(desktop().accessibilityPromptCount(), 1u) << "declined once, not asked again this run";

    // Granted later in the system's settings: the next apply reads it.
    EXPECT_FALSE(presentation->state().isAccessibilityTrusted());
    desktop().setProcessTrusted(true);
    presentation->applyFullscreenAppearanceState();
    EXPECT_TRUE(presentation->state().isAccessibilityTrusted());
    h.settle();
}

TEST_F(DesktopPresentationTest, WorkspacesAndTheFullscreenBehaviorSetEachWindowsCollectionBehavior) {
    struct Case {
        const char* behavior;
        const char* space;
        bool trusted;
        CollectionBehavior expected;
    };
    const Case cases[] = {
        {"show", "all_spaces", true, 337},      {"show", "current_space", true, 336},
        {"hide", "all_spaces", true, 81},       {"hide", "current_space", true, 80},
        {"edge_peek", "all_spaces", true, 337}, {"edge_peek", "current_space", false, 80},
        {"edge_peek", "all_spaces", false, 81},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.behavior) + " " + c.space + (c.trusted ? " trusted" : " untrusted"));
        desktop().setProcessTrusted(c.trusted);
        choose(c.behavior, c.space);
        for (const auto& slot : slots.ordered())
            EXPECT_EQ(slot->controller().window().collectionBehavior(), c.expected) << slot->petId();
    }
}

TEST_F(DesktopPresentationTest, ABurstOfWorkspaceEventsLeavesOnePairOfDelayedReappliesAndOneExtraDetection) {
    choose("hide");
    enterFullScreen();
    h.advanceBy(2);
    // Every detection pass asks the accessibility service once about the foreign frontmost player.
    const auto before = desktop().accessibilityFullScreenQueryCount();
    for (int space = 1; space <= 5; ++space) desktop().setActiveSpace(space);
    // The first event started a detection; the four after it asked for one more pass, not four.
    EXPECT_TRUE(presentation->state().detection().valid());
    EXPECT_TRUE(presentation->state().isDetectionQueued());
    h.settle();
    EXPECT_EQ(desktop().accessibilityFullScreenQueryCount() - before, 2u);
    EXPECT_FALSE(presentation->state().isDetectionQueued());
    EXPECT_FALSE(presentation->state().detection().valid());
    h.advanceBy(0.3);
    EXPECT_EQ(desktop().accessibilityFullScreenQueryCount() - before, 3u);
    h.advanceBy(0.6);
    EXPECT_EQ(desktop().accessibilityFullScreenQueryCount() - before, 4u);
    h.advanceBy(5);
    EXPECT_EQ(desktop().accessibilityFullScreenQueryCount() - before, 4u);
    EXPECT_EQ(hiddenPets(), allPets());
}

TEST_F(DesktopPresentationTest, SwitchingToABehaviorThatDoesNotDetectDropsTheRunningDetectionsAnswer) {
    choose("hide");
    playerWindow = desktop().addForeignWindow(ForeignWindow{primaryScreenFrame, player, "Player", 0, "Film", true});
    desktop().setFrontmostApplication(RunningApplication{player, "com.example.player", "Player"});
    ASSERT_TRUE(presentation->state().detection().valid());
    // Before the detection answers, the user picks "show".
    choose("show");
    h.settle();
    EXPECT_FALSE(presentation->state().isForegroundAppFullScreen());
    EXPECT_FALSE(presentation->state().lastForegroundFullscreenDetectedAt().has_value());
    EXPECT_TRUE(hiddenPets().empty());
}

TEST(DesktopPresentationSettings, MissingOrUnknownValuesFallBackToThePolicyDefaults) {
    testing::SlotHarness h;
    DesktopPolicy policy = DesktopPolicy::fallback();
    policy.desktopPresentation.fullscreenBehavior.defaultValue = "hide";
    policy.desktopPresentation.spaceVisibility.defaultValue = "current_space";
    const DesktopPolicyProvider provider{policy};
    const ActivePetSlots noPets;
    const auto presentation =
        DesktopPresentation::make(h.window.desktop->bundle(), h.window.main, h.background, provider, noPets);
    EXPECT_EQ(presentation->state().fullscreenBehavior(), DesktopFullscreenBehavior::hide);
    EXPECT_EQ(presentation->state().spaceVisibility(), DesktopSpaceVisibility::currentSpace);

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
        {"unknown strings",
         appearance({{"fullscreenBehavior", JSONValue("sideways")}, {"spaceVisibility", JSONValue("All")}}), hide,
         current, false, false},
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
        (void)presentation->state().readAppearance(appearance({{"alwaysOnTop", JSONValue(true)},
                                                               {"petsHidden", JSONValue(true)},
                                                               {"fullscreenBehavior", JSONValue("show")},
                                                               {"spaceVisibility", JSONValue("all_spaces")}}),
                                                   provider);
        presentation->updateGlobalAppearanceState(c.state);
        EXPECT_EQ(presentation->state().fullscreenBehavior(), c.behavior);
        EXPECT_EQ(presentation->state().spaceVisibility(), c.space);
        EXPECT_EQ(presentation->state().allPetsAlwaysOnTop(), c.onTop);
        EXPECT_EQ(presentation->state().allPetsHidden(), c.hidden);
    }
}

}  // namespace
}  // namespace plovtern
