#pragma once

#include <cairo.h>
#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "platform/desktop/Panel.hpp"

namespace plovtern::gtk {

class GtkWindowServer;

// One panel: an undecorated, never-focused GtkWindow with an RGBA visual that paints its content with
// cairo and takes the pointer only where its input shape says. The shape comes from the content's
// pixels above the content's alpha threshold; shapes are kept per (image, frame, transform, threshold,
// size), so a looping animation builds each of its frames' shapes once. While no compositing manager runs,
// nothing blends and see-through pixels would show black: a shape of the pixels at least half covered then
// bounds the window, so it shows only those (and takes the pointer only there).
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
    struct ShapeKey {
        std::weak_ptr<const BitmapImage> image;
        const BitmapImage* imageAddress = nullptr;
        Rect frame;
        AffineTransform transform;
        std::uint8_t threshold = 0;
        int width = 0, height = 0;
        bool matches(const ShapeKey& other) const;
    };
    struct ShapeEntry {
        ShapeKey key;
        cairo_region_t* region = nullptr;  // owned
    };
    // The shown frame's pixels in cairo's form at the size they are drawn at, so that a window redrawn
    // without a new frame (exposed, moved, its shape changed) converts nothing again. Only the shown one
    // is kept: frames arrive decoded at their drawn size, so a new frame costs one conversion, and a copy
    // of every frame of a loop would double what the frames hold.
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

    void draw(cairo_t* cr);
    void applyFrameToWindow();
    // Frame changes: the content view first, then the delegate.
    void notifyFrameChange(const Rect& old);
    // The shape of the current content's pixels above `alphaThreshold` at the current size, from the cache or
    // built now.
    const cairo_region_t* contentShape(std::uint8_t alphaThreshold);
    void updateInputShape();
    // Cut to the content's shape while the desktop does not blend; whole while it does.
    void updateBoundingShape();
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
    static GdkFilterReturn filterOwnEvent(GdkXEvent* native, GdkEvent* event, gpointer self);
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
    bool ignoresMouseEvents_ = false;
    std::optional<std::vector<Rect>> inputRegion_;
    PanelContent content_;
    std::optional<DrawnSurface> drawnSurface_;
    std::list<ShapeEntry> shapes_;        // most recently used first
    std::size_t inputShapeRebuilds_ = 0;
    cairo_region_t* boundingShape_ = nullptr;  // owned: the shape the window is cut to, none while whole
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
