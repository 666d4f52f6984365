/*
 * Converts y-down rectangles to y-up ones by carrying over the offset from a display's top-left
 * corner.
 */
#include "platform/desktop/Screens.hpp"

namespace plovtern {

Rect screenRectFromTopLeftGlobal(const Rect& bounds, const std::vector<DisplayPlacement>& displays,
                                 const std::optional<Rect>& primaryFrame) {
    for (const DisplayPlacement& display : displays) {
        if (!display.topLeftBounds.intersects(bounds)) continue;
        const double x = display.frame.minX() + (bounds.minX() - display.topLeftBounds.minX());
        // The height comes off because the result's origin is its lower corner: frame top 800,
        // offset 100 and height 200 give 500.
        const double y = display.frame.maxY() - (bounds.minY() - display.topLeftBounds.minY()) - bounds.size.height;
        return Rect{{x, y}, bounds.size};
    }
    const Rect primary = primaryFrame.value_or(Rect{{0, 0}, {1280, 800}});
    return Rect{{bounds.minX(), primary.maxY() - bounds.minY() - bounds.size.height}, bounds.size};
}

}  // namespace plovtern
