/*
 * Acts on the X server over a connection of its own, so the code under test meets these windows,
 * properties and input as another client's. Each method that changes something ends in a sync, so
 * the server has processed the request before the test goes on. Names of properties set on the
 * root are collected on the way and used by the destructor.
 */
#include "X11TestClient.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <glib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace plovtern::testing {

X11TestClient::X11TestClient() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("the test cannot open its X display");
}

X11TestClient::~X11TestClient() {
    // The root window outlives this connection, so its properties must be deleted by hand, while
    // windows go with the connection. A name recorded twice does no harm: deleting an absent
    // property is no error.
    for (const std::string& property : rootProperties_) XDeleteProperty(display_, root(), atom(property.c_str()));
    XCloseDisplay(display_);
}

::Window X11TestClient::createWindow(const Rect& topLeft, bool map) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = WhitePixel(display_, DefaultScreen(display_));
    const ::Window window = XCreateWindow(display_, root(), int(topLeft.minX()), int(topLeft.minY()),
                                          unsigned(topLeft.size.width), unsigned(topLeft.size.height), 0,
                                          CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
    if (map) XMapWindow(display_, window);
    sync();
    return window;
}

void X11TestClient::setLongs(::Window window, const char* property, const char* type, const std::vector<long>& values) {
    if (window == root()) rootProperties_.emplace_back(property);
    // Format 32 means an array of C long to Xlib, even where long has 64 bits; the count is in
    // elements, not bytes.
    XChangeProperty(display_, window, atom(property), atom(type), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), int(values.size()));
    sync();
}

void X11TestClient::setAtoms(::Window window, const char* property, const std::vector<const char*>& names) {
    std::vector<long> atoms;
    for (const char* name : names) atoms.push_back(long(atom(name)));
    // Going through setLongs also records a root property for removal.
    setLongs(window, property, "ATOM", atoms);
}

void X11TestClient::setText(::Window window, const char* property, const char* type, const std::string& text) {
    if (window == root()) rootProperties_.emplace_back(property);
    XChangeProperty(display_, window, atom(property), atom(type), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    sync();
}

void X11TestClient::deleteProperty(::Window window, const char* property) {
    XDeleteProperty(display_, window, atom(property));
    sync();
}

void X11TestClient::movePointer(int rootX, int rootY) {
    // The last argument is a delay in milliseconds; CurrentTime is 0, so the event comes at once.
    XTestFakeMotionEvent(display_, DefaultScreen(display_), rootX, rootY, CurrentTime);
    sync();
}

void X11TestClient::button(unsigned int button, bool pressed) {
    // The press lands wherever the pointer is, so call movePointer first.
    XTestFakeButtonEvent(display_, button, pressed ? True : False, CurrentTime);
    sync();
}

}  // namespace plovtern::testing
