#pragma once

#include "policy/DesktopActivityLevel.hpp"

namespace plovtern {

// The application-wide native behavior switches, pushed into every pet's runtime slot.
struct PetNativeBehaviorSettings {
    bool mouseReaction = true;
    bool toyWandMode = false;
    bool toyWandAutoTrigger = true;
    bool gravityMode = true;
    bool desktopRoaming = true;
    bool edgePeek = false;
    bool edgePeekAutoTrigger = true;
    bool doNotDisturb = false;
    bool clickThrough = false;
    DesktopActivityLevel activityLevel = DesktopActivityLevel::balanced;
    bool operator==(const PetNativeBehaviorSettings&) const = default;
};

}  // namespace plovtern
