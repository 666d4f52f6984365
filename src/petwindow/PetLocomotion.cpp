#include "petwindow/PetLocomotion.hpp"

namespace plovtern {

std::string_view toString(PetLocomotionDirection direction) {
    return direction == PetLocomotionDirection::left ? "left" : "right";
}

std::optional<PetLocomotionDirection> petLocomotionDirectionFromString(std::string_view raw) {
    if (raw == "left") return PetLocomotionDirection::left;
    if (raw == "right") return PetLocomotionDirection::right;
    return std::nullopt;
}

}  // namespace plovtern
