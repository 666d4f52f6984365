/*
 * Exercises the slot without a director pack: where its memory file lies, when ticks begin and
 * end, how behavior settings reach the window, and what happens when a playback or movement
 * finishes. A fake coordinator records the events it gets with their time and executor, and the
 * tests compare those times with a schedule worked out by hand. Many tests go through a table of
 * cases on one harness, whose clock runs on from row to row, so they subtract a start time, clear
 * the recorded events and stop each slot before the next. Where a test sets the director mode
 * directly, no pack is involved and the slot's own mode checks are what is tested.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtimehost/SlotTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Seconds between ambient ticks. The expected tick times in the tables below are worked out from
// it and change with it.
constexpr double interval = 2;

// Shared ground for the public-runtime tests: one fake coordinator, recorded application
// callbacks, and helpers that read and write the slot's memory through the main executor.
class PetRuntimeSlotTest : public ::testing::Test {
protected:
    // Declared first because the coordinator takes h.background when it is constructed.
    SlotHarness h;
    std::shared_ptr<FakeRuntimeCoordinator> coordinator = std::make_shared<FakeRuntimeCoordinator>(h.background);
    RecordedCallbacks app;

    // Holds the actions the tests count on: "idle_breathe" is what the slot plays first from an
    // index, "sleep_breathe" is its rest loop under do-not-disturb, and "wave" is a further
    // action.
    InstalledPetRuntimeIndex playableIndex() {
        return h.window.frames.index(pet, {{"idle_breathe"}, {"sleep_breathe"}, {"wave"}});
    }
    // Belongs to the pet but lists no actions, so it counts as an index that has arrived yet
    // offers no initial action.
    static InstalledPetRuntimeIndex emptyIndex() {
        InstalledPetRuntimeIndex index;
        index.petId = pet;
        return index;
    }
    // Starts the public runtime with times given in seconds. Without a coordinator of its own a
    // test gets the shared one; the restart test passes a second to tell old ticks from new.
    void start(PetRuntimeSlot& slot, double delay = 0,
               const std::shared_ptr<FakeRuntimeCoordinator>& through = nullptr) {
        slot.startRuntimeScheduler(through ? through : coordinator, nanoseconds(interval), nanoseconds(delay),
                                   app.callbacks());
    }
    // Times on the harness clock, not since the slot started. Tests with several rows subtract
    // their own start.
    std::vector<double> ticks() const { return coordinator->times(RuntimeEventKind::ambientTick); }

    // The store is read on the main executor. Settling runs whatever else was queued before, so
    // the snapshot also shows the effect of calls a test has just made.
    JSONObject memoryOf(PetRuntimeSlot& slot) {
        auto handle = async::spawn(*h.window.main, slot.runtimeMemoryStore()->snapshot());
        h.settle();
        return handle.result();
    }
    // The task's handle is dropped and the write still happens, as settling runs the spawned task.
    // The value is then in memory, though not necessarily in the file yet.
    void merge(PetRuntimeSlot& slot, JSONObject writes) {
        async::spawn(*h.window.main, slot.runtimeMemoryStore()->merge(std::move(writes)));
        h.settle();
    }
    // Mimics the record the runtime keeps of a running playback. The tests care whether it is
    // still there, and whose actionId it names.
    static JSONValue activePlayback(const std::string& actionId, const std::string& state) {
        return JSONValue(JSONValue::Object{{"actionId", JSONValue(actionId)},
                                           {"channel", JSONValue("base")},
                                           {"interruptible", JSONValue(false)},
                                           {"priority", JSONValue(8)},
                                           {"returnPolicy", JSONValue("hold")},
                                           {"state", JSONValue(state)}});
    }
    // Folds four situations into one string, so a table can state them in a single column: the key
    // is absent, its value is null, it is a string, or it is something else. A playback record is
    // an object and reads as "<other>".
    static std::string text(const JSONObject& memory, const std::string& key) {
        const auto found = memory.find(key);
        if (found == memory.end()) return "<missing>";
        if (found->second.isNull()) return "null";
        if (const auto* value = found->second.string()) return *value;
        return "<other>";
    }
};

// ---- Creation ----

TEST_F(PetRuntimeSlotTest, TheRuntimeMemoryFileLivesInThePetsCacheFolderOfThePolicyAndScope) {
    // Both folder names differ from the defaults, so the row that uses this policy fails if either
    // name were fixed in the code.
    auto renamed = DesktopPolicyProvider::fallback();
    renamed.policy.cache.applicationSupportDirectoryName = "Other";
    renamed.policy.cache.desktopCacheDirectoryName = "Pets";
    const fs::path support = h.applicationSupport.path();
    struct Case {
        std::string name;
        std::string petId;
        DesktopPolicyProvider policy;
        std::optional<fs::path> folder;
        DesktopPersistenceScope scope;
        std::optional<fs::path> expected;
    };
    // The path runs from the support folder through the policy's name, the scope and the cache
    // name to the pet. The pet id becomes a folder name, so "../escape" would lead out of the
    // cache and yields no path, as does a missing support folder.
    const std::vector<Case> cases{
        {"production", pet, DesktopPolicyProvider::fallback(), support, DesktopPersistenceScope::production,
         support / "Plovtern" / "Production" / "DesktopCache" / pet / "runtime-memory.v1.json"},
        {"development", pet, DesktopPolicyProvider::fallback(), support, DesktopPersistenceScope::development,
         support / "Plovtern" / "Development" / "DesktopCache" / pet / "runtime-memory.v1.json"},
        {"policy names", pet, renamed, support, DesktopPersistenceScope::production,
         support / "Other" / "Production" / "Pets" / pet / "runtime-memory.v1.json"},
        {"unsafe pet id", "../escape", DesktopPolicyProvider::fallback(), support, DesktopPersistenceScope::production,
         std::nullopt},
        {"no folder", pet, DesktopPolicyProvider::fallback(), std::nullopt, DesktopPersistenceScope::production,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PetRuntimeSlot::runtimeMemoryFileURL(c.petId, c.policy, c.folder, c.scope), c.expected);
    }
}

TEST_F(PetRuntimeSlotTest, TheSlotsMemoryIsSavedToItsFileAndReadBackByTheNextSlot) {
    const auto file = *PetRuntimeSlot::runtimeMemoryFileURL(pet, h.window.policy, h.applicationSupport.path(),
                                                            DesktopPersistenceScope::production);
    {
        const auto slot = h.makeSlot(pet);
        // One key that belongs in the file and one that does not. The drive value has to survive
        // to the next slot, while runtime.state is expected to be gone.
        merge(*slot, {{"drive.sleepiness.nextSleepAllowedAt", JSONValue(1234)}, {"runtime.state", JSONValue("idle")}});
        // Stopping flushes the pending write. The block then ends and the first slot goes away, so
        // the second can have the value from the file alone.
        slot->stopRuntime();
        h.settle();
    }
    ASSERT_TRUE(fs::exists(file));
    const auto slot = h.makeSlot(pet);
    const auto memory = memoryOf(*slot);
    ASSERT_TRUE(memory.contains("drive.sleepiness.nextSleepAllowedAt"));
    EXPECT_EQ(memory.at("drive.sleepiness.nextSleepAllowedAt"), JSONValue(1234));
    EXPECT_FALSE(memory.contains("runtime.state"));
}

TEST_F(PetRuntimeSlotTest, TheReturnLoopGuardAsksWhetherADirectorSequencePlays) {
    // Not const, since the test gives up the slot halfway through.
    auto slot = h.makeSlot(pet);
    // Keeps the controller alive on its own, so its callback can still be called after the slot is
    // gone.
    const auto controller = slot->controllerHandle();
    // Calling an empty std::function would throw, so the test stops here if the slot did not set
    // the guard.
    ASSERT_TRUE(controller->shouldRestoreReturnLoopAfterPlaybackFinished);
    EXPECT_TRUE(controller->shouldRestoreReturnLoopAfterPlaybackFinished("wave"));
    slot->setDirectorRuntimeSequenceActive(true);
    EXPECT_FALSE(controller->shouldRestoreReturnLoopAfterPlaybackFinished("wave"));
    // The guard holds the slot weakly: without it the loop comes back.
    slot.reset();
    EXPECT_TRUE(controller->shouldRestoreReturnLoopAfterPlaybackFinished("wave"));
}

// ---- Start of the public runtime ----

TEST_F(PetRuntimeSlotTest, TheFirstTickComesAtOnceWithAnInitialActionElseOneIntervalLaterAfterTheDelay) {
    struct Case {
        std::string name;
        bool hasActions;
        double delay;
        std::vector<double> ticks;  // within the first 7 seconds
    };
    // The first tick falls at the delay, plus one interval if there is no initial action: 3 with
    // an action and 3 + 2 = 5 without. Later ones follow every 2 seconds, and a tick due exactly
    // at second 7 still counts.
    const std::vector<Case> cases{
        {"initial action, no delay", true, 0, {0, 2, 4, 6}},
        {"initial action, delay", true, 3, {3, 5, 7}},
        {"no initial action, no delay", false, 0, {2, 4, 6}},
        {"no initial action, delay", false, 3, {5, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The coordinator is shared by the rows, so ticks of the previous row have to go before
        // this one is measured.
        coordinator->events.clear();
        const double startedAt = h.now();
        const auto slot = h.makeSlot(pet);
        // Passing false leaves the window without a playback, but the index still decides whether
        // there is an initial action and thus when ticks begin.
        slot->loadInstalledRuntimeIndex(c.hasActions ? playableIndex() : emptyIndex(), false);
        start(*slot, c.delay);
        EXPECT_TRUE(slot->runtimeUserInteractionRunner());
        EXPECT_TRUE(slot->runtimeScheduler());
        h.advanceBy(7);
        std::vector<double> relative;
        for (const double at : ticks()) relative.push_back(at - startedAt);
        EXPECT_EQ(relative, c.ticks);
        // Each tick ends with the application hearing of it.
        EXPECT_EQ(app.log->runtimeChanged, static_cast<int>(c.ticks.size()));
        // Reset by hand for the next row, as the log belongs to the fixture and would otherwise
        // add up.
        app.log->runtimeChanged = 0;
        slot->stopRuntime();
        h.settle();
    }
}

TEST_F(PetRuntimeSlotTest, TicksReachTheApplicationOnTheMainExecutor) {
    // One answer for two ticks: the tick at 0 gets "wave" to play, the one at 2 finds nothing.
    // Hence one played action below, but two notices of a change.
    coordinator->answers = {h.window.frames.install({"wave"})};
    const auto slot = h.makeSlot(pet);
    slot->loadInstalledRuntimeIndex(playableIndex(), false);
    start(*slot);
    h.advanceBy(3);
    ASSERT_EQ(coordinator->events.size(), 2u);
    // The ticks themselves run on the background, the application's side of them on the main executor.
    EXPECT_TRUE(coordinator->events[0].onBackground);
    EXPECT_EQ(app.log->played, std::vector<std::string>{"wave"});
    EXPECT_EQ(app.log->runtimeChanged, 2);
    EXPECT_EQ(app.log->onBackground, 0);
    slot->stopRuntime();
    h.settle();
}

TEST_F(PetRuntimeSlotTest, AnIndexArrivingAfterTheStartStartsTheTicks) {
    struct Case {
        std::string name;
        double delay;
        // Seconds after the start at which the index arrives, which may lie before or after the
        // end of the delay.
        double indexAt;
        bool hasActions;
        bool stoppedFirst;
        bool exclusiveFirst;
        std::vector<double> ticks;  // within the first 12 seconds
    };
    // With an initial action the first tick comes at the later of delay and arrival: 5 for an
    // index at 1 with delay 5, and 8 for one at 8 with delay 3. Without an action one interval is
    // added, 8 + 2 = 10. After a stop, or in exclusive mode, a late index must not bring the ticks
    // back.
    const std::vector<Case> cases{
        {"within the delay: at the delay's end", 5, 1, true, false, false, {5, 7, 9, 11}},
        {"after the delay: at once", 3, 8, true, false, false, {8, 10, 12}},
        {"without an initial action: one interval later", 0, 8, false, false, false, {10, 12}},
        {"after a stop: never", 0, 8, true, true, false, {}},
        {"in exclusive mode: never", 0, 8, true, false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        coordinator->events.clear();
        const double startedAt = h.now();
        const auto slot = h.makeSlot(pet);
        // Started with no index on purpose. The runtime has to wait for one instead of giving up.
        start(*slot, c.delay);
        h.advanceBy(c.indexAt);
        // Until an index is there the runner serves interactions but nothing ticks.
        EXPECT_TRUE(ticks().empty());
        if (c.stoppedFirst) slot->stopPublicRuntime();
        if (c.exclusiveFirst) slot->setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorExclusive);
        slot->loadInstalledRuntimeIndex(c.hasActions ? playableIndex() : emptyIndex(), false);
        // Runs to a fixed moment and not for a fixed length, so the rows cover the same 12 seconds
        // whenever their index came.
        h.advanceTo(startedAt + 12);
        std::vector<double> relative;
        for (const double at : ticks()) relative.push_back(at - startedAt);
        EXPECT_EQ(relative, c.ticks);
        slot->stopRuntime();
        h.settle();
    }
}

TEST_F(PetRuntimeSlotTest, ExclusiveDirectorModeKeepsThePublicRuntimeStopped) {
    // The two ways exclusive mode can meet a start: it is already set when start is called, or it
    // is set while an accepted start waits out its delay.
    struct Case {
        std::string name;
        bool startsExclusive;      // the start itself is made in exclusive mode
        bool turnsExclusiveDuringDelay;
    };
    for (const auto& c : std::vector<Case>{{"start in exclusive mode stops the running runtime", true, false},
                                           {"exclusive mode found after the delay", false, true}}) {
        SCOPED_TRACE(c.name);
        coordinator->events.clear();
        const auto slot = h.makeSlot(pet);
        slot->loadInstalledRuntimeIndex(playableIndex(), false);
        if (c.startsExclusive) {
            start(*slot);
            h.advanceBy(1);
            ASSERT_EQ(ticks().size(), 1u);
            slot->setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorExclusive);
            // The second start is the call under test. In exclusive mode it must take down the
            // scheduler and runner of the first, not merely decline to make new ones.
            start(*slot);
            EXPECT_FALSE(slot->runtimeScheduler());
            EXPECT_FALSE(slot->runtimeUserInteractionRunner());
        } else {
            start(*slot, 3);
            h.advanceBy(1);
            // Set at second 1 of a delay of 3, so the mode has to be checked again when the delay
            // ends, or ticks would begin at second 3.
            slot->setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorExclusive);
        }
        const auto before = ticks().size();
        h.advanceBy(10);
        EXPECT_EQ(ticks().size(), before);
        slot->stopRuntime();
        h.settle();
    }
}

// Starts twice on one slot without a stop in between. The second start must replace both objects,
// and nothing of the first may go on ticking.
TEST_F(PetRuntimeSlotTest, ARestartReplacesSchedulerAndRunnerAndTheOldOnesStopTicking) {
    const auto slot = h.makeSlot(pet);
    slot->loadInstalledRuntimeIndex(playableIndex(), false);
    start(*slot);
    h.advanceBy(3);
    const auto oldScheduler = slot->runtimeScheduler();
    const auto oldRunner = slot->runtimeUserInteractionRunner();
    const auto oldTicks = ticks();
    ASSERT_EQ(oldTicks, (std::vector<double>{0, 2}));

    // With a coordinator of its own, the new runtime's ticks can be told apart from any the old
    // one might still send.
    const auto replacement = std::make_shared<FakeRuntimeCoordinator>(h.background);
    start(*slot, 0, replacement);
    EXPECT_NE(slot->runtimeScheduler(), oldScheduler);
    EXPECT_NE(slot->runtimeUserInteractionRunner(), oldRunner);
    h.advanceBy(5);

    // The old schedule would have ticked at 4, 6 and 8. The new one starts at second 3 and gives
    // 3, 5 and 7 in the five seconds that were advanced.
    EXPECT_EQ(ticks(), oldTicks);
    EXPECT_EQ(replacement->times(RuntimeEventKind::ambientTick), (std::vector<double>{3, 5, 7}));
    slot->stopRuntime();
    h.settle();
}

// ---- Stops ----

TEST_F(PetRuntimeSlotTest, AStopEndsTheTicksAtOnceAndItsTaskFlushesPendingMemory) {
    const auto file = *PetRuntimeSlot::runtimeMemoryFileURL(pet, h.window.policy, h.applicationSupport.path(),
                                                            DesktopPersistenceScope::production);
    fs::create_directories(file.parent_path());
    // An existing file gives the store something to load, with 0.1 as the value to recognise while
    // the new one is still held back.
    std::ofstream(file) << R"({"memory": {"drive.sleepiness.value": 0.1}, "schemaVersion": 1})";
    // Opens the file anew on every call, so it shows what is on disk at that moment and not what
    // the store has in memory.
    const auto savedValue = [&file] {
        std::ifstream in(file);
        return nlohmann::json::parse(in)["memory"]["drive.sleepiness.value"].get<double>();
    };

    const auto slot = h.makeSlot(pet);
    slot->loadInstalledRuntimeIndex(playableIndex(), false);
    // The delay of one second keeps the start-up task waiting, so the stop below catches it before
    // its first tick.
    start(*slot, 1);
    // A throttled write right after the load stays pending.
    merge(*slot, {{"drive.sleepiness.value", JSONValue(0.7)}});
    // Makes sure the write is still pending. Were 0.7 already saved, the check after the stop
    // would pass without any flush.
    ASSERT_EQ(savedValue(), 0.1);

    const auto stop = slot->stopPublicRuntime();
    // Checked before the harness runs again: scheduler and runner go within the call, while the
    // flush is left to the returned task.
    EXPECT_FALSE(slot->runtimeScheduler());
    EXPECT_FALSE(slot->runtimeUserInteractionRunner());
    // Goes well beyond the one-second delay, so a start-up task that had survived the stop would
    // have ticked by now.
    h.advanceBy(10);
    EXPECT_TRUE(stop.isDone());
    EXPECT_EQ(savedValue(), 0.7);
    // The start-up task was cancelled with the stop: no tick ever came.
    EXPECT_TRUE(ticks().empty());

    // A second stop finds nothing else to stop but still flushes.
    merge(*slot, {{"drive.sleepiness.value", JSONValue(0.9)}});
    ASSERT_EQ(savedValue(), 0.7);
    // Scheduler and runner are already gone. The flush must not depend on there being something to
    // stop, or 0.9 would be lost.
    const auto again = slot->stopRuntime();
    h.settle();
    EXPECT_TRUE(again.isDone());
    EXPECT_EQ(savedValue(), 0.9);
}

// ---- Behavior settings ----

TEST_F(PetRuntimeSlotTest, BehaviorSettingsReachTheWindowTheStageAndTheToyWand) {
    struct Expected {
        bool gravity, doNotDisturb, baseClickThrough, petInteraction, primaryClick, toyWandCursor, ignoresMouse;
    };
    struct Case {
        std::string name;
        PetNativeBehaviorSettings settings;
        Expected expected;
    };
    PetNativeBehaviorSettings toyWand;
    toyWand.toyWandMode = true;
    toyWand.activityLevel = DesktopActivityLevel::lively;
    // Built on the toy-wand settings, as is the do-not-disturb variant. The two rows thus show
    // that either setting takes away the wand cursor even though the wand mode is on.
    auto clickThrough = toyWand;
    clickThrough.clickThrough = true;
    auto doNotDisturb = toyWand;
    doNotDisturb.doNotDisturb = true;
    PetNativeBehaviorSettings noGravity;
    noGravity.gravityMode = false;
    noGravity.activityLevel = DesktopActivityLevel::quiet;
    // Click-through turns off interaction with the pet and makes the panel ignore the mouse.
    // Do-not-disturb blocks the primary click but leaves interaction on. Gravity changes in its
    // own row alone.
    const std::vector<Case> cases{
        {"defaults", PetNativeBehaviorSettings{}, {true, false, false, true, true, false, false}},
        {"toy wand", toyWand, {true, false, false, true, true, true, false}},
        {"click-through", clickThrough, {true, false, true, false, true, false, true}},
        {"do not disturb", doNotDisturb, {true, true, false, true, false, false, false}},
        {"no gravity", noGravity, {false, false, false, true, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto slot = h.makeSlot(pet);
        slot->applyBehaviorSettings(c.settings);
        h.settle();
        auto& controller = slot->controller();
        auto& stage = controller.stageView();
        EXPECT_EQ(controller.gravityModeEnabled(), c.expected.gravity);
        EXPECT_EQ(controller.doNotDisturbEnabled(), c.expected.doNotDisturb);
        EXPECT_EQ(stage.baseClickThroughEnabled(), c.expected.baseClickThrough);
        // Click-through by pixel and for the whole window must not be on together. Rows without
        // click-through pass this check either way.
        EXPECT_FALSE(stage.pixelClickThroughEnabled() && c.expected.baseClickThrough);
        EXPECT_EQ(stage.isPetInteractionEnabled(), c.expected.petInteraction);
        EXPECT_EQ(stage.isPrimaryClickEnabled(), c.expected.primaryClick);
        EXPECT_EQ(stage.isToyWandCursorEnabled(), c.expected.toyWandCursor);
        EXPECT_EQ(h.window.panelState(controller).ignoresMouseEvents, c.expected.ignoresMouse);
        // The activity level goes to the wand controller whatever else is set: it is "lively" in
        // the click-through and do-not-disturb rows too, where the cursor is off.
        EXPECT_EQ(slot->toyWandInteractionController().activityLevel(), c.settings.activityLevel);
    }
}

TEST_F(PetRuntimeSlotTest, DoNotDisturbPlaysTheRestLoopAndLeavesItUnlessTheDirectorIsExclusive) {
    struct Case {
        std::string name;
        bool exclusiveWhenSwitchedOff;
        // Under an exclusive director the slot starts no loop of its own when the setting goes
        // off, so the rest loop simply stays on the window.
        std::optional<std::string> shownAfterOff;
    };
    for (const auto& c : std::vector<Case>{{"public runtime", false, "idle_breathe"},
                                           {"exclusive director", true, "sleep_breathe"}}) {
        SCOPED_TRACE(c.name);
        const auto slot = h.makeSlot(pet);
        // Passing true plays the initial action, so the rest loop has to replace a running
        // playback here and not just fill an empty window.
        slot->loadInstalledRuntimeIndex(playableIndex(), true);
        h.settle();
        PetNativeBehaviorSettings settings;
        settings.doNotDisturb = true;
        slot->applyBehaviorSettings(settings);
        h.settle();
        EXPECT_EQ(slot->controller().framePlayer().visibleActionId(), "sleep_breathe");
        // Set between switching on and switching off, so the rest loop is entered normally and
        // only the way out meets the director.
        if (c.exclusiveWhenSwitchedOff) slot->setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorExclusive);
        settings.doNotDisturb = false;
        slot->applyBehaviorSettings(settings);
        h.settle();
        EXPECT_EQ(slot->controller().framePlayer().visibleActionId(), c.shownAfterOff);
    }
}

TEST_F(PetRuntimeSlotTest, DoNotDisturbInExclusiveModePlaysNothing) {
    const auto slot = h.makeSlot(pet);
    // Set before the index is loaded, so the initial action is held back as well. The first check
    // settles that, and the second is then about the setting alone.
    slot->setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorExclusive);
    slot->loadInstalledRuntimeIndex(playableIndex(), true);
    h.settle();
    EXPECT_EQ(slot->controller().framePlayer().visibleActionId(), std::nullopt);
    PetNativeBehaviorSettings settings;
    settings.doNotDisturb = true;
    slot->applyBehaviorSettings(settings);
    h.settle();
    EXPECT_EQ(slot->controller().framePlayer().visibleActionId(), std::nullopt);
}

TEST_F(PetRuntimeSlotTest, SwitchingDoNotDisturbOffTakesTheRuntimeStateOutOfIt) {
    // Separates what clears the state from what must not: the setting has to change to off, and
    // the stored state has to be do_not_disturb.
    struct Case {
        std::string name;
        std::string storedState;
        bool switchedOff;
        bool exclusive;
        // Written in the notation of text(): "null" is a key set to null, "<missing>" a key that
        // was never written, and "<other>" the playback record still in place.
        std::string state, previousState, currentActionId, activePlayback;
    };
    // Traced for the first row: the state do_not_disturb becomes "idle", the old value moves to
    // previousState, and the current action and playback are set to null. With "playing" stored,
    // the same switch changes nothing, since that state did not come from the setting.
    const std::vector<Case> cases{
        {"switched off", "do_not_disturb", true, false, "idle", "do_not_disturb", "null", "null"},
        {"switched off under an exclusive director", "do_not_disturb", true, true, "idle", "do_not_disturb", "null",
         "null"},
        {"still on", "do_not_disturb", false, false, "do_not_disturb", "<missing>", "sleep_breathe", "<other>"},
        {"another state", "playing", true, false, "playing", "<missing>", "sleep_breathe", "<other>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto slot = h.makeSlot(pet);
        slot->loadInstalledRuntimeIndex(playableIndex(), true);
        if (c.exclusive) slot->setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorExclusive);
        PetNativeBehaviorSettings settings;
        settings.doNotDisturb = true;
        // Switched on first, because leaving the state depends on a change from on to off. New
        // settings with it off would be no change.
        slot->applyBehaviorSettings(settings);
        // What the engine remembers of a do-not-disturb decision.
        merge(*slot, {{"runtime.state", JSONValue(c.storedState)},
                      {"runtime.currentActionId", JSONValue("sleep_breathe")},
                      {"runtime.activePlayback", activePlayback("sleep_breathe", c.storedState)}});
        // In the "still on" row this leaves the value true, so the same settings are applied twice
        // and the memory must stay as it was merged.
        settings.doNotDisturb = !c.switchedOff;
        slot->applyBehaviorSettings(settings);
        h.settle();
        const auto memory = memoryOf(*slot);
        EXPECT_EQ(text(memory, "runtime.state"), c.state);
        EXPECT_EQ(text(memory, "runtime.previousState"), c.previousState);
        EXPECT_EQ(text(memory, "runtime.currentActionId"), c.currentActionId);
        EXPECT_EQ(text(memory, "runtime.activePlayback"), c.activePlayback);
    }
}

// A session in manual mode ends with the setting. The automatic, drag-hold and full-screen ones
// have to outlast it.
TEST_F(PetRuntimeSlotTest, EdgePeekSwitchedOffEndsOnlyAManualSession) {
    for (const auto mode : {EdgePeekMode::manual, EdgePeekMode::automatic, EdgePeekMode::dragHold,
                            EdgePeekMode::fullscreen}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const auto slot = h.makeSlot(pet);
        slot->loadInstalledRuntimeIndex(playableIndex(), true);
        h.settle();
        EdgePeekSession session;
        session.mode = mode;
        // Placed directly through the test access, so the mode under test does not depend on how a
        // real session would come about.
        PetWindowControllerTestAccess::setEdgePeekSession(slot->controller(), session);
        PetNativeBehaviorSettings settings;
        settings.edgePeek = false;
        slot->applyBehaviorSettings(settings);
        // Checked without settling, so a manual session must end within the call that applies the
        // settings.
        EXPECT_EQ(slot->controller().edgePeekSession().has_value(), mode != EdgePeekMode::manual);
        // The sessions that outlasted the setting are removed by hand, so none is left when the
        // slot goes.
        PetWindowControllerTestAccess::setEdgePeekSession(slot->controller(), std::nullopt);
    }
}

// ---- Finished playbacks and movements ----

TEST_F(PetRuntimeSlotTest, AFinishedPlaybackGoesToTheRuntimeUnlessItsPlaybackIsSuppressed) {
    struct Case {
        std::string name;
        bool running;
        std::optional<DirectorRuntimeMode> mode;
        bool sequenceActive;
        bool toRuntime;
    };
    // An overlay gives way to the public runtime except while one of its sequences plays; an
    // exclusive director always keeps the event from it. Without a running public runtime there is
    // nobody to hand the event to, whatever the mode.
    const std::vector<Case> cases{
        {"public runtime", true, std::nullopt, false, true},
        {"overlay without a sequence", true, DirectorRuntimeMode::directorOverlay, false, true},
        {"overlay with a sequence", true, DirectorRuntimeMode::directorOverlay, true, false},
        {"exclusive", true, DirectorRuntimeMode::directorExclusive, false, false},
        {"stopped runtime", false, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        coordinator->events.clear();
        const auto slot = h.makeSlot(pet);
        merge(*slot, {{"runtime.activePlayback", activePlayback("wave", "playing")}});
        if (c.running) start(*slot);
        // Set after the start, since a start in exclusive mode would stop the runtime. This way
        // the runner exists and the mode alone keeps the event from it.
        slot->setDirectorRuntimeModeForTesting(c.mode);
        slot->setDirectorRuntimeSequenceActive(c.sequenceActive);
        auto done = async::spawn(*h.window.main, slot->finishRuntimePlayback("wave"));
        h.settle();
        EXPECT_TRUE(done.isDone());
        EXPECT_EQ(coordinator->times(RuntimeEventKind::playbackFinished).size(), c.toRuntime ? 1u : 0u);
        const auto memory = memoryOf(*slot);
        // Given the event, the runtime is left to update the record, and the fake does not, so it
        // stays. Otherwise the slot must end the playback itself: the record becomes null and
        // "wave" is noted as last finished.
        EXPECT_EQ(text(memory, "runtime.activePlayback"), c.toRuntime ? "<other>" : "null");
        EXPECT_EQ(text(memory, "runtime.lastFinishedActionId"), c.toRuntime ? "<missing>" : "wave");
        slot->stopRuntime();
        h.settle();
    }
}

TEST_F(PetRuntimeSlotTest, AFinishedMovementEndsThePlaybackOfTheVisibleActionWhenTheRuntimeCannotTakeIt) {
    struct Case {
        std::string name;
        bool playing;
        std::string recorded;
        std::optional<DirectorRuntimeMode> mode;
        bool answer;
        std::string activePlayback;
    };
    // The public runtime is never started here, so the slot handles the record itself. With
    // "idle_breathe" shown, a record naming "wave" belongs to another playback and must stay. With
    // nothing shown, there is no action to compare with and the record ends.
    const std::vector<Case> cases{
        {"nothing shown ends any record", false, "wave", std::nullopt, false, "null"},
        {"the shown action's record ends", true, "idle_breathe", std::nullopt, false, "null"},
        {"another action's record stays", true, "wave", std::nullopt, false, "<other>"},
        {"the director takes care of it", true, "idle_breathe", DirectorRuntimeMode::directorExclusive, true, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto slot = h.makeSlot(pet);
        // An index plays its initial action on an empty base channel.
        if (c.playing) slot->loadInstalledRuntimeIndex(playableIndex(), true);
        merge(*slot, {{"runtime.activePlayback", activePlayback(c.recorded, "playing")}});
        // Set after the index is loaded, because in exclusive mode the initial action would not
        // have played and nothing would be shown.
        slot->setDirectorRuntimeModeForTesting(c.mode);
        auto done = async::spawn(*h.window.main, slot->finishCurrentRuntimeMovement());
        h.settle();
        ASSERT_TRUE(done.isDone());
        // True only in the director's row. False tells the caller that no runtime took the
        // movement, even in the rows where the record was ended.
        EXPECT_EQ(done.result(), c.answer);
        EXPECT_EQ(text(memoryOf(*slot), "runtime.activePlayback"), c.activePlayback);
    }
}

TEST_F(PetRuntimeSlotTest, AFinishedMovementGoesToTheRunnerWhileThePublicRuntimeRuns) {
    const auto slot = h.makeSlot(pet);
    slot->loadInstalledRuntimeIndex(playableIndex(), true);
    // With the public runtime running, the finished movement must become an event for the
    // coordinator, in contrast to the table above, where the slot cleans up the memory alone.
    start(*slot);
    h.settle();
    auto done = async::spawn(*h.window.main, slot->finishCurrentRuntimeMovement());
    h.settle();
    ASSERT_TRUE(done.isDone());
    // Exactly one event, so the movement is neither lost nor reported twice. The ambient tick made
    // on starting is of another kind and is not counted here.
    ASSERT_EQ(coordinator->times(RuntimeEventKind::movementFinished).size(), 1u);
    slot->stopRuntime();
    h.settle();
}

}  // namespace
}  // namespace plovtern
