#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/UserDefaults.hpp"
#include "policy/NativeBehaviorPreferences.hpp"
#include "runtimehost/PetNativeBehaviorSettings.hpp"

namespace plovtern {

// The switches every pet's native behavior follows and the activity level the user keeps from one run to the
// next. Main executor only.
class NativeBehaviorSettingsState {
public:
    // The activity level lives in these defaults; the settings start as their defaults until launch restores it.
    explicit NativeBehaviorSettingsState(UserDefaults& defaults);

    const PetNativeBehaviorSettings& settings() const { return settings_; }
    // Takes these as the current settings and answers the ones they replace.
    PetNativeBehaviorSettings adopt(const PetNativeBehaviorSettings& settings);
    // True when the edge peek switch was on.
    bool turnEdgePeekOff();
    // True when that changed the switch.
    bool setToyWandMode(bool enabled);

    // ---- The activity level ----
    DesktopActivityLevel storedActivityLevel() const;
    // The settings take the level an earlier run stored.
    void restoreStoredActivityLevel();
    // Stores the level named by a raw value and answers the current settings with it; an unknown value stores
    // nothing and answers none.
    std::optional<PetNativeBehaviorSettings> chooseActivityLevel(std::string_view rawValue);

    // ---- Re-reading the settings from the desktop state: of overlapping reads only the newest applies ----
    std::int64_t beginRefresh();
    bool isNewestRefresh(std::int64_t refresh) const { return refresh == refreshGeneration_; }

    // ---- The native behavior loop ----
    // Whether a switch gives the loop something to drive; nothing does while the pets are not to be disturbed.
    bool drivesNativeBehaviorLoop() const;

private:
    NativeBehaviorPreferences preferences_;
    PetNativeBehaviorSettings settings_;
    std::int64_t refreshGeneration_ = 0;
};

}  // namespace plovtern
