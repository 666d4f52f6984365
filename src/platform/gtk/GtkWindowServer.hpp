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

    const std::shared_ptr<GtkDisplayConnection> connection_;
    const std::shared_ptr<async::Executor> mainExecutor_;
    const std::shared_ptr<GtkScreens> screens_;  // panels' screens are the ones everybody sees
    std::vector<GtkPanel*> panels_;
    bool compositing_ = true;
    GdkScreen* screen_ = nullptr;
    gulong compositedHandler_ = 0;
    std::weak_ptr<GtkCursors> cursors_;
    std::optional<Press> lastPress_;
    ContentShapeCache contentShapes_;
};

}  // namespace plovtern::gtk
