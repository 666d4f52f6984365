/*
 * Builds a capability adapter around a weakly held pet window and answers each capability request
 * with the same noOp result. The factory wraps the overlay in a screen effect host for the same
 * window, then hands that host to the adapter. The request path reads none of the stored members,
 * so the answer does not depend on the window, the timelines or the effects.
 */
#include "director/effects/DirectorPetWindowHostCapabilityAdapter.hpp"

// Placeholder bodies until the adapter lands.

namespace plovtern {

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
    // The controller and executor are copied here because the next statement moves both into the
    // adapter; moving them now would leave the adapter with an empty window reference and a null
    // executor.
    auto host = std::make_shared<DirectorPetWindowScreenEffectHost>(controller, std::move(overlay), mainExecutor);
    return std::make_shared<DirectorPetWindowHostCapabilityAdapter>(std::move(controller), std::move(motionTimelines),
                                                                    std::move(screenEffects), std::move(host),
                                                                    std::move(mainExecutor));
}

async::Task<DirectorPackHostCapabilityResult> DirectorPetWindowHostCapabilityAdapter::performDirectorHostCapability(
    DirectorPackHostCapabilityRequest) {
    // Nothing is awaited, so the task completes the first time it runs.
    co_return DirectorPackHostCapabilityResult{DirectorPackHostCapabilityResultStatus::noOp, "petWindowUnavailable", {}};
}

}  // namespace plovtern
