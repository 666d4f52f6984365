/*
 * Exercises a pet's runtime slot while a director pack is installed on it: what the pack's mode
 * does to the public runtime, how interaction actions are prepared, what the window is asked to
 * play, and how triggers reach the runner. The fixture writes a pack to disk, loads it with real
 * frames and hands it to a slot from the harness. Tests then spawn the slot's coroutines on the
 * main executor and settle or advance the harness before reading a result. Order matters in
 * several tests, because a replacement pack or runner has to arrive while an earlier task is still
 * waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "animation/ActionFrameSequenceLoader.hpp"
#include "director/DirectorPackFixture.hpp"
#include "runtimehost/SlotTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;
using Access = PetWindowControllerTestAccess;
using nlohmann::json;

// A pack as the slot gets it: the fixture pack with its installed actions drawn as real frames ("wave" a
// one-shot, "pack/sit" a loop), their frames already loaded, and "ghost" declared but never installed.
struct SlotPack {
    // Kept as text rather than as the enum, so that a recipe can also carry a mode the slot does
    // not know, such as "directorSometimes".
    std::string runtimeMode = "directorExclusive";
    // An empty optional leaves that override out of the manifest. With both empty the pack has no
    // interactionOverrides at all.
    std::optional<json> drag = std::nullopt, drop = std::nullopt;
    // Decides whether a replacement counts as the same pack: two packs loaded with "dpv_1" are
    // separate objects in separate folders, yet the slot treats the second as the first one
    // installed again.
    std::string versionId = "dpv_1";
};

// Shared ground for the director tests. It builds packs from recipes, starts a public runtime with
// something playing, and makes runners whose rules the test triggers by hand.
class PetRuntimeSlotDirectorTest : public ::testing::Test {
protected:
    // Must stay the first member: the coordinator below is initialised from h.background, and
    // members are constructed in the order they are declared.
    SlotHarness h;
    std::shared_ptr<FakeRuntimeCoordinator> coordinator = std::make_shared<FakeRuntimeCoordinator>(h.background);
    RecordedCallbacks app;
    // Numbers the pack folders. It is incremented before use, so a test's first pack goes to
    // "packs/1", the second to "packs/2", and a replacement never overwrites the files of the pack
    // it replaces.
    int packs = 0;

    // What the slots left queued (a public runtime's stop, frame loads) runs, so nothing outlives the test.
    ~PetRuntimeSlotDirectorTest() override { h.settle(); }

    // Writes an action's frames and loads them at once, so the returned result already carries its
    // prepared sequence. The folder is passed apart from the id because the two may differ:
    // "pack/sit" is stored under "pack_sit".
    ActionVersionInstallResult installed(const std::string& actionId, const std::string& folder,
                                         const std::string& loopType) {
        auto result = h.window.frames.install({folder, 4, loopType});
        result.petId = pet;
        result.actionId = actionId;
        result.playbackLoopType = loopType;
        return result.withPreparedFrameSequence(ActionFrameSequenceLoader{h.window.policy}.load(result));
    }

    // Turns a recipe into an installed runtime in three steps: shape the manifest, write and load
    // it, then set what the reader would not accept. The result is shared as const, so a test that
    // needs a changed pack has to copy it first.
    std::shared_ptr<const DirectorPackInstalledRuntime> load(const SlotPack& recipe) {
        directorpack::Pack pack;
        // "ghost" goes into the manifest but not into installedActions below, which gives the
        // tests an id that is declared and still resolves to no installed action.
        pack.manifest["actions"].push_back(directorpack::action("ghost", '3', 10));
        // The reader takes only the two modes; any other text is put in after loading.
        const bool knownMode = recipe.runtimeMode == "directorExclusive" || recipe.runtimeMode == "directorOverlay";
        // An unknown mode is written as "directorOverlay" to get past the reader. For
        // "directorSometimes" the file therefore says overlay, and the loaded manifest gets the
        // real text afterwards.
        pack.manifest["runtimeMode"] = knownMode ? recipe.runtimeMode : "directorOverlay";
        // The fixture's own overrides go first, so what remains comes from the recipe alone.
        // Indexing the key below creates it again when a drag or drop is given.
        pack.manifest.erase("interactionOverrides");
        if (recipe.drag) pack.manifest["interactionOverrides"]["drag"] = *recipe.drag;
        if (recipe.drop) pack.manifest["interactionOverrides"]["drop"] = *recipe.drop;
        auto result = pack.write(h.applicationSupport / "packs" / std::to_string(++packs));
        result.petId = pet;
        result.binding.versionId = recipe.versionId;
        // The order is relied on elsewhere: element 0 is "wave", which the priority probe copies
        // and the failing-load test breaks.
        result.installedActions = {installed("wave", "wave", "oneshot"), installed("pack/sit", "pack_sit", "loop")};
        auto runtime = DirectorPackInstalledRuntime::load(result);
        // Has to come after the load and before the move into the shared const pointer, the last
        // moment at which the manifest can still be changed.
        runtime.manifest.runtimeMode = recipe.runtimeMode;
        return std::make_shared<const DirectorPackInstalledRuntime>(std::move(runtime));
    }

    // Brings the slot to the state of a pet that lives on the public runtime: index loaded without
    // playing from it, scheduler ticking every two seconds, and a loop playing on the window. The
    // last step gives the frame player the base state that the mode test checks before and after
    // installing a pack.
    void startPublicRuntime(PetRuntimeSlot& slot) {
        slot.loadInstalledRuntimeIndex(h.window.frames.index(pet, {{"idle_breathe"}, {"wave"}}), false);
        slot.startRuntimeScheduler(coordinator, nanoseconds(2), 0, app.callbacks());
        h.advanceBy(1);
        EXPECT_TRUE(slot.controller().playInstalledActionVersion(installed("idle_breathe", "idle_breathe", "loop"),
                                                                 true, true));
    }

    // A runner on the slot whose loop does not tick: its rules run only when the slot triggers them. The
    // clock records whether it was read off the main executor.
    std::shared_ptr<DirectorPackLocalRuntimeRunner> runner(PetRuntimeSlot& slot, std::shared_ptr<bool> readOffMain) {
        // The executor is copied into the clock and the host as a shared handle, so neither refers
        // back to the fixture through a reference.
        const auto main = h.window.main;
        const auto base = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        // The runner's time is the harness time moved one hour from the clock's zero: 1.5 seconds
        // on the main executor read as 3601.5. It moves only when the harness does, which keeps
        // cooldowns and budgets repeatable.
        auto clock = std::make_shared<DirectorPackRuntimeClosureClock>([main, base, readOffMain] {
            // The flag is raised and never lowered here, so a test that wants to know about one
            // particular run has to reset it first.
            if (BackgroundView::isRunningHere()) *readOffMain = true;
            return base + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(main->now()));
        });
        // The host must not keep the window alive. Once the controller is gone the lock fails and
        // the play request is answered with false.
        const std::weak_ptr<PetWindowController> weakController = slot.controllerHandle();
        // Preparation is stubbed out because the pack's frames were loaded with it. Play requests
        // still go to the slot's real controller, so a test can look at the visible action
        // afterwards.
        auto host = std::make_shared<DirectorPackMainActorActionPlaybackHost>(
            main, [](std::vector<ActionVersionInstallResult>) { return nothingToPrepare(); },
            [](const std::vector<ActionVersionInstallResult>&) {},
            [weakController](const ActionVersionInstallResult& action, const DirectorPackPlayActionRequest&) {
                const auto controller = weakController.lock();
                return controller && controller->playInstalledActionVersion(action, true, false);
            });
        // Needs a pack on the slot, since the rules are made from it. The rule state comes from
        // the slot too, so runners made one after the other for the same slot are given the slot's
        // state rather than one of their own.
        auto rules = slot.directorInstalledRuntime()->makeRuleRuntime(host, nullptr, slot.directorRuntimeState(), clock,
                                                                      {}, [] { return 0.0; });
        EXPECT_TRUE(rules);
        DirectorPackLocalRuntimeRunnerOptions options;
        options.runBootstrapEvent = false;
        options.runAmbientTriggers = false;
        return std::make_shared<DirectorPackLocalRuntimeRunner>(
            std::move(*rules), options, [] { return noIdle(); }, [](DirectorPackRuleExecutionResult) { return nothing(); },
            [](std::exception_ptr) { return nothing(); }, clock, h.background);
    }
    static async::Task<void> nothingToPrepare() { co_return; }
    static async::Task<std::int64_t> noIdle() { co_return 0; }
    static async::Task<void> nothing() { co_return; }

    // Runs a task to its end and returns its value, or throws what the task threw. It suits tasks
    // for which settling is enough; the tests that trigger the runner's rules spawn the task
    // themselves and advance the time.
    template <class T>
    T run(async::Task<T> task) {
        auto handle = async::spawn(*h.window.main, std::move(task));
        h.settle();
        EXPECT_TRUE(handle.isDone());
        return handle.result();
    }
};

// ---- Installing and removing a pack ----

TEST_F(PetRuntimeSlotDirectorTest, APacksModeDecidesWhetherThePublicRuntimeKeepsRunning) {
    struct Case {
        std::string runtimeMode;
        // What the slot should make of the text. An unknown mode gives no mode, and the pack then
        // leaves the public runtime running just as an overlay does.
        std::optional<DirectorRuntimeMode> mode;
        bool publicRuntimeRuns;
    };
    for (const auto& c : std::vector<Case>{{"directorExclusive", DirectorRuntimeMode::directorExclusive, false},
                                           {"directorOverlay", DirectorRuntimeMode::directorOverlay, true},
                                           {"directorSometimes", std::nullopt, true}}) {
        SCOPED_TRACE(c.runtimeMode);
        const auto slot = h.makeSlot(pet);
        // Started before the pack arrives, so the checks below see the installation stop a running
        // runtime and not one that was never started.
        startPublicRuntime(*slot);
        ASSERT_TRUE(slot->runtimeScheduler());
        ASSERT_TRUE(slot->controller().framePlayer().hasBaseState());
        // Raised by hand so that its being down afterwards shows that installing a pack cleared
        // it.
        slot->setDirectorRuntimeSequenceActive(true);

        slot->setDirectorInstalledRuntime(load({.runtimeMode = c.runtimeMode}));
        h.settle();

        EXPECT_EQ(slot->directorRuntimeMode(), c.mode);
        EXPECT_FALSE(slot->isDirectorRuntimeSequenceActive());
        EXPECT_EQ(slot->runtimeScheduler() != nullptr, c.publicRuntimeRuns);
        EXPECT_EQ(slot->runtimeUserInteractionRunner() != nullptr, c.publicRuntimeRuns);
        // The window gives up its own playback only to a pack that takes the pet alone.
        EXPECT_EQ(slot->controller().framePlayer().hasBaseState(), c.publicRuntimeRuns);
        // Two, because "wave" and "pack/sit" came with loaded frames while "ghost" has none.
        EXPECT_EQ(Access::preparedFrameSequenceCount(slot->controller()), 2u) << "the pack's frames";
        // Answers true for the exclusive pack alone. In the overlay and unknown rows the public
        // runtime still has the pet, and the pack's fallback is turned down.
        EXPECT_EQ(slot->playDirectorFallbackAction(true), c.mode == DirectorRuntimeMode::directorExclusive);
        // The rows share one harness, so what this slot still has queued is run before the next
        // slot is made.
        slot->stopRuntime();
        h.settle();
    }
}

// Puts in place a prepared action, a runner, a raised sequence flag and the pack's frames, then
// removes the pack and checks that none of them is left.
TEST_F(PetRuntimeSlotDirectorTest, RemovingThePackClearsEverythingItLeftAndRestartsNothing) {
    const auto slot = h.makeSlot(pet);
    slot->setDirectorInstalledRuntime(load({.drag = directorpack::json{{"actionId", "wave"}}}));
    run(slot->prepareDirectorInteractionActions());
    // Guards the later check: without a prepared action here, an empty list after the removal
    // would prove nothing.
    ASSERT_EQ(slot->preparedDirectorInteractionActions().size(), 1u);
    const auto readOffMain = std::make_shared<bool>(false);
    const auto oldRunner = runner(*slot, readOffMain);
    slot->startDirectorRuntimeRunner(oldRunner);
    slot->setDirectorRuntimeSequenceActive(true);

    // Nothing is settled between this call and the checks, so the slot has to drop the pack's
    // leftovers within the call itself and not in a queued task.
    slot->setDirectorInstalledRuntime(nullptr);

    EXPECT_FALSE(slot->directorInstalledRuntime());
    EXPECT_FALSE(slot->directorRuntimeMode());
    EXPECT_FALSE(slot->directorRuntimeRunner());
    EXPECT_FALSE(slot->isDirectorRuntimeSequenceActive());
    EXPECT_TRUE(slot->preparedDirectorInteractionActions().empty());
    EXPECT_EQ(Access::preparedFrameSequenceCount(slot->controller()), 0u);
    EXPECT_FALSE(slot->runtimeScheduler()) << "leaving a pack starts no public runtime";
    EXPECT_FALSE(slot->playDirectorFallbackAction(true));
    // Without a runner the trigger still completes. It answers with no result instead of throwing
    // or waiting.
    EXPECT_EQ(run(slot->runDirectorManualTrigger("sit")), std::nullopt);
}

// ---- Interaction actions ----

TEST_F(PetRuntimeSlotDirectorTest, InteractionActionsArePreparedOncePerInstalledPack) {
    const auto slot = h.makeSlot(pet);
    // Nothing to prepare: no pack, or a pack without overrides.
    run(slot->prepareDirectorInteractionActions());
    // The default recipe has no overrides, so this covers a pack that has nothing to prepare,
    // after the call above covered a slot with no pack.
    slot->setDirectorInstalledRuntime(load({}));
    run(slot->prepareDirectorInteractionActions());
    EXPECT_TRUE(slot->preparedDirectorInteractionActions().empty());

    // Drag and drop name "wave" twice and "sit" (as "pack/sit") once: two distinct actions.
    slot->setDirectorInstalledRuntime(load({.drag = json{{"actionId", "wave"}, {"fallbackActionId", "sit"}},
                                            .drop = json{{"actionId", "wave"}}}));
    run(slot->prepareDirectorInteractionActions());
    // Taken as a copy, so the comparison at the end of the test is against the list as it was
    // before the second call.
    const auto prepared = slot->preparedDirectorInteractionActions();
    ASSERT_EQ(prepared.size(), 2u);
    EXPECT_EQ(prepared[0].actionId, "wave");
    EXPECT_EQ(prepared[1].actionId, "pack/sit");

    // Already prepared for this pack: a second call keeps the list and prepares nothing more.
    run(slot->prepareDirectorInteractionActions());
    EXPECT_EQ(slot->preparedDirectorInteractionActions(), prepared);
}

// Swaps the pack while a preparation waits for frames. The preparation may finish only if the pack
// now installed has the version it started with; otherwise it ends as cancelled and leaves no
// prepared actions.
TEST_F(PetRuntimeSlotDirectorTest, APackReplacedWhileItsActionsLoadEndsThePreparationAsCancelled) {
    struct Case {
        const char* name;
        std::optional<std::string> replacementVersion;  // none: the pack is removed
        // True when the preparation survives the swap: it completes without an exception and its
        // one action, "wave", is in the list.
        bool kept;
    };
    for (const auto& c : std::vector<Case>{{"removed", std::nullopt, false},
                                           {"another version", "dpv_2", false},
                                           {"the same version again", "dpv_1", true}}) {
        SCOPED_TRACE(c.name);
        const auto slot = h.makeSlot(pet);
        const SlotPack recipe{.drag = json{{"actionId", "wave"}}};
        slot->setDirectorInstalledRuntime(load(recipe));
        // Spawned before the swap is posted, and the order is what the test rests on. The other
        // way round, the preparation would start on the replacement and find nothing changed.
        auto handle = async::spawn(*h.window.main, slot->prepareDirectorInteractionActions());
        // Next in the main executor's turn: the preparation has started and waits for the frames.
        h.window.main->post([&] {
            if (c.replacementVersion) {
                auto replacement = recipe;
                replacement.versionId = *c.replacementVersion;
                // Loads a new pack object into a new folder. In the "same version again" row the
                // version id is all that ties it to the old one, so this row fails if the slot
                // compares pointers.
                slot->setDirectorInstalledRuntime(load(replacement));
            } else {
                slot->setDirectorInstalledRuntime(nullptr);
            }
        });
        h.settle();
        ASSERT_TRUE(handle.isDone());
        bool cancelled = false;
        try {
            // Reading the result rethrows what ended the task. Only a cancellation is caught, so a
            // preparation that fails in another way fails the test instead of passing as
            // cancelled.
            handle.result();
        } catch (const async::TaskCancelled&) {
            cancelled = true;
        }
        EXPECT_EQ(cancelled, !c.kept);
        // The recipe names "wave" alone, hence one action when the preparation was kept and none
        // when it was cancelled.
        EXPECT_EQ(slot->preparedDirectorInteractionActions().size(), c.kept ? 1u : 0u);
    }
}

TEST_F(PetRuntimeSlotDirectorTest, AnInteractionActionThatCannotLoadFailsThePreparationAndKeepsNothing) {
    const auto slot = h.makeSlot(pet);
    // Dereferenced into a copy, because the shared runtime is const and the steps below have to
    // change it.
    auto runtime = *load({.drag = json{{"actionId", "wave"}}});
    auto broken = runtime.installResult.installedActions;
    // The folder does not exist, and the sequence loaded by the fixture is dropped two lines on.
    // Both are needed: with either one left there would still be something to take the frames
    // from.
    broken[0].actionVersionDirectory = h.applicationSupport / "gone";
    broken[0].manifestURL = broken[0].actionVersionDirectory / "manifest.json";
    broken[0].preparedFrameSequence.reset();
    // The index is built anew from the broken list, as changing a copy of the list does not reach
    // the index the pack was loaded with.
    runtime.actionIndex = DirectorPackActionIndex(broken, runtime.manifest.fallbackActionId);
    slot->setDirectorInstalledRuntime(std::make_shared<const DirectorPackInstalledRuntime>(std::move(runtime)));
    auto handle = async::spawn(*h.window.main, slot->prepareDirectorInteractionActions());
    h.settle();
    ASSERT_TRUE(handle.isDone());
    // The load error comes out through the task's result. The check after it makes sure no
    // half-finished list is kept.
    EXPECT_THROW(handle.result(), std::exception);
    EXPECT_TRUE(slot->preparedDirectorInteractionActions().empty());
}

// ---- What the window is asked to play ----

// Whether an unforced play of an interruptible probe at `priority` gets past what the slot just played: the
// probe loses to a higher priority, and below the policy's force threshold (9) to an uninterruptible one.
TEST_F(PetRuntimeSlotDirectorTest, OverridesFallbacksAndThePackFallbackPlayWithTheirPriorities) {
    // One row plays one thing on a fresh slot and then measures its priority from outside, by
    // finding which probes it turns away.
    struct Case {
        const char* name;
        std::optional<json> drag;
        bool fallback;       // plays the drag override's fallback instead of the override
        bool packFallback;   // plays the pack's fallback action instead of either
        bool started;
        std::string shown;
        // A pair on both sides of the limit. Priority 20 refuses 19 and accepts 20, since equal
        // priority is enough. An uninterruptible 3 still refuses 5 and gives way at 9, the force
        // threshold, while an interruptible 3 refuses 2 and accepts 3. An override without a
        // priority holds until 10000. A refused value of -1 means there is no such probe.
        std::int64_t refusedProbe, acceptedProbe;
    };
    // The "ghost" rows follow the order of choice: the override's own fallback if it names one,
    // else the pack's fallback action. Both lead to "pack/sit" here, so the priority tells them
    // apart: 40 from the override in one row, the default of 10000 in the other.
    const std::vector<Case> cases{
        {"an override without a priority", json{{"actionId", "wave"}}, false, false, true, "wave", 9999, 10000},
        {"an override with its own priority", json{{"actionId", "wave"}, {"priority", 20}}, false, false, true,
         "wave", 19, 20},
        {"an uninterruptible low priority", json{{"actionId", "wave"}, {"priority", 3}}, false, false, true, "wave",
         5, 9},
        {"an interruptible low priority", json{{"actionId", "wave"}, {"priority", 3}, {"interruptible", true}},
         false, false, true, "wave", 2, 3},
        {"an unknown action whose fallback resolves",
         json{{"actionId", "ghost"}, {"fallbackActionId", "sit"}, {"priority", 40}}, false, false, true, "pack/sit",
         39, 40},
        {"an unknown action goes to the pack's fallback", json{{"actionId", "ghost"}}, false, false, true, "pack/sit",
         9999, 10000},
        {"the fallback with the override's priority", json{{"actionId", "ghost"}, {"fallbackActionId", "sit"},
                                                            {"priority", 40}}, true, false, true, "pack/sit", 39, 40},
        {"no fallback to play", json{{"actionId", "wave"}}, true, false, false, "", 0, 0},
        {"the pack's fallback action", std::nullopt, false, true, true, "pack/sit", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto slot = h.makeSlot(pet);
        slot->setDirectorInstalledRuntime(load({.drag = c.drag}));
        // The pack fallback is tested first because its row has no drag override. The lines after
        // it dereference interactionOverrides, so a row that reaches them must give a drag.
        const auto play = [&] {
            if (c.packFallback) return slot->playDirectorFallbackAction(false);
            const auto& drag = slot->directorInstalledRuntime()->manifest.interactionOverrides->drag;
            return c.fallback ? slot->playDirectorInteractionFallback(drag) : slot->playDirectorInteractionOverride(drag);
        };
        ASSERT_EQ(play(), c.started);
        // With nothing started there is no playback to measure, and the probe numbers of such a
        // row are unused.
        if (!c.started) continue;
        EXPECT_EQ(slot->controller().framePlayer().visibleActionId(), c.shown);
        const auto probe = [&](std::int64_t priority) {
            // A copy of "wave" with its own priority, so the installed pack is not changed from
            // probe to probe.
            auto action = slot->directorInstalledRuntime()->installResult.installedActions[0];
            action.playbackPriority = priority;
            action.playbackInterruptible = true;
            return slot->controller().playInstalledActionVersion(action, false, false);
        };
        // The refused probe goes first, as it leaves the playback in place. An accepted one would
        // replace what is being measured.
        if (c.refusedProbe >= 0) {
            EXPECT_FALSE(probe(c.refusedProbe));
        }
        // Played again so that the accepted probe also meets a fresh playback. It shows as well
        // that a repeat is not refused by its own earlier run, even when that run is
        // uninterruptible.
        ASSERT_TRUE(play());
        EXPECT_TRUE(probe(c.acceptedProbe));
    }
}

TEST_F(PetRuntimeSlotDirectorTest, OnlyThePackFallbackBecomesTheLoopThePetReturnsTo) {
    const auto slot = h.makeSlot(pet);
    // The drag plays "sit", the same looping action the pack falls back to. Any difference below
    // therefore comes from the way it was played and not from the action.
    slot->setDirectorInstalledRuntime(load({.drag = json{{"actionId", "sit"}}}));
    ASSERT_TRUE(
        slot->playDirectorInteractionOverride(slot->directorInstalledRuntime()->manifest.interactionOverrides->drag));
    EXPECT_FALSE(slot->controller().restoreReturnLoop()) << "an override is not remembered";
    ASSERT_TRUE(slot->playDirectorFallbackAction(true));
    EXPECT_TRUE(slot->controller().restoreReturnLoop());
}

TEST_F(PetRuntimeSlotDirectorTest, NothingPlaysWithoutAPackOrAnOverride) {
    const auto slot = h.makeSlot(pet);
    // Filled in with ids that the pack would resolve, so the missing pack is the only ground for
    // the refusals that follow.
    DirectorPackInteractionOverridePayload override;
    override.actionId = "wave";
    override.fallbackActionId = "sit";
    EXPECT_FALSE(slot->playDirectorInteractionOverride(override));
    EXPECT_FALSE(slot->playDirectorInteractionFallback(override));
    EXPECT_FALSE(slot->playDirectorFallbackAction(true));
    // Now the pack is there and the override is missing, the opposite case. The final check covers
    // both halves: not one of the refused calls may have put an action on the window.
    slot->setDirectorInstalledRuntime(load({}));
    EXPECT_FALSE(slot->playDirectorInteractionOverride(std::nullopt));
    EXPECT_FALSE(slot->playDirectorInteractionFallback(std::nullopt));
    EXPECT_FALSE(slot->controller().framePlayer().visibleActionId());
}

// ---- Runner and triggers ----

TEST_F(PetRuntimeSlotDirectorTest, ANewRunnerOrAStopReplacesTheRunnerAndClearsTheSequenceFlag) {
    const auto slot = h.makeSlot(pet);
    slot->setDirectorInstalledRuntime(load({.runtimeMode = "directorOverlay"}));
    const auto readOffMain = std::make_shared<bool>(false);
    const auto first = runner(*slot, readOffMain);
    slot->startDirectorRuntimeRunner(first);
    EXPECT_EQ(slot->directorRuntimeRunner(), first);
    // Raised between the two starts, because a sequence belongs to the runner that plays it. The
    // new runner must begin with the flag down.
    slot->setDirectorRuntimeSequenceActive(true);
    const auto second = runner(*slot, readOffMain);
    slot->startDirectorRuntimeRunner(second);
    EXPECT_EQ(slot->directorRuntimeRunner(), second);
    EXPECT_FALSE(slot->isDirectorRuntimeSequenceActive());

    slot->setDirectorRuntimeSequenceActive(true);
    // Stopping takes away the runner and the flag, but the pack stays, unlike a call to
    // setDirectorInstalledRuntime with null.
    slot->stopRuntime();
    h.settle();
    EXPECT_FALSE(slot->directorRuntimeRunner());
    EXPECT_FALSE(slot->isDirectorRuntimeSequenceActive());
    EXPECT_TRUE(slot->directorInstalledRuntime()) << "the pack stays installed";
}

// Checks what a trigger answers with and on which executor the rules run. The slot is called on
// the main executor, and the runner's clock tells whether the work moved to the background.
TEST_F(PetRuntimeSlotDirectorTest, TriggersRunTheRunnersRulesOffTheMainExecutor) {
    const auto slot = h.makeSlot(pet);
    slot->setDirectorInstalledRuntime(load({.runtimeMode = "directorOverlay"}));
    // No result at all means there was no runner to ask. With a runner, a trigger that matches no
    // rule does give a result, with the status "skipped".
    EXPECT_EQ(run(slot->runDirectorManualTrigger("sit")), std::nullopt) << "no runner yet";
    EXPECT_EQ(run(slot->runDirectorPointerTrigger({})), std::nullopt);

    const auto readOffMain = std::make_shared<bool>(false);
    slot->startDirectorRuntimeRunner(runner(*slot, readOffMain));
    struct Case {
        const char* name;
        // A function and not a ready task, so the slot is called when its row is reached and not
        // while the table is being built.
        std::function<async::Task<std::optional<DirectorPackRuleExecutionResult>>()> trigger;
        DirectorPackRuleExecutionStatus status;
        std::optional<std::string> entrypointId;
    };
    const std::vector<Case> cases{
        {"a manual trigger", [&] { return slot->runDirectorManualTrigger("sit"); },
         DirectorPackRuleExecutionStatus::completed, "sit-now"},
        {"an unknown trigger", [&] { return slot->runDirectorManualTrigger("dance"); },
         DirectorPackRuleExecutionStatus::skipped, std::nullopt},
        {"a pointer no rule answers", [&] { return slot->runDirectorPointerTrigger({}); },
         DirectorPackRuleExecutionStatus::skipped, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *readOffMain = false;
        auto handle = async::spawn(*h.window.main, c.trigger());
        h.advanceBy(5);
        ASSERT_TRUE(handle.isDone());
        const auto result = handle.result();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->entrypointId, c.entrypointId);
        // A run that selects an entrypoint reads the clock for its cooldown and budget.
        if (c.entrypointId) {
            EXPECT_TRUE(*readOffMain) << "the rules ran on the background";
        }
    }
    // Only the first row plays something. That "pack/sit" is still shown after the two skipped
    // ones means they left the window alone.
    EXPECT_EQ(slot->controller().framePlayer().visibleActionId(), "pack/sit");
}

// Replaces the runner between the start and the end of a trigger. The answer must still come from
// the run that was started, not be lost with the old runner.
TEST_F(PetRuntimeSlotDirectorTest, ATriggerInFlightFinishesOnTheRunnerItStartedWith) {
    const auto slot = h.makeSlot(pet);
    slot->setDirectorInstalledRuntime(load({.runtimeMode = "directorOverlay"}));
    const auto readOffMain = std::make_shared<bool>(false);
    slot->startDirectorRuntimeRunner(runner(*slot, readOffMain));
    auto handle = async::spawn(*h.window.main, slot->runDirectorManualTrigger("sit"));
    // Runs a single job of the main executor, which is enough to start the trigger. Settling here
    // would let it finish, and the replacement below would come too late to test anything.
    h.window.main->runOne();
    slot->startDirectorRuntimeRunner(runner(*slot, readOffMain));
    h.advanceBy(5);
    ASSERT_TRUE(handle.isDone());
    const auto result = handle.result();
    ASSERT_TRUE(result);
    // "sit-now" is the rule's entrypoint, so the run was carried through and not skipped or cut
    // short when the second runner took over.
    EXPECT_EQ(result->entrypointId, "sit-now");
}

}  // namespace
}  // namespace plovtern
