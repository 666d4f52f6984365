#pragma once

// Small rules the pet window's movements share: policy ranges drawn with a sample, durations held to a
// range, the progress of a paced move, and where a pet stands on a screen's floor.

#include <algorithm>
#include <vector>

#include "platform/Geometry.hpp"
#include "policy/PolicyMotionPlayback.hpp"

namespace plovtern::petwindow_motion {

// lo + (hi - lo) * sample for a (lo, hi) range; anything else is malformed and gives 0.
inline double interpolatedRange(const std::vector<double>& range, double sample) {
    if (range.size() != 2) return 0;
    return range[0] + (range[1] - range[0]) * sample;
}

// distance / speed (the speed at least 1) held to a (lo, hi) range; 0 without one, where the stepped
// motion's minimum step count still shows a walk.
inline double durationWithinRange(const std::vector<double>& range, double distance, double speed) {
    if (range.size() != 2) return 0;
    return std::min(range[1], std::max(range[0], distance / std::max(speed, 1.0)));
}

// The share of a paced move done at `now`. Its last wait ends exactly at `finishAt`, where the quotient may
// still round to just below 1: reaching the end time is what ends the move.
inline double pacedProgress(double startedAt, double finishAt, double now) {
    if (!(now < finishAt)) return 1;
    return std::clamp((now - startedAt) / (finishAt - startedAt), 0.0, 1.0);
}

// The y of a pet of this height standing on the screen's floor: the landing padding above it, a transparent
// bottom margin (up to the policy's limit) hanging below, never lower than frames may reach nor above the top.
inline double floorStandingY(const Rect& screen, double height, double bottomInset,
                             const policy::MotionPlacement& placement) {
    const double wanted = screen.minY() + placement.surfaceLandingPaddingPx -
                          std::min(placement.maximumVisibleBottomInsetPx, std::max(0.0, bottomInset));
    return std::min(std::max(screen.minY(), screen.maxY() - height),
                    std::max(wanted, screen.minY() - placement.visibleFrameLowerTolerancePx));
}

// The y of a pet of this height standing on a surface line (a window's top, the screen's floor) of the screen:
// its visible feet the landing padding above the line, a transparent bottom margin (up to the policy's limit)
// hanging below it, never lower than that margin below the floor nor above the screen's top.
inline double surfaceStandingY(double surfaceTop, const Rect& screen, double height, double bottomInset,
                               const policy::MotionPlacement& placement) {
    const double inset = std::min(placement.maximumVisibleBottomInsetPx, std::max(0.0, bottomInset));
    const double lowY = screen.minY() - inset;
    return std::min(std::max(lowY, screen.maxY() - height),
                    std::max(lowY, surfaceTop + placement.surfaceLandingPaddingPx - inset));
}

// The x of a pet of this width standing 48 points in from the screen's right edge, held on the screen (a
// screen narrower than the pet keeps its left edge).
inline double rightCornerX(const Rect& screen, double width) {
    constexpr double rightMargin = 48;
    return std::min(std::max(screen.minX(), screen.maxX() - width), std::max(screen.maxX() - width - rightMargin,
                                                                              screen.minX()));
}

}  // namespace plovtern::petwindow_motion
