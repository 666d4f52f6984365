// Placeholder bodies; the cloud pass-through and local-first methods come next.
#include <stdexcept>

#include "bridge/DesktopBridgeHost.hpp"

namespace plovtern {

async::Task<void> DesktopBridgeHost::removeLocalPetCache(DesktopBridgeRequest) { co_return; }
async::Task<void> DesktopBridgeHost::prepareNativeSideEffects(DesktopBridgeRequest) { co_return; }
async::Task<void> DesktopBridgeHost::handleNativeSideEffectsAfterRemoteSuccess(DesktopBridgeRequest) { co_return; }
async::Task<std::optional<DesktopBridgeEvent>> DesktopBridgeHost::recordCloudRequestTaskRef(DesktopBridgeRequest,
                                                                                            JSONValue) {
    co_return std::nullopt;
}
async::Task<std::optional<DesktopBridgeReply>> DesktopBridgeHost::handleLocalRead(DesktopBridgeRequest) {
    co_return std::nullopt;
}
async::Task<std::optional<DesktopBridgeReply>> DesktopBridgeHost::handleLocalMutation(DesktopBridgeRequest) {
    co_return std::nullopt;
}

}  // namespace plovtern
