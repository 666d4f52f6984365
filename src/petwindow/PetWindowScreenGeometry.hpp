#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"

namespace plovtern {

// The screen answers every pet window move needs, as pure functions of rectangles: the window controller
// feeds them its screens' visible frames and its own frame.
struct PetWindowScreenGeometry {
    // Usable areas in a fixed order (left to right, a column bottom to top); empty ones dropped, exact ties
    // kept in the given (system) order.
    static std::vector<Rect> orderedVisibleScreenFrames(const std::vector<Rect>& visibleFramesInSystemOrder);
    static bool precedesInScreenOrder(const Rect& a, const Rect& b);
    // The entry matching the window's screen within a point, else the one the window covers most
    // (the lowest index on a tie, 0 when it covers none).
    static std::size_t currentScreenIndex(const Rect& currentFrame, const Rect& currentScreenFrame,
                                          const std::vector<Rect>& orderedFrames);
    // "left", "right", "top" or "bottom"; an exact tie goes to the alphabetically first.
    static std::string nearestScreenEdge(const Rect& currentFrame, const Rect& screenFrame);
    // Moves the origin so that the frame less its insets (taken as given) stays inside the bounds.
    static Rect clampWindowFrameToVisibleBounds(const Rect& frame, const Rect& bounds, const EdgeInsets& insets);
};

}  // namespace plovtern
