#pragma once

// Everything the bridge host and its handlers are built with, and what a handled request answers.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/DesktopBridgeHostCommands.hpp"
#include "bridge/DesktopBridgeProtocol.hpp"
#include "cloud/DesktopBridgeInvoking.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "platform/Environment.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Executor.hpp"
#include "policy/DesktopPersistenceScope.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "sync/LocalPetAvailabilityAuthority.hpp"

namespace plovtern {

class ActionVersionInstalling;
class BundledOfficialPetProvider;
class DesktopAuthSessionStore;
class DesktopLocalDeviceStateStore;
class DesktopLocalSyncStore;
class DesktopOfflineReadProjection;
class DesktopPreviewPayloadInjector;
class DirectorPackInstalling;
struct DesktopPetInstallManifest;
class InstallManifestCaching;
class LaunchAtLoginControlling;
class LocalPreviewRegistry;
class OpenPanel;
class ReleaseUpdateInstalling;
class UserDefaults;
class Workspace;

// What the dispatcher answers for one request: the reply record and the events to push after it (none for
// a failure).
struct DesktopBridgeReply {
    JSONValue reply;
    std::vector<DesktopBridgeEvent> events;
};

// A native method's answer: its result and the events that follow it.
struct DesktopBridgeNativeAnswer {
    JSONValue result;
    std::vector<DesktopBridgeEvent> events;
};

// Everything the host is built with; fixed for its life. Services and stores may be absent: the methods that
// need them answer without them or fail, each as it says.
struct DesktopBridgeHostServices {
    std::shared_ptr<const DesktopBridgeInvoking> apiClient;  // required: serves what the host does not answer
    std::shared_ptr<ActionVersionInstalling> actionVersionInstaller;
    std::optional<LocalActionVersionCache> actionVersionCache;
    std::shared_ptr<InstallManifestCaching> installManifestCache;
    std::shared_ptr<const DirectorPackInstalling> directorPackInstaller;
    std::shared_ptr<ReleaseUpdateInstalling> releaseUpdateInstaller;
    std::shared_ptr<DesktopPreviewPayloadInjector> previewInjector;
    std::shared_ptr<LocalPreviewRegistry> previewRegistry;
    std::optional<LocalPetAvailabilityAuthority> localAvailabilityAuthority;
    // What only the application serves; none: each method that needs it answers without it or fails.
    std::shared_ptr<DesktopBridgeHostCommands> commands;
    std::shared_ptr<LaunchAtLoginControlling> launchAtLoginController;
    std::shared_ptr<DesktopAuthSessionStore> authSessionStore;
    bool allowsInternalAuthSession = false;
    // Decides whether a signed upload may go over plain http (allowsPlainHTTP).
    DesktopPersistenceScope persistenceScope = DesktopPersistenceScope::production;
    DesktopPolicyProvider desktopPolicyProvider = DesktopPolicyProvider::fallback();
    std::shared_ptr<DesktopLocalSyncStore> localSyncStore;
    std::shared_ptr<DesktopLocalDeviceStateStore> localDeviceStateStore;
    std::shared_ptr<BundledOfficialPetProvider> bundledOfficialPetProvider;
    std::shared_ptr<DesktopOfflineReadProjection> offlineReadProjection;

    // Where the host runs, and its two serial queues: file work of the bridge methods, and turning replies
    // into scripts. Tests bind all three to one manual executor.
    std::shared_ptr<async::Executor> mainExecutor;
    std::shared_ptr<async::Executor> fileIOQueue;
    std::shared_ptr<async::Executor> responseSerializationQueue;
    // The login prompt flag lives here.
    std::shared_ptr<UserDefaults> standardUserDefaults;
    // Opens external links in the user's browser.
    std::shared_ptr<Workspace> workspace;
    // Lets the user pick a reference image; none: every pick is cancelled.
    std::shared_ptr<OpenPanel> openPanel;
    // Read once, for the diagnostics switch.
    Environment environment;
    // The page origins ("scheme://host[:port]") whose messages the host accepts; every other message is
    // dropped.
    std::set<std::string> trustedOrigins;
};

}  // namespace plovtern
