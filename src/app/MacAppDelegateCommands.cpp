// The closures through which the control panel's bridge host, its window controller and the outbox sync
// worker reach what only the delegate owns. Each holds the delegate weakly and keeps the start-up values it
// was made with.
#include "app/MacAppDelegate.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

DesktopBridgeFailure appUnavailable() { return DesktopBridgeFailure("app_unavailable", "Desktop app is unavailable"); }

DesktopBridgeFailure directorRuntimeUnavailable() {
    return DesktopBridgeFailure("director_runtime_unavailable", "Director packs are unavailable");
}

JSONValue noDirectorTriggers() {
    return JSONValue(JSONValue::Object{{"runtimeAvailable", JSONValue(false)}, {"triggers", JSONValue(JSONValue::Array{})}});
}

async::Task<JSONValue> listDirectorTriggers(std::weak_ptr<MacAppDelegate> weakSelf,
                                            std::shared_ptr<async::Executor> main, std::string petId) {
    co_await async::switchTo(*main);
    const auto self = weakSelf.lock();
    if (!self) co_return noDirectorTriggers();
    co_return co_await self->directorManualTriggersJSON(std::move(petId));
}

async::Task<JSONValue> requestDirectorTrigger(std::weak_ptr<MacAppDelegate> weakSelf,
                                              std::shared_ptr<async::Executor> main, std::string petId,
                                              std::string triggerId) {
    co_await async::switchTo(*main);
    const auto self = weakSelf.lock();
    if (!self) throw appUnavailable();
    co_return co_await self->triggerDirectorManualAction(std::move(petId), std::move(triggerId));
}

async::Task<JSONValue> requestCrossScreenTraverse(std::weak_ptr<MacAppDelegate> weakSelf,
                                                  std::shared_ptr<async::Executor> main, std::string petId,
                                                  std::string targetScreen) {
    co_await async::switchTo(*main);
    const auto self = weakSelf.lock();
    if (!self) throw appUnavailable();
    co_return co_await self->triggerPetCrossScreenTraverse(std::move(petId), std::move(targetScreen));
}

async::Task<DesktopReleaseStatus> requestReleaseCheck(std::weak_ptr<MacAppDelegate> weakSelf,
                                                      std::shared_ptr<async::Executor> main,
                                                      std::shared_ptr<RuntimeHostAPIClient> apiClient) {
    co_await async::switchTo(*main);
    const auto self = weakSelf.lock();
    if (!self) throw appUnavailable();
    co_return co_await self->checkForReleaseUpdate(std::move(apiClient));
}

async::Task<DesktopReleaseStatus> requestReleaseDownload(std::weak_ptr<MacAppDelegate> weakSelf,
                                                         std::shared_ptr<async::Executor> main,
                                                         std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                                         std::optional<std::filesystem::path> releasesDirectory) {
    co_await async::switchTo(*main);
    const auto self = weakSelf.lock();
    if (!self) throw appUnavailable();
    co_return co_await self->downloadReleaseUpdate(std::move(apiClient), std::move(releasesDirectory));
}

}  // namespace

DesktopBridgeHostCommands MacAppDelegate::makeDesktopBridgeHostCommands(
    std::shared_ptr<RuntimeHostAPIClient> commandsAPIClient,
    std::optional<std::filesystem::path> commandsReleaseUpdatesDirectory,
    std::shared_ptr<DesktopPreviewPayloadInvalidating> commandsPreviewInjector) {
    const std::weak_ptr<MacAppDelegate> weak = weak_from_this();
    const auto main = context.window.mainExecutor;
    const auto installer = actionVersionInstaller;
    DesktopBridgeHostCommands commands;

    commands.onPetRuntimeShouldPrewarm = [weak, commandsAPIClient, installer](const std::string& petId) {
        const auto self = weak.lock();
        if (!self || !installer || !self->controlPanelWindowController) return;
        // Without a slot this refreshes the desktop state, which makes one for an active pet.
        self->startPetRuntimePrewarm(petId, commandsAPIClient, installer, false);
        self->startDirectorPackBootstrap(petId);
        const auto found = self->petRuntimeSlots.find(petId);
        if (found == self->petRuntimeSlots.end()) return;
        const auto slot = found->second;
        if (self->allPetsHidden) slot->controller().setPetWindowHidden(true, WindowHiddenReason::user);
        self->applyFullscreenAppearanceState(slot);
    };
    commands.onDesktopStateChanged = [weak, commandsAPIClient] {
        if (const auto self = weak.lock()) self->refreshNativeDesktopState(commandsAPIClient);
    };
    commands.onBehaviorSettingsChanged = [weak, commandsAPIClient] {
        if (const auto self = weak.lock()) self->refreshNativeBehaviorSettings(commandsAPIClient);
    };
    commands.nativeBehaviorSettingsProvider = [weak] {
        auto level = DesktopActivityLevel::balanced;
        if (const auto self = weak.lock()) level = self->nativeBehaviorPreferences.activityLevel();
        return JSONValue(JSONValue::Object{{"activityLevel", JSONValue(std::string(toString(level)))}});
    };
    commands.onNativeBehaviorSettingChanged = [weak](const std::string& key, const std::string& value) {
        if (const auto self = weak.lock()) self->handleNativeBehaviorSettingChanged(key, value);
    };
    commands.onPetDisplaySettingsPreviewed = [weak](const std::string& petId, std::optional<double> scale,
                                                    std::optional<double> opacity) {
        if (const auto self = weak.lock()) self->previewDisplaySettings(petId, scale, opacity);
    };
    commands.onLocalResourceDirectoryRevealRequested = [weak] {
        const auto self = weak.lock();
        // The control panel asked to see a folder: saying nothing would read as success.
        if (!self) throw appUnavailable();
        self->revealLocalResourceDirectory();
    };
    commands.onAllPetsHiddenChanged = [weak](bool hidden) {
        if (const auto self = weak.lock()) self->setAllPetsHidden(hidden);
    };
    commands.onActivePetPositionsReset = [weak] {
        if (const auto self = weak.lock()) self->resetActivePetPositions();
    };
    commands.onActivePetsReloadRequested = [weak] {
        if (const auto self = weak.lock()) self->reloadActivePets();
    };
    commands.onReleaseUpdateCheckRequested = [weak, main, commandsAPIClient] {
        return requestReleaseCheck(weak, main, commandsAPIClient);
    };
    commands.onReleaseUpdateDownloadRequested = [weak, main, commandsAPIClient, commandsReleaseUpdatesDirectory] {
        return requestReleaseDownload(weak, main, commandsAPIClient, commandsReleaseUpdatesDirectory);
    };
    commands.onPetActionPreviewPrepared = [weak](const ActionVersionInstallResult& result, double duration) {
        const auto self = weak.lock();
        if (!self) return;
        if (const auto found = self->petRuntimeSlots.find(result.petId); found != self->petRuntimeSlots.end()) {
            const auto slot = found->second;
            slot->controller().previewInstalledActionVersion(result, duration);
        }
    };
    commands.directorManualTriggersProvider = [weak, main](std::string petId) {
        return listDirectorTriggers(weak, main, std::move(petId));
    };
    commands.onDirectorManualTriggerRequested = [weak, main](std::string petId, std::string triggerId) {
        return requestDirectorTrigger(weak, main, std::move(petId), std::move(triggerId));
    };
    commands.onPetCrossScreenTraverseRequested = [weak, main](std::string petId, std::string targetScreen) {
        return requestCrossScreenTraverse(weak, main, std::move(petId), std::move(targetScreen));
    };
    commands.onActionVersionInstalled = [weak, commandsPreviewInjector](const ActionVersionInstallResult& result) {
        const auto self = weak.lock();
        if (!self) return;
        if (commandsPreviewInjector) commandsPreviewInjector->invalidate(result.petId);
        const auto found = self->petRuntimeSlots.find(result.petId);
        if (found == self->petRuntimeSlots.end()) return;
        const auto slot = found->second;
        // A director pack that runs the pet alone, or one of its sequences, keeps the stage.
        if (slot->suppressesPublicRuntimePlayback()) return;
        (void)slot->controller().playInstalledActionVersion(result, false, true, std::nullopt);
    };
    return commands;
}

ControlPanelWindowCommands MacAppDelegate::makeControlPanelWindowCommands(
    std::shared_ptr<RuntimeHostAPIClient> commandsAPIClient,
    std::optional<std::filesystem::path> commandsReleaseUpdatesDirectory) {
    const std::weak_ptr<MacAppDelegate> weak = weak_from_this();
    ControlPanelWindowCommands commands;
    commands.onServiceReady = [weak, commandsAPIClient, commandsReleaseUpdatesDirectory] {
        if (const auto self = weak.lock()) {
            self->startDesktopWorkflowsIfNeeded(commandsAPIClient, commandsReleaseUpdatesDirectory);
        }
    };
    commands.onCursorRefreshRequested = [weak] {
        const auto self = weak.lock();
        if (!self) return;
        const auto& mouse = self->context.window.desktop.mouse;
        if (mouse) self->reassertOwnedCursors(mouse->location());
    };
    return commands;
}

DesktopOutboxSyncCommands MacAppDelegate::makeOutboxSyncCommands() {
    const std::weak_ptr<MacAppDelegate> weak = weak_from_this();
    DesktopOutboxSyncCommands commands;
    commands.onOutboxChanged = [weak] {
        const auto self = weak.lock();
        // After the quit dropped the control panel, nobody is left to tell.
        if (self && self->controlPanelWindowController) {
            self->controlPanelWindowController->notifyDesktopStateChanged("outbox_sync");
        }
    };
    return commands;
}

async::Task<JSONValue> MacAppDelegate::directorManualTriggersJSON(std::string) { co_return noDirectorTriggers(); }

async::Task<JSONValue> MacAppDelegate::triggerDirectorManualAction(std::string, std::string) {
    throw directorRuntimeUnavailable();
    co_return JSONValue();
}

async::Task<JSONValue> MacAppDelegate::triggerPetCrossScreenTraverse(std::string, std::string) {
    throw directorRuntimeUnavailable();
    co_return JSONValue();
}

}  // namespace plovtern
