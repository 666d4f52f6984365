// Release updates as the delegate puts them to work: the start-up check, and the check and download that the
// control panel asks for. The services come from the context; their statuses and download steps go to the
// control panel.
#include "app/MacAppDelegate.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "updates/ReleaseUpdateInstallExecutor.hpp"
#include "updates/SystemReleaseUpdatePackageOpener.hpp"

namespace plovtern {

namespace {

// The callbacks reach the main executor by address: a coordinator that keeps them must not keep the executor
// that runs its own work. The control panel is the one there is when a status comes: the start-up check begins
// before the panel is built.
async::Task<void> emitReleaseStatusChanged(std::function<std::shared_ptr<ControlPanelWindowControlling>()> currentPanel,
                                           async::Executor* main) {
    co_await async::switchTo(*main);
    if (const auto panel = currentPanel()) {
        panel->emit("shell.changed", JSONValue(JSONValue::Object{{"source", JSONValue("release_status")}}));
    }
}

async::Task<void> forwardReleaseDownloadProgress(std::weak_ptr<ControlPanelWindowControlling> weakPanel,
                                                 async::Executor* main, ReleaseUpdateDownloadProgress progress) {
    co_await async::switchTo(*main);
    if (const auto panel = weakPanel.lock()) panel->notifyReleaseDownloadProgress(progress);
}

// The start-up check's task: it holds only the services it was given, not the delegate.
async::Task<void> runStartupUpdateCheck(std::shared_ptr<CompletedReleaseUpdateReconciling> reconciler,
                                        std::shared_ptr<StartupUpdateCheckCoordinating> coordinator) {
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        if (reconciler) {
            const bool reconciled = co_await reconciler->reconcile();
            if (reconciled) {
                log("Plovtern completed update reconciled");
                co_return;
            }
        }
        (void)co_await coordinator->performCheck(true);
        co_return;
    } catch (const async::TaskCancelled&) {
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // A service may turn a cancellation into an error of its own: the task's own state decides.
    if (!cancelled) {
        try {
            co_await async::checkCancellation();
        } catch (const async::TaskCancelled&) {
            cancelled = true;
        }
    }
    if (cancelled) {
        log("Plovtern update check cancelled");
    } else {
        log("Plovtern update check failed: " + failureDescription(failure));
    }
}

// The start-up plan: on the background executor, so a large package is never hashed on the main one. A plan
// or no record says nothing; a cancellation is no failure.
async::Task<void> logInstallPlanFailure(ReleaseUpdateInstallPlanner planner,
                                        std::shared_ptr<async::Executor> background) {
    std::exception_ptr failure;
    try {
        auto planning = planner.planPendingInstall(*background);
        (void)co_await std::move(planning);
    } catch (const async::TaskCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) log("Plovtern pending update install plan failed: " + failureDescription(failure));
}

}  // namespace

std::shared_ptr<ReleaseUpdateInstalling> MacAppDelegate::makeReleaseUpdateInstaller(
    const std::optional<std::filesystem::path>& updatesDirectory, const DesktopPolicyProvider& policyProvider) const {
    if (!updatesDirectory) return nullptr;
    ReleaseUpdateInstallPlanner planner{PendingReleaseUpdateStore::make(*updatesDirectory, policyProvider)};
    auto opener = std::make_shared<SystemReleaseUpdatePackageOpener>(context.window.desktop.workspace,
                                                                     context.window.mainExecutor);
    return std::make_shared<ReleaseUpdateInstallExecutor>(std::move(planner), std::move(opener), context.background);
}

async::Task<void> MacAppDelegate::logPendingReleaseInstallPlan(
    const std::optional<std::filesystem::path>& releasesDirectory) {
    if (!releasesDirectory) return {};
    ReleaseUpdateInstallPlanner planner{PendingReleaseUpdateStore::make(*releasesDirectory, desktopPolicyProvider)};
    return logInstallPlanFailure(std::move(planner), context.background);
}

ReleaseUpdateServices::StatusReported MacAppDelegate::releaseStatusReportedHandler() const {
    std::function<std::shared_ptr<ControlPanelWindowControlling>()> currentPanel = [weak = weak_from_this()] {
        const auto self = weak.lock();
        return self ? self->controlPanelWindowController : nullptr;
    };
    return [currentPanel, main = context.window.mainExecutor.get()] {
        return emitReleaseStatusChanged(currentPanel, main);
    };
}

void MacAppDelegate::startUpdateCheck(const std::shared_ptr<RuntimeHostAPIClient>& checkAPIClient,
                                      const std::optional<std::filesystem::path>& releasesDirectory) {
    if (startupUpdateTask.valid()) std::exchange(startupUpdateTask, {}).cancel();
    const auto& services = context.releaseUpdates;
    // Without the update services there is nothing to check; the control panel says so when asked.
    if (!services.available()) return;

    std::shared_ptr<CompletedReleaseUpdateReconciling> reconciler;
    if (releasesDirectory && services.makeReconciler) {
        reconciler = services.makeReconciler(checkAPIClient, *releasesDirectory, desktopPolicyProvider,
                                             releaseStatusReportedHandler());
    }
    // The releases directory lets the check report "ready" for a verified package already waiting there.
    auto coordinator = services.makeCheckCoordinator(checkAPIClient, releasesDirectory, desktopPolicyProvider,
                                                     releaseStatusReportedHandler());
    startupUpdateCheckCoordinator = coordinator;
    if (!coordinator) return;
    startupUpdateTask = async::spawn(*context.window.mainExecutor,
                                     runStartupUpdateCheck(std::move(reconciler), std::move(coordinator)));
}

async::Task<DesktopReleaseStatus> MacAppDelegate::checkForReleaseUpdate(
    std::shared_ptr<RuntimeHostAPIClient> checkAPIClient, std::optional<std::filesystem::path> releasesDirectory) {
    const auto self = shared_from_this();
    const auto& services = context.releaseUpdates;
    std::shared_ptr<StartupUpdateCheckCoordinating> coordinator;
    if (services.available()) {
        coordinator = services.makeCheckCoordinator(checkAPIClient, releasesDirectory, desktopPolicyProvider,
                                                    releaseStatusReportedHandler());
    }
    if (!coordinator) throw DesktopBridgeFailure("release_check_unavailable", "Release update check is unavailable");
    auto status = co_await coordinator->performCheck(true);
    co_await async::switchTo(*context.window.mainExecutor);
    co_return status;
}

async::Task<DesktopReleaseStatus> MacAppDelegate::downloadReleaseUpdate(
    std::shared_ptr<RuntimeHostAPIClient> downloadAPIClient, std::optional<std::filesystem::path> releasesDirectory) {
    const auto self = shared_from_this();
    const auto& services = context.releaseUpdates;
    std::shared_ptr<StartupUpdateCheckCoordinating> coordinator;
    if (releasesDirectory && services.available()) {
        coordinator = services.makeCheckCoordinator(downloadAPIClient, releasesDirectory, desktopPolicyProvider,
                                                    releaseStatusReportedHandler());
    }
    if (!coordinator) {
        throw DesktopBridgeFailure("release_check_unavailable", "Release update download is unavailable");
    }
    const std::weak_ptr<ControlPanelWindowControlling> weakPanel = controlPanelWindowController;
    StartupUpdateCheckCoordinating::ProgressHandler onProgress =
        [weakPanel, main = context.window.mainExecutor.get()](ReleaseUpdateDownloadProgress progress) {
            return forwardReleaseDownloadProgress(weakPanel, main, std::move(progress));
        };
    auto status = co_await coordinator->downloadOnDemand(std::move(onProgress));
    co_await async::switchTo(*context.window.mainExecutor);
    co_return status;
}

}  // namespace plovtern
