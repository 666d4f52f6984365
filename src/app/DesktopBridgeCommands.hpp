#pragma once

// What the control panel's bridge host, its window controller and the outbox sync worker may ask of the
// application delegate, as closures the delegate hands them at start-up. Each closure holds the delegate
// weakly: without it, a closure without a result does nothing, one with a plain result answers its fallback
// and an asynchronous throwing one throws "app_unavailable".

#include <functional>
#include <optional>
#include <string>

#include "app/ReleaseUpdateServices.hpp"
#include "localcache/ActionVersionInstallResult.hpp"
#include "platform/async/Task.hpp"
#include "policy/JSONValue.hpp"

namespace plovtern {

// Drops the control panel's cached preview summaries of a pet once one of its action versions changed.
class DesktopPreviewPayloadInvalidating {
public:
    virtual ~DesktopPreviewPayloadInvalidating() = default;
    virtual void invalidate(const std::string& petId) = 0;
};

// The control panel window controller's.
struct ControlPanelWindowCommands {
    std::function<void()> onServiceReady;
    std::function<void()> onCursorRefreshRequested;
};

// The bridge host's, one per request that only the delegate can serve.
struct DesktopBridgeHostCommands {
    std::function<void(const std::string& petId)> onPetRuntimeShouldPrewarm;
    std::function<void()> onDesktopStateChanged;
    std::function<void()> onBehaviorSettingsChanged;
    std::function<JSONValue()> nativeBehaviorSettingsProvider;
    std::function<void(const std::string& key, const std::string& value)> onNativeBehaviorSettingChanged;
    std::function<void(const std::string& petId, std::optional<double> scale, std::optional<double> opacity)>
        onPetDisplaySettingsPreviewed;
    // Throws what revealing throws.
    std::function<void()> onLocalResourceDirectoryRevealRequested;
    std::function<void(bool hidden)> onAllPetsHiddenChanged;
    std::function<void()> onActivePetPositionsReset;
    std::function<void()> onActivePetsReloadRequested;
    std::function<void(const ActionVersionInstallResult& result, double duration)> onPetActionPreviewPrepared;
    std::function<async::Task<JSONValue>(std::string petId)> directorManualTriggersProvider;
    std::function<async::Task<JSONValue>(std::string petId, std::string triggerId)> onDirectorManualTriggerRequested;
    std::function<async::Task<JSONValue>(std::string petId, std::string targetScreen)>
        onPetCrossScreenTraverseRequested;
    std::function<void(const ActionVersionInstallResult& result)> onActionVersionInstalled;
    std::function<async::Task<DesktopReleaseStatus>()> onReleaseUpdateCheckRequested;
    std::function<async::Task<DesktopReleaseStatus>()> onReleaseUpdateDownloadRequested;
};

// The outbox sync worker's.
struct DesktopOutboxSyncCommands {
    std::function<void()> onOutboxChanged;
};

}  // namespace plovtern
