#pragma once

#include <string_view>
#include <utility>

#include "platform/JSONValue.hpp"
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

    // The switch a key names ("mouseReaction", ..., "clickThrough"); none for any other key.
    static bool PetNativeBehaviorSettings::*switchNamed(std::string_view key) {
        const std::pair<std::string_view, bool PetNativeBehaviorSettings::*> fields[] = {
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
        for (const auto& [name, field] : fields) {
            if (key == name) return field;
        }
        return nullptr;
    }
    // The switch a key names; false for any other key.
    bool boolValue(std::string_view key) const {
        const auto field = switchNamed(key);
        return field ? this->*field : false;
    }
    // Sets the switch a key names; any other key changes nothing.
    void setBoolValue(bool value, std::string_view key) {
        if (const auto field = switchNamed(key)) this->*field = value;
    }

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
        for (const auto& [key, value] : *switches) {
            if (value.boolean()) settings.setBoolValue(*value.boolean(), key);
        }
        return settings;
    }
};

}  // namespace plovtern
