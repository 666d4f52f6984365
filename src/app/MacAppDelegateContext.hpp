#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ReleaseUpdateServices.hpp"
#include "controlpanel/ControlPanelWindowControlling.hpp"
#include "cloud/DesktopCredentialStoring.hpp"
#include "cloud/DesktopRemoteTaskRecord.hpp"
#include "sync/DesktopLocalSyncStore.hpp"
#include "sync/DesktopOfflineReadProjection.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "platform/Bundle.hpp"
#include "platform/Environment.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/async/Executor.hpp"
#include "petwindow/PetWindowController.hpp"
#include "policy/DesktopAPIBackendMode.hpp"
#include "runtimehost/DesktopLocalDeviceState.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern {

// What the desktop API client is built from at launch.
struct DesktopAPIClientConfiguration {
    std::string baseURL;
    DesktopAPIBackendMode backendMode = DesktopAPIBackendMode::productionBackend;
    double timeout = 5.0;
    std::shared_ptr<BundledOfficialPetProvider> bundledOfficialPetProvider;  // may be null
    std::shared_ptr<DesktopOfflineReadProjection> offlineReadProjection;    // may be null
    std::optional<LocalActionVersionCache> actionVersionCache;              // the scoped local cache, when found
};

// What the process hands the application delegate: where it runs, what it reads, where it keeps its files,
// and the services that are built elsewhere. Tests fill it with temporary folders and a manual executor.
struct MacAppDelegateContext {
    // The desktop and the main actor (its executor), with what every pet window gets from them.
    PetWindowServices window;
    std::shared_ptr<async::Executor> background;  // runtime actors, prewarms, store writes
    Environment environment;
    std::optional<Bundle> mainBundle;
    std::optional<std::filesystem::path> resourceRoot;                 // the core resources, when found
    std::optional<std::filesystem::path> applicationSupportDirectory;  // none: it cannot be found or made
    // Whether this process holds the data folder's lock: no other copy writes there, so what a copy that died
    // left unfinished goes at launch whatever its age.
    bool holdsDataFolderLock = false;
    std::shared_ptr<UserDefaults> standardUserDefaults;
    std::function<double()> randomSample;  // uniform in [0, 1); none: a seeded engine
    // How long ago the process started; none: the main executor's time since launch.
    std::function<double()> secondsSinceProcessStart;

    // The local device state store; none, or an answer of none: the application runs without one.
    std::function<std::shared_ptr<DesktopLocalDeviceStateStoring>()> openLocalDeviceStateStore;
    // The desktop API client; none: the cloud client over `http`, or without it the local client that answers
    // from the built-in pets and the cache.
    std::function<std::shared_ptr<RuntimeHostAPIClient>(const DesktopAPIClientConfiguration&)> makeAPIClient;
    // The HTTP session every API client shares (requests, event streams and downloads); none: no cloud client.
    std::shared_ptr<CurlHTTPSession> http;
    // Where the device session keeps its refresh token and bootstrap secret; none: no cloud client.
    std::shared_ptr<const DesktopCredentialStoring> credentialStore;
    // The local sync store (outbox, mirrored tasks, sync scopes); none, or an answer of none: no outbox sync
    // and no generation-task stream for the whole run.
    std::function<std::shared_ptr<DesktopLocalSyncStore>()> openLocalSyncStore;
    // The control panel, built with its bridge host's services, the window's commands and where its page and
    // previews come from; none, or an answer of none: the application runs without one.
    std::function<std::shared_ptr<ControlPanelWindowControlling>(DesktopBridgeHostServices, ControlPanelWindowCommands,
                                                                 ControlPanelWindowOptions)>
        makeControlPanel;
    // The release update services; without them the application neither checks nor downloads releases.
    ReleaseUpdateServices releaseUpdates;

    // The process's own: the environment, main bundle and resources, the XDG folders (the data folder made
    // when missing) and the user defaults file under the config folder.
    static MacAppDelegateContext live(Desktop desktop, std::shared_ptr<async::Executor> main,
                                      std::shared_ptr<async::Executor> background, Environment environment);
};

}  // namespace plovtern
