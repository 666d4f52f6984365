#pragma once

#include <memory>
#include <string_view>

#include "platform/desktop/Menu.hpp"
#include "platform/gtk/DesktopBackends.hpp"

namespace plovtern {

class MacAppDelegate;

enum class ApplicationActivationPolicy { regular, accessory, prohibited };

// The shared application object: it owns the desktop backend and its main loop, tells its delegate when
// launching finished and asks it before quitting. Main thread only, except terminateFromAnyThread.
class Application {
public:
    explicit Application(DesktopBackend backend);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    const DesktopBackend& backend() const { return backend_; }
    // Held weakly, as the delegate of an application is; the program keeps it alive.
    void setDelegate(const std::shared_ptr<MacAppDelegate>& delegate);
    // There is no Dock here to show or hide the application in: the tray icon is its presence under every
    // policy, so the choice is taken and changes nothing.
    void setActivationPolicy(ApplicationActivationPolicy) {}
    // There is no Dock or menu bar to bring forward here: pets are always-visible panels.
    void activate(bool ignoringOtherApps);

    // Tells the delegate that launching finished, then runs the main loop until the application terminates.
    // Answers 0.
    int run();
    // A quit request: the delegate saves and stops what it must, then the main loop ends. Later requests,
    // while the delegate still cleans up, change nothing.
    void terminate();
    // The same, from any thread (a signal watcher): posted to the main loop.
    void terminateFromAnyThread();
    bool isTerminated() const { return terminated_; }

    // The menu the desktop shows for the application (its tray icon); it replaces the one before. Items with
    // no action of their own send their command through sendAction.
    void setMainMenu(std::shared_ptr<const Menu> menu);
    std::shared_ptr<const Menu> mainMenu() const { return mainMenu_; }
    // A command nobody targeted: "terminate:" quits (asking the delegate), the editing commands go to the
    // focused widget of the active window. False when nothing took it.
    bool sendAction(std::string_view command);

private:
    void finishTermination();

    DesktopBackend backend_;
    std::weak_ptr<MacAppDelegate> delegate_;
    bool terminated_ = false;
    std::shared_ptr<const Menu> mainMenu_;
};

}  // namespace plovtern
