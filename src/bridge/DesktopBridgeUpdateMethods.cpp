// The bridge methods that check and install updates: the director packs' updates through the director pack
// installer, and the release update checked and downloaded by the application and installed by the release
// installer. Each answers without its service or fails, as each says.
#include "bridge/DesktopBridgeUpdateMethods.hpp"

#include <chrono>
#include <utility>

#include "director_install/DirectorPackInstaller.hpp"
#include "platform/ISO8601.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "updates/ReleaseUpdateInstalling.hpp"

namespace plovtern {

DesktopBridgeUpdateMethods::DesktopBridgeUpdateMethods(std::shared_ptr<DesktopBridgeContext> context)
    : context_(std::move(context)), services_(context_->services()) {}

async::Task<JSONValue> DesktopBridgeUpdateMethods::checkDirectorPackUpdates() {
    const auto installer = services_.directorPackInstaller;
    if (!installer) {
        co_return JSONValue(JSONValue::Object{
            {"updates", JSONValue(JSONValue::Array{})},
            {"generatedAt", JSONValue(formatISO8601(std::chrono::system_clock::now()))},
        });
    }
    auto check = installer->checkUpdates();
    JSONValue updates = co_await std::move(check);
    // The check may finish on a background thread; the host goes on on its own executor.
    co_await async::switchTo(*services_.mainExecutor);
    co_return updates;
}

async::Task<JSONValue> DesktopBridgeUpdateMethods::startReleaseUpdateInstall() {
    const auto installer = services_.releaseUpdateInstaller;
    if (!installer) throw DesktopBridgeFailure("release_install_unavailable", "Release update install is unavailable");
    auto start = installer->startPendingInstall();
    const StartReleaseUpdateInstallResult result = co_await std::move(start);
    co_await async::switchTo(*services_.mainExecutor);
    co_return result.jsonValue();
}

async::Task<DesktopBridgeUpdateMethods::NativeAnswer> DesktopBridgeUpdateMethods::checkForReleaseUpdate() {
    const auto commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("release_check_unavailable", "Release update check is unavailable");
    auto checking = commands->checkForReleaseUpdate();
    const DesktopReleaseStatus status = co_await std::move(checking);
    co_await async::switchTo(*services_.mainExecutor);
    co_return NativeAnswer{status.jsonValue(),
                           DesktopBridgeEventPlanner::sourced({"shell.changed"}, "release_update_check")};
}

async::Task<DesktopBridgeUpdateMethods::NativeAnswer> DesktopBridgeUpdateMethods::downloadReleaseUpdate() {
    const auto commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("release_check_unavailable", "Release update download is unavailable");
    auto downloading = commands->downloadReleaseUpdate();
    const DesktopReleaseStatus status = co_await std::move(downloading);
    co_await async::switchTo(*services_.mainExecutor);
    co_return NativeAnswer{status.jsonValue(),
                           DesktopBridgeEventPlanner::sourced({"shell.changed"}, "release_update_download")};
}

}  // namespace plovtern
