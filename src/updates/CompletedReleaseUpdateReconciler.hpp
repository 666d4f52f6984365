#pragma once

// At start-up, recognises an update installed since the last run: the hand-off record names the version and
// build the application now reports. It then deletes the record and its package and reports the update as
// completed.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/async/Executor.hpp"
#include "platform/async/Task.hpp"
#include "updates/DesktopReleaseContract.hpp"
#include "updates/DesktopReleaseUpdateChecking.hpp"
#include "updates/PendingReleaseUpdateStore.hpp"
#include "updates/ReleaseUpdateCoordinating.hpp"

namespace plovtern {

// One per start-up; it keeps nothing between calls. Keep it alive while its task runs.
class CompletedReleaseUpdateReconciler final : public CompletedReleaseUpdateReconciling {
public:
    using InputProvider = std::function<DesktopUpdateCheckInput()>;
    using DateProvider = std::function<std::chrono::system_clock::time_point()>;
    using StatusReported = std::function<async::Task<void>()>;

    PendingReleaseUpdateStore store;
    // None: nothing is reported and `onStatusReported` never runs.
    std::shared_ptr<const DesktopReleaseStatusReporting> statusReporter;
    InputProvider currentInputProvider;  // none: the main bundle's description
    DateProvider dateProvider = [] { return std::chrono::system_clock::now(); };
    // Runs after the reporter accepted the "completed" status; it takes itself to the main executor.
    StatusReported onStatusReported;
    // Where the file work and the report run: a background pool, never the main executor.
    std::shared_ptr<async::Executor> workExecutor;

    // First removes what saves of the record cut short by a crash left beside it. True when the record matches
    // the running application's version and build and was deleted with its package. A record that cannot be
    // loaded is deleted and answers false, so the release check still runs. The "completed" report follows the
    // deletion; a refused report is logged and still answers true. A deletion that fails is thrown.
    async::Task<bool> reconcile() override;
};

}  // namespace plovtern
