// What the frame player puts on the stage: the visible playback's frame, got from the track cache
// first frame first, then the decoded track, then the hit-test geometry; and playback failure.

#include <exception>
#include <functional>
#include <utility>
#include <variant>

#include "animation/ActionFramePlayer.hpp"
#include "platform/DoubleFormat.hpp"
#include "platform/Log.hpp"

namespace plovtern {

namespace {

const char* flagText(bool value) { return value ? "true" : "false"; }

// A request the cache dropped (a reset, or the cache going away) was withdrawn, not failed.
bool isWithdrawn(const DesktopBridgeFailure& failure) { return ActionFrameTrackCache::isCancellation(failure); }

// A cache completion that may run on any thread: it only posts the answer to the main executor,
// where `arrival` runs if the player still exists.
template <class Value, class Arrival>
std::function<void(ActionFramePreparationResult<Value>)> answerOnMain(std::weak_ptr<ActionFramePlayer> player,
                                                                      std::shared_ptr<async::Executor> main,
                                                                      Arrival arrival) {
    // The callback owns `main`, so the executor lives at least as long as the cache holds the
    // callback, but it holds the player only weakly, so a slow decode never keeps a discarded
    // player alive.
    return [player = std::move(player), main = std::move(main),
            arrival = std::move(arrival)](ActionFramePreparationResult<Value> result) {
        // `player` and `arrival` are copied because a std::function may be called more than once
        // and must stay copyable, while the result is moved through. The weak pointer is locked
        // only inside the posted task, so the player is never touched on the cache's thread, and
        // `alive` keeps it in existence until `arrival` returns.
        main->post([player, arrival, result = std::move(result)]() mutable {
            if (const auto alive = player.lock()) arrival(*alive, std::move(result));
        });
    };
}

}  // namespace

// Works down from the best picture available: a held or cached track, then the cached first frame,
// then a request for that first frame. The result does not say strictly whether the stage changed:
// both paths without a track return true even if nothing was drawn, while false means nothing to
// clear, an unchanged picture or a failed playback.
bool ActionFramePlayer::displayVisibleFrame(bool force, std::string_view reason) {
    ActionFramePlaybackChannel channel{};
    // This copy of the shared pointer keeps the playback, and the `sequence` reference taken from
    // it below, valid even when failPlayback empties the channel's slot during this call.
    const auto state = visibleState(&channel);
    if (!state) {
        // An empty stage needs no second clearing, unless the caller forces it.
        if (!displayedFrameIdentity_ && !force) return false;
        displayedFrameIdentity_.reset();
        if (const auto stage = stageView_.lock()) stage->clearFrame();
        return true;
    }

    const auto shouldSkip = [&](const VisibleFrameCandidate& candidate) {
        return !force && candidate.matches(displayedFrameIdentity_);
    };
    const auto& sequence = state->sequence;
    std::optional<ActionFrameTrack> track;
    // The cache is asked only while the playback holds no track of its own. Once it has one,
    // drawing no longer depends on what the cache keeps.
    if (!state->preparedTrack) track = trackCache_->cachedTrack(sequence);

    if (!state->preparedTrack && !track) {
        // Nothing decoded yet but maybe the first frame: show it while the track is decoded.
        const auto first = trackCache_->cachedFirstFrame(sequence);
        if (!first) {
            prepareFirstFrameForVisibleState(*state, channel);
            return true;  // the stage keeps what it showed
        }
        // The frame number is fixed at 1, whatever the cursor says. With the cursor already at 4,
        // frame 1 stays up until the track is there, and the next draw goes straight to the
        // cursor's frame. The false for the prepared track makes this identity differ from the one
        // for frame 1 of the track, so that frame is drawn again rather than skipped.
        const VisibleFrameCandidate identity{channel, state->key, 1, sequence.renderTransform, false,
                                             first->hitTestMask.has_value(), false};
        if (!shouldSkip(identity)) {
            const double displayStartedAt = frameDiagnostics_ ? now() : 0;
            if (const auto stage = stageView_.lock()) {
                stage->displayPrepared(first->image, first->size, first->hitTestMask ? &*first->hitTestMask : nullptr,
                                       nullptr, sequence.renderTransform, force, debugDescription(sequence, 1));
            }
            identity.storeInto(displayedFrameIdentity_);
            if (frameDiagnostics_) {
                logSlowDisplayIfNeeded(displayStartedAt, channel, *state, 1, reason, false,
                                       first->hitTestMask.has_value(), false);
            }
        }
        // Asked for even when the drawing was skipped, so a track request that was withdrawn is
        // made again on the next call. While one is outstanding, the pending map turns this into a
        // no-op.
        prepareTrackForVisibleSequence(sequence, channel);
        return true;
    }

    if (!state->preparedTrack) state->preparedTrack = std::move(track);
    const auto frameIndex = state->cursor.frameIndex;
    // Points into the track held by `state`, so that track must not be replaced before
    // displayPrepared has been called. Cache answers cannot do so in between, because they arrive
    // as separate tasks on the main executor.
    const ActionFrame* frame = nullptr;
    try {
        frame = &state->preparedTrack->frame(frameIndex);
    } catch (const DesktopBridgeFailure& failure) {
        // A DesktopBridgeFailure keeps its own code, while any other standard exception is
        // reported below as frame_playback_failed with its text. failPlayback empties this channel
        // and redraws by calling this method again, so the outer call has to return at once.
        failPlayback(failure, channel);
        return false;
    } catch (const std::exception& error) {
        failPlayback(DesktopBridgeFailure("frame_playback_failed", error.what()), channel);
        return false;
    }

    if (!state->preparedGeometry) state->preparedGeometry = trackCache_->cachedGeometry(sequence);
    // Comes after the cache lookup above, so geometry that is already cached is used for this very
    // frame and no request is made.
    prepareGeometryForVisibleState(*state, channel);

    const auto& geometry = state->preparedGeometry;
    const PetFrameHitTestMask* geometryMask = nullptr;
    if (geometry) {
        // Geometry may lack an entry for this frame. The frame's own mask is then used, and if
        // that is missing too, the stage gets a null mask.
        if (const auto found = geometry->frameMasksByFrameIndex.find(frameIndex);
            found != geometry->frameMasksByFrameIndex.end()) {
            geometryMask = &found->second;
        }
    }
    const bool hasHitTestMask = geometryMask != nullptr || frame->hitTestMask.has_value();
    const bool hasVisibleMask = geometry && geometry->visibleMask.has_value();
    // The identity records only whether masks are present, not which ones they are. A frame whose
    // own mask is replaced by one from the geometry can therefore compare equal, as can a frame
    // from a redecoded track, which is why those arrivals redraw with `force` set.
    const VisibleFrameCandidate identity{channel,        state->key, frameIndex, sequence.renderTransform, true,
                                         hasHitTestMask, hasVisibleMask};
    if (shouldSkip(identity)) return false;

    const double displayStartedAt = frameDiagnostics_ ? now() : 0;
    if (const auto stage = stageView_.lock()) {
        const PetFrameHitTestMask* hitTestMask =
            geometryMask ? geometryMask : (frame->hitTestMask ? &*frame->hitTestMask : nullptr);
        // The masks are passed as pointers into the playback state. `hasVisibleMask` is true only
        // when geometry exists, so the dereference is guarded.
        stage->displayPrepared(frame->image, frame->size, hitTestMask, hasVisibleMask ? &*geometry->visibleMask : nullptr,
                               sequence.renderTransform, force, debugDescription(sequence, frameIndex));
    }
    identity.storeInto(displayedFrameIdentity_);
    if (frameDiagnostics_) {
        logSlowDisplayIfNeeded(displayStartedAt, channel, *state, frameIndex, reason, true, hasHitTestMask,
                               hasVisibleMask);
    }
    return true;
}

// An empty identity matches nothing, so the first picture after the stage was cleared is always
// drawn.
bool ActionFramePlayer::VisibleFrameCandidate::matches(const std::optional<VisibleFrameIdentity>& identity) const {
    return identity && identity->channel == channel && identity->sequenceKey == sequenceKey &&
           identity->frameIndex == frameIndex && identity->renderTransform == renderTransform &&
           identity->hasPreparedTrack == hasPreparedTrack && identity->hasHitTestMask == hasHitTestMask &&
           identity->hasVisibleMask == hasVisibleMask;
}

// Has to cover the same fields as matches(). A field compared there but not stored here would go
// on differing, and the same picture would be redrawn on each tick.
void ActionFramePlayer::VisibleFrameCandidate::storeInto(std::optional<VisibleFrameIdentity>& identity) const {
    if (!identity) identity = VisibleFrameIdentity{};
    identity->channel = channel;
    identity->sequenceKey = sequenceKey;
    identity->frameIndex = frameIndex;
    identity->renderTransform = renderTransform;
    identity->hasPreparedTrack = hasPreparedTrack;
    identity->hasHitTestMask = hasHitTestMask;
    identity->hasVisibleMask = hasVisibleMask;
}

// MARK: - Asking the cache for the visible sequence

void ActionFramePlayer::prepareFirstFrameForVisibleState(const PlaybackState& state,
                                                         ActionFramePlaybackChannel channel) {
    // Repeated draws reach this point while the answer is still outstanding, and this check keeps
    // them from queuing the same decode again.
    if (pendingFirstFramePreparationKeys_.contains(state.key)) return;
    // One counter serves all three kinds of request, so a number is never reused within this
    // player.
    const auto request = ++nextRequestNumber_;
    pendingFirstFramePreparationKeys_.emplace(state.key, request);
    trackCache_->prepareFirstFrame(
        state.sequence, ActionFrameTrackPreparePriority::interactive,
        answerOnMain<ActionFrame>(weak_from_this(), mainExecutor_,
                                  [key = state.key, request, channel](ActionFramePlayer& player, auto result) {
                                      player.firstFramePrepared(key, request, channel, std::move(result));
                                  }));
}

void ActionFramePlayer::prepareTrackForVisibleSequence(const ActionFrameSequence& sequence,
                                                       ActionFramePlaybackChannel channel) {
    // The key is built by value because it has to outlive the caller's sequence: it is copied into
    // the pending map first and only then moved into the callback.
    auto key = VisibleSequenceKey::of(sequence);
    if (pendingTrackPreparationKeys_.contains(key)) return;
    const auto request = ++nextRequestNumber_;
    pendingTrackPreparationKeys_.emplace(key, request);
    trackCache_->prepare(sequence, ActionFrameTrackPreparePriority::interactive,
                         answerOnMain<ActionFrameTrack>(
                             weak_from_this(), mainExecutor_,
                             [key = std::move(key), request, channel](ActionFramePlayer& player, auto result) {
                                 player.trackPrepared(key, request, channel, std::move(result));
                             }));
}

void ActionFramePlayer::prepareGeometryForVisibleState(const PlaybackState& state,
                                                       ActionFramePlaybackChannel channel) {
    // Geometry is optional for playback, so it is requested at background priority, unlike the
    // first frame and the track. A request that failed leaves no pending entry, so a later draw
    // may ask again.
    if (state.preparedGeometry || pendingGeometryPreparationKeys_.contains(state.key)) return;
    const auto request = ++nextRequestNumber_;
    pendingGeometryPreparationKeys_.emplace(state.key, request);
    trackCache_->prepareGeometry(
        state.sequence, ActionFrameTrackPreparePriority::background, state.preparedTrack,
        answerOnMain<ActionFrameTrackGeometry>(weak_from_this(), mainExecutor_,
                                               [key = state.key, request, channel](ActionFramePlayer& player,
                                                                                   auto result) {
                                                   player.geometryPrepared(key, request, channel, std::move(result));
                                               }));
}

void ActionFramePlayer::finishPendingRequest(PendingRequests& pending, const VisibleSequenceKey& key,
                                             std::uint64_t request) {
    // The answer of a request forgotten by a reset still counts (the reset may have kept its
    // sequence), but it must not clear a newer request for the same sequence.
    const auto found = pending.find(key);
    // For example, if request 7 was forgotten and request 9 now stands for the same key, answer 7
    // finds 9 and leaves it alone, and answer 9 then removes it.
    if (found != pending.end() && found->second == request) pending.erase(found);
}

void ActionFramePlayer::firstFramePrepared(const VisibleSequenceKey& key, std::uint64_t request,
                                           ActionFramePlaybackChannel channel,
                                           ActionFramePreparationResult<ActionFrame> result) {
    finishPendingRequest(pendingFirstFramePreparationKeys_, key, request);
    // From here on `state` cannot be null, since the visible playback was just found to have this
    // key and nothing else runs on the main executor in between.
    if (!isSequenceVisible(key)) return;
    ActionFramePlaybackChannel visibleChannel{};
    const auto state = visibleState(&visibleChannel);
    if (const auto* failure = std::get_if<DesktopBridgeFailure>(&result)) {
        // The failure goes to the channel showing the sequence now, which may differ from
        // `channel` if the same sequence has since been started on the other one.
        if (!isWithdrawn(*failure)) failPlayback(*failure, visibleChannel);
        return;
    }
    // The frame inside the result is not used: displayVisibleFrame reads it back from the cache.
    // Asking for the track first gets the decode under way before any drawing, and the request
    // made again during the draw is dropped as pending.
    prepareTrackForVisibleSequence(state->sequence, channel);
    displayVisibleFrame(true, "firstFramePrepared");
}

void ActionFramePlayer::trackPrepared(const VisibleSequenceKey& key, std::uint64_t request,
                                      ActionFramePlaybackChannel channel,
                                      ActionFramePreparationResult<ActionFrameTrack> result) {
    finishPendingRequest(pendingTrackPreparationKeys_, key, request);
    if (!isSequenceVisible(key)) return;
    if (const auto* failure = std::get_if<DesktopBridgeFailure>(&result)) {
        if (isWithdrawn(*failure)) return;
        ActionFramePlaybackChannel visibleChannel{};
        // Called only for the channel it writes, so that the failure ends the playback on show.
        visibleState(&visibleChannel);
        failPlayback(*failure, visibleChannel);
        return;
    }
    // If the sequence has moved to the other channel, this stores nothing, and the redraw below
    // looks for the track in the cache instead.
    updatePreparedTrack(std::get<ActionFrameTrack>(std::move(result)), channel, key);
    displayVisibleFrame(true, "trackPrepared");
}

void ActionFramePlayer::geometryPrepared(const VisibleSequenceKey& key, std::uint64_t request,
                                         ActionFramePlaybackChannel channel,
                                         ActionFramePreparationResult<ActionFrameTrackGeometry> result) {
    finishPendingRequest(pendingGeometryPreparationKeys_, key, request);
    if (!isSequenceVisible(key)) return;
    // Without geometry the frames keep their own hit-test masks.
    if (!std::holds_alternative<ActionFrameTrackGeometry>(result)) return;
    updatePreparedGeometry(std::get<ActionFrameTrackGeometry>(std::move(result)), channel, key);
    // Forced, because new masks may leave the frame's identity unchanged, and the redraw would
    // then be skipped.
    displayVisibleFrame(true, "geometryPrepared");
}

// Covers both channels, including a base hidden by a reaction or already finished. These requests
// bypass the pending map, so an earlier outstanding request for the same sequence cannot suppress
// them.
void ActionFramePlayer::redecodePlayingTracks() {
    for (const auto channel : {ActionFramePlaybackChannel::base, ActionFramePlaybackChannel::reaction}) {
        const auto& state = stateSlot(channel);
        // A playback without a track has nothing to replace and gets its track through the normal
        // display path.
        if (!state || !state->preparedTrack) continue;
        trackCache_->prepare(
            state->sequence, ActionFrameTrackPreparePriority::interactive,
            answerOnMain<ActionFrameTrack>(
                weak_from_this(), mainExecutor_,
                [key = state->key, playback = state->playbackNumber, channel](ActionFramePlayer& player, auto result) {
                    auto* track = std::get_if<ActionFrameTrack>(&result);
                    // The slot is looked up again on arrival because it may have been emptied or
                    // refilled meanwhile. The key alone would not be enough: the same sequence
                    // played twice has equal keys but different playback numbers. A failed decode
                    // also ends here, leaving the old track playing.
                    const auto& current = player.stateSlot(channel);
                    // Only the playback it was asked for: a newer one prepares its own track.
                    if (!track || !current || current->key != key || current->playbackNumber != playback) return;
                    // Overwrites the held track on purpose, unlike updatePreparedTrack, which only
                    // fills an empty place.
                    current->preparedTrack = std::move(*track);
                    player.displayVisibleFrame(true, "tracksRedecoded");
                }));
    }
}

void ActionFramePlayer::updatePreparedTrack(ActionFrameTrack track, ActionFramePlaybackChannel channel,
                                            const VisibleSequenceKey& key) {
    const auto& state = stateSlot(channel);
    // The first track wins: a late answer must not replace one taken from the cache or put there
    // by redecodePlayingTracks.
    if (state && state->key == key && !state->preparedTrack) state->preparedTrack = std::move(track);
}

void ActionFramePlayer::updatePreparedGeometry(ActionFrameTrackGeometry geometry, ActionFramePlaybackChannel channel,
                                               const VisibleSequenceKey& key) {
    const auto& state = stateSlot(channel);
    if (state && state->key == key && !state->preparedGeometry) state->preparedGeometry = std::move(geometry);
}

// Only the playback on show counts. An answer for a base covered by a reaction is therefore not
// stored in its state, and the base looks in the cache when it is drawn again.
bool ActionFramePlayer::isSequenceVisible(const VisibleSequenceKey& key) const {
    const auto state = visibleState();
    return state && state->key == key;
}

// MARK: - Failure

void ActionFramePlayer::failPlayback(const DesktopBridgeFailure& failure, ActionFramePlaybackChannel channel) {
    // The failure may live in the state dropped below.
    const DesktopBridgeFailure reported = failure;
    log("Plovtern action playback failed: " + reported.code + " " + reported.message);
    // The order matters: the fallback is cancelled so that it cannot finish a failed playback, and
    // the slot is emptied before the redraw so that the other channel or a cleared stage appears.
    // The handler runs last, when the player is consistent again and can accept a new play.
    cancelFinishFallbackTask(channel);
    stateSlot(channel).reset();
    displayVisibleFrame(true, "playbackFailed");
    updateRenderClock();
    if (onPlaybackFailure_) {
        const auto handler = onPlaybackFailure_;  // it may replace itself
        handler(reported);
    }
}

// MARK: - Diagnostics

std::optional<std::string> ActionFramePlayer::debugDescription(const ActionFrameSequence& sequence,
                                                               std::int64_t frameIndex) const {
    // Without diagnostics no text is built, which spares the render ticks the string work. With
    // them, action "wave", version "v2" and frame 3 give "wave/v2#3".
    if (!frameDiagnostics_) return std::nullopt;
    return sequence.actionId + "/" + sequence.actionVersionId + "#" + std::to_string(frameIndex);
}

void ActionFramePlayer::logSlowDisplayIfNeeded(double startedAt, ActionFramePlaybackChannel channel,
                                               const PlaybackState& state, std::int64_t frameIndex,
                                               std::string_view reason, bool preparedTrack, bool hitMask,
                                               bool visibleMask) const {
    // Meaningful only when the caller took `startedAt` from now(), which it does only with
    // diagnostics on. A duration exactly at the threshold is not logged, and seconds become
    // milliseconds in the text, so 0.02 is written as 20.
    const double duration = now() - startedAt;
    if (!(duration > policyProvider_.policy.playback.slowDisplayDurationThresholdSeconds)) return;
    log("Plovtern action playback slow display: channel=" + std::string(toString(channel)) +
        ", action=" + state.sequence.actionId + "/" + state.sequence.actionVersionId +
        ", frame=" + std::to_string(frameIndex) + "/" + std::to_string(state.cursor.frameCount) +
        ", reason=" + std::string(reason) + ", durationMs=" + formatDouble(duration * 1000) +
        ", preparedTrack=" + flagText(preparedTrack) + ", hitMask=" + flagText(hitMask) +
        ", visibleMask=" + flagText(visibleMask));
}

}  // namespace plovtern
