/*
 * Holds the decoded edge-peek and locomotion settings as plain aggregates. EdgePeek and Locomotion
 * own their parts by value, so copying one copies the whole tree, lists included. Each struct
 * pairs its fields with a static decode, which fills them from a reader, and a defaulted equality,
 * which compares them one by one.
 */
#pragma once

// The edge-peek and locomotion sections of the desktop policy. Ranges are
// lists whose element 0 is the low end and element 1 the high end; their
// length is the consumers' concern, not the decoder's.

#include <vector>

namespace plovtern::policy {

// A forward declaration is enough because decode takes the reader by reference; the source file
// that calls its methods includes the full class.
class PolicyReader;

struct EdgePeekAutomatic {
    // An empty list or one of three numbers decodes as readily as a pair, so check the size before
    // indexing.
    std::vector<double> initialCooldownRangeSeconds;
    std::vector<double> cooldownRangeSeconds;
    std::vector<double> failureCooldownRangeSeconds;
    double probability{};
    double sessionLockSeconds{};
    std::vector<double> durationRangeSeconds;

    static EdgePeekAutomatic decode(const PolicyReader& reader);
    // Compares doubles exactly and lists by length and then by element: 0.1 and 0.1000001 make two
    // settings unequal.
    bool operator==(const EdgePeekAutomatic&) const = default;
};

struct EdgePeekManual {
    double durationSeconds{};
    double verticalSpacingRatio{};

    static EdgePeekManual decode(const PolicyReader& reader);
    bool operator==(const EdgePeekManual&) const = default;
};

struct EdgePeekDragHold {
    double activationInsetPx{};
    double thresholdSeconds{};
    std::vector<double> durationRangeSeconds;

    static EdgePeekDragHold decode(const PolicyReader& reader);
    bool operator==(const EdgePeekDragHold&) const = default;
};

struct EdgePeekGeometry {
    double visibleRatio{};
    double visibleOffsetPx{};
    std::vector<double> exitWalkDistanceRangePx;

    static EdgePeekGeometry decode(const PolicyReader& reader);
    bool operator==(const EdgePeekGeometry&) const = default;
};

struct EdgePeek {
    EdgePeekAutomatic automatic;
    EdgePeekManual manual;
    EdgePeekDragHold dragHold;
    EdgePeekGeometry geometry;

    static EdgePeek decode(const PolicyReader& reader);
    bool operator==(const EdgePeek&) const = default;
};

struct LocomotionStroll {
    // Declared as an aggregate on purpose of decode's designated initialisers; adding a
    // constructor to this struct would stop them compiling.
    double minDistancePx{};
    double maxDistancePx{};
    double minimumDirectionSpacePx{};
    double minimumVisibleDistancePx{};
    double durationSeconds{};

    static LocomotionStroll decode(const PolicyReader& reader);
    bool operator==(const LocomotionStroll&) const = default;
};

struct LocomotionSurfaceWeights {
    double desktop{};
    double systemBar{};
    double windowTop{};

    static LocomotionSurfaceWeights decode(const PolicyReader& reader);
    bool operator==(const LocomotionSurfaceWeights&) const = default;
};

struct LocomotionSurface {
    std::vector<double> durationRangeSeconds;
    std::vector<double> desktopSpeedRangePxPerSecond;
    std::vector<double> windowTopSpeedRangePxPerSecond;
    std::vector<double> systemBarSpeedRangePxPerSecond;
    std::vector<double> windowTopMaximumDistanceRatioRange;
    std::vector<double> systemBarMaximumDistanceRatioRange;
    // Held by value, so two surfaces are equal only if their weights are too.
    LocomotionSurfaceWeights weights;

    static LocomotionSurface decode(const PolicyReader& reader);
    bool operator==(const LocomotionSurface&) const = default;
};

struct Locomotion {
    LocomotionStroll stroll;
    LocomotionSurface surface;

    static Locomotion decode(const PolicyReader& reader);
    bool operator==(const Locomotion&) const = default;
};

}  // namespace plovtern::policy
