#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ActivePetSlots.hpp"
#include "director/DirectorPackInstalledRuntime.hpp"
#include "director/DirectorPackRuleExecutionResult.hpp"
#include "director/DirectorPackRuntimePolicy.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Async.hpp"
#include "platform/async/TaskSlot.hpp"
#include "platform/desktop/Mouse.hpp"
#include "runtimehost/PetNativeBehaviorSettings.hpp"
#include "runtimehost/PetRuntimeSlot.hpp"

namespace plovtern {

class DirectorPackInstaller;
class DirectorScreenEffectOverlayController;

// Each active pet's director pack: restored from the local director cache in the background, installed on the
// pet's slot in exclusive or overlay mode and run by its local runner; results and errors put the pet window
// right. Owns one bootstrap task per pet. Main executor only; its tasks hold it weakly across their waits.
class DirectorHosting : public std::enable_shared_from_this<DirectorHosting> {
public:
    // What stays with the application: the pets' behavior switches, their own runtime, their fullscreen
    // presentation and the control panel's notice.
    struct Callbacks {
        std::function<PetNativeBehaviorSettings()> behaviorSettings;
        // The pet's own runtime starts again unless it runs (a pack let it go).
        std::function<void(const std::shared_ptr<PetRuntimeSlot>&)> startPublicRuntime;
        std::function<void(const std::shared_ptr<PetRuntimeSlot>&)> applyFullscreenAppearance;
        // "runtime.changed" to the control panel.
        std::function<void()> runtimeChanged;
    };
    struct Services {
        std::shared_ptr<async::Executor> main;
        std::shared_ptr<async::Executor> background;
        // The user's idle time for the runners' rules; none reads as no idle time.
        std::shared_ptr<Mouse> mouse;
        DirectorPackRuntimePolicy policy;
    };

    // `slots` is held weakly: once it is gone no pet has a slot. A pack's start holds it for its whole course.
    static std::shared_ptr<DirectorHosting> make(Services services, std::weak_ptr<const ActivePetSlots> slots,
                                                 Callbacks callbacks);
    DirectorHosting(const DirectorHosting&) = delete;
    DirectorHosting& operator=(const DirectorHosting&) = delete;

    // The launch's pack services: without an installer no pack is ever restored; the overlay draws every pet's
    // screen effects.
    void usePackServices(std::shared_ptr<DirectorPackInstaller> installer,
                         std::shared_ptr<DirectorScreenEffectOverlayController> screenEffectOverlay);

    // ---- Bootstraps: one current task per pet ----
    // Restores and loads the pet's pack in the background, then installs it on the slot and starts its
    // runner; a newer bootstrap of the pet cancels this one. Nothing without an installer.
    void startBootstrap(const std::string& petId);
    bool isCurrentBootstrap(const std::string& petId, const UUID& taskId) const;
    // Forgets the bootstrap when it is still the pet's current one; a newer one stays.
    void finishBootstrap(const std::string& petId, const UUID& taskId);
    // The pet left: its bootstrap stops.
    void cancelBootstrap(const std::string& petId);
    bool isBootstrapping(const std::string& petId) const { return bootstraps_.contains(petId); }
    bool hasBootstraps() const { return !bootstraps_.empty(); }
    // The pet's current bootstrap; none when it has none.
    std::optional<UUID> currentBootstrapId(const std::string& petId) const;
    async::TaskHandle<void> bootstrapTask(const std::string& petId) const;
    // The quit: from now on no bootstrap is current and no pack starts; forgets the bootstraps and hands them
    // back as they are, for the quit to end.
    std::vector<async::TaskHandle<void>> stop();

    // Hands the runtime to the pet's slot, prepares its interaction actions, plays the exclusive fallback and
    // starts the runner; false when the pet has no slot or the start was abandoned.
    async::Task<bool> startInstalledRuntime(std::string petId,
                                            std::shared_ptr<const DirectorPackInstalledRuntime> installedRuntime);

    // ---- What the runners report ----
    void setSequenceActive(bool active, const std::string& petId);
    void handleRuleExecutionResult(const DirectorPackRuleExecutionResult& result, const std::string& petId);
    void handleRuleRuntimeError(std::exception_ptr error, const std::string& petId);

private:
    // What a bootstrap needs, copied into its task.
    struct RuntimeController {
        std::shared_ptr<DirectorPackInstaller> installer;
        DirectorPackRuntimePolicy policy;
        // The pet's active pack from the local director cache, loaded; none when it has none. Blocking file
        // work: runs on the bootstrap's background task.
        async::Task<std::optional<DirectorPackInstalledRuntime>> restoreInstalledRuntimeForBootstrap(
            std::string petId) const;
    };
    struct Bootstrap {
        UUID id;
        async::TaskSlot<void> task;
    };
    struct Tasks;

    DirectorHosting(Services services, std::weak_ptr<const ActivePetSlots> slots, Callbacks callbacks);
    std::shared_ptr<PetRuntimeSlot> findSlot(const std::string& petId) const;
    void reconcilePublicRuntimeForDirectorMode(PetRuntimeSlot& slot, std::optional<DirectorRuntimeMode> previousMode);

    const Services services_;
    const std::weak_ptr<const ActivePetSlots> slots_;
    const Callbacks callbacks_;
    std::shared_ptr<DirectorPackInstaller> installer_;
    std::shared_ptr<DirectorScreenEffectOverlayController> screenEffectOverlay_;
    std::map<std::string, Bootstrap> bootstraps_;
    bool stopped_ = false;
};

}  // namespace plovtern
