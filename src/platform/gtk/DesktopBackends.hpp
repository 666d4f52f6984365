#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/Environment.hpp"
#include "platform/async/Executor.hpp"
#include "platform/desktop/Desktop.hpp"
#include "platform/desktop/DesktopBackendChoice.hpp"

namespace plovtern {

class HeadlessDesktop;

// The desktop the application runs on, with the main executor that serves it: on gtk the GLib
// main loop (GTK's events and our jobs share the main thread), on headless a MainLoop. The loop
// hooks run on the main thread; quit is thread-safe.
struct DesktopBackend {
    DesktopBackendKind kind = DesktopBackendKind::headless;
    std::shared_ptr<async::Executor> mainExecutor;
    Desktop desktop;
    // Only on headless: the in-memory desktop itself, so the shell or a test can drive it.
    std::shared_ptr<HeadlessDesktop> headlessDesktop;

    // Runs the main executor until `done` holds (checked after each job) or quit is called.
    std::function<void(const std::function<bool()>& done)> runUntil;
    // Runs what is ready now without waiting (with gtk, pending GTK events too); answers the jobs run.
    std::function<std::size_t()> runPending;
    std::function<void()> quit;
    // What to save should the desktop be lost for good (gtk: its X server went away or killed our connection),
    // before the process ends with status 1. It runs on the main thread, inside the call that found the loss, and
    // must not use the desktop. Replaces the one before; empty saves nothing. Never runs on headless.
    std::function<void(std::function<void()> save)> setSaveOnLostDesktop = [](std::function<void()>) {};

    void run() const {
        runUntil([] { return false; });
    }
};

// The in-memory desktop the application falls back to: one 1440 x 900 screen at scale 1 with a
// 25-point bar along its bottom edge, as a plain Linux desktop with a panel would have.
DesktopBackend makeHeadlessDesktopBackend();

// Starts the backend the environment asks for (chooseDesktopBackend) and logs which one runs:
// "Plovtern desktop backend: gtk" or "... headless"; a gtk choice whose display does not open falls
// back to headless and says why. GTK opens the process's X display ($DISPLAY) unless the
// environment names another one. Call it on the main thread, once.
DesktopBackend makeDesktopBackend(const Environment& environment);

}  // namespace plovtern
