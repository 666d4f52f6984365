#include "WindowManagerSession.hpp"

#include <X11/Xatom.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "XvfbSession.hpp"
#include "support/Patience.hpp"

namespace plovtern::testing {

namespace {

// Polls `done` every 10 ms for up to 10 s (as patientSeconds scales them): the window manager is another process,
// with no loop of ours to pump.
template <typename Done>
bool waitForWindowManager(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + patientDuration(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<Atom> rootPropertyNames(Display* display) {
    int count = 0;
    Atom* names = XListProperties(display, DefaultRootWindow(display), &count);
    std::vector<Atom> result(names, names + count);
    if (names) XFree(names);
    std::sort(result.begin(), result.end());
    return result;
}

bool listsWindow(Display* display, Atom property, ::Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 4096, False, XA_WINDOW, &type, &format,
                           &count, &remaining, &data) != Success)
        return false;
    bool listed = false;
    if (data && format == 32) {
        const auto* windows = reinterpret_cast<const long*>(data);
        listed = std::find(windows, windows + count, long(window)) != windows + count;
    }
    if (data) XFree(data);
    return listed;
}

void sendToRoot(Display* display, ::Window window, const char* type, const std::vector<long>& data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, type, False);
    event.xclient.format = 32;
    for (std::size_t i = 0; i < data.size() && i < 5; ++i) event.xclient.data.l[i] = data[i];
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
}

}  // namespace

WindowManagerSession::WindowManagerSession() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("the test cannot open its X display");
    rootPropertiesBefore_ = rootPropertyNames(display_);
    // The system's configuration, not whatever the user running the tests keeps in their home.
    std::vector<std::string> arguments{"openbox", "--config-file", "/etc/xdg/openbox/rc.xml"};
    const int pid = spawnQuietly(arguments);
    if (pid < 0) {
        whyNot_ = "openbox cannot be started (not installed?)";
        return;
    }
    pid_ = pid;
    const Atom selection = XInternAtom(display_, "WM_S0", False);
    const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    const bool announced = waitForWindowManager([&] {
        if (XGetSelectionOwner(display_, selection) == None) return false;
        const auto names = rootPropertyNames(display_);
        return std::binary_search(names.begin(), names.end(), check);
    });
    // It announces itself before its start has ended, and drops what it was asked until then: a window mapped
    // then stays unmanaged. One of our own, asked again until it is framed and then let go, says that it
    // manages what comes.
    const bool managing = announced && [&] {
        const ::Window root = DefaultRootWindow(display_);
        const ::Window probe = XCreateSimpleWindow(display_, root, 0, 0, 16, 16, 0, 0, 0);
        int polls = 0;
        const bool framed = waitForWindowManager([&] {
            if (polls++ % 20 == 0) {
                XUnmapWindow(display_, probe);
                XMapWindow(display_, probe);
                XSync(display_, False);
            }
            ::Window rootReturn = None, parent = None, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display_, probe, &rootReturn, &parent, &children, &count)) return false;
            if (children) XFree(children);
            return parent != root;
        });
        XDestroyWindow(display_, probe);
        XSync(display_, False);
        const Atom clientList = XInternAtom(display_, "_NET_CLIENT_LIST", False);
        return framed && waitForWindowManager([&] { return !listsWindow(display_, clientList, probe); });
    }();
    if (!managing) {
        whyNot_ = announced ? "openbox does not manage the windows mapped" : "openbox did not take over the screen";
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

WindowManagerSession::~WindowManagerSession() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        const Atom selection = XInternAtom(display_, "WM_S0", False);
        waitForWindowManager([&] { return XGetSelectionOwner(display_, selection) == None; });
        for (const Atom name : rootPropertyNames(display_)) {
            if (!std::binary_search(rootPropertiesBefore_.begin(), rootPropertiesBefore_.end(), name))
                XDeleteProperty(display_, DefaultRootWindow(display_), name);
        }
        XSync(display_, False);
    }
    XCloseDisplay(display_);
}

void requestActivation(Display* display, ::Window window) {
    // Source 2: a pager, which window managers obey without second thoughts about focus stealing.
    sendToRoot(display, window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, None});
}

void requestFullScreen(Display* display, ::Window window, bool fullScreen) {
    // Action 1 adds the state, 0 removes it; source 1: the window's own application.
    sendToRoot(display, window, "_NET_WM_STATE",
               {fullScreen ? 1 : 0, long(XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False)), 0, 1});
}

}  // namespace plovtern::testing
