#include "director_install/DirectorPackInstallCoordinator.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

namespace plovtern {

DirectorPackInstallCoordinator::DirectorPackInstallCoordinator(std::shared_ptr<async::Executor> installExecutor)
    : installExecutor_(std::move(installExecutor)) {
    if (!installExecutor_) throw std::invalid_argument("DirectorPackInstallCoordinator needs an install executor");
}

async::Task<DirectorPackInstallResult> DirectorPackInstallCoordinator::install(std::string petId,
                                                                               std::string versionId,
                                                                               Operation operation) {
    // The waiter keeps the table, not the coordinator: the coordinator may go while it waits.
    const std::shared_ptr<InstallTable> table = table_;
    InstallKey key{std::move(petId), std::move(versionId)};
    const InFlightInstall inFlight = task(key, std::move(operation));
    std::optional<DirectorPackInstallResult> result;
    std::exception_ptr failure;
    try {
        result.emplace(co_await inFlight.task);
    } catch (...) {
        failure = std::current_exception();
    }
    // The run has usually removed itself already; this finds nothing then, or a newer run, which it spares.
    // A caller that stopped waiting because it was cancelled leaves a run that is still going in place.
    if (inFlight.task.isDone()) table->finish(key, inFlight.id);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

std::optional<UUID> DirectorPackInstallCoordinator::inFlightRun(const std::string& petId,
                                                                const std::string& versionId) const {
    std::lock_guard guard(table_->lock);
    const auto entry = table_->installTasks.find(InstallKey{petId, versionId});
    if (entry == table_->installTasks.end()) return std::nullopt;
    return entry->second.id;
}

std::size_t DirectorPackInstallCoordinator::inFlightCount() const {
    std::lock_guard guard(table_->lock);
    return table_->installTasks.size();
}

DirectorPackInstallCoordinator::InFlightInstall DirectorPackInstallCoordinator::task(const InstallKey& key,
                                                                                     Operation operation) {
    std::lock_guard guard(table_->lock);
    if (const auto running = table_->installTasks.find(key); running != table_->installTasks.end()) {
        return running->second;
    }
    // Starting only posts the run to its executor; it cannot end, and so cannot look for its entry, before
    // the entry is there.
    const UUID id = UUID::random();
    async::SharedTask<DirectorPackInstallResult> started(*installExecutor_,
                                                         runInstall(std::move(operation), table_, key, id));
    InFlightInstall inFlight{id, started};
    table_->installTasks.emplace(key, inFlight);
    return inFlight;
}

async::Task<DirectorPackInstallResult> DirectorPackInstallCoordinator::runInstall(Operation operation,
                                                                                  std::weak_ptr<InstallTable> table,
                                                                                  InstallKey key, UUID id) {
    std::optional<DirectorPackInstallResult> result;
    std::exception_ptr failure;
    try {
        auto pipeline = operation();
        result.emplace(co_await std::move(pipeline));
    } catch (...) {
        failure = std::current_exception();
    }
    if (const auto live = table.lock()) live->finish(key, id);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

void DirectorPackInstallCoordinator::InstallTable::finish(const InstallKey& key, const UUID& id) {
    std::lock_guard guard(lock);
    if (const auto entry = installTasks.find(key); entry != installTasks.end() && entry->second.id == id) {
        installTasks.erase(entry);
    }
}

}  // namespace plovtern
