/*
 * Builds the release update services on top of the cloud API client. The result holds two
 * factories, one for the coordinator that checks for updates and one for the reconciler of
 * completed updates. Each factory first gets the desktop client out of the API client it is given
 * and returns null without one. Both share the background executor and one description of the
 * running app.
 */
#include "app/CloudReleaseUpdateServices.hpp"

#include <utility>

#include "app/CloudRuntimeHostAPIClient.hpp"
#include "updates/CompletedReleaseUpdateReconciler.hpp"
#include "updates/StartupUpdateCheckCoordinator.hpp"

namespace plovtern {

namespace {

std::shared_ptr<const DesktopAPIClient> cloudClientOf(const std::shared_ptr<RuntimeHostAPIClient>& apiClient) {
    // The cast gives null for any other kind of client, and for a null one, so both cases end in
    // no service.
    const auto cloud = std::dynamic_pointer_cast<CloudRuntimeHostAPIClient>(apiClient);
    return cloud ? cloud->desktopAPIClient() : nullptr;
}

}  // namespace

ReleaseUpdateServices cloudReleaseUpdateServices(std::shared_ptr<async::Executor> background,
                                                 std::optional<Bundle> mainBundle) {
    // Without an executor neither factory is set here, so callers must expect empty ones.
    if (!background) return {};
    // Shared because the lambda below is copied into both factories and into what they build; the
    // pointer it passes on stays valid as long as one copy lives.
    const auto bundle = std::make_shared<const std::optional<Bundle>>(std::move(mainBundle));
    const auto describeRunningApp = [bundle] {
        return DesktopUpdateCheckInput::currentMac(*bundle ? &**bundle : nullptr);
    };

    ReleaseUpdateServices services;
    services.makeCheckCoordinator =
        [background, describeRunningApp](
            const std::shared_ptr<RuntimeHostAPIClient>& apiClient,
            const std::optional<std::filesystem::path>& packageDirectory, const DesktopPolicyProvider& policyProvider,
            ReleaseUpdateServices::StatusReported onStatusReported) -> std::shared_ptr<StartupUpdateCheckCoordinating> {
        const auto client = cloudClientOf(apiClient);
        if (!client) return nullptr;
        auto coordinator = std::make_shared<StartupUpdateCheckCoordinator>();
        coordinator->updateChecker = client;
        coordinator->statusReporter = client;
        coordinator->inputProvider = describeRunningApp;
        coordinator->onStatusReported = std::move(onStatusReported);
        coordinator->workExecutor = background;
        // Without a package directory the coordinator still gets its checker and reporter, but no
        // downloader and no handoff store.
        if (packageDirectory) {
            coordinator->packageDownloader =
                ReleaseUpdatePackageDownloader{client, *packageDirectory, policyProvider, background};
            coordinator->installHandoffStore = PendingReleaseUpdateStore::make(*packageDirectory, policyProvider);
        }
        return coordinator;
    };
    services.makeReconciler = [background, describeRunningApp](const std::shared_ptr<RuntimeHostAPIClient>& apiClient,
                                                               const std::filesystem::path& releaseUpdatesDirectory,
                                                               const DesktopPolicyProvider& policyProvider,
                                                               ReleaseUpdateServices::StatusReported onStatusReported)
        -> std::shared_ptr<CompletedReleaseUpdateReconciling> {
        const auto client = cloudClientOf(apiClient);
        if (!client) return nullptr;
        auto reconciler = std::make_shared<CompletedReleaseUpdateReconciler>();
        // The directory is required here, unlike above, since the reconciler always gets a store.
        reconciler->store = PendingReleaseUpdateStore::make(releaseUpdatesDirectory, policyProvider);
        reconciler->statusReporter = client;
        reconciler->currentInputProvider = describeRunningApp;
        reconciler->onStatusReported = std::move(onStatusReported);
        reconciler->workExecutor = background;
        return reconciler;
    };
    return services;
}

}  // namespace plovtern
