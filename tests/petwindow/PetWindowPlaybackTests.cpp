/*
 * Exercises how the pet window controller plays, previews, remembers and drops action frame
 * sequences, and how the sequence helpers build and order them. A fixture makes a controller from
 * a harness; each test loads a runtime index or hands over an install result, moves the harness
 * clock, and then reads the visible action, the shown frame, the return loop or the prepared
 * sequence cache. Timing is checked with a clock the tests advance, so expected frames and endings
 * follow from eight frames a second. Internal state that the public interface does not offer is
 * read and set through the test access alias. Table tests build a fresh controller for each row,
 * because playback, return loop and preview state would otherwise carry over.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "animation/ActionFrameSequenceLoader.hpp"
#include "petwindow/PetActionSequences.hpp"
#include "petwindow/PetWindowTesting.hpp"
#include "platform/async/Spawn.hpp"
#include "support/CapturedLog.hpp"
#include "support/NonFiniteNumbers.hpp"

using namespace plovtern;
using namespace plovtern::testing;
using Access = PetWindowControllerTestAccess;
using Action = InstalledFrames::Action;
namespace fs = std::filesystem;

namespace {

// Eight frames a second: a four-frame action runs for half a second.
const Action idle{"idle_breathe", 4, "loop"};
// The values are the action id, the number of frames and the manifest's loop type. Dance and spin
// are two loops other than the idle one, needed where a test must tell the first such loop from
// the second.
const Action dance{"dance_loop", 4, "loop"};
const Action spin{"spin_loop", 4, "loop"};
const Action wave{"tap_head", 4, "oneshot"};
// Unlike tap_head, this one-shot stays on its last frame by design, which makes it the subject for
// minimum durations.
const Action pose{"pose_hold", 4, "oneshot_to_hold"};

// A pet window with idle, dance, spin, wave and pose installed, its runtime not loaded yet.
struct PlaybackTest : ::testing::Test {
    PetWindowHarness harness;
    std::shared_ptr<PetWindowController> controller;
    // Ids from onRuntimePlaybackFinished in the order they were reported. A new controller does
    // not empty it, so a test that rebuilds the controller and checks this list must clear it
    // first.
    std::vector<std::string> finished;

    void SetUp() override { makeController(harness.policy); }

    // Replaces the fixture's controller. The finish callback belongs to one controller, so it has
    // to be attached again each time; without that, a rebuilt controller would finish actions and
    // the list would stay empty.
    void makeController(const DesktopPolicyProvider& policy) {
        controller = harness.makeController("pet_test", policy);
        controller->onRuntimePlaybackFinished = [this](const std::string& actionId) { finished.push_back(actionId); };
    }
    // Installs the five actions and describes them as one runtime. It may be called more than once
    // in a test: the loading test compares a second call with the loaded index and relies on the
    // two being equal.
    InstalledPetRuntimeIndex index() { return harness.frames.index("pet_test", {idle, dance, spin, wave, pose}); }
    // Loads the runtime with the idle loop showing.
    void loadPlayingIdle() {
        // The flags ask for the initial action to be played and switch the fallback off. Tests
        // that need the idle loop remembered but not playing pass false for both instead.
        controller->loadInstalledRuntimeIndex(index(), true, false);
        harness.settle();
    }
    // Installs the action's frames and returns the install result a play or preview call takes.
    // With no channel given the action plays on the base; other playback fields are left for the
    // test to set on the returned value.
    ActionVersionInstallResult result(const Action& action, std::optional<std::string> channel = std::nullopt) {
        auto result = harness.frames.install(action);
        result.playbackChannel = std::move(channel);
        return result;
    }
    std::optional<std::string> visible() const { return controller->framePlayer().visibleActionId(); }
    // Reduces the remembered loop to its id so it can be compared with a plain string; an empty
    // optional means that no loop is remembered.
    std::optional<std::string> returnLoop() const {
        const auto& loop = controller->returnLoopSequence();
        return loop ? std::optional<std::string>(loop->actionId) : std::nullopt;
    }
    // Counter used to see whether a call touched the preview state: unchanged after a refused or
    // failed call, greater after an unload or a switch to the director's mode.
    std::int64_t token() const { return Access::previewActionGeneration(*controller); }
};

TEST_F(PlaybackTest, LoadingShowsTheWindowAndPlaysTheInitialAction) {
    EXPECT_FALSE(harness.panelState(*controller).visible);

    loadPlayingIdle();

    EXPECT_TRUE(harness.panelState(*controller).visible);
    EXPECT_EQ(controller->runtimeIndex(), index());
    EXPECT_EQ(visible(), "idle_breathe");
    EXPECT_EQ(returnLoop(), "idle_breathe");
    // Frame numbers start at 1.
    EXPECT_EQ(harness.shown(*controller), (ShownFrame{harness.frames.tagOf("idle_breathe"), 1}));
    // A quarter of a second at eight frames a second is two steps, so frame 1 becomes frame 3.
    harness.advanceBy(0.25);
    EXPECT_EQ(harness.shown(*controller), (ShownFrame{harness.frames.tagOf("idle_breathe"), 3}));
}

TEST_F(PlaybackTest, LoadingAHiddenPetKeepsItsWindowOut) {
    // Set before loading, so the test shows that hiding affects only the window: the idle action
    // still becomes the visible one in the player.
    controller->setPetWindowHidden(true, WindowHiddenReason::user);

    loadPlayingIdle();

    EXPECT_FALSE(harness.panelState(*controller).visible);
    EXPECT_EQ(visible(), "idle_breathe");
}

TEST_F(PlaybackTest, TheInitialActionFallbackFillsOnlyAnIdleBaseAndNeverForces) {
    struct Row {
        const char* name;
        bool playInitialAction;
        bool allowFallback;
        std::optional<std::string> before;  // "base:<id>" or "reaction:<id>", non-interruptible at priority 5
        std::optional<std::string> expectedVisible;
    };
    // The priority and the interruptible flag make the earlier playback refuse an unforced
    // newcomer. Only the last row therefore replaces a reaction, which proves that the initial
    // action is forced while the fallback is not.
    const std::vector<Row> rows{
        {"fallback on an empty player", false, true, std::nullopt, "idle_breathe"},
        {"fallback leaves a base playback", false, true, "base:dance_loop", "dance_loop"},
        {"fallback is not forced over a reaction", false, true, "reaction:dance_loop", "dance_loop"},
        {"neither", false, false, std::nullopt, std::nullopt},
        {"initial action is forced", true, false, "reaction:dance_loop", "idle_breathe"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        makeController(harness.policy);
        if (row.before) {
            const bool reaction = row.before->starts_with("reaction:");
            auto before = result(dance, reaction ? "reaction" : "base");
            before.playbackPriority = 5;
            before.playbackInterruptible = false;
            // The first flag forces the play and the second, false here, keeps dance_loop from
            // being remembered. The return loop checked below can then come only from loading the
            // index.
            ASSERT_TRUE(controller->playInstalledActionVersion(before, true, false));
        }

        controller->loadInstalledRuntimeIndex(index(), row.playInitialAction, row.allowFallback);
        harness.settle();

        EXPECT_EQ(visible(), row.expectedVisible);
        // Remembered whether or not it plays.
        EXPECT_EQ(returnLoop(), "idle_breathe");
    }
}

TEST_F(PlaybackTest, AnActionOfTheLoadedRuntimeIsNotCachedAndAnotherIsLoadedFromDiskOnce) {
    loadPlayingIdle();

    EXPECT_TRUE(controller->playInstalledActionVersion(result(dance), true, false));
    // The loaded index already holds the dance frames, so nothing needs to enter the prepared
    // cache.
    EXPECT_EQ(Access::preparedFrameSequenceCount(*controller), 0u);

    // Not in the index: loaded once, then answered from memory even when the folder is gone.
    const auto other = harness.frames.install(Action{"other_loop", 3, "loop"});
    EXPECT_TRUE(controller->playInstalledActionVersion(other, true, false));
    EXPECT_EQ(Access::preparedFrameSequenceCount(*controller), 1u);
    // Taken while the folder still exists, to be compared with the answer given after the folder
    // is removed.
    const auto first = Access::frameSequence(*controller, other);
    harness.settle();
    fs::remove_all(other.actionVersionDirectory);

    EXPECT_TRUE(controller->playInstalledActionVersion(other, true, false));
    EXPECT_EQ(Access::preparedFrameSequenceCount(*controller), 1u);
    EXPECT_EQ(Access::frameSequence(*controller, other), first);
    EXPECT_EQ(first.frameURLs.size(), 3u);
}

TEST_F(PlaybackTest, APreparedSequenceIsUsedOnlyWhenItIsTheResultsVersion) {
    // No runtime is loaded here, so the sequence is read from disk and also lands in the prepared
    // cache. The next line empties that cache, otherwise it could answer in place of the handed
    // sequence.
    const auto prepared = Access::frameSequence(*controller, result(dance));
    controller->replacePreparedFrameSequences({});
    struct Row {
        const char* name;
        std::string versionId;
        std::string directoryPath;
        bool used;
    };
    // Both the version id and the folder path must match. The path is compared as text: a trailing
    // separator names the same folder, yet the handed sequence is turned down and the frames are
    // read from disk.
    const std::vector<Row> rows{
        {"same version and folder", prepared.actionVersionId, prepared.actionVersionDirectoryPath, true},
        {"same folder written with a trailing separator", prepared.actionVersionId,
         prepared.actionVersionDirectoryPath + "/", false},
        {"another version", "v2", prepared.actionVersionDirectoryPath, false},
        {"another folder", prepared.actionVersionId, "/elsewhere/dance_loop/v1", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Drops what the previous row cached, so each row starts with only the handed sequence and
        // the disk to choose from.
        controller->replacePreparedFrameSequences({});
        auto handed = prepared;
        handed.actionVersionId = row.versionId;
        handed.actionVersionDirectoryPath = row.directoryPath;
        handed.frameURLs.pop_back();  // tells the handed sequence from one loaded from disk
        auto withPrepared = result(dance);
        withPrepared.preparedFrameSequence = handed;

        const auto sequence = Access::frameSequence(*controller, withPrepared);

        // Three frames mean the shortened handed sequence was used, four mean the frames came from
        // disk.
        EXPECT_EQ(sequence.frameURLs.size(), row.used ? 3u : 4u);
        EXPECT_EQ(sequence.actionVersionDirectoryPath, prepared.actionVersionDirectoryPath);
        // Whichever source wins, its sequence is kept in the prepared cache, and a rejected one is
        // not kept beside it.
        EXPECT_EQ(Access::preparedFrameSequenceCount(*controller), 1u);
    }
}

TEST_F(PlaybackTest, ReplacingPreparedSequencesKeepsTheLaterOfTwoWithOneKey) {
    auto first = Access::frameSequence(*controller, result(dance));
    auto second = first;
    // The two dance sequences now differ only in frame count, four against two, which leaves their
    // key the same and still shows which one survived.
    second.frameURLs.resize(2);
    const auto spinSequence = Access::frameSequence(*controller, result(spin));

    controller->replacePreparedFrameSequences({first, spinSequence, second});

    // Three sequences went in, but the two for dance share one entry, leaving dance and spin.
    EXPECT_EQ(Access::preparedFrameSequenceCount(*controller), 2u);
    fs::remove_all(first.actionVersionDirectory);
    EXPECT_EQ(Access::frameSequence(*controller, result(dance)).frameURLs.size(), 2u);
}

TEST_F(PlaybackTest, UnreadableFramesAreLoggedAndNothingPlays) {
    loadPlayingIdle();
    auto missing = result(dance);
    // The id must be absent from the loaded index; under its own id the action would belong to the
    // loaded runtime and need no disk read.
    missing.actionId = "missing";
    missing.actionVersionDirectory = harness.folder / "nowhere" / "v1";
    const auto before = token();
    // Created after loading, so that it holds only the lines of the two failing calls below, one
    // for playing and one for previewing.
    CapturedLog log;

    EXPECT_FALSE(controller->playInstalledActionVersion(missing, true, true));
    EXPECT_FALSE(controller->previewInstalledActionVersion(missing, 1));

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Plovtern failed to load action frames: cache_manifest_missing: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Plovtern failed to preview action frames: cache_manifest_missing: "))
        << lines[1];
    EXPECT_EQ(visible(), "idle_breathe");
    // A preview that cannot read its frames fails before it moves the counter on, so whatever was
    // showing is left undisturbed.
    EXPECT_EQ(token(), before);
}

TEST_F(PlaybackTest, AOneShotReturnsToTheRememberedIdleLoopButTheIdleLoopsOwnFinishDoesNot) {
    std::vector<std::string> asked;
    // Records each question as well as answering yes, which lets the test tell a finish that was
    // asked about from one that was not.
    controller->shouldRestoreReturnLoopAfterPlaybackFinished = [&](const std::string& actionId) {
        asked.push_back(actionId);
        return true;
    };
    loadPlayingIdle();

    ASSERT_TRUE(controller->playInstalledActionVersion(result(wave), true, true));
    // The four frames last 0.5 seconds, so at 0.75 the one-shot has ended and the idle loop is
    // back.
    harness.advanceBy(0.75);

    EXPECT_EQ(finished, std::vector<std::string>{"tap_head"});
    EXPECT_EQ(asked, std::vector<std::string>{"tap_head"});
    EXPECT_EQ(visible(), "idle_breathe");
    EXPECT_EQ(harness.shown(*controller).tag, harness.frames.tagOf("idle_breathe"));

    // An idle loop with a duration finishes like anything else; it is not started again.
    auto timedIdle = result(idle);
    // Without a duration a loop would not finish. This one ends at 0.3 seconds, inside the first
    // 0.5 second step below.
    timedIdle.playbackDurationSeconds = 0.3;
    ASSERT_TRUE(controller->playInstalledActionVersion(timedIdle, true, true));
    harness.advanceBy(0.5);
    const auto stopped = harness.shown(*controller);
    harness.advanceBy(0.5);

    EXPECT_EQ(finished, (std::vector<std::string>{"tap_head", "idle_breathe"}));
    // The list has not grown: for the idle loop's own finish the owner is told, but not asked
    // about restoring.
    EXPECT_EQ(asked, std::vector<std::string>{"tap_head"});
    EXPECT_EQ(harness.shown(*controller), stopped);
}

TEST_F(PlaybackTest, TheOwnerMayKeepTheReturnLoopFromComingBack) {
    controller->shouldRestoreReturnLoopAfterPlaybackFinished = [](const std::string&) { return false; };
    loadPlayingIdle();

    ASSERT_TRUE(controller->playInstalledActionVersion(result(wave), true, true));
    harness.advanceBy(1);

    EXPECT_EQ(finished, std::vector<std::string>{"tap_head"});
    // With the return loop held back, the one-shot stays on its fourth and last frame, and its
    // finish is still reported.
    EXPECT_EQ(harness.shown(*controller), (ShownFrame{harness.frames.tagOf("tap_head"), 4}));
}

TEST_F(PlaybackTest, TheIdleLoopAlwaysBecomesTheReturnLoopAndOtherLoopsOnlyFillTheGap) {
    // One call to play: the action, its channel, and whether the caller asks for it to be
    // remembered as the return loop.
    struct Play {
        Action action;
        std::optional<std::string> channel;
        bool remembers;
    };
    struct Row {
        const char* name;
        std::vector<Play> plays;
        std::optional<std::string> expected;
    };
    // The first two rows give idle_breathe in either order, because the idle loop replaces
    // whatever is remembered. The third keeps dance_loop, because another loop is taken only while
    // nothing is remembered. One-shots, reactions and plays that do not ask leave the memory
    // empty.
    const std::vector<Row> rows{
        {"another loop after the idle loop", {{idle, {}, true}, {dance, {}, true}}, "idle_breathe"},
        {"the idle loop after another loop", {{dance, {}, true}, {idle, {}, true}}, "idle_breathe"},
        {"a second other loop", {{dance, {}, true}, {spin, {}, true}}, "dance_loop"},
        {"one-shots are not loops", {{wave, {}, true}, {pose, {}, true}}, std::nullopt},
        {"not asked to remember", {{dance, {}, false}}, std::nullopt},
        {"reaction channel", {{dance, "reaction", true}}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts with no remembered loop; a loop left over from the row before would already fill
        // the gap.
        makeController(harness.policy);
        for (const auto& play : row.plays) {
            ASSERT_TRUE(controller->playInstalledActionVersion(result(play.action, play.channel), true, play.remembers));
        }
        EXPECT_EQ(returnLoop(), row.expected);
    }
    // The requested loop type counts before the manifest's.
    makeController(harness.policy);
    auto asLoop = result(wave);
    // The manifest of tap_head says oneshot. The type on the result overrides it, so the action
    // counts as a loop and fills the empty memory.
    asLoop.playbackLoopType = "loop";
    ASSERT_TRUE(controller->playInstalledActionVersion(asLoop, true, true));
    EXPECT_EQ(returnLoop(), "tap_head");
}

TEST_F(PlaybackTest, AReactionFinishIsReportedButNeverBringsTheReturnLoopBack) {
    // Remembers the idle loop without playing it. That leaves dance_loop free to be the base while
    // a different action is the return loop, which the final check needs.
    controller->loadInstalledRuntimeIndex(index(), false, false);
    ASSERT_EQ(returnLoop(), "idle_breathe");
    ASSERT_TRUE(controller->playInstalledActionVersion(result(dance), true, false));

    ASSERT_TRUE(controller->playInstalledActionVersion(result(wave, "reaction"), true, false));
    harness.advanceBy(1);

    EXPECT_EQ(finished, std::vector<std::string>{"tap_head"});
    // Had the reaction's end brought back the return loop, idle_breathe would be visible. The base
    // that was covered shows instead.
    EXPECT_EQ(visible(), "dance_loop");
}

TEST_F(PlaybackTest, OnlyTheExactReactionChannelNamePlaysOverTheBase) {
    struct Row {
        std::optional<std::string> channel;
        bool reaction;
    };
    // The channel name is case-sensitive: "Reaction" is treated like "base" or no channel at all,
    // and so replaces the dance instead of covering it.
    const std::vector<Row> rows{{"reaction", true}, {"Reaction", false}, {"base", false}, {std::nullopt, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.channel.value_or("none"));
        makeController(harness.policy);
        // Not remembered, so there is no return loop that could replace a finished base one-shot
        // and blur the difference between the rows.
        ASSERT_TRUE(controller->playInstalledActionVersion(result(dance), true, false));
        ASSERT_TRUE(controller->playInstalledActionVersion(result(wave, row.channel), true, false));
        harness.advanceBy(1);
        // A reaction uncovers the base when it ends; a base one-shot stays on its last frame.
        EXPECT_EQ(visible(), row.reaction ? "dance_loop" : "tap_head");
    }
}

TEST_F(PlaybackTest, DurationsCountOnlyWhenFiniteAndPositive) {
    struct Row {
        const char* name;
        // Keeps an action from finishing before this many seconds, while the duration below ends
        // it outright and wins when the two disagree.
        std::optional<double> minimum;
        std::optional<double> duration;
        bool finishedByOneSecond;
    };
    // pose holds its last frame: it finishes once its frames ran out, unless a minimum holds it longer.
    const std::vector<Row> rows{
        {"none", std::nullopt, std::nullopt, true},
        {"minimum 0", 0.0, std::nullopt, true},
        {"minimum -1", -1.0, std::nullopt, true},
        {"minimum infinite", infinity, std::nullopt, true},
        {"minimum NaN", notANumber, std::nullopt, true},
        {"minimum 2", 2.0, std::nullopt, false},
        {"minimum 2 cut by a duration of 0.5", 2.0, 0.5, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        makeController(harness.policy);
        // The list belongs to the fixture, not the controller, so a finish from the previous row
        // would still be in it.
        finished.clear();
        auto held = result(pose);
        held.playbackMinimumDurationSeconds = row.minimum;
        held.playbackDurationSeconds = row.duration;
        ASSERT_TRUE(controller->playInstalledActionVersion(held, true, false));

        // The pose's frames run out at 0.5 seconds. At one second it has finished, unless the
        // minimum of 2 still holds it; a duration of 0.5 ends even that one in time.
        harness.advanceBy(1);

        EXPECT_EQ(finished == std::vector<std::string>{"pose_hold"}, row.finishedByOneSecond);
    }
    // A loop ends only by its duration; one that is not positive would end it at the first tick.
    for (const double duration : {0.0, -1.0, infinity, notANumber}) {
        SCOPED_TRACE(duration);
        makeController(harness.policy);
        finished.clear();
        auto loop = result(dance);
        loop.playbackDurationSeconds = duration;
        ASSERT_TRUE(controller->playInstalledActionVersion(loop, true, false));
        harness.advanceBy(1);
        // Each of these durations is ignored, so the loop runs on as if none had been given.
        EXPECT_TRUE(finished.empty());
    }
}

TEST_F(PlaybackTest, APreviewLastsAtLeastThePolicysMinimumThenUncoversTheBase) {
    // Works on a copy, so the harness policy used by SetUp keeps its own values.
    auto policy = harness.policy;
    policy.policy.motion.windowMotion.previewMinimumDurationSeconds = 0.5;
    makeController(policy);
    loadPlayingIdle();

    EXPECT_TRUE(controller->previewInstalledActionVersion(result(dance), 0.1));
    // The requested 0.1 seconds is raised to the minimum of 0.5. The preview is thus still showing
    // at 0.45 and gone at 0.55.
    harness.advanceBy(0.45);
    EXPECT_EQ(visible(), "dance_loop");
    EXPECT_EQ(harness.shown(*controller).tag, harness.frames.tagOf("dance_loop"));

    harness.advanceBy(0.1);
    EXPECT_EQ(visible(), "idle_breathe");
    EXPECT_EQ(harness.shown(*controller).tag, harness.frames.tagOf("idle_breathe"));
}

TEST_F(PlaybackTest, APreviewsHoldIsCappedByTheMaximumWhichWinsOverTheMinimum) {
    struct Row {
        const char* name;
        double minimum;
        double maximum;
        double requested;
        double hold;
    };
    // The request is raised to the minimum first and cut to the maximum last. With crossed bounds,
    // 1 becomes 2 and then 0.8. A NaN request counts for nothing and leaves the minimum, 0.7.
    const std::vector<Row> rows{
        {"within", 0.1, 3, 1, 1},
        {"capped", 0.1, 0.6, 2, 0.6},
        {"crossed bounds", 2, 0.8, 1, 0.8},
        {"NaN duration", 0.7, 3, notANumber, 0.7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto policy = harness.policy;
        policy.policy.motion.windowMotion.previewMinimumDurationSeconds = row.minimum;
        policy.policy.motion.windowMotion.previewMaximumDurationSeconds = row.maximum;
        makeController(policy);
        loadPlayingIdle();

        controller->previewInstalledActionVersion(result(dance), row.requested);
        // Looks 0.05 seconds before and after the expected end; for a hold of 0.6 that is at 0.55
        // and 0.65.
        harness.advanceBy(row.hold - 0.05);
        EXPECT_EQ(visible(), "dance_loop");
        harness.advanceBy(0.1);
        EXPECT_EQ(visible(), "idle_breathe");
    }
}

TEST_F(PlaybackTest, APlayDuringAPreviewLeavesThatPlayRunningPastThePreviewsEnd) {
    loadPlayingIdle();

    controller->previewInstalledActionVersion(result(dance), 0.5);
    harness.advanceBy(0.2);
    // This loop has no duration, so nothing of its own ends it. Were the preview's end at 0.5
    // seconds still in force, it would take the loop away before the check at 1.2.
    ASSERT_TRUE(controller->playInstalledActionVersion(result(spin, "reaction"), true, false));
    harness.advanceBy(1);

    EXPECT_EQ(visible(), "spin_loop");
}

TEST_F(PlaybackTest, ARefusedPlayDoesNotKeepAPreviewOnScreen) {
    loadPlayingIdle();
    controller->previewInstalledActionVersion(result(dance), 0.5);
    harness.advanceBy(0.2);
    const auto previewToken = token();

    auto lower = result(spin, "reaction");
    // The low priority matters only because the call below does not force; a forced play would go
    // through regardless.
    lower.playbackPriority = -1;
    lower.playbackInterruptible = false;
    EXPECT_FALSE(controller->playInstalledActionVersion(lower, false, false));
    // The refused play must leave the counter alone, because the preview still has to end on time:
    // 0.2 plus 0.4 seconds is past its 0.5.
    EXPECT_EQ(token(), previewToken);
    EXPECT_EQ(visible(), "dance_loop");

    harness.advanceBy(0.4);
    EXPECT_EQ(visible(), "idle_breathe");
}

TEST_F(PlaybackTest, APreviewWaitsWhileThePetIsBusyOrMayNotBeDisturbed) {
    struct Row {
        const char* name;
        std::function<void(PetWindowController&)> arrange;
    };
    // Each row switches on one state alone, so every one of them is shown to block a preview by
    // itself.
    const std::vector<Row> rows{
        {"do not disturb", [](PetWindowController& c) { c.setDoNotDisturbEnabled(true); }},
        {"window motion", [](PetWindowController& c) { Access::setWindowMotionActive(c, true); }},
        {"user drag", [](PetWindowController& c) { Access::setUserDraggingWindow(c, true); }},
        {"drop recovery pending", [](PetWindowController& c) { Access::setPendingDropRecoveryGeneration(c, 1); }},
        {"edge peek session", [](PetWindowController& c) { Access::setEdgePeekSession(c, EdgePeekSession{}); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        makeController(harness.policy);
        loadPlayingIdle();
        // Arranged after loading, so the idle loop is already playing and only the preview meets
        // the blocking state.
        row.arrange(*controller);
        const auto before = token();

        EXPECT_FALSE(controller->previewInstalledActionVersion(result(dance), 1));
        harness.settle();

        EXPECT_EQ(visible(), "idle_breathe");
        EXPECT_EQ(token(), before);
    }
}

TEST_F(PlaybackTest, UnloadingStopsEverythingAndHidesTheWindow) {
    loadPlayingIdle();
    // This action is outside the index and so leaves one entry in the prepared cache, which the
    // last check expects to outlive the unload.
    const auto cached = harness.frames.install(Action{"other_loop", 3, "loop"});
    ASSERT_TRUE(controller->playInstalledActionVersion(cached, true, false));
    harness.settle();
    // The peek session and the pending recovery are set by hand, to give the unload something to
    // clear.
    Access::setEdgePeekSession(*controller, EdgePeekSession{});
    Access::setPendingDropRecoveryGeneration(*controller, 3);
    const auto before = token();

    controller->unloadInstalledRuntime();
    harness.settle();

    const auto panel = harness.panelState(*controller);
    EXPECT_FALSE(panel.visible);
    EXPECT_EQ(panel.content.image, nullptr);
    EXPECT_EQ(visible(), std::nullopt);
    EXPECT_FALSE(controller->runtimeIndex());
    EXPECT_FALSE(controller->returnLoopSequence());
    EXPECT_FALSE(controller->edgePeekSession());
    EXPECT_FALSE(Access::pendingDropRecoveryGeneration(*controller));
    // Unloading moves the counter even though no preview was running.
    EXPECT_GT(token(), before);
    // The prepared sequences stay for the next load.
    EXPECT_EQ(Access::preparedFrameSequenceCount(*controller), 1u);
}

TEST_F(PlaybackTest, UnloadingDuringADragOrAMotionSavesWhereTheWindowStands) {
    struct Row {
        const char* name;
        bool dragging;
        bool motion;
        bool directorMotion;
        bool saves;
    };
    // A director move is temporary, so its position is not stored although the window is in
    // motion. An idle window has nothing unsaved either; only the drag and the ordinary motion
    // rows store a frame.
    const std::vector<Row> rows{
        {"drag", true, false, false, true},
        {"window motion", false, true, false, true},
        {"director move", false, true, true, false},
        {"idle", false, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A harness of its own for each row, because a frame stored by one row would otherwise be
        // found by the next.
        PetWindowHarness local;
        const auto pet = local.makeController("pet_test");
        pet->loadInstalledRuntimeIndex(local.frames.index("pet_test", {idle}), true, false);
        // Moved while dragging, so that nothing saves it on the way.
        Access::setUserDraggingWindow(*pet, true);
        pet->window().setFrame(rect(500, 300, 164, 164));
        // The drag used for moving the window is now replaced by the row's own state, and the
        // generations are read after that, so the differences below come from the unload alone.
        Access::setUserDraggingWindow(*pet, row.dragging);
        Access::setWindowMotionActive(*pet, row.motion);
        Access::setDirectorTemporaryWindowMotionActive(*pet, row.directorMotion);
        const auto motionGeneration = Access::activeMotionGeneration(*pet);
        const auto dragGeneration = Access::userDragGeneration(*pet);

        pet->unloadInstalledRuntime();

        EXPECT_EQ(local.storedFrame(testPetKey).has_value(), row.saves);
        EXPECT_FALSE(pet->isWindowBusy());
        EXPECT_FALSE(Access::isDirectorTemporaryWindowMotionActive(*pet));
        // Cancelling the director's effects retires a director move once more before the unload does.
        EXPECT_EQ(Access::activeMotionGeneration(*pet), motionGeneration + (row.directorMotion ? 2 : 1));
        // The drag generation moves on in every row, even when no drag was under way.
        EXPECT_EQ(Access::userDragGeneration(*pet), dragGeneration + 1);
        local.settle();
    }
}

TEST_F(PlaybackTest, TheDirectorsExclusiveModeStopsPlaybackAndEndsTheEdgePeek) {
    std::vector<EdgePeekMode> ended;
    controller->onEdgePeekSessionEnded = [&](EdgePeekMode mode) { ended.push_back(mode); };
    loadPlayingIdle();
    Access::setEdgePeekSession(*controller, EdgePeekSession{});
    const auto before = token();

    controller->enterDirectorExclusiveRuntimeMode();

    EXPECT_EQ(visible(), std::nullopt);
    EXPECT_FALSE(controller->edgePeekSession());
    // The session is ended silently: the callback for an ended peek is not called on this path.
    EXPECT_TRUE(ended.empty());
    EXPECT_GT(token(), before);
    // The index stays loaded here, unlike after an unload.
    EXPECT_TRUE(controller->runtimeIndex());
}

TEST_F(PlaybackTest, DirectorActionsAreDecodedAheadAndThrowForUnreadableFrames) {
    auto& cache = Access::trackCache(*controller);
    const auto danceResult = result(dance);
    const auto sequence = Access::frameSequence(*controller, danceResult);
    // The track must not be cached yet, or the check after the preparation would prove nothing.
    ASSERT_FALSE(cache.cachedTrack(sequence));

    auto preparation = async::spawn(*harness.main, controller->prepareDirectorActions({danceResult}));
    harness.settle();
    ASSERT_TRUE(preparation.isDone());
    // Fetching the result rethrows a failure of the preparation, so this line also checks that it
    // succeeded.
    preparation.result();
    EXPECT_TRUE(cache.cachedTrack(sequence));
    auto missing = danceResult;
    missing.actionId = "missing";
    missing.actionVersionDirectory = harness.folder / "nowhere";
    // What cannot be read is skipped.
    controller->releaseDirectorActions({missing, danceResult});
    // One unreadable action fails the whole preparation, even though the readable one comes first
    // in the list.
    EXPECT_THROW(
        {
            auto failing = async::spawn(*harness.main, controller->prepareDirectorActions({danceResult, missing}));
            harness.settle();
            failing.result();
        },
        DesktopBridgeFailure);
}

TEST_F(PlaybackTest, LoadingDecodesTheHotActionsAheadAndOnlyTheFirstFramesOfTheBackgroundOnes) {
    const Action walk{"walk_left", 4, "loop"};
    const Action sleep{"sleep_breathe", 4, "loop"};
    const auto loaded = harness.frames.index("pet_test", {idle, wave, dance, walk, sleep});

    // Neither flag is set, so nothing plays and whatever is found in the cache was put there by
    // loading itself.
    controller->loadInstalledRuntimeIndex(loaded, false, false);
    harness.settle();

    auto& cache = Access::trackCache(*controller);
    struct Row {
        std::string actionId;
        bool decoded;
        bool firstFrame;
    };
    // Three levels: whole track and first frame, first frame only for walk_left, and nothing for
    // dance_loop, which is decoded neither way on loading.
    const std::vector<Row> rows{{"idle_breathe", true, true},
                                {"tap_head", true, true},
                                {"sleep_breathe", true, true},  // the sleep loop
                                {"walk_left", false, true},
                                {"dance_loop", false, false}};
    const auto sequenceOf = [&](const std::string& actionId) {
        const auto& action = loaded.actions.at(actionId);
        return actionSequence(action, action.manifest.loopType);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.actionId);
        EXPECT_EQ(cache.cachedTrack(sequenceOf(row.actionId)).has_value(), row.decoded);
        EXPECT_EQ(cache.cachedFirstFrame(sequenceOf(row.actionId)).has_value(), row.firstFrame);
    }

    // Played, a background action shows its first frame at once and decodes its track then.
    ASSERT_TRUE(controller->framePlayer().play(sequenceOf("walk_left"), ActionFramePlaybackChannel::base,
                                               ActionFramePlaybackPolicy{}, true));
    // Checked before settling: the image can be there this early because the first frame was
    // decoded on loading. The full track is expected only after the settle below.
    ASSERT_NE(harness.panelState(*controller).content.image, nullptr);
    EXPECT_EQ(controller->framePlayer().visibleActionId(), "walk_left");
    harness.settle();
    EXPECT_TRUE(cache.cachedTrack(sequenceOf("walk_left")));
}

TEST(PetActionSequences, OrderedUniqueIdsKeepEachFirstOccurrence) {
    struct Row {
        std::vector<std::string> ids;
        std::vector<std::string> expected;
    };
    // Order is that of first appearance, not alphabetical: "b" before "a" stays so, and later
    // repeats are dropped.
    const std::vector<Row> rows{
        {{}, {}},
        {{"a", "b", "a", "c", "b"}, {"a", "b", "c"}},
        {{"c", "c", "c"}, {"c"}},
        {{"b", "a"}, {"b", "a"}},
    };
    for (const auto& row : rows) EXPECT_EQ(orderedUniqueActionIds(row.ids), row.expected);
}

TEST(PetActionSequences, SequencesOfAnIndexFollowTheIdsAndMatchWhatTheLoaderBuilds) {
    InstalledFrames frames;
    auto index = frames.index("pet_test", {idle, wave, dance});
    // A folder named with a "." segment and a trailing separator is still the same folder.
    auto& danceAction = index.actions.at("dance_loop");
    danceAction.actionVersionDirectory = danceAction.actionVersionDirectory.parent_path() / "." / "v1/";

    // An id the index lacks is skipped and a repeated one counts once, so four ids give two
    // sequences in the order asked for.
    const auto sequences = actionSequences({"tap_head", "missing", "dance_loop", "tap_head"}, index);

    ASSERT_EQ(sequences.size(), 2u);
    EXPECT_EQ(sequences[0].actionId, "tap_head");
    // The loop type is taken from each action's manifest.
    EXPECT_EQ(sequences[0].playbackLoopType, "oneshot");
    EXPECT_EQ(sequences[1].actionId, "dance_loop");
    EXPECT_EQ(sequences[1].playbackLoopType, "loop");
    auto install = frames.install(dance);
    // The loader gets the same unusual spelling of the folder, so equal path strings below show
    // that both ways of building a sequence treat it alike. Prepared sequences are matched by that
    // string, so a difference would make them miss.
    install.actionVersionDirectory = danceAction.actionVersionDirectory;
    const auto loaded = ActionFrameSequenceLoader{DesktopPolicyProvider::fallback()}.load(install);
    EXPECT_EQ(sequences[1].actionVersionDirectoryPath, loaded.actionVersionDirectoryPath);
    EXPECT_EQ(sequences[1].frameURLs, danceAction.frameURLs);
    // The path object keeps the spelling it was given, including the "." segment.
    EXPECT_EQ(sequences[1].actionVersionDirectory, danceAction.actionVersionDirectory);
}

}  // namespace
