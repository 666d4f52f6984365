#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "director/DirectorPackInstallResult.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

// Makes every request to install one pack version for one pet share one run: the first request starts the
// install, later ones for the same pet and version wait for the same outcome, result or failure alike. Installs
// of other versions or other pets run side by side. One per installer.
//
// A run is a task of its own on the install executor and inherits nothing from its first caller, so a caller
// that is cancelled stops waiting (TaskCancelled) while the run goes on for the others and for the cache.
// The run leaves the table when it ends, whether or not anyone still waits for it; a later request then
// starts a new run, which finds the installed pack in the cache.
class DirectorPackInstallCoordinator {
public:
    using Operation = std::function<async::Task<DirectorPackInstallResult>()>;

    // Runs start on `installExecutor` (the background pool installs use).
    explicit DirectorPackInstallCoordinator(std::shared_ptr<async::Executor> installExecutor);
    DirectorPackInstallCoordinator(const DirectorPackInstallCoordinator&) = delete;
    DirectorPackInstallCoordinator& operator=(const DirectorPackInstallCoordinator&) = delete;

    // The outcome of the run for this pet and version: the one in flight, or a new one of `operation`, which
    // is dropped unused when a run is already in flight. The operation must hold everything it needs by value.
    async::Task<DirectorPackInstallResult> install(std::string petId, std::string versionId, Operation operation);

    // The identity of the run in flight for the pet and version, if any.
    std::optional<UUID> inFlightRun(const std::string& petId, const std::string& versionId) const;
    std::size_t inFlightCount() const;

private:
    struct InstallKey {
        std::string petId;
        std::string versionId;

        auto operator<=>(const InstallKey&) const = default;
    };
    struct InFlightInstall {
        UUID id;
        async::SharedTask<DirectorPackInstallResult> task;
    };
    // Shared with the running installs, which may end after the coordinator is gone.
    struct InstallTable {
        mutable std::mutex lock;  // guards the map only; never held across a suspension
        std::map<InstallKey, InFlightInstall> installTasks;

        // Removes the key's entry only when it is still the run with this id.
        void finish(const InstallKey& key, const UUID& id);
    };

    InFlightInstall task(const InstallKey& key, Operation operation);
    static async::Task<DirectorPackInstallResult> runInstall(Operation operation, std::weak_ptr<InstallTable> table,
                                                             InstallKey key, UUID id);

    std::shared_ptr<async::Executor> installExecutor_;
    std::shared_ptr<InstallTable> table_ = std::make_shared<InstallTable>();
};

}  // namespace plovtern
