#pragma once

// What the bridge host may ask of the application, which implements this at start-up. Every call comes on the
// main executor. A host built without the application's commands answers each method that needs one without it,
// or fails, as the method says.

#include <optional>
#include <string>

#include "localcache/ActionVersionInstallResult.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Task.hpp"
#include "updates/DesktopReleaseStatus.hpp"

namespace plovtern {

// The bridge host's, one per request that only the application can serve.
class DesktopBridgeHostCommands {
public:
    virtual ~DesktopBridgeHostCommands() = default;

    // After a pet was switched on or a version applied: its runtime gets ready.
    virtual void prewarmPetRuntime(const std::string& petId) = 0;
    virtual void refreshDesktopState() = 0;
    virtual void refreshBehaviorSettings() = 0;
    virtual JSONValue nativeBehaviorSettings() = 0;
    virtual void changeNativeBehaviorSetting(const std::string& key, const std::string& value) = 0;
    virtual void previewPetDisplaySettings(const std::string& petId, std::optional<double> scale,
                                           std::optional<double> opacity) = 0;
    // Throws what revealing throws.
    virtual void revealLocalResourceDirectory() = 0;
    virtual void setAllPetsHidden(bool hidden) = 0;
    virtual void resetActivePetPositions() = 0;
    virtual void reloadActivePets() = 0;
    // Answers whether the pet's window started the preview.
    virtual bool previewInstalledAction(const ActionVersionInstallResult& result, double duration) = 0;
    virtual async::Task<JSONValue> directorManualTriggers(std::string petId) = 0;
    virtual async::Task<JSONValue> triggerDirectorManualAction(std::string petId, std::string triggerId) = 0;
    virtual async::Task<JSONValue> traversePetAcrossScreens(std::string petId, std::string targetScreen) = 0;
    // A freshly installed version plays on the pet's window.
    virtual void playInstalledActionVersion(const ActionVersionInstallResult& result) = 0;
    virtual async::Task<DesktopReleaseStatus> checkForReleaseUpdate() = 0;
    virtual async::Task<DesktopReleaseStatus> downloadReleaseUpdate() = 0;
};

}  // namespace plovtern
