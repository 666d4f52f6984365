/*
 * Fills the toy-wand settings from a policy reader. ToyWand::decode is the entry point: it
 * requests the four nested groups by key and reads one number of its own, while each group's
 * decode maps JSON keys to members of the same name. Values are stored exactly as read, with no
 * unit conversion, clamping or comparison between related limits, so such work belongs to the code
 * that uses them. No state outlives a call.
 */
#include "policy/PolicyToyWand.hpp"

#include "policy/PolicyDecoding.hpp"

namespace plovtern::policy {

// Key texts and member names are spelled alike but linked only by this list. Renaming a member
// leaves the policy format alone, while changing a quoted key changes what a policy must contain.
ToyWandPointer ToyWandPointer::decode(const PolicyReader& reader) {
    return ToyWandPointer{
        .closeDistancePx = reader.number("closeDistancePx"),
        .nearDistancePx = reader.number("nearDistancePx"),
        .swatMinimumDwellSeconds = reader.number("swatMinimumDwellSeconds"),
        .swatMaximumSpeedPxPerSecond = reader.number("swatMaximumSpeedPxPerSecond"),
        .swatCooldownSeconds = reader.number("swatCooldownSeconds"),
        .toyPounceCooldownSeconds = reader.number("toyPounceCooldownSeconds"),
        .closeAttemptIntervalSeconds = reader.number("closeAttemptIntervalSeconds"),
    };
}

// minimumTransitions is read with integer because its member is a 64-bit count; the others are
// doubles. The orbit value stays a bare multiplier: 1.5 in the policy is stored as 1.5, and pi is
// not applied here.
ToyWandIntent ToyWandIntent::decode(const PolicyReader& reader) {
    return ToyWandIntent{
        .autoExitSeconds = reader.number("autoExitSeconds"),
        .windowSeconds = reader.number("windowSeconds"),
        .minimumNearMovementSeconds = reader.number("minimumNearMovementSeconds"),
        .minimumNearMovementDistancePx = reader.number("minimumNearMovementDistancePx"),
        .maximumTransitionGapSeconds = reader.number("maximumTransitionGapSeconds"),
        .minimumOrbitRadiansPiMultiplier = reader.number("minimumOrbitRadiansPiMultiplier"),
        .minimumTransitions = reader.integer("minimumTransitions"),
        .minimumPointerInteractionSpeedPxPerSecond = reader.number("minimumPointerInteractionSpeedPxPerSecond"),
    };
}

// The minimum and maximum cooldowns are independent reads, so a policy whose minimum exceeds its
// maximum decodes without complaint from this function.
ToyWandActivePlay ToyWandActivePlay::decode(const PolicyReader& reader) {
    return ToyWandActivePlay{
        .evaluationIntervalSeconds = reader.number("evaluationIntervalSeconds"),
        .minimumSwatCooldownSeconds = reader.number("minimumSwatCooldownSeconds"),
        .minimumPounceCooldownSeconds = reader.number("minimumPounceCooldownSeconds"),
        .maximumSwatCooldownSeconds = reader.number("maximumSwatCooldownSeconds"),
        .maximumPounceCooldownSeconds = reader.number("maximumPounceCooldownSeconds"),
        .swatCooldownMultiplier = reader.number("swatCooldownMultiplier"),
        .pounceCooldownMultiplier = reader.number("pounceCooldownMultiplier"),
        .playRadiusMultiplier = reader.number("playRadiusMultiplier"),
        .closeReachMultiplier = reader.number("closeReachMultiplier"),
        .chaseReachMultiplier = reader.number("chaseReachMultiplier"),
        .escapingToySpeedMultiplier = reader.number("escapingToySpeedMultiplier"),
    };
}

// The entries must stay in the declaration order of the struct, or the designated initializers no
// longer compile. Neighbouring names differ by a word or two and all hold doubles, so a swapped
// key would compile and put a number in the wrong member.
ToyWandPounceMotion ToyWandPounceMotion::decode(const PolicyReader& reader) {
    return ToyWandPounceMotion{
        .contentGapInteractionSizeMultiplier = reader.number("contentGapInteractionSizeMultiplier"),
        .minimumRawTravelPx = reader.number("minimumRawTravelPx"),
        .farRawTravelThresholdInteractionSizeMultiplier =
            reader.number("farRawTravelThresholdInteractionSizeMultiplier"),
        .farRawTravelMultiplier = reader.number("farRawTravelMultiplier"),
        .maximumTravelMinPx = reader.number("maximumTravelMinPx"),
        .maximumTravelMaxPx = reader.number("maximumTravelMaxPx"),
        .maximumTravelInteractionSizeMultiplier = reader.number("maximumTravelInteractionSizeMultiplier"),
        .maximumTravelRawTravelMultiplier = reader.number("maximumTravelRawTravelMultiplier"),
        .verticalTravelMinPx = reader.number("verticalTravelMinPx"),
        .verticalTravelMaxPx = reader.number("verticalTravelMaxPx"),
        .verticalTravelInteractionHeightMultiplier = reader.number("verticalTravelInteractionHeightMultiplier"),
        .verticalTravelPreferredTravelMultiplier = reader.number("verticalTravelPreferredTravelMultiplier"),
        .minimumPreferredTravelPx = reader.number("minimumPreferredTravelPx"),
        .minimumActualTravelPx = reader.number("minimumActualTravelPx"),
        .pointerSpeedBoostDivisor = reader.number("pointerSpeedBoostDivisor"),
        .baseSpeedPxPerSecond = reader.number("baseSpeedPxPerSecond"),
        .speedBoostPxPerSecond = reader.number("speedBoostPxPerSecond"),
        .minimumDurationSeconds = reader.number("minimumDurationSeconds"),
        .maximumDurationSeconds = reader.number("maximumDurationSeconds"),
    };
}

// The result is built in one expression, so an exception from a nested group leaves the caller
// without a partly filled ToyWand.
ToyWand ToyWand::decode(const PolicyReader& reader) {
    return ToyWand{
        .pointer = reader.record<ToyWandPointer>("pointer"),
        .intent = reader.record<ToyWandIntent>("intent"),
        .activePlay = reader.record<ToyWandActivePlay>("activePlay"),
        .pounceMotion = reader.record<ToyWandPounceMotion>("pounceMotion"),
        .pounceFollowSwatProbability = reader.number("pounceFollowSwatProbability"),
    };
}

}  // namespace plovtern::policy
