/*
 * Decodes the behaviour sections of the policy into value structs. Most fields are copied from a
 * key of the same name, and nested objects go through reader.record. Activity levels take a
 * stricter path: two helpers turn their texts into DesktopActivityLevel values and call
 * reader.fail for a text that is not known. The header only forward-declares PolicyReader, so its
 * full definition has to be included here.
 */
#include "policy/PolicyBehaviorSections.hpp"

#include "policy/PolicyDecoding.hpp"

namespace plovtern::policy {

namespace {

// An unknown text gives an empty optional. Dereferencing it after the check is valid only because
// reader.fail does not return, so fail must keep leaving by an exception.
DesktopActivityLevel decodeDefaultLevel(const PolicyReader& reader) {
    const auto level = desktopActivityLevelFromString(reader.text("default"));
    if (!level) reader.fail("default", "Unsupported desktop activity level.");
    return *level;
}

// Returns just the levels the document lists and fills in no missing ones, so an empty object
// gives an empty map.
std::map<DesktopActivityLevel, ActivityLevelPolicy> decodeLevels(const PolicyReader& reader) {
    // The entries are read as records first; their keys are checked while the map is built.
    std::map<DesktopActivityLevel, ActivityLevelPolicy> levels;
    for (auto& [name, policy] : reader.recordMap<ActivityLevelPolicy>("levels")) {
        const auto level = desktopActivityLevelFromString(name);
        // The error is placed at "levels" as a whole, so the message has to carry the offending
        // name for the entry to be found.
        if (!level) reader.fail("levels", "Unsupported desktop activity level: " + name + ".");
        // The map sorts by enum value, not by document order. emplace keeps an entry that is
        // already there, so if two names ever gave the same level, the first one visited would
        // stay.
        levels.emplace(*level, std::move(policy));
    }
    return levels;
}

}  // namespace

ActivityLevelPolicy ActivityLevelPolicy::decode(const PolicyReader& reader) {
    return ActivityLevelPolicy{
        .ambientEvaluationIntervalSeconds = reader.number("ambientEvaluationIntervalSeconds"),
        .pointerSwatMinimumDwellSeconds = reader.number("pointerSwatMinimumDwellSeconds"),
        .pointerCooldownMultiplier = reader.number("pointerCooldownMultiplier"),
    };
}

// The default is decoded before the levels, so a document with both wrong reports the default.
ActivityLevels ActivityLevels::decode(const PolicyReader& reader) {
    return ActivityLevels{
        .defaultLevel = decodeDefaultLevel(reader),
        .levels = decodeLevels(reader),
        .runtimeSignalKey = reader.text("runtimeSignalKey"),
    };
}

// The install limit is a count and is read as an integer, while the rate and the intervals are
// read as numbers and may have fractions.
NativeBehavior NativeBehavior::decode(const PolicyReader& reader) {
    return NativeBehavior{
        .tickRateHz = reader.number("tickRateHz"),
        .roamingEvaluationIntervalSeconds = reader.number("roamingEvaluationIntervalSeconds"),
        .minimumAutomaticLocomotionGapSeconds = reader.number("minimumAutomaticLocomotionGapSeconds"),
        .actionPrewarmMaxConcurrentInstalls = reader.integer("actionPrewarmMaxConcurrentInstalls"),
        .runtimeStartupStaggerSeconds = reader.number("runtimeStartupStaggerSeconds"),
    };
}

// The ids are loaded as plain text and are not matched against a list of existing actions here.
NativeActionIds NativeActionIds::decode(const PolicyReader& reader) {
    return NativeActionIds{
        .idleLoop = reader.text("idleLoop"),
        .sleepLoop = reader.text("sleepLoop"),
        .dragReact = reader.text("dragReact"),
        .dropSettle = reader.text("dropSettle"),
        .walkLeft = reader.text("walkLeft"),
        .walkRight = reader.text("walkRight"),
        .edgePeekLeft = reader.text("edgePeekLeft"),
        .edgePeekRight = reader.text("edgePeekRight"),
        .interactiveHotActions = reader.texts("interactiveHotActions"),
        .priorityBackgroundActions = reader.texts("priorityBackgroundActions"),
    };
}

// The JSON key "default" is a reserved word in C++, so this field cannot share its key's name as
// the others do.
RuntimeBooleanSignal RuntimeBooleanSignal::decode(const PolicyReader& reader) {
    return RuntimeBooleanSignal{
        .localSettingsPath = reader.texts("localSettingsPath"),
        .defaultValue = reader.boolean("default"),
        .signalKeys = reader.texts("signalKeys"),
    };
}

RuntimeBooleanSignals RuntimeBooleanSignals::decode(const PolicyReader& reader) {
    return RuntimeBooleanSignals{
        .doNotDisturb = reader.record<RuntimeBooleanSignal>("doNotDisturb"),
        .edgePeek = reader.record<RuntimeBooleanSignal>("edgePeek"),
        .edgePeekAutoTrigger = reader.record<RuntimeBooleanSignal>("edgePeekAutoTrigger"),
        .toyWandMode = reader.record<RuntimeBooleanSignal>("toyWandMode"),
    };
}

// Both level values are doubles, whatever valueType says: that text is stored and does not change
// how they are read.
RuntimeLegacyNumericActivityLevel RuntimeLegacyNumericActivityLevel::decode(const PolicyReader& reader) {
    return RuntimeLegacyNumericActivityLevel{
        .signalKey = reader.text("signalKey"),
        .valueType = reader.text("valueType"),
        .normalValue = reader.number("normalValue"),
        .doNotDisturbValue = reader.number("doNotDisturbValue"),
        .controlledBySignal = reader.text("controlledBySignal"),
    };
}

RuntimeSignals RuntimeSignals::decode(const PolicyReader& reader) {
    return RuntimeSignals{
        .source = reader.text("source"),
        .booleanSignals = reader.record<RuntimeBooleanSignals>("booleanSignals"),
        .legacyNumericActivityLevel = reader.record<RuntimeLegacyNumericActivityLevel>("legacyNumericActivityLevel"),
    };
}

// Only loads the key names and the two limits; no list is shortened here.
RuntimeMemory RuntimeMemory::decode(const PolicyReader& reader) {
    return RuntimeMemory{
        .recentActionsKey = reader.text("recentActionsKey"),
        .recentEventsKey = reader.text("recentEventsKey"),
        .maxRecentActions = reader.integer("maxRecentActions"),
        .maxRecentEvents = reader.integer("maxRecentEvents"),
    };
}

}  // namespace plovtern::policy
