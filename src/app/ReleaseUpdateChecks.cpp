// Release updates as the application puts them to work: the start-up check, and the check and download that the
// control panel asks for. Their statuses and download steps go to the control panel.
#include "app/ReleaseUpdateChecks.hpp"

#include <utility>

#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "updates/ReleaseUpdateInstallExecutor.hpp"
#include "updates/SystemReleaseUpdatePackageOpener.hpp"

namespace plovtern {

namespace {

// The callbacks reach the main executor by address: a coordinator that keeps them must not keep the executor
// that runs its own work. The control panel is the one there is when a status comes: the start-up check begins
// before the panel is built.
async::Task<void> emitReleaseStatusChanged(ReleaseUpdateChecks::CurrentControlPanel currentPanel,
                                           async::Executor* main) {
    co_await async::switchTo(*main);
    if (const auto panel = currentPanel ? currentPanel() : nullptr) {
        panel->emit("shell.changed", JSONValue(JSONValue::Object{{"source", JSONValue("release_status")}}));
    }
}

async::Task<void> forwardReleaseDownloadProgress(std::weak_ptr<ControlPanelWindowControlling> weakPanel,
                                                 async::Executor* main, ReleaseUpdateDownloadProgress progress) {
    co_await async::switchTo(*main);
    if (const auto panel = weakPanel.lock()) panel->notifyReleaseDownloadProgress(progress);
}

async::Task<void> reconcileOrCheck(std::shared_ptr<CompletedReleaseUpdateReconciling> reconciler,
                                   std::shared_ptr<StartupUpdateCheckCoordinating> coordinator) {
    if (reconciler) {
        const bool reconciled = co_await reconciler->reconcile();
        if (reconciled) {
            log("Plovtern completed update reconciled");
            co_return;
        }
    }
    (void)co_await coordinator->performCheck(true);
}

// The start-up check's task: it holds only the services it was given, not its owner.
async::Task<void> runStartupUpdateCheck(std::shared_ptr<CompletedReleaseUpdateReconciling> reconciler,
                                        std::shared_ptr<StartupUpdateCheckCoordinating> coordinator) {
    const auto outcome =
        co_await async::untilCancelled(async::attempt(reconcileOrCheck(std::move(reconciler), std::move(coordinator))));
    if (outcome && !outcome->failure) co_return;
    bool cancelled = !outcome;
    // A service may turn a cancellation into an error of its own: the task's own state decides.
    if (!cancelled) cancelled = !co_await async::untilCancelled(async::checkCancellation());
    if (cancelled) {
        log("Plovtern update check cancelled");
    } else {
        log("Plovtern update check failed: " + failureDescription(outcome->failure));
    }
}

// The start-up plan: on the background executor, so a large package is never hashed on the main one. A plan
// or no record says nothing; a cancellation is no failure.
async::Task<void> logInstallPlanFailure(ReleaseUpdateInstallPlanner planner,
                                        std::shared_ptr<async::Executor> background) {
    const auto outcome = co_await async::attempt(planner.planPendingInstall(*background));
    if (outcome.failure) log("Plovtern pending update install plan failed: " + failureDescription(outcome.failure));
}

}  // namespace

std::shared_ptr<ReleaseUpdateChecks> ReleaseUpdateChecks::make(ReleaseUpdateServices services,
                                                               const DesktopPolicyProvider& policyProvider,
                                                               std::shared_ptr<async::Executor> mainExecutor,
                                                               std::shared_ptr<async::Executor> background,
                                                               std::shared_ptr<Workspace> workspace,
                                                               CurrentControlPanel currentControlPanel) {
    return std::shared_ptr<ReleaseUpdateChecks>(
        new ReleaseUpdateChecks(std::move(services), policyProvider, std::move(mainExecutor), std::move(background),
                                std::move(workspace), std::move(currentControlPanel)));
}

ReleaseUpdateChecks::ReleaseUpdateChecks(ReleaseUpdateServices services, const DesktopPolicyProvider& policyProvider,
                                         std::shared_ptr<async::Executor> mainExecutor,
                                         std::shared_ptr<async::Executor> background,
                                         std::shared_ptr<Workspace> workspace, CurrentControlPanel currentControlPanel)
    : services_(std::move(services)),
      policyProvider_(policyProvider),
      mainExecutor_(std::move(mainExecutor)),
      background_(std::move(background)),
      workspace_(std::move(workspace)),
      currentControlPanel_(std::move(currentControlPanel)) {}

std::shared_ptr<ReleaseUpdateInstalling> ReleaseUpdateChecks::makeReleaseUpdateInstaller(
    const std::optional<std::filesystem::path>& updatesDirectory, const DesktopPolicyProvider& policyProvider) const {
    if (!updatesDirectory) return nullptr;
    ReleaseUpdateInstallPlanner planner{PendingReleaseUpdateStore::make(*updatesDirectory, policyProvider)};
    auto opener = std::make_shared<SystemReleaseUpdatePackageOpener>(workspace_, mainExecutor_);
    return std::make_shared<ReleaseUpdateInstallExecutor>(std::move(planner), std::move(opener), background_);
}

async::Task<void> ReleaseUpdateChecks::logPendingReleaseInstallPlan(
    const std::optional<std::filesystem::path>& releasesDirectory) {
    if (!releasesDirectory) return {};
    ReleaseUpdateInstallPlanner planner{PendingReleaseUpdateStore::make(*releasesDirectory, policyProvider_)};
    return logInstallPlanFailure(std::move(planner), background_);
}

ReleaseUpdateServices::StatusReported ReleaseUpdateChecks::releaseStatusReportedHandler() const {
    return [currentPanel = currentControlPanel_, main = mainExecutor_.get()] {
        return emitReleaseStatusChanged(currentPanel, main);
    };
}

void ReleaseUpdateChecks::startUpdateCheck(const std::shared_ptr<RuntimeHostAPIClient>& checkAPIClient,
                                           const std::optional<std::filesystem::path>& releasesDirectory) {
    startupUpdateTask_.cancel();
    // Without the update services there is nothing to check; the control panel says so when asked.
    if (!services_.available()) return;

    std::shared_ptr<CompletedReleaseUpdateReconciling> reconciler;
    if (releasesDirectory && services_.makeReconciler) {
        reconciler = services_.makeReconciler(checkAPIClient, *releasesDirectory, policyProvider_,
                                              releaseStatusReportedHandler());
    }
    // The releases directory lets the check report "ready" for a verified package already waiting there.
    auto coordinator = services_.makeCheckCoordinator(checkAPIClient, releasesDirectory, policyProvider_,
                                                      releaseStatusReportedHandler());
    startupUpdateCheckCoordinator_ = coordinator;
    if (!coordinator) return;
    startupUpdateTask_.replace(*mainExecutor_, runStartupUpdateCheck(std::move(reconciler), std::move(coordinator)));
}

async::Task<DesktopReleaseStatus> ReleaseUpdateChecks::checkForReleaseUpdate(
    std::shared_ptr<RuntimeHostAPIClient> checkAPIClient, std::optional<std::filesystem::path> releasesDirectory) {
    const auto self = shared_from_this();
    std::shared_ptr<StartupUpdateCheckCoordinating> coordinator;
    if (services_.available()) {
        coordinator = services_.makeCheckCoordinator(checkAPIClient, releasesDirectory, policyProvider_,
                                                     releaseStatusReportedHandler());
    }
    if (!coordinator) throw DesktopBridgeFailure("release_check_unavailable", "Release update check is unavailable");
    auto status = co_await coordinator->performCheck(true);
    co_await async::switchTo(*mainExecutor_);
    co_return status;
}

async::Task<DesktopReleaseStatus> ReleaseUpdateChecks::downloadReleaseUpdate(
    std::shared_ptr<RuntimeHostAPIClient> downloadAPIClient, std::optional<std::filesystem::path> releasesDirectory) {
    const auto self = shared_from_this();
    std::shared_ptr<StartupUpdateCheckCoordinating> coordinator;
    if (releasesDirectory && services_.available()) {
        coordinator = services_.makeCheckCoordinator(downloadAPIClient, releasesDirectory, policyProvider_,
                                                     releaseStatusReportedHandler());
    }
    if (!coordinator) {
        throw DesktopBridgeFailure("release_check_unavailable", "Release update download is unavailable");
    }
    const std::weak_ptr<ControlPanelWindowControlling> weakPanel =
        currentControlPanel_ ? currentControlPanel_() : nullptr;
    StartupUpdateCheckCoordinating::ProgressHandler onProgress =
        [weakPanel, main = mainExecutor_.get()](ReleaseUpdateDownloadProgress progress) {
            return forwardReleaseDownloadProgress(weakPanel, main, std::move(progress));
        };
    auto status = co_await coordinator->downloadOnDemand(std::move(onProgress));
    co_await async::switchTo(*mainExecutor_);
    co_return status;
}

}  // namespace plovtern
