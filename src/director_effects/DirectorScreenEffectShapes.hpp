#pragma once

// Drawing pieces the overlay controller's sources share; not part of the module's interface.

#include <memory>

#include "director_effects/DirectorScreenEffectOverlayController.hpp"

namespace plovtern::directorShapes {

// A global screen point in the coordinates of that display's overlay.
inline Point overlayPoint(const Screen& screen, Point global) {
    return {global.x - screen.frame.minX(), global.y - screen.frame.minY()};
}

struct StrokeStyle {
    Color stroke;
    double lineWidth = 1;
    Color shadow;
    double shadowOpacity = 0;
    double shadowRadius = 0;
};

// A shape layer that only strokes its path, with round ends, invisible (strokeEnd 0, opacity 0) until
// its reveal animation runs.
std::shared_ptr<Layer> makeStrokeLayer(LayerPath path, const StrokeStyle& style);

// Three pulsing rings (56, 80 and 104 points across) around an overlay point: primary, secondary,
// primary; each starts 0.12 of the duration after the one inside it and leaves 0.25 s after the duration.
void addPulseRings(DirectorScreenEffectOverlayController& overlay, Layer& root, Point centre, const Color& primary,
                   const Color& secondary, double duration);

}  // namespace plovtern::directorShapes
