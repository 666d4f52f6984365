// The commands and closures through which the control panel's bridge host, its window controller and the outbox
// sync worker reach what only the delegate owns. Each holds the delegate weakly and keeps the start-up values it
// was made with.
#include <filesystem>
#include <system_error>

#include "app/MacAppDelegate.hpp"
#include "director/DirectorManualTriggerSummary.hpp"
#include "director/DirectorPackMoveTarget.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "localcache/ActionVersionCachePaths.hpp"
#include "platform/PercentEncoding.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopPolicyLoader.hpp"

namespace plovtern {

namespace {

DesktopBridgeFailure appUnavailable() { return DesktopBridgeFailure("app_unavailable", "Desktop app is unavailable"); }

DesktopBridgeFailure directorRuntimeUnavailable(const std::string& petId) {
    return DesktopBridgeFailure("app_unavailable", "Director runtime is unavailable. Put this pet on stage first.",
                                JSONValue(JSONValue::Object{{"petId", JSONValue(petId)}}));
}

// Every trigger carries the cooldownMs key: a cooldown of 1500 is sent as the number 1500, an
// absent one as null. runtimeAvailable is true when the summaries come from a running runner, and
// false when they come from a cached pack or there is nothing to list.
JSONValue directorTriggersJSON(bool runtimeAvailable, const std::vector<DirectorManualTriggerSummary>& summaries) {
    JSONValue::Array triggers;
    for (const auto& summary : summaries) {
        triggers.push_back(JSONValue(JSONValue::Object{
            {"triggerId", JSONValue(summary.triggerId)},
            {"label", JSONValue(summary.label)},
            {"entrypointId", JSONValue(summary.entrypointId)},
            {"sequenceId", JSONValue(summary.sequenceId)},
            {"cooldownMs",
             summary.cooldownMs ? JSONValue(static_cast<double>(*summary.cooldownMs)) : JSONValue(nullptr)},
        }));
    }
    return JSONValue(
        JSONValue::Object{{"runtimeAvailable", JSONValue(runtimeAvailable)}, {"triggers", JSONValue(std::move(triggers))}});
}

JSONValue noDirectorTriggers() { return directorTriggersJSON(false, {}); }

JSONValue optionalText(const std::optional<std::string>& text) { return text ? JSONValue(*text) : JSONValue(nullptr); }

// Skipped and attempted traverses answer with the same five keys, so the receiver reads one shape;
// skippedReason is null when there is no reason to give.
JSONValue traverseReply(const std::string& petId, const std::string& targetScreen, bool started,
                        const std::string& status, const std::optional<std::string>& skippedReason) {
    return JSONValue(JSONValue::Object{{"petId", JSONValue(petId)},
                                       {"targetScreen", JSONValue(targetScreen)},
                                       {"started", JSONValue(started)},
                                       {"status", JSONValue(status)},
                                       {"skippedReason", optionalText(skippedReason)}});
}

// The cached pack's manual triggers; none when it cannot be read.
std::optional<std::vector<DirectorManualTriggerSummary>> cachedManualTriggers(const DirectorPackInstallResult& result) {
    // A pack that loads but has no rules gives an empty list, a pack that fails to load gives no
    // list. listDirectorTriggers turns both into the same empty JSON.
    try {
        const auto runtime = DirectorPackInstalledRuntime::load(result);
        return runtime.rules ? runtime.rules->manualTriggerSummaries() : std::vector<DirectorManualTriggerSummary>{};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

[[noreturn]] void throwDirectoryUnavailable(const std::filesystem::path& path, const std::string& reason) {
    throw DesktopBridgeFailure(
        "local_resource_directory_unavailable", "Local resource directory cannot be created",
        JSONValue(JSONValue::Object{{"path", JSONValue(path.string())}, {"reason", JSONValue(reason)}}));
}

// A folder that already exists is no error, so repeated calls are harmless. The second test
// catches a path that exists without being a folder, which create_directories need not report as
// an error.
void createDirectories(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) throwDirectoryUnavailable(path, error.message());
    if (!std::filesystem::is_directory(path, error)) throwDirectoryUnavailable(path, "Not a directory");
}

}  // namespace

// Each command's task: on the main executor, the delegate locked for the whole call.
struct MacAppDelegate::CommandTasks {
    // The parameters are taken by value because they must live in the coroutine's frame: a
    // reference to the caller's string could dangle after the first suspension.
    static async::Task<JSONValue> listDirectorTriggers(std::weak_ptr<MacAppDelegate> weakSelf,
                                                       std::shared_ptr<async::Executor> main, std::string petId) {
        // The switch comes before the lock, so the delegate's state is read on the main executor,
        // and a delegate that went away while the task was queued is seen as gone.
        co_await async::switchTo(*main);
        const auto self = weakSelf.lock();
        if (!self) co_return noDirectorTriggers();
        // A running pack answers for itself and the cache is not read. A runner without a graph
        // still reports the runtime as available, with no triggers.
        if (const auto slot = self->petSlots.find(petId)) {
            if (const auto runner = slot->directorRuntimeRunner()) {
                const auto& graph = runner->runtime().graph;
                co_return directorTriggersJSON(
                    true, graph ? graph->manualTriggerSummaries() : std::vector<DirectorManualTriggerSummary>{});
            }
        }
        // Held as a copy, since other work may run on the main executor during the await below and
        // replace the installer in services_.
        const auto installer = self->services_.directorPackInstaller;
        if (!installer) co_return noDirectorTriggers();
        std::optional<DirectorPackInstallResult> installResult;
        try {
            installResult = co_await installer->restoreActiveInstalledPackFromCache(petId);
        } catch (const async::TaskCancelled&) {
            // Caught ahead of the general handler so that a cancelled task ends as cancelled and
            // is not answered with an empty listing.
            throw;
        } catch (const std::exception&) {
            // A listing never fails: an unreadable cache lists nothing.
        }
        if (!installResult) co_return noDirectorTriggers();
        // The pack's files are read off the main executor; the loaded pack only answers this listing.
        auto load = [result = std::move(*installResult)] { return cachedManualTriggers(result); };
        // The closure owns the install result, moved into it above, so the background job needs
        // nothing from this coroutine's frame.
        const auto summaries = co_await async::runBlocking(*self->context.background, std::move(load));
        if (!summaries) co_return noDirectorTriggers();
        // The pack is in the cache but not running, hence false: its triggers can be shown, yet
        // requestDirectorTrigger refuses them until the pet has a runner.
        co_return directorTriggersJSON(false, *summaries);
    }

    // Unlike the listing, this reports what stands in its way by throwing: one failure for a
    // delegate that is gone, another, carrying the pet id, for a pet without a running director
    // runtime.
    static async::Task<JSONValue> requestDirectorTrigger(std::weak_ptr<MacAppDelegate> weakSelf,
                                                         std::shared_ptr<async::Executor> main, std::string petId,
                                                         std::string triggerId) {
        co_await async::switchTo(*main);
        const auto self = weakSelf.lock();
        if (!self) throw appUnavailable();
        const auto slot = self->petSlots.find(petId);
        if (!slot || !slot->directorRuntimeRunner()) {
            throw directorRuntimeUnavailable(petId);
        }
        const auto result = co_await slot->runDirectorManualTrigger(triggerId);
        // The runner was there before the await, but the slot can still answer without a result,
        // and that is reported as the same failure as having no runner.
        if (!result) throw directorRuntimeUnavailable(petId);
        // The hosting sees the result whatever its status, skipped and failed runs included,
        // before the reply is made.
        self->directorHosting_->handleRuleExecutionResult(*result, petId);
        using Status = DirectorPackRuleExecutionStatus;
        // A run that timed out counts as started, just like a completed one. Any other status is
        // sent with started false, and the status text tells the cases apart.
        const bool started = result->status == Status::completed || result->status == Status::timedOut;
        // Only the first skipped step speaks for the run: if two steps were skipped with the
        // reasons "a" and "b", the reply says "a". With no skipped steps the reason is null.
        const auto skippedReason = result->skippedSteps.empty()
                                       ? std::nullopt
                                       : std::optional<std::string>(result->skippedSteps.front().reason);
        co_return JSONValue(JSONValue::Object{{"petId", JSONValue(petId)},
                                              {"triggerId", JSONValue(triggerId)},
                                              {"started", JSONValue(started)},
                                              {"entrypointId", optionalText(result->entrypointId)},
                                              {"sequenceId", optionalText(result->sequenceId)},
                                              {"status", JSONValue(std::string(toString(result->status)))},
                                              {"skippedReason", optionalText(skippedReason)}});
    }

    // A pet that cannot move right now is an ordinary answer with started false, while an unknown
    // screen name is an error of the caller and throws. The name is parsed last, so a bad name for
    // a pet without a slot still gets "petNotActive".
    static async::Task<JSONValue> requestCrossScreenTraverse(std::weak_ptr<MacAppDelegate> weakSelf,
                                                             std::shared_ptr<async::Executor> main, std::string petId,
                                                             std::string targetScreen) {
        co_await async::switchTo(*main);
        const auto self = weakSelf.lock();
        if (!self) throw appUnavailable();
        const auto slot = self->petSlots.find(petId);
        if (!slot) {
            co_return traverseReply(petId, targetScreen, false, "skipped", "petNotActive");
        }
        // While a director pack holds the stage, a traverse would compete with it for the same
        // pet, so it is turned down before the controller is asked.
        if (slot->suppressesPublicRuntimePlayback()) {
            co_return traverseReply(petId, targetScreen, false, "skipped", "directorRuntimeActive");
        }
        const auto screen = desktopWindowTargetScreenFromString(targetScreen);
        if (!screen) throw DesktopBridgeFailure("invalid_params", "Invalid pet cross-screen target screen");
        // The handle stays in the coroutine's frame until the traverse has ended, so it outlasts
        // the suspension.
        const auto controller = slot->controllerHandle();
        const auto result = co_await controller->runPetCrossScreenTraverse(*screen);
        // Sent after the traverse has ended, whether or not it started. The reply then names the
        // screen from the result, whereas the skipped replies above repeat the caller's text
        // unchanged.
        self->emitRuntimeChanged();
        co_return traverseReply(petId, std::string(toString(result.targetScreen)), result.started, result.status,
                                result.skippedReason);
    }

    // The client and the folder come from the commands object as it was built, not from services_
    // at the time of the call. Failures of the check itself pass through to whoever awaits the
    // task.
    static async::Task<DesktopReleaseStatus> requestReleaseCheck(
        std::weak_ptr<MacAppDelegate> weakSelf, std::shared_ptr<async::Executor> main,
        std::shared_ptr<RuntimeHostAPIClient> apiClient, std::optional<std::filesystem::path> releasesDirectory) {
        co_await async::switchTo(*main);
        const auto self = weakSelf.lock();
        if (!self) throw appUnavailable();
        co_return co_await self->releaseUpdates_->checkForReleaseUpdate(std::move(apiClient),
                                                                        std::move(releasesDirectory));
    }

    static async::Task<DesktopReleaseStatus> requestReleaseDownload(
        std::weak_ptr<MacAppDelegate> weakSelf, std::shared_ptr<async::Executor> main,
        std::shared_ptr<RuntimeHostAPIClient> apiClient, std::optional<std::filesystem::path> releasesDirectory) {
        co_await async::switchTo(*main);
        const auto self = weakSelf.lock();
        if (!self) throw appUnavailable();
        co_return co_await self->releaseUpdates_->downloadReleaseUpdate(std::move(apiClient),
                                                                        std::move(releasesDirectory));
    }
};

// The delegate must already be owned by a shared_ptr, or the weak pointer is empty and the
// commands behave as if the application were gone. The installer is copied out of services_ here,
// so it must be set before this runs; prewarmPetRuntime does not see one that is set later.
DelegateDesktopBridgeCommands::DelegateDesktopBridgeCommands(
    MacAppDelegate& delegate, std::shared_ptr<RuntimeHostAPIClient> apiClient,
    std::optional<std::filesystem::path> releaseUpdatesDirectory,
    std::shared_ptr<DesktopPreviewPayloadInvalidating> previewInjector)
    : delegate_(delegate.weak_from_this()),
      main_(delegate.context.window.mainExecutor),
      installer_(delegate.services_.actionVersionInstaller),
      apiClient_(std::move(apiClient)),
      releaseUpdatesDirectory_(std::move(releaseUpdatesDirectory)),
      previewInjector_(std::move(previewInjector)) {}

// Does nothing unless the delegate, the installer and the control panel are all there.
// reloadActivePets takes the same steps for the active pets, but without asking for the control
// panel.
void DelegateDesktopBridgeCommands::prewarmPetRuntime(const std::string& petId) {
    const auto self = delegate_.lock();
    if (!self || !installer_ || !self->services_.controlPanelWindowController) return;
    // Without a slot this refreshes the desktop state, which makes one for an active pet.
    self->runtimeHosting_->startPrewarm(petId, apiClient_, installer_, false);
    self->directorHosting_->startBootstrap(petId);
    // Looked up only after startPrewarm, because that call may have just made the slot. If there
    // is still none, there is no window to hide or adjust.
    const auto slot = self->petSlots.find(petId);
    if (!slot) return;
    // A slot made just now does not know that the user has hidden the pets, so the reason is set
    // here; otherwise a new pet could appear while the others stay hidden.
    if (self->presentation_->state().allPetsHidden())
        slot->controller().setPetWindowHidden(true, WindowHiddenReason::user);
    self->presentation_->applyFullscreenAppearanceState(slot);
}

void DelegateDesktopBridgeCommands::refreshDesktopState() {
    if (const auto self = delegate_.lock()) self->refreshNativeDesktopState(apiClient_);
}

void DelegateDesktopBridgeCommands::refreshBehaviorSettings() {
    if (const auto self = delegate_.lock()) self->nativeBehaviorSettings_->refresh(apiClient_);
}

// The reply has an activity level even when the delegate is gone: it then falls back to balanced
// instead of failing.
JSONValue DelegateDesktopBridgeCommands::nativeBehaviorSettings() {
    auto level = DesktopActivityLevel::balanced;
    if (const auto self = delegate_.lock()) level = self->nativeBehaviorSettings_->state().storedActivityLevel();
    return JSONValue(JSONValue::Object{{"activityLevel", JSONValue(std::string(toString(level)))}});
}

void DelegateDesktopBridgeCommands::changeNativeBehaviorSetting(const std::string& key, const std::string& value) {
    if (const auto self = delegate_.lock()) self->nativeBehaviorSettings_->handleSettingChanged(key, value);
}

void DelegateDesktopBridgeCommands::previewPetDisplaySettings(const std::string& petId, std::optional<double> scale,
                                                              std::optional<double> opacity) {
    if (const auto self = delegate_.lock()) self->displaySettings_->preview(petId, scale, opacity);
}

// Works in steps that each throw their own failure: create the support folder, derive the cache
// root from it, create that too, then ask the workspace to open it. A folder that does not exist
// yet is therefore made and shown, not refused.
void DelegateDesktopBridgeCommands::revealLocalResourceDirectory() {
    const auto self = delegate_.lock();
    // The control panel asked to see a folder: saying nothing would read as success.
    if (!self) throw appUnavailable();
    // A reference into the delegate, valid because self is held until the end of the call.
    const auto& context = self->context;
    // Read anew: the folder names are the policy's, and the folder must be the one the cache uses now.
    const auto policyProvider = DesktopPolicyLoader::loadProvider(context.resourceRoot);
    const auto scope = DesktopPersistenceScopes::current(context.mainBundle, context.environment);
    if (!context.applicationSupportDirectory) {
        throw DesktopBridgeFailure("local_resource_directory_unavailable",
                                   "Application Support directory is unavailable");
    }
    createDirectories(*context.applicationSupportDirectory);
    const auto directory =
        ActionVersionCachePaths::cacheRoot(*context.applicationSupportDirectory, policyProvider, scope);
    // The helper never returns, so the optional is known to be set from here on.
    if (!directory) throwDirectoryUnavailable(*context.applicationSupportDirectory, "Not a directory");
    createDirectories(*directory);
    const auto& workspace = context.window.desktop.workspace;
    const auto url = "file://" + percentEncode(directory->string(), urlPathAllowedPunctuation);
    // A folder nobody showed is a failure the control panel should report, not a success.
    if (!workspace || !workspace->openURL(url)) {
        throw DesktopBridgeFailure("local_resource_directory_reveal_failed", "Local resource directory cannot be shown",
                                   JSONValue(JSONValue::Object{{"path", JSONValue(directory->string())}}));
    }
}

void DelegateDesktopBridgeCommands::setAllPetsHidden(bool hidden) {
    if (const auto self = delegate_.lock()) self->presentation_->setAllPetsHidden(hidden);
}

void DelegateDesktopBridgeCommands::resetActivePetPositions() {
    if (const auto self = delegate_.lock()) self->petPlacement_->resetActivePetPositions();
}

void DelegateDesktopBridgeCommands::reloadActivePets() {
    const auto self = delegate_.lock();
    // As for making a slot or starting its runtime, the control panel is not needed: it only hears about it.
    if (!self || !self->services_.apiClient || !self->services_.actionVersionInstaller) return;
    // Both are read from services_ at the time of the call, unlike prewarmPetRuntime, which uses
    // the pair stored at construction. A reload thus picks up a client or installer that was
    // replaced since.
    const auto reloadAPIClient = self->services_.apiClient;
    const auto installer = self->services_.actionVersionInstaller;
    // Walks a copy of the order: the calls in the loop reach into the slots, and a change to the
    // live list would invalidate the iteration.
    for (const auto& petId : std::vector<std::string>(self->petSlots.activeOrder())) {
        self->runtimeHosting_->startPrewarm(petId, reloadAPIClient, installer, false);
        self->directorHosting_->startBootstrap(petId);
        const auto slot = self->petSlots.find(petId);
        // One pet without a slot does not end the reload; the remaining pets still get their turn.
        if (!slot) continue;
        // Only ever adds the user's reason: a reload shows no pet that was hidden.
        if (self->presentation_->state().allPetsHidden())
            slot->controller().setPetWindowHidden(true, WindowHiddenReason::user);
        self->presentation_->applyFullscreenAppearanceState(slot);
    }
}

// Not a coroutine itself: it hands copies of its members to the task, which therefore does not
// depend on this object living until the check is done. The other commands that return a task work
// the same way.
async::Task<DesktopReleaseStatus> DelegateDesktopBridgeCommands::checkForReleaseUpdate() {
    return MacAppDelegate::CommandTasks::requestReleaseCheck(delegate_, main_, apiClient_, releaseUpdatesDirectory_);
}

async::Task<DesktopReleaseStatus> DelegateDesktopBridgeCommands::downloadReleaseUpdate() {
    return MacAppDelegate::CommandTasks::requestReleaseDownload(delegate_, main_, apiClient_, releaseUpdatesDirectory_);
}

// False means that no preview was started here because the delegate is gone or the pet has no
// slot; otherwise the controller's own answer is passed on.
bool DelegateDesktopBridgeCommands::previewInstalledAction(const ActionVersionInstallResult& result, double duration) {
    const auto self = delegate_.lock();
    if (!self) return false;
    const auto slot = self->petSlots.find(result.petId);
    if (!slot) return false;  // the pet is not on the desktop
    return slot->controller().previewInstalledActionVersion(result, duration);
}

async::Task<JSONValue> DelegateDesktopBridgeCommands::directorManualTriggers(std::string petId) {
    return MacAppDelegate::CommandTasks::listDirectorTriggers(delegate_, main_, std::move(petId));
}

async::Task<JSONValue> DelegateDesktopBridgeCommands::triggerDirectorManualAction(std::string petId,
                                                                                  std::string triggerId) {
    return MacAppDelegate::CommandTasks::requestDirectorTrigger(delegate_, main_, std::move(petId),
                                                                std::move(triggerId));
}

async::Task<JSONValue> DelegateDesktopBridgeCommands::traversePetAcrossScreens(std::string petId,
                                                                               std::string targetScreen) {
    return MacAppDelegate::CommandTasks::requestCrossScreenTraverse(delegate_, main_, std::move(petId),
                                                                    std::move(targetScreen));
}

void DelegateDesktopBridgeCommands::playInstalledActionVersion(const ActionVersionInstallResult& result) {
    const auto self = delegate_.lock();
    if (!self) return;
    // Done before the slot is looked up, so the pet's old preview payload is dropped even when the
    // pet is not on the desktop or a director pack keeps the new action from playing.
    if (previewInjector_) previewInjector_->invalidate(result.petId);
    const auto slot = self->petSlots.find(result.petId);
    if (!slot) return;
    // A director pack that runs the pet alone, or one of its sequences, keeps the stage.
    if (slot->suppressesPublicRuntimePlayback()) return;
    (void)slot->controller().playInstalledActionVersion(result, false, true, std::nullopt);
}

// The closures own copies of the client and the folder, so the window controller can call them
// long after this function has returned. Once the delegate is gone, each of them does nothing.
ControlPanelWindowCommands makeDelegateControlPanelWindowCommands(
    MacAppDelegate& delegate, std::shared_ptr<RuntimeHostAPIClient> commandsAPIClient,
    std::optional<std::filesystem::path> commandsReleaseUpdatesDirectory) {
    const std::weak_ptr<MacAppDelegate> weak = delegate.weak_from_this();
    ControlPanelWindowCommands commands;
    commands.onServiceReady = [weak, commandsAPIClient, commandsReleaseUpdatesDirectory] {
        if (const auto self = weak.lock()) {
            self->startDesktopWorkflowsIfNeeded(commandsAPIClient, commandsReleaseUpdatesDirectory);
        }
    };
    commands.onCursorRefreshRequested = [weak] {
        const auto self = weak.lock();
        if (!self) return;
        // A backend may offer no mouse; the cursors are then left as they are.
        const auto& mouse = self->context.window.desktop.mouse;
        if (mouse) self->petPlacement_->reassertOwnedCursors(mouse->location());
    };
    // Closing the window ends the display previews begun through previewPetDisplaySettings.
    commands.onWindowClosed = [weak, commandsAPIClient] {
        if (const auto self = weak.lock()) self->displaySettings_->endPreviews(commandsAPIClient);
    };
    return commands;
}

// makeSyncWorkers gives this closure to the outbox worker, which the delegate itself owns, so the
// weak pointer also keeps the two from holding each other alive.
DesktopOutboxSyncCommands makeDelegateOutboxSyncCommands(MacAppDelegate& delegate) {
    const std::weak_ptr<MacAppDelegate> weak = delegate.weak_from_this();
    DesktopOutboxSyncCommands commands;
    commands.onOutboxChanged = [weak] {
        const auto self = weak.lock();
        // After the quit dropped the control panel, nobody is left to tell.
        if (self && self->services_.controlPanelWindowController) {
            self->services_.controlPanelWindowController->notifyDesktopStateChanged("outbox_sync");
        }
    };
    return commands;
}

}  // namespace plovtern
