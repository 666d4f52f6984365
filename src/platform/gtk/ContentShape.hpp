#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Content shapes kept for as long as their image lives, shared by every panel: a frame's shape is built the first
// time any window shows it at a size and threshold, and found from then on however often and wherever it is shown.
// An image keeps its few most recently used shapes (a window resized, or turned by the director, asks for others).
// Main thread only.
class ContentShapeCache {
public:
    // What a shape depends on besides the image's pixels.
    struct Geometry {
        Rect frame;
        AffineTransform transform;
        std::uint8_t threshold = 0;
        int width = 0, height = 0;
        bool operator==(const Geometry&) const = default;
    };

    ContentShapeCache() = default;
    ~ContentShapeCache();
    ContentShapeCache(const ContentShapeCache&) = delete;
    ContentShapeCache& operator=(const ContentShapeCache&) = delete;

    // The shape of `content` (which has an image) in a panel `panelSize` points large; built now when not kept.
    // The cache owns it: a caller that keeps it takes a reference (cairo_region_reference).
    const cairo_region_t* shape(const PanelContent& content, Size panelSize, const Geometry& geometry);

    // Shapes built so far and the time that took, and the images whose shapes are kept now (for tests and
    // benchmarks).
    std::size_t buildCount() const { return builds_; }
    double buildSeconds() const { return buildSeconds_; }
    std::size_t imageCount();

private:
    struct Entry {
        std::weak_ptr<const BitmapImage> image;
        std::vector<std::pair<Geometry, cairo_region_t*>> shapes;  // owned, most recently used first
    };
    void dropExpired();

    std::unordered_map<const BitmapImage*, Entry> entries_;
    std::size_t sweepAt_ = 64;  // entries at which those of images that are gone are dropped next
    std::size_t builds_ = 0;
    double buildSeconds_ = 0;
};

}  // namespace plovtern::gtk
