#pragma once

// Asks the cloud whether a newer release exists, reporting each step of the check to the cloud and then to the
// control panel; on demand it also fetches and verifies the announced release's package and records it for the
// installer.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/async/Executor.hpp"
#include "platform/async/Task.hpp"
#include "updates/DesktopReleaseContract.hpp"
#include "updates/DesktopReleaseStatus.hpp"
#include "updates/DesktopReleaseUpdateChecking.hpp"
#include "updates/PendingReleaseUpdateStore.hpp"
#include "updates/ReleaseUpdateCoordinating.hpp"
#include "updates/ReleaseUpdatePackageDownloader.hpp"

namespace plovtern {

// The outcome of one release check.
struct StartupUpdateCheckStatus {
    enum class Kind { available, required, upToDate };
    Kind kind = Kind::upToDate;
    std::optional<DesktopUpdateRelease> release;  // with `available` and `required`

    static StartupUpdateCheckStatus available(DesktopUpdateRelease release) {
        return {Kind::available, std::move(release)};
    }
    static StartupUpdateCheckStatus required(DesktopUpdateRelease release) {
        return {Kind::required, std::move(release)};
    }
    static StartupUpdateCheckStatus upToDate() { return {}; }
    bool operator==(const StartupUpdateCheckStatus&) const = default;
};

struct StartupUpdateCheckOutcome {
    StartupUpdateCheckStatus updateStatus;
    DesktopReleaseStatus releaseStatus;
    bool operator==(const StartupUpdateCheckOutcome&) const = default;
};

// Built for one start-up check or one control panel request; it keeps nothing between calls. Keep it alive
// while a task of it runs.
class StartupUpdateCheckCoordinator final : public StartupUpdateCheckCoordinating {
public:
    using InputProvider = std::function<DesktopUpdateCheckInput()>;
    using DateProvider = std::function<std::chrono::system_clock::time_point()>;
    using Logger = std::function<async::Task<void>(std::string)>;
    using StatusReported = std::function<async::Task<void>()>;

    // The cloud's release check (the API client).
    std::shared_ptr<const DesktopReleaseUpdateChecking> updateChecker;
    // Only the on-demand download uses it.
    std::optional<ReleaseUpdatePackageDownloader> packageDownloader;
    // The hand-off record and package of a downloaded release.
    std::optional<PendingReleaseUpdateStore> installHandoffStore;
    // None: no status is sent and `onStatusReported` never runs.
    std::shared_ptr<const DesktopReleaseStatusReporting> statusReporter;
    InputProvider inputProvider = defaultInputProvider();
    DateProvider dateProvider = [] { return std::chrono::system_clock::now(); };
    Logger logger = systemLogger();
    // Runs after each status the reporter accepted (also when it sent nothing for want of an access token); it
    // takes itself to the main executor.
    StatusReported onStatusReported;
    // Where the work runs (network, file reads, hashing of a pending package): a background pool, never the
    // main executor.
    std::shared_ptr<async::Executor> workExecutor;

    // The release status the check ended with.
    async::Task<DesktopReleaseStatus> performCheck(bool shouldReconcilePendingPackage) override;
    // The check's outcome with its release status. Reports "checking", then the outcome ("up to date",
    // "available", "required", or "ready" when the flag is set and a verified package of that release waits
    // in the hand-off store); on a failure other than cancellation "check failed", and the failure is thrown.
    async::Task<StartupUpdateCheckOutcome> performCheckWithOutcome(bool shouldReconcilePendingPackage);
    // Sends the status, then runs `onStatusReported`; a refused report is thrown and runs nothing.
    async::Task<void> report(DesktopReleaseStatus status) const;
    static std::string logMessage(const StartupUpdateCheckStatus& status);
    // The "ready" status when a verified package of the outcome's release is pending; otherwise a pending
    // record (and its package) that cannot be loaded, is stale or fails verification is deleted and nothing
    // is answered. Never fails except by cancellation.
    async::Task<std::optional<DesktopReleaseStatus>> resolvePendingPackageStatus(StartupUpdateCheckStatus status,
                                                                                 std::string checkedAt) const;

    // Checks again, then reuses the verified package of the announced release or downloads and verifies it,
    // records it and answers the "ready" status. Progress: "verifying", "ready" for a reused package;
    // "downloading" (0, then per chunk), "verifying", "ready" for a fresh one; "failed" after any of them
    // once the release is known. Cancellation sends no further progress or status.
    async::Task<DesktopReleaseStatus> downloadOnDemand(ProgressHandler onProgress) override;
    // The store's record when it is for exactly this release (version, build, channel) and its package is
    // there, of the recorded size and SHA-256; otherwise a record is deleted (with its package, when it could
    // be loaded) and nothing is answered. Never fails except by cancellation.
    async::Task<std::optional<PendingReleaseUpdate>> reusablePendingPackage(
        DesktopUpdateRelease release, const PendingReleaseUpdateStore& store) const;

    // The running application's description, from the main bundle.
    static InputProvider defaultInputProvider();
    // One line to the application log.
    static Logger systemLogger();

private:
    std::string now() const;
    async::Task<bool> pendingPackagePasses(const PendingReleaseUpdate& record, const DesktopUpdateRelease& release,
                                           const PendingReleaseUpdateStore& store) const;
    async::Task<DesktopUpdateCheckResult> checkRelease() const;
    // Reports a status that follows a package made ready: a refusal is logged, never thrown (only a
    // cancellation is).
    async::Task<void> reportReady(DesktopReleaseStatus status) const;
};

}  // namespace plovtern
