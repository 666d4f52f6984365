#pragma once

#include <utility>

#include "policy/DesktopActivityLevel.hpp"
#include "policy/JSONValue.hpp"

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

    // The defaults, with each switch that "localSettings"."behavior" of the shell state holds as a JSON
    // Boolean under its own name. The activity level stays balanced: it lives in the user defaults.
    static PetNativeBehaviorSettings fromShellState(const JSONValue& shellState) {
        PetNativeBehaviorSettings settings;
        const auto* state = shellState.object();
        const auto member = [](const JSONValue::Object* object, const char* key) -> const JSONValue* {
            if (!object) return nullptr;
            const auto found = object->find(key);
            return found == object->end() ? nullptr : &found->second;
        };
        const auto* localSettings = member(state, "localSettings");
        const auto* behavior = localSettings ? member(localSettings->object(), "behavior") : nullptr;
        const auto* switches = behavior ? behavior->object() : nullptr;
        if (!switches) return settings;
        const std::pair<const char*, bool PetNativeBehaviorSettings::*> fields[] = {
            {"mouseReaction", &PetNativeBehaviorSettings::mouseReaction},
            {"toyWandMode", &PetNativeBehaviorSettings::toyWandMode},
            {"toyWandAutoTrigger", &PetNativeBehaviorSettings::toyWandAutoTrigger},
            {"gravityMode", &PetNativeBehaviorSettings::gravityMode},
            {"desktopRoaming", &PetNativeBehaviorSettings::desktopRoaming},
            {"edgePeek", &PetNativeBehaviorSettings::edgePeek},
            {"edgePeekAutoTrigger", &PetNativeBehaviorSettings::edgePeekAutoTrigger},
            {"doNotDisturb", &PetNativeBehaviorSettings::doNotDisturb},
            {"clickThrough", &PetNativeBehaviorSettings::clickThrough},
        };
        for (const auto& [key, field] : fields) {
            if (const auto* value = member(switches, key); value && value->boolean()) settings.*field = *value->boolean();
        }
        return settings;
    }
};

}  // namespace plovtern
