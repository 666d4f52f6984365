/*
 * Answers which screen area the pet window is on and keeps frames inside it. The current area
 * comes from the panel's screen, then the primary screen, and constrainedDisplayFrame falls back
 * to a fixed frame when neither is there. The remaining methods pass on to
 * PetWindowScreenGeometry, which works on plain rectangles, so the controller only gathers the
 * live screens.
 */
#include <algorithm>

#include "petwindow/PetWindowController.hpp"
#include "petwindow/PetWindowScreenGeometry.hpp"

namespace plovtern {

namespace {

// Where a frame is kept when neither the window's screen nor a primary screen exists.
const Rect fallbackScreenFrame{{0, 0}, {1280, 800}};

}  // namespace

std::optional<Rect> PetWindowController::currentScreenFrame() const {
    if (panel_) {
        // A panel that reports no screen falls through to the primary one, so having a panel does
        // not guarantee its own screen is used.
        if (const auto screen = panel_->screen()) return screen->visibleFrame;
    }
    if (services_.desktop.screens) {
        if (const auto primary = services_.desktop.screens->primaryScreen()) return primary->visibleFrame;
    }
    return std::nullopt;
}

Rect PetWindowController::currentScreenFrameOrFallback() const {
    return currentScreenFrame().value_or(fallbackScreenFrame);
}

// On a 1280-wide screen starting at 0, a 200-wide frame at x 1200 moves to 1080 and one at -50
// moves to 0. A frame wider than the screen keeps its left edge at the screen's left edge, because
// the inner maximum stops the upper limit from falling below minX.
Rect PetWindowController::constrainedDisplayFrame(const Rect& frame) const {
    const Rect screen = currentScreenFrameOrFallback();
    const double width = frame.size.width;
    const double height = frame.size.height;
    const double lowerTolerance = policyProvider_.policy.motion.placement.visibleFrameLowerTolerancePx;
    // The bottom edge may sink a little below the visible area (the dock side), never the top edge above it.
    const double x = std::min(std::max(screen.minX(), screen.maxX() - width), std::max(frame.origin.x, screen.minX()));
    const double y = std::min(std::max(screen.minY(), screen.maxY() - height),
                              std::max(frame.origin.y, screen.minY() - lowerTolerance));
    return Rect{{x, y}, frame.size};
}

// Without a screen service the list is empty, so callers must check before indexing into it.
std::vector<Rect> PetWindowController::orderedVisibleScreenFrames() const {
    std::vector<Rect> visibleFrames;
    if (services_.desktop.screens) {
        for (const auto& screen : services_.desktop.screens->screens()) visibleFrames.push_back(screen.visibleFrame);
    }
    return PetWindowScreenGeometry::orderedVisibleScreenFrames(visibleFrames);
}

bool PetWindowController::precedesInScreenOrder(const Rect& a, const Rect& b) {
    return PetWindowScreenGeometry::precedesInScreenOrder(a, b);
}

std::size_t PetWindowController::currentScreenIndex(const Rect& currentFrame, const Rect& currentScreenFrame,
                                                    const std::vector<Rect>& orderedFrames) {
    return PetWindowScreenGeometry::currentScreenIndex(currentFrame, currentScreenFrame, orderedFrames);
}

std::string PetWindowController::nearestScreenEdge(const Rect& currentFrame, const Rect& screenFrame) {
    return PetWindowScreenGeometry::nearestScreenEdge(currentFrame, screenFrame);
}

Rect PetWindowController::clampWindowFrameToVisibleBounds(const Rect& frame, const Rect& bounds,
                                                          const EdgeInsets& insets) {
    return PetWindowScreenGeometry::clampWindowFrameToVisibleBounds(frame, bounds, insets);
}

}  // namespace plovtern
