/*
 * Picks the cursor to display and hands it to the window server for its panels. Replacing, saving
 * and restoring a cursor all change the current value first and then go through show(), which
 * finds or makes the matching GdkCursor in a cache that lasts as long as this object. The window
 * server is held weakly, so once it is gone the stack still changes but nothing is displayed.
 */
#include "platform/gtk/GtkCursors.hpp"

#include <cairo.h>

#include <cmath>

#include "platform/CairoImage.hpp"
#include "platform/gtk/GtkWindowServer.hpp"

namespace plovtern::gtk {

namespace {

const char* cursorName(SystemCursor cursor) {
    switch (cursor) {
        case SystemCursor::arrow:
            return "default";
        case SystemCursor::pointingHand:
            return "pointer";
        case SystemCursor::closedHand:
            return "grabbing";
        case SystemCursor::openHand:
            return "grab";
    }
    return "default";
}

GdkCursor* imageCursor(GdkDisplay* display, const CursorImage& cursorImage) {
    if (!cursorImage.image) return nullptr;
    cairo_surface_t* surface = cairoSurfaceFromBitmap(*cursorImage.image);
    if (!surface) return nullptr;
    // The surface's device scale makes its points the cursor's; the hot spot is in points.
    const double scale = cursorImage.scale > 0 ? cursorImage.scale : 1;
    // A 64-pixel-wide image at scale 2 makes a cursor 32 points wide; a scale of zero or less
    // counts as 1.
    cairo_surface_set_device_scale(surface, scale, scale);
    GdkCursor* cursor = gdk_cursor_new_from_surface(display, surface, cursorImage.hotSpot.x, cursorImage.hotSpot.y);
    cairo_surface_destroy(surface);
    return cursor;
}

}  // namespace

std::shared_ptr<GtkCursors> GtkCursors::make(std::shared_ptr<GtkDisplayConnection> connection,
                                             std::shared_ptr<GtkWindowServer> windowServer) {
    // Copied, not moved, because the server is still needed below to be told of its cursors.
    auto cursors = std::make_shared<GtkCursors>(Private{}, std::move(connection), windowServer);
    if (windowServer) windowServer->cursors_ = cursors;
    return cursors;
}

GtkCursors::GtkCursors(Private, std::shared_ptr<GtkDisplayConnection> connection,
                       std::shared_ptr<GtkWindowServer> windowServer)
    : connection_(std::move(connection)), windowServer_(windowServer) {}

GtkCursors::~GtkCursors() {
    for (auto& [cursor, gdkCursor] : cache_)
        if (gdkCursor) g_object_unref(gdkCursor);
}

GdkCursor* GtkCursors::gdkCursorFor(const Cursor& cursor) {
    for (const auto& [known, gdkCursor] : cache_)
        if (known == cursor) return gdkCursor;
    GdkCursor* made = cursor.image ? imageCursor(connection_->display(), *cursor.image)
                                   : gdk_cursor_new_from_name(connection_->display(), cursorName(cursor.system));
    // A null result is kept too, so a cursor that could not be made is not tried again. The cache
    // keeps the reference; callers only borrow the pointer.
    cache_.emplace_back(cursor, made);
    return made;
}

void GtkCursors::show() {
    if (const auto server = windowServer_.lock()) server->applyCursorToPanels(gdkCursorFor(current_));
}

void GtkCursors::set(const Cursor& cursor) {
    if (cursor == current_) return;
    current_ = cursor;
    show();
}

void GtkCursors::push(const Cursor& cursor) {
    // Saved even when the new cursor equals the current one, so that each push has its pop. From
    // arrow, push(openHand), set(closedHand), pop() ends at arrow: set never touches the saved
    // ones.
    saved_.push_back(current_);
    current_ = cursor;
    show();
}

void GtkCursors::pop() {
    if (saved_.empty()) return;
    current_ = saved_.back();
    saved_.pop_back();
    show();
}

}  // namespace plovtern::gtk
