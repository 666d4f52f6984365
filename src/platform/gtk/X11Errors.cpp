#include "platform/gtk/X11Errors.hpp"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <gdk/gdkx.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "platform/Log.hpp"

namespace plovtern::gtk {

namespace {

std::mutex& errorStateMutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<Display*>& ownConnections() {
    static std::set<Display*> displays;
    return displays;
}
std::set<Display*>& keptDisplays() {
    static std::set<Display*> displays;
    return displays;
}
// The kinds already logged: error code, request, minor request.
std::set<std::tuple<int, int, int>>& loggedKinds() {
    static std::set<std::tuple<int, int, int>> kinds;
    return kinds;
}
// RENDER's first error number, or -1 where the server has no RENDER.
std::atomic<int> renderErrorBase{-1};
std::atomic<XErrorHandler> previousHandler{nullptr};

// An error that says only that the resource a request named is gone: another client destroyed the window, and
// with it what was drawn into it.
bool resourceGone(const XErrorEvent& error) {
    if (error.error_code == BadWindow || error.error_code == BadDrawable || error.error_code == BadPixmap) return true;
    const int render = renderErrorBase.load();
    return render >= 0 && error.error_code == render + 1;  // BadPicture
}

int handleXError(Display* display, XErrorEvent* error) {
    bool kept = false;
    {
        std::lock_guard lock(errorStateMutex());
        if (ownConnections().contains(display)) return 0;
        kept = keptDisplays().contains(display);
    }
    // GDK first: its traps take the errors their callers wait for.
    if (const XErrorHandler previous = previousHandler.load()) previous(display, error);
    if (!kept || resourceGone(*error)) return 0;
    {
        std::lock_guard lock(errorStateMutex());
        if (!loggedKinds().emplace(error->error_code, error->request_code, error->minor_code).second) return 0;
    }
    // Only what Xlib knows locally: no request may be sent from here.
    char text[128] = {};
    XGetErrorText(display, error->error_code, text, sizeof text - 1);
    log("Plovtern X server error: " + std::string(text) + " (request " + std::to_string(error->request_code) + "." +
        std::to_string(error->minor_code) + "); later ones of this kind are not logged");
    return 0;
}

void installOnce() {
    static std::once_flag installed;
    std::call_once(installed, [] { previousHandler = XSetErrorHandler(handleXError); });
}

}  // namespace

void keepErrorsFromEndingTheProcess(GdkDisplay* display) {
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    {
        std::lock_guard lock(errorStateMutex());
        if (!keptDisplays().insert(xdisplay).second) return;
    }
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(xdisplay, "RENDER", &opcode, &event, &error)) renderErrorBase = error;
    installOnce();
    // The outermost trap, never popped: GDK gives an error to the innermost trap that covers it, so this one
    // takes only the errors nobody waits for, which GDK would otherwise end the process for.
    gdk_x11_display_error_trap_push(display);
}

void ignoreAllErrorsOn(Display* display) {
    installOnce();
    std::lock_guard lock(errorStateMutex());
    ownConnections().insert(display);
}

void stopIgnoringErrorsOn(Display* display) {
    std::lock_guard lock(errorStateMutex());
    ownConnections().erase(display);
}

}  // namespace plovtern::gtk
