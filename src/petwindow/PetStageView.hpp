#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "animation/ActionFrameStage.hpp"
#include "platform/Environment.hpp"
#include "platform/Geometry.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/TaskSlot.hpp"
#include "platform/desktop/Cursors.hpp"
#include "platform/desktop/Menu.hpp"
#include "platform/desktop/Mouse.hpp"
#include "platform/desktop/Panel.hpp"
#include "platform/desktop/Screens.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// The pet window's content: shows the frames the player hands it, knows which of its pixels are the
// pet's (for click-through and hit testing), and turns pointer events into clicks, double clicks,
// drags and context menus. Main thread only.
class PetStageView final : public ActionFrameStage,
                           public PanelContentView,
                           public std::enable_shared_from_this<PetStageView> {
public:
    struct Services {
        std::shared_ptr<Mouse> mouse;
        std::shared_ptr<Cursors> cursors;
        std::shared_ptr<Screens> screens;
        std::shared_ptr<async::Executor> mainExecutor;
        bool interactionDiagnostics = false;
    };

    static std::shared_ptr<PetStageView> make(const Rect& frame, Services services);
    ~PetStageView() override;  // cancels both monitor tasks

    PetStageView(const PetStageView&) = delete;
    PetStageView& operator=(const PetStageView&) = delete;

    void attachToPanel(Panel* panel);  // nullptr detaches; attaching counts as moving to a window
    Panel* window() const;
    Rect bounds() const;
    void setPolicyProvider(DesktopPolicyProvider policyProvider);

    // Frames
    void display(std::shared_ptr<const BitmapImage> image, Size pointSize, std::optional<std::string> renderTransform,
                 bool refreshCursorRects, std::optional<std::string> debugDescription);  // builds the masks
    void displayPrepared(std::shared_ptr<const BitmapImage> image, Size size, const PetFrameHitTestMask* hitTestMask,
                         const PetFrameVisibleMask* visibleMask, const std::optional<std::string>& renderTransform,
                         bool refreshCursorRects, const std::optional<std::string>& debugDescription) override;
    void clearFrame() override;
    Rect frameDrawRect(Size size) const;
    EdgeInsets visibleContentInsets() const;
    // The insets the frame shown now would have in a view of this size (the view about to be resized).
    EdgeInsets visibleContentInsets(Size viewSize) const;
    std::optional<Rect> transformedFrameDrawRectForCurrentState() const;
    AffineTransform renderTransformMatrix() const;
    const PanelContent& frameLayer() const;  // what is (or will be) handed to the panel
    void applyDirectorVisualTransform(std::optional<double> scale, std::optional<double> rotationDegrees);
    void applyDirectorRenderMirrorOverride(std::optional<bool> mirror);
    void applyDirectorRenderMirrorSuppression(bool suppressed);
    double directorVisualScale() const { return directorVisualScale_; }
    double directorVisualRotationDegrees() const { return directorVisualRotationDegrees_; }
    const std::optional<bool>& directorRenderMirrorOverride() const { return directorRenderMirrorOverride_; }

    // Pointer
    bool containsVisibleFramePixel(Point viewPoint) const;
    void setBaseClickThroughEnabled(bool enabled);
    bool baseClickThroughEnabled() const;
    bool pixelClickThroughEnabled() const;
    void setPetInteractionEnabled(bool enabled);
    bool isPetInteractionEnabled() const;
    void setToyWandCursorEnabled(bool enabled);
    bool isToyWandCursorEnabled() const;
    void setPrimaryClickEnabled(bool enabled);
    bool isPrimaryClickEnabled() const;
    std::function<void()> onPrimaryClick, onPrimaryDoubleClick, onDragBegan, onDragEnded;
    // For every frame put on the stage (not a clear), once its geometry is known and before it is drawn: the
    // window may still move without being seen elsewhere first. It must not touch the stage.
    std::function<void()> onFrameWillDraw;
    std::function<std::shared_ptr<const Menu>()> contextMenuProvider;
    void resetPointerTracking(bool notifyDragEnded);
    void updateCursorForCurrentMouseLocation();
    // Where the primary button went down on the pet (view points), while it is held.
    const std::optional<Point>& primaryMouseDownLocation() const { return primaryMouseDownLocation_; }
    // A screen point in view coordinates (the view fills its window); none without a window.
    std::optional<Point> convertFromScreen(Point screenPoint) const;
    // The cursor the pet shows for a pointer at the view point: the closed hand while pressed, the toy wand in
    // toy-wand mode wherever the pointer is, the pointing hand over a visible pixel, else the arrow (the pet
    // owns no cursor there). Without a view point only the first two apply.
    enum class CursorStyle { arrow, pointingHand, closedHand, toyWand };
    CursorStyle cursorStyle(std::optional<Point> viewPoint) const;
    static Cursor cursor(CursorStyle style);
    // How often the owner's switches made the cursor rectangles be rebuilt.
    int cursorRectInvalidationCountForTesting() const { return cursorRectInvalidationCount_; }
    void setPixelClickThroughEnabled(bool enabled);
    void updatePixelClickThrough(Point viewPoint);
    bool hitTest(Point point) override;
    void handlePointerEvent(const PointerEvent& event) override;
    void contentLayoutChanged() override;

    // True exactly when PLOVTERN_INTERACTION_DIAGNOSTICS is "1".
    static bool interactionDiagnosticsEnabled(const Environment& environment);
    // The process's switch, read from its environment once, on first use.
    static bool processInteractionDiagnosticsEnabled();

private:
    friend struct PetStageViewTestAccess;

    // The frame of that size fitted into the view rectangle, centred, its aspect kept.
    static Rect frameDrawRect(Size size, const Rect& view);

    // A press that may still become, or already is, a window drag.
    struct DragSession {
        Point mouseDownScreenLocation;
        PointerEvent mouseDownEvent;
        bool isDragging = false;
    };

    PetStageView(const Rect& frame, Services services);

    // Drawing (PetStageView.cpp)
    // Both display entries: comparesVisibleMask is the prepared entry's rule for the cursor rectangles.
    void showFrame(std::shared_ptr<const BitmapImage> image, Size size, const PetFrameHitTestMask* hitTestMask,
                   const PetFrameVisibleMask* visibleMask, bool comparesVisibleMask,
                   const std::optional<std::string>& renderTransform, bool refreshCursorRects,
                   const std::optional<std::string>& debugDescription);
    void updateFrameLayer(bool updateContents);
    void updateRenderTransform();
    bool effectiveRenderMirrorEnabled() const;
    Point untransformedFramePoint(Point point, const Rect& rect) const;
    std::optional<Rect> occupiedPixelRectForVisibleContent(Size* maskSize) const;
    void directorGeometryChanged();
    void logSlowDrawIfNeeded(double duration) const;
    double now() const;

    // Pointer (PetStageViewPointer.cpp)
    std::optional<Point> viewPointOfMouse() const;
    void updatePixelClickThroughAtMouse();
    void applyCursor(CursorStyle style) const;
    void resetCursorRects();
    void mouseDown(const PointerEvent& event);
    void updateDrag(const PointerEvent& event, bool allowsDragStart);
    void mouseUp(const PointerEvent& event);
    void refreshCursorAfterRelease(const PointerEvent& event);
    void finishActiveDrag();
    void rightMouseDown(const PointerEvent& event);
    void mouseMoved(const PointerEvent& event);
    void mouseExited();
    void startDragEndMonitor();
    // The monitors hold the view weakly: free of `this`, they find it gone and end quietly.
    static async::Task<void> watchForDragRelease(std::weak_ptr<PetStageView> weakView);
    static async::Task<void> recoverFromPixelClickThrough(std::weak_ptr<PetStageView> weakView);
    void startPixelClickThroughRecoveryMonitor();
    void applyIgnoresMouseEvents();
    double clickMovementTolerance() const;
    double pixelClickThroughRecoveryTick() const;

    Rect frame_;  // its size follows the panel's while attached
    Services services_;
    Panel* panel_ = nullptr;
    bool panelShowsFrameLayer_ = false;  // the attached panel got the current frame layer
    DesktopPolicyProvider policyProvider_;
    PanelContent frameLayer_;

    std::shared_ptr<const BitmapImage> frameImage_;
    Size frameSize_;
    std::optional<PetFrameHitTestMask> frameHitTestMask_;
    std::optional<PetFrameVisibleMask> frameVisibleMask_;
    std::optional<std::string> renderTransform_;
    std::optional<bool> directorRenderMirrorOverride_;
    bool directorRenderMirrorSuppressed_ = false;
    double directorVisualScale_ = 1;
    double directorVisualRotationDegrees_ = 0;
    std::optional<std::string> frameDebugDescription_;
    // The render transform and its inverse, kept current so that hit testing on every pointer
    // move does no trigonometry.
    AffineTransform renderMatrix_;
    std::optional<AffineTransform> inverseRenderMatrix_;

    std::optional<Point> primaryMouseDownLocation_;
    std::optional<DragSession> dragSession_;
    async::TaskSlot<> dragEndMonitorTask_;
    async::TaskSlot<> pixelClickThroughRecoveryTask_;
    bool baseClickThroughEnabled_ = false;
    bool pixelClickThroughEnabled_ = false;
    bool isPetInteractionEnabled_ = true;
    bool isToyWandCursorEnabled_ = false;
    bool isPrimaryClickEnabled_ = true;
    int cursorRectInvalidationCount_ = 0;
};

}  // namespace plovtern
