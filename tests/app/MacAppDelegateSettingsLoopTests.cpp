/*
 * Exercises the native behavior settings of a running delegate: how switches start and stop the
 * loop, how changes are stored and announced, and how they reach the pets. NativeBehaviorTest
 * launches a whole delegate with a recording panel, while the later tests use a movement harness
 * whose pets have a scripted runtime. Settings go in through DelegateAccess or the control panel's
 * commands. Their effects are read back from the delegate, the pet slots, the store, the log and
 * the panel's events. Time moves only when a test advances the harness clock, so the loop's 20 s
 * turns can be checked to within a tick.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/MacAppDelegateTestAccess.hpp"
#include "app/PetMovementTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;

// A device state whose writes can be made to fail, and that remembers their order.
class RecordingDeviceState final : public DesktopLocalDeviceStateStoring {
public:
    std::vector<std::pair<std::string, JSONValue>> writes;
    std::string failingKey;
    DesktopLocalDeviceStateSnapshot snapshot() const override { return {}; }
    void setActivePetIds(std::vector<std::string>) override {}
    void setSelectedPetId(std::string) override {}
    void setBehaviorOverride(std::string key, JSONValue value) override {
        // Thrown before the write is recorded, so writes holds just the ones that succeeded.
        if (key == failingKey) throw std::runtime_error("disk full");
        writes.emplace_back(std::move(key), std::move(value));
    }
};

class NativeBehaviorTest : public ::testing::Test {
protected:
    // A given store replaces the one the harness context would open. Both it and the panel must be
    // set before make, since the context is moved into the delegate.
    std::shared_ptr<MacAppDelegate> launch(std::shared_ptr<DesktopLocalDeviceStateStoring> store = nullptr) {
        auto context = h.context();
        context.makeControlPanel = [this](auto&&...) { return panel; };
        if (store) context.openLocalDeviceStateStore = [store] { return store; };
        delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        // Asked for at once: the control panel hears everything from the start.
        delegate->openControlPanelFromPetMenu();
        h.settle();
        return delegate;
    }
    void TearDown() override {
        if (delegate) h.quit(delegate);
    }
    // Keeps the order of arrival and the source of each event, so a test can tell which request
    // was announced and when.
    std::vector<std::pair<std::string, std::string>> settingsEvents() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& event : panel->eventSources())
            if (event.first == "settings.changed") out.push_back(event);
        return out;
    }

    // The harness comes first so that it is destroyed last, after the delegate that runs on it.
    AppHarness h;
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::shared_ptr<MacAppDelegate> delegate;
};

TEST_F(NativeBehaviorTest, TheLoopRunsOnlyWhileASwitchItDrivesIsOnAndDoNotDisturbIsOff) {
    launch();
    struct Case {
        const char* name;
        void (*set)(PetNativeBehaviorSettings&);
        bool runs;
    };
    // These five are the switches that drive the loop, so clearing them all must leave no loop
    // task.
    const auto allOff = [](PetNativeBehaviorSettings& s) {
        s.desktopRoaming = s.edgePeek = s.mouseReaction = s.toyWandMode = s.toyWandAutoTrigger = false;
    };
    const Case cases[] = {
        {"defaults", [](PetNativeBehaviorSettings&) {}, true},
        {"do not disturb", [](PetNativeBehaviorSettings& s) { s.doNotDisturb = true; }, false},
        {"only gravity, automatic peeks and click-through",
         [](PetNativeBehaviorSettings& s) {
             s.desktopRoaming = s.edgePeek = s.mouseReaction = s.toyWandMode = s.toyWandAutoTrigger = false;
             // Gravity, automatic peeks and click-through do not need the loop: all three are on
             // here and it still must not run.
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
        // Each case starts from default settings, so nothing carries over from the case before it.
        PetNativeBehaviorSettings settings;
        c.set(settings);
        DelegateAccess::applyNativeBehaviorSettings(*delegate, settings);
        h.settle();
        EXPECT_EQ(DelegateAccess::nativeBehaviorTask(*delegate).valid(), c.runs) << c.name;
    }
    // The last case left the loop running, so this shows a live loop being stopped. There is no
    // settle before the check: the task is gone as soon as the settings are applied.
    PetNativeBehaviorSettings none;
    allOff(none);
    DelegateAccess::applyNativeBehaviorSettings(*delegate, none);
    EXPECT_FALSE(DelegateAccess::nativeBehaviorTask(*delegate).valid());
}

TEST_F(NativeBehaviorTest, EachTickSamplesThePointerAndNoLoopStartsAfterTheQuitBegan) {
    launch();
    h.slots.window.desktop->movePointer({200, 300});
    h.advanceBy(0.2);
    EXPECT_EQ(DelegateAccess::lastGlobalMouseLocation(*delegate), (Point{200, 300}));
    // The last sample can be up to one tick old, hence the 1/12 s allowance.
    EXPECT_NEAR(DelegateAccess::lastGlobalMouseSampleAt(*delegate), h.slots.now(), 1.0 / 12 + 1e-9);

    bool proceeded = false;
    delegate->applicationShouldTerminate([&proceeded] { proceeded = true; });
    // Once termination has begun, asking for a restart must leave the delegate without a loop
    // task.
    DelegateAccess::restartNativeBehaviorLoop(*delegate);
    EXPECT_FALSE(DelegateAccess::nativeBehaviorTask(*delegate).valid());
    // The pointer moves so that a late tick would show: it would replace the remembered (200, 300)
    // with (400, 100).
    h.slots.window.desktop->movePointer({400, 100});
    h.advanceBy(1);
    EXPECT_TRUE(proceeded);
    EXPECT_EQ(DelegateAccess::lastGlobalMouseLocation(*delegate), (Point{200, 300})) << "a tick ran after the quit";
    // This test has already ended the delegate, so it is released here to keep TearDown from
    // quitting it again.
    delegate.reset();
}

TEST_F(NativeBehaviorTest, SwitchesAreWrittenOneAtATimeInKeyOrderAndOnlyTheLastWriteOfAKeyIsAnnounced) {
    const auto store = std::make_shared<RecordingDeviceState>();
    launch(store);
    // Drops the events of the launch, so that only those caused by the writes below are compared.
    panel->events.clear();
    DelegateAccess::persistBehaviorSetting(*delegate, "toyWandMode", true, "pet_menu");
    DelegateAccess::persistBehaviorSetting(*delegate, "clickThrough", true, "pet_menu");
    DelegateAccess::persistBehaviorSetting(*delegate, "doNotDisturb", true, "pet_menu");
    DelegateAccess::persistBehaviorSetting(*delegate, "toyWandMode", false,
                                           "toy_wand_auto");  // replaces the pending one
    h.settle();
    // The toy wand was asked for first but is written last, because pending writes go out in key
    // order. Its value true never reaches the store, as false replaced it while it was still
    // waiting.
    const std::vector<std::pair<std::string, JSONValue>> expected{
        {"clickThrough", JSONValue(true)}, {"doNotDisturb", JSONValue(true)}, {"toyWandMode", JSONValue(false)}};
    EXPECT_EQ(store->writes, expected);
    // Four requests give three announcements. The third carries "toy_wand_auto", the source of the
    // request that replaced the pending one.
    const std::vector<std::pair<std::string, std::string>> announced{
        {"settings.changed", "pet_menu"}, {"settings.changed", "pet_menu"}, {"settings.changed", "toy_wand_auto"}};
    EXPECT_EQ(settingsEvents(), announced);
    // The task goes away once the queue is empty.
    EXPECT_FALSE(DelegateAccess::behaviorPersistenceTask(*delegate).valid());
}

TEST_F(NativeBehaviorTest, AFailedWriteIsLoggedAndTheOthersStillLand) {
    const auto store = std::make_shared<RecordingDeviceState>();
    // edgePeek sorts before gravityMode, so the failure comes first and the later write has to
    // survive it.
    store->failingKey = "edgePeek";
    launch(store);
    panel->events.clear();
    DelegateAccess::persistBehaviorSetting(*delegate, "edgePeek", false, "edge_peek_double_click");
    DelegateAccess::persistBehaviorSetting(*delegate, "gravityMode", false, "pet_menu");
    h.settle();
    EXPECT_TRUE(h.log.contains("Plovtern behavior setting persist failed: edgePeek disk full"));
    ASSERT_EQ(store->writes.size(), 1u);
    EXPECT_EQ(store->writes[0].first, "gravityMode");
    // The failed write is not announced: the panel hears only of the value that was stored.
    const std::vector<std::pair<std::string, std::string>> announced{{"settings.changed", "pet_menu"}};
    EXPECT_EQ(settingsEvents(), announced);
}

TEST_F(NativeBehaviorTest, WithoutADeviceStateSwitchesLiveInMemoryOnly) {
    launch();
    panel->events.clear();
    DelegateAccess::persistBehaviorSetting(*delegate, "edgePeek", false, "edge_peek_double_click");
    h.settle();
    // Nothing was stored, so nothing is announced, and the request must not stay queued for a
    // store that is not there.
    EXPECT_TRUE(settingsEvents().empty());
    EXPECT_TRUE(DelegateAccess::behaviorSettingWrites(*delegate).empty());
}

TEST_F(NativeBehaviorTest, ChangingSwitchesResetsPointerPlayOnlyWhenPointerSwitchesOrTheLevelChange) {
    launch();
    h.advanceBy(2);
    ASSERT_FALSE(DelegateAccess::petRuntimeSlots(*delegate).empty());
    const auto slot = DelegateAccess::petRuntimeSlots(*delegate).begin()->second;
    // Gives pointer play a target pet and a close attempt time other than 0, so that a reset can
    // be seen in both.
    const auto arm = [&] {
        DelegateAccess::pointerPlayTarget(*delegate).track(slot->petId(), 1);
        slot->lastPointerCloseAttemptAt = 5;
    };
    arm();
    auto settings = DelegateAccess::nativeBehaviorSettings(*delegate);
    // Gravity is no pointer switch, so the target pet and the attempt time of 5 must both survive
    // the change.
    settings.gravityMode = !settings.gravityMode;
    DelegateAccess::applyNativeBehaviorSettings(*delegate, settings);
    EXPECT_EQ(DelegateAccess::pointerInteractionPetId(*delegate), slot->petId());
    EXPECT_EQ(slot->lastPointerCloseAttemptAt, 5);

    // A new activity level clears the play under way: no target pet, no sample time, and the
    // attempt time goes from 5 back to 0.
    settings.activityLevel = DesktopActivityLevel::lively;
    DelegateAccess::applyNativeBehaviorSettings(*delegate, settings);
    EXPECT_FALSE(DelegateAccess::pointerInteractionPetId(*delegate));
    EXPECT_FALSE(DelegateAccess::pointerInteractionLastSampleAt(*delegate));
    EXPECT_EQ(slot->lastPointerCloseAttemptAt, 0);

    // Turning the toy wand on opens its session while the settings are being applied, without
    // waiting for a tick.
    settings.toyWandMode = true;
    DelegateAccess::applyNativeBehaviorSettings(*delegate, settings);
    EXPECT_EQ(DelegateAccess::toyWandActiveSession(*delegate), (PetToyWandActiveSession{true, std::nullopt}));
}

// Every switch flipped from its default, as the control panel would store them; edge peek stays off, since
// no pet peeks by hand while it may not be disturbed.
const std::vector<std::pair<std::string, bool>> flippedSwitches{
    {"mouseReaction", false}, {"toyWandMode", true},  {"toyWandAutoTrigger", false},
    {"gravityMode", false},   {"desktopRoaming", false}, {"edgePeekAutoTrigger", false},
    {"doNotDisturb", true},   {"clickThrough", true}};

// Builds the expected settings from the same list the test stores, so the two cannot drift apart.
// The activity level is set apart because it is not a boolean switch.
PetNativeBehaviorSettings flippedSettings() {
    PetNativeBehaviorSettings settings;
    for (const auto& [key, value] : flippedSwitches) settings.setBoolValue(value, key);
    settings.activityLevel = DesktopActivityLevel::lively;
    return settings;
}

// What each pet shows of the settings: gravity, quiet, click-through and the activity level.
void expectSlotsFollow(const MacAppDelegate& delegate, const PetNativeBehaviorSettings& settings) {
    // Without this check an empty slot map would pass, as the loop would compare nothing. A
    // failure here ends only this helper, and the calling test carries on.
    ASSERT_EQ(DelegateAccess::petRuntimeSlots(delegate).size(), 2u);
    for (const auto& [petId, slot] : DelegateAccess::petRuntimeSlots(delegate)) {
        auto& controller = slot->controller();
        EXPECT_EQ(controller.gravityModeEnabled(), settings.gravityMode) << petId;
        EXPECT_EQ(controller.doNotDisturbEnabled(), settings.doNotDisturb) << petId;
        EXPECT_EQ(controller.stageView().baseClickThroughEnabled(), settings.clickThrough) << petId;
        // Click-through and interaction are opposites: a pet that lets clicks through must not
        // take them itself.
        EXPECT_EQ(controller.stageView().isPetInteractionEnabled(), !settings.clickThrough) << petId;
        EXPECT_EQ(slot->toyWandInteractionController().activityLevel(), settings.activityLevel) << petId;
    }
}

TEST_F(NativeBehaviorTest, EverySettingFromTheControlPanelReachesEveryPetAndSurvivesARestart) {
    // The store belongs to the fixture's harness, so it outlives the first delegate and the second
    // one reads the same switches.
    h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
    launch();
    h.advanceBy(2);
    DelegateDesktopBridgeCommands commands(*delegate, h.apiClient, std::nullopt, nullptr);
    // The command reads through the client it was made with, whatever became of the delegate's own.
    const auto ownClient = DelegateAccess::apiClient(*delegate);
    // With the delegate's own client gone, the refresh can succeed only through the client given
    // to the commands.
    DelegateAccess::useAPIClientForTesting(*delegate, nullptr);
    // The switches are written straight to the store, so the delegate learns of them only through
    // the refresh that follows.
    for (const auto& [key, value] : flippedSwitches) h.deviceState->setBehaviorOverride(key, JSONValue(value));
    commands.refreshBehaviorSettings();
    commands.changeNativeBehaviorSetting("activityLevel", "lively");
    h.settle();
    DelegateAccess::useAPIClientForTesting(*delegate, ownClient);
    const auto expected = flippedSettings();
    EXPECT_EQ(DelegateAccess::nativeBehaviorSettings(*delegate), expected);
    expectSlotsFollow(*delegate, expected);
    EXPECT_FALSE(DelegateAccess::nativeBehaviorTask(*delegate).valid()) << "no loop while not to be disturbed";

    // The old delegate is quit and released before the next launch. The new one is told nothing by
    // the test, so equal settings must come from what was stored.
    h.quit(delegate);
    delegate.reset();
    launch();
    h.advanceBy(2);
    EXPECT_EQ(DelegateAccess::nativeBehaviorSettings(*delegate), expected);
    expectSlotsFollow(*delegate, expected);
}

TEST_F(NativeBehaviorTest, OfOverlappingRefreshesOnlyTheNewestApplies) {
    h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
    launch();
    h.advanceBy(2);
    // The first refresh reads its library slowly, the second at once.
    h.apiClient->libraryDelaysSeconds = {5, 0};
    DelegateAccess::refreshNativeBehaviorSettings(*delegate, h.apiClient);
    // Stored between the two refreshes, so that the second one, which reads at once, has a change
    // to bring in.
    h.deviceState->setBehaviorOverride("gravityMode", JSONValue(false));
    DelegateAccess::refreshNativeBehaviorSettings(*delegate, h.apiClient);
    h.settle();
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).gravityMode);
    // Changed without a refresh: only the stale first one would pick it up.
    h.deviceState->setBehaviorOverride("clickThrough", JSONValue(true));
    // 6 s is past the slow read's 5 s, so the older refresh has finished by now and its result
    // must have been dropped.
    h.advanceBy(6);
    EXPECT_TRUE(h.apiClient->libraryDelaysSeconds.empty()) << "both refreshes read";
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).clickThrough)
        << "the older refresh applied after the newer";
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).gravityMode);

    // A failed read leaves the settings and says why.
    h.apiClient->libraryFails = true;
    // Click-through is still stored as true, yet the delegate keeps false: a refresh that cannot
    // read must not apply part of what it knows.
    DelegateAccess::refreshNativeBehaviorSettings(*delegate, h.apiClient);
    h.settle();
    EXPECT_TRUE(h.log.contains("Plovtern native behavior settings refresh failed: network_unavailable"));
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).clickThrough);
    h.apiClient->libraryFails = false;
}

// Key and value must both match by exact case. "Lively" and "ActivityLevel" are refused, and so is
// "gravityMode", since this path takes only the activity level.
TEST(NativeBehaviorSettingFromControlPanel, OnlyAKnownActivityLevelIsStoredAppliedAndTicksEveryPet) {
    struct Case {
        const char* key;
        const char* value;
        std::optional<DesktopActivityLevel> applied;
    };
    const Case cases[] = {
        {"activityLevel", "lively", DesktopActivityLevel::lively},
        {"activityLevel", "quiet", DesktopActivityLevel::quiet},
        {"activityLevel", "Lively", std::nullopt},
        {"activityLevel", "", std::nullopt},
        {"gravityMode", "false", std::nullopt},
        {"ActivityLevel", "lively", std::nullopt},
    };
    const auto key = std::string(NativeBehaviorPreferences::standardActivityLevelKey);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        MovementHarness h;
        const auto a = h.addPet("pet_a", rect(200, 25, 164, 164));
        const auto b = h.addPet("pet_b", rect(600, 25, 164, 164));
        const auto before = DelegateAccess::nativeBehaviorSettings(*h.delegate);
        DelegateAccess::handleNativeBehaviorSettingChanged(*h.delegate, c.key, c.value);
        h.app.settle();
        auto& defaults = *DelegateAccess::context(*h.delegate).standardUserDefaults;
        // A refused pair leaves no trace: same settings, nothing in the user defaults, no tick and
        // no event to the panel.
        if (!c.applied) {
            EXPECT_EQ(DelegateAccess::nativeBehaviorSettings(*h.delegate), before);
            EXPECT_FALSE(defaults.contains(key));
            EXPECT_TRUE(h.runtime->of(RuntimeEventKind::ambientTick).empty());
            EXPECT_TRUE(h.panel->events.empty());
            continue;
        }
        EXPECT_EQ(defaults.string(key), c.value);
        EXPECT_EQ(DelegateAccess::nativeBehaviorSettings(*h.delegate).activityLevel, *c.applied);
        for (const auto& slot : {a, b}) EXPECT_EQ(slot->toyWandInteractionController().activityLevel(), *c.applied);
        // Each of the two pets is ticked, but the panel gets a single runtime.changed event for
        // both.
        EXPECT_EQ(h.runtime->of(RuntimeEventKind::ambientTick).size(), 2u) << "one tick per pet";
        EXPECT_EQ(h.panel->eventSources(),
                  (std::vector<std::pair<std::string, std::string>>{{"runtime.changed", "runtime_ambient_tick"}}));
    }
}

TEST(EdgePeekSwitch, WhenNoPetCanPeekTheSwitchGoesBackOffOnEveryPetToo) {
    MovementHarness h;
    const auto peeking = h.addPet("pet_a", rect(200, 25, 164, 164));
    const auto director = h.addPet("pet_b", rect(600, 25, 164, 164));
    // One pet already peeks by hand, the other belongs to its director: nobody can start a peek.
    ASSERT_TRUE(peeking->controller().startManualEdgePeekSession(PetLocomotionDirection::left, 25));
    director->directorRuntimeMode = DirectorRuntimeMode::directorExclusive;
    // Turning the switch on asks for a peek that no pet can start, so the switch falls back to
    // off.
    auto settings = DelegateAccess::nativeBehaviorSettings(*h.delegate);
    settings.edgePeek = true;
    DelegateAccess::applyNativeBehaviorSettings(*h.delegate, settings);
    h.app.settle();
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*h.delegate).edgePeek);
    // The session was opened by hand before the switch changed, and it must end too, or the pet
    // would contradict the setting.
    EXPECT_FALSE(peeking->controller().edgePeekSession()) << "a pet kept peeking under a switch that says off";
}

// The loop's roaming turns, with pets whose runtime is a script.
class NativeLoopTurns : public ::testing::Test {
protected:
    void SetUp() override {
        first = h.addPet("pet_a", rect(200, 25, 164, 164));
        second = h.addPet("pet_b", rect(700, 25, 164, 164));
        // Prepares more accepted strolls than the tests here use, at most two, so that a turn
        // never fails for want of an answer.
        for (int i = 0; i < 4; ++i) h.accept(RuntimeEventKind::locomotionStroll, "walk_right");
    }
    void TearDown() override {
        // The loop is cancelled and then settled, so that its task can finish while the harness
        // and the pets still exist.
        DelegateAccess::nativeBehaviorTask(*h.delegate).cancel();
        h.app.settle();
    }
    Rect frameOf(const std::shared_ptr<PetRuntimeSlot>& slot) const { return slot->controller().window().frame(); }

    MovementHarness h;
    std::shared_ptr<PetRuntimeSlot> first, second;
};

TEST_F(NativeLoopTurns, OnePetPerIntervalTakesItsTurnAndASettingsChangeStartsTheIntervalAgain) {
    const Rect firstAt = frameOf(first);
    const Rect secondAt = frameOf(second);
    DelegateAccess::restartNativeBehaviorLoop(*h.delegate);
    // One second short of the 20 s interval, so no pet has had a turn yet.
    h.advanceBy(19);
    EXPECT_TRUE(h.runtime->strolls().empty());

    // 19 s into the interval: the change restarts the loop, the next turn is 20 s after it.
    auto settings = DelegateAccess::nativeBehaviorSettings(*h.delegate);
    settings.gravityMode = false;
    DelegateAccess::applyNativeBehaviorSettings(*h.delegate, settings);
    const double changedAt = h.now();
    // 38.9 s after the first start. Had the change not restarted the interval, a stroll would have
    // been asked for at 20 s.
    h.advanceBy(19.9);
    EXPECT_TRUE(h.runtime->strolls().empty());
    // Now 20.1 s after the change. The recorded time may be up to one tick later than the 20 s
    // mark, hence the tolerance.
    h.advanceBy(0.2);
    ASSERT_EQ(h.runtime->strolls().size(), 1u);
    EXPECT_NEAR(h.runtime->strolls()[0].at, changedAt + 20, 1.0 / 12 + 1e-6);
    // The 5 s give the accepted stroll time to move the window. Only the first pet's frame may
    // differ, as a turn belongs to one pet.
    h.advanceBy(5);
    EXPECT_NE(frameOf(first), firstAt) << "the first pet's turn";
    EXPECT_EQ(frameOf(second), secondAt);

    // 45.1 s after the change: the second turn came at about 40 s, and the walk has had some 5 s
    // to show.
    h.advanceBy(20);
    EXPECT_EQ(h.runtime->strolls().size(), 2u);
    EXPECT_NE(frameOf(second), secondAt) << "then the second pet's";
}

TEST_F(NativeLoopTurns, APetWhosePeekStartsIsNotAlsoAskedToStroll) {
    first->controller().window().setFrame(rect(1000, 25, 164, 164));  // a walk away from the right edge
    h.samples.set({0.05});  // the peek's chance wins
    DelegateAccess::restartNativeBehaviorLoop(*h.delegate);
    // Just past the first turn at 20 s. The peek has used up that turn, so no stroll may be asked
    // for in it.
    h.advanceBy(20.2);
    EXPECT_TRUE(h.runtime->strolls().empty());
    EXPECT_TRUE(first->controller().isWindowMotionActive()) << "walking to its edge";
    // The session opens only once the pet has reached its edge. The total of 35.2 s stays below
    // the second turn at 40 s, so no other turn interferes.
    h.advanceBy(15);
    ASSERT_TRUE(first->controller().edgePeekSession());
    EXPECT_EQ(first->controller().edgePeekSession()->mode, EdgePeekMode::automatic);
}

TEST_F(NativeLoopTurns, DoNotDisturbStopsTheLoopAndTurningItOffTicksEveryPetOnceAndStartsItAgain) {
    // The pets' own schedulers tick too, but only as time passes; these changes take none.
    const auto ticks = [&] { return h.runtime->of(RuntimeEventKind::ambientTick).size(); };
    DelegateAccess::restartNativeBehaviorLoop(*h.delegate);
    auto settings = DelegateAccess::nativeBehaviorSettings(*h.delegate);
    settings.doNotDisturb = true;
    // Counts are compared with one taken just before each change, because ticks from earlier steps
    // stay in the record.
    const auto beforeQuiet = ticks();
    DelegateAccess::applyNativeBehaviorSettings(*h.delegate, settings);
    h.app.settle();
    EXPECT_FALSE(DelegateAccess::nativeBehaviorTask(*h.delegate).valid());
    EXPECT_EQ(ticks(), beforeQuiet) << "going quiet ticks nobody";
    // 45 s would hold two turns of 20 s if the loop were still running.
    h.advanceBy(45);
    EXPECT_TRUE(h.runtime->strolls().empty());

    settings.doNotDisturb = false;
    // Taken anew, since the pets' own schedulers may have ticked during those 45 s.
    const auto beforeAwake = ticks();
    DelegateAccess::applyNativeBehaviorSettings(*h.delegate, settings);
    h.app.settle();
    EXPECT_TRUE(DelegateAccess::nativeBehaviorTask(*h.delegate).valid());
    EXPECT_EQ(ticks(), beforeAwake + 2) << "one tick per pet on waking up";
    // The interval starts from the moment of waking: one stroll after 20.2 s, with none made up
    // for the quiet time.
    h.advanceBy(20.2);
    EXPECT_EQ(h.runtime->strolls().size(), 1u);
}

}  // namespace
}  // namespace plovtern
