// Placeholder bodies; the native-only methods come next.
#include <stdexcept>

#include "bridge/DesktopBridgeHost.hpp"

namespace plovtern {

async::Task<JSONValue> DesktopBridgeHost::listDirectorManualTriggers(DesktopBridgeRequest ) { co_return JSONValue(); }
async::Task<JSONValue> DesktopBridgeHost::triggerDirectorManualAction(DesktopBridgeRequest ) { co_return JSONValue(); }
async::Task<JSONValue> DesktopBridgeHost::triggerPetCrossScreenTraverse(DesktopBridgeRequest ) { co_return JSONValue(); }
async::Task<JSONValue> DesktopBridgeHost::checkDirectorPackUpdates() { co_return JSONValue(); }
async::Task<JSONValue> DesktopBridgeHost::startReleaseUpdateInstall() { co_return JSONValue(); }
async::Task<std::optional<DesktopBridgeHost::NativeAnswer>> DesktopBridgeHost::handleNativeOnlyMethod(DesktopBridgeRequest) { co_return std::nullopt; }
DesktopBridgeHost::NativeAnswer DesktopBridgeHost::getOutboxStatus() { return {}; }
DesktopBridgeHost::NativeAnswer DesktopBridgeHost::getNativeBehaviorSettings() { return {}; }
DesktopBridgeHost::NativeAnswer DesktopBridgeHost::setNativeBehaviorSetting(const DesktopBridgeRequest&) { return {}; }
DesktopBridgeHost::NativeAnswer DesktopBridgeHost::getLaunchAtLoginStatus() { return {}; }
DesktopBridgeHost::NativeAnswer DesktopBridgeHost::setLaunchAtLoginEnabled(const DesktopBridgeRequest&) { return {}; }
DesktopBridgeHost::NativeAnswer DesktopBridgeHost::previewPetDisplaySettings(const DesktopBridgeRequest&) { return {}; }
DesktopBridgeHost::NativeAnswer DesktopBridgeHost::openExternalUrl(const DesktopBridgeRequest&) { return {}; }
DesktopBridgeHost::NativeAnswer DesktopBridgeHost::revealLocalResourceDirectory() { return {}; }
async::Task<DesktopBridgeHost::NativeAnswer> DesktopBridgeHost::setAllPetsHidden(DesktopBridgeRequest) { co_return NativeAnswer{}; }
DesktopBridgeHost::NativeAnswer DesktopBridgeHost::resetActivePetPositions() { return {}; }
DesktopBridgeHost::NativeAnswer DesktopBridgeHost::reloadActivePets() { return {}; }
async::Task<DesktopBridgeHost::NativeAnswer> DesktopBridgeHost::checkForReleaseUpdate() { co_return NativeAnswer{}; }
async::Task<DesktopBridgeHost::NativeAnswer> DesktopBridgeHost::downloadReleaseUpdate() { co_return NativeAnswer{}; }
async::Task<DesktopBridgeHost::NativeAnswer> DesktopBridgeHost::getDesktopLoginProviders() { co_return NativeAnswer{}; }
async::Task<DesktopBridgeHost::NativeAnswer> DesktopBridgeHost::startDesktopLogin(DesktopBridgeRequest) { co_return NativeAnswer{}; }
async::Task<DesktopBridgeHost::NativeAnswer> DesktopBridgeHost::completeDesktopLogin(DesktopBridgeRequest) { co_return NativeAnswer{}; }
async::Task<DesktopBridgeHost::NativeAnswer> DesktopBridgeHost::createInternalAuthSession() { co_return NativeAnswer{}; }
async::Task<DesktopBridgeHost::NativeAnswer> DesktopBridgeHost::logoutDesktopAuthSession() { co_return NativeAnswer{}; }
DesktopBridgeHost::NativeAnswer DesktopBridgeHost::getLoginPromptDismissed() { return {}; }
DesktopBridgeHost::NativeAnswer DesktopBridgeHost::setLoginPromptDismissed(const DesktopBridgeRequest&) { return {}; }

}  // namespace plovtern
