/*
 * Keeps the current switches in memory, beside the stored activity level and a counter that
 * numbers refreshes. Setters swap the new value in and work from the old one, so callers can tell
 * what changed; nothing here reaches the pets or the loop. Choosing an activity level stores it at
 * once but only proposes settings, which become current when adopt() takes them.
 */
#include "app/NativeBehaviorSettingsState.hpp"

#include <utility>

namespace plovtern {

NativeBehaviorSettingsState::NativeBehaviorSettingsState(UserDefaults& defaults) : preferences_(defaults) {}

PetNativeBehaviorSettings NativeBehaviorSettingsState::adopt(const PetNativeBehaviorSettings& settings) {
    return std::exchange(settings_, settings);
}

bool NativeBehaviorSettingsState::turnEdgePeekOff() { return std::exchange(settings_.edgePeek, false); }

bool NativeBehaviorSettingsState::setToyWandMode(bool enabled) {
    // Compares the old value with the new: enabling a wand that is already on answers false.
    return std::exchange(settings_.toyWandMode, enabled) != enabled;
}

DesktopActivityLevel NativeBehaviorSettingsState::storedActivityLevel() const { return preferences_.activityLevel(); }

void NativeBehaviorSettingsState::restoreStoredActivityLevel() { settings_.activityLevel = storedActivityLevel(); }

std::optional<PetNativeBehaviorSettings> NativeBehaviorSettingsState::chooseActivityLevel(std::string_view rawValue) {
    const auto level = preferences_.setActivityLevel(rawValue);
    if (!level) return std::nullopt;
    auto settings = settings_;
    settings.activityLevel = *level;
    return settings;
}

std::int64_t NativeBehaviorSettingsState::beginRefresh() { return ++refreshGeneration_; }

bool NativeBehaviorSettingsState::drivesNativeBehaviorLoop() const {
    // Click-through and the activity level are not asked, so neither starts the loop by itself.
    const bool drives = settings_.desktopRoaming || settings_.edgePeek || settings_.mouseReaction ||
                        settings_.toyWandMode || settings_.toyWandAutoTrigger;
    return drives && !settings_.doNotDisturb;
}

}  // namespace plovtern
