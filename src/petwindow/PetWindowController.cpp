#include "petwindow/PetWindowController.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "petwindow/PetActionSequences.hpp"
#include "petwindow/PetNonActivatingPanel.hpp"
#include "petwindow/PetWindowMotionMath.hpp"
#include "petwindow/PetWindowPlacement.hpp"
#include "platform/Log.hpp"

namespace plovtern {

namespace {

// Used when no screen is attached at all.
const Rect fallbackVisibleFrame{{0, 0}, {1280, 800}};

// A display range counts only as a (lower, upper) pair; anything else means 1. The upper bound wins
// when the bounds cross.
double clampedToDisplayRange(double value, const std::vector<double>& range) {
    if (range.size() != 2) return 1;
    return std::min(std::max(value, range[0]), range[1]);
}

}  // namespace

// Frame changes of the panel reach the controller through this; the panel keeps delegates weakly
// and the adapter holds the controller weakly, so neither keeps the other alive.
class PetWindowController::PanelDelegateAdapter final : public PanelDelegate {
public:
    explicit PanelDelegateAdapter(std::weak_ptr<PetWindowController> owner) : owner_(std::move(owner)) {}
    void panelDidMove() override {
        if (const auto owner = owner_.lock()) owner->windowDidMove();
    }
    void panelDidResize() override {
        if (const auto owner = owner_.lock()) owner->windowDidResize();
    }
    void panelCloseRequested() override {
        const auto owner = owner_.lock();
        if (!owner || !owner->onCloseRequested) return;
        const auto requested = owner->onCloseRequested;  // it may replace itself
        requested();
    }

private:
    std::weak_ptr<PetWindowController> owner_;
};

std::shared_ptr<PetWindowController> PetWindowController::make(std::optional<std::string> petId,
                                                               std::shared_ptr<UserDefaults> defaults,
                                                               RandomSampleProvider randomSampleProvider,
                                                               DesktopPolicyProvider policyProvider,
                                                               PetWindowServices services) {
    std::shared_ptr<PetWindowController> controller(
        new PetWindowController(std::move(petId), std::move(defaults), std::move(randomSampleProvider),
                                std::move(policyProvider), std::move(services)));
    controller->wire();
    return controller;
}

PetWindowController::PetWindowController(std::optional<std::string> petId, std::shared_ptr<UserDefaults> defaults,
                                         RandomSampleProvider randomSampleProvider,
                                         DesktopPolicyProvider policyProvider, PetWindowServices services)
    : petId_(std::move(petId)),
      defaults_(std::move(defaults)),
      randomSampleProvider_(std::move(randomSampleProvider)),
      policyProvider_(std::move(policyProvider)),
      services_(std::move(services)) {
    const auto initialFrame = restoredInitialFrame();

    stageView_ = PetStageView::make(Rect{{0, 0}, initialFrame.size},
                                    PetStageView::Services{services_.desktop.mouse, services_.desktop.cursors,
                                                           services_.desktop.screens, services_.mainExecutor,
                                                           services_.interactionDiagnostics});
    panel_ = makePetNonActivatingPanel(*services_.desktop.windowServer, initialFrame);
    panel_->setContentView(stageView_);
    stageView_->attachToPanel(panel_.get());

    // Decoding always runs under the built-in policy; the caller's reaches the cache below.
    const auto& fallback = DesktopPolicyProvider::fallback();
    trackCache_ = ActionFrameTrackCache::make(fallback, std::nullopt, frameDecodeSizeLimitFor(initialFrame.size),
                                              services_.trackQueues);
    // The player has logged the failure's code and message already; this line names the pet window's side.
    framePlayer_ = ActionFramePlayer::make(
        stageView_, trackCache_, fallback, services_.mainExecutor,
        [](const DesktopBridgeFailure& failure) { log("Plovtern action playback failed: " + failure.code); },
        services_.frameDiagnostics);
    lastPersistentWindowFrame_ = initialFrame;
    // Opened at its default place on the ground: once its first frame shows how much transparent margin lies
    // under its feet, it stands on the ground as a landing would put it.
    const auto stored = PetWindowPlacement::storedFrame(*defaults_, policyProvider_.petWindowFrameStorageKey(petId_));
    const bool isDefault =
        !(stored && *stored == initialFrame) && std::abs(initialFrame.minY() - groundStandingY(initialFrame)) < 0.5;
    openingFrame_ = OpeningFrame{initialFrame, initialFrame, isDefault};

    stageView_->setPolicyProvider(policyProvider_);
    framePlayer_->updatePolicyProvider(policyProvider_);

    stageView_->setBaseClickThroughEnabled(false);
}

std::optional<DesktopRenderFrameSizeLimit> PetWindowController::frameDecodeSizeLimitFor(Size windowSize) const {
    const auto machine = services_.frameDecodeSizeLimit ? services_.frameDecodeSizeLimit
                                                        : DesktopRenderPerformanceProfile::detected().frameDecodeSizeLimit;
    const double scale = panel_ ? std::max(1.0, panel_->backingScaleFactor()) : 1.0;
    const auto pixels = [scale](double points) {
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(points * scale - 1e-6)));
    };
    if (!(windowSize.width > 0) || !(windowSize.height > 0)) return machine;
    // A frame is fitted into the window, so neither side is drawn larger than the window's longer side, and
    // its shorter side no larger than the window's shorter one.
    DesktopRenderFrameSizeLimit drawn{pixels(std::min(windowSize.width, windowSize.height)),
                                      pixels(std::max(windowSize.width, windowSize.height))};
    if (machine) {
        drawn.maxShortEdge = std::min(drawn.maxShortEdge, machine->maxShortEdge);
        drawn.maxLongEdge = std::min(drawn.maxLongEdge, machine->maxLongEdge);
    }
    return drawn;
}

void PetWindowController::decodeFramesForWindowSize(Size windowSize) {
    if (trackCache_->setFrameDecodeSizeLimit(frameDecodeSizeLimitFor(windowSize))) framePlayer_->redecodePlayingTracks();
}

Rect PetWindowController::restoredInitialFrame() const {
    const auto& screens = services_.desktop.screens;
    std::vector<Rect> visibleFrames;
    std::optional<Rect> mainVisibleFrame;
    if (screens) {
        for (const auto& screen : screens->screens()) visibleFrames.push_back(screen.visibleFrame);
        if (const auto primary = screens->primaryScreen()) mainVisibleFrame = primary->visibleFrame;
    }
    const Rect defaultVisibleFrame =
        mainVisibleFrame ? *mainVisibleFrame : (visibleFrames.empty() ? fallbackVisibleFrame : visibleFrames.front());
    if (visibleFrames.empty()) visibleFrames.push_back(defaultVisibleFrame);
    // A frame saved on any attached screen comes back there, not only one on the main screen.
    const auto occupied = services_.otherPetWindowFrames ? services_.otherPetWindowFrames() : std::vector<Rect>{};
    return PetWindowPlacement::restoredFrame(*defaults_, petId_, visibleFrames, defaultVisibleFrame, policyProvider_,
                                             occupied);
}

void PetWindowController::wire() {
    panelDelegate_ = std::make_shared<PanelDelegateAdapter>(weak_from_this());
    panel_->setDelegate(panelDelegate_);

    std::weak_ptr<PetWindowController> weak = weak_from_this();
    stageView_->onDragBegan = [weak] {
        if (const auto controller = weak.lock()) controller->beginUserDrag();
    };
    stageView_->onDragEnded = [weak] {
        if (const auto controller = weak.lock()) controller->endUserDrag();
    };
    if (openingFrame_) {
        // Before the frame is drawn, so that it is first seen where it stands.
        stageView_->onFrameWillDraw = [weak] {
            if (const auto controller = weak.lock()) controller->standOpeningFrameOnGround();
        };
    }
    framePlayer_->setOnPlaybackFinished([weak](const ActionFrameSequence& sequence,
                                               ActionFramePlaybackChannel channel) {
        if (const auto controller = weak.lock()) controller->handlePlaybackFinished(sequence, channel);
    });
}

PetWindowController::~PetWindowController() {
    previewEndTask_.cancel();
    edgePeekSessionTask_.cancel();
    stageView_->onDragBegan = nullptr;
    stageView_->onDragEnded = nullptr;
    stageView_->onFrameWillDraw = nullptr;
    stageView_->attachToPanel(nullptr);
    framePlayer_->setOnPlaybackFinished(nullptr);
    framePlayer_->stop();
    panel_->setContentView({});
    panel_->setDelegate({});
    panel_.reset();
}

// ---- Accessors ----

Panel& PetWindowController::window() const { return *panel_; }
PetStageView& PetWindowController::stageView() const { return *stageView_; }
ActionFramePlayer& PetWindowController::framePlayer() const { return *framePlayer_; }
const DesktopPolicyProvider& PetWindowController::policyProvider() const { return policyProvider_; }
const std::optional<Rect>& PetWindowController::lastPersistentWindowFrame() const { return lastPersistentWindowFrame_; }
const std::optional<InstalledPetRuntimeIndex>& PetWindowController::runtimeIndex() const { return runtimeIndex_; }
const std::optional<ActionFrameSequence>& PetWindowController::returnLoopSequence() const {
    return returnLoopSequence_;
}
const std::optional<EdgePeekSession>& PetWindowController::edgePeekSession() const { return edgePeekSession_; }
bool PetWindowController::isPetWindowHidden() const { return !hiddenReasons_.empty(); }
bool PetWindowController::isPetWindowHidden(WindowHiddenReason reason) const { return hiddenReasons_.contains(reason); }
bool PetWindowController::isWindowMotionActive() const { return isWindowMotionActive_; }
bool PetWindowController::isUserDraggingWindow() const { return isUserDraggingWindow_; }
bool PetWindowController::isWindowBusy() const {
    return isWindowMotionActive_ || isUserDraggingWindow_ || pendingDropRecoveryGeneration_.has_value() ||
           edgePeekSession_.has_value();
}
bool PetWindowController::gravityModeEnabled() const { return gravityModeEnabled_; }
void PetWindowController::setGravityModeEnabled(bool enabled) { gravityModeEnabled_ = enabled; }
bool PetWindowController::doNotDisturbEnabled() const { return doNotDisturbEnabled_; }
void PetWindowController::setDoNotDisturbEnabled(bool enabled) { doNotDisturbEnabled_ = enabled; }

// ---- Visibility, display settings, policy ----

void PetWindowController::setPetWindowHidden(bool hidden, WindowHiddenReason reason) {
    // Each reason is independent: ending a fullscreen hide leaves a user's hide in place.
    if (hidden) {
        hiddenReasons_.insert(reason);
    } else {
        hiddenReasons_.erase(reason);
    }
    if (isPetWindowHidden()) {
        panel_->orderOut();
    } else {
        panel_->orderFront();
    }
}

void PetWindowController::applyDisplaySettings(double scale, double opacity, DisplaySettingsSource source) {
    if (!panel_) return;
    const auto& display = policyProvider_.policy.display;
    const double clampedOpacity = clampedToDisplayRange(opacity, display.opacityRange);
    const double clampedScale = clampedToDisplayRange(scale, display.scaleRange);
    // A running director fade ends on the user's new opacity instead of the old one.
    if (directorTemporaryOpacityBaseline_) directorTemporaryOpacityBaseline_ = clampedOpacity;
    panel_->setAlpha(clampedOpacity);

    const Size baseSize = PetWindowPlacement::defaultSize(policyProvider_);
    const Size target{baseSize.width * clampedScale, baseSize.height * clampedScale};
    const Rect current = panel_->frame();
    const bool committed = source == DisplaySettingsSource::committed;
    // The saved frame keeps the size it has until a committed one comes.
    if (!committed && !savedDisplaySize_) savedDisplaySize_ = current.size;
    // Live previews repeat the same values; leaving the frame alone avoids a write per call.
    if (std::abs(current.size.width - target.width) <= 0.5 && std::abs(current.size.height - target.height) <= 0.5) {
        // A previewed size that is now the pet's own is saved as it stands.
        if (committed && savedDisplaySize_ && *std::exchange(savedDisplaySize_, std::nullopt) != current.size) {
            persistCurrentFrameIfAllowed(WindowFramePersistenceSource::persistentIfAllowed);
        }
        return;
    }
    if (committed) savedDisplaySize_.reset();
    const Rect frame = resizedDisplayFrame(current, target);
    lastDirectorTemporaryWindowMotionFrame_.reset();
    isSettingUnsavedFrame_ = !committed;
    panel_->setFrame(frame);
    isSettingUnsavedFrame_ = false;
    decodeFramesForWindowSize(target);
    if (committed) persistCurrentFrameIfAllowed(WindowFramePersistenceSource::persistentIfAllowed);
}

void PetWindowController::applyDesktopPolicy(DesktopPolicyProvider policyProvider) {
    policyProvider_ = std::move(policyProvider);
    stageView_->setPolicyProvider(policyProvider_);
    // The player passes it on to its track cache, under the cache's lock.
    framePlayer_->updatePolicyProvider(policyProvider_);
}

// ---- Frame persistence ----

void PetWindowController::persistFrame(const Rect& frame) {
    // A size only previewed is never kept: the frame is saved at the kept size, standing where the pet stands.
    const Rect saved =
        savedDisplaySize_ && frame.size != *savedDisplaySize_ ? frameStandingLike(frame, *savedDisplaySize_) : frame;
    defaults_->set(policyProvider_.petWindowFrameStorageKey(petId_), rectToString(saved));
    lastPersistentWindowFrame_ = saved;
}

void PetWindowController::persistCurrentFrameIfAllowed(WindowFramePersistenceSource persistence) {
    // Intermediate positions of a drag or a motion are not worth keeping; their ends persist.
    if (isUserDraggingWindow_ || isWindowMotionActive_ || isAppKitFrameAnimationActive_ || isSettingUnsavedFrame_ ||
        !panel_) {
        return;
    }
    const Rect frame = panel_->frame();
    if (persistence == WindowFramePersistenceSource::directorTemporary) {
        lastDirectorTemporaryWindowMotionFrame_ = frame;
        return;
    }
    if (shouldSuppressDirectorTemporaryFramePersistence(frame)) return;
    lastDirectorTemporaryWindowMotionFrame_.reset();
    persistFrame(frame);
}

bool PetWindowController::shouldSuppressDirectorTemporaryFramePersistence(const Rect& frame) {
    if (isDirectorTemporaryWindowMotionActive_) {
        lastDirectorTemporaryWindowMotionFrame_ = frame;
        return true;
    }
    // A window left where a director move put it is not saved until something else moves it.
    if (!lastDirectorTemporaryWindowMotionFrame_) return false;
    const Rect& last = *lastDirectorTemporaryWindowMotionFrame_;
    return std::abs(frame.origin.x - last.origin.x) < 1 && std::abs(frame.origin.y - last.origin.y) < 1 &&
           std::abs(frame.size.width - last.size.width) < 1 && std::abs(frame.size.height - last.size.height) < 1;
}

void PetWindowController::standOpeningFrameOnGround() {
    if (!openingFrame_ || !panel_) return;
    const OpeningFrame opening = *std::exchange(openingFrame_, std::nullopt);
    stageView_->onFrameWillDraw = nullptr;
    const Rect frame = panel_->frame();
    // Moved or taken in hand before it showed: it is where it was put.
    if (frame != opening.expected || isWindowBusy()) return;
    // A saved place keeps its height, unless a new size came before the first frame: then, had it stood on the
    // floor at its old size (closer to its landing line than the shortest fall), it stands there at the new one.
    const auto& motion = policyProvider_.policy.motion;
    const Rect& opened = opening.opened;
    const double openedFloorY =
        petwindow_motion::floorStandingY(currentScreenFrameOrFallback(), opened.size.height,
                                         stageView_->visibleContentInsets(opened.size).bottom, motion.placement);
    const bool stoodOnFloor = std::abs(opened.minY() - openedFloorY) < motion.gravityFall.minimumFallDistancePx;
    if (!opening.isDefault && !(frame.size != opened.size && stoodOnFloor)) return;
    const Rect grounded{{frame.minX(), groundStandingY(frame)}, frame.size};
    if (grounded == frame) return;
    // A place already saved is saved where the pet now stands; the default place, like the frame the window
    // opened at, is kept from the quit on, not saved now.
    const auto stored = PetWindowPlacement::storedFrame(*defaults_, policyProvider_.petWindowFrameStorageKey(petId_));
    const bool saved = stored && *stored == frame;
    isSettingUnsavedFrame_ = true;
    panel_->setFrame(grounded);
    isSettingUnsavedFrame_ = false;
    if (saved) {
        persistFrame(grounded);
    } else {
        lastPersistentWindowFrame_ = grounded;
    }
}

// ---- Window delegate ----

void PetWindowController::windowDidMove() {
    lastWindowMoveUptime_ = services_.mainExecutor->now();
    updateEdgeDragHoldTracking();
    if (reassertDragHoldEdgePeekFrameIfNeeded()) return;
    persistCurrentFrameIfAllowed(WindowFramePersistenceSource::persistentIfAllowed);
}

void PetWindowController::windowDidResize() {
    persistCurrentFrameIfAllowed(WindowFramePersistenceSource::persistentIfAllowed);
}

// ---- Shared by the movement features ----

double PetWindowController::randomSample() {
    const double sample = randomSampleProvider_ ? randomSampleProvider_() : 0;
    if (!std::isfinite(sample) || sample < 0) return 0;
    return std::min(sample, 1.0);
}

bool PetWindowController::playRuntimeAction(const std::string& actionId, std::optional<std::string> playbackLoopType,
                                            const ActionFramePlaybackPolicy& policy, bool requiresPreparedTrack,
                                            bool remembersReturnLoop) {
    if (!runtimeIndex_) return false;
    const auto found = runtimeIndex_->actions.find(actionId);
    if (found == runtimeIndex_->actions.end()) return false;
    const ActionFrameSequence sequence = actionSequence(found->second, std::move(playbackLoopType));
    ++previewActionGeneration_;
    if (remembersReturnLoop) rememberReturnLoopIfNeeded(sequence);
    return framePlayer_->play(sequence, ActionFramePlaybackChannel::base, policy, true, requiresPreparedTrack);
}

bool PetWindowController::restoreReturnLoop() {
    if (!returnLoopSequence_) return false;
    ++previewActionGeneration_;
    return framePlayer_->play(*returnLoopSequence_, ActionFramePlaybackChannel::base, ActionFramePlaybackPolicy{},
                              true, false);
}

bool PetWindowController::playLocomotionFallbackSequence(const ActionFrameSequence& sequence) {
    ++previewActionGeneration_;
    rememberReturnLoopIfNeeded(sequence);
    ActionFramePlaybackPolicy policy;
    policy.priority = 2;
    return framePlayer_->play(sequence, ActionFramePlaybackChannel::base, policy, true, false);
}

const std::optional<std::int64_t>& PetWindowController::pendingDropRecoveryGeneration() const {
    return pendingDropRecoveryGeneration_;
}

std::int64_t PetWindowController::previewActionGeneration() const { return previewActionGeneration_; }

}  // namespace plovtern
