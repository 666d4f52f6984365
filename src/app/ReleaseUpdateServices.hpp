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

#include "platform/async/Task.hpp"
#include "updates/DesktopReleaseStatus.hpp"
#include "policy/JSONValue.hpp"

namespace plovtern {

class RuntimeHostAPIClient;
struct DesktopPolicyProvider;

// Checks for a release, or prepares one on demand. Every status it reports successfully is followed by its
// status callback; cancellation passes through without a report.
class StartupUpdateCheckCoordinating {
public:
    virtual ~StartupUpdateCheckCoordinating() = default;
    using ProgressHandler = std::function<async::Task<void>(ReleaseUpdateDownloadProgress)>;
    // The release status the check ended with ("ready" when a verified package of that release is pending and
    // the flag is set).
    virtual async::Task<DesktopReleaseStatus> performCheck(bool shouldReconcilePendingPackage) = 0;
    // Downloads and verifies the available release (or reuses its verified package) and answers its "ready"
    // status; each progress step is awaited before the work goes on.
    virtual async::Task<DesktopReleaseStatus> downloadOnDemand(ProgressHandler onProgress) = 0;
};

// Clears the record of an update that was installed since the last run and reports it as completed: true
// when it did.
class CompletedReleaseUpdateReconciling {
public:
    virtual ~CompletedReleaseUpdateReconciling() = default;
    virtual async::Task<bool> reconcile() = 0;
};

// How the shell builds the short-lived services. The API client checks, downloads and reports; the status
// callback runs after each status that was reported.
struct ReleaseUpdateServices {
    using StatusReported = std::function<async::Task<void>()>;
    // `packageDirectory`: none for a check only; the release updates directory when the coordinator also
    // downloads and hands the package over.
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
