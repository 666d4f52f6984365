// Placeholder: sprite atlas playback is being written.
#include "director/effects/DirectorScreenEffectOverlayController.hpp"

namespace plovtern {

// Answers false for any frames and image, so an empty vector or a null image takes the same path;
// neither is dereferenced, and the layer is left unchanged.
bool DirectorScreenEffectOverlayController::addSpriteAtlas(Layer&, const Screen&, Point,
                                                           const DirectorScreenEffectSpriteAtlasDefinition&,
                                                           const std::vector<std::shared_ptr<const BitmapImage>>&,
                                                           std::shared_ptr<const BitmapImage>, double) {
    return false;
}

}  // namespace plovtern
