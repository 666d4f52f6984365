#include "localcache_install/ActionVersionInstallCoordinator.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace plovtern {

ActionVersionInstallCoordinator::ActionVersionInstallCoordinator(ActionVersionInstaller installer,
                                                                 std::shared_ptr<async::Executor> installExecutor)
    : installer_(std::move(installer)),
      installExecutor_(installExecutor ? std::move(installExecutor) : installer_.backgroundExecutor()) {}

async::Task<ActionVersionInstallResult> ActionVersionInstallCoordinator::install(std::string petId,
                                                                                 std::string actionId,
                                                                                 std::string actionVersionId) {
    auto inFlight = task(InstallKey{std::move(petId), std::move(actionId), std::move(actionVersionId)});
    co_return co_await inFlight;
}

// Lifts its hold on the pet when the last reference goes.
struct ActionVersionInstallCoordinator::PetHold {
    std::shared_ptr<InstallTable> table;
    std::string petId;

    ~PetHold() {
        std::lock_guard guard(table->lock);
        if (const auto held = table->heldPets.find(petId); held != table->heldPets.end() && --held->second <= 0) {
            table->heldPets.erase(held);
        }
    }
};

async::Task<std::shared_ptr<void>> ActionVersionInstallCoordinator::holdPetInstalls(std::string petId) {
    {
        std::lock_guard guard(table_->lock);
        table_->heldPets[petId] += 1;
    }
    // Taken before the first wait: a cancelled caller lifts the hold again. No install of the pet starts from
    // here on, so the running ones are all there are.
    std::shared_ptr<void> hold = std::make_shared<PetHold>(PetHold{table_, petId});
    auto running = runningInstalls(petId);
    for (const auto& install : running) install.cancel();
    co_await allEnded(std::move(running));
    co_return hold;
}

async::Task<void> ActionVersionInstallCoordinator::petInstallsEnded(std::string petId) {
    co_await allEnded(runningInstalls(petId));
}

std::vector<async::SharedTask<ActionVersionInstallResult>> ActionVersionInstallCoordinator::runningInstalls(
    const std::string& petId) const {
    std::vector<async::SharedTask<ActionVersionInstallResult>> running;
    std::lock_guard guard(table_->lock);
    for (const auto& [key, inFlight] : table_->installTasks) {
        if (key.petId == petId) running.push_back(inFlight.task);
    }
    return running;
}

async::Task<void> ActionVersionInstallCoordinator::allEnded(
    std::vector<async::SharedTask<ActionVersionInstallResult>> installs) {
    for (const auto& install : installs) {
        try {
            (void)co_await install;
        } catch (...) {
            // Its end is what is waited for, not its outcome; the caller's own cancellation is checked below.
        }
        co_await async::checkCancellation();
    }
}

void ActionVersionInstallCoordinator::cacheInstallManifest(const std::string& petId, const JSONValue& json) {
    {
        std::lock_guard guard(table_->lock);
        if (table_->heldPets.contains(petId)) throw async::TaskCancelled{};
    }
    installer_.cache().writeInstallManifest(petId, json);
}

async::SharedTask<ActionVersionInstallResult> ActionVersionInstallCoordinator::task(const InstallKey& key) {
    std::lock_guard guard(table_->lock);
    // The pet's files are being removed: nothing of it is written until that has ended.
    if (table_->heldPets.contains(key.petId)) throw async::TaskCancelled{};
    if (const auto running = table_->installTasks.find(key); running != table_->installTasks.end()) {
        return running->second.task;
    }
    // Starting only posts the install to its executor; it cannot end, and so cannot look for its
    // entry, before the entry is there.
    const auto id = table_->nextId++;
    async::SharedTask<ActionVersionInstallResult> started(*installExecutor_, runInstall(installer_, table_, key, id));
    table_->installTasks.emplace(key, InFlightInstall{id, started});
    return started;
}

async::Task<ActionVersionInstallResult> ActionVersionInstallCoordinator::runInstall(ActionVersionInstaller installer,
                                                                                    std::shared_ptr<InstallTable> table,
                                                                                    InstallKey key, std::uint64_t id) {
    std::optional<ActionVersionInstallResult> result;
    std::exception_ptr failure;
    try {
        result.emplace(co_await installer.install(key.petId, key.actionId, key.actionVersionId));
    } catch (...) {
        failure = std::current_exception();
    }
    table->finish(key, id);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

void ActionVersionInstallCoordinator::InstallTable::finish(const InstallKey& key, std::uint64_t id) {
    std::lock_guard guard(lock);
    if (const auto entry = installTasks.find(key); entry != installTasks.end() && entry->second.id == id) {
        installTasks.erase(entry);
    }
}

}  // namespace plovtern
