/*
 * Keeps the state that all panels share: whether the screen is composited, whether another
 * client's full-screen window has the focus, the last press and the cursor. X property events pass
 * through two GDK filters that only schedule an idle callback; the callback reads the focused
 * window again and then lets each panel follow. A change of compositing reaches the panels
 * directly from GDK's signal. Panels register and unregister themselves through raw pointers, so
 * panels_ must hold only live ones. The signal handler, filters and idle source all carry a raw
 * pointer to the server, and the destructor withdraws them.
 */
#include "platform/gtk/GtkWindowServer.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "platform/Log.hpp"
#include "platform/gtk/GtkCursors.hpp"
#include "platform/gtk/GtkPanel.hpp"
#include "platform/gtk/GtkScreens.hpp"
#include "platform/gtk/X11Properties.hpp"

namespace plovtern::gtk {

std::shared_ptr<GtkWindowServer> GtkWindowServer::make(std::shared_ptr<GtkDisplayConnection> connection,
                                                       std::shared_ptr<async::Executor> mainExecutor) {
    // makePanel calls shared_from_this, which works only on an object owned by a shared_ptr; hence
    // this factory and the Private tag on the constructor.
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
    Display* xdisplay = connection_->xdisplay();
    // The atoms are interned before the filters are installed and the first read is made, since
    // both compare against them.
    activeWindowAtom_ = XInternAtom(xdisplay, "_NET_ACTIVE_WINDOW", False);
    stackingAtom_ = XInternAtom(xdisplay, "_NET_CLIENT_LIST_STACKING", False);
    stateAtom_ = XInternAtom(xdisplay, "_NET_WM_STATE", False);
    fullScreenStateAtom_ = XInternAtom(xdisplay, "_NET_WM_STATE_FULLSCREEN", False);
    // Without this selection the X server would not report the root's property changes, and
    // filterRootEvent would have nothing to react to.
    connection_->selectRootPropertyChanges();
    root_ = gdk_screen_get_root_window(screen_);
    gdk_window_add_filter(root_, filterRootEvent, this);
    // A null window installs the filter for all events, which is why it has to check the window
    // itself.
    gdk_window_add_filter(nullptr, filterFocusedWindowEvent, this);
    // No property change announces a window that already had the focus, so the first state is read
    // here. It also sets focusedWindow_, which the filter above compares with.
    focusedWindowFullScreen_ = readFocusedWindowFullScreen();
}

GtkWindowServer::~GtkWindowServer() {
    if (compositedHandler_) g_signal_handler_disconnect(screen_, compositedHandler_);
    // GDK finds a filter by function and data together, so both must match what the constructor
    // passed.
    gdk_window_remove_filter(root_, filterRootEvent, this);
    gdk_window_remove_filter(nullptr, filterFocusedWindowEvent, this);
    // A look still waiting in the main loop would otherwise run on a destroyed server.
    if (pendingStackingChange_) g_source_remove(pendingStackingChange_);
}

// Only observes: GDK_FILTER_CONTINUE leaves the event to GDK and to other filters, such as the
// workspace's on the same root window.
GdkFilterReturn GtkWindowServer::filterRootEvent(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWindowServer*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    // A window manager moves the focus, and restacks for a window going into full screen or out of it, with a few
    // property changes in a row: one look after them.
    if (event->type == PropertyNotify &&
        (event->xproperty.atom == self->activeWindowAtom_ || event->xproperty.atom == self->stackingAtom_)) {
        self->scheduleFocusedWindowCheck();
    }
    return GDK_FILTER_CONTINUE;
}

GdkFilterReturn GtkWindowServer::filterFocusedWindowEvent(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWindowServer*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    // A window manager may restack for a window going into full screen before it writes the window's state.
    if (event->type == PropertyNotify && event->xproperty.window == self->focusedWindow_ &&
        self->focusedWindow_ != None && event->xproperty.atom == self->stateAtom_) {
        self->scheduleFocusedWindowCheck();
    }
    return GDK_FILTER_CONTINUE;
}

void GtkWindowServer::scheduleFocusedWindowCheck() {
    // A nonzero id means a look is already waiting. Three property changes in one burst thus cause
    // one read, made once the main loop is idle.
    if (!pendingStackingChange_) pendingStackingChange_ = g_idle_add(deliverStackingChange, this);
}

gboolean GtkWindowServer::deliverStackingChange(gpointer data) {
    auto* self = static_cast<GtkWindowServer*>(data);
    // Cleared before the work starts, because returning G_SOURCE_REMOVE ends this source. A change
    // noticed during the look can then schedule another, and the destructor won't remove a source
    // that is gone.
    self->pendingStackingChange_ = 0;
    self->focusedWindowMayHaveChanged();
    return G_SOURCE_REMOVE;
}

void GtkWindowServer::focusedWindowMayHaveChanged() {
    focusedWindowFullScreen_ = readFocusedWindowFullScreen();
    // A copy: a panel handed back to the window manager may make GTK run other handlers meanwhile.
    const std::vector<GtkPanel*> panels = panels_;
    for (GtkPanel* panel : panels) {
        // A handler run by an earlier panel may have destroyed this one. Only the pointer is
        // compared before use; panelDestroyed has taken a dead panel out of panels_.
        if (std::find(panels_.begin(), panels_.end(), panel) != panels_.end()) panel->followFullScreenLayer();
    }
}

// Also updates focusedWindow_, the window whose state changes filterFocusedWindowEvent listens
// for. False covers no focus, a window of ours, and a window whose state can't be read.
bool GtkWindowServer::readFocusedWindowFullScreen() {
    Display* xdisplay = connection_->xdisplay();
    const auto active = readLongs(xdisplay, connection_->rootWindow(), activeWindowAtom_);
    const ::Window window = active && !active->empty() ? ::Window(active->front()) : None;
    GdkDisplay* display = connection_->display();
    // Ours never count (GDK also keeps wrappers of other clients' windows it was handed: those are foreign).
    GdkWindow* known = window == None ? nullptr : gdk_x11_window_lookup_for_display(display, window);
    if (window == None || (known && gdk_window_get_window_type(known) != GDK_WINDOW_FOREIGN)) {
        // With None here, the filter ignores state changes of the window that had the focus
        // before.
        focusedWindow_ = None;
        return false;
    }
    // Another client's may be gone by the time it is read.
    gdk_x11_display_error_trap_push(display);
    // Its state changes are heard from now on (asked each time: a number may come back as another client's
    // window). The selection is added to what others of ours (the workspace) may have selected, and left in
    // place: taking it back could take it from them.
    XWindowAttributes attributes;
    // XSelectInput replaces this client's whole mask on the window, so the bits already selected
    // are passed along. Selecting before the state is read means that a change in between still
    // brings an event.
    if (XGetWindowAttributes(xdisplay, window, &attributes) && !(attributes.your_event_mask & PropertyChangeMask))
        XSelectInput(xdisplay, window, attributes.your_event_mask | PropertyChangeMask);
    focusedWindow_ = window;
    const auto state = readLongs(xdisplay, window, stateAtom_);
    gdk_x11_display_error_trap_pop_ignored(display);
    return state && std::find(state->begin(), state->end(), fullScreenStateAtom_) != state->end();
}

void GtkWindowServer::onCompositedChanged(GdkScreen* screen, gpointer self) {
    static_cast<GtkWindowServer*>(self)->compositingChanged(gdk_screen_is_composited(screen));
}

void GtkWindowServer::compositingChanged(bool compositing) {
    // A signal that brings no real change neither logs nor makes the panels rebuild their shapes.
    if (compositing == compositing_) return;
    compositing_ = compositing;
    log(compositing ? "Plovtern compositing manager: started, pets blend with the desktop"
                    : "Plovtern compositing manager: stopped, pets are cut to their pixels and screen effects are "
                      "skipped");
    // compositing_ is already set, so a panel asking isCompositing() now gets the new answer.
    for (GtkPanel* panel : panels_) panel->updateBoundingShape();
}

std::unique_ptr<Panel> GtkWindowServer::makePanel(const PanelConfiguration& configuration) {
    return std::make_unique<GtkPanel>(shared_from_this(), configuration);
}

void GtkWindowServer::panelCreated(GtkPanel* panel) { panels_.push_back(panel); }

// Must run before the panel's memory goes, as its window number is read here. Forgetting its last
// press keeps a later window with the same number from continuing the click count.
void GtkWindowServer::panelDestroyed(GtkPanel* panel) {
    std::erase(panels_, panel);
    if (lastPress_ && lastPress_->windowNumber == panel->windowNumber()) lastPress_.reset();
}

// Visits all registered panels, so that one gets true and the others false; at most one is left
// key.
void GtkWindowServer::panelBecameKey(GtkPanel* panel) {
    for (GtkPanel* other : panels_) other->setKey(other == panel);
}

// Returns 1 for a single press, 2 for a double, and counts on from there. A press continues the
// count only with the same window and type, and close enough in time and place to the press before
// it.
std::int64_t GtkWindowServer::countPress(std::uint64_t windowNumber, PointerEventType type, Point location,
                                         double time) {
    gint intervalMs = 400, distance = 5;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &intervalMs, "gtk-double-click-distance",
                 &distance, nullptr);
    std::int64_t count = 1;
    // Each press is measured against the previous one, not the first. With 400 ms, presses at
    // 10.0, 10.3 and 10.6 s on one spot count 1, 2 and 3, though the last comes 600 ms after the
    // first. The setting is in milliseconds, the times in seconds.
    if (lastPress_ && lastPress_->windowNumber == windowNumber && lastPress_->type == type &&
        time - lastPress_->time <= intervalMs / 1000.0 &&
        std::hypot(location.x - lastPress_->location.x, location.y - lastPress_->location.y) <= distance)
        count = lastPress_->count + 1;
    lastPress_ = Press{windowNumber, type, location, time, count};
    return count;
}

void GtkWindowServer::cursorRectEntered(const Cursor& cursor) {
    // cursors_ is weak: the server doesn't keep the cursors alive, and once they are gone the
    // request is dropped.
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

// Gives nullopt when the frame overlaps no screen, and the first listed screen when two overlaps
// are equal.
std::optional<Screen> GtkWindowServer::screenOf(const Rect& frame) const {
    std::optional<Screen> best;
    double bestArea = 0;
    for (const Screen& screen : screens_->screens()) {
        // The overlap runs from the larger left edge to the smaller right edge. A frame from x
        // 1800 to 2100 covers 120 points of a screen ending at 1920 and 180 of the one starting
        // there, so at equal heights the second wins.
        const double w = std::min(frame.maxX(), screen.frame.maxX()) - std::max(frame.minX(), screen.frame.minX());
        const double h = std::min(frame.maxY(), screen.frame.maxY()) - std::max(frame.minY(), screen.frame.minY());
        // Both sides are tested on their own, since two negative lengths would multiply to a
        // positive area.
        if (w <= 0 || h <= 0 || w * h <= bestArea) continue;
        bestArea = w * h;
        best = screen;
    }
    return best;
}

}  // namespace plovtern::gtk
