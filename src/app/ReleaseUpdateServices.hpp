#pragma once

// The release update services as the application shell puts them to work: the check coordinator (a release
// check, or an on-demand package download), the reconciler of an update that finished since the last run, and
// the values they hand back. The services themselves plug in behind these interfaces; until they do, the
// shell runs without release updates.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/JSONValue.hpp"
#include "platform/async/Task.hpp"
#include "updates/DesktopReleaseStatus.hpp"
#include "updates/ReleaseUpdateCoordinating.hpp"

namespace plovtern {

class RuntimeHostAPIClient;
struct DesktopPolicyProvider;

// How the shell builds the short-lived services. The API client checks, downloads and reports; the status
// callback runs after each status that was reported.
struct ReleaseUpdateServices {
    using StatusReported = std::function<async::Task<void>()>;
    // `packageDirectory`: the release updates directory when there is one: a check reports "ready" for a
    // verified package pending there, and a download puts its package and hand-off record there.
    using CheckCoordinatorMaker = std::function<std::shared_ptr<StartupUpdateCheckCoordinating>(
        const std::shared_ptr<RuntimeHostAPIClient>& apiClient,
        const std::optional<std::filesystem::path>& packageDirectory, const DesktopPolicyProvider& policyProvider,
        StatusReported onStatusReported)>;
    using ReconcilerMaker = std::function<std::shared_ptr<CompletedReleaseUpdateReconciling>(
        const std::shared_ptr<RuntimeHostAPIClient>& apiClient, const std::filesystem::path& releaseUpdatesDirectory,
        const DesktopPolicyProvider& policyProvider, StatusReported onStatusReported)>;

    CheckCoordinatorMaker makeCheckCoordinator;  // none: no release checks or downloads
    ReconcilerMaker makeReconciler;              // none: nothing is reconciled at start-up

    bool available() const { return static_cast<bool>(makeCheckCoordinator); }
};

}  // namespace plovtern
