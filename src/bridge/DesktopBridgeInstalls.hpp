#pragma once

// Installs and action versions: the native pet install with its local install job and "download.changed"
// events (DesktopBridgeInstallMethods.cpp), the pet's install manifest from the cloud or its cached copy
// (DesktopBridgeInstallManifest.cpp), and the action versions a change installs and plays, the director's
// installed actions and the installed version list (DesktopBridgeActionVersionMethods.cpp).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/DesktopBridgeContext.hpp"
#include "bridge/DesktopBridgeParameters.hpp"
#include "localcache/ActionVersionInstallResult.hpp"
#include "localcache/LocalActionVersionCache.hpp"

namespace plovtern {

class DesktopBridgeOutbox;
class DirectorPackInstalling;
struct DesktopPetInstallManifest;

class DesktopBridgeInstalls : public std::enable_shared_from_this<DesktopBridgeInstalls> {
public:
    DesktopBridgeInstalls(std::shared_ptr<DesktopBridgeContext> context, std::shared_ptr<DesktopBridgeOutbox> outbox);

    DesktopBridgeContext& context() const { return *context_; }
    DesktopBridgeOutbox& outbox() const { return *outbox_; }

    // ---- the native pet install
    // A removal of the pet's files that begins while it runs cancels it: it then answers TaskCancelled.
    async::Task<JSONValue> installDesktopPet(DesktopBridgeRequest request);
    // For a removal of the pet's files: cancels the pet's running installs, the installer's too, and ends once
    // each has ended, so that nothing of them is written afterwards. Until the answer is dropped, an install of
    // the pet asked for ends cancelled at once.
    async::Task<std::shared_ptr<void>> endPetInstalls(std::string petId);
    // The pet's install manifest from the cloud, written to the local cache before it is returned (a failed
    // write fails the call).
    async::Task<JSONValue> fetchAndCacheInstallManifest(std::string petId);
    // The fresh manifest, or the cached copy when the fetch fails; the fetch's error when neither is there.
    async::Task<JSONValue> loadInstallManifestPreferRemote(std::string petId);
    // Install jobs of the native pet install, in the local sync store when there is one (store errors are
    // ignored).
    async::Task<void> updateLocalInstallJob(std::string jobId, std::string status, double progressPercent,
                                            std::optional<std::string> latestError);
    // A prewarm state as a job status: the four download states stay, anything else is "installing".
    static std::string localInstallJobStatus(std::string_view progressState);
    // After a failed director pack install: the pet becomes "cloud_only" unless a cached pack can still be
    // restored. Never fails; its own errors are logged.
    async::Task<void> markPetCloudOnlyLocallyIfNoDirectorCache(std::string petId,
                                                               std::shared_ptr<const DirectorPackInstalling> installer);

    // ---- action versions: the first action of a pet being switched on, an applied version installed and
    // played, and an action of the pet's cached director pack
    async::Task<JSONValue> getInstalledActionVersions(DesktopBridgeRequest request);
    async::Task<void> installSelectedPetPreviewAction(DesktopBridgeRequest request);
    async::Task<void> installAndPlayActionVersion(ActionVersionBridgeBinding binding);
    async::Task<std::optional<ActionVersionInstallResult>> installedDirectorAction(std::string petId,
                                                                                   std::string actionId);
    // The requested version of a manifest action installed: its own for an archive action, its source's
    // relabelled as the derived action; nothing when the manifest has no such action or it names no source.
    async::Task<std::optional<ActionVersionInstallResult>> installManifestActionVersion(
        std::string petId, DesktopPetInstallManifest manifest, std::string actionId, std::string actionVersionId);
    // One installed version as "getInstalledActionVersions" lists it. Its number comes from the version id when
    // that names one, else from `fallbackVersionNo`; never below 1. A digest the cache does not know is left out.
    static JSONValue installedActionVersionRef(const InstalledLocalActionVersion& version,
                                               std::int64_t fallbackVersionNo);

private:
    struct PetInstallHold;

    // The install proper, run as a task of its own so that a removal can cancel it.
    async::Task<JSONValue> runDesktopPetInstall(std::shared_ptr<DesktopBridgeInstalls> keptAlive, std::string petId);
    async::Task<std::string> recordLocalInstallJobStarted(std::string petId, std::string kind);

    std::shared_ptr<DesktopBridgeContext> context_;
    const DesktopBridgeHostServices& services_;
    std::shared_ptr<DesktopBridgeOutbox> outbox_;
    // The running installs by pet, and the pets whose files are being removed (with their number of holds).
    std::mutex installsLock_;
    std::map<std::string, std::vector<async::TaskHandle<JSONValue>>> runningInstalls_;
    std::map<std::string, int> heldPets_;
};

}  // namespace plovtern
