/*
 * Puts together the desktop the application runs on: one main executor, the desktop services that
 * depend on it, and the hooks that drive the loop. makeDesktopBackend takes the choice from
 * chooseDesktopBackend, tries the GTK backend if that was asked for, and falls back to the
 * in-memory one when no display opens. The GTK path opens its display connection first, because
 * the services made after it are built on that connection, on the window server or on the window
 * list. The loop hooks share ownership of the executor, so they stay valid as long as the backend
 * or a copy of a hook lives.
 */
#include "platform/gtk/DesktopBackends.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/Bundle.hpp"
#include "platform/Log.hpp"
#include "platform/async/MainLoop.hpp"
#include "platform/gtk/GLibMainExecutor.hpp"
#include "platform/gtk/GtkAccessibility.hpp"
#include "platform/gtk/GtkApplicationMenu.hpp"
#include "platform/gtk/GtkCursors.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkMouse.hpp"
#include "platform/gtk/GtkOpenPanel.hpp"
#include "platform/gtk/GtkScreens.hpp"
#include "platform/gtk/GtkWebView.hpp"
#include "platform/gtk/GtkWindowList.hpp"
#include "platform/gtk/GtkWindowServer.hpp"
#include "platform/gtk/GtkWorkspace.hpp"
#include "platform/gtk/X11Errors.hpp"
#include "platform/headless/HeadlessDesktop.hpp"

namespace plovtern {

namespace {

// The display GTK should open: nullopt for its default ($DISPLAY of the process), so that GTK's
// windows and the connection share one GdkDisplay.
std::optional<std::string> requestedDisplay(const Environment& environment) {
    // An unset or empty name means the default. With DISPLAY ":0" in the process, an environment
    // that says ":0" also gives nullopt, while ":1" is returned as a display to open by name.
    const auto named = environment.value("DISPLAY");
    if (!named || named->empty()) return std::nullopt;
    const char* process = std::getenv("DISPLAY");
    if (process && *named == process) return std::nullopt;
    return named;
}

// The application's own icon: the image its bundle's Info.plist names (CFBundleIconFile, a PNG in Resources).
std::optional<std::filesystem::path> applicationIconFile() {
    const auto bundle = Bundle::main();
    if (!bundle) return std::nullopt;
    const auto name = bundle->infoString("CFBundleIconFile");
    if (!name) return std::nullopt;
    // Only a bare name gets the png extension: "Icon" is looked up as a png, "Icon.png" as it
    // stands.
    return bundle->urlForResource(*name, std::filesystem::path(*name).has_extension() ? "" : "png");
}

// Answers nullopt when the display does not open, before any service is made, so the caller can
// still start another backend.
std::optional<DesktopBackend> makeGtkDesktopBackend(const Environment& environment) {
    const auto connection = gtk::GtkDisplayConnection::open(requestedDisplay(environment));
    if (!connection) return std::nullopt;
    auto loop = std::make_shared<gtk::GLibMainExecutor>();

    DesktopBackend backend;
    backend.kind = DesktopBackendKind::gtk;
    backend.mainExecutor = loop;
    const auto windowServer = gtk::GtkWindowServer::make(connection, loop);
    backend.desktop.windowServer = windowServer;
    backend.desktop.cursors = gtk::GtkCursors::make(connection, windowServer);
    backend.desktop.screens = gtk::GtkScreens::make(connection);
    backend.desktop.mouse = gtk::GtkMouse::make(connection);
    // The name comes from the opened display, not from the environment, so the window list reads
    // the display GTK uses even when requestedDisplay left the choice to GTK.
    const auto windowList = gtk::GtkWindowList::make(gdk_display_get_name(connection->display()));
    backend.desktop.windowList = windowList;
    backend.desktop.accessibility = std::make_shared<gtk::GtkAccessibility>(windowList);
    backend.desktop.workspace = gtk::GtkWorkspace::make(connection);
    const auto applicationMenu = gtk::GtkApplicationMenu::make(environment, applicationIconFile());
    backend.desktop.applicationMenu = applicationMenu;
    backend.desktop.webViews = std::make_shared<gtk::GtkWebViews>(connection, applicationMenu);
    backend.desktop.openPanel = std::make_shared<gtk::GtkOpenPanel>();
    backend.runUntil = [loop](const std::function<bool()>& done) { loop->runUntil(done); };
    backend.runPending = [loop] { return loop->runPending(); };
    backend.quit = [loop] { loop->quit(); };
    backend.setSaveOnLostDesktop = [](std::function<void()> save) { gtk::setSaveOnLostConnection(std::move(save)); };
    return backend;
}

}  // namespace

DesktopBackend makeHeadlessDesktopBackend() {
    auto loop = std::make_shared<async::MainLoop>();
    auto desktop = HeadlessDesktop::make(loop);
    // The second rectangle is what the bar leaves free: it starts at y 25 and is 875 high, and 25
    // + 875 = 900 reaches the top edge.
    desktop->addScreen({{0, 0}, {1440, 900}}, {{0, 25}, {1440, 875}}, 1);

    // setSaveOnLostDesktop keeps its default, which drops the callback: there is no display server
    // to lose here.
    DesktopBackend backend;
    backend.kind = DesktopBackendKind::headless;
    backend.mainExecutor = loop;
    backend.desktop = desktop->bundle();
    backend.headlessDesktop = desktop;
    backend.runUntil = [loop](const std::function<bool()>& done) { loop->runUntil(done); };
    backend.runPending = [loop] { return loop->runPending(); };
    backend.quit = [loop] { loop->quit(); };
    return backend;
}

DesktopBackend makeDesktopBackend(const Environment& environment) {
    const DesktopBackendChoice choice = chooseDesktopBackend(environment);
    if (choice.kind == DesktopBackendKind::gtk) {
        // The connection allows GDK's X11 backend only, which is what a Wayland session needs:
        // XWayland serves the panels. Child processes keep the session's own GDK_BACKEND.
        if (auto backend = makeGtkDesktopBackend(environment)) {
            log(choice.forceX11 ? "Plovtern desktop backend: gtk (X11 through XWayland)"
                                : "Plovtern desktop backend: gtk");
            // The move takes the backend out of the optional; returning *backend alone would copy
            // it.
            return std::move(*backend);
        }
        log("Plovtern desktop backend: headless (the gtk backend found no X display to open)");
        return makeHeadlessDesktopBackend();
    }
    log("Plovtern desktop backend: headless");
    return makeHeadlessDesktopBackend();
}

}  // namespace plovtern
