// The stage's drawing side: which frame it shows, where, under which transform, and the geometry
// that hit testing and window placement read from it.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "petwindow/PetStageView.hpp"
#include "platform/DoubleFormat.hpp"
#include "platform/Log.hpp"

namespace plovtern {

namespace {

// Director scale and rotation below this count as none, so the transform stays exactly the identity.
constexpr double negligibleDirectorChange = 0.0001;

// Without a window or a main screen the layer assumes a Retina display.
constexpr double fallbackContentsScale = 2.0;

}  // namespace

// The private constructor rules out std::make_shared, hence the plain new. Ownership by a
// shared_ptr is required from the start: attachToPanel() and the pointer monitors use
// weak_from_this(), which is empty for an object that no shared_ptr owns.
std::shared_ptr<PetStageView> PetStageView::make(const Rect& frame, Services services) {
    return std::shared_ptr<PetStageView>(new PetStageView(frame, std::move(services)));
}

// The fallback policy holds until setPolicyProvider() is called. Computing the transform here also
// fills its inverse, an optional that starts empty, so the two agree from the first use.
PetStageView::PetStageView(const Rect& frame, Services services)
    : frame_(frame), services_(std::move(services)), policyProvider_(DesktopPolicyProvider::fallback()) {
    updateRenderTransform();
}

PetStageView::~PetStageView() {
    dragEndMonitorTask_.cancel();
    pixelClickThroughRecoveryTask_.cancel();
}

// The panel is not owned: panel_ is a raw pointer and is used again at the next attach or detach,
// so the panel has to outlive its attachment. Detaching leaves the frame and its masks in place,
// and a later attach shows them again.
void PetStageView::attachToPanel(Panel* panel) {
    if (panel_ && panel_ != panel) panel_->setContentView({});
    panel_ = panel;
    // A newly attached panel has received no layer yet. Clearing the flag makes the next
    // updateFrameLayer() push the layer even if none of its values changed while no panel was
    // there.
    panelShowsFrameLayer_ = false;
    if (!panel_) return;
    // Setting the content view reports the layout back through contentLayoutChanged().
    frame_.size = panel_->frame().size;
    panel_->setContentView(weak_from_this());
    updateFrameLayer(true);
}

Panel* PetStageView::window() const { return panel_; }

Rect PetStageView::bounds() const { return {{0, 0}, frame_.size}; }

void PetStageView::setPolicyProvider(DesktopPolicyProvider policyProvider) {
    policyProvider_ = std::move(policyProvider);
    // The mirror's name comes from the policy; the layer follows at the next display.
    updateRenderTransform();
}

// The draw rectangle is fitted into bounds(), so a new panel size moves and scales the frame. The
// size has to be taken over before the layer is updated from it.
void PetStageView::contentLayoutChanged() {
    if (panel_) frame_.size = panel_->frame().size;
    updateFrameLayer(true);
}

// Without an executor the clock stands at 0, so durations measured with it come out as 0 and are
// not reported as slow.
double PetStageView::now() const { return services_.mainExecutor ? services_.mainExecutor->now() : 0; }

// MARK: - Display entries

void PetStageView::display(std::shared_ptr<const BitmapImage> image, Size pointSize,
                           std::optional<std::string> renderTransform, bool refreshCursorRects,
                           std::optional<std::string> debugDescription) {
    // An image without pixels has no bitmap: the stage clears.
    if (image && (image->width == 0 || image->height == 0)) image.reset();
    std::optional<PetFrameHitTestMask> mask;
    // The mask is built under the current policy and may live on this stack frame: showFrame()
    // copies it into the stage before returning.
    if (image) mask = PetFrameHitTestMask::fromImage(*image, policyProvider_);
    showFrame(std::move(image), pointSize, mask ? &*mask : nullptr, nullptr, false, renderTransform,
              refreshCursorRects, debugDescription);
}

void PetStageView::displayPrepared(std::shared_ptr<const BitmapImage> image, Size size,
                                   const PetFrameHitTestMask* hitTestMask, const PetFrameVisibleMask* visibleMask,
                                   const std::optional<std::string>& renderTransform, bool refreshCursorRects,
                                   const std::optional<std::string>& debugDescription) {
    showFrame(std::move(image), size, hitTestMask, visibleMask, true, renderTransform, refreshCursorRects,
              debugDescription);
}

void PetStageView::clearFrame() { showFrame(nullptr, {}, nullptr, nullptr, true, std::nullopt, true, std::nullopt); }

// Replaces the whole frame state in one go. What changed is worked out first against the old
// fields, then the fields are assigned, the owner is told, the layer is pushed, and last the
// pointer state is brought in line with the new geometry. A null image drops the size and both
// masks, whatever the caller passed.
void PetStageView::showFrame(std::shared_ptr<const BitmapImage> image, Size size,
                             const PetFrameHitTestMask* hitTestMask, const PetFrameVisibleMask* visibleMask,
                             bool comparesVisibleMask, const std::optional<std::string>& renderTransform,
                             bool refreshCursorRects, const std::optional<std::string>& debugDescription) {
    const bool present = image != nullptr;
    if (!present) {
        size = {};
        hitTestMask = nullptr;
        visibleMask = nullptr;
    }

    // Cursor rectangles stay as they are while the button is held: rebuilding them would swap the
    // closed hand away mid-press.
    bool rebuildsCursorRects = false;
    if (!primaryMouseDownLocation_) {
        // The display() entry brings no visible mask, so for it the mask counts as unchanged only
        // if none is held now.
        const bool visibleMaskUnchanged = comparesVisibleMask
                                              ? frameVisibleMask_.has_value() == (visibleMask != nullptr)
                                              : !frameVisibleMask_.has_value();
        // Masks are compared only by presence, not by their pixels. The pet's cursor rectangle
        // covers the drawn box, which depends on size and transform, so an animation whose
        // silhouette changes from frame to frame does not rebuild it each time.
        const bool geometryUnchanged = (frameImage_ != nullptr) == present && frameSize_ == size &&
                                       renderTransform_ == renderTransform &&
                                       frameHitTestMask_.has_value() == (hitTestMask != nullptr) &&
                                       visibleMaskUnchanged;
        rebuildsCursorRects = refreshCursorRects || !geometryUnchanged;
    }

    // The very frame already shown (a held pose shares its image): nothing under the pointer changes, and the
    // desktop's pointer pass keeps click-through right when the pointer moves.
    const bool sameFrame =
        present && frameImage_ == image && frameSize_ == size && renderTransform_ == renderTransform &&
        (hitTestMask ? frameHitTestMask_ && *frameHitTestMask_ == *hitTestMask : !frameHitTestMask_) &&
        (visibleMask ? frameVisibleMask_ && *frameVisibleMask_ == *visibleMask : !frameVisibleMask_);

    // Assigned in place: a frame of the same size reuses the masks' storage.
    frameImage_ = std::move(image);
    frameSize_ = size;
    if (hitTestMask) {
        frameHitTestMask_ = *hitTestMask;
    } else {
        frameHitTestMask_.reset();
    }
    if (visibleMask) {
        frameVisibleMask_ = *visibleMask;
    } else {
        frameVisibleMask_.reset();
    }
    renderTransform_ = renderTransform;
    frameDebugDescription_ = debugDescription;
    // The callback runs after all frame fields are set, so it can read visibleContentInsets() for
    // the new frame, and before the layer is pushed, so a window move it makes comes first.
    if (present && onFrameWillDraw) {
        const auto willDraw = onFrameWillDraw;  // it may replace itself
        willDraw();
    }

    if (services_.interactionDiagnostics) {
        const double startedAt = now();
        updateFrameLayer(true);
        logSlowDrawIfNeeded(now() - startedAt);
    } else {
        updateFrameLayer(true);
    }
    if (!sameFrame) updatePixelClickThroughAtMouse();
    if (rebuildsCursorRects) resetCursorRects();
}

// MARK: - Frame layer

void PetStageView::updateFrameLayer(bool updateContents) {
    updateRenderTransform();
    bool changed = !panelShowsFrameLayer_;
    if (frameImage_) {
        double scale = fallbackContentsScale;
        if (panel_) {
            scale = panel_->backingScaleFactor();
        } else if (services_.screens) {
            if (const auto main = services_.screens->primaryScreen()) scale = main->backingScaleFactor;
        }
        if (frameLayer_.contentsScale != scale) {
            frameLayer_.contentsScale = scale;
            changed = true;
        }
        if ((updateContents && frameLayer_.image != frameImage_) || !frameLayer_.image) {
            frameLayer_.image = frameImage_;
            changed = true;
        }
        const Rect drawRect = frameDrawRect(frameSize_);
        if (frameLayer_.frame != drawRect) {
            frameLayer_.frame = drawRect;
            changed = true;
        }
        if (frameLayer_.transform != renderMatrix_) {
            frameLayer_.transform = renderMatrix_;
            changed = true;
        }
    } else {
        // Clearing a layer that is already empty is no change, so repeated clears push nothing to
        // a panel that has the layer.
        if (frameLayer_.image || frameLayer_.frame != Rect{} || !frameLayer_.transform.isIdentity()) changed = true;
        frameLayer_.image.reset();
        frameLayer_.frame = {};
        frameLayer_.transform = {};
    }
    // Not counted as a change by itself: a new threshold travels to the panel with the next push.
    frameLayer_.inputAlphaThreshold = policyProvider_.policy.frameGeometry.alphaThreshold;
    if (changed && panel_) {
        panel_->setContent(frameLayer_);
        panelShowsFrameLayer_ = true;
    }
}

const PanelContent& PetStageView::frameLayer() const { return frameLayer_; }

// MARK: - Geometry

Rect PetStageView::frameDrawRect(Size size) const { return frameDrawRect(size, bounds()); }

// Takes the smaller of the two ratios so that the whole frame fits. A 100 by 50 frame in a 200 by
// 200 view has ratios 2 and 4, is drawn at 200 by 100, and its origin lies at (0, 50). The negated
// comparisons also turn away NaN sizes.
Rect PetStageView::frameDrawRect(Size size, const Rect& view) {
    if (!(size.width > 0) || !(size.height > 0) || !(view.size.width > 0) || !(view.size.height > 0)) return {};
    const double scale = std::min(view.size.width / size.width, view.size.height / size.height);
    const double width = size.width * scale;
    const double height = size.height * scale;
    return {{view.midX() - width * 0.5, view.midY() - height * 0.5}, {width, height}};
}

// Suppression beats the override, and the override beats the frame's own transform name. An
// override of false therefore unmirrors a frame whose name asks for mirroring.
bool PetStageView::effectiveRenderMirrorEnabled() const {
    if (directorRenderMirrorSuppressed_) return false;
    if (directorRenderMirrorOverride_) return *directorRenderMirrorOverride_;
    if (!renderTransform_) return false;
    return *renderTransform_ == policyProvider_.policy.frameGeometry.hitTest.mirroredTransform;
}

// The matrix works around the origin, so its users first subtract the centre of the draw rectangle
// and add it back afterwards. Matrix and inverse are set together, because drawing uses one and
// hit testing the other.
void PetStageView::updateRenderTransform() {
    AffineTransform transform;
    if (effectiveRenderMirrorEnabled()) transform = transform.scaled(-1, 1);
    if (std::abs(directorVisualScale_ - 1) > negligibleDirectorChange) {
        transform = transform.scaled(directorVisualScale_, directorVisualScale_);
    }
    if (std::abs(directorVisualRotationDegrees_) > negligibleDirectorChange) {
        transform = transform.rotated(directorVisualRotationDegrees_ * std::numbers::pi / 180);
    }
    renderMatrix_ = transform;
    inverseRenderMatrix_ = transform.inverted();
}

AffineTransform PetStageView::renderTransformMatrix() const { return renderMatrix_; }

// Maps the four corners around the centre and takes the box that encloses them, cut to the view. A
// 200 by 100 rectangle at (0, 50), turned by 90 degrees, has corner offsets of 50 across and 100
// up or down, which gives a box from (50, 0) to (150, 200).
std::optional<Rect> PetStageView::transformedFrameDrawRectForCurrentState() const {
    if (!frameImage_) return std::nullopt;
    const Rect drawRect = frameDrawRect(frameSize_);
    if (drawRect.isEmpty()) return std::nullopt;
    if (renderMatrix_.isIdentity()) return drawRect;
    const Point centre{drawRect.midX(), drawRect.midY()};
    const Point corners[] = {{drawRect.minX(), drawRect.minY()},
                             {drawRect.maxX(), drawRect.minY()},
                             {drawRect.minX(), drawRect.maxY()},
                             {drawRect.maxX(), drawRect.maxY()}};
    double lowX = INFINITY, lowY = INFINITY, highX = -INFINITY, highY = -INFINITY;
    for (const Point& corner : corners) {
        const Point mapped = renderMatrix_.apply({corner.x - centre.x, corner.y - centre.y});
        lowX = std::min(lowX, centre.x + mapped.x);
        highX = std::max(highX, centre.x + mapped.x);
        lowY = std::min(lowY, centre.y + mapped.y);
        highY = std::max(highY, centre.y + mapped.y);
    }
    return Rect{{lowX, lowY}, {highX - lowX, highY - lowY}}.intersection(bounds());
}

Point PetStageView::untransformedFramePoint(Point point, const Rect& rect) const {
    if (renderMatrix_.isIdentity()) return point;
    // A transform that cannot be undone maps no view point onto the frame.
    if (!inverseRenderMatrix_) return {NAN, NAN};
    const Point centre{rect.midX(), rect.midY()};
    const Point mapped = inverseRenderMatrix_->apply({point.x - centre.x, point.y - centre.y});
    return {centre.x + mapped.x, centre.y + mapped.y};
}

// The visible mask goes before the hit-test mask. If it is present but empty the answer is none,
// without falling back to the other. maskSize is written only when a rectangle is returned.
std::optional<Rect> PetStageView::occupiedPixelRectForVisibleContent(Size* maskSize) const {
    std::optional<Rect> occupied;
    double maskWidth = 0;
    if (frameVisibleMask_) {
        if (frameVisibleMask_->occupiedRect.isEmpty()) return std::nullopt;
        occupied = frameVisibleMask_->occupiedRect;
        maskWidth = static_cast<double>(frameVisibleMask_->width);
        *maskSize = {maskWidth, static_cast<double>(frameVisibleMask_->height)};
    } else if (frameHitTestMask_) {
        if (!frameHitTestMask_->occupiedRect) return std::nullopt;
        occupied = frameHitTestMask_->occupiedRect;
        maskWidth = static_cast<double>(frameHitTestMask_->width);
        *maskSize = {maskWidth, static_cast<double>(frameHitTestMask_->height)};
    } else {
        return std::nullopt;
    }
    // Mirroring flips the span within the mask's width: columns 10 to 30 of a mask 50 wide become
    // 20 to 40.
    if (effectiveRenderMirrorEnabled()) occupied->origin.x = maskWidth - occupied->maxX();
    return occupied;
}

EdgeInsets PetStageView::visibleContentInsets() const { return visibleContentInsets(frame_.size); }

// Takes the mirror into account but not the director's scale or rotation. The result is all zero
// without a frame, a mask or an occupied pixel.
EdgeInsets PetStageView::visibleContentInsets(Size viewSize) const {
    if (!frameImage_) return {};
    const Rect view{{0, 0}, viewSize};
    const Rect drawRect = frameDrawRect(frameSize_, view);
    if (drawRect.isEmpty()) return {};
    Size maskSize;
    const auto occupied = occupiedPixelRectForVisibleContent(&maskSize);
    if (!occupied) return {};
    // Scaled by the mask the rectangle was measured in: a track's visible mask may be sized
    // differently from the frame's own hit-test mask.
    const double scaleX = drawRect.size.width / std::max(maskSize.width, 1.0);
    const double scaleY = drawRect.size.height / std::max(maskSize.height, 1.0);
    const Rect visible{{drawRect.minX() + occupied->minX() * scaleX, drawRect.minY() + occupied->minY() * scaleY},
                       {occupied->size.width * scaleX, occupied->size.height * scaleY}};
    return {std::max(view.maxY() - visible.maxY(), 0.0), std::max(visible.minX() - view.minX(), 0.0),
            std::max(visible.minY() - view.minY(), 0.0), std::max(view.maxX() - visible.maxX(), 0.0)};
}

// MARK: - Director effects

void PetStageView::applyDirectorVisualTransform(std::optional<double> scale, std::optional<double> rotationDegrees) {
    const double previousScale = directorVisualScale_;
    const double previousRotation = directorVisualRotationDegrees_;
    // The floor keeps the matrix invertible: a scale of 0 or less becomes 0.01. An argument left
    // out keeps its earlier value.
    if (scale) directorVisualScale_ = std::max(*scale, 0.01);
    if (rotationDegrees) directorVisualRotationDegrees_ = *rotationDegrees;
    updateFrameLayer(false);
    // Compares the stored values, after the floor, so small animation steps skip the cursor and
    // click-through work while the layer still follows each of them.
    if (std::abs(directorVisualScale_ - previousScale) > negligibleDirectorChange ||
        std::abs(directorVisualRotationDegrees_ - previousRotation) > negligibleDirectorChange) {
        resetCursorRects();
        updatePixelClickThroughAtMouse();
    }
}

void PetStageView::applyDirectorRenderMirrorOverride(std::optional<bool> mirror) {
    if (directorRenderMirrorOverride_ == mirror) return;
    directorRenderMirrorOverride_ = mirror;
    directorGeometryChanged();
}

void PetStageView::applyDirectorRenderMirrorSuppression(bool suppressed) {
    if (directorRenderMirrorSuppressed_ == suppressed) return;
    directorRenderMirrorSuppressed_ = suppressed;
    directorGeometryChanged();
}

// The layer update comes first because it recomputes the matrix that the cursor rectangles and the
// pixel test read.
void PetStageView::directorGeometryChanged() {
    updateFrameLayer(false);
    resetCursorRects();
    updatePixelClickThroughAtMouse();
}

// MARK: - Diagnostics

void PetStageView::logSlowDrawIfNeeded(double duration) const {
    if (!services_.interactionDiagnostics) return;
    // A duration equal to the threshold is not slow yet. The threshold is in seconds, the logged
    // figure in milliseconds: 0.025 is reported as 25.
    if (!(duration > policyProvider_.policy.playback.stageSlowDrawDurationThresholdSeconds)) return;
    log("Plovtern pet stage slow draw: frame=" + frameDebugDescription_.value_or("unknown") +
        ", durationMs=" + formatDouble(duration * 1000) + ", imageSize=" + formatDouble(frameSize_.width) + "x" +
        formatDouble(frameSize_.height) + ", transform=" + renderTransform_.value_or("none"));
}

bool PetStageView::interactionDiagnosticsEnabled(const Environment& environment) {
    return environment.value("PLOVTERN_INTERACTION_DIAGNOSTICS") == "1";
}

bool PetStageView::processInteractionDiagnosticsEnabled() {
    // Kept in a static, so a change to the environment after the first call has no effect.
    static const bool enabled = interactionDiagnosticsEnabled(Environment::process());
    return enabled;
}

}  // namespace plovtern
