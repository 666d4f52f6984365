#include "platform/gtk/GtkMouse.hpp"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/scrnsaver.h>

#include <vector>

namespace plovtern::gtk {

namespace {

bool isRawPointerInput(const XEvent& event, int opcode) {
    if (event.type != GenericEvent || event.xcookie.extension != opcode) return false;
    const int type = event.xcookie.evtype;
    return type == XI_RawMotion || type == XI_RawButtonPress || type == XI_RawButtonRelease;
}

// Adds raw pointer input to what this connection hears from the root, keeping what GDK selected there.
// Returns XInput's major opcode, or -1 when the server does not give raw input to this client (GDK
// negotiates XInput 2 when the server has it; without that the selection fails and is trapped).
int selectRawPointerInput(GdkDisplay* display, Display* xdisplay, ::Window root) {
    int opcode = 0, firstEvent = 0, firstError = 0;
    if (!XQueryExtension(xdisplay, "XInputExtension", &opcode, &firstEvent, &firstError)) return -1;
    gdk_x11_display_error_trap_push(display);
    std::vector<unsigned char> bits(XIMaskLen(XI_LASTEVENT), 0);
    int count = 0;
    if (XIEventMask* selected = XIGetSelectedEvents(xdisplay, root, &count)) {
        for (int i = 0; i < count; ++i) {
            if (selected[i].deviceid != XIAllDevices) continue;
            for (int b = 0; b < selected[i].mask_len && b < int(bits.size()); ++b) bits[b] = selected[i].mask[b];
        }
        XFree(selected);
    }
    XISetMask(bits.data(), XI_RawMotion);
    XISetMask(bits.data(), XI_RawButtonPress);
    XISetMask(bits.data(), XI_RawButtonRelease);
    XIEventMask mask{XIAllDevices, int(bits.size()), bits.data()};
    XISelectEvents(xdisplay, root, &mask, 1);
    return gdk_x11_display_error_trap_pop(display) == 0 ? opcode : -1;
}

}  // namespace

std::shared_ptr<GtkMouse> GtkMouse::make(std::shared_ptr<GtkDisplayConnection> connection) {
    return std::make_shared<GtkMouse>(std::move(connection));
}

GtkMouse::GtkMouse(std::shared_ptr<GtkDisplayConnection> connection) : connection_(std::move(connection)) {
    int eventBase = 0, errorBase = 0;
    hasScreenSaverExtension_ = XScreenSaverQueryExtension(connection_->xdisplay(), &eventBase, &errorBase);
    rawInputOpcode_ = selectRawPointerInput(connection_->display(), connection_->xdisplay(), connection_->rootWindow());
    if (rawInputOpcode_ >= 0) gdk_window_add_filter(nullptr, filterEvent, this);
}

GtkMouse::~GtkMouse() {
    if (rawInputOpcode_ >= 0) gdk_window_remove_filter(nullptr, filterEvent, this);
}

GdkFilterReturn GtkMouse::filterEvent(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    auto& mouse = *static_cast<GtkMouse*>(self);
    if (isRawPointerInput(*static_cast<XEvent*>(xevent), mouse.rawInputOpcode_)) mouse.keptAt_.reset();
    return GDK_FILTER_CONTINUE;
}

// Input the server has already sent but GDK has not handled yet: read what the socket holds (no round
// trip) and look through Xlib's queue, leaving every event where it is for GDK.
bool GtkMouse::rawPointerInputQueued() const {
    struct Scan {
        int opcode;
        bool found = false;
    } scan{rawInputOpcode_};
    XEvent unused;
    XCheckIfEvent(
        connection_->xdisplay(), &unused,
        [](Display*, XEvent* event, XPointer argument) -> Bool {
            auto& scan = *reinterpret_cast<Scan*>(argument);
            if (isRawPointerInput(*event, scan.opcode)) scan.found = true;
            return False;
        },
        reinterpret_cast<XPointer>(&scan));
    return scan.found;
}

const GtkMouse::PointerState& GtkMouse::current() const {
    const auto now = std::chrono::steady_clock::now();
    if (keptAt_ && now - *keptAt_ < maximumPointerAge && !rawPointerInputQueued()) return kept_;
    ::Window rootReturn = None, child = None;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned int mask = 0;
    XQueryPointer(connection_->xdisplay(), connection_->rootWindow(), &rootReturn, &child, &rootX, &rootY, &windowX,
                  &windowY, &mask);
    // X speaks device pixels; GDK's geometry, which the conversion expects, is in scaled ones.
    GdkScreen* screen = gdk_display_get_default_screen(connection_->display());
    const double scale = gdk_window_get_scale_factor(gdk_screen_get_root_window(screen));
    kept_ = {{rootX / scale, rootY / scale}, mask};
    // Input that arrives while the answer is on its way reaches the filter or the queue afterwards and
    // drops it again.
    if (rawInputOpcode_ >= 0) keptAt_ = now;
    return kept_;
}

Point GtkMouse::location() const { return connection_->screenPointFromRoot(current().rootLocation); }

std::uint32_t GtkMouse::pressedButtons() const {
    const unsigned int mask = current().mask;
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
