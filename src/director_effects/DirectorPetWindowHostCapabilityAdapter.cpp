#include "director_effects/DirectorPetWindowHostCapabilityAdapter.hpp"

#include <string>
#include <utility>
#include <variant>

#include "petwindow/PetWindowController.hpp"
#include "platform/async/Async.hpp"

namespace plovtern {

namespace {

using Status = DirectorPackHostCapabilityResultStatus;
using Payload = DirectorPackHostCapabilityPayload;

DirectorPackHostCapabilityResult acceptedResult() { return {Status::accepted, std::nullopt, std::nullopt}; }
DirectorPackHostCapabilityResult outcome(Status status, std::string reason) {
    return {status, std::move(reason), std::nullopt};
}
DirectorPackHostCapabilityResult petWindowUnavailable() { return outcome(Status::noOp, "petWindowUnavailable"); }
// A window change that the controller did not complete, for whatever reason.
DirectorPackHostCapabilityResult answered(bool completed, const char* cancelledReason) {
    return completed ? acceptedResult() : outcome(Status::rejected, cancelledReason);
}

double seconds(std::int64_t milliseconds) { return static_cast<double>(milliseconds) / 1000.0; }

}  // namespace

DirectorPetWindowHostCapabilityAdapter::DirectorPetWindowHostCapabilityAdapter(
    std::weak_ptr<PetWindowController> controller, std::optional<DirectorMotionTimelines> motionTimelines,
    std::optional<DirectorScreenEffects> screenEffects, std::shared_ptr<DirectorScreenEffectHosting> screenEffectHost,
    std::shared_ptr<async::Executor> mainExecutor)
    : controller_(std::move(controller)), motionTimelines_(std::move(motionTimelines)),
      screenEffects_(std::move(screenEffects)), screenEffectHost_(std::move(screenEffectHost)),
      mainExecutor_(std::move(mainExecutor)) {}

std::shared_ptr<DirectorPetWindowHostCapabilityAdapter> DirectorPetWindowHostCapabilityAdapter::withPetWindowScreenEffectHost(
    std::weak_ptr<PetWindowController> controller, std::optional<DirectorMotionTimelines> motionTimelines,
    std::optional<DirectorScreenEffects> screenEffects, std::shared_ptr<DirectorScreenEffectOverlayController> overlay,
    std::shared_ptr<async::Executor> mainExecutor) {
    auto host = std::make_shared<DirectorPetWindowScreenEffectHost>(controller, std::move(overlay), mainExecutor);
    return std::make_shared<DirectorPetWindowHostCapabilityAdapter>(std::move(controller), std::move(motionTimelines),
                                                                    std::move(screenEffects), std::move(host),
                                                                    std::move(mainExecutor));
}

async::Task<DirectorPackHostCapabilityResult> DirectorPetWindowHostCapabilityAdapter::performDirectorHostCapability(
    DirectorPackHostCapabilityRequest request) {
    const auto& payload = request.payload.value;

    // Screen effects answer for themselves, window or not; the host keeps its own executors.
    if (const auto* effect = std::get_if<Payload::PlayScreenEffect>(&payload)) {
        const DirectorScreenEffectDefinition* definition =
            screenEffects_ ? screenEffects_->effect(effect->effectId) : nullptr;
        if (!definition) co_return outcome(Status::rejected, "screenEffectMissing");
        if (!screenEffectHost_) co_return outcome(Status::noOp, "screenEffectHostUnavailable");
        DirectorScreenEffectPlaybackRequest playback;
        playback.entrypointId = request.entrypointId;
        playback.sequenceId = request.sequenceId;
        playback.effect = *definition;
        playback.target = effect->target;
        playback.durationMs = effect->durationMs;
        playback.waitForCompletion = effect->waitForCompletion;
        playback.remainingSequenceDurationMs = request.remainingSequenceDurationMs;
        auto playing = screenEffectHost_->playDirectorScreenEffect(std::move(playback));
        co_return co_await std::move(playing);
    }

    // A released window answers before anything is looked up or called.
    if (controller_.expired()) co_return petWindowUnavailable();

    const DirectorMotionTimeline* timeline = nullptr;
    if (const auto* play = std::get_if<Payload::PlayTimeline>(&payload)) {
        timeline = motionTimelines_ ? motionTimelines_->timeline(play->timelineId) : nullptr;
        if (!timeline) co_return outcome(Status::rejected, "timelineMissing");
    }

    // The window, its stage and the pointer belong to the main executor; when this call returns, the caller
    // continues on its own. A cancellation already requested is left to the controller's operations, which
    // answer false for it, so this hop never throws.
    try {
        co_await async::switchTo(*mainExecutor_);
    } catch (const async::TaskCancelled&) {
    }
    // The strong reference lives only on the main executor, so the window is never released elsewhere.
    const std::shared_ptr<PetWindowController> controller = controller_.lock();
    if (!controller) co_return petWindowUnavailable();

    // Each controller task is bound to a name before it is awaited (a temporary in a co_await expression may be
    // destroyed twice by GCC 12).
    DirectorPackHostCapabilityResult result;
    if (const auto* move = std::get_if<Payload::MoveBy>(&payload)) {
        auto moving = controller->runDirectorTemporaryMoveBy(move->dx, move->dy, seconds(move->durationMs), move->easing);
        result = answered(co_await std::move(moving), "moveByCancelled");
    } else if (const auto* moveTo = std::get_if<Payload::MoveTo>(&payload)) {
        auto moving = controller->runDirectorTemporaryMoveTo(moveTo->target, seconds(moveTo->durationMs), moveTo->easing);
        result = answered(co_await std::move(moving), "moveToCancelled");
    } else if (const auto* scale = std::get_if<Payload::ScaleTo>(&payload)) {
        // The hold operations take no easing.
        auto holding = controller->runDirectorTemporaryScale(scale->scale, seconds(scale->durationMs));
        result = answered(co_await std::move(holding), "scaleToCancelled");
    } else if (const auto* rotate = std::get_if<Payload::RotateTo>(&payload)) {
        auto holding = controller->runDirectorTemporaryRotation(rotate->degrees, seconds(rotate->durationMs));
        result = answered(co_await std::move(holding), "rotateToCancelled");
    } else if (const auto* opacity = std::get_if<Payload::SetOpacity>(&payload)) {
        auto holding = controller->runDirectorTemporaryOpacity(opacity->opacity, seconds(opacity->durationMs));
        result = answered(co_await std::move(holding), "setOpacityCancelled");
    } else if (timeline) {
        auto playing = controller->runDirectorMotionTimeline(*timeline);
        result = answered(co_await std::move(playing), "playTimelineCancelled");
    } else if (const auto* face = std::get_if<Payload::FaceCrossScreenTarget>(&payload)) {
        const bool faced =
            controller->faceDirectorTowardCrossScreenTarget(face->screen.value_or(DesktopWindowTargetScreen::next));
        result = faced ? acceptedResult() : outcome(Status::noOp, "targetScreenUnavailable");
    } else {
        // faceMouse: mirror toward the pointer; a pointer exactly at the window's centre counts as to the right.
        // The override stays until the sequence ends and the application restores the facing.
        const auto& mouse = controller->desktop().mouse;
        if (!mouse) {
            result = petWindowUnavailable();
        } else {
            const double pointerX = mouse->location().x;
            controller->stageView().applyDirectorRenderMirrorOverride(controller->window().frame().midX() <= pointerX);
            result = acceptedResult();
        }
    }
    co_return result;
}

}  // namespace plovtern
