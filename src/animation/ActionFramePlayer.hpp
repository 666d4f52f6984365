#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "animation/ActionFrame.hpp"
#include "animation/ActionFrameStage.hpp"
#include "animation/ActionFrameTrackCache.hpp"
#include "localcache/ActionFrameSequence.hpp"
#include "localcache/InstalledPetRuntimeIndex.hpp"
#include "platform/Environment.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Task.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// The pet's current action (usually a loop) and a short action laid over it.
enum class ActionFramePlaybackChannel { base, reaction };

// "base", "reaction".
std::string_view toString(ActionFramePlaybackChannel channel);
// Exact, case-sensitive; nullopt for anything else.
std::optional<ActionFramePlaybackChannel> actionFramePlaybackChannelFromString(std::string_view raw);

// How a play competes with what is shown and how long it lasts.
struct ActionFramePlaybackPolicy {
    std::int64_t priority = 0;
    // Any unforced play of at least this priority may replace it; when false, only one whose
    // priority also reaches the policy's non-interruptible force threshold.
    bool interruptible = true;
    std::optional<double> minimumDurationSeconds;  // held at least this long; ignored for "oneshot"
    std::optional<double> durationSeconds;         // finishes once this much time has passed

    bool operator==(const ActionFramePlaybackPolicy&) const = default;
};

// The frame on show, derived from the elapsed time so that late ticks skip frames instead of
// slowing the animation down.
struct ActionFramePlaybackCursor {
    std::int64_t frameCount = 0;  // frame files of the sequence
    std::string loopType;         // "loop", "oneshot", "oneshot_to_hold", "hold"; others act as "hold"
    std::int64_t frameIndex = 1;  // 1-based

    // Moves to the frame for `elapsed` seconds; true while further frames follow. A sequence of
    // fewer than two frames never moves.
    bool sync(double elapsed, double frameDuration);

    bool operator==(const ActionFramePlaybackCursor&) const = default;
};

// Plays frame sequences into one pet's stage on a base and a reaction channel: admission of new
// plays, the time-based cursor, one render timer, finishing (with a fallback for when no tick
// comes), and getting the pixels from the track cache without ever decoding on the main thread.
//
// Main thread only: every public call, and every callback, runs on the main executor. Cache
// answers come from background threads and are posted back before they touch anything, holding
// the player weakly, so the player must be owned by a shared_ptr (see make()).
class ActionFramePlayer : public std::enable_shared_from_this<ActionFramePlayer> {
public:
    using PlaybackFailureHandler = std::function<void(const DesktopBridgeFailure&)>;
    using PlaybackFinishedHandler = std::function<void(const ActionFrameSequence&, ActionFramePlaybackChannel)>;

    // `mainExecutor` is the main actor: the render timer, finish fallbacks and cache answers run on
    // it, and its now() is the player's uptime clock. `frameDiagnostics` switches the diagnostic
    // log lines; by default this process's PLOVTERN_FRAME_DIAGNOSTICS decides.
    static std::shared_ptr<ActionFramePlayer> make(std::weak_ptr<ActionFrameStage> stage,
                                                   std::shared_ptr<ActionFrameTrackCache> trackCache,
                                                   DesktopPolicyProvider policyProvider,
                                                   std::shared_ptr<async::Executor> mainExecutor,
                                                   PlaybackFailureHandler onPlaybackFailure = {},
                                                   bool frameDiagnostics = processFrameDiagnosticsEnabled());
    ~ActionFramePlayer();

    ActionFramePlayer(const ActionFramePlayer&) = delete;
    ActionFramePlayer& operator=(const ActionFramePlayer&) = delete;

    // True when the playback started. An unforced play must win over an unfinished visible
    // playback (priority, interruptibility); requiresPreparedTrack refuses a sequence whose track
    // is not decoded yet, forced or not. A sequence whose fps is not above 0 is always refused.
    // A base play clears both channels; a reaction play replaces only the reaction.
    bool play(const ActionFrameSequence& sequence, ActionFramePlaybackChannel channel,
              const ActionFramePlaybackPolicy& policy, bool force = false, bool requiresPreparedTrack = false);
    // Clears both channels and the stage; reports nothing.
    void stop();
    // Ends the reaction and uncovers the base; reports nothing.
    void stopReaction();

    // The visible playback's action id; nullopt when both channels are empty.
    std::optional<std::string> visibleActionId() const;
    // Whether a base playback exists, finished or not.
    bool hasBaseState() const;

    // Also hands the provider to the track cache.
    void updatePolicyProvider(DesktopPolicyProvider policyProvider);
    // Called once per finished playback (never for replaced, stopped or failed ones).
    void setOnPlaybackFinished(PlaybackFinishedHandler handler);

    // Warms the cache in the background; nothing is shown.
    void prepare(const std::vector<ActionFrameSequence>& sequences);
    // Warms only the first frames in the background: a later play shows its first frame at once and
    // decodes the rest then.
    void prepareFirstFrames(const std::vector<ActionFrameSequence>& sequences);
    // First frame and track at interactive priority, then geometry in the background, each
    // sequence in turn; failures end a sequence's chain silently. keepDecodedTracks pins them first.
    void prepareInteractive(const std::vector<ActionFrameSequence>& sequences, bool keepDecodedTracks);
    // Completes once every track and geometry is ready, leaving the tracks pinned (the caller
    // unpins them through the cache). On a failure, or when cancelled between two sequences, it
    // unpins them all and throws. Run it on the main executor; it resumes there after each answer.
    async::Task<void> prepareForPlayback(std::vector<ActionFrameSequence> sequences);
    // After the cache's decode size changed: each playback's track is decoded again and takes the
    // place of the one it shows as soon as it is ready; until then the old frames go on playing.
    void redecodePlayingTracks();
    // Forgets outstanding requests, then drops from the cache everything not belonging to the
    // index's actions.
    void resetFrameCacheKeepingSourceActions(const InstalledPetRuntimeIndex& index);

    // True exactly when PLOVTERN_FRAME_DIAGNOSTICS is "1".
    static bool frameDiagnosticsEnabled(const Environment& environment);
    // The process's switch, read from its environment once, on first use.
    static bool processFrameDiagnosticsEnabled();

private:
    // Identity of a sequence as the player tracks it: two sequences are the same when all five
    // fields match.
    struct VisibleSequenceKey {
        std::string actionId;
        std::string actionVersionId;
        std::optional<std::string> sourceActionId;
        std::optional<std::string> sourceActionVersionId;
        std::string actionVersionDirectoryPath;

        static VisibleSequenceKey of(const ActionFrameSequence& sequence);
        auto operator<=>(const VisibleSequenceKey&) const = default;
    };

    // One occupied channel.
    struct PlaybackState {
        ActionFrameSequence sequence;
        VisibleSequenceKey key;
        ActionFramePlaybackPolicy policy;
        double startedAt = 0;
        std::uint64_t playbackNumber = 0;
        ActionFramePlaybackCursor cursor;
        bool isFinished = false;  // a finished base stays, showing its last frame
        std::optional<ActionFrameTrack> preparedTrack;
        std::optional<ActionFrameTrackGeometry> preparedGeometry;
    };
    using StatePointer = std::shared_ptr<PlaybackState>;

    // One playback: the same sequence played again is another one.
    struct FinishFallbackKey {
        VisibleSequenceKey sequenceKey;
        double startedAt = 0;
        std::uint64_t playbackNumber = 0;
        bool operator==(const FinishFallbackKey&) const = default;
    };

    // What the stage shows, so that an unforced redraw of the same picture is skipped.
    struct VisibleFrameIdentity {
        ActionFramePlaybackChannel channel = ActionFramePlaybackChannel::base;
        VisibleSequenceKey sequenceKey;
        std::int64_t frameIndex = 1;
        std::optional<std::string> renderTransform;
        bool hasPreparedTrack = false;
        bool hasHitTestMask = false;
        bool hasVisibleMask = false;
        bool operator==(const VisibleFrameIdentity&) const = default;
    };

    // The identity of the picture about to be shown, borrowing its texts: the render ticks
    // compare and store it in place, so they copy no strings.
    struct VisibleFrameCandidate {
        ActionFramePlaybackChannel channel;
        const VisibleSequenceKey& sequenceKey;
        std::int64_t frameIndex;
        const std::optional<std::string>& renderTransform;
        bool hasPreparedTrack;
        bool hasHitTestMask;
        bool hasVisibleMask;

        bool matches(const std::optional<VisibleFrameIdentity>& identity) const;
        // Assigns field by field, so the stored strings keep their capacity.
        void storeInto(std::optional<VisibleFrameIdentity>& identity) const;
    };

    struct RenderTimer {
        double period = 0;
        double deadline = 0;
        async::TimerId id = 0;
        std::uint64_t number = 0;
    };

    // Outstanding cache requests by sequence; the number tells a forgotten request's late answer
    // from the current one's, so that it does not end the current request.
    using PendingRequests = std::map<VisibleSequenceKey, std::uint64_t>;

    ActionFramePlayer(std::weak_ptr<ActionFrameStage> stage, std::shared_ptr<ActionFrameTrackCache> trackCache,
                      DesktopPolicyProvider policyProvider, std::shared_ptr<async::Executor> mainExecutor,
                      PlaybackFailureHandler onPlaybackFailure, bool frameDiagnostics);

    // Playback state and clock (ActionFramePlayer.cpp).
    StatePointer& stateSlot(ActionFramePlaybackChannel channel);
    StatePointer visibleState(ActionFramePlaybackChannel* channel = nullptr) const;
    double now() const;
    double frameDuration(const ActionFrameSequence& sequence) const;
    double renderInterval(const ActionFrameSequence& sequence) const;
    std::optional<double> currentRenderRefreshInterval() const;
    void tick(std::optional<double> playbackTime);
    void updateRenderClock();
    void armRenderTimer(double period, double deadline, std::uint64_t number);
    void renderTimerFired(std::uint64_t number);
    void scheduleFinishFallbackIfNeeded(ActionFramePlaybackChannel channel);
    void finishFallbackFired(ActionFramePlaybackChannel channel, const FinishFallbackKey& key);
    void cancelFinishFallbackTask(ActionFramePlaybackChannel channel);
    void cancelFinishFallbackTasks();
    void cancelRenderTimer();
    void logSlowPlayIfNeeded(double startedAt, ActionFramePlaybackChannel channel,
                             const ActionFrameSequence& sequence, bool result);
    void logSlowTickIfNeeded(ActionFramePlaybackChannel channel, const PlaybackState& state,
                             std::optional<double> tickInterval, double tickStartedAt, bool wrapped) const;

    // What the stage shows (ActionFramePlayerDisplay.cpp).
    bool displayVisibleFrame(bool force, std::string_view reason);
    void prepareFirstFrameForVisibleState(const PlaybackState& state, ActionFramePlaybackChannel channel);
    void prepareTrackForVisibleSequence(const ActionFrameSequence& sequence, ActionFramePlaybackChannel channel);
    void prepareGeometryForVisibleState(const PlaybackState& state, ActionFramePlaybackChannel channel);
    void firstFramePrepared(const VisibleSequenceKey& key, std::uint64_t request, ActionFramePlaybackChannel channel,
                            ActionFramePreparationResult<ActionFrame> result);
    void trackPrepared(const VisibleSequenceKey& key, std::uint64_t request, ActionFramePlaybackChannel channel,
                       ActionFramePreparationResult<ActionFrameTrack> result);
    void geometryPrepared(const VisibleSequenceKey& key, std::uint64_t request, ActionFramePlaybackChannel channel,
                          ActionFramePreparationResult<ActionFrameTrackGeometry> result);
    void finishPendingRequest(PendingRequests& pending, const VisibleSequenceKey& key, std::uint64_t request);
    void updatePreparedTrack(ActionFrameTrack track, ActionFramePlaybackChannel channel, const VisibleSequenceKey& key);
    void updatePreparedGeometry(ActionFrameTrackGeometry geometry, ActionFramePlaybackChannel channel,
                                const VisibleSequenceKey& key);
    bool isSequenceVisible(const VisibleSequenceKey& key) const;
    void failPlayback(const DesktopBridgeFailure& failure, ActionFramePlaybackChannel channel);
    std::optional<std::string> debugDescription(const ActionFrameSequence& sequence, std::int64_t frameIndex) const;
    void logSlowDisplayIfNeeded(double startedAt, ActionFramePlaybackChannel channel, const PlaybackState& state,
                                std::int64_t frameIndex, std::string_view reason, bool preparedTrack, bool hitMask,
                                bool visibleMask) const;

    std::weak_ptr<ActionFrameStage> stageView_;
    std::shared_ptr<ActionFrameTrackCache> trackCache_;
    std::shared_ptr<async::Executor> mainExecutor_;
    StatePointer baseState_;
    StatePointer reactionState_;
    std::optional<RenderTimer> renderTimer_;
    std::optional<VisibleFrameIdentity> displayedFrameIdentity_;
    std::optional<double> lastTickStartedAt_;
    std::map<ActionFramePlaybackChannel, async::TimerId> finishFallbackTasks_;
    std::map<ActionFramePlaybackChannel, FinishFallbackKey> finishFallbackKeys_;
    PendingRequests pendingFirstFramePreparationKeys_;
    PendingRequests pendingTrackPreparationKeys_;
    PendingRequests pendingGeometryPreparationKeys_;
    DesktopPolicyProvider policyProvider_;
    PlaybackFailureHandler onPlaybackFailure_;
    PlaybackFinishedHandler onPlaybackFinished_;
    const bool frameDiagnostics_;
    std::uint64_t nextPlaybackNumber_ = 0;
    std::uint64_t nextRenderTimerNumber_ = 0;
    std::uint64_t nextRequestNumber_ = 0;
};

}  // namespace plovtern
