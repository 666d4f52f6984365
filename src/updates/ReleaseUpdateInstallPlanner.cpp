#include "updates/ReleaseUpdateInstallPlanner.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

std::string asciiLowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string_view toString(ReleaseUpdateInstallStrategy strategy) {
    switch (strategy) {
        case ReleaseUpdateInstallStrategy::dmgHandoff:
            return "dmgHandoff";
    }
    return "dmgHandoff";
}

std::optional<ReleaseUpdateInstallStrategy> releaseUpdateInstallStrategyFromString(std::string_view text) {
    if (text == "dmgHandoff") return ReleaseUpdateInstallStrategy::dmgHandoff;
    return std::nullopt;
}

std::optional<ReleaseUpdateInstallPlan> ReleaseUpdateInstallPlanner::planPendingInstall() const {
    auto pending = store.load();
    if (!pending) return std::nullopt;
    // The name passed the policy's rule (no separator, no leading dot), so the package lies directly in the
    // release-updates directory; only then does its path leave the record.
    store.policyProvider.validateReleasePackageFileName(pending->packageFileName);
    const auto packageURL = store.packageURL(*pending);

    // Size first, then the digest, reading the file in pieces rather than whole.
    switch (store.verifyPackage(*pending)) {
        case PendingReleasePackageVerification::sizeMismatch:
            throw DesktopBridgeFailure("release_handoff_size_mismatch",
                                       "Pending release update package size does not match");
        case PendingReleasePackageVerification::checksumMismatch:
            throw DesktopBridgeFailure("release_handoff_checksum_mismatch",
                                       "Pending release update package checksum does not match");
        case PendingReleasePackageVerification::verified:
            break;
    }
    const auto extension = packageURL.extension().string();
    if (asciiLowercased(extension) != ".dmg") {
        throw DesktopBridgeFailure("release_install_package_unsupported", "Release update package type is unsupported");
    }
    return ReleaseUpdateInstallPlan{std::move(*pending), packageURL, ReleaseUpdateInstallStrategy::dmgHandoff};
}

async::Task<std::optional<ReleaseUpdateInstallPlan>> ReleaseUpdateInstallPlanner::planPendingInstall(
    async::Executor& fileExecutor) const {
    // A copy of the planner goes with the work, so the caller need not outlive it.
    const auto plan = [planner = *this] { return planner.planPendingInstall(); };
    co_return co_await async::runBlocking(fileExecutor, plan);
}

}  // namespace plovtern
