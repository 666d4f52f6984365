#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "localcache/ActionVersionInstallResult.hpp"
#include "localcache/ActionVersionInstalling.hpp"
#include "localcache_install/ActionVersionInstaller.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

// Stands in front of the installer so that at most one install of a pet's action version runs at a
// time: whoever asks for a version that is being installed waits for that install and receives its
// outcome, result or failure alike. The system's ActionVersionInstalling and InstallManifestCaching;
// one per application, shared by all its users.
//
// An install runs as a task of its own on the install executor, so a waiting caller that is
// cancelled stops waiting (TaskCancelled) while the install goes on for the others. The install
// leaves the coordinator only when it has ended, never because a waiter left: a new request for the
// same version then starts a new install, which the installer answers from the cache, and a failed
// install is tried afresh.
class ActionVersionInstallCoordinator final : public ActionVersionInstalling, public InstallManifestCaching {
public:
    // Installs run on `installExecutor`; by default the installer's background executor.
    explicit ActionVersionInstallCoordinator(ActionVersionInstaller installer,
                                             std::shared_ptr<async::Executor> installExecutor = nullptr);
    ActionVersionInstallCoordinator(const ActionVersionInstallCoordinator&) = delete;
    ActionVersionInstallCoordinator& operator=(const ActionVersionInstallCoordinator&) = delete;

    async::Task<ActionVersionInstallResult> install(std::string petId, std::string actionId,
                                                    std::string actionVersionId) override;
    // Cancels the pet's running installs, shared ones too: their waiters receive TaskCancelled. While held, an
    // install of the pet asked for ends cancelled and its install manifest is not written.
    async::Task<std::shared_ptr<void>> holdPetInstalls(std::string petId) override;
    // Ends once every install of the pet running now has ended, whatever its outcome; cancels none of them.
    async::Task<void> petInstallsEnded(std::string petId);
    // Writes the pet's install manifest through the installer's cache; TaskCancelled while the pet is held.
    void cacheInstallManifest(const std::string& petId, const JSONValue& json) override;

    const ActionVersionInstaller& installer() const { return installer_; }

private:
    struct InstallKey {
        std::string petId;
        std::string actionId;
        std::string actionVersionId;

        auto operator<=>(const InstallKey&) const = default;
    };
    struct InFlightInstall {
        std::uint64_t id = 0;
        async::SharedTask<ActionVersionInstallResult> task;
    };
    // Shared with the running installs, which may end after the coordinator is gone.
    struct InstallTable {
        std::mutex lock;  // guards the map only; never held during file work or across a suspension
        std::map<InstallKey, InFlightInstall> installTasks;
        std::uint64_t nextId = 1;
        // Pets whose files are being removed, with how many holds each has.
        std::map<std::string, int> heldPets;

        // Removes the key's entry only when it is still the given install.
        void finish(const InstallKey& key, std::uint64_t id);
    };

    struct PetHold;

    std::vector<async::SharedTask<ActionVersionInstallResult>> runningInstalls(const std::string& petId) const;
    static async::Task<void> allEnded(std::vector<async::SharedTask<ActionVersionInstallResult>> installs);

    // The running install of the key, or a newly started one; TaskCancelled while the key's pet is held.
    async::SharedTask<ActionVersionInstallResult> task(const InstallKey& key);
    static async::Task<ActionVersionInstallResult> runInstall(ActionVersionInstaller installer,
                                                              std::shared_ptr<InstallTable> table, InstallKey key,
                                                              std::uint64_t id);

    ActionVersionInstaller installer_;
    std::shared_ptr<async::Executor> installExecutor_;
    std::shared_ptr<InstallTable> table_ = std::make_shared<InstallTable>();
};

}  // namespace plovtern
