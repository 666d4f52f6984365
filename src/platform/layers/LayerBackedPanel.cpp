#include "platform/layers/LayerBackedPanel.hpp"

namespace plovtern {

// Composed at one pixel per point whatever the screen's backing scale: effects are soft glows and
// strokes, and a quarter of the pixels keeps a full-screen overlay's frame cheap.
namespace {
constexpr double compositionScale = 1;
}

LayerBackedPanel::LayerBackedPanel(std::unique_ptr<Panel> panel, std::shared_ptr<async::Executor> mainExecutor)
    : panel_(std::move(panel)),
      mainExecutor_(std::move(mainExecutor)),
      root_(Layer::make()),
      alive_(std::make_shared<bool>(true)) {
    root_->bounds = Rect{{0, 0}, panel_->frame().size};
    // The root may outlive the panel in someone's hands: its observer must not reach a dead panel.
    root_->setTreeObserver([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) treeChanged();
    });
}

LayerBackedPanel::~LayerBackedPanel() {
    alive_.reset();
    root_->setTreeObserver(nullptr);
    if (tickTimer_) mainExecutor_->cancelTimer(tickTimer_);
}

void LayerBackedPanel::setFrame(const Rect& frame) {
    panel_->setFrame(frame);
    root_->bounds = Rect{{0, 0}, frame.size};
}

void LayerBackedPanel::treeChanged() {
    // Also when the tree just emptied while a picture still shows: the next tick takes it down.
    if (!tickTimer_ && (!root_->sublayers().empty() || lastComposed_.image)) scheduleTick();
}

void LayerBackedPanel::scheduleTick() {
    tickTimer_ = mainExecutor_->postAfter(tickInterval, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock()) return;
        tickTimer_ = 0;
        tick();
    });
}

void LayerBackedPanel::tick() {
    composeNow();
    if (!root_->sublayers().empty()) scheduleTick();
}

void LayerBackedPanel::composeNow() {
    const double now = mainExecutor_->now();
    root_->pruneFinishedAnimations(now);
    const bool wasShowing = lastComposed_.image != nullptr;
    if (root_->sublayers().empty()) {
        // Nothing to draw: take the last picture down once, then stay idle.
        lastComposed_ = ComposedLayers{nullptr, {}, compositionScale};
        if (wasShowing) panel_->setContent(PanelContent{});
        return;
    }
    lastComposed_ = renderer_.render(*root_, now, compositionScale);
    ++composedFrames_;
    if (!lastComposed_.image && !wasShowing) return;
    PanelContent content;
    content.image = lastComposed_.image;
    content.frame = Rect{
        {lastComposed_.frame.origin.x - root_->bounds.origin.x, lastComposed_.frame.origin.y - root_->bounds.origin.y},
        lastComposed_.frame.size};
    content.contentsScale = lastComposed_.scale;
    panel_->setContent(content);
}

}  // namespace plovtern
