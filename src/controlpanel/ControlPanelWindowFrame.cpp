#include "controlpanel/ControlPanelWindowFrame.hpp"

#include <algorithm>

namespace plovtern {

Rect fitFrameIntoVisibleFrame(const Rect& frame, const Rect& visibleFrame, Size minimumSize) {
    Rect fitted = frame;
    // Capped to the visible frame, but not below the minimum.
    fitted.size.width = std::max(std::min(frame.size.width, visibleFrame.size.width),
                                 std::min(frame.size.width, minimumSize.width));
    fitted.size.height = std::max(std::min(frame.size.height, visibleFrame.size.height),
                                  std::min(frame.size.height, minimumSize.height));
    // Left and top edges win over right and bottom ones: they hold the title and the window's controls.
    fitted.origin.x = std::max(std::min(fitted.origin.x, visibleFrame.maxX() - fitted.size.width), visibleFrame.minX());
    fitted.origin.y = std::min(std::max(fitted.origin.y, visibleFrame.minY()), visibleFrame.maxY() - fitted.size.height);
    return fitted;
}

std::optional<Rect> visibleFrameForFrame(const Rect& frame, const std::vector<Screen>& screens) {
    if (screens.empty()) return std::nullopt;
    const Screen* best = &screens.front();
    double bestArea = 0;
    for (const Screen& screen : screens) {
        const Rect common = screen.frame.intersection(frame);
        const double area = common.isEmpty() ? 0 : common.size.width * common.size.height;
        if (area > bestArea) {
            best = &screen;
            bestArea = area;
        }
    }
    return best->visibleFrame;
}

}  // namespace plovtern
