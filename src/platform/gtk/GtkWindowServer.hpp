#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/async/Executor.hpp"
#include "platform/desktop/WindowServer.hpp"
#include "platform/gtk/ContentShape.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"

namespace plovtern::gtk {

class GtkCursors;
class GtkPanel;
class GtkScreens;

// Pet panels as GtkWindows on the X display. Follows the in-memory backend's rules: a press the content
// view's hitTest refuses is dropped, an accepted press grabs until its release, click counts use the
// desktop's double-click time and distance, and a window drag's release goes to nobody. Main thread only.
//
// A window manager (EWMH) stacks the focused window of an application in full screen above every window kept above:
// its full-screen layer. While such a window is focused, panels that join full-screen applications (kept above,
// full-screen auxiliary) leave the window manager for override-redirect windows, which no window manager stacks,
// and are raised again each time it restacks; they go back to it when the window leaves full screen or the focus.
class GtkWindowServer final : public WindowServer, public std::enable_shared_from_this<GtkWindowServer> {
    struct Private {};

public:
    static std::shared_ptr<GtkWindowServer> make(std::shared_ptr<GtkDisplayConnection> connection,
                                                 std::shared_ptr<async::Executor> mainExecutor);
    GtkWindowServer(Private, std::shared_ptr<GtkDisplayConnection> connection,
                    std::shared_ptr<async::Executor> mainExecutor);
    ~GtkWindowServer() override;

    std::unique_ptr<Panel> makePanel(const PanelConfiguration& configuration) override;
    // Follows the screen's compositing manager (its _NET_WM_CM_S<n> selection, as GDK reports it) while the
    // server lives: panels blend while one runs, and carry a bounding shape of their pixels while none does.
    bool isCompositing() const override { return compositing_; }

    const std::shared_ptr<GtkDisplayConnection>& connection() const { return connection_; }
    double now() const { return mainExecutor_->now(); }

    // How often any panel built a shape from its content's pixels, and the time that took.
    std::size_t inputShapeRebuildCount() const { return contentShapes_.buildCount(); }
    double inputShapeRebuildSeconds() const { return contentShapes_.buildSeconds(); }
    // The shapes of the images panels show, shared by all of them.
    ContentShapeCache& contentShapes() { return contentShapes_; }

    // The screen with the largest intersection with a frame in screen points, as GtkScreens lists them.
    std::optional<Screen> screenOf(const Rect& frame) const;
    std::optional<Screen> primaryScreen() const;

    // Whether another client's window in full screen has the focus (_NET_ACTIVE_WINDOW, _NET_WM_STATE_FULLSCREEN),
    // as last read when the window manager announced a change of focus or of its stacking.
    bool isFocusedWindowFullScreen() const { return focusedWindowFullScreen_; }

private:
    friend class GtkPanel;
    friend class GtkCursors;
    struct Press {
        std::uint64_t windowNumber = 0;
        PointerEventType type{};
        Point location;  // screen points
        double time = 0;
        std::int64_t count = 0;
    };

    std::int64_t countPress(std::uint64_t windowNumber, PointerEventType type, Point location, double time);
    void panelCreated(GtkPanel* panel);
    void panelDestroyed(GtkPanel* panel);
    void panelBecameKey(GtkPanel* panel);
    // The cursor rect under the pointer asks for its cursor.
    void cursorRectEntered(const Cursor& cursor);
    // The cursor every panel shows; null: the parent's.
    GdkCursor* currentGdkCursor() const;
    void applyCursorToPanels(GdkCursor* cursor);
    static void onCompositedChanged(GdkScreen* screen, gpointer self);
    void compositingChanged(bool compositing);
    static GdkFilterReturn filterRootEvent(GdkXEvent* native, GdkEvent* event, gpointer self);
    // Another client's window is no GDK window: its events reach only the filters of every event.
    static GdkFilterReturn filterFocusedWindowEvent(GdkXEvent* native, GdkEvent* event, gpointer self);
    void scheduleFocusedWindowCheck();
    static gboolean deliverStackingChange(gpointer self);
    // Reads the focused window's full-screen state anew; the panels follow it, and those over it are raised again.
    void focusedWindowMayHaveChanged();
    // Reads the focused window's state, and hears its changes from now on.
    bool readFocusedWindowFullScreen();

    const std::shared_ptr<GtkDisplayConnection> connection_;
    const std::shared_ptr<async::Executor> mainExecutor_;
    const std::shared_ptr<GtkScreens> screens_;  // panels' screens are the ones everybody sees
    std::vector<GtkPanel*> panels_;
    bool compositing_ = true;
    GdkScreen* screen_ = nullptr;
    gulong compositedHandler_ = 0;
    std::weak_ptr<GtkCursors> cursors_;
    std::optional<Press> lastPress_;
    std::size_t inputShapeRebuilds_ = 0;
    double inputShapeRebuildSeconds_ = 0;
    GdkWindow* root_ = nullptr;
    Atom activeWindowAtom_ = None, stackingAtom_ = None, stateAtom_ = None, fullScreenStateAtom_ = None;
    bool focusedWindowFullScreen_ = false;
    ::Window focusedWindow_ = None;  // another client's, its state changes heard
    guint pendingStackingChange_ = 0;
    ContentShapeCache contentShapes_;
};

}  // namespace plovtern::gtk
