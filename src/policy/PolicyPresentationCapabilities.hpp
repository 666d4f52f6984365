#pragma once

// Policy sections "desktopPresentation" and "runtimeCapabilities": how pet
// windows behave across Spaces and beside full-screen applications, and the
// rules that turn a pet's installed actions into capability flags.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/PolicyDecoding.hpp"

namespace plovtern::policy {

struct SpaceVisibilityPolicy {
    std::vector<std::string> values;
    std::string defaultValue;  // JSON key "default"
    std::string localSettingsKey;

    static SpaceVisibilityPolicy decode(const PolicyReader& reader);
    bool operator==(const SpaceVisibilityPolicy&) const = default;
};

// Each mode is "auxiliary" (may stay beside a full-screen app) or "normal".
struct WindowVisibilityByBehavior {
    std::string show;
    std::string hide;
    std::string edgePeekTrusted;
    std::string edgePeekUntrusted;

    static WindowVisibilityByBehavior decode(const PolicyReader& reader);
    bool operator==(const WindowVisibilityByBehavior&) const = default;
};

struct DetectionByBehavior {
    bool show = false;
    bool hide = false;
    bool edgePeekRequiresAccessibility = false;

    static DetectionByBehavior decode(const PolicyReader& reader);
    bool operator==(const DetectionByBehavior&) const = default;
};

struct AccessibilityPrompt {
    std::string requiredBehavior;
    bool promptOnlyOnUserTransition = false;
    bool hideDoesNotPrompt = false;

    static AccessibilityPrompt decode(const PolicyReader& reader);
    bool operator==(const AccessibilityPrompt&) const = default;
};

struct FullscreenBehaviorPolicy {
    std::vector<std::string> values;
    std::string defaultValue;  // JSON key "default"
    std::string localSettingsKey;
    std::string runtimeSignalKey;
    double fullscreenEdgePeekDurationSeconds = 0;
    double exitDebounceSeconds = 0;
    WindowVisibilityByBehavior windowVisibilityByBehavior;
    DetectionByBehavior detectionByBehavior;
    AccessibilityPrompt accessibilityPrompt;

    static FullscreenBehaviorPolicy decode(const PolicyReader& reader);
    bool operator==(const FullscreenBehaviorPolicy&) const = default;
};

struct DesktopPresentation {
    SpaceVisibilityPolicy spaceVisibility;
    FullscreenBehaviorPolicy fullscreenBehavior;

    static DesktopPresentation decode(const PolicyReader& reader);
    bool operator==(const DesktopPresentation&) const = default;
};

// When a capability flag is true. JSON: {"type": <kind>, <payload key>: ...};
// only "type" and the named case's own key are read.
struct RuntimeCapabilityCondition {
    enum class Kind {
        constant,                 // "value": boolean
        requiresAnyAction,        // "actions": list of texts
        requiresAllActionGroups,  // "actionGroups": list of lists of texts
        anyAvailableAction,       // no payload
    };

    Kind kind = Kind::anyAvailableAction;
    // The payload of `kind`; the other members stay empty.
    bool value = false;
    std::vector<std::string> actions;
    std::vector<std::vector<std::string>> actionGroups;

    static RuntimeCapabilityCondition constant(bool value);
    static RuntimeCapabilityCondition requiresAnyAction(std::vector<std::string> actions);
    static RuntimeCapabilityCondition requiresAllActionGroups(std::vector<std::vector<std::string>> actionGroups);
    static RuntimeCapabilityCondition anyAvailableAction();

    // Fails at "type" with "Unsupported runtime capability condition type: <type>."
    // for a type it does not know (compared exactly, letter case included).
    static RuntimeCapabilityCondition decode(const PolicyReader& reader);
    // Equal when the kinds match and so does that kind's payload.
    bool operator==(const RuntimeCapabilityCondition& other) const;
};

std::string_view toString(RuntimeCapabilityCondition::Kind kind);
std::optional<RuntimeCapabilityCondition::Kind> runtimeCapabilityConditionKindFromString(std::string_view text);

struct RuntimeCapabilityRule {
    std::string key;
    RuntimeCapabilityCondition condition;

    static RuntimeCapabilityRule decode(const PolicyReader& reader);
    bool operator==(const RuntimeCapabilityRule&) const = default;
};

struct RuntimeCapabilities {
    std::string rendererKind;
    std::string availableActionsFieldName;
    std::string unavailableActionsFieldName;
    std::string capabilitiesFieldName;
    std::vector<RuntimeCapabilityRule> rules;

    static RuntimeCapabilities decode(const PolicyReader& reader);
    bool operator==(const RuntimeCapabilities&) const = default;
};

}  // namespace plovtern::policy
