// Placeholder bodies so the pet window builds while the stage is being written.
#include "petwindow/PetStageView.hpp"

namespace plovtern {

std::shared_ptr<PetStageView> PetStageView::make(const Rect& frame, Services services) {
    return std::shared_ptr<PetStageView>(new PetStageView(frame, std::move(services)));
}
PetStageView::PetStageView(const Rect& frame, Services services)
    : frame_(frame), services_(std::move(services)), policyProvider_(DesktopPolicyProvider::fallback()) {}
PetStageView::~PetStageView() = default;
void PetStageView::attachToPanel(Panel* panel) { panel_ = panel; }
Panel* PetStageView::window() const { return panel_; }
Rect PetStageView::bounds() const { return {0, 0, frame_.size.width, frame_.size.height}; }
void PetStageView::setPolicyProvider(DesktopPolicyProvider policyProvider) { policyProvider_ = std::move(policyProvider); }
void PetStageView::display(std::shared_ptr<const BitmapImage> image, Size pointSize, std::optional<std::string>, bool,
                           std::optional<std::string>) {
    frameLayer_.image = std::move(image);
    frameLayer_.frame = frameDrawRect(pointSize);
    if (panel_) panel_->setContent(frameLayer_);
}
void PetStageView::displayPrepared(std::shared_ptr<const BitmapImage> image, Size size,
                                   std::optional<PetFrameHitTestMask>, std::optional<PetFrameVisibleMask>,
                                   std::optional<std::string> renderTransform, bool refreshCursorRects,
                                   std::optional<std::string> debugDescription) {
    display(std::move(image), size, std::move(renderTransform), refreshCursorRects, std::move(debugDescription));
}
void PetStageView::clearFrame() {
    frameLayer_ = {};
    if (panel_) panel_->setContent(frameLayer_);
}
Rect PetStageView::frameDrawRect(Size) const { return bounds(); }
EdgeInsets PetStageView::visibleContentInsets() const { return {}; }
std::optional<Rect> PetStageView::transformedFrameDrawRectForCurrentState() const { return std::nullopt; }
AffineTransform PetStageView::renderTransformMatrix() const { return {}; }
const PanelContent& PetStageView::frameLayer() const { return frameLayer_; }
void PetStageView::applyDirectorVisualTransform(std::optional<double>, std::optional<double>) {}
void PetStageView::applyDirectorRenderMirrorOverride(std::optional<bool>) {}
void PetStageView::applyDirectorRenderMirrorSuppression(bool) {}
bool PetStageView::containsVisibleFramePixel(Point) const { return true; }
void PetStageView::setBaseClickThroughEnabled(bool) {}
bool PetStageView::baseClickThroughEnabled() const { return false; }
bool PetStageView::pixelClickThroughEnabled() const { return false; }
void PetStageView::setPetInteractionEnabled(bool) {}
bool PetStageView::isPetInteractionEnabled() const { return true; }
void PetStageView::setToyWandCursorEnabled(bool) {}
bool PetStageView::isToyWandCursorEnabled() const { return false; }
void PetStageView::setPrimaryClickEnabled(bool) {}
bool PetStageView::isPrimaryClickEnabled() const { return true; }
void PetStageView::resetPointerTracking(bool) {}
void PetStageView::updateCursorForCurrentMouseLocation() {}
void PetStageView::setPixelClickThroughEnabled(bool) {}
void PetStageView::updatePixelClickThrough(Point) {}
bool PetStageView::hitTest(Point) { return true; }
void PetStageView::handlePointerEvent(const PointerEvent&) {}
void PetStageView::contentLayoutChanged() {}
bool PetStageView::interactionDiagnosticsEnabled(const Environment&) { return false; }
bool PetStageView::processInteractionDiagnosticsEnabled() { return false; }

}  // namespace plovtern
