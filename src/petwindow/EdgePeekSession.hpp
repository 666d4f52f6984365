#pragma once

#include "petwindow/PetLocomotion.hpp"

namespace plovtern {

// Why the pet is peeking from a screen edge.
enum class EdgePeekMode { automatic, manual, dragHold, fullscreen };

// Where a peek would go from a window frame, before any session exists.
struct EdgePeekAnchor {
    PetLocomotionDirection side = PetLocomotionDirection::left;
    double anchorY = 0;
    bool operator==(const EdgePeekAnchor&) const = default;
};

// A peek in progress: the side it peeks from, where along that side, and for how long.
struct EdgePeekSession {
    EdgePeekMode mode = EdgePeekMode::automatic;
    PetLocomotionDirection side = PetLocomotionDirection::right;
    double anchorY = 0, startedAt = 0, duration = 0;
    bool operator==(const EdgePeekSession&) const = default;
};

}  // namespace plovtern
