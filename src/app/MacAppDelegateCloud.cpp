#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "app/CloudRuntimeHostAPIClient.hpp"
#include "app/MacAppDelegate.hpp"
#include "cloud/DesktopAuthSessionAPI.hpp"
#include "cloud/DesktopAuthSessionMetadataStoring.hpp"
#include "cloud/sync/DesktopAPIClientOutboxSyncing.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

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
        if (configuration.offlineReadProjection) {
            localLibrary = std::make_shared<OfflineReadProjectionPetLibrary>(configuration.offlineReadProjection);
        }
        auto local = std::make_shared<LocalRuntimeHostAPIClient>(configuration.bundledOfficialPetProvider,
                                                                 configuration.actionVersionCache,
                                                                 std::move(localLibrary), version);
        authSessionStore = session;
        desktopAPIClient = main;
        return std::make_shared<CloudRuntimeHostAPIClient>(std::move(main), std::move(session), std::move(local));
    } catch (const std::exception&) {
        log("Plovtern failed to build the cloud API client: " + failureDescription(std::current_exception()));
        return nullptr;
    }
}

void MacAppDelegate::makeSyncWorkers() {
    if (!localSyncStore || !desktopAPIClient) return;
    const std::weak_ptr<MacAppDelegate> weak = weak_from_this();
    outboxSyncWorker = std::make_shared<DesktopOutboxSyncWorker>(
        localSyncStore, std::make_shared<DesktopAPIClientOutboxSyncing>(desktopAPIClient),
        DesktopOutboxSyncWorkerConfiguration{}, [weak] {
            const auto self = weak.lock();
            if (self && self->controlPanelWindowController) {
                self->controlPanelWindowController->notifyDesktopStateChanged("outbox_sync");
            }
        },
        *context.background, *context.window.mainExecutor);
    outboxSyncWorker->start();
    generationTaskStreamCoordinator = DesktopGenerationTaskStreamCoordinator::make(
        context.window.mainExecutor, desktopAPIClient, localSyncStore, [weak](const DesktopRemoteTaskRecord& task) {
            const auto self = weak.lock();
            if (self && self->controlPanelWindowController) {
                self->controlPanelWindowController->notifyGenerationTaskChanged(task, "generation_task_sse");
            }
        });
}

}  // namespace plovtern
