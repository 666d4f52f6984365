// Placeholder: the host is being written.
#include "director/effects/DirectorPetWindowScreenEffectHost.hpp"

namespace plovtern {

// The window is held weakly, so this host does not keep it alive; the overlay, executor and cache
// are shared.
DirectorPetWindowScreenEffectHost::DirectorPetWindowScreenEffectHost(
    std::weak_ptr<PetWindowController> controller, std::shared_ptr<DirectorScreenEffectOverlayController> overlay,
    std::shared_ptr<async::Executor> mainExecutor, std::shared_ptr<DirectorScreenEffectAtlasCache> atlasCache)
    : controller_(std::move(controller)), overlay_(std::move(overlay)), mainExecutor_(std::move(mainExecutor)),
      atlasCache_(std::move(atlasCache)) {}
// Answers 0 ms whatever duration the request carries.
std::int64_t DirectorPetWindowScreenEffectHost::effectiveDurationMs(const DirectorScreenEffectPlaybackRequest&) {
    return 0;
}
// Finishes without touching the window, overlay or atlas cache, and returns a value-initialised
// result.
async::Task<DirectorPackHostCapabilityResult> DirectorPetWindowScreenEffectHost::playDirectorScreenEffect(
    DirectorScreenEffectPlaybackRequest) {
    co_return DirectorPackHostCapabilityResult{};
}

}  // namespace plovtern
