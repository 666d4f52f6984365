#pragma once

// The release update services as the application shell drives them: the check coordinator (a release check,
// or an on-demand package download) and the reconciler of an update that finished since the last run.

#include <functional>

#include "platform/async/Task.hpp"
#include "updates/DesktopReleaseStatus.hpp"

namespace plovtern {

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

}  // namespace plovtern
