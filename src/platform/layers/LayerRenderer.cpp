// Placeholder: the renderer is being written.
#include "platform/layers/LayerRenderer.hpp"

namespace plovtern {

struct LayerRenderer::State {};
LayerRenderer::LayerRenderer() : state_(std::make_unique<State>()) {}
LayerRenderer::~LayerRenderer() = default;
ComposedLayers LayerRenderer::render(const Layer&, double, double scale) { return ComposedLayers{nullptr, {}, scale}; }
RGBA8 composedPixel(const ComposedLayers&, Point) { return {}; }

}  // namespace plovtern
