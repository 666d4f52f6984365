// Placeholder bodies; the install, preview, cloud pass-through and local-first methods come next.
#include <stdexcept>

#include "bridge/DesktopBridgeHost.hpp"

namespace plovtern {

async::Task<JSONValue> DesktopBridgeHost::installDesktopPet(DesktopBridgeRequest) { co_return JSONValue(); }
async::Task<void> DesktopBridgeHost::removeLocalPetCache(DesktopBridgeRequest) { co_return; }
async::Task<void> DesktopBridgeHost::prepareNativeSideEffects(DesktopBridgeRequest) { co_return; }
async::Task<void> DesktopBridgeHost::handleNativeSideEffectsAfterRemoteSuccess(DesktopBridgeRequest) { co_return; }
async::Task<std::optional<DesktopBridgeEvent>> DesktopBridgeHost::recordCloudRequestTaskRef(DesktopBridgeRequest,
                                                                                            JSONValue) {
    co_return std::nullopt;
}
async::Task<std::string> DesktopBridgeHost::recordLocalInstallJobStarted(std::string, std::string) { co_return ""; }
async::Task<void> DesktopBridgeHost::updateLocalInstallJob(std::string, std::string, double,
                                                           std::optional<std::string>) {
    co_return;
}
std::string DesktopBridgeHost::localInstallJobStatus(std::string_view) { return "installing"; }
async::Task<void> DesktopBridgeHost::markPetCloudOnlyLocallyIfNoDirectorCache(
    std::string, std::shared_ptr<const DirectorPackInstalling>) {
    co_return;
}
async::Task<std::optional<DesktopBridgeReply>> DesktopBridgeHost::handleLocalRead(DesktopBridgeRequest) {
    co_return std::nullopt;
}
async::Task<std::optional<DesktopBridgeReply>> DesktopBridgeHost::handleLocalMutation(DesktopBridgeRequest) {
    co_return std::nullopt;
}

}  // namespace plovtern
