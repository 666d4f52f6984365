#pragma once

// Xlib has one error handler per process, GDK's; ours is a hook of each display's that Xlib asks first.
//
// The X server reports an error for a request asynchronously, long after the call that sent it. A request on a
// window that another client has just destroyed (`xdotool windowclose`) fails however careful the caller was:
// it was sent before the window's end reached us. GDK ends the process on any error outside one of its traps;
// here such errors on GDK's display are taken, and only errors on a resource that is gone pass silently: any other
// kind is logged, once per kind, since it means a request of ours was wrong.

#include <functional>

typedef struct _XDisplay Display;
typedef struct _GdkDisplay GdkDisplay;

namespace plovtern::gtk {

// From now on, an X error on `display` that no trap of GDK's is waiting for no longer ends the process. Traps
// pushed later still receive their errors, innermost first.
void keepErrorsFromEndingTheProcess(GdkDisplay* display);

// Every error on a connection of our own (not GDK's) is ignored while it is adopted: whoever uses it checks its
// results itself.
void ignoreAllErrorsOn(Display* display);
void stopIgnoringErrorsOn(Display* display);

// Losing a connection for good: the X server went away, or another client had ours killed (`xkill`). Xlib ends the
// process then (GDK's handler, with status 1) and nothing is saved. From this call on, the loss of `display`'s
// connection, or of any but our own, is logged instead, what `setSaveOnLostConnection` names is saved, and the
// process ends with status 1: no clean quit. One of our own connections lost leaves its user with a connection that
// answers nothing. Call it on the main thread, which is where the save runs.
void endTheProcessOnLostConnection(GdkDisplay* display);
// What is saved then: it runs on the main thread, inside the Xlib call that found the loss, so it must send nothing
// to the X server; a save not done within a few seconds is given up. Replaces the one before; empty saves nothing.
// Main thread.
void setSaveOnLostConnection(std::function<void()> save);

}  // namespace plovtern::gtk
