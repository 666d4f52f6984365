#include "localcache_install/ActionVersionInstallCoordinator.hpp"

#include <exception>
#include <optional>
#include <utility>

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

void ActionVersionInstallCoordinator::cacheInstallManifest(const std::string& petId, const JSONValue& json) {
    installer_.cache().writeInstallManifest(petId, json);
}

async::SharedTask<ActionVersionInstallResult> ActionVersionInstallCoordinator::task(const InstallKey& key) {
    std::lock_guard guard(table_->lock);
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
