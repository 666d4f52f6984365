/*
 * Tests the loop that samples the pointer on a steady tick and gives a pet a roaming turn once per
 * interval. The first fixture runs the loop alone, with steps that append to one list, so the
 * order of a pass can be read from that list. The second launches the whole delegate and checks
 * when settings and quitting leave a loop task behind. The third uses two pets with scripted
 * runtime answers and looks at strolls and window frames. Time is virtual in all three: a test
 * restarts the loop, advances the clock, then reads what was recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/MacAppDelegateTestAccess.hpp"
#include "app/NativeBehaviorLoop.hpp"
#include "app/PetMovementTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;

// The loop on its own over a slot harness's desktop and virtual time, with steps that note that they ran.
class NativeBehaviorLoopSteps : public ::testing::Test {
protected:
    // The steps capture the fixture, not copies of its values, so a test can change shouldRun, pet
    // or peeks after this call and the running loop sees the change at its next question.
    std::shared_ptr<NativeBehaviorLoop> make(bool withMouse = true) {
        NativeBehaviorLoop::Steps steps;
        steps.shouldRun = [this] { return shouldRun; };
        steps.lastPointerLocation = [this] {
            calls.push_back("last place");
            return Point{7, 8};
        };
        // The 3.0 returned here as the speed must come back in "pointer play at 3", which proves
        // that the loop hands the sample's result on to the play step.
        steps.recordPointerSample = [this](Point location, double) {
            calls.push_back("sample " + std::to_string(int(location.x)) + "," + std::to_string(int(location.y)));
            return 3.0;
        };
        steps.reassertOwnedCursors = [this](Point) { calls.push_back("cursors"); };
        steps.updatePointerInteractions = [this](Point, double speed, double) {
            return ran(calls, "pointer play at " + std::to_string(int(speed)));
        };
        steps.nextAutomaticLocomotionSlot = [this] {
            calls.push_back("next pet");
            return pet;
        };
        steps.performAutomaticEdgePeekIfReady = [this](std::shared_ptr<PetRuntimeSlot> slot) {
            return noted(calls, "peek " + slot->petId(), peeks);
        };
        steps.performAutomaticLocomotion = [this](std::string petId) { return ran(calls, "stroll " + petId); };
        auto desktop = slots.window.services().desktop;
        // desktop is a copy of the harness's services, so dropping the mouse here leaves the
        // harness's own untouched.
        if (!withMouse) desktop.mouse = nullptr;
        return NativeBehaviorLoop::make(slots.window.main, desktop, policy, std::move(steps));
    }
    // Takes the text by value because a coroutine keeps its parameters in its frame, while a
    // reference to the caller's temporary string could dangle after a suspension. The list is a
    // fixture member and outlives the task.
    static async::Task<void> ran(std::vector<std::string>& calls, std::string what) {
        calls.push_back(std::move(what));
        co_return;
    }
    // Like ran, but with an answer: true tells the loop that the peek started, which rules out the
    // stroll for that turn.
    static async::Task<bool> noted(std::vector<std::string>& calls, std::string what, bool answer) {
        calls.push_back(std::move(what));
        co_return answer;
    }
    // Empties the list as it reads it, so the next check sees just the calls made since this one.
    std::vector<std::string> takeCalls() { return std::exchange(calls, {}); }

    SlotHarness slots;
    // Must stay declared before tick and interval, which are computed from it; members are
    // initialized in declaration order. The same holds for slots, which makes the pet below.
    const DesktopPolicyProvider& policy = DesktopPolicyProvider::fallback();
    const double tick = 1 / policy.policy.nativeBehavior.tickRateHz;
    const double interval = policy.policy.nativeBehavior.roamingEvaluationIntervalSeconds;
    std::shared_ptr<PetRuntimeSlot> pet = slots.makeSlot("pet_a");
    bool shouldRun = true;
    bool peeks = false;
    std::vector<std::string> calls;
};

// Follows the loop through one plain pass, one pass with a roaming turn, a turn that ends in a
// peek, and a turn without a pet.
TEST_F(NativeBehaviorLoopSteps, EachPassSamplesThePointerThenItsCursorsThenPlayAndEachIntervalOnePetPeeksOrStrolls) {
    slots.window.desktop->movePointer({200, 300});
    const auto loop = make();
    loop->restart();
    const double startedAt = slots.now();
    // One and a half ticks lie between the first pass, due at one tick, and the second, due at
    // two, so exactly one pass has run and rounding cannot tip the count.
    slots.advanceBy(tick * 1.5);
    const std::vector<std::string> pass{"sample 200,300", "cursors", "pointer play at 3"};
    EXPECT_EQ(takeCalls(), pass);

    // The pass that ends the interval gives the pet its turn after the pointer's steps.
    slots.advanceTo(startedAt + interval + tick * 1.5);
    auto roaming = pass;
    roaming.insert(roaming.end(), {"next pet", "peek pet_a", "stroll pet_a"});
    auto calls = takeCalls();
    // Stops the test before the next line would step back past the beginning of a shorter list.
    ASSERT_GE(calls.size(), roaming.size());
    // Compares the tail alone, since the whole interval's plain passes come before it.
    EXPECT_EQ(std::vector<std::string>(calls.end() - roaming.size(), calls.end()), roaming);
    // Counted over the whole interval, this shows that the earlier passes gave no pet a turn.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "next pet"), 1);

    // A pet whose peek starts is not also asked to stroll; without a pet nobody is.
    peeks = true;
    slots.advanceBy(interval + tick);
    calls = takeCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "peek pet_a"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stroll pet_a"), 0);
    // The loop reads this through the captured fixture at its next turn: it still asks for the
    // next pet, gets null and must go no further, as both later steps need a pet.
    pet = nullptr;
    slots.advanceBy(interval + tick);
    calls = takeCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "next pet"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "peek pet_a"), 0);
    loop->stop();
}

// Where the first test's pass had no "last place", the missing mouse makes the loop ask for it,
// and the place it gets, 7,8, goes through the same sampling step as a real pointer position.
TEST_F(NativeBehaviorLoopSteps, WithoutAMouseThePassSamplesThePointersLastKnownPlace) {
    const auto loop = make(false);
    loop->restart();
    slots.advanceBy(tick * 1.5);
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"last place", "sample 7,8", "cursors", "pointer play at 3"}));
    loop->stop();
}

TEST_F(NativeBehaviorLoopSteps, ItRunsOnlyWhenItShouldAndEndsOnceTheComponentIsGone) {
    shouldRun = false;
    auto loop = make();
    loop->restart();
    // restart asks shouldRun first, and a refusal leaves no task rather than one that idles.
    EXPECT_FALSE(loop->task().valid());
    slots.advanceBy(1);
    EXPECT_TRUE(calls.empty());

    shouldRun = true;
    loop->restart();
    // A handle of its own to the first task, since loop->task() names the replacement after the
    // next restart.
    const auto first = loop->task();
    ASSERT_TRUE(first.valid());
    // No time passes between these restarts and the stop, so neither task has reached its first
    // pass, and the second of waiting below must record nothing.
    loop->restart();
    EXPECT_TRUE(first.isCancelled()) << "a restart replaces the loop";
    loop->stop();
    EXPECT_FALSE(loop->task().valid());
    slots.advanceBy(1);
    EXPECT_TRUE(calls.empty());

    // The sleeping loop does not keep the component: gone, it wakes and ends without a pass.
    loop->restart();
    // Kept so that the end of the task can still be seen after the loop object is gone.
    const auto running = loop->task();
    loop.reset();
    slots.advanceBy(1);
    EXPECT_TRUE(running.isDone());
    EXPECT_TRUE(calls.empty());
}

// The launched application with its control panel.
class NativeBehaviorLoopTest : public ::testing::Test {
protected:
    // The factory lambda accepts whatever arguments the delegate passes and returns the recording
    // panel. Settling afterwards lets the work queued by the launch finish before a test looks at
    // the loop.
    void launch() {
        auto context = h.context();
        context.makeControlPanel = [this](auto&&...) { return panel; };
        delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        delegate->openControlPanelFromPetMenu();
        h.settle();
    }
    void TearDown() override {
        // A test that quits by itself resets delegate, which keeps the quit from being run twice.
        if (delegate) h.quit(delegate);
    }

    AppHarness h;
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::shared_ptr<MacAppDelegate> delegate;
};

TEST_F(NativeBehaviorLoopTest, TheLoopRunsOnlyWhileASwitchItDrivesIsOnAndDoNotDisturbIsOff) {
    launch();
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so the cases spell their
        // switches out instead of calling allOff.
        void (*set)(PetNativeBehaviorSettings&);
        bool runs;
    };
    const auto allOff = [](PetNativeBehaviorSettings& s) {
        s.desktopRoaming = s.edgePeek = s.mouseReaction = s.toyWandMode = s.toyWandAutoTrigger = false;
    };
    const Case cases[] = {
        {"defaults", [](PetNativeBehaviorSettings&) {}, true},
        {"do not disturb", [](PetNativeBehaviorSettings& s) { s.doNotDisturb = true; }, false},
        {"only gravity, automatic peeks and click-through",
         [](PetNativeBehaviorSettings& s) {
             s.desktopRoaming = s.edgePeek = s.mouseReaction = s.toyWandMode = s.toyWandAutoTrigger = false;
             // These three are on and still give the loop nothing to do.
             s.gravityMode = s.edgePeekAutoTrigger = s.clickThrough = true;
         },
         false},
        {"only the toy wand's automatic trigger",
         [](PetNativeBehaviorSettings& s) {
             s.desktopRoaming = s.edgePeek = s.mouseReaction = s.toyWandMode = false;
             s.toyWandAutoTrigger = true;
         },
         true},
    };
    for (const auto& c : cases) {
        // Fresh defaults per case, so no switch carries over from the case before; "do not
        // disturb" thus has to win over defaults that would run the loop.
        PetNativeBehaviorSettings settings;
        c.set(settings);
        DelegateAccess::nativeBehaviorSettings(*delegate).apply(settings);
        h.settle();
        EXPECT_EQ(DelegateAccess::nativeBehaviorLoop(*delegate).task().valid(), c.runs) << c.name;
    }
    // The last case left the loop running. Turning everything off must end it within apply itself,
    // as nothing settles before the check.
    PetNativeBehaviorSettings none;
    allOff(none);
    DelegateAccess::nativeBehaviorSettings(*delegate).apply(none);
    EXPECT_FALSE(DelegateAccess::nativeBehaviorLoop(*delegate).task().valid());
}

TEST_F(NativeBehaviorLoopTest, EachTickSamplesThePointerAndNoLoopStartsAfterTheQuitBegan) {
    launch();
    h.slots.window.desktop->movePointer({200, 300});
    h.advanceBy(0.2);
    EXPECT_EQ(DelegateAccess::petInteraction(*delegate).pointerSampler().lastLocation(), (Point{200, 300}));
    // The newest sample may be up to one tick of 1/12 s old, depending on where in the tick the
    // clock stopped; the 1e-9 absorbs rounding.
    EXPECT_NEAR(DelegateAccess::petInteraction(*delegate).pointerSampler().lastSampleAt(), h.slots.now(), 1.0 / 12 + 1e-9);

    bool proceeded = false;
    delegate->applicationShouldTerminate([&proceeded] { proceeded = true; });
    // Once the quit has begun, even an explicit restart must not bring a task back.
    DelegateAccess::nativeBehaviorLoop(*delegate).restart();
    EXPECT_FALSE(DelegateAccess::nativeBehaviorLoop(*delegate).task().valid());
    // Moved after the quit so that a late tick would give itself away: it would replace 200,300 as
    // the last location.
    h.slots.window.desktop->movePointer({400, 100});
    h.advanceBy(1);
    EXPECT_TRUE(proceeded);
    EXPECT_EQ(DelegateAccess::petInteraction(*delegate).pointerSampler().lastLocation(), (Point{200, 300})) << "a tick ran after the quit";
    // Tells TearDown that this delegate has already quit.
    delegate.reset();
}

// The loop's roaming turns, with pets whose runtime is a script.
class NativeLoopTurns : public ::testing::Test {
protected:
    void SetUp() override {
        first = h.addPet("pet_a", rect(200, 25, 164, 164));
        second = h.addPet("pet_b", rect(700, 25, 164, 164));
        // Four accepted strolls are scripted up front; the tests below use two at most.
        for (int i = 0; i < 4; ++i) h.accept(RuntimeEventKind::locomotionStroll, "walk_right");
    }
    void TearDown() override {
        // Cancelled before settling, so the loop's coroutine can finish while the harness it works
        // on still exists.
        DelegateAccess::nativeBehaviorLoop(*h.delegate).task().cancel();
        h.app.settle();
    }
    Rect frameOf(const std::shared_ptr<PetRuntimeSlot>& slot) const { return slot->controller().window().frame(); }

    MovementHarness h;
    std::shared_ptr<PetRuntimeSlot> first, second;
};

// The 19 s before the change must not count: without the restart a turn would come 1 s after it,
// at 20 s.
TEST_F(NativeLoopTurns, OnePetPerIntervalTakesItsTurnAndASettingsChangeStartsTheIntervalAgain) {
    const Rect firstAt = frameOf(first);
    const Rect secondAt = frameOf(second);
    DelegateAccess::nativeBehaviorLoop(*h.delegate).restart();
    h.advanceBy(19);
    EXPECT_TRUE(h.runtime->strolls().empty());

    // 19 s into the interval: the change restarts the loop, the next turn is 20 s after it.
    auto settings = DelegateAccess::nativeBehaviorSettings(*h.delegate).settings();
    // Gravity gives the loop no work of its own, yet changing it still restarts the interval.
    settings.gravityMode = false;
    DelegateAccess::nativeBehaviorSettings(*h.delegate).apply(settings);
    const double changedAt = h.now();
    h.advanceBy(19.9);
    EXPECT_TRUE(h.runtime->strolls().empty());
    // This reaches 20.1 s after the change. A turn due at 20 s may wait up to one tick, about
    // 0.083 s, for its pass, so it has come by then.
    h.advanceBy(0.2);
    ASSERT_EQ(h.runtime->strolls().size(), 1u);
    EXPECT_NEAR(h.runtime->strolls()[0].at, changedAt + 20, 1.0 / 12 + 1e-6);
    h.advanceBy(5);
    EXPECT_NE(frameOf(first), firstAt) << "the first pet's turn";
    EXPECT_EQ(frameOf(second), secondAt);

    // Now 45.1 s after the change: the second turn, due near 40 s, has passed and a third, near 60
    // s, has not.
    h.advanceBy(20);
    EXPECT_EQ(h.runtime->strolls().size(), 2u);
    EXPECT_NE(frameOf(second), secondAt) << "then the second pet's";
}

TEST_F(NativeLoopTurns, APetWhosePeekStartsIsNotAlsoAskedToStroll) {
    first->controller().window().setFrame(rect(1000, 25, 164, 164));  // a walk away from the right edge
    h.samples.set({0.05});  // the peek's chance wins
    DelegateAccess::nativeBehaviorLoop(*h.delegate).restart();
    h.advanceBy(20.2);
    EXPECT_TRUE(h.runtime->strolls().empty());
    EXPECT_TRUE(first->controller().isWindowMotionActive()) << "walking to its edge";
    // The peek session is looked for after the walk has had time to reach the edge; until then the
    // pet is merely moving.
    h.advanceBy(15);
    ASSERT_TRUE(first->controller().edgePeekSession());
    EXPECT_EQ(first->controller().edgePeekSession()->mode, EdgePeekMode::automatic);
}

TEST_F(NativeLoopTurns, DoNotDisturbStopsTheLoopAndTurningItOffTicksEveryPetOnceAndStartsItAgain) {
    // The pets' own schedulers tick too, but only as time passes; these changes take none.
    const auto ticks = [&] { return h.runtime->of(RuntimeEventKind::ambientTick).size(); };
    DelegateAccess::nativeBehaviorLoop(*h.delegate).restart();
    auto settings = DelegateAccess::nativeBehaviorSettings(*h.delegate).settings();
    settings.doNotDisturb = true;
    const auto beforeQuiet = ticks();
    DelegateAccess::nativeBehaviorSettings(*h.delegate).apply(settings);
    h.app.settle();
    EXPECT_FALSE(DelegateAccess::nativeBehaviorLoop(*h.delegate).task().valid());
    EXPECT_EQ(ticks(), beforeQuiet) << "going quiet ticks nobody";
    // More than two intervals, so a loop that was still running would have asked for strolls.
    h.advanceBy(45);
    EXPECT_TRUE(h.runtime->strolls().empty());

    settings.doNotDisturb = false;
    // Counted afresh, because the pets' own schedulers may have ticked during the 45 s.
    const auto beforeAwake = ticks();
    DelegateAccess::nativeBehaviorSettings(*h.delegate).apply(settings);
    h.app.settle();
    EXPECT_TRUE(DelegateAccess::nativeBehaviorLoop(*h.delegate).task().valid());
    EXPECT_EQ(ticks(), beforeAwake + 2) << "one tick per pet on waking up";
    // Waking starts a whole new interval: the first stroll comes about 20 s from now, whatever
    // time passed before.
    h.advanceBy(20.2);
    EXPECT_EQ(h.runtime->strolls().size(), 1u);
}

}  // namespace
}  // namespace plovtern
