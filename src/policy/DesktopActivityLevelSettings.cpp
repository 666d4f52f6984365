/*
 * Reads one number per activity level from the policy. Each getter passes the shared helper a
 * member pointer for the field it wants and the constant to use when the policy has no entry to
 * offer.
 */
#include "policy/DesktopActivityLevel.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

namespace {

// This level's entry, else the default level's entry, else the constant.
template <class Field>
double levelSetting(DesktopActivityLevel level, const DesktopPolicyProvider& provider, Field field, double constant) {
    const auto& levels = provider.policy.activityLevels;
    if (auto it = levels.levels.find(level); it != levels.levels.end()) return it->second.*field;
    // With only a balanced entry, and balanced as the default, asking for lively gives balanced's
    // number and not the constant.
    if (auto it = levels.levels.find(levels.defaultLevel); it != levels.levels.end()) return it->second.*field;
    return constant;
}

}  // namespace

double ambientEvaluationInterval(DesktopActivityLevel level, const DesktopPolicyProvider& policyProvider) {
    return levelSetting(level, policyProvider, &policy::ActivityLevelPolicy::ambientEvaluationIntervalSeconds, 5.0);
}

double pointerSwatMinimumDwellSeconds(DesktopActivityLevel level, const DesktopPolicyProvider& policyProvider) {
    return levelSetting(level, policyProvider, &policy::ActivityLevelPolicy::pointerSwatMinimumDwellSeconds, 0.55);
}

// The last resort of 1.0 is neutral: multiplying by it leaves a cooldown as it was.
double pointerCooldownMultiplier(DesktopActivityLevel level, const DesktopPolicyProvider& policyProvider) {
    return levelSetting(level, policyProvider, &policy::ActivityLevelPolicy::pointerCooldownMultiplier, 1.0);
}

}  // namespace plovtern
