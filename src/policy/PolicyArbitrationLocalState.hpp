/*
 * Plain aggregates that hold decoded policy, each with a static decode that builds it from a
 * PolicyReader and a comparison over its fields. Nested structs and strings are held by value, so
 * a decoded policy does not depend on the reader after decoding. The types must stay aggregates
 * because decode uses designated initialisers: a constructor declared here or a private data
 * member would stop that from compiling. Numbers and flags have initialisers, so a default-made
 * struct has defined values, though not a decoded policy.
 */
#pragma once

// Policy sections "multiPetArbitration", "localState" and "updateHandoff":
// how several pets share the pointer and automatic walks, where the active
// pet list and window frames are kept, and the pending update hand-off file.

#include <cstdint>
#include <string>
#include <vector>

#include "policy/PolicyDecoding.hpp"

namespace plovtern::policy {

struct MultiPetActiveOrder {
    std::string sourceFieldName;
    std::string order;
    std::string missingSlotBehavior;
    std::string primarySelection;

    static MultiPetActiveOrder decode(const PolicyReader& reader);
    bool operator==(const MultiPetActiveOrder&) const = default;
};

struct MultiPetPointerInteraction {
    std::string selection;
    std::string distanceMetric;
    bool requiresRuntimeRunner = false;
    bool excludesActiveWindowMotion = false;
    bool excludesActiveUserDrag = false;
    std::string tieBreak;
    double continuityGapSeconds = 0;
    double targetSwitchHysteresisPx = 0;
    double appearanceGraceSeconds = 0;

    static MultiPetPointerInteraction decode(const PolicyReader& reader);
    // Doubles are compared exactly, without a tolerance: a field holding 0.1 + 0.2 differs from
    // one holding 0.3.
    bool operator==(const MultiPetPointerInteraction&) const = default;
};

struct MultiPetAutomaticLocomotion {
    std::string selection;
    std::string cursorAdvance;
    bool blockedByActiveWindowMotion = false;
    std::string noCandidateCursorBehavior;

    static MultiPetAutomaticLocomotion decode(const PolicyReader& reader);
    bool operator==(const MultiPetAutomaticLocomotion&) const = default;
};

struct MultiPetArbitration {
    MultiPetActiveOrder activeOrder;
    MultiPetPointerInteraction pointerInteraction;
    MultiPetAutomaticLocomotion automaticLocomotion;

    static MultiPetArbitration decode(const PolicyReader& reader);
    // Depends on each nested struct having its own operator==. If one lost it, this defaulted
    // operator would be deleted and comparisons would no longer compile.
    bool operator==(const MultiPetArbitration&) const = default;
};

struct ActivePetIdsPolicy {
    std::string storageKey;
    std::string order;
    std::string duplicateBehavior;
    std::string emptyStringBehavior;
    std::string persistenceScope;
    bool syncToCloud = false;

    static ActivePetIdsPolicy decode(const PolicyReader& reader);
    bool operator==(const ActivePetIdsPolicy&) const = default;
};

// Replacements may be empty: the character is then dropped from the key.
struct PetIdSanitization {
    // With "-" for dots and an empty text for spaces, the id "cat.a b" would become "cat-ab".
    std::string dotReplacement;
    std::string spaceReplacement;

    static PetIdSanitization decode(const PolicyReader& reader);
    bool operator==(const PetIdSanitization&) const = default;
};

struct PetWindowFramePolicy {
    std::string legacyStorageKey;
    std::string keyedStoragePrefix;
    std::string keyedStorageSuffix;
    PetIdSanitization petIdSanitization;
    std::string serialization;
    bool restoreRequiresVisibleFrameIntersection = false;
    double restoreMinimumSizePx = 0;
    std::string persistenceScope;
    bool syncToCloud = false;

    static PetWindowFramePolicy decode(const PolicyReader& reader);
    bool operator==(const PetWindowFramePolicy&) const = default;
};

// Each part carries its own persistenceScope and syncToCloud, so the pet list and the window
// frames can be set differently.
struct LocalState {
    ActivePetIdsPolicy activePetIds;
    PetWindowFramePolicy petWindowFrame;

    static LocalState decode(const PolicyReader& reader);
    bool operator==(const LocalState&) const = default;
};

struct UpdateHandoff {
    std::int64_t schemaVersion = 0;
    std::string metadataFileName;
    std::string packageSHA256Field;
    std::string safeFileNamePattern;
    // Comparison of this list depends on order: the same names in another order make two policies
    // unequal.
    std::vector<std::string> forbiddenFileNames;
    bool forbidsEmptyFileName = false;
    bool forbidsLeadingDotFileName = false;

    static UpdateHandoff decode(const PolicyReader& reader);
    bool operator==(const UpdateHandoff&) const = default;
};

}  // namespace plovtern::policy
