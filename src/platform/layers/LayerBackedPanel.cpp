// Placeholder: the layer-backed panel is being written.
#include "platform/layers/LayerBackedPanel.hpp"

namespace plovtern {

LayerBackedPanel::LayerBackedPanel(std::unique_ptr<Panel> panel, std::shared_ptr<async::Executor> mainExecutor)
    : panel_(std::move(panel)), mainExecutor_(std::move(mainExecutor)), root_(Layer::make()) {}
LayerBackedPanel::~LayerBackedPanel() = default;
void LayerBackedPanel::setFrame(const Rect& frame) { panel_->setFrame(frame); }
void LayerBackedPanel::composeNow() {}

}  // namespace plovtern
