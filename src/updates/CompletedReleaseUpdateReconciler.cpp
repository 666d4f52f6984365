#include "updates/CompletedReleaseUpdateReconciler.hpp"

#include <exception>
#include <optional>

#include "platform/Bundle.hpp"
#include "platform/Log.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

async::Task<bool> CompletedReleaseUpdateReconciler::reconcile() {
    co_await async::switchTo(*workExecutor);
    // The first look at the record in a run, before the release check could save a new one.
    store.removeAbandonedTemporaries();
    std::optional<PendingReleaseUpdate> record;
    std::exception_ptr unreadable;
    try {
        record = store.load();
    } catch (...) {
        unreadable = std::current_exception();
    }
    if (unreadable) {
        // A broken record, or one whose package was removed by hand, cannot be installed or reconciled; it
        // must not hold up the release check either.
        log("Plovtern discarded unreadable update handoff: " + failureDescription(unreadable));
        try {
            store.clearMetadata();
        } catch (...) {
        }
        co_return false;
    }
    if (!record) co_return false;

    DesktopUpdateCheckInput current;
    if (currentInputProvider) {
        current = currentInputProvider();
    } else {
        const auto bundle = Bundle::main();
        current = DesktopUpdateCheckInput::currentMac(bundle ? &*bundle : nullptr);
    }
    if (record->version != current.currentVersion || record->build != current.currentBuild) co_return false;

    store.clear(*record);
    if (!statusReporter) co_return true;

    std::exception_ptr refused;
    try {
        auto completed = DesktopReleaseStatus::completed(record->version, releaseTimestamp(dateProvider()));
        co_await statusReporter->updateReleaseStatus(std::move(completed));
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        if (async::isCancellation(refused)) std::rethrow_exception(refused);
        // The update is complete and its files are gone, whatever the cloud made of the report.
        log("Plovtern completed update status was not reported: " + failureDescription(refused));
        co_return true;
    }
    if (onStatusReported) {
        auto reported = onStatusReported();
        co_await std::move(reported);
    }
    co_return true;
}

}  // namespace plovtern
