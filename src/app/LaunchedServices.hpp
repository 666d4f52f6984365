#pragma once

// The services and stores the application delegate builds at launch and keeps for the run.

#include <memory>

#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAuthSessionStore.hpp"
#include "cloud/DesktopGenerationTaskStreamCoordinator.hpp"
#include "controlpanel/ControlPanelWindowControlling.hpp"
#include "localcache_install/ActionVersionInstallCoordinator.hpp"
#include "runtimehost/DesktopLocalDeviceState.hpp"
#include "runtimehost/RuntimeHostServices.hpp"
#include "sync/DesktopLocalSyncStore.hpp"
#include "sync/DesktopOfflineReadProjection.hpp"
#include "sync/DesktopOutboxSyncWorker.hpp"

namespace plovtern {

class DirectorPackInstaller;
class DirectorScreenEffectOverlayController;

// Main executor only. Each is none until the launch makes it, and stays none when the launch cannot.
struct LaunchedServices {
    std::shared_ptr<RuntimeHostAPIClient> apiClient;
    // The cloud side of `apiClient` and its device session; none when the application runs on local data only.
    std::shared_ptr<const DesktopAPIClient> desktopAPIClient;
    std::shared_ptr<DesktopAuthSessionStore> authSessionStore;
    std::shared_ptr<ControlPanelWindowControlling> controlPanelWindowController;
    std::shared_ptr<ActionVersionInstallCoordinator> actionVersionInstaller;
    // Built at launch with the cloud client; none without one (no director packs then).
    std::shared_ptr<DirectorPackInstaller> directorPackInstaller;
    // The overlay windows every pet's screen effects draw into, one per display; made at launch, kept for the
    // whole run. Its windows appear with the first effect.
    std::shared_ptr<DirectorScreenEffectOverlayController> screenEffectOverlay;
    // Built at launch only with a sync store and the cloud client; stopped at termination.
    std::shared_ptr<DesktopOutboxSyncWorker> outboxSyncWorker;
    std::shared_ptr<DesktopGenerationTaskStreamCoordinator> generationTaskStreamCoordinator;
    std::shared_ptr<DesktopLocalDeviceStateStoring> localDeviceStateStore;
    std::shared_ptr<DesktopLocalSyncStore> localSyncStore;
    // The pet reads answered from the two stores, the built-in pets and the local cache; built at launch.
    std::shared_ptr<DesktopOfflineReadProjection> offlineReadProjection;
};

}  // namespace plovtern
