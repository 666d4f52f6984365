/*
 * Decodes the motion and playback settings into structs, one reader call for each field. Motion
 * sits at the top and hands its four sections to their own decode; WindowMotion goes one level
 * deeper for its playback record. Fractions are read with number(), counts and priorities with
 * integer(), pairs with numbers() and loop types as text. The records are independent of each
 * other, and values are not compared across them. The first key that is missing, null or of the
 * wrong type stops the whole decode.
 */
#include "policy/PolicyMotionPlayback.hpp"

#include "policy/PolicyDecoding.hpp"

namespace plovtern::policy {

// Every key is a plain number with no bounds applied here: a divisor of 0 or a minSeconds above
// maxSeconds decodes, so code that computes with them has to allow for it.
GravityFall GravityFall::decode(const PolicyReader& reader) {
    return GravityFall{
        .baseSeconds = reader.number("baseSeconds"),
        .sqrtDistanceDivisor = reader.number("sqrtDistanceDivisor"),
        .minSeconds = reader.number("minSeconds"),
        .maxSeconds = reader.number("maxSeconds"),
        .minimumFallDistancePx = reader.number("minimumFallDistancePx"),
        .windowSurfaceMinimumGapPx = reader.number("windowSurfaceMinimumGapPx"),
    };
}

// The speeds are single numbers with separate minimum and maximum keys, while the random factor
// and the duration each pack both ends into one list. A bare number for either list fails.
SafeReturn SafeReturn::decode(const PolicyReader& reader) {
    return SafeReturn{
        .screenDiagonalRatio = reader.number("screenDiagonalRatio"),
        .baseSpeedPxPerSecond = reader.number("baseSpeedPxPerSecond"),
        .distanceBoostSpeedPxPerSecond = reader.number("distanceBoostSpeedPxPerSecond"),
        .minSpeedPxPerSecond = reader.number("minSpeedPxPerSecond"),
        .maxSpeedPxPerSecond = reader.number("maxSpeedPxPerSecond"),
        .randomFactorRange = reader.numbers("randomFactorRange"),
        .durationRangeSeconds = reader.numbers("durationRangeSeconds"),
    };
}

// defaultSizePx comes as one list, so [120, 80] means 120 wide and 80 high. A list of another
// length is accepted here.
MotionPlacement MotionPlacement::decode(const PolicyReader& reader) {
    return MotionPlacement{
        .defaultSizePx = reader.numbers("defaultSizePx"),
        .defaultFrameMarginPx = reader.number("defaultFrameMarginPx"),
        .visibleFrameLowerTolerancePx = reader.number("visibleFrameLowerTolerancePx"),
        .surfaceLandingPaddingPx = reader.number("surfaceLandingPaddingPx"),
        .maximumVisibleBottomInsetPx = reader.number("maximumVisibleBottomInsetPx"),
    };
}

// Priorities must be whole: 5.0 reads as 5, while 2.5 fails as not an integer. Loop types are kept
// as text and not looked up in Playback's loopTypes, which a separate decode reads, so an unknown
// name passes here.
WindowMotionPlayback WindowMotionPlayback::decode(const PolicyReader& reader) {
    return WindowMotionPlayback{
        .dragReactionPriority = reader.integer("dragReactionPriority"),
        .dropSettlePriority = reader.integer("dropSettlePriority"),
        .doNotDisturbPriority = reader.integer("doNotDisturbPriority"),
        .edgePeekPriority = reader.integer("edgePeekPriority"),
        .edgePeekWalkOutPriority = reader.integer("edgePeekWalkOutPriority"),
        .safeReturnPriority = reader.integer("safeReturnPriority"),
        .edgePeekApproachPriority = reader.integer("edgePeekApproachPriority"),
        .locomotionLoopType = reader.text("locomotionLoopType"),
        .dragReactionLoopType = reader.text("dragReactionLoopType"),
        .dropSettleLoopType = reader.text("dropSettleLoopType"),
        .edgePeekLoopType = reader.text("edgePeekLoopType"),
        .doNotDisturbLoopType = reader.text("doNotDisturbLoopType"),
    };
}

// The initialisers follow the field order of the struct, and the compiler rejects them otherwise.
// A new field needs a line here as well: a designator left out is no error in the language, and
// the field would quietly keep its zero or empty default whatever the document says.
WindowMotion WindowMotion::decode(const PolicyReader& reader) {
    return WindowMotion{
        .minimumDistancePx = reader.number("minimumDistancePx"),
        .toyPounceMinimumDistancePx = reader.number("toyPounceMinimumDistancePx"),
        .animationStepMinimumCount = reader.integer("animationStepMinimumCount"),
        .animationStepsPerSecond = reader.number("animationStepsPerSecond"),
        .locomotionBobAmplitudePx = reader.number("locomotionBobAmplitudePx"),
        .locomotionBobStepDivisor = reader.integer("locomotionBobStepDivisor"),
        .gravityEaseExponent = reader.number("gravityEaseExponent"),
        .gravityBounceStartProgress = reader.number("gravityBounceStartProgress"),
        .gravityBounceDurationProgress = reader.number("gravityBounceDurationProgress"),
        .gravityBounceMinAmplitudePx = reader.number("gravityBounceMinAmplitudePx"),
        .gravityBounceMaxAmplitudePx = reader.number("gravityBounceMaxAmplitudePx"),
        .gravityBounceDistanceMultiplier = reader.number("gravityBounceDistanceMultiplier"),
        .immediateFrameAnimationDurationSeconds = reader.number("immediateFrameAnimationDurationSeconds"),
        .foregroundWindowMinimumWidthPx = reader.number("foregroundWindowMinimumWidthPx"),
        .foregroundWindowMinimumHeightPx = reader.number("foregroundWindowMinimumHeightPx"),
        .foregroundWindowIntersectionMinimumWidthPx = reader.number("foregroundWindowIntersectionMinimumWidthPx"),
        .foregroundWindowIntersectionMinimumHeightPx = reader.number("foregroundWindowIntersectionMinimumHeightPx"),
        .foregroundWindowMinimumSurfaceWidthRatio = reader.number("foregroundWindowMinimumSurfaceWidthRatio"),
        .foregroundWindowMinimumSupportOverlapRatio = reader.number("foregroundWindowMinimumSupportOverlapRatio"),
        .safeReturnDirectionDeadZonePx = reader.number("safeReturnDirectionDeadZonePx"),
        .previewMinimumDurationSeconds = reader.number("previewMinimumDurationSeconds"),
        .previewMaximumDurationSeconds = reader.number("previewMaximumDurationSeconds"),
        .automaticEdgePeekApproachDurationRangeSeconds =
            reader.numbers("automaticEdgePeekApproachDurationRangeSeconds"),
        .edgePeekExitSpeedPxPerSecond = reader.number("edgePeekExitSpeedPxPerSecond"),
        .edgePeekExitDurationRangeSeconds = reader.numbers("edgePeekExitDurationRangeSeconds"),
        .playback = reader.record<WindowMotionPlayback>("playback"),
    };
}

// Each section is complete before the next is begun, so a fault in gravityFall hides any in
// windowMotion. With a reader at "motion", a bad priority is reported at
// "motion.windowMotion.playback.edgePeekPriority".
Motion Motion::decode(const PolicyReader& reader) {
    return Motion{
        .gravityFall = reader.record<GravityFall>("gravityFall"),
        .safeReturn = reader.record<SafeReturn>("safeReturn"),
        .placement = reader.record<MotionPlacement>("placement"),
        .windowMotion = reader.record<WindowMotion>("windowMotion"),
    };
}

// Both loop type lists are required, even when there is nothing to put in them: an empty array
// gives an empty list, but a missing key or null fails. The two are stored apart, with no merging
// or removal of duplicates.
Playback Playback::decode(const PolicyReader& reader) {
    return Playback{
        .speedScale = reader.number("speedScale"),
        .minimumRenderIntervalSeconds = reader.number("minimumRenderIntervalSeconds"),
        .maximumRenderIntervalSeconds = reader.number("maximumRenderIntervalSeconds"),
        .slowTickIntervalToleranceSeconds = reader.number("slowTickIntervalToleranceSeconds"),
        .slowTickDurationThresholdSeconds = reader.number("slowTickDurationThresholdSeconds"),
        .slowDisplayDurationThresholdSeconds = reader.number("slowDisplayDurationThresholdSeconds"),
        .stageSlowDrawDurationThresholdSeconds = reader.number("stageSlowDrawDurationThresholdSeconds"),
        .nonInterruptibleForcePriorityThreshold = reader.integer("nonInterruptibleForcePriorityThreshold"),
        .loopTypes = reader.texts("loopTypes"),
        .legacyLoopTypes = reader.texts("legacyLoopTypes"),
    };
}

}  // namespace plovtern::policy
