/*
 * Drives RuntimeUserInteractionRunner through fakes on a manual executor and checks what it sends
 * to the coordinator, what it asks of the host and what it answers to the caller. The fake
 * coordinator and host write into one shared journal, so events, playbacks and change or error
 * notices can be compared as one ordered list. A typical test starts an interaction, runs the
 * executor dry, answers or fails the pending call by its index, runs again and reads the journal.
 * Small coroutines turn the differing return types into strings, so one loop can cover several
 * interactions. The diagnostics switch is cached for the whole process, so tests that change it
 * reset it when they end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "runtimehost/RuntimeActionCoordinator.hpp"
#include "runtimehost/RuntimeUserInteractionRunner.hpp"
#include "support/CapturedLog.hpp"
#include "support/NonFiniteNumbers.hpp"
#include "RunnerFakes.hpp"

namespace plovtern {
namespace {

using testing::Gate;
using testing::infinity;
using testing::installedAction;
using testing::Journal;
using testing::notANumber;
using testing::RecordingHost;
using testing::ScriptedCoordinator;
using Runner = RuntimeUserInteractionRunner;
using RunnerPtr = std::shared_ptr<Runner>;

// The diagnostics tests put this variable either into an Environment object or into the real
// process environment, so the name must match the one the runner looks up.
constexpr const char* diagnosticsVariable = "PLOVTERN_RUNTIME_INTERACTION_DIAGNOSTICS";

// Each interaction as the caller sees its answer: a click's call "returned", a Boolean "true"/"false", a
// resolved version its action id or "none".
async::Task<std::string> clickHead(RunnerPtr runner) {
    // The call yields no value, so a refused, cancelled, failed or successful click all answer
    // alike. Tests on clicks have to tell these apart by the journal and the coordinator's call
    // count.
    co_await runner->handleClickHead();
    co_return "returned";
}
async::Task<std::string> stroll(RunnerPtr runner) {
    // The numbers are distance 40 and duration 1.5. They are valid measures, so nothing in the
    // tests that use this helper depends on how bad measures are replaced.
    const bool selected = co_await runner->handleLocomotion(PetLocomotionSurface::desktop, PetLocomotionDirection::right,
                                                            40, 1.5, RuntimeLocomotionSource::automatic);
    co_return selected ? "true" : "false";
}
async::Task<std::string> pointerClose(RunnerPtr runner) {
    // The three numbers are distance, speed and dwell duration, in that order, as the payload
    // table below shows for the same call.
    const bool selected = co_await runner->handlePointerClose(PetLocomotionDirection::left, 30, 2, 0.5);
    co_return selected ? "true" : "false";
}
async::Task<std::string> toyWandSwat(RunnerPtr runner) {
    const auto version = co_await runner->resolveToyWandSwat(PetLocomotionDirection::right, 10, 4, 0.25);
    // The caller gets the version itself and would have to play it. Only its id is kept here,
    // which is enough to tell a resolved action from none.
    co_return version ? version->actionId : "none";
}
async::Task<std::string> toyWandPounce(RunnerPtr runner) {
    const auto version = co_await runner->resolveToyWandPounce(PetLocomotionDirection::left, 12, 5, 0.75);
    co_return version ? version->actionId : "none";
}
async::Task<std::string> ambientTick(RunnerPtr runner) {
    const bool selected = co_await runner->handleAmbientTick();
    co_return selected ? "true" : "false";
}
async::Task<std::string> playbackFinished(RunnerPtr runner) {
    std::optional<std::string> actionId = "wave";  // named: GCC 12 may destroy a co_await temporary twice
    const bool selected = co_await runner->handlePlaybackFinished(std::move(actionId));
    co_return selected ? "true" : "false";
}
async::Task<std::string> movementFinished(RunnerPtr runner) {
    // A named local for the same reason as in playbackFinished: the optional must not be a
    // temporary inside the co_await expression.
    std::optional<std::string> actionId = "walk";
    const bool selected = co_await runner->handleMovementFinished(std::move(actionId));
    co_return selected ? "true" : "false";
}

using Interaction = async::Task<std::string> (*)(RunnerPtr);

// Compares function pointers, so a new interaction that hands its version back to the caller must
// be added here. Otherwise delivers() counts it as one that plays, and the take-over test expects
// a "play" entry that never comes.
bool resolvesOnly(Interaction interaction) { return interaction == toyWandSwat || interaction == toyWandPounce; }
bool delivers(Interaction interaction) { return !resolvesOnly(interaction); }
// The answer of an interaction whose event selected action r1 ...
std::string answerWithAction(Interaction interaction) {
    // The id is fixed, so this answer fits only when the test scripted the coordinator with an
    // action called "r1". The click is tested first because its answer is the same whatever was
    // selected.
    return interaction == clickHead ? "returned" : resolvesOnly(interaction) ? "r1" : "true";
}
// ... and of one that was refused, cancelled, failed or selected nothing.
std::string answerWithoutAction(Interaction interaction) {
    return interaction == clickHead ? "returned" : resolvesOnly(interaction) ? "none" : "false";
}

// Gives each test a fresh executor, journal, pair of fakes and runner, and supplies the two steps
// that tests alternate: start() for a new interaction and run() to let answered calls proceed.
// Nothing advances between those steps, which makes every interleaving in these tests repeatable.
class RuntimeUserInteractionRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { runner = Runner::make(coordinator, host.callbacks(), executor); }

    void TearDown() override {
        // The waiting fakes hold jobs, and the jobs the runner: free them before the executor goes.
        coordinator->abandonPending();
        // Only tests that hold playback set this gate, so it is null in the others.
        if (host.holdPlay) host.holdPlay->abandon();
        runner.reset();
        executor->runUntilIdle();
    }

    // Returns once the executor has nothing left to run. The interaction has then either finished,
    // for example because it was refused, or is waiting on a fake with its event already in the
    // journal. Interactions started one after another therefore reach the runner in that order.
    async::TaskHandle<std::string> start(Interaction interaction) {
        auto handle = async::spawn(*executor, interaction(runner));
        executor->runUntilIdle();
        return handle;
    }
    void run() { executor->runUntilIdle(); }

    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>();
    // Members are initialised in the order they are declared, and both the coordinator and the
    // host take this journal, so it has to stay above them. Sharing one journal is what lets tests
    // check the order between events and playbacks.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<ScriptedCoordinator> coordinator = std::make_shared<ScriptedCoordinator>(journal);
    RecordingHost host{journal};
    RunnerPtr runner;
};

// ---- What each event sends ----

struct PayloadCase {
    const char* name;
    // Takes the runner by reference, so the runner must outlive the returned task. The result is a
    // bool for every kind of call, which lets one table hold them all.
    std::function<async::Task<bool>(Runner&)> send;
    RuntimeEventKind kind;
    JSONObject payload;
    // Expected beside the payload as a separate argument of the coordinator call; empty for
    // everything except strolls.
    JSONObject signalOverrides;
};

// Adapts a call without a result to the table's bool. It gives false because the table test
// expects false from each case, where the coordinator selects nothing.
async::Task<bool> ignoring(async::Task<void> task) {
    co_await std::move(task);
    co_return false;
}
// Adapts a resolving call to the table's bool: true when a version came back, false for none.
async::Task<bool> present(async::Task<std::optional<ActionVersionInstallResult>> task) {
    co_return (co_await std::move(task)).has_value();
}

// Runs the whole table against one runner and one coordinator. That works because each call is
// answered at once, so no case leaves a job behind that could refuse the next one.
TEST_F(RuntimeUserInteractionRunnerTest, EachEventSendsThePayloadAndOverridesOfItsKindAndResolvesPlayback) {
    using Surface = PetLocomotionSurface;
    using Direction = PetLocomotionDirection;
    using Source = RuntimeLocomotionSource;
    // The expected overrides come from the coordinator's own static function. The test therefore
    // checks that the runner passes on that function's result for the right direction and
    // measures, not which values the function computes.
    const auto overrides = &RuntimeActionCoordinator::locomotionSignalOverrides;
    const std::vector<PayloadCase> cases{
        {"click", [](Runner& r) { return ignoring(r.handleClickHead()); }, RuntimeEventKind::clickHead, {}, {}},
        {"ambient tick", [](Runner& r) { return r.handleAmbientTick(); }, RuntimeEventKind::ambientTick, {}, {}},
        {"playback finished", [](Runner& r) { return r.handlePlaybackFinished(std::string("wave")); },
         RuntimeEventKind::playbackFinished, {{"actionId", "wave"}}, {}},
        {"playback finished, no id", [](Runner& r) { return r.handlePlaybackFinished(std::nullopt); },
         RuntimeEventKind::playbackFinished, {}, {}},
        {"playback finished, empty id", [](Runner& r) { return r.handlePlaybackFinished(std::string()); },
         RuntimeEventKind::playbackFinished, {}, {}},
        {"movement finished", [](Runner& r) { return r.handleMovementFinished(std::string("walk")); },
         RuntimeEventKind::movementFinished, {{"actionId", "walk"}}, {}},
        {"movement finished, empty id", [](Runner& r) { return r.handleMovementFinished(std::string()); },
         RuntimeEventKind::movementFinished, {}, {}},
        {"pointer close", [](Runner& r) { return r.handlePointerClose(Direction::left, 30, 2, 0.5); },
         RuntimeEventKind::pointerClose,
         {{"side", "left"}, {"direction", "left"}, {"distance", 30}, {"speed", 2}, {"dwellDuration", 0.5}}, {}},
        {"swat", [](Runner& r) { return present(r.resolveToyWandSwat(Direction::right, 10, 4, 0.25)); },
         RuntimeEventKind::pointerSwat,
         {{"side", "right"}, {"direction", "right"}, {"distance", 10}, {"speed", 4}, {"dwellDuration", 0.25}}, {}},
        // Pointer numbers go through as they are.
        {"pounce", [](Runner& r) { return present(r.resolveToyWandPounce(Direction::left, -12, 5, 0.75)); },
         RuntimeEventKind::pointerToyWand,
         {{"side", "left"}, {"direction", "left"}, {"distance", -12}, {"speed", 5}, {"dwellDuration", 0.75}}, {}},
        {"desktop stroll",
         [](Runner& r) { return r.handleLocomotion(Surface::desktop, Direction::right, 100, 2, Source::automatic); },
         RuntimeEventKind::locomotionStroll,
         {{"direction", "right"}, {"distance", 100}, {"duration", 2}, {"surface", "desktop"}, {"source", "automatic"}},
         overrides("right", 100, 2)},
        {"window-top stroll",
         [](Runner& r) { return r.handleLocomotion(Surface::windowTop, Direction::left, 60, 1.25, Source::manual); },
         RuntimeEventKind::locomotionWindowTopStroll,
         {{"direction", "left"}, {"distance", 60}, {"duration", 1.25}, {"surface", "window_top"}, {"source", "manual"}},
         overrides("left", 60, 1.25)},
        // A stroll's payload never carries a NaN, infinite or negative measure; the overrides get the raw ones.
        {"system-bar stroll, bad measures",
         [](Runner& r) {
             // Each measure is replaced on its own: NaN and -3 both become 0 here, while in the
             // next case the infinite distance becomes 0 and the valid duration 3 stays.
             return r.handleLocomotion(Surface::systemBar, Direction::right, notANumber, -3, Source::automatic);
         },
         RuntimeEventKind::locomotionSystemBarStroll,
         {{"direction", "right"}, {"distance", 0}, {"duration", 0}, {"surface", "system_bar"}, {"source", "automatic"}},
         overrides("right", notANumber, -3)},
        {"stroll, infinite distance",
         [](Runner& r) { return r.handleLocomotion(Surface::desktop, Direction::left, infinity, 3, Source::manual); },
         RuntimeEventKind::locomotionStroll,
         {{"direction", "left"}, {"distance", 0}, {"duration", 3}, {"surface", "desktop"}, {"source", "manual"}},
         overrides("left", infinity, 3)},
    };
    // With this setting no call waits, so a single run() completes each case.
    coordinator->answerEverythingWithNone();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto handle = async::spawn(*executor, c.send(*runner));
        run();
        ASSERT_TRUE(handle.isDone());
        EXPECT_FALSE(handle.result());
        // Calls add up over the loop, so case i must bring the count to i + 1: exactly one event
        // per interaction. The assertion also stops the test before lastCall() could show the call
        // of an earlier case.
        ASSERT_EQ(coordinator->callCount(), i + 1);
        const auto& call = coordinator->lastCall();
        EXPECT_EQ(call.kind, c.kind);
        EXPECT_EQ(call.payload, c.payload);
        EXPECT_EQ(call.signalOverrides, c.signalOverrides);
        // True for each event sent on behalf of the caller. The only call expected with false is
        // the follow-up after a refused playback, tested further down.
        EXPECT_TRUE(call.resolvePlayback);
    }
}

TEST_F(RuntimeUserInteractionRunnerTest, ASelectedActionIsPlayedBeforeTheRuntimeIsToldItChanged) {
    const std::vector<std::pair<const char*, Interaction>> cases{
        {"click", clickHead},          {"stroll", stroll},
        {"pointer close", pointerClose}, {"ambient tick", ambientTick},
        {"playback finished", playbackFinished}, {"movement finished", movementFinished},
    };
    for (const auto& [name, interaction] : cases) {
        SCOPED_TRACE(name);
        // The fixture is shared by all cases in the loop, so the journal is emptied to make index
        // 0 the event of this case.
        journal->clear();
        auto handle = start(interaction);
        // The coordinator keeps its calls across the loop, so the call just made is the last one,
        // at callCount() - 1.
        coordinator->answer(coordinator->callCount() - 1, installedAction("r1", "b2"));
        run();
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(handle.result(), answerWithAction(interaction));
        // The three entries are the event written during start(), then the playback, then the
        // change notice. Telling the runtime first would swap the entries at 1 and 2.
        EXPECT_EQ(journal->size(), 3u);
        EXPECT_EQ(journal->at(1), "play r1/b2");
        EXPECT_EQ(journal->at(2), "changed");
    }
}

TEST_F(RuntimeUserInteractionRunnerTest, AResolvedToyWandActionIsReturnedToTheCallerNotPlayed) {
    for (const Interaction interaction : {toyWandSwat, toyWandPounce}) {
        journal->clear();
        auto handle = start(interaction);
        coordinator->answer(coordinator->callCount() - 1, installedAction("r1", "v3"));
        run();
        EXPECT_EQ(handle.result(), "r1");
        // Just the event and the change notice. A third entry would mean that the runner also
        // played the action and the caller would then play it a second time.
        EXPECT_EQ(journal->size(), 2u);
        EXPECT_EQ(journal->back(), "changed");
    }
}

TEST_F(RuntimeUserInteractionRunnerTest, AnEventThatSelectsNothingOnlyTellsTheRuntimeChanged) {
    for (const Interaction interaction : {clickHead, stroll, pointerClose, toyWandSwat, ambientTick}) {
        journal->clear();
        auto handle = start(interaction);
        coordinator->answer(coordinator->callCount() - 1, std::nullopt);
        run();
        EXPECT_EQ(handle.result(), answerWithoutAction(interaction));
        // The event and the notice only: with no action selected there is nothing to play, yet the
        // change is still announced.
        EXPECT_EQ(journal->size(), 2u);
        EXPECT_EQ(journal->back(), "changed");
    }
}

// ---- Refusal and take-over ----

struct TakeOverCase {
    const char* name;
    // Started first and left waiting for its event, so it is still busy when the next interaction
    // arrives.
    Interaction running;
    Interaction next;
    bool refused;  // else the next one takes over and cancels the running one
};


// In these cases a click and a stroll take over from each other but refuse a second one of their
// own kind, and both refuse the pointer interactions tried against them. A running pointer close,
// swat or pounce gives way to a click or a stroll and refuses another pointer interaction.
TEST_F(RuntimeUserInteractionRunnerTest, ARunningJobRefusesOrIsTakenOverByTheNextInteraction) {
    const std::vector<TakeOverCase> cases{
        {"click, then click", clickHead, clickHead, true},
        {"click, then stroll", clickHead, stroll, false},
        {"click, then pointer close", clickHead, pointerClose, true},
        {"click, then swat", clickHead, toyWandSwat, true},
        {"click, then pounce", clickHead, toyWandPounce, true},
        {"stroll, then click", stroll, clickHead, false},
        {"stroll, then stroll", stroll, stroll, true},
        {"stroll, then pointer close", stroll, pointerClose, true},
        {"stroll, then pounce", stroll, toyWandPounce, true},
        {"pointer close, then click", pointerClose, clickHead, false},
        {"pointer close, then stroll", pointerClose, stroll, false},
        {"pointer close, then pointer close", pointerClose, pointerClose, true},
        {"swat, then click", toyWandSwat, clickHead, false},
        {"swat, then stroll", toyWandSwat, stroll, false},
        {"swat, then pounce", toyWandSwat, toyWandPounce, true},
        {"pounce, then swat", toyWandPounce, toyWandSwat, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each case makes call indexes start at 0 again and keeps a family left
        // busy by one case from influencing the next. The journal and host stay, so the journal is
        // cleared as well.
        coordinator = std::make_shared<ScriptedCoordinator>(journal);
        runner = Runner::make(coordinator, host.callbacks(), executor);
        journal->clear();

        auto running = start(c.running);
        ASSERT_EQ(coordinator->callCount(), 1u);
        auto next = start(c.next);
        // A refused interaction never reaches the coordinator. One that takes over sends its event
        // at once, without waiting for the cancelled job, whose own event is still unanswered at
        // this point.
        EXPECT_EQ(coordinator->callCount(), c.refused ? 1u : 2u);
        if (c.refused) {
            ASSERT_TRUE(next.isDone());
            EXPECT_EQ(next.result(), answerWithoutAction(c.next));
        }

        // The running job's event now comes back with an action.
        coordinator->answer(0, installedAction("r1", "v1"));
        run();
        ASSERT_TRUE(running.isDone());
        if (c.refused) {
            EXPECT_EQ(running.result(), answerWithAction(c.running));
            // A swat or pounce that keeps running gives its action to the caller, so its list has
            // no "play" entry. The refused interaction leaves no trace in either list.
            const Journal expected = delivers(c.running)
                                         ? Journal{"event " + std::string(toString(coordinator->call(0).kind)),
                                                   "play r1/v1", "changed"}
                                         : Journal{"event " + std::string(toString(coordinator->call(0).kind)),
                                                   "changed"};
            EXPECT_EQ(*journal, expected);
        } else {
            // Cancelled: its result is dropped without a callback.
            EXPECT_EQ(running.result(), answerWithoutAction(c.running));
            EXPECT_EQ(journal->size(), 2u) << "only the two events";
            // The cancelled job used index 0, so the interaction that took over is call 1. It must
            // still complete normally after the older job has ended.
            coordinator->answer(1, std::nullopt);
            run();
            ASSERT_TRUE(next.isDone());
            EXPECT_EQ(next.result(), answerWithoutAction(c.next));
            EXPECT_EQ(journal->back(), "changed");
        }
        // Drops whatever this coordinator still holds before the next round replaces it, since a
        // waiting call keeps its job and the runner alive.
        coordinator->abandonPending();
    }
}

// Covers a job that has lost its place but has not ended yet. Three calls are open at once: index
// 0 is the first click, 1 the stroll and 2 the second click, and they are answered out of step
// with who holds the family.
TEST_F(RuntimeUserInteractionRunnerTest, AnOlderJobThatEndsLateLeavesTheNewerJobOfItsFamilyInPlace) {
    auto firstClick = start(clickHead);
    auto takingStroll = start(stroll);       // cancels the click
    auto secondClick = start(clickHead);     // cancels the stroll, holds the tap family now
    ASSERT_EQ(coordinator->callCount(), 3u);

    // The first click's event ends after the second click started.
    coordinator->answer(0, installedAction("late", "v1"));
    run();
    EXPECT_EQ(*journal, (Journal{"event click.head", "event locomotion.stroll", "event click.head"}));

    // So the tap family is still busy: a third click is refused.
    auto thirdClick = start(clickHead);
    // Had the first click cleared the family on its late end, this click would have been accepted
    // and the count would be 4.
    EXPECT_EQ(coordinator->callCount(), 3u);

    // The newest job clears its own field when it ends.
    coordinator->answer(1, installedAction("walk", "v1"));
    // Index 1 belongs to the cancelled stroll, so its action is dropped. Index 2 is the job that
    // really holds the tap family, and its end is what frees it.
    coordinator->answer(2, std::nullopt);
    run();
    EXPECT_EQ(takingStroll.result(), "false");
    auto fourthClick = start(clickHead);
    EXPECT_EQ(coordinator->callCount(), 4u);
}

TEST_F(RuntimeUserInteractionRunnerTest, CancellingEveryInteractionEndsTheJobsSilentlyAndFreesEveryFamily) {
    auto click = start(clickHead);
    auto walk = start(stroll);  // takes over from the click
    ASSERT_EQ(coordinator->callCount(), 2u);

    // The cancel is done although both events are still unanswered, so callers do not wait for the
    // coordinator. The cancelled jobs finish only when their answers arrive later.
    auto cancel = async::spawn(*executor, runner->cancelActiveUserInteractions());
    run();
    ASSERT_TRUE(cancel.isDone());

    // A click right after starts a new job ...
    auto newClick = start(clickHead);
    ASSERT_EQ(coordinator->callCount(), 3u);
    // ... which keeps its family when the cancelled jobs finish later, without any callback.
    coordinator->answer(0, installedAction("a", "1"));
    coordinator->answer(1, installedAction("b", "1"));
    run();
    EXPECT_EQ(walk.result(), "false");
    // The three entries are the events of the click, the stroll and the new click. The answers "a"
    // and "b" added neither a playback nor a change notice.
    EXPECT_EQ(journal->size(), 3u);
    auto refusedClick = start(clickHead);
    // Still 3, because the new click holds the family even though two older jobs have ended since
    // it started.
    EXPECT_EQ(coordinator->callCount(), 3u);

    coordinator->answer(2, installedAction("c", "1"));
    run();
    EXPECT_EQ(*journal, (Journal{"event click.head", "event locomotion.stroll", "event click.head", "play c/1",
                                 "changed"}));
}

TEST_F(RuntimeUserInteractionRunnerTest, DirectEventsAreNeverRefusedAndNeverCancelAJob) {
    auto walk = start(stroll);
    // These three events are sent while the stroll is waiting. Each must reach the coordinator and
    // come back without disturbing it.
    for (const Interaction direct : {ambientTick, playbackFinished, movementFinished}) {
        auto handle = start(direct);
        coordinator->answer(coordinator->callCount() - 1, std::nullopt);
        run();
        EXPECT_EQ(handle.result(), "false");
    }
    // One call for the stroll and one for each of the three direct events.
    EXPECT_EQ(coordinator->callCount(), 4u);
    coordinator->answer(0, installedAction("walk", "v1"));
    run();
    // A cancelled stroll would answer "false", so "true" shows that none of the direct events took
    // over from it.
    EXPECT_EQ(walk.result(), "true");
}

// ---- Refused playback ----

TEST_F(RuntimeUserInteractionRunnerTest, ARefusedActionIsReportedFinishedWithoutResolvingPlaybackAgain) {
    // The host still notes the attempt to play in the journal but reports that the action was not
    // played.
    host.playsActions = false;
    // The follow-up is deliberately answered with another action. If the runner played that
    // answer, a "play other/v9" entry would appear and the size check at the end of the loop would
    // fail.
    coordinator->answerAtOnce(RuntimeEventKind::playbackFinished, installedAction("other", "v9"));
    const std::vector<std::pair<const char*, Interaction>> cases{
        {"click", clickHead},   {"stroll", stroll},
        {"pointer close", pointerClose}, {"ambient tick", ambientTick},
    };
    for (const auto& [name, interaction] : cases) {
        SCOPED_TRACE(name);
        journal->clear();
        auto handle = start(interaction);
        // Taken before the answer, because the refused playback adds a call of its own. With index
        // 0, for example, the follow-up is call 1 and the count ends at 2.
        const auto index = coordinator->callCount() - 1;
        coordinator->answer(index, installedAction("r1", "v2"));
        run();
        // Still an action selected, though the pet did not play it.
        EXPECT_EQ(handle.result(), answerWithAction(interaction));
        ASSERT_EQ(coordinator->callCount(), index + 2);
        const auto& followUp = coordinator->call(index + 1);
        EXPECT_EQ(followUp.kind, RuntimeEventKind::playbackFinished);
        EXPECT_EQ(followUp.payload, (JSONObject{{"actionId", "r1"}}));
        EXPECT_TRUE(followUp.signalOverrides.empty());
        // This is how the follow-up differs from a playback-finished event sent by the caller,
        // which asks for playback to be resolved.
        EXPECT_FALSE(followUp.resolvePlayback);
        // Whatever the follow-up answers is not played.
        EXPECT_EQ(journal->at(1), "play r1/v2");
        EXPECT_EQ(journal->at(2), "event playback.finished");
        EXPECT_EQ(journal->at(3), "changed");
        EXPECT_EQ(journal->size(), 4u);
    }
}

TEST_F(RuntimeUserInteractionRunnerTest, TheFollowUpOfARefusedActionWithoutIdHasAnEmptyPayloadAndMayFail) {
    host.playsActions = false;
    coordinator->failAtOnce(RuntimeEventKind::playbackFinished,
                            std::make_exception_ptr(DesktopBridgeFailure("runtime_core_failed", "broken")));
    // The action selected below has an empty id, which is left out of the follow-up's payload,
    // just as for an empty id passed to handlePlaybackFinished.
    auto walk = start(stroll);
    coordinator->answer(0, installedAction("", "v1"));
    run();
    EXPECT_EQ(walk.result(), "true");
    EXPECT_TRUE(coordinator->call(1).payload.empty());
    // The failed follow-up leaves no "error" entry, the change is still announced, and the stroll
    // has already counted as "true". Only a failure of the interaction's own event is reported.
    EXPECT_EQ(*journal, (Journal{"event locomotion.stroll", "play /v1", "event playback.finished", "changed"}));

    // The family was freed: the next stroll runs.
    auto nextWalk = start(stroll);
    // The three calls are the first stroll, its follow-up and this stroll; a family still busy
    // would have left the count at 2.
    EXPECT_EQ(coordinator->callCount(), 3u);
}

// ---- Cancellation points ----

TEST_F(RuntimeUserInteractionRunnerTest, AJobCancelledWhileItsActionIsPlayingStillPlaysItButEndsWithoutChange) {
    host.holdPlay = std::make_shared<Gate>();
    auto click = start(clickHead);
    coordinator->answer(0, installedAction("jump", "v1"));
    run();
    // Makes sure the job is suspended inside the host's play callback, so that the cancel below
    // hits exactly that point and not an earlier one.
    ASSERT_EQ(host.holdPlay->waiting(), 1u);

    auto cancel = async::spawn(*executor, runner->cancelActiveUserInteractions());
    run();
    host.holdPlay->open();
    run();
    // The playback cannot be taken back once it has been requested, but the job checks for
    // cancellation afterwards, so no "changed" entry follows.
    EXPECT_EQ(*journal, (Journal{"event click.head", "play jump/v1"}));
}

TEST_F(RuntimeUserInteractionRunnerTest, AStrollCancelledWhileItsActionPlaysAnswersFalse) {
    host.holdPlay = std::make_shared<Gate>();
    auto walk = start(stroll);
    coordinator->answer(0, installedAction("walk", "v1"));
    run();
    // The stroll is already past its event and waits in the play callback, yet it still counts as
    // running and can be taken over.
    auto click = start(clickHead);  // takes over
    host.holdPlay->open();
    run();
    EXPECT_EQ(walk.result(), "false");
    // The playback entry comes before the click's event although the gate opened later, so "play"
    // is written when playback is requested, not when it ends. The click's own event stays
    // unanswered until TearDown drops it.
    EXPECT_EQ(*journal, (Journal{"event locomotion.stroll", "play walk/v1", "event click.head"}));
}

// ---- Failures ----

TEST_F(RuntimeUserInteractionRunnerTest, AFailedEventIsReportedOnceAndFreesItsFamily) {
    for (const Interaction interaction : {clickHead, stroll, toyWandSwat, ambientTick}) {
        journal->clear();
        auto handle = start(interaction);
        coordinator->fail(coordinator->callCount() - 1,
                          std::make_exception_ptr(DesktopBridgeFailure("runtime_request_unsupported", "no")));
        run();
        EXPECT_EQ(handle.result(), answerWithoutAction(interaction));
        // The event and one error entry: a failed interaction neither plays anything nor announces
        // a change.
        EXPECT_EQ(journal->size(), 2u);
        EXPECT_EQ(journal->back(), "error runtime_request_unsupported");
    }
    // Each family was freed after its failure.
    auto click = start(clickHead);
    // A refused click would send no event, and the last error entry would still be at the back.
    EXPECT_EQ(journal->back(), "event click.head");
}

TEST_F(RuntimeUserInteractionRunnerTest, AFailureOfACancelledJobIsNotReported) {
    auto click = start(clickHead);
    auto cancel = async::spawn(*executor, runner->cancelActiveUserInteractions());
    run();
    coordinator->fail(0, std::make_exception_ptr(DesktopBridgeFailure("runtime_core_failed", "gone")));
    run();
    // The failure arrives after the cancel, so the caller who cancelled hears neither an error nor
    // a change.
    EXPECT_EQ(*journal, (Journal{"event click.head"}));
}

// ---- Lifetime ----

TEST_F(RuntimeUserInteractionRunnerTest, AJobThatStartsAfterTheRunnerIsGoneSendsNothing) {
    // Spawned directly and not through clickHead, whose RunnerPtr parameter would keep a share of
    // the runner. start() would not do either, since it runs on until the event has been sent.
    auto click = async::spawn(*executor, runner->handleClickHead());
    executor->runOne();  // the call has begun and holds the runner until it returns
    runner.reset();
    run();
    EXPECT_TRUE(click.isDone());
    EXPECT_EQ(coordinator->callCount(), 0u);
    EXPECT_TRUE(journal->empty());
}

TEST_F(RuntimeUserInteractionRunnerTest, ARunningJobKeepsTheRunnerUntilItsEventEnds) {
    // Watches the runner without keeping it alive, so expired() tells when the last owner has let
    // go.
    std::weak_ptr<Runner> weak = runner;
    auto walk = start(stroll);
    runner.reset();
    ASSERT_FALSE(weak.expired());
    coordinator->answer(0, installedAction("walk", "v1"));
    run();
    EXPECT_EQ(walk.result(), "true");
    EXPECT_EQ(journal->back(), "changed");
    // The handle is still in scope here, so a finished interaction's handle does not hold on to
    // the runner.
    EXPECT_TRUE(weak.expired());
}

// ---- Diagnostics ----

TEST(RuntimeInteractionDiagnosticsTests, OnlyTheExactValueOneSwitchesThemOn) {
    // Near misses such as "01" or "1 " show that the value is compared as text, with no trimming
    // and no reading as a number or a Boolean.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {"1", true}, {"true", false}, {"yes", false}, {"01", false}, {"0", false},
        {" 1", false}, {"1 ", false}, {"", false}, {std::nullopt, false},
    };
    for (const auto& [value, enabled] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        // An empty value and a missing variable are different inputs: the first gives an
        // Environment that contains the variable with "", the second one without it.
        const auto environment = value ? Environment({{diagnosticsVariable, *value}}) : Environment();
        EXPECT_EQ(Runner::interactionDiagnosticsEnabled(environment), enabled);
    }
}

TEST(RuntimeInteractionDiagnosticsTests, TheProcessEnvironmentIsReadOnce) {
    const auto previous = std::getenv(diagnosticsVariable);
    // Copied into a string right away, because the pointer from getenv may become invalid once
    // setenv changes the variable.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    // Forgets any answer cached by earlier tests, so that the next query reads the variable set
    // below.
    Runner::resetInteractionDiagnosticsForTesting();
    ::setenv(diagnosticsVariable, "1", 1);
    EXPECT_TRUE(Runner::isInteractionDiagnosticsEnabled());
    ::setenv(diagnosticsVariable, "0", 1);
    // The variable now says "0", but the first query has fixed the answer until the next reset.
    EXPECT_TRUE(Runner::isInteractionDiagnosticsEnabled());

    Runner::resetInteractionDiagnosticsForTesting();
    EXPECT_FALSE(Runner::isInteractionDiagnosticsEnabled());
    ::setenv(diagnosticsVariable, "1", 1);
    // An "off" answer is cached just like an "on" answer, so setting the variable later has no
    // effect either.
    EXPECT_FALSE(Runner::isInteractionDiagnosticsEnabled());

    // Puts the process back as it was found, which means removing the variable if it was not set
    // before. The reset after it drops the cached test value so that later tests read the restored
    // state.
    if (saved) ::setenv(diagnosticsVariable, saved->c_str(), 1); else ::unsetenv(diagnosticsVariable);
    Runner::resetInteractionDiagnosticsForTesting();
}

// Runs the runner tests' fixture with diagnostics switched on and the log captured.
class RuntimeInteractionDiagnosticsLogTest : public RuntimeUserInteractionRunnerTest {
protected:
    void SetUp() override {
        // The switch is set before the base class makes the runner, and from a given Environment,
        // so the process's own variable plays no part.
        Runner::resetInteractionDiagnosticsForTesting(Environment({{diagnosticsVariable, "1"}}));
        RuntimeUserInteractionRunnerTest::SetUp();
    }
    void TearDown() override {
        // The base class drops the waiting jobs first, while the switch still has the value they
        // ran under. Only then is the cached value cleared for other tests.
        RuntimeUserInteractionRunnerTest::TearDown();
        Runner::resetInteractionDiagnosticsForTesting();
    }
    testing::CapturedLog log;
};

// Call indexes follow the order of starting: click 0, tick 1, swat 2 and stroll 3. The stroll's
// refused playback makes call 4, which is answered at once.
TEST_F(RuntimeInteractionDiagnosticsLogTest, EachEventWritesItsLinesButAmbientTicksWriteNone) {
    auto click = start(clickHead);
    coordinator->answer(0, installedAction("a1", "b2"));
    run();
    auto tick = start(ambientTick);
    coordinator->answer(1, installedAction("a3", "b4"));
    run();
    auto swat = start(toyWandSwat);
    coordinator->answer(2, std::nullopt);
    run();
    // Switched off only now, so the click's and the tick's actions were played and just the stroll
    // gets the line about a rejected playback.
    host.playsActions = false;
    coordinator->answerAtOnce(RuntimeEventKind::playbackFinished, std::nullopt);
    auto walk = start(stroll);
    coordinator->answer(3, installedAction("walk", "v7"));
    run();

    // Two lines for the click, two for the swat and three for the stroll. The list also shows that
    // the follow-up event writes nothing, just like the tick, even though the tick selected an
    // action.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Plovtern runtime interaction started: click.head",
                               "Plovtern runtime interaction selected: click.head -> a1/b2",
                               "Plovtern runtime interaction started: pointer.swat",
                               "Plovtern runtime interaction selected no action: pointer.swat",
                               "Plovtern runtime interaction started: locomotion.stroll",
                               "Plovtern runtime interaction selected: locomotion.stroll -> walk/v7",
                               "Plovtern runtime interaction playback rejected locally: locomotion.stroll -> walk/v7",
                           }));
}

TEST_F(RuntimeUserInteractionRunnerTest, WithoutDiagnosticsNothingIsLogged) {
    // An empty Environment keeps diagnostics off even if the variable is set for the test process.
    Runner::resetInteractionDiagnosticsForTesting(Environment());
    testing::CapturedLog log;
    auto click = start(clickHead);
    coordinator->answer(0, installedAction("a1", "b2"));
    run();
    EXPECT_TRUE(log.lines().empty());
    Runner::resetInteractionDiagnosticsForTesting();
}

}  // namespace
}  // namespace plovtern
