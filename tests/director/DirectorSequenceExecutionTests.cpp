/*
 * Runs one-sequence director packs on a harness with a controllable clock, a recording host and
 * scripted random samples, then checks what the run reports. A test builds steps as JSON, wraps
 * them in a graph, fires the manual trigger "go", and compares the result's records with the calls
 * the host received and the time that passed. The recurring subject is the sequence's time budget:
 * waits, playback and host capabilities draw on it, and the step that finds too little left ends
 * the run. A few tests call the duration, branch choice and remaining-time functions directly,
 * with tables of edge values.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "DirectorRuleRuntimeTesting.hpp"
#include "localcache/ActionFrameSequence.hpp"
#include "localcache/ActionVersionManifestPayload.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using namespace plovtern::testing::rules;
using Trigger = DirectorPackRuntimeTrigger;
using Status = DirectorPackRuleExecutionStatus;
using Kind = DirectorPackHostCapabilityKind;
using CapabilityStatus = DirectorPackHostCapabilityResultStatus;

namespace {

// Shared by the timeout tests, so that a wait, a play step and a capability that run out of budget
// are all held to the same recovery value.
const DirectorPackSequenceRecoveryResult timedOutRecovery{"sequenceTimedOut", true};

// A pack with one manual entrypoint "go" running the given steps.
DirectorRuleGraph oneSequence(json steps) {
    // The entrypoint names its sequence by id, so the "seq" given to both calls has to stay the
    // same. The ids "go" and "seq" also come back in the requests the host receives, where tests
    // below compare them.
    return graphOf(json::array({entrypoint("go", manualTrigger("go"), "seq")}), json::array({sequence("seq", steps)}));
}

// Durations are whole milliseconds of the harness clock, which starts at at(0), so a step's
// expected end can be added up by hand.
json wait(int ms) { return {{"type", "wait"}, {"durationMs", ms}}; }
json play(const std::string& actionId) { return {{"type", "playAction"}, {"actionId", actionId}}; }

// An installed version whose frames are already loaded, with the manifest's pace.
ActionVersionInstallResult withFrames(const std::string& actionId, int frameCount, double fps) {
    // The pace is overwritten in the JSON before it is parsed below, so the payload carries the
    // caller's fps and not the helper's own.
    auto manifestJSON = plovtern::testing::versionManifest(actionId, actionId + "_v1", frameCount);
    manifestJSON["fps"] = fps;
    ActionFrameSequence frames;
    // The version id follows the same pattern as the versions made by installed(), whose "wave" is
    // reported as "wave_v1" in the played actions below.
    frames.actionId = actionId;
    frames.actionVersionId = actionId + "_v1";
    frames.manifest =
        ActionVersionManifestPayload::fromJSON(*JSONValue::fromAny(manifestJSON), DesktopPolicyProvider::fallback());
    // With the frames attached, the playing time can be worked out without a manifest file on
    // disk.
    return installed(actionId).withPreparedFrameSequence(std::move(frames));
}

// MARK: - Budget

TEST(DirectorSequenceExecution, ABudgetUsedUpBeforeAStepTimesOutThatStepAndLeavesTheRestUntouched) {
    // The second wait ends exactly on the budget: it is recorded whole, and the third step finds nothing left.
    Harness harness(oneSequence(json::array({wait(600),
                                             wait(400),
                                             play("wave"),
                                             wait(10),
                                             {{"type", "setCooldown"}, {"key", "k"}, {"durationMs", 50}}})),
                    {installed("wave")}, 1000);
    // The waits use 600 + 400 = 1000 ms of a 1000 ms budget. Ending exactly at zero is no timeout
    // for the second wait; the timeout belongs to the next step, which needs some budget to start.
    const auto result = harness.run({Trigger::manual("go")});
    EXPECT_EQ(result.status, Status::timedOut);
    EXPECT_EQ(result.recovery, timedOutRecovery);
    EXPECT_EQ(result.waits, (std::vector<DirectorPackWaitRecord>{{600}, {400}}));
    // One entry, for the step that met the empty budget. The wait and the cooldown behind it are
    // not listed, so this list does not name everything that failed to run.
    EXPECT_EQ(result.skippedSteps, (std::vector<DirectorPackSkippedStep>{{"playAction", "sequenceTimedOut"}}));
    EXPECT_TRUE(result.playedActions.empty());
    EXPECT_TRUE(result.cooldownsSet.empty());
    EXPECT_TRUE(harness.host->plays.empty());
    EXPECT_NEAR(harness.nowMs(), 1000, 1e-6);
}

// With 500 ms in all, the first wait leaves 300. The second asks for 800, sleeps those 300 and is
// reported twice: as a wait of 300 ms, the time really slept, and as a skipped step. The third
// wait leaves no trace.
TEST(DirectorSequenceExecution, AWaitLongerThanTheBudgetSleepsWhatIsLeftThenTimesOut) {
    Harness harness(oneSequence(json::array({wait(200), wait(800), wait(1)})), {}, 500);
    const auto result = harness.run({Trigger::manual("go")});
    EXPECT_EQ(result.status, Status::timedOut);
    EXPECT_EQ(result.recovery, timedOutRecovery);
    EXPECT_EQ(result.waits, (std::vector<DirectorPackWaitRecord>{{200}, {300}}));
    EXPECT_EQ(result.skippedSteps, (std::vector<DirectorPackSkippedStep>{{"wait", "sequenceTimedOut"}}));
    // The clock stops at the budget, not at the 1000 ms the first two waits ask for together.
    EXPECT_NEAR(harness.nowMs(), 500, 1e-6);
}

// MARK: - Actions

TEST(DirectorSequenceExecution, PlayActionSendsTheStepAsWrittenAndPlaysTheEffectiveLoopType) {
    // Three ways to name an action: plain, with modes overridden, and by an id that is not
    // installed. The request keeps what the step says, while the action handed over with it is the
    // one that was resolved.
    Harness harness(
        oneSequence(json::array({
            play("wave"),
            {{"type", "playAction"}, {"actionId", "wave"}, {"playbackMode", "loop"}, {"mirrorMode", "disabled"}},
            play("ghost"),  // the index's fallback stands in
        })),
        {installed("wave", "oneshot"), installed("rest", "seamless_loop")});
    const auto result = harness.run({Trigger::manual("go")});
    EXPECT_EQ(result.status, Status::completed);
    ASSERT_EQ(harness.host->plays.size(), 3u);
    const auto& plays = harness.host->plays;
    EXPECT_EQ(plays[0].action.playbackLoopType, "oneshot");
    EXPECT_EQ(plays[0].request,
              (DirectorPackPlayActionRequest{"go", "seq", "wave", std::nullopt, std::nullopt, false}));
    // The step's playbackMode wins over the installed "oneshot". Without a mode, as in the first
    // play, the installed loop type is used and the request leaves both modes empty.
    EXPECT_EQ(plays[1].action.playbackLoopType, "loop");
    EXPECT_EQ(plays[1].request, (DirectorPackPlayActionRequest{"go", "seq", "wave", "loop", "disabled", false}));
    EXPECT_EQ(plays[2].action.actionId, "rest");
    // The request still says "ghost" although "rest" is what plays. Its last member is true when a
    // fallback was used, so the host can tell the two cases apart.
    EXPECT_EQ(plays[2].request,
              (DirectorPackPlayActionRequest{"go", "seq", "ghost", std::nullopt, std::nullopt, true}));
    // Each record holds the id asked for, the id and version resolved, the loop type, whether a
    // fallback was used and whether the host accepted the play.
    EXPECT_EQ(result.playedActions, (std::vector<DirectorPackPlayedAction>{
                                        {"wave", "wave", "wave_v1", "oneshot", false, true},
                                        {"wave", "wave", "wave_v1", "loop", false, true},
                                        {"ghost", "rest", "rest_v1", "seamless_loop", true, true},
                                    }));
    EXPECT_TRUE(result.waits.empty());  // no step waited for its action
    // Three play steps resolve to two different versions, since "wave" appears twice, and
    // preparation receives each version once.
    EXPECT_EQ(harness.host->prepared.at(0).size(), 2u);
}

// An action that cannot be found and one the host turns down are both survivable: the step is
// noted with its own reason and the following wait of 10 ms still runs.
TEST(DirectorSequenceExecution, MissingAndRefusedActionsAreRecordedAndTheSequenceGoesOn) {
    const json steps = json::array({
        {{"type", "playAction"}, {"actionId", "wave"}, {"waitForCompletion", true}},
        wait(10),
    });
    Harness missing(oneSequence(steps), {});  // nothing installed: nothing resolves
    const auto unresolved = missing.run({Trigger::manual("go")});
    // With nothing resolved there is no version to describe, so the step appears here and not
    // among the played actions. A refused play, below, appears in both lists.
    EXPECT_EQ(unresolved.skippedSteps, (std::vector<DirectorPackSkippedStep>{{"playAction", "actionMissing"}}));
    EXPECT_TRUE(unresolved.playedActions.empty());
    EXPECT_EQ(unresolved.waits, (std::vector<DirectorPackWaitRecord>{{10}}));
    EXPECT_EQ(missing.host->events, (std::vector<std::string>{"release:"}));  // nothing to prepare, nothing played

    Harness refusing(oneSequence(steps), {installed("wave")});
    // The host answers by action id, so the action resolves and is offered as usual, and it is the
    // play call itself that fails.
    refusing.host->acceptByActionId["wave"] = false;
    const auto refused = refusing.run({Trigger::manual("go")});
    EXPECT_EQ(refused.status, Status::completed);
    // The refused play is still recorded, with its resolved version but no loop type, and with the
    // final accepted flag false.
    EXPECT_EQ(refused.playedActions,
              (std::vector<DirectorPackPlayedAction>{{"wave", "wave", "wave_v1", std::nullopt, false, false}}));
    EXPECT_EQ(refused.skippedSteps, (std::vector<DirectorPackSkippedStep>{{"playAction", "playbackRejected"}}));
    EXPECT_EQ(refused.waits, (std::vector<DirectorPackWaitRecord>{{10}}));  // no playback wait
    // Completed does not mean that nothing is left to repair: a refused play asks for host
    // recovery even though the sequence ran to its end.
    EXPECT_TRUE(refused.requiresHostRecovery());
}

// Six frames at 12 fps last 6 * 1000 / 12 = 500 ms. That time is slept after the play call and
// recorded like an ordinary wait step; "hop" does not ask to wait and so adds no record.
TEST(DirectorSequenceExecution, WaitingForAnActionWaitsItsPlayingTimeWithinTheBudget) {
    const json steps =
        json::array({{{"type", "playAction"}, {"actionId", "wave"}, {"waitForCompletion", true}}, play("hop")});
    Harness whole(oneSequence(steps), {withFrames("wave", 6, 12), installed("hop")});
    const auto played = whole.run({Trigger::manual("go")});
    EXPECT_EQ(played.waits, (std::vector<DirectorPackWaitRecord>{{500}}));
    // Both actions are prepared before the first one plays, and released together once the
    // sequence is over.
    EXPECT_EQ(whole.host->events,
              (std::vector<std::string>{"prepare:wave,hop", "play:wave", "play:hop", "release:wave,hop"}));

    // Cut short by the budget: recorded as a wait that timed out; the next action is never played.
    Harness cut(oneSequence(steps), {withFrames("wave", 6, 12), installed("hop")}, 300);
    const auto timedOut = cut.run({Trigger::manual("go")});
    EXPECT_EQ(timedOut.status, Status::timedOut);
    EXPECT_EQ(timedOut.waits, (std::vector<DirectorPackWaitRecord>{{300}}));
    // The entry says "wait", not "playAction", because the action itself did start. What ran out
    // of budget was the waiting for it: 300 of its 500 ms.
    EXPECT_EQ(timedOut.skippedSteps, (std::vector<DirectorPackSkippedStep>{{"wait", "sequenceTimedOut"}}));
    EXPECT_EQ(cut.host->plays.size(), 1u);
}

// The time is frames * 1000 / fps, rounded up to a whole millisecond and then raised to at least
// 250. Seven frames at 12 fps give 583.33, hence 584; one frame gives 84, hence 250.
TEST(DirectorSequenceExecution, PlayingTimeComesFromLoadedFramesWithAFloorOf250) {
    struct Case {
        int frameCount;
        double fps;
        std::int64_t expectedMs;
    };
    for (const auto& c :
         {Case{6, 12, 500}, Case{12, 24, 500}, Case{1, 12, 250}, Case{7, 12, 584}, Case{90, 30, 3000}}) {
        EXPECT_EQ(directorRulePlaybackDurationMs(withFrames("wave", c.frameCount, c.fps)), c.expectedMs)
            << c.frameCount << " frames at " << c.fps;
    }
}

// These versions have no loaded frames, so the time comes from the file at manifestURL. A member
// that cannot be used is replaced on its own, and the other member still counts.
TEST(DirectorSequenceExecution, PlayingTimeFromTheManifestFileStandsInForUnusableMembers) {
    plovtern::testing::TempDirectory folder;
    struct Case {
        const char* manifest;  // nullptr: no file
        std::int64_t expectedMs;
    };
    // The numbers are chosen so that a wrong reading would show. A frameCount of 7.5 cut down to 7
    // would give 3500 ms at 2 fps, not 500, and an fps of "24" read as a number would give 1000,
    // not 2000. An fps of 0.5 is valid: 24 frames then last 48000 ms.
    const std::vector<Case> cases = {
        {R"({"frameCount": 6, "fps": 12})", 500},
        {R"({"frameCount": 12, "fps": 24.0})", 500},
        {R"({"frameCount": 7, "fps": 12})", 584},  // rounded up
        {R"({"frameCount": 1, "fps": 12})", 250},  // 84 ms, raised to the floor
        // An unusable frameCount counts as 1 frame, at 2 fps half a second.
        {R"({"frameCount": 7.5, "fps": 2})", 500},
        {R"({"frameCount": 0, "fps": 2})", 500},
        {R"({"frameCount": -4, "fps": 2})", 500},
        {R"({"frameCount": "6", "fps": 2})", 500},
        {R"({"frameCount": true, "fps": 2})", 500},
        {R"({"fps": 2})", 500},
        // An unusable fps counts as 12.
        {R"({"frameCount": 24, "fps": 0})", 2000},
        {R"({"frameCount": 24, "fps": -1})", 2000},
        {R"({"frameCount": 24, "fps": "24"})", 2000},
        {R"({"frameCount": 24, "fps": null})", 2000},
        {R"({"frameCount": 24, "fps": 0.5})", 48000},
        // Unreadable manifests.
        {R"([{"frameCount": 24, "fps": 1}])", 250},
        {R"({"frameCount": 24, "fps": 1)", 250},
        {"", 250},
        {nullptr, 250},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        auto action = installed("wave");
        // A separate folder for each case keeps a manifest written earlier from being found by the
        // case that has no file.
        action.manifestURL = folder / ("v" + std::to_string(index)) / "manifest.json";
        if (cases[index].manifest) plovtern::testing::writeFile(action.manifestURL, cases[index].manifest);
        EXPECT_EQ(directorRulePlaybackDurationMs(action), cases[index].expectedMs)
            << (cases[index].manifest ? cases[index].manifest : "(no file)");
    }
}

// MARK: - Random branches

TEST(DirectorSequenceExecution, BranchChoiceFollowsTheWeightsAndClampsTheSample) {
    const auto graph =
        oneSequence(json::array({{{"type", "random"},
                                  {"branches", json::array({{{"weight", 1}, {"steps", json::array({wait(1)})}},
                                                            {{"weight", 3}, {"steps", json::array({wait(2)})}}})}}}));
    // This is a reference into graph, which therefore has to stay alive as long as branches is
    // used. Going through the graph tests the weights as the runtime would see them.
    const auto& branches = std::get<DirectorRuleStep::Random>(graph.sequences[0].steps[0].value).branches;
    constexpr double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double sample;
        std::size_t index;
    };
    // The weights 1 and 3 add up to 4, so the first branch covers samples below 1/4: 0.2499 picks
    // index 0 and 0.25 picks index 1. Finite samples outside the range go to the nearest end, 7 to
    // the last branch and -0.5 to the first. Samples that are not finite count as the low end, so
    // even positive infinity picks index 0.
    for (const auto& c :
         {Case{0, 0}, Case{0.2499, 0}, Case{0.25, 1}, Case{0.9, 1}, Case{1.0, 1}, Case{7, 1}, Case{infinity, 0},
          Case{-infinity, 0}, Case{std::numeric_limits<double>::quiet_NaN(), 0}, Case{-0.5, 0}}) {
        EXPECT_EQ(DirectorPackRuleRuntime::selectRandomBranch(branches, [&] { return c.sample; }), c.index) << c.sample;
    }
    // A sample on the boundary of two equal branches takes the later one.
    auto even = branches;
    // With weights 1 and 1 the sample 0.5 lands at 1 of 2, exactly where the first branch ends. A
    // branch's upper edge is not part of it.
    even[1].weight = 1;
    EXPECT_EQ(DirectorPackRuleRuntime::selectRandomBranch(even, [] { return 0.5; }), 1u);
    // Counts the draws, to show that no sample is taken when there is nothing to choose between. A
    // needless draw would shift the samples that later random steps receive.
    int drawn = 0;
    const auto counting = [&] {
        ++drawn;
        return 0.5;
    };
    // Index 0 comes back for an empty list too, so the returned index alone does not prove that a
    // branch exists.
    EXPECT_EQ(DirectorPackRuleRuntime::selectRandomBranch({}, counting), 0u);
    auto weightless = branches;
    weightless[0].weight = 0;
    weightless[1].weight = 0;
    EXPECT_EQ(DirectorPackRuleRuntime::selectRandomBranch(weightless, counting), 0u);
    EXPECT_EQ(drawn, 0);
}

TEST(DirectorSequenceExecution, ABranchRunsInPlaceAndItsTimeoutEndsTheWholeSequence) {
    const json nested = {
        {"type", "random"},
        {"branches", json::array({{{"weight", 1}, {"steps", json::array({wait(100)})}},
                                  {{"weight", 1}, {"steps", json::array({wait(900), play("hop")})}}})}};
    const json outer = {
        {"type", "random"},
        {"branches", json::array({{{"weight", 1}, {"steps", json::array({play("wave"), nested, play("wave")})}},
                                  {{"weight", 1}, {"steps", json::array({wait(5)})}}})}};
    Harness harness(oneSequence(json::array({outer, play("hop")})), {installed("wave"), installed("hop")}, 500);
    // Samples are used in the order the random steps are reached. 0.1 picks the outer step's first
    // branch, and 0.9 picks the second branch of the step nested inside it. The selections are
    // recorded in the same order.
    harness.samples.samples = {0.1, 0.9};
    const auto result = harness.run({Trigger::manual("go")});
    EXPECT_EQ(result.randomBranches, (std::vector<DirectorPackRandomBranchSelection>{{0}, {1}}));
    EXPECT_EQ(result.status, Status::timedOut);
    // Playing "wave" without waiting takes no time on the clock, so the nested wait of 900 ms
    // starts with the whole 500 ms budget and uses it up.
    EXPECT_EQ(result.waits, (std::vector<DirectorPackWaitRecord>{{500}}));
    EXPECT_EQ(result.skippedSteps, (std::vector<DirectorPackSkippedStep>{{"wait", "sequenceTimedOut"}}));
    // Only the first "wave" played: neither the rest of the branches nor the step after the random step ran.
    EXPECT_EQ(harness.host->events, (std::vector<std::string>{"prepare:wave,hop", "play:wave", "release:wave,hop"}));
}

// MARK: - Cooldowns

TEST(DirectorSequenceExecution, SetCooldownReplacesEvenALaterDateAndRecordsIt) {
    Harness harness(
        oneSequence(json::array({wait(2000), {{"type", "setCooldown"}, {"key", "k"}, {"durationMs", 600}}})));
    // Puts the key on cooldown until at(600000), far later than the step will ask for. If the
    // later of the two dates were kept, the step would have no effect.
    harness.state->setCooldown("k", 600000, at(0));
    const auto result = harness.run({Trigger::manual("go")});
    // The cooldown counts from the moment the step runs, not from the start of the sequence: 2000
    // ms of waiting plus 600 gives at(2600).
    EXPECT_EQ(result.cooldownsSet, (std::vector<DirectorPackCooldownMutation>{{"k", 600, at(2600)}}));
    EXPECT_EQ(harness.state->cooldownUntil("k"), at(2600));
}

// MARK: - Capabilities

struct CapabilityCase {
    json step;
    std::int64_t budgetMs;
    // True when the request is expected to reach the host; false when the step must time out
    // before anything is sent.
    bool sent;
};

// A capability that has to fit its duration is checked before it is sent, and an exact fit passes:
// moveTo with 300 ms is refused at 299 and sent at 300. A screen effect is held to its duration
// only when it waits for completion and gives one.
TEST(DirectorSequenceExecution, TimedCapabilitiesNeedTheirDurationFromTheBudgetOthersAnyBudget) {
    const json moveTo = {
        {"type", "moveTo"}, {"target", {{"type", "point"}, {"x", 10}, {"y", 20}}}, {"durationMs", 300}};
    const json effect = {{"type", "playScreenEffect"}, {"effectId", "sparkle"}, {"durationMs", 900}};
    const std::vector<CapabilityCase> cases = {
        {{{"type", "moveBy"}, {"dx", 5}, {"dy", 0}, {"durationMs", 800}}, 500, false},
        {{{"type", "moveBy"}, {"dx", 5}, {"dy", 0}, {"durationMs", 800}}, 800, true},
        {moveTo, 299, false},
        {moveTo, 300, true},
        {{{"type", "scaleTo"}, {"scale", 2}, {"durationMs", 300}}, 299, false},
        {{{"type", "rotateTo"}, {"degrees", 90}, {"durationMs", 300}}, 299, false},
        {{{"type", "setOpacity"}, {"opacity", 0.5}, {"durationMs", 300}}, 299, false},
        {{{"type", "setOpacity"}, {"opacity", 0.5}, {"durationMs", 300}}, 300, true},
        {with(effect, {{"waitForCompletion", false}}), 100, true},
        {with(effect, {{"waitForCompletion", true}}), 100, false},
        {with(effect, {{"waitForCompletion", true}}), 900, true},
        {{{"type", "playScreenEffect"}, {"effectId", "sparkle"}, {"waitForCompletion", true}}, 1, true},
        {{{"type", "faceMouse"}}, 1, true},
        {{{"type", "faceCrossScreenTarget"}, {"screen", "next"}}, 1, true},
        // A timeline is held to the budget by its own length; one the pack lacks is the host's to refuse.
        {{{"type", "playTimeline"}, {"timelineId", "spin"}}, 1199, false},
        {{{"type", "playTimeline"}, {"timelineId", "spin"}}, 1200, true},
        {{{"type", "playTimeline"}, {"timelineId", "unknown"}}, 1, true},
    };
    for (const auto& c : cases) {
        const std::string type = c.step["type"];
        Harness harness(oneSequence(json::array({c.step, wait(1)})), {}, c.budgetMs);
        // The pack knows one timeline, "spin", of 1200 ms. The step carries no duration, so the
        // limit between 1199 and 1200 can only come from this table. "unknown" has no length to
        // check and is sent even with 1 ms left.
        auto timelines = std::make_shared<DirectorMotionTimelines>();
        timelines->schemaVersion = "director-motion.v1";
        timelines->timelines.push_back(DirectorMotionTimeline{"spin", 1200, {}});
        harness.runtime.motionTimelines = timelines;
        const auto result = harness.run({Trigger::manual("go")});
        const auto kind = *directorPackHostCapabilityKindFromString(type);
        if (c.sent) {
            // An assertion that stops the test, because the next line reads element 0.
            ASSERT_EQ(harness.capabilities->requests.size(), 1u) << c.step.dump();
            const auto& request = harness.capabilities->requests[0];
            EXPECT_EQ(request.entrypointId, "go");
            EXPECT_EQ(request.sequenceId, "seq");
            EXPECT_EQ(request.capability, kind);
            EXPECT_EQ(request.payload.kind(), kind);
            // The host receives the step's whole JSON object, "type" included, next to the typed
            // payload.
            EXPECT_EQ(request.rawPayload, *JSONValue::fromAny(c.step)->object());
            // The capability is the first step and no time has passed, so what remains is the full
            // budget.
            EXPECT_EQ(request.remainingSequenceDurationMs, c.budgetMs);
            EXPECT_EQ(result.hostCapabilities, (std::vector<DirectorPackHostCapabilityExecutionRecord>{
                                                   {kind, CapabilityStatus::accepted, std::nullopt, c.budgetMs}}))
                << c.step.dump();
        } else {
            EXPECT_TRUE(harness.capabilities->requests.empty()) << c.step.dump();
            EXPECT_TRUE(result.hostCapabilities.empty());
            EXPECT_EQ(result.status, Status::timedOut) << c.step.dump();
            EXPECT_EQ(result.recovery, timedOutRecovery);
            EXPECT_EQ(result.skippedSteps, (std::vector<DirectorPackSkippedStep>{{type, "sequenceTimedOut"}}))
                << c.step.dump();
            EXPECT_TRUE(result.waits.empty()) << "the step after a timed-out capability must not run";
        }
    }
}

TEST(DirectorSequenceExecution, CapabilityAnswersAreRecordedAndOnlyRejectionsAreSkippedSteps) {
    Harness harness(oneSequence(json::array({
        {{"type", "faceMouse"}},
        {{"type", "moveBy"}, {"dx", 5}, {"dy", 0}, {"durationMs", 100}},
        {{"type", "scaleTo"}, {"scale", 2}, {"durationMs", 100}},
        {{"type", "playTimeline"}, {"timelineId", "gone"}},
        wait(1),
    })));
    // Three answers are scripted; scaleTo has none and is accepted by default. The two rejections
    // differ in whether the host gives a reason.
    harness.capabilities->answers[Kind::faceMouse] = {CapabilityStatus::noOp, "petWindowUnavailable", std::nullopt};
    harness.capabilities->answers[Kind::moveBy] = {CapabilityStatus::rejected, std::nullopt, std::nullopt};
    harness.capabilities->answers[Kind::playTimeline] = {CapabilityStatus::rejected, "timelineMissing", JSONValue("x")};
    // Each call moves the clock on by 100 ms, so the budget noted for successive calls falls in
    // steps: 30000, 29900, 29800, 29700. It is the budget before the call, not after it.
    harness.capabilities->takesMs = 100;
    const auto result = harness.run({Trigger::manual("go")});
    EXPECT_EQ(result.status, Status::completed);
    EXPECT_EQ(result.hostCapabilities, (std::vector<DirectorPackHostCapabilityExecutionRecord>{
                                           {Kind::faceMouse, CapabilityStatus::noOp, "petWindowUnavailable", 30000},
                                           {Kind::moveBy, CapabilityStatus::rejected, std::nullopt, 29900},
                                           {Kind::scaleTo, CapabilityStatus::accepted, std::nullopt, 29800},
                                           {Kind::playTimeline, CapabilityStatus::rejected, "timelineMissing", 29700},
                                       }));
    // A rejection without a reason gets "hostCapabilityRejected", while a reason given by the host
    // is passed on. The noOp for faceMouse has a reason too, but it is an answer and not a skipped
    // step.
    EXPECT_EQ(result.skippedSteps, (std::vector<DirectorPackSkippedStep>{{"moveBy", "hostCapabilityRejected"},
                                                                         {"playTimeline", "timelineMissing"}}));
    EXPECT_EQ(result.waits, (std::vector<DirectorPackWaitRecord>{{1}}));
    EXPECT_TRUE(result.requiresHostRecovery());
}

TEST(DirectorSequenceExecution, ACapabilityThatUsesUpTheBudgetTimesOutTheNextStepByItsOwnName) {
    Harness harness(oneSequence(json::array({{{"type", "moveBy"}, {"dx", 5}, {"dy", 0}, {"durationMs", 400}},
                                             {{"type", "setCooldown"}, {"key", "k"}, {"durationMs", 50}}})),
                    {}, 400);
    // The call takes exactly the 400 ms there are. The move fits and keeps its record, and the
    // timeout falls on the cooldown step, although setting a cooldown takes no time itself.
    harness.capabilities->takesMs = 400;
    const auto result = harness.run({Trigger::manual("go")});
    EXPECT_EQ(result.hostCapabilities.size(), 1u);
    EXPECT_EQ(result.status, Status::timedOut);
    EXPECT_EQ(result.skippedSteps, (std::vector<DirectorPackSkippedStep>{{"setCooldown", "sequenceTimedOut"}}));
    EXPECT_TRUE(result.cooldownsSet.empty());
    // The runtime's shared state must be untouched as well, not just the list in the result.
    EXPECT_FALSE(harness.state->cooldownUntil("k"));
}

// The context starts at at(1000) with 500 ms. Elapsed time is rounded to whole milliseconds before
// it is subtracted: 200.4 counts as 200 and leaves 300, 200.5 counts as 201 and leaves 299. A
// clock reading before the start counts as no time elapsed, so the remainder stays at 500 and does
// not grow to 1500.
TEST(DirectorSequenceExecutionContext, TheRemainderNeverCountsAClockThatReadsEarlier) {
    const DirectorPackSequenceExecutionContext context{at(1000), 500};
    struct Case {
        double nowMs;
        std::int64_t raw;
        std::int64_t remaining;
    };
    for (const auto& c : {Case{1000, 500, 500}, Case{0, 500, 500}, Case{1200.4, 300, 300}, Case{1200.5, 299, 299},
                          Case{1500, 0, 0}, Case{1700, -200, 0}}) {
        // The raw value may go below zero and shows by how much the budget was overrun, -200 at
        // 1700. The plain remainder stops at 0.
        EXPECT_EQ(context.rawRemainingDurationMs(at(c.nowMs)), c.raw) << c.nowMs;
        EXPECT_EQ(context.remainingDurationMs(at(c.nowMs)), c.remaining) << c.nowMs;
    }
}

}  // namespace
