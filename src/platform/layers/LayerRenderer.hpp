#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Geometry.hpp"
#include "platform/ImageDecoder.hpp"
#include "platform/layers/Layer.hpp"

namespace plovtern {

// One composed picture of a layer tree: `image` covers `frame`, in the root layer's coordinates
// (points, y up), at `scale` pixels per point. Only the part of the root's bounds where something is
// drawn is composed; an empty tree composes to no image.
struct ComposedLayers {
    std::shared_ptr<const BitmapImage> image;
    Rect frame;
    double scale = 1;
};

// Draws a layer tree with cairo as it presents at a media time: each layer under its superlayers'
// positions and transforms, at its presentation opacity (multiplied down the tree), its shadow, then
// its background, contents (bilinear, resize or resize-aspect) and shape (fill, then the stroke up to
// strokeEnd), blended by its compositing filter; then its sublayers in order. Hidden layers, layers
// at opacity 0 and the root layer's own appearance are skipped; the root's bounds clip everything.
//
// Shadows are blurred at reduced resolution, so a glow around a small shape costs little. Reuses its
// buffers between frames: keep one renderer per surface that is composed again and again.
class LayerRenderer {
public:
    LayerRenderer();
    ~LayerRenderer();
    LayerRenderer(const LayerRenderer&) = delete;
    LayerRenderer& operator=(const LayerRenderer&) = delete;

    ComposedLayers render(const Layer& root, double time, double scale = 1);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The premultiplied RGBA pixel of a composed picture under a point of the root layer's coordinates;
// transparent black outside the picture.
struct RGBA8 {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const RGBA8&) const = default;
};
RGBA8 composedPixel(const ComposedLayers& composed, Point point);

}  // namespace plovtern
