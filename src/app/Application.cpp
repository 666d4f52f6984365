/*
 * Runs the main loop, reports launch and quit requests to the delegate, and routes menu commands.
 * run posts the launch notice and loops until terminated_ is set; terminate asks the delegate
 * first and hands it finishTermination as the call that sets the flag. A menu item without its own
 * action goes through sendAction, which handles quitting itself and passes editing commands to the
 * backend's menu.
 */
#include "app/Application.hpp"

#include <string>
#include <utility>

#include "app/MacAppDelegate.hpp"

namespace plovtern {

namespace {

// Gives every item that has a command and no action of its own an action sending that command.
void bindCommands(std::vector<MenuItem>& items, const std::function<void(const std::string&)>& send) {
    for (MenuItem& item : items) {
        // The action keeps its own copies of send and the command, so it does not depend on the
        // item staying in place.
        if (!item.action && !item.command.empty()) item.action = [send, command = item.command] { send(command); };
        bindCommands(item.submenu, send);
    }
}

}  // namespace

Application::Application(DesktopBackend backend) : backend_(std::move(backend)) {}

// The shown menu's actions point at this object.
Application::~Application() {
    if (mainMenu_ && backend_.desktop.applicationMenu) backend_.desktop.applicationMenu->setMainMenu(nullptr);
}

void Application::setMainMenu(std::shared_ptr<const Menu> menu) {
    if (menu) {
        // The menu handed in is const and may be shared, so the actions are bound on a copy.
        auto bound = std::make_shared<Menu>(*menu);
        bindCommands(bound->items, [this](const std::string& command) { (void)sendAction(command); });
        menu = std::move(bound);
    }
    mainMenu_ = menu;
    if (backend_.desktop.applicationMenu) backend_.desktop.applicationMenu->setMainMenu(std::move(menu));
}

bool Application::sendAction(std::string_view command) {
    if (command == "terminate:") {
        terminate();
        return true;
    }
    const auto editCommand = editCommandFromMenuCommand(command);
    if (!editCommand || !backend_.desktop.applicationMenu) return false;
    return backend_.desktop.applicationMenu->sendEditCommand(*editCommand);
}

void Application::setDelegate(const std::shared_ptr<MacAppDelegate>& delegate) { delegate_ = delegate; }

void Application::activate(bool) {}

int Application::run() {
    backend_.mainExecutor->post([this] {
        if (const auto delegate = delegate_.lock()) delegate->applicationDidFinishLaunching(this);
    });
    backend_.runUntil([this] { return terminated_; });
    return 0;
}

void Application::terminate() {
    if (terminated_) return;
    const auto delegate = delegate_.lock();
    // With no delegate left to ask, termination finishes at once.
    if (!delegate) {
        finishTermination();
        return;
    }
    (void)delegate->applicationShouldTerminate([this] { finishTermination(); });
}

void Application::terminateFromAnyThread() {
    backend_.mainExecutor->post([this] { terminate(); });
}

void Application::finishTermination() {
    // The flag goes first so that the condition run waits for already holds when quit is called.
    terminated_ = true;
    backend_.quit();
}

}  // namespace plovtern
