/*
 * Plain value types with no behaviour beyond decoding and comparison. ToyWand owns its four groups
 * by value, so a copy is independent of its source, and comparing two of them compares every
 * number below. A default-constructed value is all zeros, which is a blank state and not a usable
 * set of defaults from the policy.
 */
#pragma once

// The toy-wand section of the desktop policy: when the pointer is close or
// near, when waving it counts as play, the pace of active play and the reach
// and speed of a toy pounce.

#include <cstdint>

namespace plovtern::policy {

// A forward declaration is enough because the reader is only taken by reference here; code that
// calls decode needs the full type from PolicyDecoding.hpp.
class PolicyReader;

// Has to remain an aggregate, as do the other groups: decode uses designated initializers, which a
// user-declared constructor would rule out.
struct ToyWandPointer {
    double closeDistancePx{};
    double nearDistancePx{};
    double swatMinimumDwellSeconds{};
    double swatMaximumSpeedPxPerSecond{};
    double swatCooldownSeconds{};
    double toyPounceCooldownSeconds{};
    double closeAttemptIntervalSeconds{};

    static ToyWandPointer decode(const PolicyReader& reader);
    // Doubles are compared exactly, without a tolerance, so 0.1 + 0.2 and 0.3 count as different
    // and a NaN makes a value unequal even to itself.
    bool operator==(const ToyWandPointer&) const = default;
};

struct ToyWandIntent {
    double autoExitSeconds{};
    double windowSeconds{};
    double minimumNearMovementSeconds{};
    double minimumNearMovementDistancePx{};
    double maximumTransitionGapSeconds{};
    double minimumOrbitRadiansPiMultiplier{};
    // The one whole number in the section, hence the <cstdint> include and the separate integer
    // read in decode.
    std::int64_t minimumTransitions{};
    double minimumPointerInteractionSpeedPxPerSecond{};

    static ToyWandIntent decode(const PolicyReader& reader);
    bool operator==(const ToyWandIntent&) const = default;
};

struct ToyWandActivePlay {
    double evaluationIntervalSeconds{};
    double minimumSwatCooldownSeconds{};
    double minimumPounceCooldownSeconds{};
    double maximumSwatCooldownSeconds{};
    double maximumPounceCooldownSeconds{};
    double swatCooldownMultiplier{};
    double pounceCooldownMultiplier{};
    double playRadiusMultiplier{};
    double closeReachMultiplier{};
    double chaseReachMultiplier{};
    double escapingToySpeedMultiplier{};

    static ToyWandActivePlay decode(const PolicyReader& reader);
    bool operator==(const ToyWandActivePlay&) const = default;
};

struct ToyWandPounceMotion {
    double contentGapInteractionSizeMultiplier{};
    double minimumRawTravelPx{};
    double farRawTravelThresholdInteractionSizeMultiplier{};
    double farRawTravelMultiplier{};
    double maximumTravelMinPx{};
    double maximumTravelMaxPx{};
    double maximumTravelInteractionSizeMultiplier{};
    double maximumTravelRawTravelMultiplier{};
    double verticalTravelMinPx{};
    double verticalTravelMaxPx{};
    double verticalTravelInteractionHeightMultiplier{};
    double verticalTravelPreferredTravelMultiplier{};
    double minimumPreferredTravelPx{};
    double minimumActualTravelPx{};
    double pointerSpeedBoostDivisor{};
    double baseSpeedPxPerSecond{};
    double speedBoostPxPerSecond{};
    double minimumDurationSeconds{};
    double maximumDurationSeconds{};

    static ToyWandPounceMotion decode(const PolicyReader& reader);
    bool operator==(const ToyWandPounceMotion&) const = default;
};

// Adding a group takes a member here and a matching entry in decode at the same position; the
// defaulted comparison then picks it up by itself.
struct ToyWand {
    ToyWandPointer pointer;
    ToyWandIntent intent;
    ToyWandActivePlay activePlay;
    ToyWandPounceMotion pounceMotion;
    double pounceFollowSwatProbability{};

    static ToyWand decode(const PolicyReader& reader);
    bool operator==(const ToyWand&) const = default;
};

}  // namespace plovtern::policy
