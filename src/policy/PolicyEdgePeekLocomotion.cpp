/*
 * Decodes the edge-peek and locomotion settings from a PolicyReader into plain structs. EdgePeek
 * and Locomotion are the outer records: they ask the reader for nested records, and record() runs
 * the nested type's decode on a child reader whose path includes the key. The leaf records read
 * numbers and lists of numbers directly. Nothing is caught here, so the first bad key ends the
 * whole decode with a DecodingError and no partly filled struct comes back.
 */
#include "policy/PolicyEdgePeekLocomotion.hpp"

#include "policy/PolicyDecoding.hpp"

namespace plovtern::policy {

// Initialisers in braces run in written order, and C++20 wants designators in the order of the
// struct's fields. Moving a field in the header therefore means moving it here, and also changes
// which of two bad keys is reported first.
EdgePeekAutomatic EdgePeekAutomatic::decode(const PolicyReader& reader) {
    return EdgePeekAutomatic{
        .initialCooldownRangeSeconds = reader.numbers("initialCooldownRangeSeconds"),
        .cooldownRangeSeconds = reader.numbers("cooldownRangeSeconds"),
        .failureCooldownRangeSeconds = reader.numbers("failureCooldownRangeSeconds"),
        .probability = reader.number("probability"),
        .sessionLockSeconds = reader.number("sessionLockSeconds"),
        .durationRangeSeconds = reader.numbers("durationRangeSeconds"),
    };
}

EdgePeekManual EdgePeekManual::decode(const PolicyReader& reader) {
    return EdgePeekManual{
        .durationSeconds = reader.number("durationSeconds"),
        .verticalSpacingRatio = reader.number("verticalSpacingRatio"),
    };
}

EdgePeekDragHold EdgePeekDragHold::decode(const PolicyReader& reader) {
    return EdgePeekDragHold{
        .activationInsetPx = reader.number("activationInsetPx"),
        .thresholdSeconds = reader.number("thresholdSeconds"),
        .durationRangeSeconds = reader.numbers("durationRangeSeconds"),
    };
}

// The range is read as a list while the other two keys must be single numbers; a one-element list
// in their place fails.
EdgePeekGeometry EdgePeekGeometry::decode(const PolicyReader& reader) {
    return EdgePeekGeometry{
        .visibleRatio = reader.number("visibleRatio"),
        .visibleOffsetPx = reader.number("visibleOffsetPx"),
        .exitWalkDistanceRangePx = reader.numbers("exitWalkDistanceRangePx"),
    };
}

// With a reader at "edgePeek", a string as the second cooldown value fails at
// "edgePeek.automatic.cooldownRangeSeconds[1]".
EdgePeek EdgePeek::decode(const PolicyReader& reader) {
    return EdgePeek{
        .automatic = reader.record<EdgePeekAutomatic>("automatic"),
        .manual = reader.record<EdgePeekManual>("manual"),
        .dragHold = reader.record<EdgePeekDragHold>("dragHold"),
        .geometry = reader.record<EdgePeekGeometry>("geometry"),
    };
}

LocomotionStroll LocomotionStroll::decode(const PolicyReader& reader) {
    return LocomotionStroll{
        .minDistancePx = reader.number("minDistancePx"),
        .maxDistancePx = reader.number("maxDistancePx"),
        .minimumDirectionSpacePx = reader.number("minimumDirectionSpacePx"),
        .minimumVisibleDistancePx = reader.number("minimumVisibleDistancePx"),
        .durationSeconds = reader.number("durationSeconds"),
    };
}

LocomotionSurfaceWeights LocomotionSurfaceWeights::decode(const PolicyReader& reader) {
    return LocomotionSurfaceWeights{
        .desktop = reader.number("desktop"),
        .systemBar = reader.number("systemBar"),
        .windowTop = reader.number("windowTop"),
    };
}

// The weights are read last, so a bad speed or distance range is reported before a bad weight.
LocomotionSurface LocomotionSurface::decode(const PolicyReader& reader) {
    return LocomotionSurface{
        .durationRangeSeconds = reader.numbers("durationRangeSeconds"),
        .desktopSpeedRangePxPerSecond = reader.numbers("desktopSpeedRangePxPerSecond"),
        .windowTopSpeedRangePxPerSecond = reader.numbers("windowTopSpeedRangePxPerSecond"),
        .systemBarSpeedRangePxPerSecond = reader.numbers("systemBarSpeedRangePxPerSecond"),
        .windowTopMaximumDistanceRatioRange = reader.numbers("windowTopMaximumDistanceRatioRange"),
        .systemBarMaximumDistanceRatioRange = reader.numbers("systemBarMaximumDistanceRatioRange"),
        .weights = reader.record<LocomotionSurfaceWeights>("weights"),
    };
}

Locomotion Locomotion::decode(const PolicyReader& reader) {
    return Locomotion{
        .stroll = reader.record<LocomotionStroll>("stroll"),
        .surface = reader.record<LocomotionSurface>("surface"),
    };
}

}  // namespace plovtern::policy
