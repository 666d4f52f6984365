#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/ReleaseUpdateServices.hpp"
#include "controlpanel/ControlPanelWindowControlling.hpp"
#include "platform/async/Async.hpp"
#include "platform/desktop/Workspace.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "runtimehost/RuntimeHostServices.hpp"
#include "updates/ReleaseUpdateInstalling.hpp"

namespace plovtern {

// Release updates as the application puts them to work: the start-up check (one at a time, a new start cancels
// the previous one), and the check and download the control panel asks for. The services come from the launch;
// their statuses and download steps go to the control panel there is when they come. Main executor only.
class ReleaseUpdateChecks : public std::enable_shared_from_this<ReleaseUpdateChecks> {
public:
    using CurrentControlPanel = std::function<std::shared_ptr<ControlPanelWindowControlling>()>;

    // `policyProvider` must outlive the component. `currentControlPanel` answers the control panel of the moment
    // (none: there is none); `workspace` opens a downloaded package.
    static std::shared_ptr<ReleaseUpdateChecks> make(ReleaseUpdateServices services,
                                                     const DesktopPolicyProvider& policyProvider,
                                                     std::shared_ptr<async::Executor> mainExecutor,
                                                     std::shared_ptr<async::Executor> background,
                                                     std::shared_ptr<Workspace> workspace,
                                                     CurrentControlPanel currentControlPanel);
    ReleaseUpdateChecks(const ReleaseUpdateChecks&) = delete;
    ReleaseUpdateChecks& operator=(const ReleaseUpdateChecks&) = delete;

    // Reconciles an update finished since the last run (when the releases directory is known) and, when there
    // was none, checks for a release, in `startupUpdateTask`; a new start cancels the previous one. Returns at
    // once.
    void startUpdateCheck(const std::shared_ptr<RuntimeHostAPIClient>& apiClient,
                          const std::optional<std::filesystem::path>& releaseUpdatesDirectory);
    // A check asked for by the control panel: its final release status ("ready" when a verified package of the
    // release waits in `releaseUpdatesDirectory`). Errors pass through.
    async::Task<DesktopReleaseStatus> checkForReleaseUpdate(
        std::shared_ptr<RuntimeHostAPIClient> apiClient,
        std::optional<std::filesystem::path> releaseUpdatesDirectory = std::nullopt);
    // Downloads the available release and answers its "ready" status; the steps go to the control panel.
    async::Task<DesktopReleaseStatus> downloadReleaseUpdate(
        std::shared_ptr<RuntimeHostAPIClient> apiClient, std::optional<std::filesystem::path> releaseUpdatesDirectory);
    // After each reported release status: "shell.changed" {"source": "release_status"} to the control panel
    // of the moment.
    ReleaseUpdateServices::StatusReported releaseStatusReportedHandler() const;

    // Plans the pending release install once, on the background executor, and logs only a failure. Nothing
    // without a releases directory.
    async::Task<void> logPendingReleaseInstallPlan(const std::optional<std::filesystem::path>& releaseUpdatesDirectory);
    // The install executor the control panel's bridge starts a downloaded release with: nothing without a
    // directory; its planner reads the pending record of that directory and its opener is the workspace's.
    std::shared_ptr<ReleaseUpdateInstalling> makeReleaseUpdateInstaller(
        const std::optional<std::filesystem::path>& updatesDirectory,
        const DesktopPolicyProvider& policyProvider) const;

    // The start-up check running or last run, for a quit to cancel; `forgetStartupUpdateTask` lets it go
    // without cancelling it.
    const async::TaskHandle<void>& startupUpdateTask() const { return startupUpdateTask_.current(); }
    void forgetStartupUpdateTask() { (void)startupUpdateTask_.take(); }
    // The coordinator of the latest start-up check; kept, never read.
    const std::shared_ptr<StartupUpdateCheckCoordinating>& startupUpdateCheckCoordinator() const {
        return startupUpdateCheckCoordinator_;
    }

private:
    ReleaseUpdateChecks(ReleaseUpdateServices services, const DesktopPolicyProvider& policyProvider,
                        std::shared_ptr<async::Executor> mainExecutor, std::shared_ptr<async::Executor> background,
                        std::shared_ptr<Workspace> workspace, CurrentControlPanel currentControlPanel);

    const ReleaseUpdateServices services_;
    const DesktopPolicyProvider& policyProvider_;
    const std::shared_ptr<async::Executor> mainExecutor_;
    const std::shared_ptr<async::Executor> background_;
    const std::shared_ptr<Workspace> workspace_;
    const CurrentControlPanel currentControlPanel_;
    async::TaskSlot<void> startupUpdateTask_;
    std::shared_ptr<StartupUpdateCheckCoordinating> startupUpdateCheckCoordinator_;
};

}  // namespace plovtern
