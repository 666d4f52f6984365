#include "platform/gtk/GtkWindowServer.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "platform/Log.hpp"
#include "platform/gtk/GtkCursors.hpp"
#include "platform/gtk/GtkPanel.hpp"
#include "platform/gtk/GtkScreens.hpp"

namespace plovtern::gtk {

std::shared_ptr<GtkWindowServer> GtkWindowServer::make(std::shared_ptr<GtkDisplayConnection> connection,
                                                       std::shared_ptr<async::Executor> mainExecutor) {
    return std::make_shared<GtkWindowServer>(Private{}, std::move(connection), std::move(mainExecutor));
}

GtkWindowServer::GtkWindowServer(Private, std::shared_ptr<GtkDisplayConnection> connection,
                                 std::shared_ptr<async::Executor> mainExecutor)
    : connection_(std::move(connection)),
      mainExecutor_(std::move(mainExecutor)),
      screens_(GtkScreens::make(connection_)) {
    screen_ = gdk_display_get_default_screen(connection_->display());
    compositing_ = gdk_screen_is_composited(screen_);
    compositedHandler_ = g_signal_connect(screen_, "composited-changed", G_CALLBACK(onCompositedChanged), this);
    log(compositing_ ? "Plovtern compositing manager: running, pets blend with the desktop"
                     : "Plovtern compositing manager: none, pets are cut to their pixels and screen effects are "
                       "skipped");
}

GtkWindowServer::~GtkWindowServer() {
    if (compositedHandler_) g_signal_handler_disconnect(screen_, compositedHandler_);
}

void GtkWindowServer::onCompositedChanged(GdkScreen* screen, gpointer self) {
    static_cast<GtkWindowServer*>(self)->compositingChanged(gdk_screen_is_composited(screen));
}

void GtkWindowServer::compositingChanged(bool compositing) {
    if (compositing == compositing_) return;
    compositing_ = compositing;
    log(compositing ? "Plovtern compositing manager: started, pets blend with the desktop"
                    : "Plovtern compositing manager: stopped, pets are cut to their pixels and screen effects are "
                      "skipped");
    for (GtkPanel* panel : panels_) panel->updateBoundingShape();
}

std::unique_ptr<Panel> GtkWindowServer::makePanel(const PanelConfiguration& configuration) {
    return std::make_unique<GtkPanel>(shared_from_this(), configuration);
}

void GtkWindowServer::panelCreated(GtkPanel* panel) { panels_.push_back(panel); }

void GtkWindowServer::panelDestroyed(GtkPanel* panel) {
    std::erase(panels_, panel);
    if (lastPress_ && lastPress_->windowNumber == panel->windowNumber()) lastPress_.reset();
}

void GtkWindowServer::panelBecameKey(GtkPanel* panel) {
    for (GtkPanel* other : panels_) other->setKey(other == panel);
}

std::int64_t GtkWindowServer::countPress(std::uint64_t windowNumber, PointerEventType type, Point location,
                                         double time) {
    gint intervalMs = 400, distance = 5;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &intervalMs, "gtk-double-click-distance",
                 &distance, nullptr);
    std::int64_t count = 1;
    if (lastPress_ && lastPress_->windowNumber == windowNumber && lastPress_->type == type &&
        time - lastPress_->time <= intervalMs / 1000.0 &&
        std::hypot(location.x - lastPress_->location.x, location.y - lastPress_->location.y) <= distance)
        count = lastPress_->count + 1;
    lastPress_ = Press{windowNumber, type, location, time, count};
    return count;
}

void GtkWindowServer::cursorRectEntered(const Cursor& cursor) {
    if (const auto cursors = cursors_.lock()) cursors->set(cursor);
}

GdkCursor* GtkWindowServer::currentGdkCursor() const {
    const auto cursors = cursors_.lock();
    return cursors ? cursors->gdkCursorFor(cursors->current()) : nullptr;
}

void GtkWindowServer::applyCursorToPanels(GdkCursor* cursor) {
    for (GtkPanel* panel : panels_)
        if (GdkWindow* window = gtk_widget_get_window(panel->widget())) gdk_window_set_cursor(window, cursor);
}

std::optional<Screen> GtkWindowServer::primaryScreen() const { return screens_->primaryScreen(); }

std::optional<Screen> GtkWindowServer::screenOf(const Rect& frame) const {
    std::optional<Screen> best;
    double bestArea = 0;
    for (const Screen& screen : screens_->screens()) {
        const double w = std::min(frame.maxX(), screen.frame.maxX()) - std::max(frame.minX(), screen.frame.minX());
        const double h = std::min(frame.maxY(), screen.frame.maxY()) - std::max(frame.minY(), screen.frame.minY());
        if (w <= 0 || h <= 0 || w * h <= bestArea) continue;
        bestArea = w * h;
        best = screen;
    }
    return best;
}

}  // namespace plovtern::gtk
