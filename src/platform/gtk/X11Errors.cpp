#include "platform/gtk/X11Errors.hpp"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <gdk/gdkx.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/Log.hpp"

// Declared with Xlib's internals (Xlibint.h), whose macros (min, max) must not reach other code.
extern "C" Bool (*XESetWireToError(Display*, int, Bool (*)(Display*, XErrorEvent*, xError*)))(Display*, XErrorEvent*,
                                                                                              xError*);

namespace plovtern::gtk {

namespace {

using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);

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
// What each display we look at did with an error of each number before us (extensions convert theirs there).
std::map<Display*, std::array<WireToError, 256>>& previousConversions() {
    static std::map<Display*, std::array<WireToError, 256>> conversions;
    return conversions;
}
// The kinds already logged: error code, request, minor request.
std::set<std::tuple<int, int, int>>& loggedKinds() {
    static std::set<std::tuple<int, int, int>> kinds;
    return kinds;
}
// RENDER's first error number, or -1 where the server has no RENDER.
std::atomic<int> renderErrorBase{-1};

// An error that says only that the resource a request named is gone: another client destroyed the window, and
// with it what was drawn into it.
bool resourceGone(const XErrorEvent& error) {
    if (error.error_code == BadWindow || error.error_code == BadDrawable || error.error_code == BadPixmap) return true;
    const int render = renderErrorBase.load();
    return render >= 0 && error.error_code == render + 1;  // BadPicture
}

// Xlib asks this of every error on the display before any error handler sees it; false drops the error. GDK sets
// the process's one error handler anew each time one of its traps is pushed, so a handler of ours would not stay
// in front of it: this hook of the display's does. Called with the display locked: no request may be sent.
Bool takeError(Display* display, XErrorEvent* error, xError* wire) {
    WireToError previous = nullptr;
    bool kept = false;
    {
        std::lock_guard lock(errorStateMutex());
        if (ownConnections().contains(display)) return False;
        kept = keptDisplays().contains(display);
        if (const auto found = previousConversions().find(display); found != previousConversions().end())
            previous = found->second[error->error_code];
    }
    if (previous && !previous(display, error, wire)) return False;
    // Then on to GDK's handler: its traps take the errors their callers wait for, and its outermost the rest.
    if (!kept || resourceGone(*error)) return True;
    {
        std::lock_guard lock(errorStateMutex());
        if (!loggedKinds().emplace(error->error_code, error->request_code, error->minor_code).second) return True;
    }
    char text[128] = {};
    XGetErrorText(display, error->error_code, text, sizeof text - 1);
    log("Plovtern X server error: " + std::string(text) + " (request " + std::to_string(error->request_code) + "." +
        std::to_string(error->minor_code) + "); later ones of this kind are not logged");
    return True;
}

void takeErrorsOf(Display* display) {
    std::array<WireToError, 256> previous{};
    for (int code = 1; code < 256; ++code) previous[code] = XESetWireToError(display, code, takeError);
    std::lock_guard lock(errorStateMutex());
    previousConversions().insert_or_assign(display, previous);
}

// ---- A connection lost for good ----

// How long the save after a lost connection may take: a file that never answers must not keep the process.
constexpr int lostConnectionSaveSeconds = 5;

std::atomic<XIOErrorHandler> previousIOHandler{nullptr};
std::atomic<Display*> endingConnection{nullptr};
std::atomic<std::thread::id> mainThread{};

// Main thread only.
std::function<void()>& saveOnLostConnection() {
    static std::function<void()> save;
    return save;
}

// Called by Xlib once the I/O error handler returned: the thread goes on, and the connection's calls fail at once
// from then on, sending nothing.
void goOnWithoutTheConnection(Display*, void*) {}

// The display's name: Xlib's errno says nothing reliable here (a closed connection often leaves EAGAIN behind).
std::string nameOf(Display* display) { return DisplayString(display) ? DisplayString(display) : "?"; }

// Main thread. Xlib's own handlers end with exit or _exit at once; ours saves first. Not exit(): the static
// objects it destroys are still in use on other threads, and GDK's state on a lost connection is no longer whole.
[[noreturn]] void saveAndEnd(const std::string& displayName) {
    log("Plovtern lost the connection to the X server (" + displayName + "); saving and quitting");
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(lostConnectionSaveSeconds));
        log("Plovtern saving after the lost connection unfinished after " + std::to_string(lostConnectionSaveSeconds) +
            " seconds; quitting without the rest");
        std::fflush(nullptr);
        std::_Exit(1);
    }).detach();
    if (const auto save = std::exchange(saveOnLostConnection(), nullptr)) {
        try {
            save();
        } catch (const std::exception& error) {
            log("Plovtern saving after the lost connection failed: " + std::string(error.what()));
        } catch (...) {
            log("Plovtern saving after the lost connection failed");
        }
    }
    log("Plovtern quit");
    std::fflush(nullptr);
    std::_Exit(1);
}

gboolean saveAndEndOnTheMainThread(gpointer displayName) { saveAndEnd(*static_cast<std::string*>(displayName)); }

// Inside the Xlib call that found the loss, with Xlib's global lock held: nothing here may call Xlib.
int handleIOError(Display* display) {
    {
        std::lock_guard lock(errorStateMutex());
        if (ownConnections().contains(display)) return 0;
    }
    const std::string name = nameOf(display);
    if (std::this_thread::get_id() == mainThread.load()) saveAndEnd(name);
    if (display == endingConnection.load()) {
        // Another thread found it first and goes on; the main thread saves at its next turn.
        g_main_context_invoke(nullptr, saveAndEndOnTheMainThread, new std::string(name));
        return 0;
    }
    // Another library's own connection, on a thread of its: as before.
    if (const XIOErrorHandler previous = previousIOHandler.load()) return previous(display);
    return 0;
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
    takeErrorsOf(xdisplay);
    // The outermost trap, never popped: GDK gives an error to the innermost trap that covers it, so this one
    // takes only the errors nobody waits for, which GDK would otherwise end the process for.
    gdk_x11_display_error_trap_push(display);
}

void ignoreAllErrorsOn(Display* display) {
    {
        std::lock_guard lock(errorStateMutex());
        if (!ownConnections().insert(display).second) return;
    }
    // Losing it ends nothing either: whoever uses it gets no answers.
    XSetIOErrorExitHandler(display, goOnWithoutTheConnection, nullptr);
    takeErrorsOf(display);
}

void stopIgnoringErrorsOn(Display* display) {
    std::lock_guard lock(errorStateMutex());
    ownConnections().erase(display);
    previousConversions().erase(display);
}

void endTheProcessOnLostConnection(GdkDisplay* display) {
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    mainThread = std::this_thread::get_id();
    endingConnection = xdisplay;
    // Should another thread find the loss, it goes on while the main thread saves.
    XSetIOErrorExitHandler(xdisplay, goOnWithoutTheConnection, nullptr);
    static std::once_flag installed;
    std::call_once(installed, [] { previousIOHandler = XSetIOErrorHandler(handleIOError); });
}

void setSaveOnLostConnection(std::function<void()> save) { saveOnLostConnection() = std::move(save); }

}  // namespace plovtern::gtk
