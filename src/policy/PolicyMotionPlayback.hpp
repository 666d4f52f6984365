/*
 * Holds the decoded motion and playback settings as plain value types. Motion owns its four
 * sections directly, and WindowMotion owns the priorities and loop types used with it, so one
 * Motion value carries the whole tree with no pointer back to the document. Playback stands apart
 * from Motion and is decoded by itself. The structs do no checking; their static decode methods
 * check presence and type only.
 */
#pragma once

// The motion and playback sections of the desktop policy: how the pet window
// falls, returns, is placed and animates its moves, and how the frame player
// paces rendering and which loop types it knows.

#include <cstdint>
#include <string>
#include <vector>

namespace plovtern::policy {

// Declared and not included, which keeps the JSON headers out of code that only needs the
// settings. Calling decode with a real reader needs the full class.
class PolicyReader;

struct GravityFall {
    // The empty braces start each number at zero, so a default-built struct has defined contents,
    // though decode overwrites them all.
    double baseSeconds{};
    double sqrtDistanceDivisor{};
    double minSeconds{};
    double maxSeconds{};
    double minimumFallDistancePx{};
    double windowSurfaceMinimumGapPx{};

    static GravityFall decode(const PolicyReader& reader);
    bool operator==(const GravityFall&) const = default;
};

struct SafeReturn {
    double screenDiagonalRatio{};
    double baseSpeedPxPerSecond{};
    double distanceBoostSpeedPxPerSecond{};
    double minSpeedPxPerSecond{};
    double maxSpeedPxPerSecond{};
    // A list of any length decodes, including an empty one, so its size has to be checked before
    // an end is read.
    std::vector<double> randomFactorRange;
    std::vector<double> durationRangeSeconds;

    static SafeReturn decode(const PolicyReader& reader);
    bool operator==(const SafeReturn&) const = default;
};

struct MotionPlacement {
    // Width, then height.
    std::vector<double> defaultSizePx;
    double defaultFrameMarginPx{};
    double visibleFrameLowerTolerancePx{};
    double surfaceLandingPaddingPx{};
    double maximumVisibleBottomInsetPx{};

    static MotionPlacement decode(const PolicyReader& reader);
    bool operator==(const MotionPlacement&) const = default;
};

// Priorities and loop types of the actions played while the window moves.
struct WindowMotionPlayback {
    // Signed 64-bit, like the force threshold in Playback, so the two compare without conversion.
    std::int64_t dragReactionPriority{};
    std::int64_t dropSettlePriority{};
    std::int64_t doNotDisturbPriority{};
    std::int64_t edgePeekPriority{};
    std::int64_t edgePeekWalkOutPriority{};
    std::int64_t safeReturnPriority{};
    std::int64_t edgePeekApproachPriority{};
    std::string locomotionLoopType;
    std::string dragReactionLoopType;
    std::string dropSettleLoopType;
    std::string edgePeekLoopType;
    std::string doNotDisturbLoopType;

    static WindowMotionPlayback decode(const PolicyReader& reader);
    bool operator==(const WindowMotionPlayback&) const = default;
};

struct WindowMotion {
    double minimumDistancePx{};
    double toyPounceMinimumDistancePx{};
    // A whole count, unlike the steps per second below, which may have a fraction: 24.5 is valid
    // there and fails here.
    std::int64_t animationStepMinimumCount{};
    double animationStepsPerSecond{};
    double locomotionBobAmplitudePx{};
    std::int64_t locomotionBobStepDivisor{};
    double gravityEaseExponent{};
    double gravityBounceStartProgress{};
    double gravityBounceDurationProgress{};
    double gravityBounceMinAmplitudePx{};
    double gravityBounceMaxAmplitudePx{};
    double gravityBounceDistanceMultiplier{};
    double immediateFrameAnimationDurationSeconds{};
    double foregroundWindowMinimumWidthPx{};
    double foregroundWindowMinimumHeightPx{};
    double foregroundWindowIntersectionMinimumWidthPx{};
    double foregroundWindowIntersectionMinimumHeightPx{};
    double foregroundWindowMinimumSurfaceWidthRatio{};
    double foregroundWindowMinimumSupportOverlapRatio{};
    double safeReturnDirectionDeadZonePx{};
    double previewMinimumDurationSeconds{};
    double previewMaximumDurationSeconds{};
    std::vector<double> automaticEdgePeekApproachDurationRangeSeconds;
    double edgePeekExitSpeedPxPerSecond{};
    std::vector<double> edgePeekExitDurationRangeSeconds;
    // Shares its name with the separate Playback struct but has a different type: this one belongs
    // to window moves.
    WindowMotionPlayback playback;

    static WindowMotion decode(const PolicyReader& reader);
    bool operator==(const WindowMotion&) const = default;
};

struct Motion {
    GravityFall gravityFall;
    SafeReturn safeReturn;
    MotionPlacement placement;
    WindowMotion windowMotion;

    static Motion decode(const PolicyReader& reader);
    // Compares all four sections in depth, so a change to one nested priority makes two Motion
    // values unequal.
    bool operator==(const Motion&) const = default;
};

struct Playback {
    double speedScale{};
    double minimumRenderIntervalSeconds{};
    double maximumRenderIntervalSeconds{};
    double slowTickIntervalToleranceSeconds{};
    double slowTickDurationThresholdSeconds{};
    double slowDisplayDurationThresholdSeconds{};
    double stageSlowDrawDurationThresholdSeconds{};
    std::int64_t nonInterruptibleForcePriorityThreshold{};
    // The order read from the document is kept and counts in the equality below.
    std::vector<std::string> loopTypes;
    std::vector<std::string> legacyLoopTypes;

    static Playback decode(const PolicyReader& reader);
    bool operator==(const Playback&) const = default;
};

}  // namespace plovtern::policy
