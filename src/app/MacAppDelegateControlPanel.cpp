// The control panel's bridge host as the launch builds it: the services, stores and commands of this run.
#include "app/MacAppDelegate.hpp"
#include "bridge/GenerationReferenceImage.hpp"
#include "platform/Log.hpp"
#include "platform/StandardDirectories.hpp"
#include "platform/desktop/LoginItems.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "petwindow/PetWindowPlacement.hpp"
#include "controlpanel/ControlPanelSource.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/DesktopLocalCacheSummaryReader.hpp"
#include "preview/DirectorPackPreviewAuthority.hpp"
#include "preview/LocalPreviewRegistry.hpp"
#include "preview/LocalPreviewSummaryStore.hpp"
#include "preview/RemotePreviewAssetCache.hpp"
#include "updates/LaunchAtLoginController.hpp"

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

// Signed in: a session of the account is kept, or (development) a token was given to the process.
async::Task<bool> controlPanelAccountSessionCheck(std::weak_ptr<DesktopAuthSessionStore> weakStore,
                                                  DesktopAPIClient::AccessTokenProvider environmentToken) {
    const auto token = co_await environmentToken();
    if (token && !token->empty()) co_return true;
    const auto store = weakStore.lock();
    co_return store && co_await store->hasActiveSession();
}

// The page origins the bridge trusts: the control panel's own scheme, and in the development scope the
// local development address.
std::set<std::string> controlPanelTrustedOrigins(DesktopPersistenceScope scope) {
    std::set<std::string> origins{std::string(DesktopBridgeHost::controlPanelOrigin)};
    if (scope == DesktopPersistenceScope::development) origins.emplace(developmentControlPanelOrigin);
    return origins;
}

}  // namespace

DesktopBridgeHostServices MacAppDelegate::makeDesktopBridgeHostServices(
    const std::optional<LocalActionVersionCache>& cache, const std::shared_ptr<BundledOfficialPetProvider>& bundledPets,
    DesktopAPIBackendMode backendMode, DesktopPersistenceScope scope,
    const std::optional<std::filesystem::path>& releasesDirectory) {
    DesktopBridgeHostServices services;
    if (services_.desktopAPIClient) {
        services.apiClient = services_.desktopAPIClient;
    } else {
        services.apiClient = std::make_shared<UnavailableDesktopBridgeInvoker>();
    }
    services.actionVersionInstaller = services_.actionVersionInstaller;
    if (services_.actionVersionInstaller) services.actionVersionCache = cache;
    services.installManifestCache = services_.actionVersionInstaller;
    services.directorPackInstaller = services_.directorPackInstaller;
    if (services.actionVersionCache) {
        services.localAvailabilityAuthority =
            LocalPetAvailabilityAuthority{services.actionVersionCache->paths, services.actionVersionCache->jsonFileCache,
                                          services.actionVersionCache->policyProvider};
    }
    services.commands =
        std::make_shared<DelegateDesktopBridgeCommands>(*this, services_.apiClient, releasesDirectory, previewInjector);
    services.authSessionStore = services_.authSessionStore;
    services.allowsInternalAuthSession = backendMode == DesktopAPIBackendMode::serverApiLocal;
    services.persistenceScope = scope;
    services.desktopPolicyProvider = desktopPolicyProvider;
    services.localSyncStore = services_.localSyncStore;
    if (services_.localDeviceStateStore) services.localDeviceStateStore = services_.localDeviceStateStore->fileStore();
    services.bundledOfficialPetProvider = bundledPets;
    services.offlineReadProjection = services_.offlineReadProjection;
    services.mainExecutor = context.window.mainExecutor;
    services.fileIOQueue = serialQueueOver(context.background);
    services.responseSerializationQueue = serialQueueOver(context.background);
    services.standardUserDefaults = context.standardUserDefaults;
    services.workspace = context.window.desktop.workspace;
    services.openPanel = context.window.desktop.openPanel;
    services.environment = context.environment;
    // The switch keeps its launch agent under the user's home; without a home folder there is no switch.
    try {
        services.launchAtLoginController = std::make_shared<LaunchAtLoginController>(
            LoginItems::system(), context.mainBundle, StandardDirectories(context.environment));
    } catch (const std::exception& error) {
        log(std::string("Plovtern launch at login is unavailable: ") + error.what());
    }
    services.releaseUpdateInstaller =
        releaseUpdates_->makeReleaseUpdateInstaller(releasesDirectory, desktopPolicyProvider);
    services.trustedOrigins = controlPanelTrustedOrigins(scope);
    return services;
}

MacAppDelegate::ControlPanelPreviewStack MacAppDelegate::makeControlPanelPreviewStack(
    const std::optional<LocalActionVersionCache>& cache, DesktopAPIBackendMode backendMode,
    DesktopPersistenceScope scope) {
    ControlPanelPreviewStack stack;
    stack.registry = std::make_shared<LocalPreviewRegistry>(desktopPolicyProvider);
    // Only files of the caches are ever served, whatever a token was made for.
    std::vector<std::filesystem::path> allowedRoots;
    if (cache) allowedRoots.push_back(cache->paths.rootDirectory);
    if (services_.directorPackInstaller) allowedRoots.push_back(services_.directorPackInstaller->paths().rootDirectory);
    // The previews of picked reference images, in this process's private temporary folder.
    try {
        allowedRoots.push_back(GenerationReferenceImage::previewsDirectory());
    } catch (const std::exception& error) {
        log(std::string("Plovtern reference image previews are unavailable: ") + error.what());
    }
    stack.service = LocalPreviewService::make(stack.registry, desktopPolicyProvider, context.window.mainExecutor,
                                              std::move(allowedRoots));
    if (!cache) return stack;  // no cache: previews are served, but replies are not enriched

    DesktopPreviewPayloadInjector::Services services{
        .previewRegistry = stack.registry,
        .availabilityAuthority = LocalPetAvailabilityAuthority{cache->paths, cache->jsonFileCache, desktopPolicyProvider},
        .summaryStore = std::make_shared<LocalPreviewSummaryStore>(),
        .localCacheSummaryReader = std::make_shared<DesktopLocalCacheSummaryReader>(cache->paths.rootDirectory),
        .directorPreviewAuthority = std::nullopt,
        .remoteAssetCache = nullptr,
    };
    if (services_.directorPackInstaller) {
        services.directorPreviewAuthority =
            DirectorPackPreviewAuthority{services_.directorPackInstaller->paths(), desktopPolicyProvider};
    }
    if (context.http) {
        RemotePreviewAssetCache::Configuration remote;
        remote.localPetCacheRoot = cache->paths.rootDirectory;
        remote.policyProvider = desktopPolicyProvider;
        remote.session = context.http;
        remote.utilityExecutor = context.background;
        // Images of a service on this machine (the local server, a development service) come over plain http.
        remote.allowsLoopbackHTTP =
            backendMode == DesktopAPIBackendMode::serverApiLocal || scope == DesktopPersistenceScope::development;
        services.remoteAssetCache = RemotePreviewAssetCache::make(std::move(remote));
    }
    stack.injector = std::make_shared<DesktopPreviewPayloadInjector>(std::move(services), context.background);
    return stack;
}

ControlPanelWindowOptions MacAppDelegate::makeControlPanelWindowOptions(
    DesktopPersistenceScope scope, std::shared_ptr<LocalPreviewService> previewService) {
    ControlPanelWindowOptions options;
    options.controlSource = ControlPanelSourceResolver::resolve(context.environment, context.resourceRoot, scope);
    options.readinessChecker = services_.desktopAPIClient;
    options.accountSessionCheck = [weakStore = std::weak_ptr<DesktopAuthSessionStore>(services_.authSessionStore),
                                   environmentToken = DesktopAPIClient::environmentAccessTokenProvider(scope)] {
        return controlPanelAccountSessionCheck(weakStore, environmentToken);
    };
    options.previewService = std::move(previewService);
    options.frameDefaults = context.standardUserDefaults;
    options.screens = context.window.desktop.screens;
    // The pets come up after the panel, at the two default places in the bottom-right corner (the built-in pets
    // at one each, any other at the first) unless they were moved before.
    options.petPlaces = [weak = weak_from_this()](const Rect& visibleFrame) {
        std::vector<Rect> places;
        if (const auto self = weak.lock()) {
            for (const std::int64_t slot : {0, 1})
                places.push_back(PetWindowPlacement::defaultFrame(slot, visibleFrame, self->desktopPolicyProvider));
        }
        return places;
    };
    return options;
}

}  // namespace plovtern
