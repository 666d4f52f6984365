/*
 * Turns two policy sections from JSON into plain value structs. Control starts at
 * DesktopPresentation::decode or RuntimeCapabilities::decode, which read flat fields themselves
 * and name a struct type to the reader for a nested key. Capability conditions are the one shape
 * that varies: their type text selects a kind, and the kind decides which payload is read and
 * later compared. Conditions are carried as data and not evaluated here. The functions share no
 * state, and the shape errors detected here are reported through the reader or as a DecodingError.
 */
#include "policy/PolicyPresentationCapabilities.hpp"

#include <utility>

namespace plovtern::policy {

namespace {

// Reads a list of lists of texts, strictly: one wrong element rejects the whole value, and the
// error path points at that element. For key "actionGroups" holding [["a"], ["b", 3]], the failure
// is reported at the key's path followed by [1][1]. An empty outer list or an empty group is
// accepted and kept as it is.
std::vector<std::vector<std::string>> listsOfTexts(const PolicyReader& reader, std::string_view key) {
    const auto& found = reader.value(key);
    const auto* outer = found.array();
    // The lines below dereference outer without another check, so they depend on fail not
    // returning.
    if (!outer) reader.fail(key, std::string("Expected an array but found ") + jsonTypeName(found) + ".");
    std::vector<std::vector<std::string>> result;
    result.reserve(outer->size());
    for (std::size_t i = 0; i < outer->size(); ++i) {
        const std::string groupPath = reader.keyPath(key) + "[" + std::to_string(i) + "]";
        const auto* inner = (*outer)[i].array();
        if (!inner) {
            throw DecodingError(groupPath,
                                std::string("Expected an array but found ") + jsonTypeName((*outer)[i]) + ".");
        }
        std::vector<std::string> group;
        group.reserve(inner->size());
        for (std::size_t j = 0; j < inner->size(); ++j) {
            const auto* text = (*inner)[j].string();
            if (!text) {
                throw DecodingError(groupPath + "[" + std::to_string(j) + "]",
                                    std::string("Expected a string but found ") + jsonTypeName((*inner)[j]) + ".");
            }
            group.push_back(*text);
        }
        result.push_back(std::move(group));
    }
    return result;
}

}  // namespace

// The values and the default are taken as read and are not compared with each other here. The
// field is named defaultValue because the JSON key "default" is a C++ keyword.
SpaceVisibilityPolicy SpaceVisibilityPolicy::decode(const PolicyReader& reader) {
    return SpaceVisibilityPolicy{
        .values = reader.texts("values"),
        .defaultValue = reader.text("default"),
        .localSettingsKey = reader.text("localSettingsKey"),
    };
}

// Designated initializers must follow the declaration order of the members, and they are evaluated
// in that order. Reordering the struct therefore means reordering this list too.
WindowVisibilityByBehavior WindowVisibilityByBehavior::decode(const PolicyReader& reader) {
    return WindowVisibilityByBehavior{
        .show = reader.text("show"),
        .hide = reader.text("hide"),
        .edgePeekTrusted = reader.text("edgePeekTrusted"),
        .edgePeekUntrusted = reader.text("edgePeekUntrusted"),
    };
}

DetectionByBehavior DetectionByBehavior::decode(const PolicyReader& reader) {
    return DetectionByBehavior{
        .show = reader.boolean("show"),
        .hide = reader.boolean("hide"),
        .edgePeekRequiresAccessibility = reader.boolean("edgePeekRequiresAccessibility"),
    };
}

AccessibilityPrompt AccessibilityPrompt::decode(const PolicyReader& reader) {
    return AccessibilityPrompt{
        .requiredBehavior = reader.text("requiredBehavior"),
        .promptOnlyOnUserTransition = reader.boolean("promptOnlyOnUserTransition"),
        .hideDoesNotPrompt = reader.boolean("hideDoesNotPrompt"),
    };
}

// The three nested records are read after the flat fields, so an error in a flat field surfaces
// before one inside a record. A member left out of this list would still compile and silently keep
// its default.
FullscreenBehaviorPolicy FullscreenBehaviorPolicy::decode(const PolicyReader& reader) {
    return FullscreenBehaviorPolicy{
        .values = reader.texts("values"),
        .defaultValue = reader.text("default"),
        .localSettingsKey = reader.text("localSettingsKey"),
        .runtimeSignalKey = reader.text("runtimeSignalKey"),
        .fullscreenEdgePeekDurationSeconds = reader.number("fullscreenEdgePeekDurationSeconds"),
        .exitDebounceSeconds = reader.number("exitDebounceSeconds"),
        .windowVisibilityByBehavior = reader.record<WindowVisibilityByBehavior>("windowVisibilityByBehavior"),
        .detectionByBehavior = reader.record<DetectionByBehavior>("detectionByBehavior"),
        .accessibilityPrompt = reader.record<AccessibilityPrompt>("accessibilityPrompt"),
    };
}

DesktopPresentation DesktopPresentation::decode(const PolicyReader& reader) {
    return DesktopPresentation{
        .spaceVisibility = reader.record<SpaceVisibilityPolicy>("spaceVisibility"),
        .fullscreenBehavior = reader.record<FullscreenBehaviorPolicy>("fullscreenBehavior"),
    };
}

// These texts are also the accepted JSON spellings, because the reverse lookup below compares
// against them; changing one changes the policy format. The views refer to string literals and so
// never dangle. The empty text is reached just for a value outside the enumerators.
std::string_view toString(RuntimeCapabilityCondition::Kind kind) {
    using Kind = RuntimeCapabilityCondition::Kind;
    switch (kind) {
        case Kind::constant:
            return "constant";
        case Kind::requiresAnyAction:
            return "requiresAnyAction";
        case Kind::requiresAllActionGroups:
            return "requiresAllActionGroups";
        case Kind::anyAvailableAction:
            return "anyAvailableAction";
    }
    return "";
}

// Goes through the kinds and compares each one's toString text, so the two directions cannot
// disagree. A new kind must be added to this list as well, or its type text would be refused when
// decoding.
std::optional<RuntimeCapabilityCondition::Kind> runtimeCapabilityConditionKindFromString(std::string_view text) {
    using Kind = RuntimeCapabilityCondition::Kind;
    for (const Kind kind :
         {Kind::constant, Kind::requiresAnyAction, Kind::requiresAllActionGroups, Kind::anyAvailableAction}) {
        if (toString(kind) == text) return kind;
    }
    return std::nullopt;
}

// Like the other factories, sets the kind and its own payload and leaves the remaining members at
// their defaults.
RuntimeCapabilityCondition RuntimeCapabilityCondition::constant(bool value) {
    RuntimeCapabilityCondition condition;
    condition.kind = Kind::constant;
    condition.value = value;
    return condition;
}

RuntimeCapabilityCondition RuntimeCapabilityCondition::requiresAnyAction(std::vector<std::string> actions) {
    RuntimeCapabilityCondition condition;
    condition.kind = Kind::requiresAnyAction;
    condition.actions = std::move(actions);
    return condition;
}

RuntimeCapabilityCondition RuntimeCapabilityCondition::requiresAllActionGroups(
    std::vector<std::vector<std::string>> actionGroups) {
    RuntimeCapabilityCondition condition;
    condition.kind = Kind::requiresAllActionGroups;
    condition.actionGroups = std::move(actionGroups);
    return condition;
}

RuntimeCapabilityCondition RuntimeCapabilityCondition::anyAvailableAction() {
    RuntimeCapabilityCondition condition;
    condition.kind = Kind::anyAvailableAction;
    return condition;
}

// The kind is settled first, since it decides which payload key is read. With {"type": "constant",
// "value": true, "actions": 5}, the malformed actions entry is never looked at.
RuntimeCapabilityCondition RuntimeCapabilityCondition::decode(const PolicyReader& reader) {
    const std::string type = reader.text("type");
    const auto kind = runtimeCapabilityConditionKindFromString(type);
    // As in listsOfTexts, fail must not return, because the switch dereferences kind.
    if (!kind) reader.fail("type", "Unsupported runtime capability condition type: " + type + ".");
    switch (*kind) {
        case Kind::constant:
            return constant(reader.boolean("value"));
        case Kind::requiresAnyAction:
            return requiresAnyAction(reader.texts("actions"));
        case Kind::requiresAllActionGroups:
            return requiresAllActionGroups(listsOfTexts(reader, "actionGroups"));
        case Kind::anyAvailableAction:
            return anyAvailableAction();
    }
    // The four cases cover what the lookup can return, so this line just gives the function a
    // result on its last path.
    return anyAvailableAction();
}

// Written out by hand so that data in members outside the current kind cannot make two conditions
// differ. Lists compare element by element: ["a", "b"] is not equal to ["b", "a"], and a repeated
// action counts.
bool RuntimeCapabilityCondition::operator==(const RuntimeCapabilityCondition& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::constant:
            return value == other.value;
        case Kind::requiresAnyAction:
            return actions == other.actions;
        case Kind::requiresAllActionGroups:
            return actionGroups == other.actionGroups;
        case Kind::anyAvailableAction:
            return true;
    }
    return false;
}

RuntimeCapabilityRule RuntimeCapabilityRule::decode(const PolicyReader& reader) {
    return RuntimeCapabilityRule{
        .key = reader.text("key"),
        .condition = reader.record<RuntimeCapabilityCondition>("condition"),
    };
}

// The rules stay a list instead of becoming a map by key, so comparison depends on their order and
// two rules with the same key are both representable.
RuntimeCapabilities RuntimeCapabilities::decode(const PolicyReader& reader) {
    return RuntimeCapabilities{
        .rendererKind = reader.text("rendererKind"),
        .availableActionsFieldName = reader.text("availableActionsFieldName"),
        .unavailableActionsFieldName = reader.text("unavailableActionsFieldName"),
        .capabilitiesFieldName = reader.text("capabilitiesFieldName"),
        .rules = reader.records<RuntimeCapabilityRule>("rules"),
    };
}

}  // namespace plovtern::policy
