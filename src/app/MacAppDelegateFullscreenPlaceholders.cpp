// Stand-ins for the fullscreen presentation's global appearance, enough for the pet-wide commands.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

// Copies two appearance switches from a desktop state into the delegate's flags and, as a separate
// call, applies the appearance to the pets slot by slot. Taking in a new state does not by itself
// touch a pet's window.
void MacAppDelegate::updateGlobalAppearanceState(const JSONValue& state) {
    const auto member = [](const JSONValue* value, const char* key) -> const JSONValue* {
        const auto* object = value ? value->object() : nullptr;
        if (!object) return nullptr;
        const auto found = object->find(key);
        return found == object->end() ? nullptr : &found->second;
    };
    const auto* appearance = member(member(&state, "localSettings"), "appearance");
    // A missing section, a missing key or a non-boolean value reads as false, so an incomplete
    // state clears both flags.
    const auto flag = [&](const char* key) {
        const auto* value = member(appearance, key);
        return value && value->boolean() && *value->boolean();
    };
    allPetsAlwaysOnTop = flag("alwaysOnTop");
    allPetsHidden = flag("petsHidden");
}

void MacAppDelegate::applyFullscreenAppearanceState() {
    std::vector<std::shared_ptr<PetRuntimeSlot>> slots;
    // Shared copies keep the slots alive and the loop valid even if applying changes the map.
    for (const auto& [petId, slot] : petRuntimeSlots) slots.push_back(slot);
    for (const auto& slot : slots) applyFullscreenAppearanceState(slot);
}

}  // namespace plovtern
