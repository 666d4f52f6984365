// Placeholder bodies; the install, preview, cloud pass-through and local-first methods come next.
#include <stdexcept>

#include "bridge/DesktopBridgeHost.hpp"

namespace plovtern {

async::Task<JSONValue> DesktopBridgeHost::installDesktopPet(DesktopBridgeRequest) { co_return JSONValue(); }
async::Task<JSONValue> DesktopBridgeHost::getInstalledActionVersions(DesktopBridgeRequest) { co_return JSONValue(); }
async::Task<JSONValue> DesktopBridgeHost::prepareActionVersionPreview(DesktopBridgeRequest) { co_return JSONValue(); }
async::Task<JSONValue> DesktopBridgeHost::previewPetAction(DesktopBridgeRequest) { co_return JSONValue(); }
async::Task<JSONValue> DesktopBridgeHost::uploadGenerationReferenceImage(DesktopBridgeRequest) {
    co_return JSONValue();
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
async::Task<void> DesktopBridgeHost::installSelectedPetPreviewAction(DesktopBridgeRequest) { co_return; }
async::Task<void> DesktopBridgeHost::installAndPlayActionVersion(ActionVersionBridgeBinding) { co_return; }
async::Task<std::optional<ActionVersionInstallResult>> DesktopBridgeHost::installedDirectorAction(std::string,
                                                                                                  std::string) {
    co_return std::nullopt;
}
async::Task<std::optional<DesktopBridgeReply>> DesktopBridgeHost::handleLocalRead(DesktopBridgeRequest) {
    co_return std::nullopt;
}
async::Task<std::optional<DesktopBridgeReply>> DesktopBridgeHost::handleLocalMutation(DesktopBridgeRequest) {
    co_return std::nullopt;
}

}  // namespace plovtern
