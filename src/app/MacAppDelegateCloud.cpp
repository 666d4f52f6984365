/*
 * Builds the cloud side of the delegate: the sign-in session and its API clients, the installer
 * for director packs, and the workers that sync the outbox and follow generation tasks.
 * makeCloudAPIClient leaves the session and the main client in services_, and makeSyncWorkers
 * reads that client back, so the workers start only once the client and a local sync store are
 * both in place. makeDirectorPackInstaller works from the client and context it is handed. Where a
 * dependency they test for is absent, the builders answer null or return early instead of
 * throwing.
 */
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "app/CloudRuntimeHostAPIClient.hpp"
#include "app/DesktopBridgeCommands.hpp"
#include "app/MacAppDelegate.hpp"
#include "app/StartupSupport.hpp"
#include "cloud/DesktopAuthSessionAPI.hpp"
#include "cloud/DesktopAuthSessionMetadataStoring.hpp"
#include "sync/DesktopAPIClientOutboxSyncing.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "platform/Log.hpp"
#include "platform/async/Spawn.hpp"
#include "policy/DesktopPersistenceScope.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

// The session needs a client to reach the service, and the main client needs the session for its
// tokens. A bootstrap client breaks that circle: it is built first, goes into the session, and the
// session then supplies the main client's token provider and invalidator.
std::shared_ptr<RuntimeHostAPIClient> MacAppDelegate::makeCloudAPIClient(
    const DesktopAPIClientConfiguration& configuration, DesktopPersistenceScope scope) {
    if (!context.http || !context.credentialStore || !context.standardUserDefaults || !context.background) {
        return nullptr;
    }
    try {
        const auto& http = context.http;
        // The session's own client: its token only from the environment (development), nothing to invalidate,
        // no local pets.
        DesktopAPIClient bootstrapClient(configuration.baseURL, http, http, http, configuration.timeout,
                                         configuration.backendMode,
                                         DesktopAPIClient::environmentAccessTokenProvider(scope),
                                         DesktopAPIClient::noAccessTokenInvalidator(), nullptr, nullptr, scope);
        // The bootstrap client is moved into the session's API adapter here, so nothing below may
        // use it.
        auto session = std::make_shared<DesktopAuthSessionStore>(
            std::make_shared<DesktopAPIClientAuthSessionAPI>(std::move(bootstrapClient)), context.credentialStore,
            std::make_shared<UserDefaultsDesktopAuthSessionMetadataStore>(context.standardUserDefaults),
            std::string(desktopCredentialService(scope)), context.background, DesktopAuthSessionSources::live(scope));
        // The main client: its token from the session, which forgets a token the service refuses.
        auto main = std::make_shared<const DesktopAPIClient>(
            configuration.baseURL, http, http, http, configuration.timeout, configuration.backendMode,
            session->accessTokenProvider(), session->accessTokenInvalidator(),
            configuration.bundledOfficialPetProvider, configuration.offlineReadProjection, scope);
        const auto version = context.mainBundle ? context.mainBundle->shortVersionString() : std::nullopt;
        std::shared_ptr<PetLibraryProviding> localLibrary;
        // Without an offline projection the library pointer stays null and the local client is
        // made without one.
        if (configuration.offlineReadProjection) {
            localLibrary = std::make_shared<OfflineReadProjectionPetLibrary>(configuration.offlineReadProjection);
        }
        auto local = std::make_shared<LocalRuntimeHostAPIClient>(configuration.bundledOfficialPetProvider,
                                                                 configuration.actionVersionCache,
                                                                 std::move(localLibrary), version);
        // Copied into services_ before the return moves the local pointers away, so the delegate
        // and the returned client share one session and one main client. If an earlier step
        // throws, both fields keep what they held before.
        services_.authSessionStore = session;
        services_.desktopAPIClient = main;
        return std::make_shared<CloudRuntimeHostAPIClient>(std::move(main), std::move(session), std::move(local));
    } catch (const std::exception&) {
        log("Plovtern failed to build the cloud API client: " + failureDescription(std::current_exception()));
        return nullptr;
    }
}

std::shared_ptr<DirectorPackInstaller> makeDirectorPackInstaller(const DesktopAPIClient& apiClient,
                                                                 const MacAppDelegateContext& context,
                                                                 const DesktopPolicyProvider& policyProvider,
                                                                 DesktopPersistenceScope scope) {
    // The folder holds the receipts and the pack cache, the background executor goes to the
    // reporter, and the main executor runs the drain below.
    if (!context.applicationSupportDirectory || !context.background || !context.window.mainExecutor) return nullptr;
    std::filesystem::path root;
    try {
        root = DirectorPackCachePaths::defaultRootDirectory(*context.applicationSupportDirectory, policyProvider, scope);
    } catch (const std::exception&) {
        // Without a cache there are no director packs; the pets play on without them.
        return nullptr;
    }
    const auto api = std::make_shared<DesktopAPIClientDirectorPackAPI>(apiClient);
    // Built from the support folder and the scope, not from root, so the bundled policy has no say
    // in where receipts lie.
    const auto receiptsFile = *context.applicationSupportDirectory / "Plovtern" / std::string(folderName(scope)) /
                              std::string(DirectorPackInstallReceiptReporter::fileName);
    const auto reporter = std::make_shared<DirectorPackInstallReceiptReporter>(api, receiptsFile, context.background);
    // Receipts an earlier run could not deliver go out now, once; the reporter schedules its own retries.
    auto drain = [](std::shared_ptr<DirectorPackInstallReceiptReporter> receipts) -> async::Task<void> {
        co_await receipts->flushPending();
    };
    // The reporter is passed as a parameter and not captured: a coroutine keeps its parameters in
    // its own frame, while captures stay in the lambda object, which is gone once this function
    // returns.
    async::spawn(*context.window.mainExecutor, drain(reporter));

    DirectorPackInstaller::Parts parts;
    parts.api = api;
    // Only the root follows the bundled policy; the rest of the installer works with the compiled-in one.
    parts.paths = DirectorPackCachePaths{root, DesktopPolicyProvider::fallback()};
    parts.policyProvider = DesktopPolicyProvider::fallback();
    parts.receiptReporter = reporter;
    parts.stateStore = std::make_shared<DirectorPackInstallStateStore>(root / std::string(DirectorPackCachePaths::stateFileName));
    return std::make_shared<DirectorPackInstaller>(std::move(parts));
}

void MacAppDelegate::makeSyncWorkers() {
    if (!services_.localSyncStore || !services_.desktopAPIClient) return;
    const std::weak_ptr<MacAppDelegate> weak = weak_from_this();
    // The context must hold both executors by now, as they are dereferenced here without a test.
    services_.outboxSyncWorker = std::make_shared<DesktopOutboxSyncWorker>(
        services_.localSyncStore, std::make_shared<DesktopAPIClientOutboxSyncing>(services_.desktopAPIClient),
        DesktopOutboxSyncWorkerConfiguration{}, makeDelegateOutboxSyncCommands(*this).onOutboxChanged,
        *context.background, *context.window.mainExecutor);
    services_.outboxSyncWorker->start();
    // The callback holds the delegate weakly because the coordinator is itself stored in the
    // delegate's services_; a strong capture could keep both alive for good.
    services_.generationTaskStreamCoordinator = DesktopGenerationTaskStreamCoordinator::make(
        context.window.mainExecutor, services_.desktopAPIClient, services_.localSyncStore,
        [weak](const DesktopRemoteTaskRecord& task) {
            const auto self = weak.lock();
            if (self && self->services_.controlPanelWindowController) {
                self->services_.controlPanelWindowController->notifyGenerationTaskChanged(task, "generation_task_sse");
            }
        });
}

}  // namespace plovtern
