/*
 * Drives the frame player on virtual time and checks which plays it admits, when playbacks finish,
 * what reaches the stage and how it deals with late, failed or forgotten cache answers. Main actor
 * and cache queues are manual executors, so work happens when a test runs a queue or advances the
 * clock. Timing tests use sequences without files and leave the queues idle; display tests install
 * small frames with their number painted in, so the stage's record reads as a list of frame
 * numbers. Frames last 0.125 s unless a test sets another rate, which keeps expected instants
 * exact in binary.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FrameFixtures.hpp"
#include "RecordingActionFrameStage.hpp"
#include "animation/ActionFramePlayer.hpp"
#include "animation/ActionFrameSequenceLoader.hpp"
#include "animation/ActionFrameTrackCache.hpp"
#include "platform/async/Async.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using plovtern::testing::RecordingActionFrameStage;
using plovtern::testing::RGBAImage;
using Channel = ActionFramePlaybackChannel;
namespace fs = std::filesystem;

namespace {

// Ordered comparisons with NaN are false, so a plain "fps <= 0" check would let it through. The
// tests use it as a frame rate, an elapsed time and a duration limit.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// At speed 1, 8 fps gives frames of exactly 0.125 s, so every tick lands on an exact instant of
// virtual time. Render interval bounds stay the compiled-in 1/60 ... 1 s.
DesktopPolicyProvider unitSpeedPolicy() {
    auto provider = DesktopPolicyProvider::fallback();
    provider.policy.playback.speedScale = 1.0;
    return provider;
}

// A sequence whose frame files are never opened: the harness runs the cache's queues only when a
// test asks, so timing and admission tests never decode.
ActionFrameSequence timingSequence(const std::string& actionId, const std::string& loopType, int frames,
                                   double fps = 8) {
    // The manifest's frame count and the number of frame paths are kept equal. The folder does not
    // exist, so decoding such a sequence would fail.
    ActionFrameSequence sequence;
    sequence.actionId = actionId;
    sequence.actionVersionId = "v1";
    sequence.manifest.actionId = actionId;
    sequence.manifest.actionVersionId = "v1";
    sequence.manifest.frameCount = frames;
    sequence.manifest.fps = fps;
    sequence.manifest.loopType = loopType;
    sequence.actionVersionDirectory = fs::path("/nonexistent/actions") / actionId / "v1";
    sequence.actionVersionDirectoryPath = sequence.actionVersionDirectory.string();
    for (int frame = 1; frame <= frames; ++frame) {
        sequence.frameURLs.push_back(sequence.actionVersionDirectory / ("frame_" + std::to_string(frame) + ".webp"));
    }
    return sequence;
}

// Sets what admission looks at and leaves the time limits at their defaults.
ActionFramePlaybackPolicy priority(std::int64_t value, bool interruptible = true) {
    ActionFramePlaybackPolicy policy;
    policy.priority = value;
    policy.interruptible = interruptible;
    return policy;
}

// Sets the time limits and leaves priority and interruptibility at their defaults. An empty value
// means there is no such limit.
ActionFramePlaybackPolicy limits(std::optional<double> minimum, std::optional<double> duration) {
    ActionFramePlaybackPolicy policy;
    policy.minimumDurationSeconds = minimum;
    policy.durationSeconds = duration;
    return policy;
}

// The player's main actor: a manual executor whose clock a test may push forward while the
// player is busy, to make a display, play or tick take time.
class SlowableExecutor final : public async::Executor {
public:
    // The wrapped executor is held by reference and has to outlive this one.
    explicit SlowableExecutor(async::ManualExecutor& inner) : inner_(inner) {}
    void post(async::Job job) override { inner_.post(std::move(job)); }
    async::TimerId postAfter(double seconds, async::Job job) override {
        return inner_.postAfter(seconds, std::move(job));
    }
    void cancelTimer(async::TimerId id) override { inner_.cancelTimer(id); }
    // Timers stay on the inner clock, so raising spent makes work look longer to the player
    // without making any timer due.
    double now() const override { return inner_.now() + spent; }

    // Seconds added to what now() reports. Setting it while the player is inside a call makes that
    // call appear to take this long.
    double spent = 0;

private:
    async::ManualExecutor& inner_;
};

// Frame n of a test track: the left half opaque with red = n, the right half transparent.
RGBAImage numberedFrame(int number) {
    RGBAImage image(8, 8);
    // Columns 0 to 3 are painted and 4 to 7 stay clear, so hit tests can tell the halves apart.
    // The number goes into an 8-bit channel and must lie between 1 and 255; 0 is kept for a
    // cleared stage.
    for (std::uint32_t row = 0; row < 8; ++row) {
        for (std::uint32_t column = 0; column < 4; ++column) {
            image.set(column, row, static_cast<std::uint8_t>(number), 0, 0, 255);
        }
    }
    return image;
}

// 0 for a cleared stage, else the number drawn into the frame (its first pixel's red).
int frameNumber(const RecordingActionFrameStage::Shown& shown) {
    return shown.cleared ? 0 : shown.image->rgbaAt(0, 0)[0];
}

std::vector<int> frameNumbers(const RecordingActionFrameStage& stage) {
    std::vector<int> numbers;
    // Redraws of the same frame are listed again, so the lists also show how often the stage was
    // updated.
    for (const auto& shown : stage.shown) numbers.push_back(frameNumber(shown));
    return numbers;
}

// Cache diagnostics would add their own lines to what the player's tests read.
class QuietTrackCache {
public:
    // The override is shared by all track caches; the destructor removes it so that later tests
    // see the usual setting.
    QuietTrackCache() { ActionFrameTrackCache::overrideFrameDiagnosticsForTesting(false); }
    ~QuietTrackCache() { ActionFrameTrackCache::overrideFrameDiagnosticsForTesting(std::nullopt); }
};

// One pet's player on virtual time: the main actor and each cache queue are manual executors,
// so a test decides when first frames, tracks and geometries arrive.
struct Harness {
    // The order of the members matters. This one comes first, so the cache is made after the
    // override is set and destroyed before it is lifted. The player comes last and is destroyed
    // first, while the clock, the stage and the lists its callbacks write to still exist.
    QuietTrackCache quiet;
    std::shared_ptr<async::ManualExecutor> clock = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<SlowableExecutor> main = std::make_shared<SlowableExecutor>(*clock);
    std::shared_ptr<async::ManualExecutor> firstFrameQueue = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<async::ManualExecutor> trackQueue = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<async::ManualExecutor> geometryQueue = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<ActionFrameTrackCache> cache;
    std::shared_ptr<RecordingActionFrameStage> stage = std::make_shared<RecordingActionFrameStage>();
    std::vector<DesktopBridgeFailure> failures;
    // Finish reports in order of arrival, with the channel, as a base and a reaction may have the
    // same action id.
    std::vector<std::pair<std::string, Channel>> finished;
    std::shared_ptr<ActionFramePlayer> player;

    // A cost limit of 0 leaves decoded tracks no room in the cache unless they are pinned.
    explicit Harness(bool diagnostics = false, std::optional<std::int64_t> costLimit = std::nullopt) {
        cache = ActionFrameTrackCache::make(unitSpeedPolicy(), costLimit, std::nullopt,
                                            ActionFrameTrackQueues{firstFrameQueue, trackQueue, geometryQueue});
        // The callbacks capture this, so a harness must stay where it was made and not be copied
        // or moved.
        player = ActionFramePlayer::make(
            stage, cache, unitSpeedPolicy(), main,
            [this](const DesktopBridgeFailure& failure) { failures.push_back(failure); }, diagnostics);
        player->setOnPlaybackFinished([this](const ActionFrameSequence& sequence, Channel channel) {
            finished.emplace_back(sequence.actionId, channel);
        });
    }

    // Lets one queue do its work and delivers the answers.
    void run(async::ManualExecutor& queue) {
        // The queue goes first, since its work posts answers to the main actor; the clock then
        // delivers them. Other queues are not touched, so requests that follow from the answers
        // stay there to be counted.
        queue.runUntilIdle();
        clock->runUntilIdle();
    }
    // Until nothing is left to do anywhere; time stands still.
    void settle() {
        // The plus signs make sure that all four executors run in each pass, where || would stop
        // at the first that did something. The loop ends after a pass in which none had work,
        // because an answer on one may start work on another.
        while (clock->runUntilIdle() + firstFrameQueue->runUntilIdle() + trackQueue->runUntilIdle() +
                   geometryQueue->runUntilIdle() >
               0) {
        }
    }
    // Decodes a sequence's first frame, track and geometry ahead of any play.
    void warm(const ActionFrameSequence& sequence) {
        // Uses the cache directly, so the stage and the player's own records are not affected.
        cache->prepare({sequence});
        settle();
    }
    std::optional<double> nextDeadlineFromNow() const {
        const auto deadline = clock->nextTimerDeadline();
        if (!deadline) return std::nullopt;
        // Timer deadlines are absolute instants; the tests compare intervals.
        return *deadline - clock->now();
    }
};

// Installed versions made of numbered frames, loaded as the pet window loads them.
class InstalledFrames {
public:
    // Writes the frames, breaks one if asked, and then loads the version. The order relies on the
    // loader accepting a frame that cannot be decoded, so the failure appears later, in the cache.
    // Frame rate and loop type are set after loading and so override what was installed.
    ActionFrameSequence sequence(const std::string& actionId, int frames, const std::string& loopType = "loop",
                                 std::optional<int> brokenFrame = std::nullopt) {
        std::vector<RGBAImage> images;
        for (int frame = 1; frame <= frames; ++frame) images.push_back(numberedFrame(frame));
        const auto directory =
            plovtern::testing::writeInstalledVersion(temp_ / actionId / "v1", actionId, "v1", images);
        if (brokenFrame) {
            char name[32];
            // Frame files have four-digit numbers, so frame 2 is frame_0002.webp.
            std::snprintf(name, sizeof name, "frames/frame_%04d.webp", *brokenFrame);
            plovtern::testing::writeFile(directory / name, "not a picture");
        }
        ActionVersionInstallResult install;
        install.petId = "pet";
        install.actionId = actionId;
        install.actionVersionId = "v1";
        install.actionVersionDirectory = directory;
        install.manifestURL = directory / "manifest.json";
        auto loaded = ActionFrameSequenceLoader{DesktopPolicyProvider::fallback()}.load(install);
        loaded.manifest.fps = 8;
        loaded.playbackLoopType = loopType;
        return loaded;
    }

private:
    // Removed along with this object, so it has to outlive any decoding; the tests declare it
    // before the harness.
    plovtern::testing::TempDirectory temp_;
};

}  // namespace

// MARK: - Values

TEST(ActionFramePlayerChannel, RawValuesAreExact) {
    EXPECT_EQ(toString(Channel::base), "base");
    EXPECT_EQ(toString(Channel::reaction), "reaction");
    EXPECT_EQ(actionFramePlaybackChannelFromString("base"), Channel::base);
    EXPECT_EQ(actionFramePlaybackChannelFromString("reaction"), Channel::reaction);
    // The match is exact: upper case, surrounding spaces and the empty text give no channel.
    for (const char* other : {"", "Base", " reaction", "overlay"}) {
        EXPECT_EQ(actionFramePlaybackChannelFromString(other), std::nullopt) << other;
    }
}

TEST(ActionFramePlayerCursor, SyncFollowsTheElapsedTimePerLoopType) {
    struct Case {
        std::string loopType;
        std::int64_t frameCount;
        double elapsed;
        double frameDuration;
        std::int64_t frameIndex;
        bool moreFrames;
    };
    // With n the number of whole frame durations elapsed, a loop shows n modulo the count, plus 1:
    // 1.1 s at 0.25 s gives n = 4 and frame 1 of 4 again. Other types stop at the last frame: 2.3
    // s gives n = 9 and frame 10 of 10. The result says whether playback still has frames to come;
    // a hold says no even while its index is at 3 of 4.
    const std::vector<Case> cases{
        {"loop", 4, 0.0, 0.25, 1, true},
        {"loop", 4, 0.9, 0.25, 4, true},
        {"loop", 4, 1.1, 0.25, 1, true},            // wrapped
        {"loop", 10, 1.2, 1.0 / 9, 1, true},        // n = 10 at 10 fps and speed 0.9
        {"loop", 4, 0.0035, 0.0, 4, true},          // frames count at least a millisecond
        {"oneshot", 10, 2.1, 0.25, 9, true},        // n = 8
        {"oneshot", 10, 2.3, 0.25, 10, false},      // n = 9: the last frame
        {"oneshot", 10, 12.6, 0.25, 10, false},     // n = 50
        {"oneshot", 4, -1.0, 0.25, 1, true},        // before the start
        {"oneshot", 4, 1e300, 0.25, 4, false},      // beyond any integer
        {"oneshot_to_hold", 4, 0.6, 0.25, 3, true},
        {"oneshot_to_hold", 4, 5.0, 0.25, 4, false},
        {"hold", 4, 0.6, 0.25, 3, false},
        {"hold", 4, 5.0, 0.25, 4, false},
        {"bounce", 4, 0.6, 0.25, 3, false},         // unknown loop types hold
        {"loop", 1, 5.0, 0.25, 1, false},           // a single frame never moves
        {"oneshot", 0, 5.0, 0.25, 1, false},
        {"loop", 4, notANumber, 0.25, 1, true},
    };
    for (const auto& c : cases) {
        // A new cursor per case, starting at frame 1, so no case depends on the one before.
        ActionFramePlaybackCursor cursor{c.frameCount, c.loopType, 1};
        const bool more = cursor.sync(c.elapsed, c.frameDuration);
        EXPECT_EQ(cursor.frameIndex, c.frameIndex) << c.loopType << " at " << c.elapsed;
        EXPECT_EQ(more, c.moreFrames) << c.loopType << " at " << c.elapsed;
    }

    // Such times have no meaningful position in a loop. What matters is that the index stays
    // within 1 to 4, because it selects a frame.
    for (const double elapsed : {1e300, std::numeric_limits<double>::infinity()}) {
        ActionFramePlaybackCursor endless{4, "loop", 1};
        EXPECT_TRUE(endless.sync(elapsed, 0.25));
        EXPECT_GE(endless.frameIndex, 1) << elapsed;
        EXPECT_LE(endless.frameIndex, 4) << elapsed;
    }
}

// MARK: - Admission

TEST(ActionFramePlayer, AdmitsAPlayByPriorityInterruptibilityAndForce) {
    struct Case {
        std::string name;
        Channel shownChannel;
        ActionFramePlaybackPolicy shown;
        bool shownFinished;
        Channel playedChannel;
        ActionFramePlaybackPolicy played;
        bool force;
        bool admitted;
    };
    // The compiled-in policy lets priority 9 and above through a non-interruptible playback.
    const std::vector<Case> cases{
        {"same priority over interruptible", Channel::base, priority(5), false, Channel::base, priority(5), false, true},
        {"lower priority", Channel::base, priority(5), false, Channel::base, priority(4), false, false},
        {"non-interruptible, below the threshold", Channel::base, priority(3, false), false, Channel::base,
         priority(5), false, false},
        {"non-interruptible, threshold reached", Channel::base, priority(8, false), false, Channel::base, priority(9),
         false, true},
        {"non-interruptible, threshold but lower", Channel::base, priority(10, false), false, Channel::base,
         priority(9), false, false},
        {"forced", Channel::base, priority(10, false), false, Channel::base, priority(1), true, true},
        {"finished base no longer competes", Channel::base, priority(10, false), true, Channel::base, priority(1),
         false, true},
        {"finished base, reaction", Channel::base, priority(10, false), true, Channel::reaction, priority(0), false,
         true},
        {"reaction guards a base play", Channel::reaction, priority(5), false, Channel::base, priority(4), false,
         false},
        {"base play of equal priority replaces the reaction", Channel::reaction, priority(5), false, Channel::base,
         priority(5), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        auto& player = *harness.player;
        EXPECT_FALSE(player.visibleActionId());
        if (c.shownChannel == Channel::reaction) {
            // Gives the reaction a base to cover, with a priority low enough to play no part in
            // the decision.
            ASSERT_TRUE(player.play(timingSequence("under", "loop", 4), Channel::base, priority(0)));
        }
        // Two frames at 8 fps: a oneshot has finished by 0.125 s.
        const auto shown = timingSequence("shown", c.shownFinished ? "oneshot" : "loop", 2);
        ASSERT_TRUE(player.play(shown, c.shownChannel, c.shown));
        if (c.shownFinished) {
            // Two frames reach the last one after a single frame of 0.125 s.
            harness.clock->advanceTo(0.125);
            ASSERT_EQ(harness.finished.size(), 1u);
        }

        EXPECT_EQ(player.play(timingSequence("new", "loop", 2), c.playedChannel, c.played, c.force), c.admitted);
        EXPECT_EQ(player.visibleActionId(), c.admitted ? "new" : "shown");
        // Being replaced must not look like finishing, so the count stays at what the shown
        // playback itself produced.
        EXPECT_EQ(harness.finished.size(), c.shownFinished ? 1u : 0u) << "replaced playbacks are not finished";
        EXPECT_TRUE(harness.failures.empty());
    }
}

TEST(ActionFramePlayer, RefusesWithoutAPositiveFrameRateOrWithoutARequiredTrack) {
    struct Case {
        std::string name;
        double fps;
        bool requiresPreparedTrack;
    };
    const std::vector<Case> cases{
        {"zero fps", 0, false},
        {"negative fps", -8, false},
        {"fps not a number", notANumber, false},
        {"track required but not decoded", 8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        auto& player = *harness.player;
        // A healthy playback is already running, so the test can see that a refused play leaves it
        // untouched.
        ASSERT_TRUE(player.play(timingSequence("idle", "loop", 4), Channel::base, priority(0)));
        const auto timers = harness.clock->timerCount();
        const auto deadline = harness.clock->nextTimerDeadline();

        for (const auto channel : {Channel::base, Channel::reaction}) {
            // Force and priority 100 would win any admission contest, so the frame rate or the
            // missing track has to be the reason for the refusal.
            EXPECT_FALSE(player.play(timingSequence("broken", "oneshot", 4, c.fps), channel, priority(100), true,
                                     c.requiresPreparedTrack));
        }
        EXPECT_EQ(player.visibleActionId(), "idle");
        // An equal timer count and deadline show that no timer was started, cancelled or moved on
        // the way to the refusal.
        EXPECT_EQ(harness.clock->timerCount(), timers);
        EXPECT_EQ(harness.clock->nextTimerDeadline(), deadline);
        EXPECT_EQ(harness.firstFrameQueue->readyCount(), 1u) << "only idle's first frame was asked for";

        // Time still runs as before: nothing of the refused plays finishes or fails.
        harness.clock->advanceTo(10);
        EXPECT_TRUE(harness.finished.empty());
        EXPECT_TRUE(harness.failures.empty());
    }
}

// MARK: - Render clock and finishing

TEST(ActionFramePlayer, KeepsOneRenderTimerAtTheFrameRateWithinThePolicyBounds) {
    struct Case {
        std::string name;
        std::string loopType;
        int frames;
        double fps;
        ActionFramePlaybackPolicy policy;
        std::optional<double> period;
        bool fallback;
    };
    // The period is one frame, kept between 1/60 and 1 s: 0.5 fps would mean 2 s and becomes 1,
    // while 240 fps becomes 1/60. A still picture without limits needs no ticks. A playback that
    // can end has a second timer, the finish fallback.
    const std::vector<Case> cases{
        {"loop at 8 fps", "loop", 4, 8, {}, 0.125, false},
        {"slower than the maximum interval", "loop", 4, 0.5, {}, 1.0, false},
        {"faster than the minimum interval", "loop", 4, 240, {}, 1.0 / 60, false},
        {"oneshot", "oneshot", 4, 8, {}, 0.125, true},
        {"hold without limits", "hold", 4, 8, {}, std::nullopt, false},
        {"single frame without limits", "loop", 1, 8, {}, std::nullopt, false},
        {"hold with a duration", "hold", 4, 8, limits(std::nullopt, 3.0), 0.125, true},
        {"single frame with a minimum", "loop", 1, 8, limits(0.5, std::nullopt), 0.125, true},
        {"single-frame oneshot ignores its minimum", "oneshot", 1, 8, limits(0.5, std::nullopt), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        ASSERT_TRUE(harness.player->play(timingSequence("idle", c.loopType, c.frames, c.fps), Channel::base, c.policy));
        // Without a render period the fallback may be the one timer, so the count is made up of
        // both.
        EXPECT_EQ(harness.clock->timerCount(), (c.period ? 1u : 0u) + (c.fallback ? 1u : 0u));
        if (c.period) {
            // The earliest timer has to be the render timer, which also shows that the fallback is
            // not due before the first tick.
            EXPECT_DOUBLE_EQ(*harness.nextDeadlineFromNow(), *c.period);
        }
    }
}

TEST(ActionFramePlayer, RenderTimerKeepsItsPhaseUntilThePeriodChanges) {
    Harness harness;
    auto& player = *harness.player;
    ASSERT_TRUE(player.play(timingSequence("idle", "loop", 4), Channel::base, priority(0)));
    EXPECT_EQ(harness.clock->nextTimerDeadline(), 0.125);

    // Same speed: the running timer goes on at its own phase.
    harness.clock->advanceTo(0.05);
    ASSERT_TRUE(player.play(timingSequence("walk", "loop", 6), Channel::base, priority(0)));
    // A reaction over the base uses the same timer; there is not one per channel.
    ASSERT_TRUE(player.play(timingSequence("wave", "loop", 3), Channel::reaction, priority(0)));
    EXPECT_EQ(harness.clock->timerCount(), 1u);
    EXPECT_EQ(harness.clock->nextTimerDeadline(), 0.125);

    harness.clock->advanceTo(5.0);
    EXPECT_EQ(harness.clock->timerCount(), 1u);
    // Ticks have stayed on multiples of 0.125 s, so after the one at 5.0 the next is due at 5.125.
    EXPECT_EQ(harness.clock->nextTimerDeadline(), 5.125);

    // Another speed: a new timer starting now.
    harness.clock->advanceTo(5.2);
    ASSERT_TRUE(player.play(timingSequence("run", "loop", 4, 4), Channel::base, priority(0)));
    EXPECT_EQ(harness.clock->timerCount(), 1u);
    // 4 fps means 0.25 s per frame, counted from the play at 5.2 and not from the old tick at
    // 5.25.
    EXPECT_DOUBLE_EQ(*harness.clock->nextTimerDeadline(), 5.45);

    player.stop();
    EXPECT_EQ(harness.clock->timerCount(), 0u);
}

TEST(ActionFramePlayer, FinishesWhenItsFramesRunOutOrItsDurationIsUp) {
    struct Case {
        std::string name;
        std::string loopType;
        int frames;
        ActionFramePlaybackPolicy policy;
        double stillPlayingAt;
        std::optional<double> finishedBy;
    };
    // Frames of 0.125 s: four frames reach the last one at 0.375 s.
    const std::vector<Case> cases{
        {"oneshot", "oneshot", 4, {}, 0.374, 0.375},
        {"oneshot ignores a minimum", "oneshot", 4, limits(2.0, std::nullopt), 0.374, 0.375},
        {"oneshot_to_hold holds for its minimum", "oneshot_to_hold", 4, limits(2.0, std::nullopt), 1.999, 2.0},
        {"oneshot_to_hold without a minimum", "oneshot_to_hold", 4, {}, 0.374, 0.375},
        {"duration caps a loop", "loop", 4, limits(std::nullopt, 1.0), 0.999, 1.0},
        {"duration does not extend a oneshot", "oneshot", 4, limits(std::nullopt, 3.0), 0.374, 0.375},
        {"hold with only a duration ends at its first tick", "hold", 4, limits(std::nullopt, 3.0), 0.124, 0.125},
        {"hold with a minimum", "hold", 4, limits(1.0, std::nullopt), 0.999, 1.0},
        {"single frame with a minimum", "loop", 1, limits(0.5, std::nullopt), 0.499, 0.5},
        // No timer at all: the fallback ends it after 1/8/0.9 + the 0.125 s render interval.
        {"single-frame oneshot", "oneshot", 1, {}, 0.2638, 0.2639},
        {"loop without limits", "loop", 4, {}, 100.0, std::nullopt},
        {"hold without limits", "hold", 4, {}, 100.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        ASSERT_TRUE(harness.player->play(timingSequence("act", c.loopType, c.frames), Channel::base, c.policy));
        // Stopping just before the expected instant catches an early finish; the second advance
        // catches a late one.
        harness.clock->advanceTo(c.stillPlayingAt);
        EXPECT_TRUE(harness.finished.empty());
        // Cases without a finish time are done after 100 s of silence.
        if (!c.finishedBy) continue;

        harness.clock->advanceTo(*c.finishedBy);
        EXPECT_EQ(harness.finished, (std::vector<std::pair<std::string, Channel>>{{"act", Channel::base}}));
        // A finished base keeps its last frame up, with no timer and no fallback left.
        EXPECT_TRUE(harness.player->hasBaseState());
        EXPECT_EQ(harness.player->visibleActionId(), "act");
        EXPECT_EQ(harness.clock->timerCount(), 0u);
        // A fallback left running would fire within this time and report the playback a second
        // time.
        harness.clock->advanceTo(100);
        EXPECT_EQ(harness.finished.size(), 1u) << "reported once";
    }
}

TEST(ActionFramePlayer, ClampsLimitsTooLargeForATimer) {
    Harness harness;
    // Adding such a number to the current time must not produce a broken deadline, so both timers
    // are expected and neither may end the playback.
    ASSERT_TRUE(harness.player->play(timingSequence("sleep", "hold", 4), Channel::base, limits(1e300, 1e300)));
    ASSERT_EQ(harness.clock->timerCount(), 2u);  // render timer and fallback
    harness.clock->advanceBy(3600);
    EXPECT_TRUE(harness.finished.empty());

    // The four frames run out after 0.375 s, so the infinite minimum is what holds this one, and a
    // duration that is not a number must not end it at once.
    ASSERT_TRUE(harness.player->play(timingSequence("nap", "oneshot_to_hold", 4), Channel::base,
                                     limits(std::numeric_limits<double>::infinity(), notANumber), true));
    harness.clock->advanceBy(3600);
    EXPECT_TRUE(harness.finished.empty());
    EXPECT_TRUE(harness.failures.empty());
}

TEST(ActionFramePlayer, AFinishedReactionUncoversTheBase) {
    Harness harness;
    auto& player = *harness.player;
    ASSERT_TRUE(player.play(timingSequence("idle", "loop", 4), Channel::base, priority(0)));
    // Starts the reaction between two ticks. At 0.125 it is 0.075 s old and still on frame 1; at
    // 0.25 it is 0.2 s old and on frame 2, its last. It ends 0.2 s after its start, not 0.125,
    // because the shared timer keeps its phase.
    harness.clock->advanceTo(0.05);
    ASSERT_TRUE(player.play(timingSequence("wave", "oneshot", 2), Channel::reaction, priority(0)));
    EXPECT_EQ(player.visibleActionId(), "wave");

    // The shared timer ticks at 0.125 (wave's first frame) and 0.25 (its last).
    harness.clock->advanceTo(0.25);
    EXPECT_EQ(harness.finished, (std::vector<std::pair<std::string, Channel>>{{"wave", Channel::reaction}}));
    // The base was covered, not replaced, so it is visible again without another play.
    EXPECT_EQ(player.visibleActionId(), "idle");
    EXPECT_EQ(harness.clock->timerCount(), 1u) << "the base loop's timer, no fallback";

    harness.clock->advanceTo(10);
    EXPECT_EQ(harness.finished.size(), 1u);
    EXPECT_TRUE(harness.stage->shown.empty()) << "no frame was ever decoded";

    // Without a base, the stage is cleared when the reaction finishes.
    Harness alone;
    // With nothing underneath, this one starts with its own timer at 0 and ends at the first tick.
    ASSERT_TRUE(alone.player->play(timingSequence("wave", "oneshot", 2), Channel::reaction, priority(0)));
    alone.clock->advanceTo(0.125);
    EXPECT_EQ(alone.finished, (std::vector<std::pair<std::string, Channel>>{{"wave", Channel::reaction}}));
    EXPECT_FALSE(alone.player->visibleActionId());
    ASSERT_EQ(alone.stage->shown.size(), 1u);
    EXPECT_TRUE(alone.stage->shown.back().cleared);
}

TEST(ActionFramePlayer, StoppedAndReplacedPlaybacksAreNeverReportedAsFinished) {
    Harness harness;
    auto& player = *harness.player;
    // Left alone, a two-frame reaction would finish at the first tick.
    const auto wave = timingSequence("wave", "oneshot", 2);
    ASSERT_TRUE(player.play(timingSequence("idle", "loop", 4), Channel::base, priority(0)));

    ASSERT_TRUE(player.play(wave, Channel::reaction, priority(0)));
    // Ends the reaction before its first tick. The base's loop needs no fallback, so one timer is
    // left.
    player.stopReaction();
    EXPECT_EQ(player.visibleActionId(), "idle");
    EXPECT_EQ(harness.clock->timerCount(), 1u) << "the reaction's fallback went with it";
    harness.clock->advanceTo(0.5);

    ASSERT_TRUE(player.play(wave, Channel::reaction, priority(0)));
    // A base play of equal priority takes the reaction's place. The wave would have finished at
    // 0.625 s and the walk reaches its last frame at 1.375 s, so a report by 1.0 s could only come
    // from the replaced wave.
    ASSERT_TRUE(player.play(timingSequence("walk", "oneshot", 8), Channel::base, priority(0)));
    EXPECT_EQ(player.visibleActionId(), "walk");
    harness.clock->advanceTo(1.0);
    EXPECT_TRUE(harness.finished.empty());

    player.stop();
    EXPECT_FALSE(player.visibleActionId());
    EXPECT_FALSE(player.hasBaseState());
    EXPECT_EQ(harness.clock->timerCount(), 0u);
    ASSERT_FALSE(harness.stage->shown.empty());
    // Stopping the last playback empties the picture instead of leaving its last frame up.
    EXPECT_TRUE(harness.stage->shown.back().cleared);
    harness.clock->advanceTo(100);
    EXPECT_TRUE(harness.finished.empty());
    EXPECT_TRUE(harness.failures.empty());
}

TEST(ActionFramePlayer, FinishFallbackEndsAPlaybackThatGetsNoTicks) {
    Harness harness;
    auto& player = *harness.player;
    const auto still = timingSequence("sit", "oneshot", 1);
    ASSERT_TRUE(player.play(still, Channel::base, priority(0)));
    EXPECT_EQ(harness.clock->timerCount(), 1u) << "no render timer, only the fallback";

    // Played again, it is another playback: the first one's fallback must not end the second.
    harness.clock->advanceTo(0.1);
    ASSERT_TRUE(player.play(still, Channel::base, priority(0)));
    EXPECT_EQ(harness.clock->timerCount(), 1u);
    harness.clock->advanceTo(0.3638);
    EXPECT_TRUE(harness.finished.empty());
    harness.clock->advanceTo(0.3639);
    EXPECT_EQ(harness.finished, (std::vector<std::pair<std::string, Channel>>{{"sit", Channel::base}}));
}

TEST(ActionFramePlayer, OutlivedPlayerLeavesNothingBehind) {
    Harness harness;
    ASSERT_TRUE(harness.player->play(timingSequence("act", "oneshot", 4), Channel::base, priority(0)));
    ASSERT_TRUE(harness.player->play(timingSequence("wave", "oneshot", 4), Channel::reaction, priority(0)));
    // The harness holds the player, so this destroys it with two playbacks running and cache
    // requests outstanding. Its timers have to be cancelled with it.
    harness.player.reset();
    EXPECT_EQ(harness.clock->timerCount(), 0u);
    harness.settle();  // the cache answers, to nobody
    harness.clock->advanceTo(10);
    EXPECT_TRUE(harness.finished.empty());
    EXPECT_TRUE(harness.failures.empty());
}

// MARK: - What the stage shows

TEST(ActionFramePlayerDisplay, ShowsTheFirstFrameThenTheTrackThenTheGeometryAsTheyArrive) {
    InstalledFrames installed;
    Harness harness;
    const auto idle = installed.sequence("idle", 4);
    ASSERT_TRUE(harness.player->play(idle, Channel::base, priority(0)));
    EXPECT_TRUE(harness.stage->shown.empty()) << "the previous picture stays until a frame is decoded";

    // The answer of the first-frame request draws frame 1 and leads to the request for the whole
    // track.
    harness.run(*harness.firstFrameQueue);
    ASSERT_EQ(frameNumbers(*harness.stage), (std::vector<int>{1}));
    const auto& first = harness.stage->shown[0];
    EXPECT_TRUE(first.hitTestMask.has_value()) << "a first frame carries its own mask";
    EXPECT_FALSE(first.visibleMask.has_value());
    EXPECT_TRUE(first.refreshCursorRects);
    EXPECT_EQ(first.size, (Size{8, 8}));
    EXPECT_FALSE(first.debugDescription.has_value());

    // Ticks move the cursor, but without a track the first frame stays up.
    harness.clock->advanceTo(0.25);
    EXPECT_EQ(harness.stage->shown.size(), 1u);

    harness.run(*harness.trackQueue);
    // The track's arrival draws the frame the cursor is on, which is why 2 never appears.
    ASSERT_EQ(frameNumbers(*harness.stage), (std::vector<int>{1, 3}));
    EXPECT_FALSE(harness.stage->shown[1].hitTestMask.has_value()) << "track frames after the first have no mask";
    EXPECT_FALSE(harness.stage->shown[1].visibleMask.has_value());

    harness.run(*harness.geometryQueue);
    // The same picture is handed over again, because the masks have changed and the stage has to
    // learn of them.
    ASSERT_EQ(frameNumbers(*harness.stage), (std::vector<int>{1, 3, 3}));
    const auto& withGeometry = harness.stage->shown[2];
    ASSERT_TRUE(withGeometry.hitTestMask.has_value());
    ASSERT_TRUE(withGeometry.visibleMask.has_value());
    EXPECT_EQ(withGeometry.hitTestMask->width, 8);
    // Frames are opaque on the left and clear on the right, so a quarter of the way across is a
    // hit and three quarters is not.
    EXPECT_TRUE(withGeometry.hitTestMask->isVisible(0.25, 0.5));
    EXPECT_FALSE(withGeometry.hitTestMask->isVisible(0.75, 0.5));

    // Each tick that lands on a new frame draws it once, unforced, with the geometry's masks.
    harness.clock->advanceTo(0.375);
    ASSERT_EQ(frameNumbers(*harness.stage), (std::vector<int>{1, 3, 3, 4}));
    // A redraw that follows a play refreshes the cursor rectangles; an ordinary tick to the next
    // frame does not.
    EXPECT_FALSE(harness.stage->shown[3].refreshCursorRects);
    EXPECT_TRUE(harness.stage->shown[3].hitTestMask.has_value());
    EXPECT_TRUE(harness.stage->shown[3].visibleMask.has_value());
    EXPECT_EQ(harness.trackQueue->readyCount() + harness.firstFrameQueue->readyCount() +
                  harness.geometryQueue->readyCount(),
              0u)
        << "nothing is asked twice";
}

TEST(ActionFramePlayerDisplay, PlaysADecodedTrackAtOnce) {
    InstalledFrames installed;
    Harness harness;
    const auto idle = installed.sequence("idle", 4);
    harness.cache->prepare(idle, ActionFrameTrackPreparePriority::interactive, [](auto) {});
    harness.settle();

    // The last argument demands a decoded track, which the preparation above has provided.
    ASSERT_TRUE(harness.player->play(idle, Channel::base, priority(0), false, true));
    // The frame is on the stage before play returns, with no queue having run since.
    ASSERT_EQ(frameNumbers(*harness.stage), (std::vector<int>{1}));
    EXPECT_TRUE(harness.stage->shown[0].refreshCursorRects);
    EXPECT_EQ(harness.firstFrameQueue->readyCount() + harness.trackQueue->readyCount(), 0u);
    EXPECT_EQ(harness.geometryQueue->readyCount(), 1u) << "only the geometry is still missing";

    // Playing the shown sequence again restarts it at frame 1 and redraws.
    harness.clock->advanceTo(0.25);
    // The ticks drew 2 and 3 before this. The sequence is the same one, but it counts as a new
    // playback and begins again.
    ASSERT_TRUE(harness.player->play(idle, Channel::base, priority(0)));
    EXPECT_EQ(frameNumbers(*harness.stage), (std::vector<int>{1, 2, 3, 1}));
}

TEST(ActionFramePlayerDisplay, AFinishedReactionShowsTheBaseWhereItsCursorStopped) {
    InstalledFrames installed;
    Harness harness;
    const auto idle = installed.sequence("idle", 4);
    const auto wave = installed.sequence("wave", 2, "oneshot");
    // Both sequences are fully decoded in advance, so what the stage shows depends on the clock
    // alone.
    harness.warm(idle);
    harness.warm(wave);

    ASSERT_TRUE(harness.player->play(idle, Channel::base, priority(0)));
    harness.clock->advanceTo(0.25);  // idle at frame 3
    ASSERT_TRUE(harness.player->play(wave, Channel::reaction, priority(0)));
    harness.clock->advanceTo(0.375);  // wave's last frame: finished, idle shown as it was
    EXPECT_EQ(harness.finished, (std::vector<std::pair<std::string, Channel>>{{"wave", Channel::reaction}}));
    harness.clock->advanceTo(0.5);  // idle's next tick: the frame for its whole time, 0.5 s
    // Idle draws 1, 2, 3; the wave draws 1, 2; uncovered at 0.375 s, idle appears at 3, where it
    // was left. At 0.5 s four frame durations have passed since its start, so it goes to frame 1
    // and frame 4 is skipped.
    EXPECT_EQ(frameNumbers(*harness.stage), (std::vector<int>{1, 2, 3, 1, 2, 3, 1}));
}

TEST(ActionFramePlayerDisplay, APlaybackWhoseFramesCannotBeDecodedFails) {
    struct Case {
        std::string name;
        Channel channel;
        int brokenFrame;
        std::vector<int> shown;  // 0: a cleared stage
    };
    // The index of the broken file decides which request fails. With file 2 broken the first frame
    // can be shown and the track fails; with file 1 broken nothing of the wave appears.
    const std::vector<Case> cases{
        // The reaction's first frame decodes, its track does not: the base comes back.
        {"reaction track", Channel::reaction, 2, {1, 1, 1}},
        {"reaction first frame", Channel::reaction, 1, {1, 1}},
        // Without a reaction over it, a failed base leaves the stage empty.
        {"base first frame", Channel::base, 1, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledFrames installed;
        Harness harness;
        plovtern::testing::CapturedLog log;
        if (c.channel == Channel::reaction) {
            const auto idle = installed.sequence("idle", 4);
            // Idle is decoded in advance, so the broken wave is the one possible source of
            // failures and log lines.
            harness.warm(idle);
            ASSERT_TRUE(harness.player->play(idle, Channel::base, priority(0)));
        }
        ASSERT_TRUE(harness.player->play(installed.sequence("wave", 3, "oneshot", c.brokenFrame), c.channel,
                                         priority(0)));
        // The clock stays at 0, so the stage changes come from the cache's answers and not from
        // ticks.
        harness.settle();

        ASSERT_EQ(harness.failures.size(), 1u);
        EXPECT_EQ(harness.failures[0].code, "frame_decode_failed");
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Plovtern action playback failed: frame_decode_failed " +
                                                         harness.failures[0].message}));
        EXPECT_EQ(frameNumbers(*harness.stage), c.shown);
        // A failed playback is reported as a failure and not also as finished.
        EXPECT_TRUE(harness.finished.empty());
        if (c.channel == Channel::reaction) {
            EXPECT_EQ(harness.player->visibleActionId(), "idle");
            EXPECT_EQ(harness.clock->timerCount(), 1u) << "the render clock follows the base";
            // The reaction's fallback is gone too; what is left is the base's own period.
            EXPECT_DOUBLE_EQ(*harness.nextDeadlineFromNow(), 0.125);
        } else {
            EXPECT_FALSE(harness.player->hasBaseState());
            EXPECT_EQ(harness.clock->timerCount(), 0u);
        }
    }
}

TEST(ActionFramePlayerDisplay, AnswersForASequenceNoLongerShownAreDropped) {
    InstalledFrames installed;
    Harness harness;
    const auto idle = installed.sequence("idle", 4);
    const auto walk = installed.sequence("walk", 4);
    const auto sit = installed.sequence("sit", 3, "loop", 1);
    // Walk is decoded in advance and shows at once, while the requests for idle and sit are still
    // in their queue.
    harness.warm(walk);

    ASSERT_TRUE(harness.player->play(idle, Channel::base, priority(0)));
    ASSERT_TRUE(harness.player->play(sit, Channel::reaction, priority(0)));
    // The base play replaces idle and also the reaction sit, so neither of the two waiting answers
    // has a playback to go to.
    ASSERT_TRUE(harness.player->play(walk, Channel::base, priority(0)));
    ASSERT_EQ(frameNumbers(*harness.stage), (std::vector<int>{1}));
    harness.settle();  // idle's first frame and sit's failure arrive when neither is shown
    EXPECT_EQ(frameNumbers(*harness.stage), (std::vector<int>{1}));
    // Sit has a broken first frame, but nobody watches it any more, so its failure is not
    // reported.
    EXPECT_TRUE(harness.failures.empty());

    // Answered, the requests are no longer outstanding: a new play of idle asks for its track.
    ASSERT_TRUE(harness.player->play(idle, Channel::base, priority(0)));
    EXPECT_EQ(frameNumbers(*harness.stage), (std::vector<int>{1, 1}));
    // The first frame that arrived unseen was kept by the cache, so this play can show it at once
    // and goes on to the track.
    EXPECT_EQ(harness.trackQueue->readyCount(), 1u);
}

TEST(ActionFramePlayerDisplay, AResetForgetsOutstandingRequestsWithoutFailingThePlayback) {
    InstalledFrames installed;
    Harness harness;
    const auto idle = installed.sequence("idle", 4);
    ASSERT_TRUE(harness.player->play(idle, Channel::base, priority(0)));
    ASSERT_EQ(harness.firstFrameQueue->readyCount(), 1u);

    // The player forgets its request and the cache withdraws it: no failure, nothing shown.
    harness.player->resetFrameCacheKeepingSourceActions(InstalledPetRuntimeIndex{});
    harness.settle();
    EXPECT_TRUE(harness.failures.empty());
    EXPECT_TRUE(harness.stage->shown.empty());
    // The playback itself goes on; the stage merely has nothing to show yet.
    EXPECT_EQ(harness.player->visibleActionId(), "idle");

    // A reset of the cache alone withdraws the request the player still waits for.
    ASSERT_TRUE(harness.player->play(idle, Channel::base, priority(0)));
    // This time the player is not told, so it still believes that a request is under way and has
    // to learn otherwise from the cache's answer.
    harness.cache->resetKeepingSourceActions(InstalledPetRuntimeIndex{});
    harness.settle();
    EXPECT_TRUE(harness.failures.empty());
    EXPECT_TRUE(harness.stage->shown.empty());

    // Either way the next display asks again.
    harness.clock->advanceTo(0.125);
    harness.settle();
    EXPECT_EQ(frameNumbers(*harness.stage), (std::vector<int>{1, 2, 2}));
    EXPECT_TRUE(harness.failures.empty());
}

TEST(ActionFramePlayerDisplay, AnAnswerArrivingAfterAResetThatKeptItsSequenceIsShown) {
    // Still pictures never tick to a new frame, so the answer of the request the reset forgot is
    // the only thing that can show them.
    struct Case {
        std::string name;
        int frames;
        std::string loopType;
        bool resetWhileTrackIsAskedFor;  // else while the first frame is
    };
    const std::vector<Case> cases{
        {"single frame, first frame outstanding", 1, "loop", false},
        {"held, first frame outstanding", 3, "hold", false},
        {"single frame, track outstanding", 1, "oneshot_to_hold", true},
        {"held, track outstanding", 3, "hold", true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        InstalledFrames installed;
        Harness harness;
        const auto still = installed.sequence("still", testCase.frames, testCase.loopType);
        ASSERT_TRUE(harness.player->play(still, Channel::base, priority(0)));
        if (testCase.resetWhileTrackIsAskedFor) {
            // Stops between the two requests, with the first frame on the stage and the track
            // still to come.
            harness.run(*harness.firstFrameQueue);
            ASSERT_EQ(frameNumbers(*harness.stage), (std::vector<int>{1}));
            ASSERT_EQ(harness.trackQueue->readyCount(), 1u);
        } else {
            ASSERT_EQ(harness.firstFrameQueue->readyCount(), 1u);
        }

        // The index names this very version, so the reset keeps the cache's work on it, while the
        // player forgets that it asked.
        InstalledPetRuntimeIndex keepingStill;
        keepingStill.petId = "pet";
        keepingStill.actions.emplace(
            still.actionId, InstalledPetRuntimeAction{still.actionId, still.actionVersionId, std::nullopt, std::nullopt,
                                                      std::nullopt, still.manifest, still.actionVersionDirectory,
                                                      still.frameURLs});
        keepingStill.actionOrder.push_back(still.actionId);
        harness.player->resetFrameCacheKeepingSourceActions(keepingStill);
        harness.settle();

        // The frame is shown from the decoded track, with the geometry's masks.
        EXPECT_TRUE(harness.failures.empty());
        ASSERT_FALSE(harness.stage->shown.empty());
        // The number of redraws is left open; what counts is that no frame but the first appears.
        for (const auto number : frameNumbers(*harness.stage)) EXPECT_EQ(number, 1);
        // Visible masks come with the geometry, so this shows that the requests went on to the
        // end.
        EXPECT_TRUE(harness.stage->shown.back().visibleMask.has_value());
        EXPECT_TRUE(harness.cache->cachedGeometry(still).has_value());
    }
}

// MARK: - Preparation

TEST(ActionFramePlayerDisplay, PrepareForPlaybackPinsEveryTrackOrUnpinsThemAllOnFailure) {
    struct Case {
        std::string name;
        std::optional<int> brokenSequence;
    };
    const std::vector<Case> cases{{"all decodable", std::nullopt}, {"second one broken", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledFrames installed;
        // A budget of nothing: only pinned tracks stay decoded.
        Harness harness(false, 0);
        std::vector<ActionFrameSequence> sequences;
        for (int i = 0; i < 3; ++i) {
            // Comparing an empty optional with a number is false, so the first case breaks
            // nothing. File 2 is the one broken: the first frame would still decode, the track
            // cannot.
            const bool broken = c.brokenSequence == i;
            sequences.push_back(installed.sequence("act" + std::to_string(i), 2, "loop",
                                                   broken ? std::optional<int>(2) : std::nullopt));
        }

        // Starts the preparation as a task on the main actor. It makes progress when the executors
        // run, so settle() has to follow before the result is read.
        auto done = async::spawn(*harness.main, harness.player->prepareForPlayback(sequences));
        harness.settle();
        ASSERT_TRUE(done.isDone());
        if (!c.brokenSequence) {
            EXPECT_NO_THROW(done.result());
            for (const auto& sequence : sequences) {
                // With a budget of nothing, a track that is still decoded has to be pinned.
                EXPECT_TRUE(harness.cache->cachedTrack(sequence)) << sequence.actionId;
                EXPECT_TRUE(harness.cache->cachedGeometry(sequence)) << sequence.actionId;
            }
            // Taking the pin away lets the budget apply at once, which shows that the pin alone
            // kept the track.
            harness.cache->unpinDecodedTracks(sequences);
            EXPECT_FALSE(harness.cache->cachedTrack(sequences[0]));
        } else {
            try {
                done.result();
                // Without this the test would pass if the failure were swallowed.
                ADD_FAILURE() << "no failure thrown";
            } catch (const DesktopBridgeFailure& failure) {
                EXPECT_EQ(failure.code, "frame_decode_failed");
            }
            // Geometry is not subject to the track budget, so it remains as proof that the first
            // sequence got through before the second failed.
            EXPECT_TRUE(harness.cache->cachedGeometry(sequences[0])) << "the first one was prepared";
            EXPECT_FALSE(harness.cache->cachedTrack(sequences[0])) << "but no longer pinned";
            EXPECT_FALSE(harness.cache->cachedGeometry(sequences[2])) << "the third was never asked for";
        }
    }

    Harness harness;
    auto nothing = async::spawn(*harness.main, harness.player->prepareForPlayback({}));
    // Running the main actor is enough: with nothing to prepare, no queue is waited for.
    harness.clock->runUntilIdle();
    EXPECT_TRUE(nothing.isDone());
}

TEST(ActionFramePlayerDisplay, PrepareForPlaybackStopsBetweenSequencesOnceCancelled) {
    InstalledFrames installed;
    Harness harness(false, 0);
    const std::vector<ActionFrameSequence> sequences{installed.sequence("idle", 2), installed.sequence("walk", 2),
                                                     installed.sequence("sit", 2)};
    auto done = async::spawn(*harness.main, harness.player->prepareForPlayback(sequences));
    harness.clock->runUntilIdle();
    // Sequences are prepared one after another, so this queue holds idle's track and nothing of
    // the others.
    harness.run(*harness.trackQueue);  // idle's track
    // The geometry's answer completes idle and lets the task ask for walk.
    harness.run(*harness.geometryQueue);
    ASSERT_TRUE(harness.cache->cachedTrack(sequences[0]));

    // A request already made is still awaited; the next sequence is not started.
    done.cancel();
    harness.settle();
    ASSERT_TRUE(done.isDone());
    EXPECT_THROW(done.result(), async::TaskCancelled);
    EXPECT_TRUE(harness.cache->cachedGeometry(sequences[1]));
    EXPECT_FALSE(harness.cache->cachedGeometry(sequences[2]));
    // Cancelling gives up the pins as a failure does, including the one on idle, which was
    // complete.
    for (const auto& sequence : sequences) EXPECT_FALSE(harness.cache->cachedTrack(sequence)) << "unpinned";
}

TEST(ActionFramePlayerDisplay, PrepareInteractiveWarmsInOrderAndKeepsTracksWhenAsked) {
    InstalledFrames installed;
    Harness harness(false, 0);
    const std::vector<ActionFrameSequence> sequences{installed.sequence("idle", 2), installed.sequence("walk", 2),
                                                     installed.sequence("sit", 2, "loop", 1)};
    // The second argument asks for the tracks to stay pinned. The third sequence has a broken
    // first frame.
    harness.player->prepareInteractive(sequences, true);
    harness.settle();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(harness.cache->cachedTrack(sequences[i])) << "pinned, so kept within no budget";
        EXPECT_TRUE(harness.cache->cachedGeometry(sequences[i]));
    }
    EXPECT_FALSE(harness.cache->cachedFirstFrame(sequences[2])) << "a failed first frame ends the chain";
    EXPECT_TRUE(harness.stage->shown.empty());
    // Warming up is not a playback, so its failure reaches neither the failure callback nor the
    // stage.
    EXPECT_TRUE(harness.failures.empty());

    Harness unpinned(false, 0);
    unpinned.player->prepareInteractive({sequences[0]}, false);
    unpinned.settle();
    EXPECT_TRUE(unpinned.cache->cachedFirstFrame(sequences[0]));
    // Without a pin and with no budget the track is dropped, but the first frame and the geometry
    // derived from it remain.
    EXPECT_FALSE(unpinned.cache->cachedTrack(sequences[0]));
    EXPECT_TRUE(unpinned.cache->cachedGeometry(sequences[0]));
}

// MARK: - Diagnostics

TEST(ActionFramePlayerDiagnostics, SwitchIsOnOnlyForExactlyOne) {
    EXPECT_TRUE(ActionFramePlayer::frameDiagnosticsEnabled(Environment({{"PLOVTERN_FRAME_DIAGNOSTICS", "1"}})));
    // The value is compared as it stands, with no trimming and no other spellings of true.
    for (const char* value : {"", "0", "true", " 1", "1 ", "01"}) {
        EXPECT_FALSE(ActionFramePlayer::frameDiagnosticsEnabled(Environment({{"PLOVTERN_FRAME_DIAGNOSTICS", value}})))
            << '"' << value << '"';
    }
    EXPECT_FALSE(ActionFramePlayer::frameDiagnosticsEnabled(Environment()));
}

TEST(ActionFramePlayerDiagnostics, LogsPlaysAndSlowWorkOnlyWhenSwitchedOn) {
    for (const bool diagnostics : {false, true}) {
        SCOPED_TRACE(diagnostics ? "on" : "off");
        InstalledFrames installed;
        Harness harness(diagnostics);
        const auto idle = installed.sequence("idle", 4);
        harness.cache->prepare(idle, ActionFrameTrackPreparePriority::interactive, [](auto) {});
        harness.settle();
        // Capturing starts after the preparation, so that the lines read below belong to the play
        // and its ticks.
        plovtern::testing::CapturedLog log;

        // Every hand-over to the stage costs 62.5 ms while `slow` is set.
        bool slow = true;
        harness.stage->onDisplay = [&] {
            // 0.0625 is a power of two, so the durations come out as exactly 62.5 ms. After the
            // first display the player's clock is 0.0625 s ahead of the timers, half a frame,
            // which does not change the frame a tick lands on.
            if (slow) harness.main->spent += 0.0625;
        };
        ASSERT_TRUE(harness.player->play(idle, Channel::base, priority(0)));
        slow = false;
        // Displays that take no time leave no line, so these three ticks are missing from the
        // expected log.
        harness.clock->advanceTo(0.375);  // frames 2, 3, 4, quickly
        slow = true;
        harness.clock->advanceTo(0.5);  // frame 1 again, slowly
        // Still slow, so the redraw with the new masks is logged as well, with its own reason.
        harness.run(*harness.geometryQueue);

        if (!diagnostics) {
            // The same slow work has been done in both rounds; the switch alone decides whether
            // anything is written.
            EXPECT_TRUE(log.lines().empty());
            EXPECT_FALSE(harness.stage->shown.front().debugDescription.has_value());
            continue;
        }
        // Lines appear in the order in which the work ends. A display runs inside the play or tick
        // that caused it, so its line comes first, and the outer duration includes it. The tick at
        // 0.5 s is marked as wrapped because the cursor went from frame 4 back to 1.
        const std::vector<std::string> expected{
            "Plovtern action playback started: channel=base, idle/v1, frames=4, loopType=loop, fps=8.0, "
            "transform=none, firstFrame=" + idle.frameURLs.front().string(),
            // Decoded as a whole track, frame 1 has no mask of its own; the geometry brings one.
            "Plovtern action playback slow display: channel=base, action=idle/v1, frame=1/4, reason=play, "
            "durationMs=62.5, preparedTrack=true, hitMask=false, visibleMask=false",
            "Plovtern action playback slow play: channel=base, action=idle/v1, result=true, durationMs=62.5, "
            "cachedTrack=true",
            "Plovtern action playback slow display: channel=base, action=idle/v1, frame=1/4, reason=tick, "
            "durationMs=62.5, preparedTrack=true, hitMask=false, visibleMask=false",
            "Plovtern action playback slow tick: channel=base, action=idle/v1, frame=1/4, fps=8.0, sourceFps=8.0, "
            "intervalMs=125.0, durationMs=62.5, wrapped=true",
            "Plovtern action playback slow display: channel=base, action=idle/v1, frame=1/4, reason=geometryPrepared, "
            "durationMs=62.5, preparedTrack=true, hitMask=true, visibleMask=true",
        };
        EXPECT_EQ(log.lines(), expected);
        EXPECT_EQ(harness.stage->shown.front().debugDescription, "idle/v1#1");
        EXPECT_EQ(harness.stage->shown[1].debugDescription, "idle/v1#2");
    }
}
