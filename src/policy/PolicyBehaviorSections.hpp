#pragma once

// The behaviour sections of the desktop policy: activity levels, the native
// loop's pace, the action ids the native code plays by name, the runtime
// signals built from the control panel's settings and the runtime memory lists.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "policy/DesktopActivityLevel.hpp"

namespace plovtern::policy {

class PolicyReader;

struct ActivityLevelPolicy {
    double ambientEvaluationIntervalSeconds{};
    double pointerSwatMinimumDwellSeconds{};
    double pointerCooldownMultiplier{};

    static ActivityLevelPolicy decode(const PolicyReader& reader);
    bool operator==(const ActivityLevelPolicy&) const = default;
};

struct ActivityLevels {
    // JSON key "default".
    DesktopActivityLevel defaultLevel{DesktopActivityLevel::balanced};
    // May hold fewer than the three levels; consumers fall back to the default level's entry.
    std::map<DesktopActivityLevel, ActivityLevelPolicy> levels;
    std::string runtimeSignalKey;

    // Level texts are checked: an unknown `default` or `levels` key fails decoding.
    static ActivityLevels decode(const PolicyReader& reader);
    bool operator==(const ActivityLevels&) const = default;
};

struct NativeBehavior {
    double tickRateHz{};
    double roamingEvaluationIntervalSeconds{};
    double minimumAutomaticLocomotionGapSeconds{};
    std::int64_t actionPrewarmMaxConcurrentInstalls{};
    double runtimeStartupStaggerSeconds{};

    static NativeBehavior decode(const PolicyReader& reader);
    bool operator==(const NativeBehavior&) const = default;
};

struct NativeActionIds {
    std::string idleLoop;
    std::string sleepLoop;
    std::string dragReact;
    std::string dropSettle;
    std::string walkLeft;
    std::string walkRight;
    std::string edgePeekLeft;
    std::string edgePeekRight;
    std::vector<std::string> interactiveHotActions;
    std::vector<std::string> priorityBackgroundActions;

    static NativeActionIds decode(const PolicyReader& reader);
    bool operator==(const NativeActionIds&) const = default;
};

struct RuntimeBooleanSignal {
    std::vector<std::string> localSettingsPath;
    // JSON key "default".
    bool defaultValue{};
    std::vector<std::string> signalKeys;

    static RuntimeBooleanSignal decode(const PolicyReader& reader);
    bool operator==(const RuntimeBooleanSignal&) const = default;
};

struct RuntimeBooleanSignals {
    RuntimeBooleanSignal doNotDisturb;
    RuntimeBooleanSignal edgePeek;
    RuntimeBooleanSignal edgePeekAutoTrigger;
    RuntimeBooleanSignal toyWandMode;

    static RuntimeBooleanSignals decode(const PolicyReader& reader);
    bool operator==(const RuntimeBooleanSignals&) const = default;
};

struct RuntimeLegacyNumericActivityLevel {
    std::string signalKey;
    std::string valueType;
    double normalValue{};
    double doNotDisturbValue{};
    std::string controlledBySignal;

    static RuntimeLegacyNumericActivityLevel decode(const PolicyReader& reader);
    bool operator==(const RuntimeLegacyNumericActivityLevel&) const = default;
};

struct RuntimeSignals {
    std::string source;
    RuntimeBooleanSignals booleanSignals;
    RuntimeLegacyNumericActivityLevel legacyNumericActivityLevel;

    static RuntimeSignals decode(const PolicyReader& reader);
    bool operator==(const RuntimeSignals&) const = default;
};

struct RuntimeMemory {
    std::string recentActionsKey;
    std::string recentEventsKey;
    std::int64_t maxRecentActions{};
    std::int64_t maxRecentEvents{};

    static RuntimeMemory decode(const PolicyReader& reader);
    bool operator==(const RuntimeMemory&) const = default;
};

}  // namespace plovtern::policy
