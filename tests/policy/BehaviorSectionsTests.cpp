/*
 * Tests how the behavior sections of a desktop policy are decoded from JSON, and which values the
 * fallback document gives them. One table, built by fallbackFields, pairs the dotted path of a
 * leaf with its decoded value and its expected value; the tests use it for values, key coverage,
 * number types and reading order. The decoding tests take the fallback document, edit a copy at
 * one or two paths with the with and without helpers, and decode it again. They then compare
 * either the decoded field or the coding path of the failure. Because the same path string finds
 * the table row, drives the edit and names the expected failure, a path must be spelled alike in
 * all three roles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "PolicySectionsTesting.hpp"
#include "policy/PolicyBehaviorSections.hpp"
#include "policy/PolicyDecoding.hpp"
#include "policy/PolicyEdgePeekLocomotion.hpp"
#include "policy/PolicyMotionPlayback.hpp"
#include "policy/PolicyToyWand.hpp"
#include "policy/DesktopPolicy.hpp"
#include "support/PolicyTesting.hpp"

namespace plovtern::policy {
namespace {

using Json = nlohmann::json;
using Texts = std::vector<std::string>;
using Numbers = std::vector<double>;

// The order matters: RootKeysComeInRootOrder compares this list element by element with the keys
// as the document yields them. sectionNodes looks up each entry with at, which throws when the
// document lacks the key, so a name added here must also exist in the fallback document.
const std::vector<std::string> kRootKeys{
    "policyId",      "version", "activityLevels", "nativeBehavior", "nativeActionIds", "runtimeSignals",
    "runtimeMemory", "toyWand", "edgePeek",       "locomotion",     "motion",          "playback",
};

// The sections are checked through the root record, read the way the loader reads it.
using BehaviorSections = DesktopPolicy;

using plovtern::testing::decodeSections;
using plovtern::testing::fallbackDocument;

using FieldValue = std::variant<std::int64_t, double, bool, std::string, Numbers, Texts>;

// Holds copies rather than references, so a table of fields stays usable after the sections it was
// built from are gone. Several tests depend on this when they pass a temporary straight into
// fallbackFields.
struct Field {
    // Dotted path from the document root, spelled with the JSON keys and not the C++ member names:
    // the row for defaultValue of a boolean signal ends in ".default".
    std::string path;
    // Two variants are equal only when they hold the same alternative, so an integer 6 in one and
    // a double 6.0 in the other would not match even though the numbers agree.
    FieldValue actual;
    // The alternative held here also tells IntegerFieldsRejectFractionsAndNumberFieldsKeepThem
    // which rule to test, so an integer field needs I{4} and a fractional one needs 4.0.
    FieldValue expected;
};

// Looks the level up without inserting it. Since fallbackFields asks for quiet, balanced and
// lively, sections with fewer levels cannot go through that table; tests that decode a shorter map
// read the entries directly instead.
const ActivityLevelPolicy& level(const BehaviorSections& s, DesktopActivityLevel which) {
    return s.activityLevels.levels.at(which);
}

// Every leaf of the sections, in the order of the document's tables, with
// the compiled-in value the tables give.
std::vector<Field> fallbackFields(const BehaviorSections& s) {
    using I = std::int64_t;
    using S = std::string;
    // These short names are references into s and are needed only while the table is being built;
    // the rows copy the values out of them.
    const auto& quiet = level(s, DesktopActivityLevel::quiet);
    const auto& balanced = level(s, DesktopActivityLevel::balanced);
    const auto& lively = level(s, DesktopActivityLevel::lively);
    const auto& nb = s.nativeBehavior;
    const auto& ids = s.nativeActionIds;
    const auto& rs = s.runtimeSignals;
    const auto& signals = rs.booleanSignals;
    const auto& legacy = rs.legacyNumericActivityLevel;
    const auto& memory = s.runtimeMemory;
    const auto& pointer = s.toyWand.pointer;
    const auto& intent = s.toyWand.intent;
    const auto& play = s.toyWand.activePlay;
    const auto& pounce = s.toyWand.pounceMotion;
    const auto& automatic = s.edgePeek.automatic;
    const auto& manual = s.edgePeek.manual;
    const auto& dragHold = s.edgePeek.dragHold;
    const auto& geometry = s.edgePeek.geometry;
    const auto& stroll = s.locomotion.stroll;
    const auto& surface = s.locomotion.surface;
    const auto& fall = s.motion.gravityFall;
    const auto& safeReturn = s.motion.safeReturn;
    const auto& placement = s.motion.placement;
    const auto& wm = s.motion.windowMotion;
    const auto& wmp = wm.playback;
    const auto& playback = s.playback;
    // Row order is part of what is tested: KeysAreReadInTableOrderAndTheFirstFailureDecides takes
    // neighbouring rows and expects the earlier one to be reported first. A new document key needs
    // a row at its reading position, or TheTableCoversEveryKeyOfTheDocument fails. Only leaves
    // belong here, and a list counts as one leaf, so a range such as {120.0, 180.0} is a single
    // row.
    return {
        {"policyId", s.policyId, S("desktop-policy.v1")},
        {"version", s.version, I{1}},

        {"activityLevels.default", S(toString(s.activityLevels.defaultLevel)), S("balanced")},
        {"activityLevels.levels.quiet.ambientEvaluationIntervalSeconds", quiet.ambientEvaluationIntervalSeconds, 6.0},
        {"activityLevels.levels.quiet.pointerSwatMinimumDwellSeconds", quiet.pointerSwatMinimumDwellSeconds, 0.8},
        {"activityLevels.levels.quiet.pointerCooldownMultiplier", quiet.pointerCooldownMultiplier, 1.35},
        {"activityLevels.levels.balanced.ambientEvaluationIntervalSeconds", balanced.ambientEvaluationIntervalSeconds,
         5.0},
        {"activityLevels.levels.balanced.pointerSwatMinimumDwellSeconds", balanced.pointerSwatMinimumDwellSeconds,
         0.55},
        {"activityLevels.levels.balanced.pointerCooldownMultiplier", balanced.pointerCooldownMultiplier, 1.0},
        {"activityLevels.levels.lively.ambientEvaluationIntervalSeconds", lively.ambientEvaluationIntervalSeconds, 3.5},
        {"activityLevels.levels.lively.pointerSwatMinimumDwellSeconds", lively.pointerSwatMinimumDwellSeconds, 0.45},
        {"activityLevels.levels.lively.pointerCooldownMultiplier", lively.pointerCooldownMultiplier, 0.75},
        {"activityLevels.runtimeSignalKey", s.activityLevels.runtimeSignalKey, S("behavior.activityLevel")},

        {"nativeBehavior.tickRateHz", nb.tickRateHz, 12.0},
        {"nativeBehavior.roamingEvaluationIntervalSeconds", nb.roamingEvaluationIntervalSeconds, 20.0},
        {"nativeBehavior.minimumAutomaticLocomotionGapSeconds", nb.minimumAutomaticLocomotionGapSeconds, 18.0},
        {"nativeBehavior.actionPrewarmMaxConcurrentInstalls", nb.actionPrewarmMaxConcurrentInstalls, I{4}},
        {"nativeBehavior.runtimeStartupStaggerSeconds", nb.runtimeStartupStaggerSeconds, 0.65},

        {"nativeActionIds.idleLoop", ids.idleLoop, S("idle_breathe")},
        {"nativeActionIds.sleepLoop", ids.sleepLoop, S("sleep_breathe")},
        {"nativeActionIds.dragReact", ids.dragReact, S("drag_react")},
        {"nativeActionIds.dropSettle", ids.dropSettle, S("drop_settle")},
        {"nativeActionIds.walkLeft", ids.walkLeft, S("walk_left")},
        {"nativeActionIds.walkRight", ids.walkRight, S("walk_right")},
        {"nativeActionIds.edgePeekLeft", ids.edgePeekLeft, S("edge_peek_left")},
        {"nativeActionIds.edgePeekRight", ids.edgePeekRight, S("edge_peek_right")},
        {"nativeActionIds.interactiveHotActions", ids.interactiveHotActions,
         Texts{"drag_react", "drop_settle", "tap_head", "tap_body", "idle_breathe"}},
        {"nativeActionIds.priorityBackgroundActions", ids.priorityBackgroundActions,
         Texts{"sleep_breathe", "walk_left", "walk_right", "toy_swat_left", "toy_swat_right", "toy_pounce_left",
               "toy_pounce_right", "edge_peek_left", "edge_peek_right"}},

        {"runtimeSignals.source", rs.source, S("desktop-snapshot.localSettings.behavior")},
        {"runtimeSignals.booleanSignals.doNotDisturb.localSettingsPath", signals.doNotDisturb.localSettingsPath,
         Texts{"behavior", "doNotDisturb"}},
        {"runtimeSignals.booleanSignals.doNotDisturb.default", signals.doNotDisturb.defaultValue, false},
        {"runtimeSignals.booleanSignals.doNotDisturb.signalKeys", signals.doNotDisturb.signalKeys,
         Texts{"behavior.doNotDisturb"}},
        {"runtimeSignals.booleanSignals.edgePeek.localSettingsPath", signals.edgePeek.localSettingsPath,
         Texts{"behavior", "edgePeek"}},
        {"runtimeSignals.booleanSignals.edgePeek.default", signals.edgePeek.defaultValue, false},
        {"runtimeSignals.booleanSignals.edgePeek.signalKeys", signals.edgePeek.signalKeys, Texts{"behavior.edgePeek"}},
        {"runtimeSignals.booleanSignals.edgePeekAutoTrigger.localSettingsPath",
         signals.edgePeekAutoTrigger.localSettingsPath, Texts{"behavior", "edgePeekAutoTrigger"}},
        {"runtimeSignals.booleanSignals.edgePeekAutoTrigger.default", signals.edgePeekAutoTrigger.defaultValue, true},
        {"runtimeSignals.booleanSignals.edgePeekAutoTrigger.signalKeys", signals.edgePeekAutoTrigger.signalKeys,
         Texts{"behavior.edgePeekAutoTrigger"}},
        {"runtimeSignals.booleanSignals.toyWandMode.localSettingsPath", signals.toyWandMode.localSettingsPath,
         Texts{"behavior", "toyWandMode"}},
        {"runtimeSignals.booleanSignals.toyWandMode.default", signals.toyWandMode.defaultValue, false},
        {"runtimeSignals.booleanSignals.toyWandMode.signalKeys", signals.toyWandMode.signalKeys,
         Texts{"behavior.toyWandMode", "mode.toyWand"}},
        {"runtimeSignals.legacyNumericActivityLevel.signalKey", legacy.signalKey, S("activityLevel")},
        {"runtimeSignals.legacyNumericActivityLevel.valueType", legacy.valueType, S("number")},
        {"runtimeSignals.legacyNumericActivityLevel.normalValue", legacy.normalValue, 0.7},
        {"runtimeSignals.legacyNumericActivityLevel.doNotDisturbValue", legacy.doNotDisturbValue, 0.05},
        {"runtimeSignals.legacyNumericActivityLevel.controlledBySignal", legacy.controlledBySignal,
         S("behavior.doNotDisturb")},

        {"runtimeMemory.recentActionsKey", memory.recentActionsKey, S("runtime.recentActions")},
        {"runtimeMemory.recentEventsKey", memory.recentEventsKey, S("runtime.recentEvents")},
        {"runtimeMemory.maxRecentActions", memory.maxRecentActions, I{24}},
        {"runtimeMemory.maxRecentEvents", memory.maxRecentEvents, I{64}},

        {"toyWand.pointer.closeDistancePx", pointer.closeDistancePx, 72.0},
        {"toyWand.pointer.nearDistancePx", pointer.nearDistancePx, 180.0},
        {"toyWand.pointer.swatMinimumDwellSeconds", pointer.swatMinimumDwellSeconds, 0.55},
        {"toyWand.pointer.swatMaximumSpeedPxPerSecond", pointer.swatMaximumSpeedPxPerSecond, 1150.0},
        {"toyWand.pointer.swatCooldownSeconds", pointer.swatCooldownSeconds, 16.0},
        {"toyWand.pointer.toyPounceCooldownSeconds", pointer.toyPounceCooldownSeconds, 7.0},
        {"toyWand.pointer.closeAttemptIntervalSeconds", pointer.closeAttemptIntervalSeconds, 0.35},
        {"toyWand.intent.autoExitSeconds", intent.autoExitSeconds, 6.0},
        {"toyWand.intent.windowSeconds", intent.windowSeconds, 6.0},
        {"toyWand.intent.minimumNearMovementSeconds", intent.minimumNearMovementSeconds, 1.4},
        {"toyWand.intent.minimumNearMovementDistancePx", intent.minimumNearMovementDistancePx, 1350.0},
        {"toyWand.intent.maximumTransitionGapSeconds", intent.maximumTransitionGapSeconds, 2.2},
        {"toyWand.intent.minimumOrbitRadiansPiMultiplier", intent.minimumOrbitRadiansPiMultiplier, 16.2},
        {"toyWand.intent.minimumTransitions", intent.minimumTransitions, I{20}},
        {"toyWand.intent.minimumPointerInteractionSpeedPxPerSecond", intent.minimumPointerInteractionSpeedPxPerSecond,
         8.0},
        {"toyWand.activePlay.evaluationIntervalSeconds", play.evaluationIntervalSeconds, 0.35},
        {"toyWand.activePlay.minimumSwatCooldownSeconds", play.minimumSwatCooldownSeconds, 0.95},
        {"toyWand.activePlay.minimumPounceCooldownSeconds", play.minimumPounceCooldownSeconds, 1.45},
        {"toyWand.activePlay.maximumSwatCooldownSeconds", play.maximumSwatCooldownSeconds, 1.7},
        {"toyWand.activePlay.maximumPounceCooldownSeconds", play.maximumPounceCooldownSeconds, 2.35},
        {"toyWand.activePlay.swatCooldownMultiplier", play.swatCooldownMultiplier, 0.08},
        {"toyWand.activePlay.pounceCooldownMultiplier", play.pounceCooldownMultiplier, 0.22},
        {"toyWand.activePlay.playRadiusMultiplier", play.playRadiusMultiplier, 1.9},
        {"toyWand.activePlay.closeReachMultiplier", play.closeReachMultiplier, 0.65},
        {"toyWand.activePlay.chaseReachMultiplier", play.chaseReachMultiplier, 0.85},
        {"toyWand.activePlay.escapingToySpeedMultiplier", play.escapingToySpeedMultiplier, 0.38},
        {"toyWand.pounceMotion.contentGapInteractionSizeMultiplier", pounce.contentGapInteractionSizeMultiplier, 0.58},
        {"toyWand.pounceMotion.minimumRawTravelPx", pounce.minimumRawTravelPx, 30.0},
        {"toyWand.pounceMotion.farRawTravelThresholdInteractionSizeMultiplier",
         pounce.farRawTravelThresholdInteractionSizeMultiplier, 1.25},
        {"toyWand.pounceMotion.farRawTravelMultiplier", pounce.farRawTravelMultiplier, 0.86},
        {"toyWand.pounceMotion.maximumTravelMinPx", pounce.maximumTravelMinPx, 120.0},
        {"toyWand.pounceMotion.maximumTravelMaxPx", pounce.maximumTravelMaxPx, 360.0},
        {"toyWand.pounceMotion.maximumTravelInteractionSizeMultiplier", pounce.maximumTravelInteractionSizeMultiplier,
         1.35},
        {"toyWand.pounceMotion.maximumTravelRawTravelMultiplier", pounce.maximumTravelRawTravelMultiplier, 0.9},
        {"toyWand.pounceMotion.verticalTravelMinPx", pounce.verticalTravelMinPx, 72.0},
        {"toyWand.pounceMotion.verticalTravelMaxPx", pounce.verticalTravelMaxPx, 155.0},
        {"toyWand.pounceMotion.verticalTravelInteractionHeightMultiplier",
         pounce.verticalTravelInteractionHeightMultiplier, 0.82},
        {"toyWand.pounceMotion.verticalTravelPreferredTravelMultiplier", pounce.verticalTravelPreferredTravelMultiplier,
         0.58},
        {"toyWand.pounceMotion.minimumPreferredTravelPx", pounce.minimumPreferredTravelPx, 42.0},
        {"toyWand.pounceMotion.minimumActualTravelPx", pounce.minimumActualTravelPx, 24.0},
        {"toyWand.pounceMotion.pointerSpeedBoostDivisor", pounce.pointerSpeedBoostDivisor, 900.0},
        {"toyWand.pounceMotion.baseSpeedPxPerSecond", pounce.baseSpeedPxPerSecond, 320.0},
        {"toyWand.pounceMotion.speedBoostPxPerSecond", pounce.speedBoostPxPerSecond, 115.0},
        {"toyWand.pounceMotion.minimumDurationSeconds", pounce.minimumDurationSeconds, 0.28},
        {"toyWand.pounceMotion.maximumDurationSeconds", pounce.maximumDurationSeconds, 0.78},
        {"toyWand.pounceFollowSwatProbability", s.toyWand.pounceFollowSwatProbability, 0.7},

        {"edgePeek.automatic.initialCooldownRangeSeconds", automatic.initialCooldownRangeSeconds,
         Numbers{120.0, 180.0}},
        {"edgePeek.automatic.cooldownRangeSeconds", automatic.cooldownRangeSeconds, Numbers{720.0, 900.0}},
        {"edgePeek.automatic.failureCooldownRangeSeconds", automatic.failureCooldownRangeSeconds, Numbers{30.0, 45.0}},
        {"edgePeek.automatic.probability", automatic.probability, 0.11},
        {"edgePeek.automatic.sessionLockSeconds", automatic.sessionLockSeconds, 60.0},
        {"edgePeek.automatic.durationRangeSeconds", automatic.durationRangeSeconds, Numbers{80.0, 120.0}},
        {"edgePeek.manual.durationSeconds", manual.durationSeconds, 1800.0},
        {"edgePeek.manual.verticalSpacingRatio", manual.verticalSpacingRatio, 1.2},
        {"edgePeek.dragHold.activationInsetPx", dragHold.activationInsetPx, 72.0},
        {"edgePeek.dragHold.thresholdSeconds", dragHold.thresholdSeconds, 1.5},
        {"edgePeek.dragHold.durationRangeSeconds", dragHold.durationRangeSeconds, Numbers{420.0, 600.0}},
        {"edgePeek.geometry.visibleRatio", geometry.visibleRatio, 0.66},
        {"edgePeek.geometry.visibleOffsetPx", geometry.visibleOffsetPx, 25.0},
        {"edgePeek.geometry.exitWalkDistanceRangePx", geometry.exitWalkDistanceRangePx, Numbers{64.0, 96.0}},

        {"locomotion.stroll.minDistancePx", stroll.minDistancePx, 70.0},
        {"locomotion.stroll.maxDistancePx", stroll.maxDistancePx, 150.0},
        {"locomotion.stroll.minimumDirectionSpacePx", stroll.minimumDirectionSpacePx, 160.0},
        {"locomotion.stroll.minimumVisibleDistancePx", stroll.minimumVisibleDistancePx, 120.0},
        {"locomotion.stroll.durationSeconds", stroll.durationSeconds, 3.2},
        {"locomotion.surface.durationRangeSeconds", surface.durationRangeSeconds, Numbers{20.0, 30.0}},
        {"locomotion.surface.desktopSpeedRangePxPerSecond", surface.desktopSpeedRangePxPerSecond, Numbers{38.0, 44.0}},
        {"locomotion.surface.windowTopSpeedRangePxPerSecond", surface.windowTopSpeedRangePxPerSecond,
         Numbers{42.0, 56.0}},
        {"locomotion.surface.systemBarSpeedRangePxPerSecond", surface.systemBarSpeedRangePxPerSecond,
         Numbers{34.0, 48.0}},
        {"locomotion.surface.windowTopMaximumDistanceRatioRange", surface.windowTopMaximumDistanceRatioRange,
         Numbers{0.75, 1.0}},
        {"locomotion.surface.systemBarMaximumDistanceRatioRange", surface.systemBarMaximumDistanceRatioRange,
         Numbers{0.7, 1.0}},
        {"locomotion.surface.weights.desktop", surface.weights.desktop, 0.64},
        {"locomotion.surface.weights.systemBar", surface.weights.systemBar, 0.2},
        {"locomotion.surface.weights.windowTop", surface.weights.windowTop, 0.16},

        {"motion.gravityFall.baseSeconds", fall.baseSeconds, 0.32},
        {"motion.gravityFall.sqrtDistanceDivisor", fall.sqrtDistanceDivisor, 28.0},
        {"motion.gravityFall.minSeconds", fall.minSeconds, 0.45},
        {"motion.gravityFall.maxSeconds", fall.maxSeconds, 1.25},
        {"motion.gravityFall.minimumFallDistancePx", fall.minimumFallDistancePx, 18.0},
        {"motion.gravityFall.windowSurfaceMinimumGapPx", fall.windowSurfaceMinimumGapPx, 24.0},
        {"motion.safeReturn.screenDiagonalRatio", safeReturn.screenDiagonalRatio, 0.65},
        {"motion.safeReturn.baseSpeedPxPerSecond", safeReturn.baseSpeedPxPerSecond, 85.0},
        {"motion.safeReturn.distanceBoostSpeedPxPerSecond", safeReturn.distanceBoostSpeedPxPerSecond, 130.0},
        {"motion.safeReturn.minSpeedPxPerSecond", safeReturn.minSpeedPxPerSecond, 80.0},
        {"motion.safeReturn.maxSpeedPxPerSecond", safeReturn.maxSpeedPxPerSecond, 225.0},
        {"motion.safeReturn.randomFactorRange", safeReturn.randomFactorRange, Numbers{0.94, 1.06}},
        {"motion.safeReturn.durationRangeSeconds", safeReturn.durationRangeSeconds, Numbers{0.9, 6.2}},
        {"motion.placement.defaultSizePx", placement.defaultSizePx, Numbers{164.0, 164.0}},
        {"motion.placement.defaultFrameMarginPx", placement.defaultFrameMarginPx, 44.0},
        {"motion.placement.visibleFrameLowerTolerancePx", placement.visibleFrameLowerTolerancePx, 34.0},
        {"motion.placement.surfaceLandingPaddingPx", placement.surfaceLandingPaddingPx, 4.0},
        {"motion.placement.maximumVisibleBottomInsetPx", placement.maximumVisibleBottomInsetPx, 30.0},
        {"motion.windowMotion.minimumDistancePx", wm.minimumDistancePx, 12.0},
        {"motion.windowMotion.toyPounceMinimumDistancePx", wm.toyPounceMinimumDistancePx, 24.0},
        {"motion.windowMotion.animationStepMinimumCount", wm.animationStepMinimumCount, I{10}},
        {"motion.windowMotion.animationStepsPerSecond", wm.animationStepsPerSecond, 24.0},
        {"motion.windowMotion.locomotionBobAmplitudePx", wm.locomotionBobAmplitudePx, 1.4},
        {"motion.windowMotion.locomotionBobStepDivisor", wm.locomotionBobStepDivisor, I{4}},
        {"motion.windowMotion.gravityEaseExponent", wm.gravityEaseExponent, 2.15},
        {"motion.windowMotion.gravityBounceStartProgress", wm.gravityBounceStartProgress, 0.82},
        {"motion.windowMotion.gravityBounceDurationProgress", wm.gravityBounceDurationProgress, 0.18},
        {"motion.windowMotion.gravityBounceMinAmplitudePx", wm.gravityBounceMinAmplitudePx, 3.0},
        {"motion.windowMotion.gravityBounceMaxAmplitudePx", wm.gravityBounceMaxAmplitudePx, 8.0},
        {"motion.windowMotion.gravityBounceDistanceMultiplier", wm.gravityBounceDistanceMultiplier, 0.025},
        {"motion.windowMotion.immediateFrameAnimationDurationSeconds", wm.immediateFrameAnimationDurationSeconds, 0.18},
        {"motion.windowMotion.foregroundWindowMinimumWidthPx", wm.foregroundWindowMinimumWidthPx, 160.0},
        {"motion.windowMotion.foregroundWindowMinimumHeightPx", wm.foregroundWindowMinimumHeightPx, 120.0},
        {"motion.windowMotion.foregroundWindowIntersectionMinimumWidthPx",
         wm.foregroundWindowIntersectionMinimumWidthPx, 120.0},
        {"motion.windowMotion.foregroundWindowIntersectionMinimumHeightPx",
         wm.foregroundWindowIntersectionMinimumHeightPx, 80.0},
        {"motion.windowMotion.foregroundWindowMinimumSurfaceWidthRatio", wm.foregroundWindowMinimumSurfaceWidthRatio,
         0.45},
        {"motion.windowMotion.foregroundWindowMinimumSupportOverlapRatio",
         wm.foregroundWindowMinimumSupportOverlapRatio, 0.35},
        {"motion.windowMotion.safeReturnDirectionDeadZonePx", wm.safeReturnDirectionDeadZonePx, 8.0},
        {"motion.windowMotion.previewMinimumDurationSeconds", wm.previewMinimumDurationSeconds, 0.01},
        {"motion.windowMotion.previewMaximumDurationSeconds", wm.previewMaximumDurationSeconds, 10.0},
        {"motion.windowMotion.automaticEdgePeekApproachDurationRangeSeconds",
         wm.automaticEdgePeekApproachDurationRangeSeconds, Numbers{2.4, 8.0}},
        {"motion.windowMotion.edgePeekExitSpeedPxPerSecond", wm.edgePeekExitSpeedPxPerSecond, 115.0},
        {"motion.windowMotion.edgePeekExitDurationRangeSeconds", wm.edgePeekExitDurationRangeSeconds,
         Numbers{0.75, 2.4}},
        {"motion.windowMotion.playback.dragReactionPriority", wmp.dragReactionPriority, I{8}},
        {"motion.windowMotion.playback.dropSettlePriority", wmp.dropSettlePriority, I{6}},
        {"motion.windowMotion.playback.doNotDisturbPriority", wmp.doNotDisturbPriority, I{8}},
        {"motion.windowMotion.playback.edgePeekPriority", wmp.edgePeekPriority, I{6}},
        {"motion.windowMotion.playback.edgePeekWalkOutPriority", wmp.edgePeekWalkOutPriority, I{5}},
        {"motion.windowMotion.playback.safeReturnPriority", wmp.safeReturnPriority, I{3}},
        {"motion.windowMotion.playback.edgePeekApproachPriority", wmp.edgePeekApproachPriority, I{2}},
        {"motion.windowMotion.playback.locomotionLoopType", wmp.locomotionLoopType, S("loop")},
        {"motion.windowMotion.playback.dragReactionLoopType", wmp.dragReactionLoopType, S("loop")},
        {"motion.windowMotion.playback.dropSettleLoopType", wmp.dropSettleLoopType, S("oneshot")},
        {"motion.windowMotion.playback.edgePeekLoopType", wmp.edgePeekLoopType, S("loop")},
        {"motion.windowMotion.playback.doNotDisturbLoopType", wmp.doNotDisturbLoopType, S("loop")},

        {"playback.speedScale", playback.speedScale, 0.9},
        {"playback.minimumRenderIntervalSeconds", playback.minimumRenderIntervalSeconds, 1.0 / 60.0},
        {"playback.maximumRenderIntervalSeconds", playback.maximumRenderIntervalSeconds, 1.0},
        {"playback.slowTickIntervalToleranceSeconds", playback.slowTickIntervalToleranceSeconds, 0.02},
        {"playback.slowTickDurationThresholdSeconds", playback.slowTickDurationThresholdSeconds, 0.008},
        {"playback.slowDisplayDurationThresholdSeconds", playback.slowDisplayDurationThresholdSeconds, 0.006},
        {"playback.stageSlowDrawDurationThresholdSeconds", playback.stageSlowDrawDurationThresholdSeconds, 0.008},
        {"playback.nonInterruptibleForcePriorityThreshold", playback.nonInterruptibleForcePriorityThreshold, I{9}},
        {"playback.loopTypes", playback.loopTypes, Texts{"loop", "oneshot", "hold", "oneshot_to_hold"}},
        {"playback.legacyLoopTypes", playback.legacyLoopTypes,
         Texts{"seamless_loop", "responsive_loop", "short_loop", "one_shot", "one_shot_or_hold", "holdable",
               "effect_or_static"}},
    };
}

// ---- document surgery by dotted key path ----

Json::json_pointer pointerTo(const std::string& path) {
    // Turns "edgePeek.manual.durationSeconds" into "/edgePeek/manual/durationSeconds". Keys that
    // themselves contain a dot, a slash or a tilde cannot be addressed this way, because the first
    // two would split the key and the tilde starts an escape in JSON pointers. A numeric last part
    // such as ".0" selects an array element when the parent is an array.
    std::string pointer = "/" + path;
    std::replace(pointer.begin(), pointer.end(), '.', '/');
    return Json::json_pointer(pointer);
}

// Takes the document by value, so the caller's copy stays intact and one base document can serve
// many edits. Calls can be nested to break several keys at once.
Json with(Json document, const std::string& path, Json value) {
    // Access through a pointer creates a missing object member, which lets the tests add keys such
    // as "activityLevels.levels.calm" as well as replace existing ones. Passing nullptr stores a
    // JSON null, which is different from leaving the key out.
    document[pointerTo(path)] = std::move(value);
    return document;
}

// The counterpart of with for an absent key; it too works on its own copy. Erasing an object's key
// drops everything below it, so removing "motion.windowMotion.playback" takes its priorities and
// loop types along.
Json without(Json document, const std::string& path) {
    const auto pointer = pointerTo(path);
    // The key is erased from its parent, so the parent has to be an object. For a root key such as
    // "version" the parent pointer is empty and refers to the document itself. Erasing a key that
    // is not there changes nothing, so a misspelled last part shows up only as an unexpected
    // successful decode.
    document[pointer.parent_pointer()].erase(pointer.back());
    return document;
}

// Copies of the two texts of a DecodingError, kept because the exception object is gone once its
// handler has finished.
struct Failure {
    std::string codingPath;
    std::string description;
};

// Gives an empty result when decoding succeeds and discards the decoded sections. Only
// DecodingError is caught: another exception type leaves this function and fails the running test
// instead of being taken for a decoding failure.
std::optional<Failure> failureOf(const Json& document) {
    try {
        decodeSections(document);
    } catch (const DecodingError& error) {
        return Failure{error.codingPath(), error.description()};
    }
    return std::nullopt;
}

// The coding path of the decoding failure, or "(decoded)".
std::string failurePath(const Json& document) {
    // The success text is not a path that the tests expect, so a broken document that decodes
    // after all makes the comparison fail with a readable message.
    const auto failure = failureOf(document);
    return failure ? failure->codingPath : "(decoded)";
}

// One key of the document with a copy of its value; unlike Field it also stands for objects, so
// whole sections can be removed or replaced in a test.
struct Node {
    std::string path;
    Json value;
    bool required;  // false for the entries of the activity level map
};

// Walks depth first and records a parent before its children. Arrays are recorded but not entered,
// so their elements get no nodes of their own.
void collect(const Json& value, const std::string& path, bool required, std::vector<Node>& nodes) {
    nodes.push_back({path, value, required});
    if (!value.is_object()) return;
    // The required flag is set afresh for each step down, not inherited. Thus
    // "activityLevels.levels" is required, its child "activityLevels.levels.quiet" is not, and
    // "activityLevels.levels.quiet.pointerCooldownMultiplier" is required again: a level may be
    // absent, but an entry that is present must be complete.
    const bool isLevelMap = path == "activityLevels.levels";
    for (const auto& [key, child] : value.items()) collect(child, path + "." + key, !isLevelMap, nodes);
}

// Every key of these sections in the given document, objects included.
std::vector<Node> sectionNodes(const Json& document) {
    std::vector<Node> nodes;
    // Starts from the known root keys rather than from the document's own, so other root keys are
    // not visited. Each root key counts as required.
    for (const auto& key : kRootKeys) collect(document.at(key), key, true, nodes);
    return nodes;
}

// Rebuilds the whole table and searches it by path, returning a copy because the table dies with
// the loop. The callers read the result without a check, so the path must have a row and the
// sections must hold all three levels. After an edit only the actual value is of interest;
// expected still carries the compiled-in one.
std::optional<Field> fieldAt(const BehaviorSections& sections, const std::string& path) {
    for (auto& field : fallbackFields(sections)) {
        if (field.path == path) return field;
    }
    return std::nullopt;
}

// ---- compiled-in values ----

TEST(BehaviorSectionsFallback, EveryFieldHoldsTheCompiledInValue) {
    const auto sections = decodeSections(fallbackDocument());
    // Stops the test here if the count is off, before the table asks for each of the three levels.
    // It also catches a fourth level, for which the table has no rows and which would otherwise go
    // unnoticed.
    ASSERT_EQ(sections.activityLevels.levels.size(), 3u);
    // The table compares the default level through its text; this compares the enum value itself,
    // so a wrong toString could not hide a wrong default.
    EXPECT_EQ(sections.activityLevels.defaultLevel, DesktopActivityLevel::balanced);
    // Doubles are compared exactly, with no tolerance, so the decoded number has to be the very
    // double the table's expression yields. That includes 1.0 / 60.0 for the minimum render
    // interval, which has no exact binary form. The path is printed because the values alone would
    // not tell which row differs.
    for (const auto& field : fallbackFields(sections)) EXPECT_EQ(field.actual, field.expected) << field.path;
}

TEST(BehaviorSectionsFallback, TheTableCoversEveryKeyOfTheDocument) {
    const auto document = fallbackDocument();
    // Collects paths from the document side, independently of the table, so that the final
    // comparison works both ways: a key without a row and a row without a key each make the sets
    // differ.
    std::set<std::string> documentLeaves;
    for (const auto& node : sectionNodes(document)) {
        // Objects are left out because the table lists only leaves. Arrays pass this check and
        // count as one path each, as they do in the table.
        if (!node.value.is_object()) documentLeaves.insert(node.path);
    }
    std::set<std::string> tableLeaves;
    for (const auto& field : fallbackFields(decodeSections(document))) {
        // A set swallows duplicates, so a row listed twice would not show in the comparison below;
        // the flag returned by insert reveals it.
        EXPECT_TRUE(tableLeaves.insert(field.path).second) << "listed twice: " << field.path;
    }
    EXPECT_EQ(documentLeaves, tableLeaves);
}

TEST(BehaviorSectionsFallback, RootKeysComeInRootOrder) {
    // Uses fallbackPolicyDocument, not the fallbackDocument of the other tests. The expected order
    // is not alphabetical, so this check can hold only for a document that keeps its keys in
    // written order; a plain nlohmann::json object iterates in sorted order.
    const auto document = plovtern::testing::fallbackPolicyDocument();
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) {
        // Other root keys may stand between the listed ones. They are skipped, and only the
        // relative order of the listed keys is compared.
        if (std::find(kRootKeys.begin(), kRootKeys.end(), key) != kRootKeys.end()) keys.push_back(key);
    }
    EXPECT_EQ(keys, kRootKeys);
}

// ---- decoding rules ----

TEST(BehaviorSectionsDecoding, EveryKeyIsRequiredAndNeverNull) {
    const auto document = fallbackDocument();
    for (const auto& node : sectionNodes(document)) {
        // An entry of the level map may be absent, so removing "activityLevels.levels.quiet" is no
        // failure. The keys inside that entry are marked required and are still tested.
        if (!node.required) continue;
        // The expected path is that of the removed key even when it holds an object: without
        // "edgePeek.manual" the failure is reported there and not at its first leaf.
        EXPECT_EQ(failurePath(without(document, node.path)), node.path) << "missing " << node.path;
        // A null counts as a failure at the key itself and does not fall back to the compiled-in
        // value.
        EXPECT_EQ(failurePath(with(document, node.path, nullptr)), node.path) << "null " << node.path;
    }
}

TEST(BehaviorSectionsDecoding, AValueOfAnotherJSONTypeFails) {
    const auto document = fallbackDocument();
    // The return type is spelled out because a braced list gives the lambda nothing to deduce
    // from. The lists include near misses that a lenient reader might convert: "64" or true for a
    // number, 0 and 1 for a boolean, and a one-element array around a correct string.
    const auto wrongValues = [](const Json& value) -> std::vector<Json> {
        if (value.is_number()) return {"64", true, Json::array({1})};
        if (value.is_string()) return {1, false, Json::array({value})};
        if (value.is_boolean()) return {0, 1, "true"};
        if (value.is_array()) return {5, "x", Json::object()};
        return {"x", Json::array(), 1};
    };
    // Unlike the test for missing keys, this one does not skip optional nodes. A level may be left
    // out, but when "activityLevels.levels.quiet" is present it must be an object, and the failure
    // names that entry.
    for (const auto& node : sectionNodes(document)) {
        for (const auto& wrong : wrongValues(node.value)) {
            EXPECT_EQ(failurePath(with(document, node.path, wrong)), node.path) << node.path << " = " << wrong;
        }
        // Needs a first element, both to replace it and to learn the element type from it. Only
        // index 0 is tested for each list.
        if (node.value.is_array() && !node.value.empty()) {
            // Picks the opposite kind: a list of numbers gets the string "1", a list of strings
            // gets the number 1.
            const Json wrongElement = node.value[0].is_number() ? Json("1") : Json(1);
            for (const auto& element : {wrongElement, Json(nullptr)}) {
                // The two notations differ. The edit uses a dotted index, as in
                // "edgePeek.automatic.durationRangeSeconds.0", while the coding path of the
                // failure puts it in brackets, "edgePeek.automatic.durationRangeSeconds[0]".
                EXPECT_EQ(failurePath(with(document, node.path + ".0", element)), node.path + "[0]")
                    << node.path << "[0] = " << element;
            }
        }
    }
}

TEST(BehaviorSectionsDecoding, IntegerFieldsRejectFractionsAndNumberFieldsKeepThem) {
    const auto document = fallbackDocument();
    // The sections passed in are a temporary that is gone before the loop body runs; the rows own
    // their values, so the loop may still use them.
    for (const auto& field : fallbackFields(decodeSections(document))) {
        // The alternative held by the expected value sorts the rows: integers go here, doubles to
        // the next branch, and texts, booleans and lists match neither and are skipped.
        if (const auto* value = std::get_if<std::int64_t>(&field.expected)) {
            // Adding a half gives a value that is surely not whole, for example 24.5 for
            // runtimeMemory.maxRecentActions, whose compiled-in value is 24.
            const double fractional = static_cast<double>(*value) + 0.5;
            EXPECT_EQ(failurePath(with(document, field.path, fractional)), field.path) << field.path;
            // An integral value written with a fraction is still an integer.
            const auto decoded = decodeSections(with(document, field.path, static_cast<double>(*value + 1)));
            // The stored number is one above the compiled-in value, so 24 becomes 25.0 and has to
            // come back as the integer 25. With an unchanged value the test could not tell a
            // decoded number from a default.
            EXPECT_EQ(fieldAt(decoded, field.path)->actual, FieldValue(*value + 1)) << field.path;
        } else if (const auto* number = std::get_if<double>(&field.expected)) {
            // The shift makes the value differ from the compiled-in one, for example 72.0 becomes
            // 72.25. The same sum is computed for the expectation, so the exact comparison holds
            // even for values such as 0.8 that binary doubles only approximate.
            const auto decoded = decodeSections(with(document, field.path, *number + 0.25));
            EXPECT_EQ(fieldAt(decoded, field.path)->actual, FieldValue(*number + 0.25)) << field.path;
        }
    }
}

TEST(BehaviorSectionsDecoding, UnlistedKeysAreIgnoredAtEveryLevel) {
    const auto document = fallbackDocument();
    const auto expected = decodeSections(document);
    // The extra value mixes an object, an array and a null, so ignoring a key must mean that its
    // content is not examined either.
    const Json extra = {{"nested", Json::array({1, "x", nullptr})}};
    // Covers the root, which is not among the section nodes, and starts the document that gathers
    // the extra key at all tested places.
    auto everywhere = with(document, "unlistedKey", extra);
    for (const auto& node : sectionNodes(document)) {
        // Only objects can take another key. The level map is left out because its keys are level
        // names, so an unlisted key there is an error, as LevelKeysMustNameLevels shows.
        if (!node.value.is_object() || node.path == "activityLevels.levels") continue;
        const auto path = node.path + ".unlistedKey";
        // Compares the complete decoded records, so an extra key that altered some other field
        // would be noticed too.
        EXPECT_EQ(decodeSections(with(document, path, extra)), expected) << path;
        everywhere = with(everywhere, path, extra);
    }
    // Repeats the check with all the extra keys present together, after each was tried alone.
    EXPECT_EQ(decodeSections(everywhere), expected);
}

TEST(BehaviorSectionsDecoding, KeysAreReadInTableOrderAndTheFirstFailureDecides) {
    const auto document = fallbackDocument();
    // The level map has no order of its own; its entries are covered below.
    std::vector<std::string> paths;
    // The paths keep the order of the table rows, which is the order under test.
    for (const auto& field : fallbackFields(decodeSections(document))) {
        if (!field.path.starts_with("activityLevels.levels.")) paths.push_back(field.path);
    }
    // Written as i + 1 < size so that an empty list ends the loop at once; size - 1 would wrap
    // around for an unsigned zero.
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
        // Both neighbours are null and the earlier one must be reported. Checking adjacent pairs
        // is enough to fix the order for a reader that stops at its first failure. With "policyId"
        // and "version" both null the answer is "policyId". Pairs also span sections:
        // "toyWand.pounceFollowSwatProbability" must be reported before
        // "edgePeek.automatic.initialCooldownRangeSeconds".
        const auto broken = with(with(document, paths[i + 1], nullptr), paths[i], nullptr);
        EXPECT_EQ(failurePath(broken), paths[i]) << "before " << paths[i + 1];
    }
}

TEST(BehaviorSectionsDecoding, ListsAndRangesKeepAnyLength) {
    const auto document = fallbackDocument();
    // Decoding imposes no rule on list content beyond the element type. A range may have one,
    // three or no elements, may run downwards like 1.5 to 0.5, and a text list may repeat an entry
    // or hold an unlisted loop type. The integers 90 and 100 come back as doubles. Empty lists are
    // written as Numbers{} or Texts{} because the variants compare equal only when they hold the
    // same list type.
    const std::vector<std::tuple<std::string, Json, FieldValue>> cases{
        {"edgePeek.automatic.durationRangeSeconds", Json::array({90}), Numbers{90.0}},
        {"edgePeek.automatic.durationRangeSeconds", Json::array({90, 100, 110}), Numbers{90.0, 100.0, 110.0}},
        {"edgePeek.automatic.durationRangeSeconds", Json::array(), Numbers{}},
        {"motion.safeReturn.randomFactorRange", Json::array({1.5, 0.5}), Numbers{1.5, 0.5}},
        {"nativeActionIds.interactiveHotActions", Json::array(), Texts{}},
        {"nativeActionIds.priorityBackgroundActions", Json::array({"walk_left", "walk_left"}),
         Texts{"walk_left", "walk_left"}},
        {"playback.loopTypes", Json::array({"hold", "loop", "extra"}), Texts{"hold", "loop", "extra"}},
    };
    for (const auto& [path, value, expected] : cases) {
        const auto decoded = decodeSections(with(document, path, value));
        // Each path here has a table row, which the unchecked access to the result requires.
        EXPECT_EQ(fieldAt(decoded, path)->actual, expected) << path << " = " << value;
    }
}

TEST(BehaviorSectionsDecoding, NamedEdgeCasesFailAtTheirKey) {
    const auto document = fallbackDocument();
    // Keeps the two ways of lacking a value apart: an empty optional removes the key, whereas an
    // optional holding a JSON null would store a null.
    struct Case {
        std::string path;
        std::optional<Json> value;  // none: the key is left out
    };
    // Spells out concrete keys and values, so these cases remain even if the table or the
    // generated wrong values change. Integer fields get 64.5, 20.5, 10.5 and 1.5, a range gets a
    // bare 100, a boolean gets 0, and one removed key, "motion.windowMotion.playback", is a whole
    // object.
    const std::vector<Case> cases{
        {"runtimeMemory.maxRecentEvents", std::nullopt},
        {"runtimeMemory.maxRecentEvents", 64.5},
        {"runtimeMemory.maxRecentEvents", "64"},
        {"toyWand.pounceFollowSwatProbability", std::nullopt},
        {"toyWand.intent.minimumTransitions", 20.5},
        {"edgePeek.manual.verticalSpacingRatio", std::nullopt},
        {"edgePeek.automatic.durationRangeSeconds", 100},
        {"motion.windowMotion.playback", std::nullopt},
        {"motion.windowMotion.animationStepMinimumCount", 10.5},
        {"version", 1.5},
        {"runtimeSignals.booleanSignals.toyWandMode.default", 0},
    };
    for (const auto& [path, value] : cases) {
        const auto broken = value ? with(document, path, *value) : without(document, path);
        // In each case the failure is reported at the edited key itself. The fallback text serves
        // only the message, for cases that hold no value.
        EXPECT_EQ(failurePath(broken), path) << path << " = " << value.value_or("(absent)");
    }
}

// ---- activity levels ----

TEST(ActivityLevelsDecoding, DefaultMustNameALevel) {
    const auto document = fallbackDocument();
    // Writes each level out with toString and expects decoding to read it back as the same enum
    // value, so the two directions have to agree on the spelling.
    for (const auto level : allDesktopActivityLevels) {
        const auto decoded = decodeSections(with(document, "activityLevels.default", std::string(toString(level))));
        EXPECT_EQ(decoded.activityLevels.defaultLevel, level) << toString(level);
    }
    // The match is exact: "Balanced" fails on its case, " balanced" on its leading space, and an
    // empty text does not stand for some default level.
    for (const std::string text : {"normal", "Balanced", " balanced", ""}) {
        const auto failure = failureOf(with(document, "activityLevels.default", text));
        // Must be an ASSERT, because the following lines read through the optional, which is empty
        // when the text was accepted.
        ASSERT_TRUE(failure) << text;
        EXPECT_EQ(failure->codingPath, "activityLevels.default") << text;
        // This message does not repeat the rejected text, unlike the one for an unknown level key.
        EXPECT_EQ(failure->description, "Unsupported desktop activity level.") << text;
    }
}

TEST(ActivityLevelsDecoding, LevelKeysMustNameLevels) {
    const auto document = fallbackDocument();
    // A valid entry is borrowed so that the key is the only thing wrong. The document is const, so
    // indexing it cannot add a key; the keys used must already exist.
    const Json entry = document["activityLevels"]["levels"]["balanced"];
    // "Quiet" shows that keys are case-sensitive too, and "default" that a key valid one object
    // higher has no meaning inside the level map.
    for (const std::string key : {"calm", "Quiet", "default"}) {
        // Adds the entry beside the existing ones, so the failure comes from the extra key and not
        // from a missing level.
        const auto failure = failureOf(with(document, "activityLevels.levels." + key, entry));
        ASSERT_TRUE(failure) << key;
        // The failure is reported at the map, not at "activityLevels.levels.calm"; the offending
        // key appears only in the description. Code that wants to show the key has to take it from
        // there.
        EXPECT_EQ(failure->codingPath, "activityLevels.levels") << key;
        EXPECT_EQ(failure->description, "Unsupported desktop activity level: " + key + ".") << key;
    }
}

TEST(ActivityLevelsDecoding, LevelsMayHoldFewerThanThreeEntries) {
    const auto document = fallbackDocument();
    const Json balanced = document["activityLevels"]["levels"]["balanced"];

    // The nested braces build a JSON object, since the single element is a pair that starts with a
    // string. It replaces the complete map, so quiet and lively are gone afterwards.
    const auto onlyBalanced = decodeSections(with(document, "activityLevels.levels", {{"balanced", balanced}}));
    // Guards the lookup on the next line and confirms that decoding does not fill in the two
    // absent levels.
    ASSERT_EQ(onlyBalanced.activityLevels.levels.size(), 1u);
    const auto& entry = onlyBalanced.activityLevels.levels.at(DesktopActivityLevel::balanced);
    // The expected numbers are those of the balanced rows in the table, since the entry was copied
    // unchanged from the fallback document. They are written out because fallbackFields cannot be
    // used with only one level.
    EXPECT_EQ(entry.ambientEvaluationIntervalSeconds, 5.0);
    EXPECT_EQ(entry.pointerSwatMinimumDwellSeconds, 0.55);
    EXPECT_EQ(entry.pointerCooldownMultiplier, 1.0);

    // Whether the default has an entry is for validation to judge.
    auto quietDefault = with(document, "activityLevels.levels", Json::object());
    // Chooses a default other than the fallback's balanced, so the last check proves that the
    // value was read from the document while the map is empty.
    quietDefault = with(quietDefault, "activityLevels.default", "quiet");
    const auto empty = decodeSections(quietDefault);
    EXPECT_TRUE(empty.activityLevels.levels.empty());
    EXPECT_EQ(empty.activityLevels.defaultLevel, DesktopActivityLevel::quiet);
}

TEST(ActivityLevelsDecoding, FailuresFollowTheReadingOrder) {
    const auto document = fallbackDocument();
    const Json balanced = document["activityLevels"]["levels"]["balanced"];
    // Each of these two documents carries one error. The cases below add a second one, and the
    // reported path shows which of the two is read first.
    const auto badDefault = with(document, "activityLevels.default", "normal");
    const auto badLevelKey = with(document, "activityLevels.levels.calm", balanced);
    // Taken together the cases fix the order default, then levels, then runtimeSignalKey. In the
    // first, "normal" wins over the unknown key calm; in the second, calm wins over the missing
    // runtimeSignalKey. In the third, calm holds an empty object, so its first missing field is
    // reported before its name is judged. In the fourth, an incomplete quiet entry still comes
    // before the missing runtimeSignalKey.
    const std::vector<std::pair<Json, std::string>> cases{
        {with(badDefault, "activityLevels.levels.calm", balanced), "activityLevels.default"},
        {without(badLevelKey, "activityLevels.runtimeSignalKey"), "activityLevels.levels"},
        // Entries are read as records before their keys are looked at.
        {with(badLevelKey, "activityLevels.levels.calm", Json::object()),
         "activityLevels.levels.calm.ambientEvaluationIntervalSeconds"},
        {without(without(document, "activityLevels.levels.quiet.pointerCooldownMultiplier"),
                 "activityLevels.runtimeSignalKey"),
         "activityLevels.levels.quiet.pointerCooldownMultiplier"},
    };
    // Only the path is compared. That is enough to tell the two errors apart, because they would
    // be reported at different paths in each case.
    for (const auto& [broken, path] : cases) EXPECT_EQ(failurePath(broken), path);
}

}  // namespace
}  // namespace plovtern::policy
