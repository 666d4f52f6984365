#pragma once

#include <cstddef>
#include <memory>

#include "platform/async/Executor.hpp"
#include "platform/desktop/Panel.hpp"
#include "platform/layers/Layer.hpp"
#include "platform/layers/LayerRenderer.hpp"

namespace plovtern {

// A panel whose content is a layer tree: the root layer covers the panel (bounds at the origin, the
// panel's size). While the tree has sublayers the panel composes it on a 60 Hz tick of the main executor
// and shows the picture (PanelContent: the composed image in its frame); once the tree is empty it shows
// nothing and the tick stops, so an idle panel costs no work. Main thread only.
class LayerBackedPanel {
public:
    static constexpr double tickInterval = 1.0 / 60.0;

    LayerBackedPanel(std::unique_ptr<Panel> panel, std::shared_ptr<async::Executor> mainExecutor);
    ~LayerBackedPanel();  // stops the tick; the panel closes
    LayerBackedPanel(const LayerBackedPanel&) = delete;
    LayerBackedPanel& operator=(const LayerBackedPanel&) = delete;

    Panel& panel() const { return *panel_; }
    const std::shared_ptr<Layer>& rootLayer() const { return root_; }
    // Moves and sizes the panel without redisplay; the root layer follows.
    void setFrame(const Rect& frame);

    // Composes now, whatever the tick (tests look at an instant of their choosing).
    void composeNow();
    const ComposedLayers& lastComposed() const { return lastComposed_; }
    bool isTicking() const { return tickTimer_ != 0; }
    std::size_t composedFrameCount() const { return composedFrames_; }

private:
    void treeChanged();
    void scheduleTick();
    void tick();

    std::unique_ptr<Panel> panel_;
    std::shared_ptr<async::Executor> mainExecutor_;
    std::shared_ptr<Layer> root_;
    LayerRenderer renderer_;
    ComposedLayers lastComposed_;
    async::TimerId tickTimer_ = 0;
    std::size_t composedFrames_ = 0;
    std::shared_ptr<bool> alive_;
};

}  // namespace plovtern
