#include "policy/NativeBehaviorPreferences.hpp"

#include <mutex>
#include <set>

#include "platform/Log.hpp"

namespace plovtern {

namespace {

// A bad stored value is read on every settings change; saying so once per value is enough.
void logIgnoredActivityLevel(const std::string& shown) {
    static std::mutex mutex;
    static std::set<std::string> logged;
    {
        const std::lock_guard lock(mutex);
        if (!logged.insert(shown).second) return;
    }
    log("Plovtern ignored stored activity level: " + shown);
}

}  // namespace

NativeBehaviorPreferences::NativeBehaviorPreferences(UserDefaults& defaults, std::string activityLevelKey)
    : defaults_(defaults), activityLevelKey_(std::move(activityLevelKey)) {}

DesktopActivityLevel NativeBehaviorPreferences::activityLevel() const {
    if (!defaults_.contains(activityLevelKey_)) return DesktopActivityLevel::balanced;
    // A number reads back as its text; anything else that is not text has none.
    const auto stored = defaults_.string(activityLevelKey_);
    if (!stored) {
        logIgnoredActivityLevel("(not text)");
        return DesktopActivityLevel::balanced;
    }
    if (const auto level = desktopActivityLevelFromString(*stored)) return *level;
    logIgnoredActivityLevel(*stored);
    return DesktopActivityLevel::balanced;
}

std::optional<DesktopActivityLevel> NativeBehaviorPreferences::setActivityLevel(std::string_view rawValue) {
    const auto level = desktopActivityLevelFromString(rawValue);
    if (level) defaults_.set(activityLevelKey_, std::string(toString(*level)));
    return level;
}

}  // namespace plovtern
