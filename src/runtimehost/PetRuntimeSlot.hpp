#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "director/DirectorPackInstalledRuntime.hpp"
#include "director/DirectorPackLocalRuntimeRunner.hpp"
#include "director/DirectorPackRuleExecutionResult.hpp"
#include "director/DirectorPointerRuntimeInput.hpp"
#include "director/DirectorRuntimeMode.hpp"
#include "localcache/InstalledPetRuntimeIndex.hpp"
#include "localcache_install/ActionVersionInstallCoordinator.hpp"
#include "petwindow/PetToyWandInteractionController.hpp"
#include "petwindow/PetWindowController.hpp"
#include "platform/UUID.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopPersistenceScope.hpp"
#include "runtimehost/PetNativeBehaviorSettings.hpp"
#include "runtimehost/RuntimeAmbientTickScheduler.hpp"
#include "runtimehost/RuntimeHostServices.hpp"
#include "runtimehost/RuntimeMemoryStore.hpp"
#include "runtimehost/RuntimeUserInteractionRunner.hpp"

namespace plovtern {

// Where a slot's parts run and keep their files.
struct PetRuntimeSlotServices {
    PetWindowServices window;  // the desktop and the main executor
    // The runner's, the scheduler's and the memory store's strands, and the prewarm, run here.
    std::shared_ptr<async::Executor> background;
    // The user's application-support folder; none: the runtime memory stays in memory.
    std::optional<std::filesystem::path> applicationSupportDirectory;
    DesktopPersistenceScope persistenceScope = DesktopPersistenceScope::production;
};

// Everything the application keeps for one active pet: its window, runtime memory and toy-wand state, and
// while its public runtime runs, its tick scheduler, interaction runner and start-up task. Main executor only.
class PetRuntimeSlot : public std::enable_shared_from_this<PetRuntimeSlot> {
public:
    static std::shared_ptr<PetRuntimeSlot> make(std::string petId, std::shared_ptr<UserDefaults> defaults,
                                                PetWindowController::RandomSampleProvider randomSampleProvider,
                                                DesktopPolicyProvider desktopPolicyProvider,
                                                PetRuntimeSlotServices services);
    ~PetRuntimeSlot();  // cancels the start-up and prewarm tasks

    const std::string& petId() const;
    PetWindowController& controller() const;
    const std::shared_ptr<PetWindowController>& controllerHandle() const;
    const std::shared_ptr<RuntimeMemoryStore>& runtimeMemoryStore() const;
    PetToyWandInteractionController& toyWandInteractionController();
    const std::shared_ptr<RuntimeAmbientTickScheduler>& runtimeScheduler() const;
    const std::shared_ptr<RuntimeUserInteractionRunner>& runtimeUserInteractionRunner() const;
    const std::optional<InstalledPetRuntimeIndex>& installedRuntimeIndex() const;

    // The installed director pack's mode (installing the pack sets it) and whether one of its sequences plays
    // (the director hosting sets it).
    std::optional<DirectorRuntimeMode> directorRuntimeMode() const;
    bool isDirectorRuntimeSequenceActive() const;
    void setDirectorRuntimeSequenceActive(bool active);
    // The mode alone, without a pack and without what installing one does to the window and the runtime: for
    // tests of what the mode by itself decides.
    void setDirectorRuntimeModeForTesting(std::optional<DirectorRuntimeMode> mode);
    bool suppressesPublicRuntimePlayback() const;

    // The director pack installed on the pet (none: no pack), its cooldowns and sequence lock (made with the
    // slot, so they outlive a restart of the pack), its local runner, and the frames of its interaction
    // overrides once prepared.
    const std::shared_ptr<const DirectorPackInstalledRuntime>& directorInstalledRuntime() const;
    const std::shared_ptr<DirectorPackRuntimeState>& directorRuntimeState() const;
    const std::shared_ptr<DirectorPackLocalRuntimeRunner>& directorRuntimeRunner() const;
    const std::vector<ActionVersionInstallResult>& preparedDirectorInteractionActions() const;

    // Installs the pack (none removes it): stops the runner, releases the prepared interaction actions, hands
    // the pack's frames to the window and sets the mode; an exclusive pack stops the public runtime and puts
    // the window in its exclusive state. Leaving exclusive mode restarts nothing here.
    void setDirectorInstalledRuntime(std::shared_ptr<const DirectorPackInstalledRuntime> runtime);
    // Prepares the frames of the actions the pack's drag and drop overrides name, once per installed pack.
    // Throws the window's error; throws async::TaskCancelled when the pack changed meanwhile.
    async::Task<void> prepareDirectorInteractionActions();
    // Plays the override's action (or, for the fallback, its fallback action) on the window's base channel;
    // false when there is no override, no pack, nothing resolves or the window did not start it.
    bool playDirectorInteractionOverride(const std::optional<DirectorPackInteractionOverridePayload>& override);
    bool playDirectorInteractionFallback(const std::optional<DirectorPackInteractionOverridePayload>& override);
    // Plays the pack's fallback action, for exclusive packs only; whether the window started it.
    bool playDirectorFallbackAction(bool force);
    // Stops the current runner, clears the sequence flag, stores the runner and starts it.
    void startDirectorRuntimeRunner(std::shared_ptr<DirectorPackLocalRuntimeRunner> runner);
    // The rules' answer to one trigger, run on the current runner's rule runtime off the main executor; none
    // without a runner. Errors pass through.
    async::Task<std::optional<DirectorPackRuleExecutionResult>> runDirectorManualTrigger(std::string triggerId);
    async::Task<std::optional<DirectorPackRuleExecutionResult>> runDirectorPointerTrigger(
        DirectorPointerRuntimeInput input);

    // Starts (or restarts) the public runtime; the callbacks are called on the main executor.
    void startRuntimeScheduler(std::shared_ptr<RuntimeActionCoordinating> coordinator,
                               std::uint64_t intervalNanoseconds, std::uint64_t startupDelayNanoseconds,
                               RuntimeHostCallbacks callbacks);
    // The returned task completes the stop: scheduler stopped, interactions cancelled, memory flushed.
    async::TaskHandle<void> stopPublicRuntime();
    async::TaskHandle<void> stopRuntime();
    void applyBehaviorSettings(const PetNativeBehaviorSettings& settings);
    void loadInstalledRuntimeIndex(InstalledPetRuntimeIndex index, bool playInitialAction);
    async::Task<void> finishRuntimePlayback(std::string actionId);
    async::Task<bool> finishCurrentRuntimeMovement();

    // In the background: the saved runtime index first, then a fresh one from the pet's install manifest;
    // `onPrepared` runs on the main executor for each, unless a newer prewarm or a stop came first.
    void startRuntimePrewarm(std::shared_ptr<RuntimeHostAPIClient> apiClient,
                             std::shared_ptr<ActionVersionInstallCoordinator> actionVersionInstaller,
                             std::function<void(InstalledPetRuntimeIndex)> onPrepared);
    // The prewarm that may still deliver; none once it finished or was stopped.
    const std::optional<UUID>& runtimePrewarmTaskId() const;

    // ".../<application support name>/<scope>/<desktop cache name>/<safe pet id>/runtime-memory.v1.json";
    // none without a folder or for an unsafe pet id.
    static std::optional<std::filesystem::path> runtimeMemoryFileURL(
        const std::string& petId, const DesktopPolicyProvider& policyProvider,
        const std::optional<std::filesystem::path>& applicationSupportDirectory, DesktopPersistenceScope scope);

    // Pointer and locomotion bookkeeping of the application's pet interaction: when the pet last asked its
    // runtime about a pointer close by (0: not since the last reset) and last started an automatic movement.
    double lastPointerCloseAttemptAt() const;
    void recordPointerCloseAttempt(double at);
    void forgetPointerCloseAttempt();
    double lastAutomaticLocomotionAt() const;
    void recordAutomaticLocomotion(double at);

    // The display settings last applied to the window; none before the first.
    std::optional<double> lastAppliedDisplayScale() const;
    std::optional<double> lastAppliedDisplayOpacity() const;
    // The values last applied came from a slider moved for a look, not from the pet's configuration.
    bool showsDisplaySettingsPreview() const;
    void recordAppliedDisplaySettings(double scale, double opacity, bool preview);

private:
    using PreparedIndexHandler = std::function<void(InstalledPetRuntimeIndex)>;
    enum class StartupCheck { slotGone, leaveStopped, startImmediately, startAfterInterval };

    PetRuntimeSlot(std::string petId, PetRuntimeSlotServices services);
    bool isDirectorExclusive() const;
    // Stops and drops the director runner and clears the sequence flag.
    void stopDirectorRuntimeRunner();
    async::Task<std::optional<DirectorPackRuleExecutionResult>> runDirectorTrigger(DirectorPackRuntimeTrigger trigger);

    // The start-up task: holds the slot weakly and the scheduler strongly.
    static async::Task<void> runRuntimeStartup(std::weak_ptr<PetRuntimeSlot> weakSlot,
                                               std::shared_ptr<RuntimeAmbientTickScheduler> scheduler,
                                               std::uint64_t startupDelayNanoseconds);
    static StartupCheck startupCheck(const std::weak_ptr<PetRuntimeSlot>& weakSlot, bool checksDirectorMode);

    // The prewarm task and its steps; `onPrepared` is already guarded by the task's id.
    static async::Task<void> runRuntimePrewarm(std::weak_ptr<PetRuntimeSlot> weakSlot, std::string petId,
                                               std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                               std::shared_ptr<ActionVersionInstallCoordinator> installer,
                                               PreparedIndexHandler onPrepared, UUID taskId,
                                               std::shared_ptr<async::Executor> main,
                                               std::shared_ptr<async::Executor> background);
    static async::Task<void> loadCachedPetRuntimePackageIfAvailable(
        std::string petId, std::shared_ptr<ActionVersionInstallCoordinator> installer, PreparedIndexHandler onPrepared,
        std::shared_ptr<async::Executor> main, std::shared_ptr<async::Executor> background);
    static async::Task<void> runPetRuntimePrewarm(std::string petId, std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                                  std::shared_ptr<ActionVersionInstallCoordinator> installer,
                                                  PreparedIndexHandler onPrepared,
                                                  std::shared_ptr<async::Executor> main,
                                                  std::shared_ptr<async::Executor> background);
    void finishRuntimePrewarm(const UUID& taskId);

    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace plovtern
