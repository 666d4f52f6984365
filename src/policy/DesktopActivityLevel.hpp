#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace plovtern {

struct DesktopPolicyProvider;

// How lively the pets are; the user's choice, remembered in user defaults.
enum class DesktopActivityLevel { quiet, balanced, lively };

inline constexpr std::array<DesktopActivityLevel, 3> allDesktopActivityLevels{
    DesktopActivityLevel::quiet, DesktopActivityLevel::balanced, DesktopActivityLevel::lively};

std::string_view toString(DesktopActivityLevel level);
// Exact, case-sensitive: "quiet", "balanced" or "lively".
std::optional<DesktopActivityLevel> desktopActivityLevelFromString(std::string_view text);

// Per-level settings from the policy, with the built-in constants when the
// policy has neither this level nor its default level.
double ambientEvaluationInterval(DesktopActivityLevel level, const DesktopPolicyProvider& policyProvider);
double pointerSwatMinimumDwellSeconds(DesktopActivityLevel level, const DesktopPolicyProvider& policyProvider);
double pointerCooldownMultiplier(DesktopActivityLevel level, const DesktopPolicyProvider& policyProvider);

}  // namespace plovtern
