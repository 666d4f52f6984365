/*
 * Exercises the path a desktop trigger takes through the rule runtime: matching against an
 * entrypoint's rule, selection by priority, id, cooldown and probability, then a run that takes a
 * lock, prepares and plays actions, and hands everything back. The cooldowns and the single active
 * sequence live in a shared state object, tested both directly and through the harness. Time comes
 * from manually driven executors, so a spawned run goes no further until a test runs or advances
 * its executor. Numbers passed to at() are milliseconds, while advanceBy() takes seconds. The last
 * tests check the clock and the host that moves playback calls onto a main executor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DirectorRuleRuntimeTesting.hpp"
#include "platform/UUID.hpp"
#include "policy/DesktopBridgeFailure.hpp"

using namespace plovtern;
using namespace plovtern::testing::rules;
using Trigger = DirectorPackRuntimeTrigger;
using Status = DirectorPackRuleExecutionStatus;

namespace {

// Used as a random sample further down, to pin what the probability gate does with a draw that is
// not a number.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The smallest useful sequence: one step that plays "wave". Tests that really run it install
// "wave" in the harness, while tests that only select can leave it uninstalled.
const json waveSteps = json::array({{{"type", "playAction"}, {"actionId", "wave"}}});

DirectorPointerRuntimeInput pointerInput(std::set<DirectorPointerInteractionKind> interactions,
                                         DirectorPointerZone zone, double distancePx, double speed,
                                         std::int64_t dwellMs) {
    return {std::move(interactions), zone, distancePx, speed, dwellMs};
}

// Stops after selection, so no sequence is started, but the probability gate still draws from the
// harness samples. An empty optional means that no entrypoint was chosen.
std::optional<std::string> selectedId(Harness& harness, const std::vector<Trigger>& triggers) {
    const auto selected = harness.runtime.selectEntrypoint(triggers);
    return selected ? std::optional(selected->entrypointId) : std::nullopt;
}

// MARK: - Matching

TEST(DirectorPackRuleRuntime, EachRuleTriggerMatchesOnlyReadingsOfItsOwnKindWithinItsBounds) {
    // The entrypoints are read back by position below, so their order here matters.
    const auto graph =
        graphOf(json::array({entrypoint("hello", manualTrigger("wave.hello"), "s"),
                             entrypoint("doze", {{"type", "idle"}, {"minIdleMs", 60000}}, "s"),
                             entrypoint("tick", {{"type", "timer"}, {"intervalMs", 5000}}, "s"),
                             entrypoint("boot", {{"type", "desktopEvent"}, {"eventName", "bootstrap"}}, "s")}),
                json::array({sequence("s", waveSteps)}));
    // These references point into graph and the case table stores them again, so graph must stay
    // alive and its entrypoint list unchanged until the loop ends.
    const auto& hello = graph.entrypoints[0];
    const auto& doze = graph.entrypoints[1];
    const auto& tick = graph.entrypoints[2];
    const auto& boot = graph.entrypoints[3];
    struct Case {
        const DirectorRuleEntrypoint& rule;
        Trigger trigger;
        bool matches;
    };
    // Thresholds are inclusive minimums: an idle reading of 60000 meets minIdleMs 60000 and 59999
    // does not. Names compare case-sensitively. Large readings of the wrong kind, such as timer
    // 600000 against the idle rule, show that the kind is checked and not just the number.
    const std::vector<Case> cases = {
        {hello, Trigger::manual("wave.hello"), true},
        {hello, Trigger::manual("wave.Hello"), false},
        {hello, Trigger::desktopEvent("wave.hello"), false},
        {doze, Trigger::idle(60000), true},
        {doze, Trigger::idle(59999), false},
        {doze, Trigger::timer(600000), false},
        {tick, Trigger::timer(5000), true},
        {tick, Trigger::timer(4999), false},
        {tick, Trigger::timer(5000, "tick"), true},
        {tick, Trigger::timer(600000, "other"), false},  // a reading of another entrypoint's origin
        {tick, Trigger::idle(600000), false},
        {boot, Trigger::desktopEvent("bootstrap"), true},
        {boot, Trigger::desktopEvent("Bootstrap"), false},
        {boot, Trigger::manual("bootstrap"), false},
    };
    // Iterating by reference is needed for the index in the message, which is the distance between
    // the element's address and the start of the vector.
    for (const auto& c : cases) {
        EXPECT_EQ(DirectorPackRuleRuntime::matches(c.rule, c.trigger), c.matches)
            << c.rule.entrypointId << " case " << (&c - cases.data());
    }
}

TEST(DirectorPackRuleRuntime, PointerRulesNeedTheInteractionAndEveryBoundInclusive) {
    // "tease" has probability 0 and is still expected to match, because matching looks at the
    // reading only and the probability gate belongs to selection. "any" sets no optional bound, so
    // it shows what an absent bound means.
    const auto graph =
        graphOf(json::array({entrypoint("tease",
                                        {{"type", "pointer"},
                                         {"interaction", "dwell"},
                                         {"zone", "near"},
                                         {"minDistancePx", 10},
                                         {"maxDistancePx", 100},
                                         {"minDwellMs", 300},
                                         {"minSpeedPxPerSec", 2.5},
                                         {"probability", 0}},
                                        "s"),
                             entrypoint("any", {{"type", "pointer"}, {"interaction", "catTease"}}, "s")}),
                json::array({sequence("s", waveSteps)}));
    using K = DirectorPointerInteractionKind;
    using Z = DirectorPointerZone;
    const auto& tease = graph.entrypoints[0];
    const auto& any = graph.entrypoints[1];
    struct Case {
        const DirectorRuleEntrypoint& rule;
        DirectorPointerRuntimeInput input;
        bool matches;
    };
    // Each failing "tease" row breaks a single condition and keeps the others satisfied, so a
    // wrong result points at one check. For example, 9.99 px misses the minimum of 10 while zone,
    // speed 9 and dwell 900 all pass. The interaction passes when the rule's kind is among those
    // in the reading, so extra kinds do no harm.
    const std::vector<Case> cases = {
        {tease, pointerInput({K::dwell, K::proximity}, Z::near, 10, 2.5, 300), true},  // every lower bound
        {tease, pointerInput({K::dwell}, Z::near, 100, 9, 900), true},                 // the upper bound
        {tease, pointerInput({K::proximity}, Z::near, 50, 9, 900), false},
        {tease, pointerInput({}, Z::near, 50, 9, 900), false},
        {tease, pointerInput({K::dwell}, Z::mid, 50, 9, 900), false},
        {tease, pointerInput({K::dwell}, Z::near, 9.99, 9, 900), false},
        {tease, pointerInput({K::dwell}, Z::near, 100.01, 9, 900), false},
        {tease, pointerInput({K::dwell}, Z::near, 50, 9, 299), false},
        {tease, pointerInput({K::dwell}, Z::near, 50, 2.49, 900), false},
        {any, pointerInput({K::catTease}, Z::far, 1e9, 0, 0), true},  // no bounds at all
        {any, pointerInput({}, Z::far, 0, 0, 0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DirectorPackRuleRuntime::matches(c.rule, Trigger::pointer(c.input)), c.matches)
            << "case " << (&c - cases.data());
    }
    // The name equals the interaction the rule asks for, yet a manual trigger carries no pointer
    // reading and cannot satisfy a pointer rule.
    EXPECT_FALSE(DirectorPackRuleRuntime::matches(any, Trigger::manual("catTease")));
}

// MARK: - Selection

TEST(DirectorPackRuleRuntime, NothingSelectableGivesTheBareSkippedResult) {
    auto graph = graphOf(
        json::array({entrypoint("off", manualTrigger("go"), "s", 9), entrypoint("lost", manualTrigger("lost"), "s")}),
        json::array({sequence("s", waveSteps)}));
    // The graph is changed after it was built, so the runtime itself must cope with a disabled
    // entrypoint and with one whose sequence id resolves to nothing. Both triggers would otherwise
    // match by name.
    graph.entrypoints[0].enabled = false;
    graph.entrypoints[1].sequenceId = "gone";
    Harness harness(graph, {installed("wave")});
    for (const auto& triggers :
         std::vector<std::vector<Trigger>>{{}, {Trigger::manual("go")}, {Trigger::manual("lost")}}) {
        // A default-constructed result is the skipped result with no ids, so comparing whole
        // objects also proves that the unusable entrypoint is not named in it.
        EXPECT_EQ(harness.run(triggers), DirectorPackRuleExecutionResult{});
    }
    EXPECT_TRUE(harness.host->events.empty());
    // No activity change is reported either, so listeners never see a run that was not started.
    EXPECT_TRUE(harness.activity.empty());
    EXPECT_FALSE(harness.state->activeSequenceSnapshot());
}

TEST(DirectorPackRuleRuntime, HigherPriorityWinsThenTheSmallerIdWhateverTheTriggerOrder) {
    // Three entrypoints share priority 5 so that the id has to break the tie. They are listed out
    // of id order, which keeps list position from giving the right answer by accident.
    const auto graph = graphOf(json::array({entrypoint("tick-b", {{"type", "timer"}, {"intervalMs", 1000}}, "s", 5),
                                            entrypoint("doze", {{"type", "idle"}, {"minIdleMs", 1000}}, "s", 5),
                                            entrypoint("tick-a", {{"type", "timer"}, {"intervalMs", 1000}}, "s", 5),
                                            entrypoint("low", {{"type", "idle"}, {"minIdleMs", 1}}, "s", 1),
                                            entrypoint("high", {{"type", "idle"}, {"minIdleMs", 5000}}, "s", 9)}),
                               json::array({sequence("s", waveSteps)}));
    Harness harness(graph);
    // Timer 1000 matches both tick entrypoints and idle 1000 matches "doze" and "low". Priority 5
    // removes "low", then "doze" sorts before "tick-a" and "tick-b". Swapping the triggers on the
    // next line must change nothing.
    EXPECT_EQ(selectedId(harness, {Trigger::timer(1000), Trigger::idle(1000)}), "doze");
    EXPECT_EQ(selectedId(harness, {Trigger::idle(1000), Trigger::timer(1000)}), "doze");
    EXPECT_EQ(selectedId(harness, {Trigger::timer(1000)}), "tick-a");
    // The origin id limits a timer reading to its own entrypoint, so "tick-a" is out although its
    // id is smaller and its interval is met.
    EXPECT_EQ(selectedId(harness, {Trigger::timer(1000, "tick-b")}), "tick-b");
    EXPECT_EQ(selectedId(harness, {Trigger::timer(1000), Trigger::idle(5000)}), "high");
    // 999 is one short of the 1000 that "doze" needs, which leaves only the lowest priority
    // entrypoint.
    EXPECT_EQ(selectedId(harness, {Trigger::idle(999)}), "low");
    // None of these rules sets a probability, and such a rule passes without using up a random
    // sample.
    EXPECT_EQ(harness.samples.drawn, 0);
}

TEST(DirectorPackRuleRuntime, ProbabilityGateDrawsOnlyBetweenZeroAndOneAndPassesBelowTheProbability) {
    struct Case {
        double probability;
        std::vector<double> samples;
        bool selected;
        int drawn;
    };
    // The comparison is strict: a sample of 0.5 fails at probability 0.5 and 0.4999 passes.
    // Probabilities 0 and 1 are settled without a draw. Samples outside the normal range have
    // fixed results too: -3 passes even at 0.01 and 1.7 fails even at 0.99, while NaN and infinity
    // both pass, so infinity is not treated as a very large sample.
    const std::vector<Case> cases = {
        {1, {}, true, 0},        {0, {}, false, 0},
        {0.5, {0.5}, false, 1},  {0.5, {0.4999}, true, 1},
        {0.01, {nan}, true, 1},  {0.01, {-3}, true, 1},
        {0.99, {1.7}, false, 1}, {0.99, {std::numeric_limits<double>::infinity()}, true, 1},
    };
    for (const auto& c : cases) {
        const auto graph = graphOf(
            json::array(
                {entrypoint("doze", {{"type", "idle"}, {"minIdleMs", 1}, {"probability", c.probability}}, "s")}),
            json::array({sequence("s", waveSteps)}));
        Harness harness(graph);
        // The samples must be queued before selection. For probabilities 0 and 1 the queue stays
        // empty, since no draw is expected.
        harness.samples.samples.assign(c.samples.begin(), c.samples.end());
        EXPECT_EQ(selectedId(harness, {Trigger::idle(1)}).has_value(), c.selected) << "case " << (&c - cases.data());
        EXPECT_EQ(harness.samples.drawn, c.drawn) << "case " << (&c - cases.data());
    }
}

TEST(DirectorPackRuleRuntime, AFailedGateLetsTheNextCandidateTryAndCooldownsSpareTheSample) {
    // Priorities 9, 5 and 1 fix the order in which the candidates are tried, and all three match
    // the same timer reading.
    const auto graph = graphOf(
        json::array({with(entrypoint("cool", {{"type", "timer"}, {"intervalMs", 1}, {"probability", 0.5}}, "s", 9),
                          {{"cooldownKey", "shared"}}),
                     entrypoint("lucky", {{"type", "timer"}, {"intervalMs", 1}, {"probability", 0.5}}, "s", 5),
                     entrypoint("sure", {{"type", "timer"}, {"intervalMs", 1}}, "s", 1)}),
        json::array({sequence("s", waveSteps)}));
    Harness harness(graph);
    // The harness clock starts at at(0), so this cooldown ends at at(1000) and is still active
    // during the selection below. It is stored under the entrypoint's own cooldownKey, not under
    // its id.
    harness.state->setCooldown("shared", 1000, at(0));
    harness.samples.samples = {0.9};  // "cool" is cooling down and draws nothing; "lucky" draws and fails
    EXPECT_EQ(selectedId(harness, {Trigger::timer(10)}), "sure");
    // The count is what proves the order of checks: if "cool" had drawn before its cooldown was
    // looked at, it would have taken the only queued sample and "lucky" would have needed a
    // second.
    EXPECT_EQ(harness.samples.drawn, 1);
    // Only a gated candidate, failing its draw: the run is skipped.
    Harness lonely(
        graphOf(json::array({entrypoint("lucky", {{"type", "timer"}, {"intervalMs", 1}, {"probability", 0.5}}, "s")}),
                json::array({sequence("s", waveSteps)})));
    lonely.samples.samples = {0.7};
    // 0.7 is not below 0.5 and there is no other candidate, so the outcome is the same as if
    // nothing had matched.
    EXPECT_EQ(lonely.run({Trigger::timer(10)}), DirectorPackRuleExecutionResult{});
    EXPECT_TRUE(lonely.host->events.empty());
}

// MARK: - Runtime state

TEST(DirectorPackRuntimeState, CooldownsExpireAtTheirDateAndAreReplacedEvenByAnEarlierOne) {
    DirectorPackRuntimeState state;
    EXPECT_FALSE(state.isCoolingDown("k", at(0)));
    EXPECT_EQ(state.setCooldown("k", 600, at(0)), at(600));
    EXPECT_TRUE(state.isCoolingDown("k", at(599)));
    // This read has to come before the check at at(600), because that check removes the expired
    // entry.
    EXPECT_EQ(state.cooldownUntil("k"), at(600));
    EXPECT_FALSE(state.isCoolingDown("k", at(600)));  // equal to now: expired, and dropped
    EXPECT_FALSE(state.cooldownUntil("k"));

    // The last write wins, not the latest date: an end of at(600000) is replaced by at(100), so a
    // short cooldown can cut a long one short.
    state.setCooldown("k", 600000, at(0));
    EXPECT_EQ(state.setCooldown("k", 100, at(0)), at(100));
    EXPECT_FALSE(state.isCoolingDown("k", at(100)));
    // A zero duration ends at the moment it starts, and an end equal to now counts as expired, so
    // it never holds anything back.
    state.setCooldown("z", 0, at(50));
    EXPECT_FALSE(state.isCoolingDown("z", at(50)));
}

TEST(DirectorPackRuntimeState, OnlyTheRunHoldingTheLockReleasesIt) {
    DirectorPackRuntimeState state;
    const auto first = state.beginSequence("e1", "s1", at(0));
    ASSERT_TRUE(first.acquired);
    // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
    EXPECT_EQ(first.sequence.runId.size(), 36u);
    EXPECT_EQ(first.sequence.runId, UUID::parse(first.sequence.runId)->uuidString());  // canonical upper case
    EXPECT_EQ(first.sequence.startedAt, at(0));

    const auto refused = state.beginSequence("e2", "s2", at(5));
    EXPECT_FALSE(refused.acquired);
    // A refused caller receives the sequence that holds the lock, not the one it asked for. The
    // blocked result of a run can therefore report who was in the way.
    EXPECT_EQ(refused.sequence, first.sequence);

    state.finishSequence(first.sequence.runId);
    const auto second = state.beginSequence("e2", "s2", at(10));
    ASSERT_TRUE(second.acquired);
    // Every acquisition needs a fresh run id, since the id is the only proof of ownership that
    // finishSequence gets.
    EXPECT_NE(second.sequence.runId, first.sequence.runId);
    // The old run finishing late, or a foreign id, leaves the newer run's lock alone.
    state.finishSequence(first.sequence.runId);
    state.finishSequence("not-a-run");
    EXPECT_EQ(state.activeSequenceSnapshot(), second.sequence);
    state.finishSequence(second.sequence.runId);
    EXPECT_FALSE(state.activeSequenceSnapshot());
}

TEST(DirectorPackRuntimeState, RunsRacingFromSeveralThreadsLetExactlyOneIn) {
    DirectorPackRuntimeState state;
    constexpr int threadCount = 8;
    // The vector is sized up front and each thread writes only its own slot, so the results need
    // no lock. They are read after the joins, which make the writes visible here.
    std::vector<DirectorPackRuntimeState::SequenceLockResult> outcomes(threadCount);
    // The threads spin on this flag until all have been created, which makes their calls overlap
    // instead of running one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index) {
        // index is captured by value because the loop variable changes while the threads are
        // running. Everything else is shared by reference and outlives the joins.
        threads.emplace_back([&, index] {
            while (!go.load()) std::this_thread::yield();
            // Two keys across eight threads make the cooldown map contended as well. Checking and
            // then setting are two separate calls, so several threads may write the same key, but
            // the map still ends with "k0" and "k1". The dates run from at(0) to at(7) and each
            // cooldown lasts 100, so none expires during the test.
            const auto key = "k" + std::to_string(index % 2);
            if (!state.isCoolingDown(key, at(index))) state.setCooldown(key, 100, at(index));
            outcomes[index] = state.beginSequence("e" + std::to_string(index), "s", at(index));
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    const auto winners = std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.acquired; });
    ASSERT_EQ(winners, 1);
    const auto running = state.activeSequenceSnapshot();
    ASSERT_TRUE(running);
    // This covers winner and losers alike: seven refusals must all carry the run that the one
    // winner started.
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome.sequence, *running);
    EXPECT_EQ(state.snapshotCooldowns().size(), 2u);
}

// MARK: - Runs

TEST(DirectorPackRuleRuntime, ARunPreparesPlaysSetsItsCooldownAndGivesEverythingBackInOrder) {
    // "wave" is played twice around "hop" so that the prepared set can be told apart from the list
    // of plays. The entrypoint has a duration but no cooldownKey, which exercises the default key.
    const auto graph =
        graphOf(json::array({with(entrypoint("hello", manualTrigger("hi"), "greet"), {{"cooldownMs", 2000}})}),
                json::array({sequence("greet", {{{"type", "playAction"}, {"actionId", "wave"}},
                                                {{"type", "setCooldown"}, {"key", "mood"}, {"durationMs", 100}},
                                                {{"type", "playAction"}, {"actionId", "hop"}},
                                                {{"type", "playAction"}, {"actionId", "wave"}}})}));
    Harness harness(graph, {installed("wave", "loop"), installed("hop", "oneshot")});
    std::vector<std::string> order;
    // Records the lock at the moment of each notification. The lock is already held when activity
    // turns on and already free when it turns off, so a listener may start another run as soon as
    // it hears that this one is over.
    harness.runtime.onSequenceActivityChanged = [&](bool active) -> async::Task<void> {
        order.push_back(active ? "active" : "idle");
        order.push_back(harness.state->activeSequenceSnapshot() ? "locked" : "free");
        co_return;
    };

    const auto result = harness.run({Trigger::manual("hi")});
    EXPECT_EQ(result.status, Status::completed);
    EXPECT_EQ(result.entrypointId, "hello");
    EXPECT_EQ(result.sequenceId, "greet");
    EXPECT_TRUE(result.didRun());
    EXPECT_FALSE(result.requiresHostRecovery());
    // Prepare and release each get one entry per distinct action in order of first use, while the
    // plays keep every step, including the second "wave".
    EXPECT_EQ(harness.host->events,
              (std::vector<std::string>{"prepare:wave,hop", "play:wave", "play:hop", "play:wave", "release:wave,hop"}));
    EXPECT_EQ(order, (std::vector<std::string>{"active", "locked", "idle", "free"}));
    // The step's cooldown comes first because it is written during the run, and the entrypoint's
    // own follows at the end. Nothing here waits, so the clock is still at at(0) and the dates
    // equal the durations. Without a cooldownKey the key is "entrypoint:" followed by the id.
    ASSERT_EQ(result.cooldownsSet.size(), 2u);
    EXPECT_EQ(result.cooldownsSet[0], (DirectorPackCooldownMutation{"mood", 100, at(100)}));
    EXPECT_EQ(result.cooldownsSet[1], (DirectorPackCooldownMutation{"entrypoint:hello", 2000, at(2000)}));
    EXPECT_TRUE(harness.state->isCoolingDown("entrypoint:hello", at(1999)));
    EXPECT_FALSE(harness.state->activeSequenceSnapshot());

    // Cooling down: the next selection finds nothing.
    EXPECT_EQ(harness.run({Trigger::manual("hi")}).status, Status::skipped);
}

TEST(DirectorPackRuleRuntime, ASharedCooldownKeyHoldsBackEntrypointsThatWriteNone) {
    // All three share the key "k" in different ways: "first" reads and writes it, "second" only
    // reads it, and "third" writes it through a step without being held back by it.
    const auto graph = graphOf(
        json::array({with(entrypoint("first", manualTrigger("a"), "s"), {{"cooldownKey", "k"}, {"cooldownMs", 1000}}),
                     with(entrypoint("second", manualTrigger("b"), "s"), {{"cooldownKey", "k"}}),
                     entrypoint("third", manualTrigger("c"), "writes")}),
        json::array({sequence("s", waveSteps),
                     sequence("writes", {{{"type", "setCooldown"}, {"key", "k"}, {"durationMs", 5000}}})}));
    Harness harness(graph, {installed("wave")});
    // "second" has a key but no cooldownMs, so completing it leaves "k" unset and "first" can
    // still run.
    EXPECT_EQ(harness.run({Trigger::manual("b")}).cooldownsSet, std::vector<DirectorPackCooldownMutation>{});
    EXPECT_FALSE(harness.state->cooldownUntil("k"));
    EXPECT_EQ(harness.run({Trigger::manual("a")}).status, Status::completed);
    EXPECT_EQ(harness.run({Trigger::manual("b")}).status, Status::skipped);
    // One second is the full 1000 ms set by "first". The end date then equals now, which already
    // counts as expired.
    harness.executor.advanceBy(1.0);
    EXPECT_EQ(harness.run({Trigger::manual("b")}).status, Status::completed);
    EXPECT_EQ(harness.run({Trigger::manual("c")}).status, Status::completed);  // a step writes the key
    EXPECT_EQ(harness.run({Trigger::manual("b")}).status, Status::skipped);
    // The step's 5000 ms also holds back "first", so what matters is the shared key and not which
    // entrypoint or step wrote it.
    EXPECT_EQ(harness.run({Trigger::manual("a")}).status, Status::skipped);
}

TEST(DirectorPackRuleRuntime, ARunWhileAnotherRunsIsBlockedAndTouchesNothing) {
    const auto graph =
        graphOf(json::array({entrypoint("long", manualTrigger("long"), "slow"),
                             with(entrypoint("short", manualTrigger("short"), "s"), {{"cooldownMs", 1000}})}),
                json::array({sequence("slow", {{{"type", "wait"}, {"durationMs", 1000}}}), sequence("s", waveSteps)}));
    Harness harness(graph, {installed("wave")});
    // Started without being finished: the executor runs the sequence up to its wait, where it is
    // suspended and still holds the lock.
    auto running = harness.start({Trigger::manual("long")});
    harness.executor.runUntilIdle();
    const auto holder = harness.state->activeSequenceSnapshot();
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->entrypointId, "long");

    auto blocked = harness.start({Trigger::manual("short")});
    harness.executor.runUntilIdle();
    ASSERT_TRUE(blocked.isDone());
    // Comparing the whole result also proves that no cooldown, played action or other field was
    // filled in. The entrypoint and sequence are those of the refused run, while blockedBy
    // describes the running one.
    DirectorPackRuleExecutionResult expected;
    expected.entrypointId = "short";
    expected.sequenceId = "s";
    expected.status = Status::blocked;
    expected.blockedBy = holder;
    expected.skippedSteps = {{"sequence", "sequenceAlreadyRunning"}};
    EXPECT_EQ(blocked.result(), expected);
    EXPECT_FALSE(blocked.result().didRun());
    EXPECT_FALSE(blocked.result().requiresHostRecovery());
    // A blocked run must not start its cooldown, or "short" would be held back at the end of this
    // test for a run that never happened.
    EXPECT_FALSE(harness.state->cooldownUntil("entrypoint:short"));
    EXPECT_EQ(harness.activity, std::vector<bool>{true});  // the long run's only
    EXPECT_TRUE(harness.host->plays.empty());

    // Finishes the 1000 ms wait. The lock is released with it, so "short" can run at once.
    harness.executor.advanceBy(1.0);
    ASSERT_TRUE(running.isDone());
    EXPECT_EQ(running.result().status, Status::completed);
    EXPECT_EQ(harness.run({Trigger::manual("short")}).status, Status::completed);
}

TEST(DirectorPackRuleRuntime, AFailedPrepareReleasesTheLockTheActionsAndTheActivity) {
    const auto graph =
        graphOf(json::array({with(entrypoint("hello", manualTrigger("hi"), "s"), {{"cooldownMs", 1000}})}),
                json::array({sequence("s", waveSteps)}));
    Harness harness(graph, {installed("wave")});
    // The failure comes from the first host call of the run, when the lock is already taken and
    // activity has been reported.
    harness.host->failPrepare = [] { throw DesktopBridgeFailure("frames_unavailable", "Frames cannot be loaded"); };
    // Started by hand so that the exception stays in the handle, where result() rethrows it with
    // its original type.
    auto handle = harness.start({Trigger::manual("hi")});
    harness.executor.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.result(), DesktopBridgeFailure);
    // Release is called even though prepare failed, so a host must accept a release for actions it
    // may have loaded partly or not at all.
    EXPECT_EQ(harness.host->events, (std::vector<std::string>{"prepare:wave", "release:wave"}));
    EXPECT_EQ(harness.activity, (std::vector<bool>{true, false}));
    EXPECT_FALSE(harness.state->activeSequenceSnapshot());
    EXPECT_FALSE(harness.state->cooldownUntil("entrypoint:hello"));  // a failed run sets no cooldown

    // The same entrypoint must succeed straight away, which works only if the failed run left
    // neither a lock nor a cooldown behind.
    harness.host->failPrepare = nullptr;
    EXPECT_EQ(harness.run({Trigger::manual("hi")}).status, Status::completed);
}

TEST(DirectorPackRuleRuntime, CancellingARunMidWaitThrowsAndStillGivesEverythingBack) {
    const auto graph =
        graphOf(json::array({with(entrypoint("hello", manualTrigger("hi"), "s"), {{"cooldownMs", 1000}})}),
                json::array({sequence(
                    "s", {{{"type", "playAction"}, {"actionId", "wave"}}, {{"type", "wait"}, {"durationMs", 5000}}})}));
    Harness harness(graph, {installed("wave")});
    auto handle = harness.start({Trigger::manual("hi")});
    // One second into the 5000 ms wait: "wave" has been played and the run is suspended, so the
    // cancellation reaches it in the middle of a sleep.
    harness.executor.advanceBy(1.0);
    ASSERT_FALSE(handle.isDone());
    handle.cancel();
    // Time is not advanced. Cancelling has to wake the sleeping run by itself, and the executor
    // only needs to run what that queued.
    harness.executor.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.result(), async::TaskCancelled);
    EXPECT_EQ(harness.host->events, (std::vector<std::string>{"prepare:wave", "play:wave", "release:wave"}));
    EXPECT_EQ(harness.activity, (std::vector<bool>{true, false}));
    EXPECT_FALSE(harness.state->activeSequenceSnapshot());
    // A cancelled run sets no cooldown, just like a failed one. This differs from a run that times
    // out.
    EXPECT_FALSE(harness.state->cooldownUntil("entrypoint:hello"));
}

TEST(DirectorPackRuleRuntime, ATimedOutRunStillSetsItsCooldownAndAsksForRecovery) {
    const auto graph =
        graphOf(json::array({with(entrypoint("hello", manualTrigger("hi"), "s"), {{"cooldownMs", 3000}})}),
                json::array({sequence(
                    "s", {{{"type", "wait"}, {"durationMs", 800}}, {{"type", "playAction"}, {"actionId", "wave"}}})}));
    // The 500 limits the run to 500 ms, which the 800 ms wait in the first step is sure to exceed.
    Harness harness(graph, {installed("wave")}, 500);
    const auto result = harness.run({Trigger::manual("hi")});
    EXPECT_EQ(result.status, Status::timedOut);
    EXPECT_TRUE(result.didRun());
    EXPECT_TRUE(result.requiresHostRecovery());
    ASSERT_EQ(result.cooldownsSet.size(), 1u);
    // The entrypoint cooldown counts from the end of the run and not from its start: the run was
    // cut off at 500, and 500 + 3000 gives at(3500). It also shows that the wait was stopped at
    // the limit instead of lasting its full 800 ms.
    EXPECT_EQ(result.cooldownsSet[0], (DirectorPackCooldownMutation{"entrypoint:hello", 3000, at(3500)}));
    EXPECT_FALSE(harness.state->activeSequenceSnapshot());
}

TEST(DirectorPackRuleExecutionResult, RecoveryIsNeededForATimeoutARefusedActionOrARejectedCapability) {
    DirectorPackRuleExecutionResult result;
    result.status = Status::completed;
    // The last flag tells whether the host accepted the action. This baseline combines an accepted
    // action with a capability that did nothing, and neither calls for recovery.
    result.playedActions = {{"wave", "wave", "wave_v1", std::nullopt, false, true}};
    result.hostCapabilities = {{DirectorPackHostCapabilityKind::moveBy, DirectorPackHostCapabilityResultStatus::noOp,
                                "petWindowUnavailable", 10}};
    EXPECT_FALSE(result.requiresHostRecovery());
    // Each variant is a copy of the baseline with one change, so the accepted action still in the
    // list shows that a single refusal is enough.
    auto refused = result;
    refused.playedActions.push_back({"hop", "hop", "hop_v1", std::nullopt, false, false});
    EXPECT_TRUE(refused.requiresHostRecovery());
    auto rejected = result;
    rejected.hostCapabilities[0].status = DirectorPackHostCapabilityResultStatus::rejected;
    EXPECT_TRUE(rejected.requiresHostRecovery());
    struct Case {
        Status status;
        const char* name;
        bool didRun;
    };
    // With no actions or capabilities recorded, the status alone decides: only a timeout asks for
    // recovery. A timed-out run counts as having run, a blocked one does not.
    for (const auto& c : {Case{Status::skipped, "skipped", false}, Case{Status::completed, "completed", true},
                          Case{Status::blocked, "blocked", false}, Case{Status::timedOut, "timedOut", true}}) {
        EXPECT_EQ(toString(c.status), c.name);
        DirectorPackRuleExecutionResult plain;
        plain.status = c.status;
        EXPECT_EQ(plain.didRun(), c.didRun) << c.name;
        EXPECT_EQ(plain.requiresHostRecovery(), c.status == Status::timedOut) << c.name;
    }
}

// MARK: - Clock and main-executor host

TEST(DirectorPackRuntimeClosureClock, TheDefaultSleepIsACancellableSleepOnTheCallersExecutor) {
    async::ManualExecutor executor;
    const DirectorPackRuntimeClosureClock clock;
    // The coroutine uses the lambda's captures after it is suspended, so the closure is kept in a
    // named variable that outlives every task spawned from it.
    auto sleeper = [&clock](std::int64_t ms) -> async::Task<int> {
        co_await clock.sleep(ms);
        co_return 1;
    };
    auto handle = async::spawn(executor, sleeper(1500));
    // 1.499 s is one millisecond short of the 1500 ms sleep, and the next 0.001 s completes it.
    // This also pins the conversion from milliseconds to the executor's seconds.
    executor.advanceBy(1.499);
    EXPECT_FALSE(handle.isDone());
    executor.advanceBy(0.001);
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result(), 1);

    auto cancelled = async::spawn(executor, sleeper(1500));
    executor.advanceBy(0.5);
    cancelled.cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(cancelled.isDone());
    EXPECT_THROW(cancelled.result(), async::TaskCancelled);

    // A negative duration counts as no wait at all: the task finishes without the clock being
    // advanced.
    auto negative = async::spawn(executor, sleeper(-20));
    executor.runUntilIdle();
    EXPECT_TRUE(negative.isDone());

    std::vector<std::int64_t> asked;
    // Both functions can be replaced. The custom sleep only records its argument and returns, so
    // the 7 arriving unchanged shows that the clock passes the duration through.
    const DirectorPackRuntimeClosureClock custom([] { return at(42); },
                                                 [&asked](std::int64_t ms) -> async::Task<void> {
                                                     asked.push_back(ms);
                                                     co_return;
                                                 });
    EXPECT_EQ(custom.now(), at(42));
    auto viaCustom = async::spawn(executor, custom.sleep(7));
    executor.runUntilIdle();
    EXPECT_TRUE(viaCustom.isDone());
    EXPECT_EQ(asked, std::vector<std::int64_t>{7});
}

TEST(DirectorPackRuntimeClosureClock, MillisecondsBetweenDatesRoundHalvesAwayFromZero) {
    // Halves move away from zero in both directions, so 1.5 becomes 2 and -1.5 becomes -2.
    // Swapping the two dates therefore changes only the sign.
    EXPECT_EQ(directorMillisecondsBetween(at(0), at(1.5)), 2);
    EXPECT_EQ(directorMillisecondsBetween(at(1.5), at(0)), -2);
    EXPECT_EQ(directorMillisecondsBetween(at(0), at(1.4)), 1);
    EXPECT_EQ(directorMillisecondsBetween(at(0), at(30000)), 30000);
}

TEST(DirectorPackMainActorActionPlaybackHost, RunsItsFunctionsOnTheMainExecutorAndReturnsToTheCaller) {
    // Two separate executors make each switch visible: work queued on one does not move until that
    // one is run.
    async::ManualExecutor main;
    async::ManualExecutor background;
    // The executor lives on the stack, so the shared pointer gets a deleter that does nothing. An
    // ordinary one would try to delete a local object.
    auto mainShared = std::shared_ptr<async::Executor>(&main, [](async::Executor*) {});
    std::vector<std::string> calls;
    auto host = std::make_shared<DirectorPackMainActorActionPlaybackHost>(
        mainShared,
        [&](std::vector<ActionVersionInstallResult> actions) -> async::Task<void> {
            calls.push_back("prepare:" + RecordingPlaybackHost::names(actions));
            co_return;
        },
        [&](const std::vector<ActionVersionInstallResult>& actions) {
            calls.push_back("release:" + RecordingPlaybackHost::names(actions));
        },
        [&](const ActionVersionInstallResult& action, const DirectorPackPlayActionRequest& request) {
            calls.push_back("play:" + action.actionId + ":" + request.sequenceId);
            // Accepts only "wave", so the flow below sees both answers and shows that the return
            // value makes its way back to the caller.
            return action.actionId == "wave";
        });
    auto flow = [&]() -> async::Task<bool> {
        std::vector<ActionVersionInstallResult> actions{installed("wave")};
        const DirectorPackPlayActionRequest waveRequest{"e", "s", "wave", {}, {}, false};
        const DirectorPackPlayActionRequest hopRequest{"e", "s", "hop", {}, {}, false};
        co_await host->prepare(actions);
        const bool accepted = co_await host->play(installed("wave"), waveRequest);
        const bool refused = co_await host->play(installed("hop"), hopRequest);
        co_await host->release(actions);
        co_return accepted && !refused;
    };
    auto handle = async::spawn(background, flow());
    background.runUntilIdle();
    EXPECT_TRUE(calls.empty());  // nothing runs until the main executor does
    std::vector<std::size_t> callsPerMainTurn;
    // Alternates the two executors, since each host call needs a turn on main and then one on
    // background for the caller to continue. The limit of 10 turns lets a stuck flow fail at the
    // assertion below instead of looping forever.
    for (int turn = 0; turn < 10 && !handle.isDone(); ++turn) {
        const auto before = calls.size();
        main.runUntilIdle();
        callsPerMainTurn.push_back(calls.size() - before);
        background.runUntilIdle();
    }
    ASSERT_TRUE(handle.isDone());
    EXPECT_TRUE(handle.result());
    EXPECT_EQ(calls, (std::vector<std::string>{"prepare:wave", "play:wave:s", "play:hop:s", "release:wave"}));
    // One call per main turn: after each, the caller goes on on its own executor before the next hop.
    EXPECT_EQ(callsPerMainTurn, (std::vector<std::size_t>{1, 1, 1, 1}));
}

TEST(DirectorPackMainActorActionPlaybackHost, ReleasesEvenForACancelledTask) {
    async::ManualExecutor main;
    async::ManualExecutor background;
    auto mainShared = std::shared_ptr<async::Executor>(&main, [](async::Executor*) {});
    std::vector<std::string> released;
    // Prepare and play are null because this flow calls only release.
    auto host = std::make_shared<DirectorPackMainActorActionPlaybackHost>(
        mainShared, nullptr,
        [&](const std::vector<ActionVersionInstallResult>& actions) {
            released.push_back(RecordingPlaybackHost::names(actions));
        },
        nullptr);
    auto flow = [&]() -> async::Task<void> {
        std::vector<ActionVersionInstallResult> actions{installed("wave")};
        // The cancellation is caught so that the flow reaches release while its task is already
        // marked as cancelled. Cleanup after a cancelled run is in the same position.
        try {
            co_await async::sleepFor(10);
        } catch (const async::TaskCancelled&) {
        }
        co_await host->release(actions);
    };
    auto handle = async::spawn(background, flow());
    // The task must first be suspended in its sleep, so that cancel() interrupts it there.
    background.runUntilIdle();
    handle.cancel();
    // The order matters: background wakes the cancelled task and hands the release over to main,
    // main performs it, and background then lets the task finish.
    background.runUntilIdle();
    main.runUntilIdle();
    background.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(released, std::vector<std::string>{"wave"});
}

TEST(DirectorPackMainActorActionPlaybackHost, ACancelledRunOffTheMainExecutorStillReleasesItsFramesThere) {
    const auto graph = graphOf(json::array({entrypoint("hello", manualTrigger("hi"), "s")}),
                               json::array({sequence("s", {{{"type", "playAction"}, {"actionId", "wave"}},
                                                           {{"type", "wait"}, {"durationMs", 5000}}})}));
    Harness harness(graph, {installed("wave")});
    async::ManualExecutor main;
    std::vector<std::string> onMain;
    // Replaces the harness's recording host before the run starts, so that the whole runtime is
    // tested with playback on a different executor from the one the run uses.
    harness.runtime.host = std::make_shared<DirectorPackMainActorActionPlaybackHost>(
        std::shared_ptr<async::Executor>(&main, [](async::Executor*) {}),
        [&](std::vector<ActionVersionInstallResult> actions) -> async::Task<void> {
            onMain.push_back("prepare:" + RecordingPlaybackHost::names(actions));
            co_return;
        },
        [&](const std::vector<ActionVersionInstallResult>& actions) {
            onMain.push_back("release:" + RecordingPlaybackHost::names(actions));
        },
        [&](const ActionVersionInstallResult& action, const DirectorPackPlayActionRequest&) {
            onMain.push_back("play:" + action.actionId);
            return true;
        });
    auto handle = harness.start({Trigger::manual("hi")});
    // Prepare and play each take a turn on main, with the run continuing on its own executor in
    // between. Four rounds are more than enough, and further rounds change nothing because time
    // stands still and the run is waiting.
    for (int turn = 0; turn < 4; ++turn) {
        harness.executor.runUntilIdle();
        main.runUntilIdle();
    }
    EXPECT_EQ(onMain, (std::vector<std::string>{"prepare:wave", "play:wave"}));
    // Only the harness executor's clock moves, since the wait belongs to the run and not to main.
    // One of its five seconds passes, so the run is still suspended when it is cancelled.
    harness.executor.advanceBy(1.0);
    ASSERT_FALSE(handle.isDone());
    handle.cancel();
    // The release needs the same back and forth as the calls before it. The run can finish only
    // after main has carried it out.
    for (int turn = 0; turn < 4; ++turn) {
        harness.executor.runUntilIdle();
        main.runUntilIdle();
    }
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.result(), async::TaskCancelled);
    // The release arrives through main although the task was cancelled before it was requested, so
    // a hop that gave up on cancellation would leave the frames held.
    EXPECT_EQ(onMain, (std::vector<std::string>{"prepare:wave", "play:wave", "release:wave"}));
    EXPECT_EQ(harness.activity, (std::vector<bool>{true, false}));
    EXPECT_FALSE(harness.state->activeSequenceSnapshot());
}

}  // namespace
