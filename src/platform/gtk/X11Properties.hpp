#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plovtern::gtk {

// Reading EWMH and ICCCM window properties on any Xlib connection (GDK's or a private one). Each
// returns nullopt when the property is absent, of another format, or the window is gone (the caller
// keeps X errors from ending the process).

// A 32-bit property (CARDINAL, WINDOW, ATOM lists).
std::optional<std::vector<unsigned long>> readLongs(Display* display, ::Window window, Atom property);
// An 8-bit property's bytes, as they are.
std::optional<std::string> readBytes(Display* display, ::Window window, Atom property, Atom* typeOut = nullptr);

// _NET_WM_NAME (UTF-8), else WM_NAME (Latin-1 turned into UTF-8; other encodings through Xlib).
std::optional<std::string> windowTitle(Display* display, ::Window window);
// The class half of WM_CLASS ("Firefox" of "Navigator\0Firefox\0").
std::optional<std::string> windowClassName(Display* display, ::Window window);
// _NET_WM_PID; 0 when the window does not say.
std::int32_t windowProcessId(Display* display, ::Window window);
// The command name the kernel keeps for a process (/proc/<pid>/comm); nullopt when it cannot be read.
std::optional<std::string> processName(std::int32_t processId);

}  // namespace plovtern::gtk
