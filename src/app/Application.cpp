#include "app/Application.hpp"

#include <utility>

#include "app/MacAppDelegate.hpp"

namespace plovtern {

Application::Application(DesktopBackend backend) : backend_(std::move(backend)) {}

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
    terminated_ = true;
    backend_.quit();
}

}  // namespace plovtern
