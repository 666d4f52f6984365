// Director hosting: each active pet's pack is restored in the background, installed on its slot in exclusive
// or overlay mode and run by its local runner; results and errors put the pet window right.
#include "app/MacAppDelegate.hpp"
#include "director/install/DirectorPackInstaller.hpp"
#include "platform/Log.hpp"

namespace plovtern {

// Placeholder bodies until the hosting lands.

async::Task<std::optional<DirectorPackInstalledRuntime>>
MacAppDelegate::DirectorPackRuntimeController::restoreInstalledRuntimeForBootstrap(std::string) const {
    co_return std::nullopt;
}

void MacAppDelegate::startDirectorPackBootstrap(const std::string&) {}
bool MacAppDelegate::isCurrentDirectorPackBootstrap(const std::string&, const UUID&) const { return false; }
void MacAppDelegate::finishDirectorPackBootstrap(const std::string&, const UUID&) {}
async::Task<bool> MacAppDelegate::startInstalledDirectorRuntime(std::string,
                                                                std::shared_ptr<const DirectorPackInstalledRuntime>) {
    co_return false;
}
void MacAppDelegate::reconcilePublicRuntimeForDirectorMode(PetRuntimeSlot&, std::optional<DirectorRuntimeMode>) {}
void MacAppDelegate::setDirectorRuntimeSequenceActive(bool, const std::string&) {}
std::int64_t MacAppDelegate::directorIdleDurationMs(double) { return 0; }

void MacAppDelegate::handleDirectorRuleExecutionResult(const DirectorPackRuleExecutionResult& result,
                                                       const std::string& petId) {
    if (result.requiresHostRecovery()) {
        if (const auto found = petRuntimeSlots.find(petId); found != petRuntimeSlots.end()) {
            found->second->controller().cancelDirectorTemporaryVisualEffects();
            found->second->controller().restoreReturnLoop();
        }
    }
    if (result.didRun() || result.requiresHostRecovery()) emitRuntimeChanged();
}

void MacAppDelegate::handleDirectorRuleRuntimeError(std::exception_ptr error, const std::string& petId) {
    log("Plovtern director rule runtime failed for " + petId + ": " + failureDescription(error));
    if (const auto found = petRuntimeSlots.find(petId); found != petRuntimeSlots.end()) {
        found->second->controller().cancelDirectorTemporaryVisualEffects();
    }
    emitRuntimeChanged();
}

}  // namespace plovtern
