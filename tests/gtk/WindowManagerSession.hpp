#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace plovtern::testing {

// A window manager (openbox) on the test's X server while this lives: it manages, focuses and puts into full
// screen what other clients map, as on a person's desktop. Started, it owns WM_S0 and has announced itself on
// the root; stopped, the root properties it added are taken away again, so later tests find the server as it was.
class WindowManagerSession {
public:
    WindowManagerSession();  // on $DISPLAY
    ~WindowManagerSession();
    WindowManagerSession(const WindowManagerSession&) = delete;
    WindowManagerSession& operator=(const WindowManagerSession&) = delete;

    // False, with `whyNot`, when openbox is not installed or did not take over the screen.
    bool running() const { return pid_ > 0; }
    const std::string& whyNot() const { return whyNot_; }

private:
    Display* display_;
    int pid_ = -1;
    std::string whyNot_;
    std::vector<Atom> rootPropertiesBefore_;
};

// What another application asks of the window manager through the root, as EWMH has it: `window` made active
// (as a pager asks), put into full screen or out of it (as a player's button or F11 asks).
void requestActivation(Display* display, ::Window window);
void requestFullScreen(Display* display, ::Window window, bool fullScreen);

}  // namespace plovtern::testing
