#pragma once

#include <X11/Xlib.h>
#include <cairo.h>
#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/desktop/Panel.hpp"

namespace plovtern::gtk {

class GtkWindowServer;

// One panel: an undecorated, never-focused GtkWindow with an RGBA visual that paints its content with
// cairo and takes the pointer only where its input shape says. The shape comes from the content's
// pixels above the content's alpha threshold; the window server keeps an image's shapes for as long as the image
// lives, so a frame's shape is built once however often and in however many windows it is shown. While no
// compositing manager runs, nothing blends and see-through pixels would show black: a shape of the pixels at least
// half covered then bounds the window, so it shows only those (and takes the pointer only there). A new shape
// reaches the X server together with the picture it belongs to, never before it: no frame is shown in another
// frame's outline.
// The window manager is told the window cannot be closed; a close request that comes all the same (a
// WM_DELETE_WINDOW message) leaves the window as it is and goes to the delegate, and so does another client
// destroying the window outright (the panel shows nothing after that).
// A panel kept above that joins full-screen applications (full-screen auxiliary) shows over another client's window
// in full screen while that window has the focus: it is an override-redirect window meanwhile (see GtkWindowServer),
// which moves itself while the pointer drags it.
class GtkPanel final : public Panel {
public:
    GtkPanel(std::shared_ptr<GtkWindowServer> server, const PanelConfiguration& configuration);
    ~GtkPanel() override;
    GtkPanel(const GtkPanel&) = delete;
    GtkPanel& operator=(const GtkPanel&) = delete;

    GtkWidget* widget() const { return window_; }
    const PanelContent& content() const { return content_; }
    // How many input shapes this panel built from pixels.
    std::size_t inputShapeRebuildCount() const { return inputShapeRebuilds_; }
    // Whether it is shown over a focused window in full screen, out of the window manager's hands.
    bool isOverFullScreenWindow() const { return overrideRedirect_; }
    // Whether the window is cut to its content's pixels (no compositing manager).
    bool hasBoundingShape() const { return boundingShape_ != nullptr; }

    std::uint64_t windowNumber() const override { return windowNumber_; }
    Rect frame() const override { return frame_; }
    void setFrame(const Rect& frame) override;
    double alpha() const override { return alpha_; }
    void setAlpha(double alpha) override;
    WindowLevel level() const override { return level_; }
    void setLevel(WindowLevel level) override;
    CollectionBehavior collectionBehavior() const override { return collectionBehavior_; }
    void setCollectionBehavior(CollectionBehavior behavior) override;
    void orderFront() override;
    void orderOut() override;
    bool isVisible() const override { return visible_; }
    bool isWindowGone() const override { return windowGone_; }
    // Asks the X server, until it says the window is viewable; then true once the current content's image has been
    // drawn since and the server has taken the drawing. A panel without an image shows nothing.
    bool isDrawnOnScreen() const override;
    bool ignoresMouseEvents() const override { return ignoresMouseEvents_; }
    void setIgnoresMouseEvents(bool ignores) override;
    void setInputRegion(std::optional<std::vector<Rect>> region) override;
    void setContent(const PanelContent& content) override;
    void setCursorRects(std::vector<CursorRect> rects) override;
    void performWindowDrag(const PointerEvent& pressEvent) override;
    void popUpContextMenu(std::shared_ptr<const Menu> menu, const PointerEvent& event) override;
    void makeKey() override;
    bool isKey() const override { return isKey_; }
    std::optional<Screen> screen() const override;
    double backingScaleFactor() const override;
    void setContentView(std::weak_ptr<PanelContentView> view) override;
    void setDelegate(std::weak_ptr<PanelDelegate> delegate) override;

private:
    friend class GtkWindowServer;
    // The shown frame as a cairo surface at the size it is drawn at. Frames arrive decoded at their drawn size and
    // in cairo's order, so the surface is the frame's own pixels and showing one copies nothing; an image in
    // another order or at another size is converted once, when it is first shown, so that a window redrawn
    // without a new image (exposed, moved) converts nothing again.
    struct DrawnSurface {
        std::shared_ptr<const BitmapImage> image;  // held, so its address cannot be reused meanwhile
        int width = 0, height = 0;                 // device pixels
        cairo_surface_t* surface = nullptr;        // owned
    };

    static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
    static gboolean onConfigure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
    static gboolean onButtonPress(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean onButtonRelease(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean onMotion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
    static gboolean onCrossing(GtkWidget* widget, GdkEventCrossing* event, gpointer self);
    static void onRealize(GtkWidget* widget, gpointer self);
    static gboolean onDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean onDestroyedOutside(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean onMapped(GtkWidget* widget, GdkEvent* event, gpointer self);
    // Shows the window; one that was not mapped is put back where its frame says once it is.
    void showWindow();
    static gboolean onUnmap(GtkWidget* widget, GdkEvent* event, gpointer self);

    void draw(cairo_t* cr);
    void applyFrameToWindow();
    // Frame changes: the content view first, then the delegate.
    void notifyFrameChange(const Rect& old);
    // The shape of the current content's pixels above `alphaThreshold` at the current size, from the server's
    // cache or built now.
    const cairo_region_t* contentShape(std::uint8_t alphaThreshold);
    void updateInputShape();
    // Cut to the content's shape while the desktop does not blend; whole while it does. A window on screen takes a
    // new shape only with the picture it belongs to (applyBoundingShape, from draw).
    void updateBoundingShape();
    // Sends the wanted bounding shape to the X server when it differs from the one the window has; from a draw that
    // painted the whole window, the exposures it causes are let go.
    void applyBoundingShape(bool withWholePicture = false);
    static GdkFilterReturn onXEvent(GdkXEvent* xevent, GdkEvent* event, gpointer self);
    static void onAfterPaint(GdkFrameClock* clock, gpointer self);
    // The current image at `width` x `height` device pixels, from the cache or scaled now.
    cairo_surface_t* drawnSurface(int width, int height, int deviceScale);
    Point localPoint(double windowX, double windowY) const;
    void deliver(const PointerEvent& event);
    void setKey(bool key);
    // Over a focused window in full screen exactly while it joins one and such a window has the focus.
    void followFullScreenLayer();
    // Makes the window override-redirect, or managed again, as wanted, once no window manager holds it: a window
    // withdrawn from one is its own again when the manager has taken its WM_STATE away (or set it withdrawn).
    void applyOverrideRedirectWhenReleased();
    bool isHeldByWindowManager() const;
    bool isInWindowManagerFrame() const;
    static gboolean deliverRelease(gpointer self);

    const std::shared_ptr<GtkWindowServer> server_;
    GtkWidget* window_ = nullptr;
    std::uint64_t windowNumber_ = 0;
    Rect frame_;
    std::vector<Rect> requestedFrames_;  // sent to X and not yet confirmed
    double alpha_ = 1;
    WindowLevel level_{};
    CollectionBehavior collectionBehavior_ = 0;
    bool canBecomeKey_ = true;
    bool isKey_ = false;
    bool visible_ = false;
    // Another client destroyed the X window: no show brings it back.
    bool windowGone_ = false;
    // Whether the X server said the window is viewable (forgotten when it is hidden or unmapped), the current content
    // has been drawn since, and the server has answered after that drawing.
    mutable bool viewable_ = false;
    bool contentDrawn_ = false;
    mutable bool drawTaken_ = false;
    bool ignoresMouseEvents_ = false;
    std::optional<std::vector<Rect>> inputRegion_;
    PanelContent content_;
    std::optional<DrawnSurface> drawnSurface_;
    std::size_t inputShapeRebuilds_ = 0;
    cairo_region_t* inputShape_ = nullptr;            // owned: the input shape sent last
    cairo_region_t* boundingShape_ = nullptr;         // a reference: the shape the window is cut to, none while whole
    cairo_region_t* wantedBoundingShape_ = nullptr;   // a reference: the shape of the content now, none for whole
    // The X request that set the shape before a whole picture, and the last request of that picture's paint; 0 for
    // none (yet).
    unsigned long shapeRequest_ = 0, pictureRequest_ = 0;
    GdkFrameClock* frameClock_ = nullptr;  // a reference
    gulong afterPaintHandler_ = 0;
    std::vector<CursorRect> cursorRects_;
    std::weak_ptr<PanelContentView> view_;
    std::weak_ptr<PanelDelegate> delegate_;

    // Pointer state: the press being held and whether the view took it.
    bool primaryDown_ = false;
    bool grabbed_ = false;
    std::int64_t grabClickCount_ = 0;
    GdkEvent* lastPress_ = nullptr;  // owned copy, for drags and menus
    // The X window is override-redirect: shown over a focused window in full screen. Wanted otherwise: withdrawn,
    // waiting for the window manager to let it go.
    bool overrideRedirect_ = false, wantsOverrideRedirect_ = false;
    // Shown and not mapped yet: where the window manager puts it meanwhile is not the pet's frame.
    bool placingOnMap_ = false, placementReasserted_ = false;
    guint pendingRelease_ = 0;
    Atom wmStateAtom_ = None;
    // A window drag of an override-redirect window, which no window manager moves: where the pointer went down
    // (root pixels) and the frame's origin then.
    struct OwnDrag {
        double pressX = 0, pressY = 0;
        Point origin;
    };
    std::optional<OwnDrag> ownDrag_;
};

}  // namespace plovtern::gtk
