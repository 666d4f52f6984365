/*
 * Launches the application on the test harness and checks how each pet's slot is joined to the
 * delegate that owns it. The fixture launches, lets two seconds of harness time pass and hands
 * tests the slots and the runtime hosting. Tests then either ask the hosting for the signals it
 * gives the runtime, or fire a controller's hooks by hand and read the effect in the settings, the
 * movement schedule, the log or a recording control panel. Work that is spawned or queued needs a
 * settle before its result is read. The last test outlives its delegate to see what the hooks
 * answer alone.
 */
#include <gtest/gtest.h>

#include "app/AppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"

namespace plovtern {
namespace {

using namespace testing;

class SlotWiringTest : public ::testing::Test {
protected:
    void SetUp() override {
        delegate = h.launch();
        h.advanceBy(2);
        ASSERT_EQ(DelegateAccess::petSlots(*delegate).byPetId().size(), 2u);
    }
    // GoogleTest runs this even after a fatal failure in SetUp, so the delegate may still be null
    // here.
    void TearDown() override {
        if (delegate) h.quit(delegate);
    }
    // The map's at() throws for a pet without a slot, which is why SetUp insists on two slots
    // before a test body runs.
    PetRuntimeSlot& slot(const std::string& petId) { return *DelegateAccess::petSlots(*delegate).byPetId().at(petId); }
    PetRuntimeHosting& hosting() const { return DelegateAccess::runtimeHosting(*delegate); }

    // Declared before the delegate, so it is destroyed after it: members go in reverse order.
    AppHarness h;
    std::shared_ptr<MacAppDelegate> delegate;
};

TEST_F(SlotWiringTest, EveryNewSlotGetsAPublicRuntimeAndAnAppearanceGrace) {
    EXPECT_NE(slot(vomel).runtimeScheduler(), nullptr);
    EXPECT_NE(slot(quarne).runtimeScheduler(), nullptr);
    EXPECT_NE(slot(vomel).runtimeUserInteractionRunner(), nullptr);
    // Still 0.75 after SetUp's two seconds, so this is a fixed moment on the clock and not a
    // remaining time that counts down.
    EXPECT_NEAR(DelegateAccess::petInteraction(*delegate).pointerPlayTarget().readyAtByPetId().at(quarne), 0.75, 1e-9);
}

TEST_F(SlotWiringTest, HostSignalsCarryTheActivityLevelTheIdleTimeAndTheFullscreenPeek) {
    DelegateAccess::nativeBehaviorSettings(*delegate).changeWithoutApplying(
        [](auto& s) { s.activityLevel = DesktopActivityLevel::lively; });
    const auto signals = hosting().nativeRuntimeSignals(slot(vomel));
    EXPECT_EQ(signals.at("behavior.activityLevel"), JSONValue("lively"));
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(signals.at("user.idleDuration").number());
    EXPECT_GE(*signals.at("user.idleDuration").number(), 0);
    EXPECT_EQ(signals.at("desktop.fullscreenEdgePeek.active"), JSONValue(false));
}

// The window-top stroll needs to know that a window top is there to walk on: the same window, and the same
// lane on it, that a window-top walk of the pet would take.
TEST_F(SlotWiringTest, HostSignalsSayWhetherAForegroundWindowCarriesThePet) {
    constexpr std::int32_t editor = 4242;
    auto& desktop = *h.slots.window.desktop;
    desktop.setFrontmostApplication(RunningApplication{editor, "com.example.editor", "Editor"});
    const Rect pet = slot(vomel).controller().window().frame();
    // Windows pile up from call to call, since nothing here removes one. An unsuitable window must
    // therefore still give false beside the earlier unsuitable ones.
    const auto signalWith = [&](std::optional<Rect> bounds, double alpha = 1) {
        if (bounds) desktop.addForeignWindow(ForeignWindow{*bounds, editor, "Editor", 0, "Notes", false, alpha});
        const auto windowInfos = desktop.onScreenWindows();
        return hosting().nativeRuntimeSignals(slot(vomel), windowInfos).at("desktop.foregroundWindow.available");
    };
    struct Case {
        const char* what;
        std::optional<Rect> window;
        double alpha;
        bool available;
    };
    // The one suitable window has to stay last, or it would still be there for the cases after it.
    // Heights grow upwards: a window at 200 that is 690 high has its top at 890, while the last
    // one's top is at 500. The invisible case uses the same rectangle as the last, so alpha alone
    // decides between them.
    const Case cases[] = {
        {"no window but the pets'", std::nullopt, 1, false},
        {"too narrow to walk along", Rect{{pet.minX(), 200}, {170, 300}}, 1, false},
        {"on the other side of the screen", Rect{{pet.midX() > 720 ? 0.0 : 1100.0, 200}, {300, 300}}, 1, false},
        {"its top too close to the top of the screen", Rect{{pet.minX() - 100, 200}, {700, 690}}, 1, false},
        {"invisible", Rect{{pet.minX() - 100, 200}, {700, 300}}, 0, false},
        {"under the pet, wide and low enough", Rect{{pet.minX() - 100, 200}, {700, 300}}, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(signalWith(c.window, c.alpha), JSONValue(c.available));
    }
    // No window list at all: nothing known to walk on.
    EXPECT_EQ(hosting().nativeRuntimeSignals(slot(vomel)).at("desktop.foregroundWindow.available"), JSONValue(false));
}

// With another application's window under the pet, the menu's window-top stroll is the behavior core's choice,
// not the local fallback's.
TEST_F(SlotWiringTest, AMenuStrollOnAWindowTopIsChosenByTheRuntime) {
    constexpr std::int32_t editor = 4242;
    auto& desktop = *h.slots.window.desktop;
    desktop.setFrontmostApplication(RunningApplication{editor, "com.example.editor", "Editor"});
    const Rect pet = slot(vomel).controller().window().frame();
    // Centred on the pet, reaching 400 points to either side of its middle, with its top at 500.
    desktop.addForeignWindow(ForeignWindow{Rect{{pet.midX() - 400, 200}, {800, 300}}, editor, "Editor", 0, "Notes"});
    RuntimeUserInteractionRunner::resetInteractionDiagnosticsForTesting(
        Environment(std::map<std::string, std::string>{{"PLOVTERN_RUNTIME_INTERACTION_DIAGNOSTICS", "1"}}));
    CapturedLog log;
    DelegateAccess::automaticMovement(*delegate).performManualLocomotion(vomel, PetLocomotionSurface::windowTop);
    h.settle();
    // The diagnostics switch belongs to the class and not to this harness, so it is reset before
    // the checks; left on, it would carry over into later tests of the process.
    RuntimeUserInteractionRunner::resetInteractionDiagnosticsForTesting();

    std::string all;
    int chosen = 0, declined = 0;
    for (const auto& line : log.lines()) {
        all += line + "\n";
        // Matched by prefix because the chosen action follows the arrow; the line for no action is
        // compared whole.
        if (line.starts_with("Plovtern runtime interaction selected: locomotion.window_top_stroll -> ")) ++chosen;
        if (line == "Plovtern runtime interaction selected no action: locomotion.window_top_stroll") ++declined;
    }
    EXPECT_EQ(chosen, 1) << all;
    EXPECT_EQ(declined, 0) << all;
    EXPECT_TRUE(slot(vomel).controller().isWindowMotionActive());
}

TEST_F(SlotWiringTest, EdgePeekEndsMoveTheNextAutomaticPeekOrTurnManualPeekingOff) {
    // Read before the hook fires, so that both ends of the cooldown range can be measured from the
    // same moment.
    const double now = h.slots.now();
    slot(vomel).controller().onEdgePeekSessionEnded(EdgePeekMode::automatic);
    const auto& range = DelegateAccess::desktopPolicyProvider(*delegate).policy.edgePeek.automatic.cooldownRangeSeconds;
    ASSERT_EQ(range.size(), 2u);
    EXPECT_GE(DelegateAccess::automaticMovement(*delegate).schedule().nextEdgePeekAllowedAt(), now + range[0]);
    EXPECT_LE(DelegateAccess::automaticMovement(*delegate).schedule().nextEdgePeekAllowedAt(), now + range[1]);

    // Switched on first, so that the final check can tell a manual peek's end from a setting that
    // was off anyway. The drag-hold end in between must leave it on.
    DelegateAccess::nativeBehaviorSettings(*delegate).changeWithoutApplying([](auto& s) { s.edgePeek = true; });
    slot(vomel).controller().onEdgePeekSessionEnded(EdgePeekMode::dragHold);
    EXPECT_TRUE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().edgePeek);
    slot(vomel).controller().onEdgePeekSessionEnded(EdgePeekMode::manual);
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().edgePeek);
}

// No slot exists for "pet_gone", so the coroutine has to finish without one and still send exactly
// one event.
TEST_F(SlotWiringTest, AFinishedPlaybackOfARemovedPetStillReportsARuntimeChange) {
    const auto recorder = std::make_shared<RecordingControlPanel>();
    DelegateAccess::useControlPanelForTesting(*delegate, recorder);
    auto finished = async::spawn(*h.slots.window.main, hosting().finishRuntimePlayback("pet_gone", "idle"));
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
    // A shared copy of the slot keeps its controller and hooks usable after the delegate has gone.
    const auto slot = DelegateAccess::petSlots(*delegate).byPetId().at(vomel);
    const std::weak_ptr<MacAppDelegate> weakDelegate = delegate;
    h.quit(delegate);
    delegate.reset();
    // Lets queued work run and drop its references before the weak pointer is checked.
    h.settle();
    EXPECT_TRUE(weakDelegate.expired()) << "something the delegate handed out keeps it alive";
    auto& controller = slot->controller();
    EXPECT_FALSE(controller.onUserDragBegan());
    EXPECT_FALSE(controller.onUserDropRecovery());
    EXPECT_TRUE(controller.shouldRestoreReturnLoopAfterPlaybackFinished("idle"));
    const auto menu = controller.stageView().contextMenuProvider();
    // The menu itself must exist even without a delegate; it merely has no items.
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->items.empty());
}

}  // namespace
}  // namespace plovtern
