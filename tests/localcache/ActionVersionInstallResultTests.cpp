/*
 * Checks that an install result can be given playback settings, a loop type or prepared frames as
 * a changed copy, and that everything else in it stays the same. The tests compare whole results:
 * they either build the expected value from the same starting point or put the one changed field
 * back and expect equality.
 */
#include <gtest/gtest.h>

#include "localcache/ActionVersionInstallResult.hpp"

using namespace plovtern;

namespace {

// Describes a mirrored action: walk_left is what is asked for, but the directory, the manifest and
// the source ids all name walk_right, whose files are played. The version id is v7 on both sides.
ActionVersionInstallResult installed() {
    ActionVersionInstallResult result;
    result.petId = "pet-1";
    result.actionId = "walk_left";
    result.actionVersionId = "v7";
    result.actionVersionDirectory = "/cache/pet-1/actions/walk_right/v7";
    result.manifestURL = "/cache/pet-1/actions/walk_right/v7/manifest.json";
    result.sourceActionId = "walk_right";
    result.sourceActionVersionId = "v7";
    result.renderTransform = "mirror_horizontal";
    return result;
}

// The playback fields hold values that are easy to tell apart, so a mix-up between two of them
// shows. The type, actionId, fallbackAction and reason have no counterpart in the expected result
// below.
RuntimePlayRequest request() {
    RuntimePlayRequest request;
    request.type = "play";
    request.channel = "reaction";
    request.actionId = "ignored_here";
    request.fallbackAction = "idle_breathe";
    request.playbackMode = "oneshot_to_hold";
    request.priority = 40;
    request.interruptible = false;
    request.state = "reacting";
    request.reason = "click";
    request.returnPolicy = "resume_previous";
    request.resumeCheckpoint = "walk";
    request.resumeDeadlineSeconds = 4.5;
    request.minimumDurationSeconds = 1.25;
    request.durationSeconds = 3;
    return request;
}

TEST(ActionVersionInstallResultTest, RuntimePlaybackCopiesTheRequestAndKeepsTheVersion) {
    const std::vector<RuntimeEffect> effects = {
        {"set_flag", "k", "v", std::nullopt, std::nullopt},
        {"move_window", std::nullopt, std::nullopt, 2.0, RuntimeMovementEffect{1, 120, 2, "floor", "ease_in_out"}}};
    const auto result = installed().withRuntimePlayback(request(), effects);

    auto expected = installed();
    // The request calls this playbackMode; in the result it becomes the loop type.
    expected.playbackLoopType = "oneshot_to_hold";
    expected.playbackChannel = "reaction";
    expected.playbackPriority = 40;
    expected.playbackInterruptible = false;
    expected.playbackState = "reacting";
    expected.playbackReturnPolicy = "resume_previous";
    expected.playbackResumeCheckpoint = "walk";
    expected.playbackResumeDeadlineSeconds = 4.5;
    expected.playbackMinimumDurationSeconds = 1.25;
    expected.playbackDurationSeconds = 3;
    expected.runtimeEffects = effects;
    EXPECT_EQ(result, expected);

    // Absent in the request clears what the result had.
    auto bare = request();
    bare.returnPolicy.reset();
    bare.durationSeconds.reset();
    // Called on the result that already holds a return policy and a duration of 3, because
    // clearing could not be seen on a fresh one.
    const auto cleared = result.withRuntimePlayback(bare, {});
    EXPECT_FALSE(cleared.playbackReturnPolicy.has_value());
    EXPECT_FALSE(cleared.playbackDurationSeconds.has_value());
    EXPECT_TRUE(cleared.runtimeEffects.empty());
}

TEST(ActionVersionInstallResultTest, LoopTypeAndPreparedFramesReplaceOnlyTheirField) {
    const auto played = installed().withRuntimePlayback(request(), {{"set_flag", "k", "v", std::nullopt, std::nullopt}});

    EXPECT_FALSE(played.withPlaybackLoopType(std::nullopt).playbackLoopType.has_value());
    auto relooped = played.withPlaybackLoopType("loop");
    EXPECT_EQ(relooped.playbackLoopType, "loop");
    // With the old loop type put back the two must be equal, which shows that no other compared
    // field moved. The prepared frames below are checked the same way.
    relooped.playbackLoopType = played.playbackLoopType;
    EXPECT_EQ(relooped, played);

    ActionFrameSequence sequence;
    sequence.actionId = "walk_left";
    sequence.frameURLs = {"/cache/pet-1/actions/walk_right/v7/frames/0001.webp"};
    auto prepared = played.withPreparedFrameSequence(sequence);
    EXPECT_EQ(prepared.preparedFrameSequence, sequence);
    prepared.preparedFrameSequence.reset();
    EXPECT_EQ(prepared, played);
}

TEST(ActionVersionInstallResultTest, ProgressValuesCompareByAllFourFields) {
    const ActionVersionInstallProgress downloading{"pet-1", "walk_right", "v7", "downloading"};
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(downloading, (ActionVersionInstallProgress{"pet-1", "walk_right", "v7", "downloading"}));
    EXPECT_NE(downloading, (ActionVersionInstallProgress{"pet-1", "walk_right", "v7", "preparing"}));
    EXPECT_NE(downloading, (ActionVersionInstallProgress{"pet-1", "walk_right", "v8", "downloading"}));
}

}  // namespace
