/*
 * Pure rectangle rules for screens: sorting them, finding the one a window is on, naming its
 * closest edge and holding a window inside bounds. Nothing here keeps state, so results depend on
 * the arguments alone. Coordinates grow upwards, with minY as the bottom edge. A screen index
 * refers to the very list passed in, so it must be used with that same ordered list.
 */
#include "petwindow/PetWindowScreenGeometry.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace plovtern {

std::vector<Rect> PetWindowScreenGeometry::orderedVisibleScreenFrames(
    const std::vector<Rect>& visibleFramesInSystemOrder) {
    std::vector<Rect> frames;
    frames.reserve(visibleFramesInSystemOrder.size());
    for (const auto& frame : visibleFramesInSystemOrder) {
        if (!frame.isEmpty()) frames.push_back(frame);
    }
    std::stable_sort(frames.begin(), frames.end(), precedesInScreenOrder);
    return frames;
}

// Left to right, then bottom to top, then narrower and shorter first. Identical frames precede
// neither way, as the sort requires.
bool PetWindowScreenGeometry::precedesInScreenOrder(const Rect& a, const Rect& b) {
    if (a.minX() != b.minX()) return a.minX() < b.minX();
    if (a.minY() != b.minY()) return a.minY() < b.minY();
    if (a.size.width != b.size.width) return a.size.width < b.size.width;
    return a.size.height < b.size.height;
}

std::size_t PetWindowScreenGeometry::currentScreenIndex(const Rect& currentFrame, const Rect& currentScreenFrame,
                                                        const std::vector<Rect>& orderedFrames) {
    if (orderedFrames.empty()) return 0;
    // Matches within less than one point, so 1279.5 equals 1280 but 1279 does not.
    const auto near = [](double a, double b) { return std::abs(a - b) < 1; };
    for (std::size_t index = 0; index < orderedFrames.size(); ++index) {
        const Rect& frame = orderedFrames[index];
        if (near(frame.origin.x, currentScreenFrame.origin.x) && near(frame.origin.y, currentScreenFrame.origin.y) &&
            near(frame.size.width, currentScreenFrame.size.width) &&
            near(frame.size.height, currentScreenFrame.size.height)) {
            return index;
        }
    }
    if (orderedFrames.size() == 1) return 0;
    const auto coveredArea = [&](const Rect& frame) {
        const Rect common = currentFrame.intersection(frame);
        // Each side is held at 0 first, as two negative sides would multiply into a positive area.
        return std::max(0.0, common.size.width) * std::max(0.0, common.size.height);
    };
    std::size_t best = 0;
    double bestArea = coveredArea(orderedFrames[0]);
    for (std::size_t index = 1; index < orderedFrames.size(); ++index) {
        const double area = coveredArea(orderedFrames[index]);
        // Strictly greater, so on equal areas the earlier screen stays, and a window touching none
        // of them gets index 0.
        if (area > bestArea) {
            best = index;
            bestArea = area;
        }
    }
    return best;
}

// On a 1280 x 800 screen at the origin, a 200 x 200 window at (40, 30) is 40 from the left and 30
// from the bottom, so the answer is bottom. Ties go to the alphabetically first name, whatever the
// order of the table.
std::string PetWindowScreenGeometry::nearestScreenEdge(const Rect& currentFrame, const Rect& screenFrame) {
    const Rect& f = currentFrame;
    const Rect& s = screenFrame;
    const std::pair<const char*, double> candidates[] = {
        {"left", std::abs(f.minX() - s.minX())},
        {"right", std::abs(s.maxX() - f.maxX())},
        {"top", std::abs(s.maxY() - f.maxY())},
        {"bottom", std::abs(f.minY() - s.minY())},
    };
    std::string best = candidates[0].first;
    double bestDistance = candidates[0].second;
    for (const auto& [name, distance] : candidates) {
        // NaN compares false both ways, so it never takes over.
        if (distance < bestDistance || (distance == bestDistance && std::string_view(name) < best)) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

// Insets may hang outside the bounds while the visible part stays in. For bounds 0 to 1280, width
// 200 and a right inset of 30, x stops at 1110, where the visible right edge is exactly 1280.
Rect PetWindowScreenGeometry::clampWindowFrameToVisibleBounds(const Rect& frame, const Rect& bounds,
                                                              const EdgeInsets& insets) {
    const double lowX = bounds.minX() - insets.left;
    const double lowY = bounds.minY() - insets.bottom;
    // When the visible part is larger than the bounds, the upper limit rises to the lower one, so
    // the left and bottom edges are kept.
    const double highX = std::max(lowX, bounds.maxX() - frame.size.width + insets.right);
    const double highY = std::max(lowY, bounds.maxY() - frame.size.height + insets.top);
    return Rect{{std::min(highX, std::max(frame.origin.x, lowX)), std::min(highY, std::max(frame.origin.y, lowY))},
                frame.size};
}

}  // namespace plovtern
