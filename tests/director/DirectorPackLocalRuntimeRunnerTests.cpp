/*
 * Runs a DirectorPackLocalRuntimeRunner over small rule graphs and checks what it reports for
 * start-up, ambient ticks, timers, stops, restarts and failures. RunnerHarness turns a list of
 * Rule into graph, action index and runtime, and gives the runner handlers that write to a shared
 * HandlerLog, while RecordingRunnerPlaybackHost notes what was played. Most tests move a manual
 * executor forward by hand and compare lines such as "5:idle", so the second at which something
 * happened is part of the expectation. The last test uses a thread pool instead, which is why the
 * log and the host guard their lists with a mutex. Settings on the host and the log have to be
 * made before the runner starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "director/DirectorPackLocalRuntimeRunner.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/Patience.hpp"

namespace plovtern {
namespace {

using RuleTrigger = DirectorRuleTrigger;
using Options = DirectorPackLocalRuntimeRunnerOptions;
using Result = DirectorPackRuleExecutionResult;
using Strings = std::vector<std::string>;

// A fixed instant for virtual time to start from.
const DirectorPackRuntimeDate clockBase = DirectorPackRuntimeDate{} + std::chrono::hours(1);

// An entrypoint and its sequence "play.<id>", which plays the action <id> and then waits `waitMs`, if any.
struct Rule {
    // The id doubles as the action id and as the name in the log, so one string identifies a rule
    // in both records.
    DirectorRuleEntrypoint entrypoint;
    std::int64_t waitMs = 0;
};
// With id "boot" the sequence is "play.boot"; a waitMs of 0 leaves the sequence with its play step
// alone.
Rule entrypoint(const std::string& id, DirectorRuleTrigger trigger, std::int64_t priority = 0, std::int64_t waitMs = 0) {
    DirectorRuleEntrypoint made;
    made.entrypointId = id;
    made.trigger = std::move(trigger);
    made.sequenceId = "play." + id;
    made.priority = priority;
    return {made, waitMs};
}
RuleTrigger timerEvery(std::int64_t intervalMs) { return {RuleTrigger::Timer{intervalMs, std::nullopt}}; }
RuleTrigger idleFor(std::int64_t minIdleMs) { return {RuleTrigger::Idle{minIdleMs, std::nullopt}}; }
RuleTrigger desktopEvent(const std::string& name) { return {RuleTrigger::DesktopEvent{name}}; }

// Plays nothing on screen: keeps which actions it was asked to play, and fails preparing the ones it is told to.
class RecordingRunnerPlaybackHost final : public DirectorPackActionPlaybackHosting {
public:
    // Throws at the first action listed as failing. Preparing comes ahead of play in a run, so a
    // failing action does not show up in the played list.
    async::Task<void> prepare(std::vector<ActionVersionInstallResult> actions) override {
        for (const auto& action : actions) {
            if (failingActionIds.contains(action.actionId))
                throw DesktopBridgeFailure("director_prepare_failed", "The action frames could not be loaded");
        }
        co_return;
    }
    async::Task<void> release(std::vector<ActionVersionInstallResult>) override { co_return; }
    async::Task<bool> play(ActionVersionInstallResult action, DirectorPackPlayActionRequest) override {
        std::lock_guard lock(mutex);
        played.push_back(action.actionId);
        co_return true;
    }
    // Returns a copy made under the lock, so the caller can compare it while another thread is
    // still playing.
    Strings playedActions() {
        std::lock_guard lock(mutex);
        return played;
    }

    // Read by prepare without the mutex, so fill it before starting the runner.
    std::set<std::string> failingActionIds;

private:
    std::mutex mutex;
    Strings played;
};

// What the handlers saw, as "<seconds>:<the entrypoint that ran, or the status>". Any thread.
struct HandlerLog {
    std::weak_ptr<async::Executor> timeSource;  // weakly, as the clock holds it
    std::set<std::string> slowEntrypoints;  // their results take `handlingSeconds` to handle
    double handlingSeconds = 0;
    // Atomic because readIdle may load it on the loop's thread while the test thread sets it.
    std::atomic<std::int64_t> idleMs{0};

    std::mutex mutex;
    // Notified after an entry is added to either list; the thread pool test waits on it instead of
    // polling.
    std::condition_variable changed;
    Strings results;
    // Kept as exception pointers so that a test can rethrow one on its own thread and check its
    // type and code.
    std::vector<std::exception_ptr> errors;

    Strings snapshot() {
        std::lock_guard lock(mutex);
        return results;
    }
    std::size_t errorCount() {
        std::lock_guard lock(mutex);
        return errors.size();
    }
};

// Rounds to the nearest second, so a run of "idle" at 5.0 gives "5:idle" and a result that did not
// run at 10.0 gives, for example, "10:blocked". The entrypoint id is dereferenced only when the
// result says it ran.
std::string describe(double at, const Result& result) {
    std::string what = result.didRun() ? *result.entrypointId : std::string(toString(result.status));
    return std::to_string(std::lround(at)) + ":" + what;
}

async::Task<void> recordResult(std::shared_ptr<HandlerLog> log, Result result) {
    // didRun is tested first because the entrypoint id is dereferenced right after it.
    const bool slow = result.didRun() && log->slowEntrypoints.contains(*result.entrypointId);
    {
        std::lock_guard lock(log->mutex);
        // A time source that is already gone is logged as -1 rather than dereferenced.
        const auto timeSource = log->timeSource.lock();
        log->results.push_back(describe(timeSource ? timeSource->now() : -1, result));
    }
    // Outside the locked block, so a woken waiter can take the mutex at once. The sleep below also
    // has to stay outside it: a lock held across a suspension would block snapshot and might be
    // released on another thread.
    log->changed.notify_all();
    // Keeps the handler's task unfinished for that long, which is how a test makes handling a
    // result take virtual time.
    if (slow) co_await async::sleepFor(log->handlingSeconds);
}
async::Task<void> recordError(std::shared_ptr<HandlerLog> log, std::exception_ptr error) {
    {
        std::lock_guard lock(log->mutex);
        log->errors.push_back(error);
    }
    log->changed.notify_all();
    co_return;
}
// Takes the shared pointer by value, so the coroutine frame keeps the log alive until the reading
// is returned.
async::Task<std::int64_t> readIdle(std::shared_ptr<HandlerLog> log) { co_return log->idleMs.load(); }

// Ticks every 5 s.
Options quickTicks(bool bootstrap = true, bool ambient = true) {
    // The first flag controls the start-up run and the second the ticks; with both on, results can
    // appear at 0, 5, 10 s and so on.
    Options options;
    options.runBootstrapEvent = bootstrap;
    options.runAmbientTriggers = ambient;
    options.ambientTickIntervalMs = 5000;
    return options;
}

// A runner over a real rule runtime for the given entrypoints, on a manual executor that is both where the
// loop runs and what the clock reads (plus a jump a test may add).
struct RunnerHarness {
    // Without arguments for them, the loop and the clock both use the harness's manual executor. A
    // test that passes another executor should pass a clock too, because the default clock goes on
    // reading the manual one, which stands still unless it is advanced.
    explicit RunnerHarness(const std::vector<Rule>& rules, Options options = quickTicks(),
                           std::shared_ptr<async::Executor> loopExecutor = {},
                           std::shared_ptr<const DirectorPackRuntimeClock> clock = {}) {
        if (!loopExecutor) loopExecutor = executor;
        if (!clock) clock = virtualClock();
        // Set after the default is filled in, so log times come from the executor that really runs
        // the loop.
        log->timeSource = loopExecutor;
        auto graph = std::make_shared<DirectorRuleGraph>();
        graph->schemaVersion = "director-rules.v1";
        std::vector<ActionVersionInstallResult> actions;
        for (const auto& [entry, waitMs] : rules) {
            graph->entrypoints.push_back(entry);
            DirectorRuleStep::PlayAction play;
            play.actionId = entry.entrypointId;
            DirectorRuleSequence sequence{entry.sequenceId, {DirectorRuleStep{play}}};
            // The wait follows the play step, so during the wait the action is already in the
            // host's list while the result is still to come.
            if (waitMs > 0) sequence.steps.push_back(DirectorRuleStep{DirectorRuleStep::Wait{waitMs}});
            graph->sequences.push_back(std::move(sequence));
            ActionVersionInstallResult action;
            action.petId = "pet_test";
            action.actionId = entry.entrypointId;
            action.actionVersionId = "v1";
            actions.push_back(std::move(action));
        }
        runtime.graph = graph;
        runtime.actionIndex = std::make_shared<DirectorPackActionIndex>(std::move(actions), std::nullopt);
        runtime.host = host;
        // The same state object stays reachable through the harness, which lets a test hold or
        // free the sequence lock from outside the runner.
        runtime.state = state;
        runtime.clock = clock;
        // A constant sample keeps runs repeatable wherever the runtime draws one.
        runtime.randomSampleProvider = [] { return 0.5; };
        // The handlers capture the shared log rather than the harness, so a task that outlives the
        // harness still has a valid log to write to.
        runner = std::make_unique<DirectorPackLocalRuntimeRunner>(
            runtime, std::move(options), [log = log] { return readIdle(log); },
            [log = log](Result result) { return recordResult(log, std::move(result)); },
            [log = log](std::exception_ptr error) { return recordError(log, std::move(error)); }, clock,
            std::move(loopExecutor));
    }

    std::shared_ptr<const DirectorPackRuntimeClock> virtualClock() {
        // Weakly: a loop left asleep at the end of a test holds the clock, and the executor holds the loop.
        return std::make_shared<DirectorPackRuntimeClosureClock>([weak = std::weak_ptr(executor), jump = jumpSeconds] {
            const auto executor = weak.lock();
            // The jump is added to the clock's reading and not to the executor, so it changes
            // measured intervals without waking a sleeper early or altering the seconds in the
            // log.
            const std::chrono::duration<double> since((executor ? executor->now() : 0) + jump->load());
            return clockBase + std::chrono::duration_cast<DirectorPackRuntimeDate::duration>(since);
        });
    }

    // Also runs whatever is ready at the current time, so a start-up run without a wait is
    // finished and logged on return.
    void start() {
        runner->start();
        executor->runUntilIdle();
    }
    // Takes an absolute time on the executor, not a step: runTo(7) followed by runTo(11) moves on
    // by 4 s.
    void runTo(double seconds) {
        executor->advanceTo(seconds);
        executor->runUntilIdle();
    }

    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<std::atomic<double>> jumpSeconds = std::make_shared<std::atomic<double>>(0);
    std::shared_ptr<RecordingRunnerPlaybackHost> host = std::make_shared<RecordingRunnerPlaybackHost>();
    std::shared_ptr<DirectorPackRuntimeState> state = std::make_shared<DirectorPackRuntimeState>();
    std::shared_ptr<HandlerLog> log = std::make_shared<HandlerLog>();
    DirectorPackRuleRuntime runtime;
    // Declared last, so it is destroyed first, while the runtime, log, state and executor still
    // exist.
    std::unique_ptr<DirectorPackLocalRuntimeRunner> runner;
};

TEST(DirectorPackLocalRuntimeRunner, TimerReadingsAreRoundedHalfAwayFromZeroAndHeldToTenMinutes) {
    using std::chrono::nanoseconds;
    struct Row {
        nanoseconds sinceOrigin;
        std::int64_t expected;
    };
    const Row rows[] = {
        {nanoseconds(0), 0},
        {nanoseconds(1'499'499'999), 1499},
        {nanoseconds(1'499'500'000), 1500},
        {nanoseconds(600'000'000'000), 600000},
        {std::chrono::minutes(20), 600000},
        {nanoseconds(-1), 0},
        {std::chrono::seconds(-30), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sinceOrigin.count());
        EXPECT_EQ(DirectorPackLocalRuntimeRunner::timerElapsedMs(clockBase, clockBase + row.sinceOrigin), row.expected);
    }
}

TEST(DirectorPackLocalRuntimeRunner, OptionsDecideBetweenTheStartUpRunAndTheTicks) {
    struct Row {
        const char* name;
        Options options;
        Strings expected;  // through 12 s
    };
    Options otherEvent = quickTicks();
    // The "boot" entrypoint listens for "bootstrap", so "wake" matches nothing; the start-up run
    // still happens and reports "0:skipped".
    otherEvent.bootstrapEventName = "wake";
    const Row rows[] = {
        {"neither", quickTicks(false, false), {}},
        {"start-up only", quickTicks(true, false), {"0:boot"}},
        {"ticks only", quickTicks(false, true), {"5:idle", "10:idle"}},
        {"both", quickTicks(true, true), {"0:boot", "5:idle", "10:idle"}},
        {"another start-up event name", otherEvent, {"0:skipped", "5:idle", "10:idle"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunnerHarness h({entrypoint("boot", desktopEvent("bootstrap")), entrypoint("idle", idleFor(0))}, row.options);
        h.start();
        if (!row.options.runAmbientTriggers) {
            // The task has ended: nothing is left to wake it.
            EXPECT_EQ(h.executor->timerCount(), 0u);
            EXPECT_EQ(h.executor->readyCount(), 0u);
        }
        // Twelve seconds takes in the ticks at 5 and 10 s and stops short of the one at 15 s.
        h.runTo(12);
        EXPECT_EQ(h.log->snapshot(), row.expected);
        EXPECT_EQ(h.log->errorCount(), 0u);
    }
}

// The two rows reading -1 work as a pair: a minimum of 0 is met and a minimum of 1 is not, which
// places the reading at 0. The 59999 and 60000 rows show that the minimum itself is enough.
TEST(DirectorPackLocalRuntimeRunner, IdleReadingsBelowZeroCountAsZero) {
    struct Row {
        std::int64_t reading;
        std::int64_t minIdleMs;
        Strings expected;
    };
    const Row rows[] = {
        {-1, 0, {"5:idle"}},
        {-1, 1, {"5:skipped"}},
        {59999, 60000, {"5:skipped"}},
        {60000, 60000, {"5:idle"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.reading) + " against " + std::to_string(row.minIdleMs));
        RunnerHarness h({entrypoint("idle", idleFor(row.minIdleMs))}, quickTicks(false));
        // Has to be set before the start, so that the tick at 5 s sees it.
        h.log->idleMs = row.reading;
        h.start();
        h.runTo(5);
        EXPECT_EQ(h.log->snapshot(), row.expected);
    }
}

TEST(DirectorPackLocalRuntimeRunner, ATimerCountsFromWhenItsLastRunWasHandledAndNothingElseMovesIt) {
    // Ticks every 4 s; the timer wants 9 s; handling its result takes 3 s; an idle entrypoint runs on every
    // other tick without moving the timer's origin.
    Options options = quickTicks(false);
    options.ambientTickIntervalMs = 4000;
    // One entrypoint runs per tick, so when the timer is due its priority of 10 beats the idle
    // entrypoint's 1.
    RunnerHarness h({entrypoint("tick", timerEvery(9000), 10), entrypoint("idle", idleFor(0), 1)}, options);
    h.log->slowEntrypoints = {"tick"};
    // The sleep to the next tick begins once the result is handled. The run at 12 s is handled at
    // 15 s, so ticks follow at 19, 23 and 27 s; the run at 27 s is handled at 30 s, which puts the
    // next ticks at 34 and 38 s.
    h.log->handlingSeconds = 3;
    h.start();
    h.runTo(40);
    // 12 s: 12000 ms since the start. Its result is handled by 15 s, so 19 s and 23 s read 4000 and 8000 ms.
    EXPECT_EQ(h.log->snapshot(), (Strings{"4:idle", "8:idle", "12:tick", "19:idle", "23:idle", "27:tick", "34:idle",
                                          "38:idle"}));
    EXPECT_EQ(h.host->playedActions(), (Strings{"idle", "idle", "tick", "idle", "idle", "tick", "idle", "idle"}));
}

// A run resets its own timer alone. After "often" runs at 10 s and "rarely" at 15 s, the tick at
// 20 s reads 10000 ms for "often" and it runs; at 25 s the readings are 5000 and 10000 ms, both
// too short, so the tick is skipped.
TEST(DirectorPackLocalRuntimeRunner, EachTimerEntrypointKeepsItsOwnOrigin) {
    RunnerHarness h({entrypoint("often", timerEvery(10000), 10), entrypoint("rarely", timerEvery(15000), 5)},
                    quickTicks(false));
    h.start();
    h.runTo(36);
    // At 30 s both are due and the higher priority wins; the other's reading keeps growing and it runs next.
    EXPECT_EQ(h.log->snapshot(),
              (Strings{"5:skipped", "10:often", "15:rarely", "20:often", "25:skipped", "30:often", "35:rarely"}));
}

TEST(DirectorPackLocalRuntimeRunner, ABlockedTimerKeepsItsOrigin) {
    RunnerHarness h({entrypoint("tick", timerEvery(10000))}, quickTicks(false));
    // A manual run holds the pet's sequence lock until 11 s.
    const auto manual = h.state->beginSequence("manual", "play.manual", clockBase);
    ASSERT_TRUE(manual.acquired);
    h.start();
    h.runTo(11);
    // Freed between two ticks. The tick at 15 s then reads 15000 ms from the start and runs; had
    // the blocked attempt at 10 s moved the origin, it would read 5000 ms and be skipped.
    h.state->finishSequence(manual.sequence.runId);
    h.runTo(16);
    EXPECT_EQ(h.log->snapshot(), (Strings{"5:skipped", "10:blocked", "15:tick"}));
}

// With the jump, the tick at 10 s measures 1210000 ms, which is held to 600000 and so exactly
// meets the interval. The log still says 10 because it reads the executor and not the jumped
// clock.
TEST(DirectorPackLocalRuntimeRunner, AClockJumpPastTenMinutesOffersTheLongestReading) {
    RunnerHarness h({entrypoint("tick", timerEvery(600000))}, quickTicks(false));
    h.start();
    h.runTo(7);
    h.jumpSeconds->store(20 * 60);
    h.runTo(11);
    EXPECT_EQ(h.log->snapshot(), (Strings{"5:skipped", "10:tick"}));
}

TEST(DirectorPackLocalRuntimeRunner, StoppingEndsTheLoopWithoutCallingEitherHandler) {
    struct Row {
        const char* name;
        double stopAt;
        bool destroy;
        Strings expected;
    };
    const Row rows[] = {
        {"stop during the sleep", 2, false, {"0:boot"}},
        {"destroyed during the sleep", 7, true, {"0:boot", "5:tick"}},
        // The tick at 10 s plays and then waits 3 s; the stop cancels the wait, so its result never comes.
        {"stop during a sequence's wait", 11, false, {"0:boot", "5:tick"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // At 10 s both "tick" and "slow" are due, and "slow" wins with priority 2 against 1; that
        // is the run whose 3 s wait the last row interrupts.
        RunnerHarness h({entrypoint("boot", desktopEvent("bootstrap")), entrypoint("tick", timerEvery(5000), 1),
                         entrypoint("slow", timerEvery(10000), 2, 3000)});
        h.start();
        h.runTo(row.stopAt);
        if (row.destroy) {
            h.runner.reset();
        } else {
            h.runner->stop();
            h.runner->stop();  // idempotent
        }
        // Lets the cancelled task unwind at the time of the stop, before time moves on.
        h.executor->runUntilIdle();
        // A further minute would bring about twelve more ticks if the loop were still alive.
        h.runTo(row.stopAt + 60);
        EXPECT_EQ(h.log->snapshot(), row.expected);
        EXPECT_EQ(h.log->errorCount(), 0u);
        EXPECT_EQ(h.executor->timerCount(), 0u);
    }
}

TEST(DirectorPackLocalRuntimeRunner, AFailedRunReachesTheErrorHandlerOnceAndEndsTheLoop) {
    struct Row {
        const char* name;
        std::string failing;
        Strings expected;
        Strings played;
    };
    const Row rows[] = {
        {"the start-up run", "boot", {}, {}},
        {"a tick", "tick", {"0:boot"}, {"boot"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunnerHarness h({entrypoint("boot", desktopEvent("bootstrap")), entrypoint("tick", timerEvery(5000))});
        h.host->failingActionIds = {row.failing};
        h.start();
        // Long enough for many more ticks, so a loop that carried on after the failure would add
        // results or errors.
        h.runTo(120);
        EXPECT_EQ(h.log->snapshot(), row.expected);
        // Asserted rather than expected, because front() below needs a non-empty list.
        ASSERT_EQ(h.log->errorCount(), 1u);
        try {
            std::rethrow_exception(h.log->errors.front());
        } catch (const DesktopBridgeFailure& failure) {
            EXPECT_EQ(failure.code, "director_prepare_failed");
        }
        EXPECT_EQ(h.executor->timerCount(), 0u);
        EXPECT_EQ(h.host->playedActions(), row.played);
    }
}

// Starting again replaces the loop and repeats the start-up run. With a second start at 3 s, the
// old tick due at 5 s does not come; the new loop logs "3:boot", ticks at 8 s, and would tick next
// at 13 s, past the end.
TEST(DirectorPackLocalRuntimeRunner, StartingAgainLeavesOnlyTheNewLoop) {
    struct Row {
        const char* name;
        double secondStartAt;
        Strings expected;
    };
    const Row rows[] = {
        {"twice at once", 0, {"0:boot", "5:idle", "10:idle"}},
        {"again during the sleep", 3, {"0:boot", "3:boot", "8:idle"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunnerHarness h({entrypoint("boot", desktopEvent("bootstrap")), entrypoint("idle", idleFor(0))});
        // Calls the runner directly, because the harness's start would also run the executor and
        // let the first loop begin.
        h.runner->start();
        // At once: the first loop has not begun when it is replaced, and never runs.
        if (row.secondStartAt > 0) h.runTo(row.secondStartAt);
        h.start();
        h.runTo(12);
        EXPECT_EQ(h.log->snapshot(), row.expected);
    }
}

TEST(DirectorPackLocalRuntimeRunner, RunsOnABackgroundPoolWhileOtherThreadsStartAndStopIt) {
    // Real threads and the default clock, with ticks a few milliseconds apart.
    auto pool = std::make_shared<async::ThreadPool>("director-runner-test", 2);
    Options options;
    options.ambientTickIntervalMs = 2;
    {
        RunnerHarness h({entrypoint("boot", desktopEvent("bootstrap")), entrypoint("idle", idleFor(0))}, options, pool,
                        std::make_shared<DirectorPackRuntimeClosureClock>());
        // Returns false if the count is not reached within the allowed time. The predicate is
        // checked under the log's mutex before waiting, so results that arrived earlier are not
        // missed.
        const auto waitForResults = [&](std::size_t count) {
            std::unique_lock lock(h.log->mutex);
            return h.log->changed.wait_for(lock, plovtern::testing::patientDuration(20),
                                           [&] { return h.log->results.size() >= count; });
        };
        h.runner->start();
        ASSERT_TRUE(waitForResults(3));
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&] {
                for (int round = 0; round < 20; ++round) {
                    h.runner->start();
                    h.runner->stop();
                }
                // Each thread finishes with a start, so whichever call comes last overall is a
                // start and a loop is left running for the check after the joins.
                h.runner->start();
            });
        }
        for (auto& thread : threads) thread.join();
        // Counted after the joins, so the wait below asks for three new results and cannot be met
        // by those already logged.
        const std::size_t seen = h.log->snapshot().size();
        ASSERT_TRUE(waitForResults(seen + 3));
        h.runner->stop();
        // The many stops above cut loops short, and those cancellations must not reach the error
        // handler.
        EXPECT_EQ(h.log->errorCount(), 0u);
        // The runner goes before the pool shuts down, so it is torn down while its executor still
        // works.
        h.runner.reset();
        pool->shutDown();
    }
}

}  // namespace
}  // namespace plovtern
