#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/AppTesting.hpp"
#include "app/DesktopPresentationTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"

// How the running application's pets behave beside another application in full screen, on the in-memory
// desktop: what needs their runtimes (a peek, a walk out, a director's hold) and the launch's first reading. The
// presentation on its own is in DesktopPresentationTests. The foreground application and its windows are set by
// the test, time is virtual.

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
        ASSERT_EQ(DelegateAccess::petSlots(*delegate).ordered().size(), 2u);
    }
    void TearDown() override { h.quit(delegate); }

    HeadlessDesktop& desktop() { return *h.slots.window.desktop; }

    void choose(const std::string& behavior, const std::string& space = "all_spaces") {
        presentationOf(*delegate).updateGlobalAppearanceState(
            appearance({{"fullscreenBehavior", JSONValue(behavior)}, {"spaceVisibility", JSONValue(space)}}));
        presentationOf(*delegate).applyFullscreenAppearanceState();
        h.settle();
    }
    // The player covers the primary screen in full screen and comes to the front (a workspace event).
    void enterFullScreen() {
        playerWindow = desktop().addForeignWindow(ForeignWindow{primaryScreenFrame, player, "Player", 0, "Film", true});
        desktop().setFrontmostApplication(RunningApplication{player, "com.example.player", "Player"});
        h.settle();
    }
    std::vector<std::string> hiddenPets() {
        std::vector<std::string> ids;
        for (const auto& slot : DelegateAccess::petSlots(*delegate).ordered()) {
            if (slot->controller().isPetWindowHidden() || !slot->controller().window().isVisible())
                ids.push_back(slot->petId());
        }
        return ids;
    }
    std::vector<std::string> petsPeekingForFullScreen() {
        std::vector<std::string> ids;
        for (const auto& slot : DelegateAccess::petSlots(*delegate).ordered()) {
            const auto& session = slot->controller().edgePeekSession();
            if (session && session->mode == EdgePeekMode::fullscreen) ids.push_back(slot->petId());
        }
        return ids;
    }
    std::vector<std::string> allPets() {
        std::vector<std::string> ids;
        for (const auto& slot : DelegateAccess::petSlots(*delegate).ordered()) ids.push_back(slot->petId());
        return ids;
    }

    AppHarness h;
    std::shared_ptr<MacAppDelegate> delegate;
    std::uint64_t playerWindow = 0;
};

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
    for (const auto& slot : DelegateAccess::petSlots(*delegate).ordered())
        gapAtPeek[slot->petId()] = gapToASide(slot->controller().window().frame());

    choose("show");
    EXPECT_TRUE(petsPeekingForFullScreen().empty());
    EXPECT_TRUE(hiddenPets().empty());
    h.advanceBy(5);
    // Walked out: each pet stands well inside the screen again, not left half behind its edge.
    for (const auto& slot : DelegateAccess::petSlots(*delegate).ordered())
        EXPECT_GT(gapToASide(slot->controller().window().frame()), gapAtPeek[slot->petId()] + 20) << slot->petId();
}

TEST_F(FullscreenPresentationTest, EdgePeekNeedsTrustAndLeavesAPetUnderDirectorExclusiveModeAlone) {
    const auto slots = DelegateAccess::petSlots(*delegate).ordered();
    slots[0]->setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorExclusive);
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
    EXPECT_TRUE(presentationOf(*delegate).state().didLoadAppearance());
    EXPECT_EQ(presentationOf(*delegate).state().fullscreenBehavior(), DesktopFullscreenBehavior::edgePeek);
    EXPECT_EQ(h.slots.window.desktop->accessibilityPromptCount(), 0u);
    h.quit(delegate);
}

}  // namespace
}  // namespace plovtern
