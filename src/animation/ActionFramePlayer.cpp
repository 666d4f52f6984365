/*
 * Plays frame sequences on two channels, where a reaction covers the base playback until it ends.
 * play() fills a channel's state, shows the first frame, then starts a repeating render timer and,
 * for a playback that can end, a one-shot fallback timer; both lead to tick(). tick() works out
 * the frame from the time elapsed since the start, so late or skipped ticks don't slow a playback
 * down, and then decides whether it has finished. Timers, visibility and finishing all go by the
 * two state slots, so a slot has to be updated before updateRenderClock() is called. Preparing
 * frames ahead is passed on to the track cache.
 */
#include "animation/ActionFramePlayer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <coroutine>
#include <exception>
#include <functional>
#include <utility>
#include <variant>

#include "platform/DoubleFormat.hpp"
#include "platform/Log.hpp"
#include "platform/async/Awaitables.hpp"

namespace plovtern {

namespace {

// A loop of two or more frames ends only by durationSeconds. The two oneshot types end when their
// frames run out, but "oneshot" ignores minimumDurationSeconds while "oneshot_to_hold" waits for
// it.
constexpr std::string_view loopTypeLoop = "loop";
constexpr std::string_view loopTypeOneshot = "oneshot";
constexpr std::string_view loopTypeOneshotToHold = "oneshot_to_hold";
constexpr std::string_view loopTypeHold = "hold";

// A timer's period is kept while the wanted one stays this close, so its phase survives plays
// of the same speed.
constexpr double renderPeriodTolerance = 0.0001;
// The finish fallback assumes frames may come up to this much slower than their nominal rate.
constexpr double fallbackPaceFactor = 0.9;

const char* text(bool value) { return value ? "true" : "false"; }

// Sleeps are whole nanoseconds, never shorter than asked.
double roundedUpToNanoseconds(double seconds) { return std::ceil(seconds * 1e9) / 1e9; }

// Resumes the awaiting task on its own executor once the cache answers, from whichever thread
// that answer comes; a failure is thrown as the DesktopBridgeFailure it carries.
template <class T>
class CacheAnswer {
public:
    using Result = ActionFramePreparationResult<T>;
    using Completion = std::function<void(Result)>;
    using Request = std::function<void(Completion)>;

    explicit CacheAnswer(Request request) : request_(std::move(request)) {}

    // Always suspends, because the request is sent from await_suspend, where there is a handle to
    // resume.
    bool await_ready() const noexcept { return false; }
    template <async::detail::RuntimePromise P>
    void await_suspend(std::coroutine_handle<P> handle) {
        async::detail::PromiseBase& promise = handle.promise();
        async::Executor& origin = *promise.executor;
        // The callback owns a reference to the slot and a keep-alive from the promise, so it
        // doesn't depend on the awaiter object when the answer comes.
        request_([slot = slot_, handle, &origin, keepAlive = promise.keepAlive()](Result result) mutable {
            // Only the first answer counts. Resuming the same suspension twice would be undefined
            // behaviour.
            if (slot->answered.exchange(true)) return;
            // Stored before the resume, because await_resume reads the result without checking
            // that it is there.
            slot->result.emplace(std::move(result));
            async::detail::resumeOn(origin, handle, std::move(keepAlive));
        });
    }
    T await_resume() {
        // The value is moved out of the slot, so an answer can be taken only once.
        auto& result = *slot_->result;
        if (auto* failure = std::get_if<DesktopBridgeFailure>(&result)) throw *failure;
        return std::move(std::get<T>(result));
    }

private:
    // Shared by the awaiter and the callback; the flag is atomic because answers may come from any
    // thread.
    struct Slot {
        std::atomic<bool> answered{false};
        std::optional<Result> result;
    };
    Request request_;
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// Prepares the sequences one after another, track first and then geometry, and stops at the first
// failure. The arguments are taken by value so that they live in the coroutine frame across every
// suspension.
async::Task<void> prepareAllForPlayback(std::shared_ptr<ActionFrameTrackCache> cache,
                                        std::vector<ActionFrameSequence> sequences) {
    if (sequences.empty()) co_return;
    // Pinned before any decoding is requested; after success the pins stay in place when the task
    // ends.
    cache->pinDecodedTracks(sequences);
    std::exception_ptr error;
    try {
        for (const auto& sequence : sequences) {
            co_await async::checkCancellation();
            auto track = co_await CacheAnswer<ActionFrameTrack>([&](auto completion) {
                cache->prepare(sequence, ActionFrameTrackPreparePriority::interactive, std::move(completion));
            });
            // The finished track is moved on to the geometry step, so both steps must succeed
            // before the next sequence starts.
            co_await CacheAnswer<ActionFrameTrackGeometry>([&](auto completion) {
                cache->prepareGeometry(sequence, ActionFrameTrackPreparePriority::interactive, std::move(track),
                                       std::move(completion));
            });
        }
    } catch (...) {
        error = std::current_exception();
    }
    // One failure gives up the whole batch: the pins of all sequences are released, including
    // those already prepared, and the caller gets the original error.
    if (error) {
        cache->unpinDecodedTracks(sequences);
        std::rethrow_exception(error);
    }
}

}  // namespace

std::string_view toString(ActionFramePlaybackChannel channel) {
    switch (channel) {
        case ActionFramePlaybackChannel::base:
            return "base";
        case ActionFramePlaybackChannel::reaction:
            return "reaction";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new channel is not handled.
    return "base";
}

// The inverse of toString(). The match is exact and case-sensitive, and other text gives nullopt
// instead of a default channel.
std::optional<ActionFramePlaybackChannel> actionFramePlaybackChannelFromString(std::string_view raw) {
    if (raw == "base") return ActionFramePlaybackChannel::base;
    if (raw == "reaction") return ActionFramePlaybackChannel::reaction;
    return std::nullopt;
}

// Sets the 1-based frameIndex for the elapsed time and returns whether frames are still to come.
// With 4 frames of 0.1 s and 0.55 s elapsed, 5 whole steps have passed: a loop is at 5 mod 4 = 1,
// so frame 2, while a oneshot stays on frame 4 and returns false.
bool ActionFramePlaybackCursor::sync(double elapsed, double frameDuration) {
    // With no frames or a single one there is nothing to advance, so the index stays as it is,
    // even for a loop.
    if (frameCount < 2) return false;
    // Counted in doubles: a playback may run for longer than frames fit in an integer.
    const double steps = std::trunc(elapsed / std::max(frameDuration, 0.001));
    const double n = steps > 0 ? steps : 0;  // NaN too
    const auto count = static_cast<double>(frameCount);
    if (loopType == loopTypeLoop) {
        const double lap = std::fmod(n, count);  // NaN for an infinite time
        frameIndex = std::isfinite(lap) ? static_cast<std::int64_t>(lap) + 1 : 1;
        return true;
    }
    // The comparison is made in doubles before the cast, because converting a double too large for
    // the integer is undefined. A huge or infinite n ends on the last frame.
    frameIndex = n + 1 >= count ? frameCount : static_cast<std::int64_t>(n) + 1;
    // Turns false as soon as the last frame is due: with 4 frames, at n = 3.
    if (loopType == loopTypeOneshot || loopType == loopTypeOneshotToHold) return n < count - 1;
    return false;
}

// Compares ids and the directory only, so two plays of one sequence have equal keys. The start
// time and playback number in FinishFallbackKey tell them apart.
ActionFramePlayer::VisibleSequenceKey ActionFramePlayer::VisibleSequenceKey::of(const ActionFrameSequence& sequence) {
    return {sequence.actionId, sequence.actionVersionId, sequence.sourceActionId, sequence.sourceActionVersionId,
            sequence.actionVersionDirectoryPath};
}

bool ActionFramePlayer::frameDiagnosticsEnabled(const Environment& environment) {
    // One switch for the whole frame pipeline.
    return ActionFrameTrackCache::frameDiagnosticsEnabled(environment);
}

bool ActionFramePlayer::processFrameDiagnosticsEnabled() {
    // The environment is read once, on the first call; later changes to it have no effect on this
    // process.
    static const bool enabled = frameDiagnosticsEnabled(Environment::process());
    return enabled;
}

std::shared_ptr<ActionFramePlayer> ActionFramePlayer::make(std::weak_ptr<ActionFrameStage> stage,
                                                           std::shared_ptr<ActionFrameTrackCache> trackCache,
                                                           DesktopPolicyProvider policyProvider,
                                                           std::shared_ptr<async::Executor> mainExecutor,
                                                           PlaybackFailureHandler onPlaybackFailure,
                                                           bool frameDiagnostics) {
    // The player must be owned by a shared_ptr, because the timer callbacks get hold of it through
    // weak_from_this().
    return std::shared_ptr<ActionFramePlayer>(
        new ActionFramePlayer(std::move(stage), std::move(trackCache), std::move(policyProvider),
                              std::move(mainExecutor), std::move(onPlaybackFailure), frameDiagnostics));
}

ActionFramePlayer::ActionFramePlayer(std::weak_ptr<ActionFrameStage> stage,
                                     std::shared_ptr<ActionFrameTrackCache> trackCache,
                                     DesktopPolicyProvider policyProvider,
                                     std::shared_ptr<async::Executor> mainExecutor,
                                     PlaybackFailureHandler onPlaybackFailure, bool frameDiagnostics)
    : stageView_(std::move(stage)),
      trackCache_(std::move(trackCache)),
      mainExecutor_(std::move(mainExecutor)),
      policyProvider_(std::move(policyProvider)),
      onPlaybackFailure_(std::move(onPlaybackFailure)),
      frameDiagnostics_(frameDiagnostics) {}

// Pending callbacks hold the player only weakly and would do nothing after this; cancelling takes
// them off the executor right away.
ActionFramePlayer::~ActionFramePlayer() {
    cancelRenderTimer();
    cancelFinishFallbackTasks();
}

// MARK: - Playback

bool ActionFramePlayer::play(const ActionFrameSequence& sequence, ActionFramePlaybackChannel channel,
                             const ActionFramePlaybackPolicy& policy, bool force, bool requiresPreparedTrack) {
    const double playStartedAt = frameDiagnostics_ ? now() : 0;
    // Every refusal comes before any state is changed, so a false result leaves the current
    // playback running as it was.
    const auto refuse = [&] {
        if (frameDiagnostics_) logSlowPlayIfNeeded(playStartedAt, channel, sequence, false);
        return false;
    };

    // Without a positive frame rate there is no frame duration, render interval or fallback delay.
    if (!(sequence.manifest.fps > 0)) return refuse();

    // A finished playback only keeps its last frame up; it no longer competes.
    if (const auto visible = visibleState(); !force && visible && !visible->isFinished) {
        // The newcomer is measured against what is visible, so a base play has to get past a
        // covering reaction too. It needs at least the shown priority and, if the shown one is not
        // interruptible, also the policy's threshold. With shown priority 5 and threshold 10, a 7
        // is refused and a 10 gets through. force skips these two rules, but not the frame rate or
        // prepared track checks.
        const auto& shown = visible->policy;
        const bool mayInterrupt =
            shown.interruptible || policy.priority >= policyProvider_.policy.playback.nonInterruptibleForcePriorityThreshold;
        if (!mayInterrupt || policy.priority < shown.priority) return refuse();
    }

    auto cachedTrack = trackCache_->cachedTrack(sequence);
    if (requiresPreparedTrack && !cachedTrack) return refuse();

    // A new base playback also ends a running reaction, while a new reaction leaves the base state
    // beneath it with its own start time. Replaced playbacks go without a call to
    // onPlaybackFinished_.
    if (channel == ActionFramePlaybackChannel::base) {
        cancelFinishFallbackTask(ActionFramePlaybackChannel::base);
        baseState_.reset();
    }
    cancelFinishFallbackTask(ActionFramePlaybackChannel::reaction);
    reactionState_.reset();

    auto state = std::make_shared<PlaybackState>();
    state->startedAt = now();
    // Tells this playback from an earlier one of the same sequence, even if both started at the
    // same clock reading.
    state->playbackNumber = ++nextPlaybackNumber_;
    state->preparedTrack = std::move(cachedTrack);
    state->preparedGeometry = trackCache_->cachedGeometry(sequence);
    state->sequence = sequence;
    state->key = VisibleSequenceKey::of(sequence);
    state->policy = policy;
    state->cursor.frameCount = static_cast<std::int64_t>(sequence.frameURLs.size());
    // A loop type set on the sequence wins over the one in its manifest.
    state->cursor.loopType = sequence.playbackLoopType.value_or(sequence.manifest.loopType);
    state->cursor.frameIndex = 1;

    if (frameDiagnostics_) {
        log("Plovtern action playback started: channel=" + std::string(toString(channel)) + ", " + sequence.actionId +
            "/" + sequence.actionVersionId + ", frames=" + std::to_string(state->cursor.frameCount) +
            ", loopType=" + state->cursor.loopType + ", fps=" + formatDouble(sequence.manifest.fps) +
            ", transform=" + sequence.renderTransform.value_or("none") +
            ", firstFrame=" + (sequence.frameURLs.empty() ? std::string("none") : sequence.frameURLs.front().string()));
    }

    // The calls below look the state up through its slot, so it must be in place first. If showing
    // the first frame fails the playback and empties the slot, no fallback is scheduled for it.
    stateSlot(channel) = std::move(state);
    displayedFrameIdentity_.reset();

    displayVisibleFrame(true, "play");
    updateRenderClock();
    scheduleFinishFallbackIfNeeded(channel);

    if (frameDiagnostics_) logSlowPlayIfNeeded(playStartedAt, channel, sequence, true);
    return true;
}

// Ends both channels without reporting a finish. The states are dropped before
// updateRenderClock(), which then finds nothing visible and cancels the timer.
void ActionFramePlayer::stop() {
    cancelFinishFallbackTasks();
    reactionState_.reset();
    baseState_.reset();
    updateRenderClock();
    displayedFrameIdentity_.reset();
    if (auto stage = stageView_.lock()) stage->clearFrame();
}

// Uncovers the base playback. Its start time was never changed, so the next tick puts it where it
// would be had it not been covered.
void ActionFramePlayer::stopReaction() {
    cancelFinishFallbackTask(ActionFramePlaybackChannel::reaction);
    reactionState_.reset();
    displayVisibleFrame(true, "stopReaction");
    updateRenderClock();
}

std::optional<std::string> ActionFramePlayer::visibleActionId() const {
    // A finished base playback still counts, since its state stays to keep the last frame up.
    if (const auto state = visibleState()) return state->sequence.actionId;
    return std::nullopt;
}

bool ActionFramePlayer::hasBaseState() const { return baseState_ != nullptr; }

void ActionFramePlayer::updatePolicyProvider(DesktopPolicyProvider policyProvider) {
    // Frame durations are computed from the policy at each use, so a new speed applies from the
    // next tick. The render timer keeps its period until updateRenderClock() runs again.
    policyProvider_ = policyProvider;
    trackCache_->updatePolicyProvider(std::move(policyProvider));
}

void ActionFramePlayer::setOnPlaybackFinished(PlaybackFinishedHandler handler) {
    onPlaybackFinished_ = std::move(handler);
}

ActionFramePlayer::StatePointer& ActionFramePlayer::stateSlot(ActionFramePlaybackChannel channel) {
    return channel == ActionFramePlaybackChannel::base ? baseState_ : reactionState_;
}

// A reaction always wins over the base. The channel is set to base even when nothing is playing,
// so check the returned pointer. It is a shared copy, which lets tick() go on using a state after
// its slot was reset.
ActionFramePlayer::StatePointer ActionFramePlayer::visibleState(ActionFramePlaybackChannel* channel) const {
    if (reactionState_) {
        if (channel) *channel = ActionFramePlaybackChannel::reaction;
        return reactionState_;
    }
    if (channel) *channel = ActionFramePlaybackChannel::base;
    return baseState_;
}

// Start times, deadlines and ticks all use this clock, so a playbackTime passed to tick() has to
// come from it too.
double ActionFramePlayer::now() const { return mainExecutor_->now(); }

double ActionFramePlayer::frameDuration(const ActionFrameSequence& sequence) const {
    // At 25 fps and a speedScale of 2 a frame lasts 1 / 25 / 2 = 0.02 s. play() has already
    // refused rates that are not positive.
    return 1.0 / sequence.manifest.fps / policyProvider_.policy.playback.speedScale;
}

double ActionFramePlayer::renderInterval(const ActionFrameSequence& sequence) const {
    const auto& playback = policyProvider_.policy.playback;
    // The maximum is applied last, so it wins should the two limits ever cross. When the minimum
    // is longer than a frame, ticks come less often than frames and some frames are skipped.
    return std::min(std::max(playback.minimumRenderIntervalSeconds, frameDuration(sequence)),
                    playback.maximumRenderIntervalSeconds);
}

// MARK: - Render clock

std::optional<double> ActionFramePlayer::currentRenderRefreshInterval() const {
    // nullopt means that time would change nothing: no playback, a finished one, or a still
    // picture without a limit.
    const auto state = visibleState();
    if (!state || state->isFinished) return std::nullopt;
    const auto& cursor = state->cursor;
    const auto& policy = state->policy;
    if (cursor.frameCount < 2 || cursor.loopType == loopTypeHold) {
        // A still picture only needs ticks to end a hold or a duration.
        const bool holdsForMinimum = cursor.loopType != loopTypeOneshot && policy.minimumDurationSeconds;
        if (!holdsForMinimum && !policy.durationSeconds) return std::nullopt;
    }
    return renderInterval(state->sequence);
}

// Brings the timer in line with the visible state. Repeated calls are harmless, as a timer with a
// fitting period is left alone.
void ActionFramePlayer::updateRenderClock() {
    const auto wanted = currentRenderRefreshInterval();
    if (renderTimer_ && std::abs(renderTimer_->period - wanted.value_or(0)) > renderPeriodTolerance) {
        cancelRenderTimer();
        lastTickStartedAt_.reset();
    }
    if (!wanted) {
        cancelRenderTimer();
        // Forgetting the last tick keeps the pause before the next timer from being logged as a
        // late tick.
        lastTickStartedAt_.reset();
        return;
    }
    if (!renderTimer_) {
        lastTickStartedAt_.reset();
        const double period = async::sanitizedDelay(*wanted);
        armRenderTimer(period, now() + period, ++nextRenderTimerNumber_);
    }
}

// Posts a single shot; renderTimerFired() arms the next one under the same number. The deadline is
// absolute, so the delay is worked out afresh each time and lateness doesn't add up.
void ActionFramePlayer::armRenderTimer(double period, double deadline, std::uint64_t number) {
    const auto id = mainExecutor_->postAfter(async::sanitizedDelay(deadline - now()),
                                             [weak = weak_from_this(), number] {
                                                 if (auto player = weak.lock()) player->renderTimerFired(number);
                                             });
    renderTimer_ = RenderTimer{period, deadline, id, number};
}

void ActionFramePlayer::renderTimerFired(std::uint64_t number) {
    // Ignores a callback that belongs to a cancelled or replaced timer.
    if (!renderTimer_ || renderTimer_->number != number) return;
    // Repeat on the timer's own phase; periods missed while the main thread was busy are skipped.
    const double period = renderTimer_->period;
    double next = renderTimer_->deadline + period;
    const double current = now();
    // With a period of 0.04, a deadline of 1.00 and a current time of 1.10, next starts at 1.04,
    // moves on by floor(1.5) + 1 = 2 periods and becomes 1.12.
    if (period > 0 && next <= current) next += (std::floor((current - next) / period) + 1) * period;
    // Armed before the tick, because the tick may cancel or replace the timer. Arming afterwards
    // would bring a cancelled one back.
    armRenderTimer(period, next, number);
    tick(std::nullopt);
}

void ActionFramePlayer::cancelRenderTimer() {
    if (!renderTimer_) return;
    mainExecutor_->cancelTimer(renderTimer_->id);
    renderTimer_.reset();
}

void ActionFramePlayer::tick(std::optional<double> playbackTime) {
    const double tickStartedAt = now();
    const double time = playbackTime.value_or(tickStartedAt);
    std::optional<double> tickInterval;
    if (frameDiagnostics_) {
        if (lastTickStartedAt_) tickInterval = tickStartedAt - *lastTickStartedAt_;
        lastTickStartedAt_ = tickStartedAt;
    }

    ActionFramePlaybackChannel channel{};
    const auto state = visibleState(&channel);
    if (!state || state->isFinished) {
        updateRenderClock();
        return;
    }

    auto& cursor = state->cursor;
    const auto oldIndex = cursor.frameIndex;
    const double elapsed = time - state->startedAt;
    const bool moreFrames = cursor.sync(elapsed, frameDuration(state->sequence));
    const bool wrapped = frameDiagnostics_ && cursor.loopType == loopTypeLoop && oldIndex == cursor.frameCount &&
                         cursor.frameIndex == 1;
    if (cursor.frameIndex != oldIndex) {
        displayVisibleFrame(false, "tick");
        // A frame that could not be shown failed the playback, which is then never finished.
        if (stateSlot(channel) != state) return;
    }

    const auto& policy = state->policy;
    // A minimum delays only the end by running out of frames; durationSeconds ends the playback
    // regardless. A oneshot_to_hold of 4 frames of 0.1 s with a minimum of 2 runs out at 0.3 s but
    // finishes at the first tick from 2 s on, or from 1 s on if its duration is 1.
    const bool holdsForMinimum =
        cursor.loopType != loopTypeOneshot && policy.minimumDurationSeconds && elapsed < *policy.minimumDurationSeconds;
    const bool finished = (policy.durationSeconds && elapsed >= *policy.durationSeconds) ||
                          (!moreFrames && !holdsForMinimum);
    if (finished) {
        // A finished reaction is removed and the base shows again; a finished base keeps its
        // state, marked so that it needs no ticks and can be replaced by any priority.
        if (channel == ActionFramePlaybackChannel::reaction) {
            reactionState_.reset();
            displayVisibleFrame(true, "reactionFinished");
        } else {
            state->isFinished = true;
        }
        cancelFinishFallbackTask(channel);
        // Called after the slots are up to date, since the handler may start another playback. The
        // clock and the fallback below therefore read the slots again.
        if (onPlaybackFinished_) {
            const auto handler = onPlaybackFinished_;  // it may replace itself
            const ActionFrameSequence finishedSequence = state->sequence;
            handler(finishedSequence, channel);
        }
        updateRenderClock();
        // The base fallback may have fired and been used up while a reaction covered it, so the
        // playback now visible gets one if it needs it.
        scheduleFinishFallbackIfNeeded(reactionState_ ? ActionFramePlaybackChannel::reaction
                                       : baseState_   ? ActionFramePlaybackChannel::base
                                                      : channel);
    }

    if (frameDiagnostics_) logSlowTickIfNeeded(channel, *state, tickInterval, tickStartedAt, wrapped);
}

// MARK: - Finish fallback

void ActionFramePlayer::scheduleFinishFallbackIfNeeded(ActionFramePlaybackChannel channel) {
    const auto state = stateSlot(channel);
    if (!state || state->isFinished) return;
    const auto& loopType = state->cursor.loopType;
    const auto& policy = state->policy;
    const bool endsWithItsFrames = loopType == loopTypeOneshot || loopType == loopTypeOneshotToHold;
    if (!endsWithItsFrames && !policy.minimumDurationSeconds && !policy.durationSeconds) return;

    const FinishFallbackKey key{state->key, state->startedAt, state->playbackNumber};
    // A fallback already waiting for this same playback is kept, so repeated calls don't push it
    // back.
    if (const auto found = finishFallbackKeys_.find(channel); found != finishFallbackKeys_.end() && found->second == key) {
        return;
    }

    // Limits come from install results and runtime decisions: NaN, negative and absurdly long
    // values are clamped here, before they become a timer.
    const double slowFrameDuration = 1.0 / state->sequence.manifest.fps / fallbackPaceFactor;
    // Nine frames at 10 fps count as 0.111 s each, 1.0 s in all, plus one render interval. A
    // longer minimum or duration replaces this estimate below.
    const double estimate =
        std::max(slowFrameDuration, static_cast<double>(state->cursor.frameCount) * slowFrameDuration +
                                        renderInterval(state->sequence));
    const double minimum = loopType == loopTypeOneshot ? 0 : async::sanitizedDelay(policy.minimumDurationSeconds.value_or(0));
    const double duration = async::sanitizedDelay(policy.durationSeconds.value_or(0));
    // Rounding up keeps the timer from firing just short of a limit, when tick() would find the
    // playback unfinished and the fallback already spent.
    const double delay =
        roundedUpToNanoseconds(async::sanitizedDelay(std::max({async::sanitizedDelay(estimate), minimum, duration})));

    cancelFinishFallbackTask(channel);
    finishFallbackKeys_[channel] = key;
    finishFallbackTasks_[channel] =
        mainExecutor_->postAfter(delay, [weak = weak_from_this(), channel, key] {
            if (auto player = weak.lock()) player->finishFallbackFired(channel, key);
        });
}

void ActionFramePlayer::finishFallbackFired(ActionFramePlaybackChannel channel, const FinishFallbackKey& key) {
    const auto& state = stateSlot(channel);
    // The channel may hold another playback by now, or none; this timer must not act on that.
    if (!state || state->startedAt != key.startedAt || state->playbackNumber != key.playbackNumber ||
        state->key != key.sequenceKey) {
        return;
    }
    // Cleared before the tick, which may schedule a new fallback whose entries must not be erased.
    finishFallbackTasks_.erase(channel);
    finishFallbackKeys_.erase(channel);
    tick(std::nullopt);
}

void ActionFramePlayer::cancelFinishFallbackTask(ActionFramePlaybackChannel channel) {
    if (const auto found = finishFallbackTasks_.find(channel); found != finishFallbackTasks_.end()) {
        mainExecutor_->cancelTimer(found->second);
        finishFallbackTasks_.erase(found);
    }
    // Erased together with the timer: a key left behind would make
    // scheduleFinishFallbackIfNeeded() believe that one is still waiting.
    finishFallbackKeys_.erase(channel);
}

void ActionFramePlayer::cancelFinishFallbackTasks() {
    for (const auto& [channel, timer] : finishFallbackTasks_) mainExecutor_->cancelTimer(timer);
    finishFallbackTasks_.clear();
    finishFallbackKeys_.clear();
}

// MARK: - Diagnostics

void ActionFramePlayer::logSlowPlayIfNeeded(double startedAt, ActionFramePlaybackChannel channel,
                                            const ActionFrameSequence& sequence, bool result) {
    const double duration = now() - startedAt;
    if (!(duration > policyProvider_.policy.playback.slowTickDurationThresholdSeconds)) return;
    const bool cachedTrack = trackCache_->cachedTrack(sequence).has_value();
    log("Plovtern action playback slow play: channel=" + std::string(toString(channel)) +
        ", action=" + sequence.actionId + "/" + sequence.actionVersionId + ", result=" + text(result) +
        ", durationMs=" + formatDouble(duration * 1000) + ", cachedTrack=" + text(cachedTrack));
}

void ActionFramePlayer::logSlowTickIfNeeded(ActionFramePlaybackChannel channel, const PlaybackState& state,
                                            std::optional<double> tickInterval, double tickStartedAt,
                                            bool wrapped) const {
    const auto& playback = policyProvider_.policy.playback;
    const double duration = now() - tickStartedAt;
    // The first tick of a new timer has no interval and can't be late; it is logged only if the
    // tick itself took too long.
    const bool lateTick =
        tickInterval && *tickInterval > renderInterval(state.sequence) + playback.slowTickIntervalToleranceSeconds;
    if (!lateTick && !(duration > playback.slowTickDurationThresholdSeconds)) return;
    const double fps = state.sequence.manifest.fps;
    log("Plovtern action playback slow tick: channel=" + std::string(toString(channel)) +
        ", action=" + state.sequence.actionId + "/" + state.sequence.actionVersionId +
        ", frame=" + std::to_string(state.cursor.frameIndex) + "/" + std::to_string(state.cursor.frameCount) +
        ", fps=" + formatDouble(playback.speedScale * fps) + ", sourceFps=" + formatDouble(fps) +
        ", intervalMs=" + formatDouble(tickInterval.value_or(0) * 1000) +
        ", durationMs=" + formatDouble(duration * 1000) + ", wrapped=" + text(wrapped));
}

// MARK: - Preparation

void ActionFramePlayer::prepare(const std::vector<ActionFrameSequence>& sequences) { trackCache_->prepare(sequences); }

void ActionFramePlayer::prepareFirstFrames(const std::vector<ActionFrameSequence>& sequences) {
    for (const auto& sequence : sequences) {
        // The results are dropped here; the calls serve only to fill the cache.
        trackCache_->prepareFirstFrame(sequence, ActionFrameTrackPreparePriority::background, [](auto) {});
    }
}

void ActionFramePlayer::prepareInteractive(const std::vector<ActionFrameSequence>& sequences,
                                           bool keepDecodedTracks) {
    if (keepDecodedTracks) trackCache_->pinDecodedTracks(sequences);
    // The chain only talks to the cache, from whichever thread answers; it holds the cache weakly
    // so that a waiting answer does not keep it alive.
    const std::weak_ptr<ActionFrameTrackCache> weakCache = trackCache_;
    // Each sequence has its own chain of first frame, whole track, then geometry at background
    // priority. A step that fails ends that chain and leaves the others running.
    for (const auto& sequence : sequences) {
        trackCache_->prepareFirstFrame(
            sequence, ActionFrameTrackPreparePriority::interactive,
            [weakCache, sequence](ActionFramePreparationResult<ActionFrame> firstFrame) {
                const auto cache = weakCache.lock();
                if (!cache || !std::holds_alternative<ActionFrame>(firstFrame)) return;
                cache->prepare(sequence, ActionFrameTrackPreparePriority::interactive,
                               [weakCache, sequence](ActionFramePreparationResult<ActionFrameTrack> track) {
                                   const auto cache = weakCache.lock();
                                   if (!cache || !std::holds_alternative<ActionFrameTrack>(track)) return;
                                   cache->prepareGeometry(sequence, ActionFrameTrackPreparePriority::background,
                                                          std::get<ActionFrameTrack>(std::move(track)),
                                                          [](ActionFramePreparationResult<ActionFrameTrackGeometry>) {});
                               });
            });
    }
}

async::Task<void> ActionFramePlayer::prepareForPlayback(std::vector<ActionFrameSequence> sequences) {
    // The task gets the cache itself, not the player, so it can finish after the player is gone.
    return prepareAllForPlayback(trackCache_, std::move(sequences));
}

void ActionFramePlayer::resetFrameCacheKeepingSourceActions(const InstalledPetRuntimeIndex& index) {
    pendingFirstFramePreparationKeys_.clear();
    pendingTrackPreparationKeys_.clear();
    pendingGeometryPreparationKeys_.clear();
    // Running playbacks are not stopped; their states keep any prepared track and geometry they
    // already hold.
    trackCache_->resetKeepingSourceActions(index);
}

}  // namespace plovtern
