/*
 * Checks what the application delegate wires into the runtime slot it keeps for each pet. The
 * fixture launches the delegate, and the tests then call the hooks on a slot's controller directly
 * and read the effect back from the delegate's own fields. The last test does without the fixture,
 * because it must let go of the delegate and still call the hooks of a slot that outlives it.
 */
#include <gtest/gtest.h>

#include "app/AppTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;

const std::string vomel = "pet_official_vomel";
const std::string quarne = "pet_official_quarne";

class SlotWiringTest : public ::testing::Test {
protected:
    void SetUp() override {
        delegate = h.launch();
        h.advanceBy(2);
        // A fatal failure here skips the test body, but TearDown still runs and quits the
        // delegate.
        ASSERT_EQ(delegate->petRuntimeSlots.size(), 2u);
    }
    void TearDown() override {
        if (delegate) h.quit(delegate);
    }
    PetRuntimeSlot& slot(const std::string& petId) { return *delegate->petRuntimeSlots.at(petId); }

    AppHarness h;
    std::shared_ptr<MacAppDelegate> delegate;
};

TEST_F(SlotWiringTest, EveryNewSlotGetsAPublicRuntimeAndAnAppearanceGrace) {
    EXPECT_NE(slot(vomel).runtimeScheduler(), nullptr);
    EXPECT_NE(slot(quarne).runtimeScheduler(), nullptr);
    EXPECT_NE(slot(vomel).runtimeUserInteractionRunner(), nullptr);
    EXPECT_NEAR(delegate->pointerInteractionReadyAtByPetId.at(quarne), 0.75, 1e-9);
}

TEST_F(SlotWiringTest, HostSignalsCarryTheActivityLevelTheIdleTimeAndTheFullscreenPeek) {
    delegate->nativeBehaviorSettings.activityLevel = DesktopActivityLevel::lively;
    const auto signals = delegate->nativeRuntimeSignals(slot(vomel));
    EXPECT_EQ(signals.at("behavior.activityLevel"), JSONValue("lively"));
    ASSERT_TRUE(signals.at("user.idleDuration").number());
    EXPECT_GE(*signals.at("user.idleDuration").number(), 0);
    EXPECT_EQ(signals.at("desktop.fullscreenEdgePeek.active"), JSONValue(false));
}

TEST_F(SlotWiringTest, EdgePeekEndsMoveTheNextAutomaticPeekOrTurnManualPeekingOff) {
    // The harness clock stands still between this reading and the hook, so the next peek must lie
    // between now + range[0] and now + range[1], wherever in the range it falls.
    const double now = h.slots.now();
    slot(vomel).controller().onEdgePeekSessionEnded(EdgePeekMode::automatic);
    const auto& range = delegate->desktopPolicyProvider.policy.edgePeek.automatic.cooldownRangeSeconds;
    ASSERT_EQ(range.size(), 2u);
    EXPECT_GE(delegate->nextAutomaticEdgePeekAllowedAt, now + range[0]);
    EXPECT_LE(delegate->nextAutomaticEdgePeekAllowedAt, now + range[1]);

    // Switched on by hand so that the two modes can be told apart: the end of a dragHold peek
    // leaves the switch on, the end of a manual one turns it off.
    delegate->nativeBehaviorSettings.edgePeek = true;
    slot(vomel).controller().onEdgePeekSessionEnded(EdgePeekMode::dragHold);
    EXPECT_TRUE(delegate->nativeBehaviorSettings.edgePeek);
    slot(vomel).controller().onEdgePeekSessionEnded(EdgePeekMode::manual);
    EXPECT_FALSE(delegate->nativeBehaviorSettings.edgePeek);
}

TEST_F(SlotWiringTest, AFinishedPlaybackOfARemovedPetStillReportsARuntimeChange) {
    const auto recorder = std::make_shared<RecordingControlPanel>();
    delegate->controlPanelWindowController = recorder;
    // Launch made slots for the two official pets only, so this id finds none. The task runs on
    // the main executor and has to end within settle().
    auto finished = async::spawn(*h.slots.window.main, delegate->finishRuntimePlayback("pet_gone", "idle"));
    h.settle();
    ASSERT_TRUE(finished.isDone());
    ASSERT_EQ(recorder->events.size(), 1u);
    EXPECT_EQ(recorder->events[0].first, "runtime.changed");
    EXPECT_EQ(recorder->events[0].second,
              JSONValue(JSONValue::Object{{"source", JSONValue("runtime_ambient_tick")}}));
}

TEST(SlotHooks, HooksHoldTheDelegateWeaklyAndAnswerTheirFallbacksOnceItIsGone) {
    AppHarness h;
    auto delegate = h.launch();
    h.advanceBy(1);
    // This copy keeps the slot and its controller alive after the delegate has let them go.
    const auto slot = delegate->petRuntimeSlots.at(vomel);
    const std::weak_ptr<MacAppDelegate> weakDelegate = delegate;
    h.quit(delegate);
    delegate.reset();
    // Queued work may still hold the delegate, so it runs out before the weak pointer is checked.
    h.settle();
    EXPECT_TRUE(weakDelegate.expired()) << "something the delegate handed out keeps it alive";
    auto& controller = slot->controller();
    EXPECT_FALSE(controller.onUserDragBegan());
    EXPECT_FALSE(controller.onUserDropRecovery());
    EXPECT_TRUE(controller.shouldRestoreReturnLoopAfterPlaybackFinished("idle"));
    const auto menu = controller.stageView().contextMenuProvider();
    ASSERT_NE(menu, nullptr);
    // The menu is empty but not null, so a caller can read its items without a delegate behind
    // them.
    EXPECT_TRUE(menu->items.empty());
}

}  // namespace
}  // namespace plovtern
