#pragma once

#include <cairo.h>

#include <cstdint>

#include "platform/desktop/Panel.hpp"

namespace plovtern::gtk {

// Without a compositing manager nothing blends: a pixel shows its colour faded into black by its alpha. Pixels
// at least half covered (alpha 128 and up) still read as the figure; fainter ones, a soft shadow or the outer
// edge's antialiasing, would be a dark blot, so a window's bounding shape leaves them out and the desktop
// shows there.
inline constexpr std::uint8_t boundingShapeAlphaThreshold = 127;

// The window pixels (top-left, one per point of a panel `panelSize` points large, `width` x `height` of them)
// that show a pixel of `content`'s image whose alpha is above `alphaThreshold`, as rows of runs. A caller owns
// the region. An image whose rows do not hold its size shapes nothing.
cairo_region_t* buildContentShape(const PanelContent& content, Size panelSize, int width, int height,
                                  std::uint8_t alphaThreshold);

}  // namespace plovtern::gtk
