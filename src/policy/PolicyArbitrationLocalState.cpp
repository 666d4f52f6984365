/*
 * Builds value structs for three sections of the policy document. MultiPetArbitration and
 * LocalState hand their nested keys to reader.record, which yields the smaller structs, while leaf
 * fields come from a typed getter called with the field's own name. The functions keep no state
 * and only load the rules, without applying them. Braced initialisers run from top to bottom, so
 * when several keys are bad, the one listed first is met first.
 */
#include "policy/PolicyArbitrationLocalState.hpp"

namespace plovtern::policy {

// Designated initialisers must follow the field order of the struct, so moving a field in the
// header means moving its line here as well. A field added there but not here can still compile
// and then stays at its default, which is an empty string in this struct.
MultiPetActiveOrder MultiPetActiveOrder::decode(const PolicyReader& reader) {
    return MultiPetActiveOrder{
        .sourceFieldName = reader.text("sourceFieldName"),
        .order = reader.text("order"),
        .missingSlotBehavior = reader.text("missingSlotBehavior"),
        .primarySelection = reader.text("primarySelection"),
    };
}

// The seconds and pixel values go into doubles, so a fraction such as 0.25 is kept. The three
// conditions are separate flags, and none of them is derived from another.
MultiPetPointerInteraction MultiPetPointerInteraction::decode(const PolicyReader& reader) {
    return MultiPetPointerInteraction{
        .selection = reader.text("selection"),
        .distanceMetric = reader.text("distanceMetric"),
        .requiresRuntimeRunner = reader.boolean("requiresRuntimeRunner"),
        .excludesActiveWindowMotion = reader.boolean("excludesActiveWindowMotion"),
        .excludesActiveUserDrag = reader.boolean("excludesActiveUserDrag"),
        .tieBreak = reader.text("tieBreak"),
        .continuityGapSeconds = reader.number("continuityGapSeconds"),
        .targetSwitchHysteresisPx = reader.number("targetSwitchHysteresisPx"),
        .appearanceGraceSeconds = reader.number("appearanceGraceSeconds"),
    };
}

// The key "selection" also exists in the pointer record. The two do not clash, because each is
// read from its own nested object.
MultiPetAutomaticLocomotion MultiPetAutomaticLocomotion::decode(const PolicyReader& reader) {
    return MultiPetAutomaticLocomotion{
        .selection = reader.text("selection"),
        .cursorAdvance = reader.text("cursorAdvance"),
        .blockedByActiveWindowMotion = reader.boolean("blockedByActiveWindowMotion"),
        .noCandidateCursorBehavior = reader.text("noCandidateCursorBehavior"),
    };
}

MultiPetArbitration MultiPetArbitration::decode(const PolicyReader& reader) {
    return MultiPetArbitration{
        .activeOrder = reader.record<MultiPetActiveOrder>("activeOrder"),
        .pointerInteraction = reader.record<MultiPetPointerInteraction>("pointerInteraction"),
        .automaticLocomotion = reader.record<MultiPetAutomaticLocomotion>("automaticLocomotion"),
    };
}

// Texts such as duplicateBehavior are stored as written and are not compared with a known set
// here. A new value therefore gets through this function and first matters where the policy is
// used.
ActivePetIdsPolicy ActivePetIdsPolicy::decode(const PolicyReader& reader) {
    return ActivePetIdsPolicy{
        .storageKey = reader.text("storageKey"),
        .order = reader.text("order"),
        .duplicateBehavior = reader.text("duplicateBehavior"),
        .emptyStringBehavior = reader.text("emptyStringBehavior"),
        .persistenceScope = reader.text("persistenceScope"),
        .syncToCloud = reader.boolean("syncToCloud"),
    };
}

// An empty replacement is a legal value with a meaning of its own, so a check for non-empty text
// must not be added here.
PetIdSanitization PetIdSanitization::decode(const PolicyReader& reader) {
    return PetIdSanitization{
        .dotReplacement = reader.text("dotReplacement"),
        .spaceReplacement = reader.text("spaceReplacement"),
    };
}

PetWindowFramePolicy PetWindowFramePolicy::decode(const PolicyReader& reader) {
    return PetWindowFramePolicy{
        .legacyStorageKey = reader.text("legacyStorageKey"),
        .keyedStoragePrefix = reader.text("keyedStoragePrefix"),
        .keyedStorageSuffix = reader.text("keyedStorageSuffix"),
        .petIdSanitization = reader.record<PetIdSanitization>("petIdSanitization"),
        .serialization = reader.text("serialization"),
        .restoreRequiresVisibleFrameIntersection = reader.boolean("restoreRequiresVisibleFrameIntersection"),
        .restoreMinimumSizePx = reader.number("restoreMinimumSizePx"),
        .persistenceScope = reader.text("persistenceScope"),
        .syncToCloud = reader.boolean("syncToCloud"),
    };
}

LocalState LocalState::decode(const PolicyReader& reader) {
    return LocalState{
        .activePetIds = reader.record<ActivePetIdsPolicy>("activePetIds"),
        .petWindowFrame = reader.record<PetWindowFramePolicy>("petWindowFrame"),
    };
}

// The file name pattern is kept as text and not compiled, so a malformed pattern does not show up
// in this function.
UpdateHandoff UpdateHandoff::decode(const PolicyReader& reader) {
    return UpdateHandoff{
        .schemaVersion = reader.integer("schemaVersion"),
        .metadataFileName = reader.text("metadataFileName"),
        .packageSHA256Field = reader.text("packageSHA256Field"),
        .safeFileNamePattern = reader.text("safeFileNamePattern"),
        .forbiddenFileNames = reader.texts("forbiddenFileNames"),
        .forbidsEmptyFileName = reader.boolean("forbidsEmptyFileName"),
        .forbidsLeadingDotFileName = reader.boolean("forbidsLeadingDotFileName"),
    };
}

}  // namespace plovtern::policy
