#pragma once

// Local changes of the bridge turned into outbox operations for the sync worker, the install mark of a
// finished native install and the outbox status (DesktopBridgeOutboxMethods.cpp). Built-in official pets are
// never synchronised; without a sync store nothing is queued.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/DesktopBridgeContext.hpp"
#include "bridge/DesktopBridgeParameters.hpp"
#include "sync/DesktopLocalDeviceStateFile.hpp"

namespace plovtern {

class DesktopBridgeOutbox {
public:
    explicit DesktopBridgeOutbox(std::shared_ptr<DesktopBridgeContext> context);

    // The sync store's outbox status; "app_unavailable" without a sync store.
    JSONValue outboxStatus() const;

    async::Task<bool> isBundledOfficialPet(std::string petId);
    // A built-in pet removed from this device: it stays out of the outbox from now on.
    void rememberBundledOfficialPet(std::string petId);
    async::Task<void> enqueueOutbox(DesktopLocalDeviceStateMutation mutation, std::string changedPetId);
    // Whether the bridge's own changes go to the cloud: only while the auth session store knows a session and
    // the user has not signed out.
    async::Task<bool> shouldEnqueueCloudOutbox();
    async::Task<void> enqueuePetPinnedOutbox(std::string petId, bool pinned);
    // The profile part, then the display part, each only when it holds something.
    async::Task<void> enqueuePetConfigOutbox(std::string petId, PetConfigPatch patch);
    async::Task<void> enqueueActionRuntimePreferenceOutbox(ActionRuntimePreferenceBridgeInput input);
    async::Task<void> enqueueApplyActionVersionOutbox(ActionVersionBridgeBinding binding);
    // A finished install: the pet is installed, active and selected on this device, and that is queued.
    async::Task<void> markPetInstalledLocally(std::string petId);
    // The scope key of one field of a pet or of one of its actions: "pet.<pet>.<field>" and
    // "pet.<pet>.action.<action>.<field>". "." and "%" inside an id are percent-encoded, so no two pets or
    // actions share a key; ids without them appear as they are.
    static std::string petScopeKey(const std::string& petId, std::string_view field);
    static std::string petActionScopeKey(const std::string& petId, const std::string& actionId, std::string_view field);

private:
    async::Task<std::vector<std::string>> cloudSyncActivePetIds(std::vector<std::string> petIds);
    async::Task<void> enqueueSelectedPetOutbox(std::optional<std::string> selectedPetId, std::string changedPetId);
    async::Task<void> enqueueActivePetsOutbox(std::vector<std::string> activePetIds, std::string petId);

    std::shared_ptr<DesktopBridgeContext> context_;
    const DesktopBridgeHostServices& services_;
    std::set<std::string> bundledOfficialPetIds_;
};

}  // namespace plovtern
