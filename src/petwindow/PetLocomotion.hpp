#pragma once

#include <string_view>

#include "platform/Geometry.hpp"

namespace plovtern {

enum class PetLocomotionDirection { left, right };
// "left", "right".
std::string_view toString(PetLocomotionDirection direction);

// What a walk follows: the desktop floor, the top edge of a window, or the system bar.
enum class PetLocomotionSurface { desktop, windowTop, systemBar };

// One walk of the pet window from one frame to another.
struct PetLocomotionPlan {
    PetLocomotionSurface surface = PetLocomotionSurface::desktop;
    PetLocomotionDirection direction = PetLocomotionDirection::right;
    Rect startFrame, targetFrame;
    double duration = 0;
    bool operator==(const PetLocomotionPlan&) const = default;
};

// A fall after a drop: from where the pet was let go down to where it lands, same size.
struct PetGravityFallPlan {
    Rect startFrame, targetFrame;
    double duration = 0;  // seconds
    bool operator==(const PetGravityFallPlan&) const = default;
};

}  // namespace plovtern
