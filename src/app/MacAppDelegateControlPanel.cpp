// The control panel's bridge host as the launch builds it: the services, stores and commands of this run.
#include "app/MacAppDelegate.hpp"
#include "cloud/sync/DesktopLocalDeviceStateStore.hpp"
#include "director/install/DirectorPackInstaller.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// Serves no request: a run without the cloud client has nothing to pass requests on to.
class UnavailableDesktopBridgeInvoker final : public DesktopBridgeInvoking {
public:
    async::Task<JSONValue> invoke(DesktopBridgeRequest) const override {
        throw DesktopBridgeFailure("app_unavailable", "Desktop API client is unavailable");
        co_return JSONValue();
    }
};

// One item at a time on the background executor, which it keeps alive.
std::shared_ptr<async::Executor> serialQueueOver(const std::shared_ptr<async::Executor>& target) {
    return std::shared_ptr<async::Executor>(new async::SerialExecutor(*target),
                                            [target](async::Executor* queue) { delete queue; });
}

constexpr std::string_view developmentControlPanelOrigin = "http://127.0.0.1:22113";

}  // namespace

std::set<std::string> MacAppDelegate::controlPanelTrustedOrigins(DesktopPersistenceScope scope) {
    std::set<std::string> origins{std::string(DesktopBridgeHost::controlPanelOrigin)};
    if (scope == DesktopPersistenceScope::development) origins.emplace(developmentControlPanelOrigin);
    return origins;
}

DesktopBridgeHostServices MacAppDelegate::makeDesktopBridgeHostServices(
    const std::optional<LocalActionVersionCache>& cache, const std::shared_ptr<BundledOfficialPetProvider>& bundledPets,
    DesktopAPIBackendMode backendMode, DesktopPersistenceScope scope,
    const std::optional<std::filesystem::path>& releasesDirectory) {
    DesktopBridgeHostServices services;
    if (desktopAPIClient) {
        services.apiClient = desktopAPIClient;
    } else {
        services.apiClient = std::make_shared<UnavailableDesktopBridgeInvoker>();
    }
    services.actionVersionInstaller = actionVersionInstaller;
    if (actionVersionInstaller) services.actionVersionCache = cache;
    services.installManifestCache = actionVersionInstaller;
    services.directorPackInstaller = directorPackInstaller;
    if (services.actionVersionCache) {
        services.localAvailabilityAuthority =
            LocalPetAvailabilityAuthority{services.actionVersionCache->paths, services.actionVersionCache->jsonFileCache,
                                          services.actionVersionCache->policyProvider};
    }
    services.commands = makeDesktopBridgeHostCommands(apiClient, releasesDirectory, nullptr);
    services.authSessionStore = authSessionStore;
    services.allowsInternalAuthSession = backendMode == DesktopAPIBackendMode::serverApiLocal;
    services.desktopPolicyProvider = desktopPolicyProvider;
    services.localSyncStore = localSyncStore;
    if (localDeviceStateStore) services.localDeviceStateStore = localDeviceStateStore->fileStore();
    services.bundledOfficialPetProvider = bundledPets;
    services.offlineReadProjection = offlineReadProjection;
    services.mainExecutor = context.window.mainExecutor;
    services.fileIOQueue = serialQueueOver(context.background);
    services.responseSerializationQueue = serialQueueOver(context.background);
    services.standardUserDefaults = context.standardUserDefaults;
    services.workspace = context.window.desktop.workspace;
    services.environment = context.environment;
    services.trustedOrigins = controlPanelTrustedOrigins(scope);
    return services;
}

}  // namespace plovtern
