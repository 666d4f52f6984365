/*
 * Opens a package by moving to the main executor, turning the path into a file URL and handing it
 * to the workspace; a missing workspace and a refusal end in the same exception.
 */
#include "updates/SystemReleaseUpdatePackageOpener.hpp"

#include <string>
#include <utility>

#include "platform/PercentEncoding.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

SystemReleaseUpdatePackageOpener::SystemReleaseUpdatePackageOpener(std::shared_ptr<Workspace> workspace,
                                                                   std::shared_ptr<async::Executor> mainExecutor)
    : workspace_(std::move(workspace)), mainExecutor_(std::move(mainExecutor)) {}

async::Task<void> SystemReleaseUpdatePackageOpener::openReleaseUpdatePackage(std::filesystem::path packageURL) {
    // Copied before the switch, so the workspace stays alive and nothing after it touches this
    // object.
    const auto workspace = workspace_;
    co_await async::switchTo(*mainExecutor_);
    // The path goes to the handler as one percent-encoded file URL, never through a command line.
    const std::string url =
        "file://" + percentEncode(std::filesystem::absolute(packageURL).string(), urlPathAllowedPunctuation);
    if (!workspace || !workspace->openURL(url)) {
        throw DesktopBridgeFailure("release_install_open_failed", "Release update package could not be opened");
    }
}

}  // namespace plovtern
