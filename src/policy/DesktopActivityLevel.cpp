/*
 * Converts activity levels to text and back; parsing compares against toString, so both directions
 * share one set of spellings.
 */
#include "policy/DesktopActivityLevel.hpp"

namespace plovtern {

std::string_view toString(DesktopActivityLevel level) {
    switch (level) {
        case DesktopActivityLevel::quiet: return "quiet";
        case DesktopActivityLevel::balanced: return "balanced";
        case DesktopActivityLevel::lively: return "lively";
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer.
    return "balanced";
}

std::optional<DesktopActivityLevel> desktopActivityLevelFromString(std::string_view text) {
    for (auto level : allDesktopActivityLevels) {
        if (toString(level) == text) return level;
    }
    return std::nullopt;
}

}  // namespace plovtern
