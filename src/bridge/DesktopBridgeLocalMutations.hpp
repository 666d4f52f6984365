#pragma once

// Changes the device answers itself: local-first changes written to the device state store and queued for
// the cloud (DesktopBridgeLocalMutations.cpp), the cloud requests the device answers in the cloud's reply shape
// (DesktopBridgeLocalCloudMutations.cpp), an applied version written into the pet's manifest
// (DesktopBridgeLocalActionBinding.cpp) and the removal of a pet's local copy (DesktopBridgeLocalRemoval.cpp).

#include <memory>
#include <optional>
#include <string>

#include "bridge/DesktopBridgeContext.hpp"
#include "bridge/DesktopBridgeParameters.hpp"

namespace plovtern {

class DesktopBridgeInstalls;
class DesktopBridgeLocalReads;
class DesktopBridgeOutbox;

class DesktopBridgeLocalMutations {
public:
    DesktopBridgeLocalMutations(std::shared_ptr<DesktopBridgeContext> context,
                                std::shared_ptr<DesktopBridgeLocalReads> reads,
                                std::shared_ptr<DesktopBridgeOutbox> outbox,
                                std::shared_ptr<DesktopBridgeInstalls> installs);

    // The local-first changes; nothing for any other request.
    async::Task<std::optional<DesktopBridgeReply>> handleLocalMutation(DesktopBridgeRequest request);
    // The cloud requests the device answers itself in the cloud's reply shape; nothing for any other request.
    async::Task<std::optional<DesktopBridgeReply>> handleLocalCloudMutation(DesktopBridgeRequest request);
    // The native part of removing a pet's local data; the local change answers the request. The pet's installs
    // end first, and none starts until the removal has ended: nothing is written into the pet's folder after it.
    async::Task<void> removeLocalPetCache(DesktopBridgeRequest request);
    // An applied version written into the pet's install manifest, and the runtime package rebuilt from it. The
    // index is built before anything is written, so a failing build leaves the old manifest and package.
    async::Task<void> persistLocalActionBinding(ActionVersionBridgeBinding binding);

private:
    // Whether a local change of the pet goes to the cloud too: never for a built-in pet, else with a session.
    async::Task<bool> shouldQueueForCloud(std::string petId);
    // The pet library with this device's state laid over it, read for the reply of a local change.
    async::Task<JSONValue> localPetLibraryForMutation(std::string requestIdPrefix);

    std::shared_ptr<DesktopBridgeContext> context_;
    const DesktopBridgeHostServices& services_;
    std::shared_ptr<DesktopBridgeLocalReads> reads_;
    std::shared_ptr<DesktopBridgeOutbox> outbox_;
    std::shared_ptr<DesktopBridgeInstalls> installs_;
};

}  // namespace plovtern
