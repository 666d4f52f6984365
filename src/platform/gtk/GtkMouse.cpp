#include "platform/gtk/GtkMouse.hpp"

#include <X11/extensions/scrnsaver.h>

namespace plovtern::gtk {

std::shared_ptr<GtkMouse> GtkMouse::make(std::shared_ptr<GtkDisplayConnection> connection) {
    return std::make_shared<GtkMouse>(std::move(connection));
}

GtkMouse::GtkMouse(std::shared_ptr<GtkDisplayConnection> connection) : connection_(std::move(connection)) {
    int eventBase = 0, errorBase = 0;
    hasScreenSaverExtension_ = XScreenSaverQueryExtension(connection_->xdisplay(), &eventBase, &errorBase);
}

GtkMouse::PointerState GtkMouse::query() const {
    ::Window rootReturn = None, child = None;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned int mask = 0;
    XQueryPointer(connection_->xdisplay(), connection_->rootWindow(), &rootReturn, &child, &rootX, &rootY, &windowX,
                  &windowY, &mask);
    // X speaks device pixels; GDK's geometry, which the conversion expects, is in scaled ones.
    GdkScreen* screen = gdk_display_get_default_screen(connection_->display());
    const double scale = gdk_window_get_scale_factor(gdk_screen_get_root_window(screen));
    return {{rootX / scale, rootY / scale}, mask};
}

Point GtkMouse::location() const { return connection_->screenPointFromRoot(query().rootLocation); }

std::uint32_t GtkMouse::pressedButtons() const {
    const unsigned int mask = query().mask;
    return ((mask & Button1Mask) ? 1u : 0u) | ((mask & Button3Mask) ? 2u : 0u);
}

double GtkMouse::secondsSinceLastInput() const {
    if (hasScreenSaverExtension_) {
        if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
            const Status status = XScreenSaverQueryInfo(connection_->xdisplay(), connection_->rootWindow(), info);
            const double idle = double(info->idle) / 1000.0;
            XFree(info);
            if (status) return idle;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

}  // namespace plovtern::gtk
