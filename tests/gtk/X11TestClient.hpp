#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <string>
#include <vector>

#include "GtkTesting.hpp"
#include "platform/Geometry.hpp"

namespace plovtern::testing {

// A plain X client of the test's own, as another application (or a window manager) would be: it makes
// windows, sets properties and sends XTest input. Closing it destroys its windows and removes the root
// properties it set, so tests leave the shared X server as they found it.
class X11TestClient {
public:
    X11TestClient();  // $DISPLAY
    ~X11TestClient();
    X11TestClient(const X11TestClient&) = delete;
    X11TestClient& operator=(const X11TestClient&) = delete;

    Display* display() const { return display_; }
    ::Window root() const { return DefaultRootWindow(display_); }
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    // A top-level window at a top-left root rectangle, mapped unless told otherwise.
    ::Window createWindow(const Rect& topLeft, bool map = true);
    void setLongs(::Window window, const char* property, const char* type, const std::vector<long>& values);
    void setAtoms(::Window window, const char* property, const std::vector<const char*>& names);
    void setText(::Window window, const char* property, const char* type, const std::string& text);
    void deleteProperty(::Window window, const char* property);
    void sync() const { XSync(display_, False); }

    // XTest input at root coordinates.
    void movePointer(int rootX, int rootY);
    void button(unsigned int button, bool pressed);

private:
    Display* display_;
    std::vector<std::string> rootProperties_;
};

}  // namespace plovtern::testing
