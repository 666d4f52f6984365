// Placeholder: the primitives are being written.
#include "director/effects/DirectorScreenEffectOverlayController.hpp"

namespace plovtern {

// An empty optional means the text gave no colour, which is the answer for any input.
std::optional<Color> DirectorScreenEffectOverlayController::directorHex(std::string_view) { return std::nullopt; }
// The fallback is returned by value, so the result stays valid after the caller's colour is gone.
Color DirectorScreenEffectOverlayController::color(const DirectorScreenEffectDefinition&, std::string_view,
                                                   const Color& fallback) {
    return fallback;
}
// The caller's fallback decides the result, whatever the effect's metadata holds.
bool DirectorScreenEffectOverlayController::metadataBool(const DirectorScreenEffectDefinition&, std::string_view,
                                                         bool fallback) {
    return fallback;
}
// The fallback comes back unchanged and is not held against the two numbers before it: a call
// ending in 1.0, 2.0, 5.0 returns 5.0.
double DirectorScreenEffectOverlayController::metadataNumber(const DirectorScreenEffectDefinition&, std::string_view,
                                                             double, double, double fallback) {
    return fallback;
}
// Leaves the layer as it was; the caller gets no result to test.
void DirectorScreenEffectOverlayController::addProjectile(Layer&, const Screen&, Point, Point,
                                                          const DirectorScreenEffectDefinition&, double) {}
void DirectorScreenEffectOverlayController::addImpactBurst(Layer&, const Screen&, Point,
                                                           const DirectorScreenEffectDefinition&, double, double) {}
void DirectorScreenEffectOverlayController::addTrail(Layer&, const Screen&, Point, Point,
                                                     const DirectorScreenEffectDefinition&, double) {}
void DirectorScreenEffectOverlayController::addRadialEmitter(Layer&, const Screen&, Point,
                                                             const DirectorScreenEffectDefinition&, double) {}
void DirectorScreenEffectOverlayController::addScreenFlash(Layer&, const Rect&, const DirectorScreenEffectDefinition&,
                                                           double) {}
// The layer is a reference, so it must exist, and it is not changed.
void DirectorScreenEffectOverlayController::animatePulse(Layer&, double, double) {}
// Takes the pointer by const reference, so no ownership is added; a null pointer is harmless
// because it is not dereferenced.
void DirectorScreenEffectOverlayController::strokeReveal(const std::shared_ptr<Layer>&, double, double) {}

}  // namespace plovtern
