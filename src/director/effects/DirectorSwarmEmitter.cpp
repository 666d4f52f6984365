// Placeholder: the swarm emitter is being written.
#include "director/effects/DirectorScreenEffectOverlayController.hpp"

namespace plovtern {

void DirectorScreenEffectOverlayController::addSwarmEmitter(Layer&, const Screen&, Point, Point,
                                                            const std::optional<DirectorScreenEffectTarget>&,
                                                            const DirectorScreenEffectDefinition&, double) {}

}  // namespace plovtern
