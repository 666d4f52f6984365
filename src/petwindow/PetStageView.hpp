#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "animation/ActionFrameStage.hpp"
#include "platform/Environment.hpp"
#include "platform/Geometry.hpp"
#include "platform/async/Executor.hpp"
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
    void displayPrepared(std::shared_ptr<const BitmapImage> image, Size size,
                         std::optional<PetFrameHitTestMask> hitTestMask, std::optional<PetFrameVisibleMask> visibleMask,
                         std::optional<std::string> renderTransform, bool refreshCursorRects,
                         std::optional<std::string> debugDescription) override;
    void clearFrame() override;
    Rect frameDrawRect(Size size) const;
    EdgeInsets visibleContentInsets() const;
    std::optional<Rect> transformedFrameDrawRectForCurrentState() const;
    AffineTransform renderTransformMatrix() const;
    const PanelContent& frameLayer() const;  // what is (or will be) handed to the panel
    void applyDirectorVisualTransform(std::optional<double> scale, std::optional<double> rotationDegrees);
    void applyDirectorRenderMirrorOverride(std::optional<bool> mirror);
    void applyDirectorRenderMirrorSuppression(bool suppressed);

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
    std::function<std::shared_ptr<const Menu>()> contextMenuProvider;
    void resetPointerTracking(bool notifyDragEnded);
    void updateCursorForCurrentMouseLocation();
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
    PetStageView(const Rect& frame, Services services);

    Rect frame_;
    Services services_;
    Panel* panel_ = nullptr;
    DesktopPolicyProvider policyProvider_;
    PanelContent frameLayer_;
    // ---- the stage's own state follows ----
};

}  // namespace plovtern
