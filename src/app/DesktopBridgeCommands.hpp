#pragma once

// What the control panel's bridge host, its window controller and the outbox sync worker may ask of the
// application delegate: the bridge host's commands as an object, the others as closures the delegate hands them
// at start-up. Each holds the delegate weakly: without it, a command without a result does nothing, one with a
// plain result answers its fallback and an asynchronous or throwing one throws "app_unavailable".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/DesktopBridgeHostCommands.hpp"
#include "controlpanel/ControlPanelWindowControlling.hpp"
#include "platform/async/Executor.hpp"
#include "preview/DesktopPreviewPayloadInvalidating.hpp"

namespace plovtern {

class ActionVersionInstallCoordinator;
class MacAppDelegate;
class RuntimeHostAPIClient;

// The bridge host's commands, served by the delegate. The API client, release folder and preview injector are
// the values the control panel was started with, kept for the host's life.
class DelegateDesktopBridgeCommands final : public DesktopBridgeHostCommands {
public:
    DelegateDesktopBridgeCommands(MacAppDelegate& delegate, std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                  std::optional<std::filesystem::path> releaseUpdatesDirectory,
                                  std::shared_ptr<DesktopPreviewPayloadInvalidating> previewInjector);

    void prewarmPetRuntime(const std::string& petId) override;
    void refreshDesktopState() override;
    void refreshBehaviorSettings() override;
    JSONValue nativeBehaviorSettings() override;
    void changeNativeBehaviorSetting(const std::string& key, const std::string& value) override;
    void previewPetDisplaySettings(const std::string& petId, std::optional<double> scale,
                                   std::optional<double> opacity) override;
    // Creates the local pet cache folder when missing and shows it in the file viewer; throws when it cannot.
    void revealLocalResourceDirectory() override;
    void setAllPetsHidden(bool hidden) override;
    void resetActivePetPositions() override;
    // Prewarms every active pet again with the delegate's current API client and installer; needs no control
    // panel.
    void reloadActivePets() override;
    bool previewInstalledAction(const ActionVersionInstallResult& result, double duration) override;
    // The pet's manual director triggers: of its running pack, else of its cached pack (not started); never
    // fails.
    async::Task<JSONValue> directorManualTriggers(std::string petId) override;
    // Fires a manual trigger on the pet's running pack; "app_unavailable" without one.
    async::Task<JSONValue> triggerDirectorManualAction(std::string petId, std::string triggerId) override;
    // Walks the pet to another screen, unless a director pack holds it.
    async::Task<JSONValue> traversePetAcrossScreens(std::string petId, std::string targetScreen) override;
    void playInstalledActionVersion(const ActionVersionInstallResult& result) override;
    async::Task<DesktopReleaseStatus> checkForReleaseUpdate() override;
    async::Task<DesktopReleaseStatus> downloadReleaseUpdate() override;

private:
    std::weak_ptr<MacAppDelegate> delegate_;
    std::shared_ptr<async::Executor> main_;
    // The delegate's action version installer at start-up: without one no pet runtime is prewarmed.
    std::shared_ptr<ActionVersionInstallCoordinator> installer_;
    std::shared_ptr<RuntimeHostAPIClient> apiClient_;
    std::optional<std::filesystem::path> releaseUpdatesDirectory_;
    std::shared_ptr<DesktopPreviewPayloadInvalidating> previewInjector_;
};

// The outbox sync worker's.
struct DesktopOutboxSyncCommands {
    std::function<void()> onOutboxChanged;
};

// Made at start-up; they keep the values given here even after the quit cleared the delegate's own.
ControlPanelWindowCommands makeDelegateControlPanelWindowCommands(
    MacAppDelegate& delegate, std::shared_ptr<RuntimeHostAPIClient> commandsAPIClient,
    std::optional<std::filesystem::path> commandsReleaseUpdatesDirectory);
DesktopOutboxSyncCommands makeDelegateOutboxSyncCommands(MacAppDelegate& delegate);

}  // namespace plovtern
