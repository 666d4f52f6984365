#pragma once

#include <string>
#include <string_view>

#include "platform/UserDefaults.hpp"
#include "policy/DesktopActivityLevel.hpp"

namespace plovtern {

// Remembers the user's activity level in user defaults as its raw value.
class NativeBehaviorPreferences {
public:
    static constexpr std::string_view standardActivityLevelKey = "Plovtern.nativeBehavior.activityLevel";

    explicit NativeBehaviorPreferences(UserDefaults& defaults,
                                       std::string activityLevelKey = std::string(standardActivityLevelKey));

    // The stored level; balanced when nothing, an unknown text or no text is stored (a bad value is logged
    // once per process).
    DesktopActivityLevel activityLevel() const;
    // Stores a known raw value and returns its level; an unknown one stores nothing.
    std::optional<DesktopActivityLevel> setActivityLevel(std::string_view rawValue);

private:
    UserDefaults& defaults_;
    std::string activityLevelKey_;
};

}  // namespace plovtern
