/*
 * Answers a query for the visible windows of an X display by reading window properties and
 * geometry afresh each time. onScreenWindows holds the mutex for the whole query: it opens the
 * connection if needed, reads the monitor layout, lists the windows front to back, then describes
 * them one by one and leaves out those that don't qualify. Only the connection, its atoms and the
 * note that a failure was logged outlive a query. The atoms and the monitor list must be ready
 * before a window is described, as its state and its converted bounds depend on them.
 */
#include "platform/gtk/GtkWindowList.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "platform/Log.hpp"
#include "platform/gtk/X11Errors.hpp"
#include "platform/gtk/X11Properties.hpp"

namespace plovtern::gtk {

namespace {

bool contains(const std::vector<unsigned long>& items, Atom atom) {
    return std::find(items.begin(), items.end(), atom) != items.end();
}

}  // namespace

std::shared_ptr<GtkWindowList> GtkWindowList::make(std::string displayName) {
    return std::make_shared<GtkWindowList>(std::move(displayName));
}

// The connection opens lazily, so a list that was never queried has nothing to close.
GtkWindowList::~GtkWindowList() {
    std::lock_guard lock(mutex_);
    if (!display_) return;
    XCloseDisplay(display_);
    // Closing still syncs with the server and may receive late errors, so they stay ignored until
    // the connection is gone.
    stopIgnoringErrorsOn(display_);
}

// Once opened, the connection and its atoms are reused by later queries until the destructor runs.
// After a failure display_ stays null, so the next query tries again.
bool GtkWindowList::openLocked() const {
    if (display_) return true;
    display_ = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (!display_) {
        // Asked again on every query; said once.
        if (!openFailureLogged_) log("Plovtern desktop backend: the window list cannot open display " + displayName_);
        openFailureLogged_ = true;
        return false;
    }
    ignoreAllErrorsOn(display_);
    const char* names[] = {"_NET_CLIENT_LIST_STACKING",   "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_STATE",
                           "_NET_WM_STATE_ABOVE",         "_NET_WM_STATE_FULLSCREEN",
                           "_NET_WM_WINDOW_OPACITY"};
    Atom atoms[7];
    // One round trip fetches all seven. False creates names the server doesn't know yet, so the
    // numbers stay valid for a window manager that starts later.
    XInternAtoms(display_, const_cast<char**>(names), 7, False, atoms);
    // Filled by position: the names above and the fields of Atoms must keep the same order.
    atoms_ = {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6]};
    return true;
}

// Returns at least one placement, which lets describeLocked call displays.front() unchecked. The
// front one is the primary monitor, or the first listed when none is marked primary.
std::vector<DisplayPlacement> GtkWindowList::displaysLocked() const {
    const ::Window root = DefaultRootWindow(display_);
    std::vector<Rect> monitors;  // top-left, the primary first
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // XRRGetMonitors needs RandR 1.5 on the server; with less, the whole default screen counts as
    // one monitor.
    if (XRRQueryExtension(display_, &eventBase, &errorBase) && XRRQueryVersion(display_, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        if (XRRMonitorInfo* infos = XRRGetMonitors(display_, root, True, &count)) {
            for (int i = 0; i < count; ++i) {
                const Rect bounds{double(infos[i].x), double(infos[i].y), double(infos[i].width),
                                  double(infos[i].height)};
                if (infos[i].primary)
                    monitors.insert(monitors.begin(), bounds);
                else
                    monitors.push_back(bounds);
            }
            XRRFreeMonitors(infos);
        }
    }
    if (monitors.empty())
        monitors.push_back({0, 0, double(DisplayWidth(display_, DefaultScreen(display_))),
                            double(DisplayHeight(display_, DefaultScreen(display_)))});
    // Screen points: origin at the lower left of the primary monitor, y up.
    const Rect& primary = monitors.front();
    std::vector<DisplayPlacement> placements;
    // Example: with a 1920x1080 primary at 0,0 and a 1280x1024 monitor at 1920,0, the second gets
    // the frame origin 1920,56, because 1080 - 1024 = 56. Its top-left bounds are kept beside the
    // frame for the full-screen comparison.
    for (const Rect& bounds : monitors)
        placements.push_back(
            {{bounds.minX() - primary.minX(), primary.maxY() - bounds.maxY(), bounds.size.width, bounds.size.height},
             bounds});
    return placements;
}

std::vector<::Window> GtkWindowList::frontToBackLocked() const {
    const ::Window root = DefaultRootWindow(display_);
    std::vector<::Window> windows;
    // A property that is present but empty gives an empty list; the window tree is asked only when
    // the property can't be read.
    if (const auto stacking = readLongs(display_, root, atoms_.clientListStacking)) {
        windows.assign(stacking->begin(), stacking->end());
    } else {
        ::Window rootReturn = None, parent = None;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, root, &rootReturn, &parent, &children, &count) && children) {
            windows.assign(children, children + count);
            XFree(children);
        }
    }
    // Both lists run bottom to top.
    std::reverse(windows.begin(), windows.end());
    return windows;
}

// Gives nullopt for a window that should not be listed or that vanished before its geometry was
// read. Properties missing later only leave their fields at a fallback.
std::optional<WindowInfo> GtkWindowList::describeLocked(::Window window,
                                                        const std::vector<DisplayPlacement>& displays) const {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
    // IsViewable also requires the ancestors to be mapped. InputOnly windows draw nothing, so
    // there is nothing on screen to report.
    if (attributes.map_state != IsViewable || attributes.c_class == InputOnly) return std::nullopt;
    const auto types = readLongs(display_, window, atoms_.windowType);
    if (types && contains(*types, atoms_.windowTypeDesktop)) return std::nullopt;
    int rootX = 0, rootY = 0;
    ::Window child = None;
    // attributes.x and y are relative to the parent, often a window manager's frame, so the
    // client's own origin is translated to the root instead.
    if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &rootX, &rootY, &child))
        return std::nullopt;
    const Rect topLeft{double(rootX), double(rootY), double(attributes.width), double(attributes.height)};

    WindowInfo info;
    info.windowNumber = window;
    info.bounds = screenRectFromTopLeftGlobal(topLeft, displays, displays.front().frame);
    info.ownerProcessId = windowProcessId(display_, window);
    if (auto name = processName(info.ownerProcessId))
        info.ownerName = std::move(*name);
    else
        info.ownerName = windowClassName(display_, window).value_or("");
    info.title = windowTitle(display_, window);
    const auto state = readLongs(display_, window, atoms_.state);
    // 3 is our floating level: keep-above windows sit with the pets.
    info.layer = state && contains(*state, atoms_.stateAbove) ? 3 : 0;
    // Compositing clients publish their opacity as a fraction of 0xffffffff; without it a window is opaque.
    if (const auto opacity = readLongs(display_, window, atoms_.opacity); opacity && !opacity->empty())
        info.alpha = static_cast<double>(opacity->front() & 0xffffffffUL) / 4294967295.0;
    // Without a state property, a window counts as full screen when its bounds equal those of one
    // monitor exactly.
    if (state)
        info.fullscreen = contains(*state, atoms_.stateFullscreen);
    else
        info.fullscreen = std::any_of(displays.begin(), displays.end(),
                                      [&](const DisplayPlacement& d) { return d.topLeftBounds == topLeft; });
    return info;
}

// nullopt means the display can't be opened, while an empty vector means that no window qualified.
// The monitors are read once, so the whole result is converted against one layout.
std::optional<std::vector<WindowInfo>> GtkWindowList::onScreenWindows() const {
    std::lock_guard lock(mutex_);
    if (!openLocked()) return std::nullopt;
    const std::vector<DisplayPlacement> displays = displaysLocked();
    std::vector<WindowInfo> result;
    for (const ::Window window : frontToBackLocked())
        if (auto info = describeLocked(window, displays)) result.push_back(std::move(*info));
    return result;
}

}  // namespace plovtern::gtk
