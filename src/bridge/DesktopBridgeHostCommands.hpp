#pragma once

// What the bridge host may ask of the application, as closures the application hands it at start-up. Every
// closure runs on the main executor; an empty one is skipped (or answered without it) by the method that
// needs it.

#include <functional>
#include <optional>
#include <string>

#include "localcache/ActionVersionInstallResult.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Task.hpp"
#include "updates/DesktopReleaseStatus.hpp"

namespace plovtern {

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
    // Answers whether the pet's window started the preview.
    std::function<bool(const ActionVersionInstallResult& result, double duration)> onPetActionPreviewPrepared;
    std::function<async::Task<JSONValue>(std::string petId)> directorManualTriggersProvider;
    std::function<async::Task<JSONValue>(std::string petId, std::string triggerId)> onDirectorManualTriggerRequested;
    std::function<async::Task<JSONValue>(std::string petId, std::string targetScreen)>
        onPetCrossScreenTraverseRequested;
    std::function<void(const ActionVersionInstallResult& result)> onActionVersionInstalled;
    std::function<async::Task<DesktopReleaseStatus>()> onReleaseUpdateCheckRequested;
    std::function<async::Task<DesktopReleaseStatus>()> onReleaseUpdateDownloadRequested;
};

}  // namespace plovtern
