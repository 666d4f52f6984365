/*
 * Works out where a window should open, as plain rectangle arithmetic with y growing upward. The
 * first-launch path merges the frames to avoid into one box, cuts the visible frame into strips
 * around it, centres the window in a strip that holds the minimum, and falls back to the fitting
 * function when none does. Choosing the screen is a separate step that yields the visible frame
 * the other functions take. No state is kept between calls.
 */
#include "controlpanel/ControlPanelWindowFrame.hpp"

#include <algorithm>
#include <cmath>

namespace plovtern {

Rect fitFrameIntoVisibleFrame(const Rect& frame, const Rect& visibleFrame, Size minimumSize) {
    // With a visible width of 600 and a minimum of 700, a 900 wide frame becomes 700 and sticks
    // out, while a 500 wide one stays 500.
    Rect fitted = frame;
    // Capped to the visible frame, but not below the minimum.
    fitted.size.width = std::max(std::min(frame.size.width, visibleFrame.size.width),
                                 std::min(frame.size.width, minimumSize.width));
    fitted.size.height = std::max(std::min(frame.size.height, visibleFrame.size.height),
                                  std::min(frame.size.height, minimumSize.height));
    // Left and top edges win over right and bottom ones: they hold the title and the window's controls.
    fitted.origin.x = std::max(std::min(fitted.origin.x, visibleFrame.maxX() - fitted.size.width), visibleFrame.minX());
    // The nesting is the reverse of the x line because the top edge is maxY: the outer min runs
    // last and so wins. A 700 high frame on a visible range of 0 to 600 gets y = -100, which puts
    // its top at 600 and lets the bottom hang over.
    fitted.origin.y = std::min(std::max(fitted.origin.y, visibleFrame.minY()), visibleFrame.maxY() - fitted.size.height);
    return fitted;
}

namespace {

Rect centredIn(const Rect& room, Size size) {
    return Rect{{std::round(room.midX() - size.width / 2), std::round(room.midY() - size.height / 2)}, size};
}

// `size` capped to the room and centred in it; none when the room holds less than the minimum.
std::optional<Rect> placedIn(const Rect& room, Size size, Size minimumSize) {
    // A strip has a negative size when the occupied box lies closer to the edge than the gap; with
    // a positive minimum this test drops it before the capping below could produce a negative
    // frame.
    if (room.size.width < minimumSize.width || room.size.height < minimumSize.height) return std::nullopt;
    return centredIn(room, {std::min(size.width, room.size.width), std::min(size.height, room.size.height)});
}

// Of the two, the one that shows more of the window; the first on a tie.
std::optional<Rect> roomier(const std::optional<Rect>& first, const std::optional<Rect>& second) {
    if (!first) return second;
    if (!second) return first;
    // Compares the placed frames, not the strips: when both strips hold the full size the areas
    // tie and the first argument, left or above, is taken.
    const auto area = [](const Rect& frame) { return frame.size.width * frame.size.height; };
    return area(*second) > area(*first) ? second : first;
}

}  // namespace

Rect firstFrameBeside(Size size, const Rect& visibleFrame, const std::vector<Rect>& keepClear, Size minimumSize,
                      double gap) {
    // One bounding box around all the frames, so the space between two frames standing far apart
    // counts as occupied too.
    std::optional<Rect> occupied;
    for (const Rect& frame : keepClear) {
        // Clipped first, so that a frame on another screen, or the part of one beyond the visible
        // edge, takes no room away.
        const Rect shown = frame.intersection(visibleFrame);
        if (shown.isEmpty()) continue;
        if (!occupied) {
            occupied = shown;
            continue;
        }
        const double minX = std::min(occupied->minX(), shown.minX()), minY = std::min(occupied->minY(), shown.minY());
        occupied =
            Rect{{minX, minY},
                 {std::max(occupied->maxX(), shown.maxX()) - minX, std::max(occupied->maxY(), shown.maxY()) - minY}};
    }
    if (occupied) {
        const Rect& v = visibleFrame;
        // With a visible width of 0 to 1440, an occupied span of 1000 to 1200 and a gap of 20, the
        // left strip is 980 wide and the right one 220. A minimum width of 600 leaves only the
        // left.
        const Rect left{{v.minX(), v.minY()}, {occupied->minX() - gap - v.minX(), v.size.height}};
        const Rect right{{occupied->maxX() + gap, v.minY()}, {v.maxX() - occupied->maxX() - gap, v.size.height}};
        const Rect above{{v.minX(), occupied->maxY() + gap}, {v.size.width, v.maxY() - occupied->maxY() - gap}};
        const Rect below{{v.minX(), v.minY()}, {v.size.width, occupied->minY() - gap - v.minY()}};
        if (const auto beside = roomier(placedIn(left, size, minimumSize), placedIn(right, size, minimumSize)))
            return *beside;
        if (const auto over = roomier(placedIn(above, size, minimumSize), placedIn(below, size, minimumSize)))
            return *over;
    }
    // The size may exceed the visible frame here: 1200 centred on a width of 1000 starts at -100,
    // and the fitting then cuts it to 1000 and moves it to 0.
    return fitFrameIntoVisibleFrame(centredIn(visibleFrame, size), visibleFrame, minimumSize);
}

std::optional<Rect> visibleFrameForFrame(const Rect& frame, const std::vector<Screen>& screens) {
    if (screens.empty()) return std::nullopt;
    const Screen* best = &screens.front();
    double bestArea = 0;
    for (const Screen& screen : screens) {
        // Overlap is measured on the whole screen, not its visible part, so a frame under a
        // reserved edge still counts towards its screen.
        const Rect common = screen.frame.intersection(frame);
        const double area = common.isEmpty() ? 0 : common.size.width * common.size.height;
        // Strictly greater, starting from 0: without overlap the first screen stays chosen, and on
        // equal overlap the earlier one does.
        if (area > bestArea) {
            best = &screen;
            bestArea = area;
        }
    }
    return best->visibleFrame;
}

}  // namespace plovtern
