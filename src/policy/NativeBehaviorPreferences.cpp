#include "policy/NativeBehaviorPreferences.hpp"

namespace plovtern {

NativeBehaviorPreferences::NativeBehaviorPreferences(UserDefaults& defaults, std::string activityLevelKey)
    : defaults_(defaults), activityLevelKey_(std::move(activityLevelKey)) {}

DesktopActivityLevel NativeBehaviorPreferences::activityLevel() const {
    const auto stored = defaults_.string(activityLevelKey_);
    if (!stored) return DesktopActivityLevel::balanced;
    return desktopActivityLevelFromString(*stored).value_or(DesktopActivityLevel::balanced);
}

std::optional<DesktopActivityLevel> NativeBehaviorPreferences::setActivityLevel(std::string_view rawValue) {
    const auto level = desktopActivityLevelFromString(rawValue);
    if (level) defaults_.set(activityLevelKey_, std::string(toString(*level)));
    return level;
}

}  // namespace plovtern
