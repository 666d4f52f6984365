/*
 * Gives a walk direction its text form, "left" or "right".
 */
#include "petwindow/PetLocomotion.hpp"

namespace plovtern {

std::string_view toString(PetLocomotionDirection direction) {
    return direction == PetLocomotionDirection::left ? "left" : "right";
}

}  // namespace plovtern
