/*
 * Runs a release check, or a check followed by a package download, and turns the result into
 * statuses for the reporter and, for a download, progress for the caller. Both entry points move
 * to the work executor and ask the update checker first. The check may then look in the hand-off
 * store for a package fetched earlier; the download reuses such a package or fetches and saves a
 * new one. Exceptions are carried out of their handlers in an exception_ptr, because a coroutine
 * cannot co_await inside a catch block. Cancellation is told apart there and sends no failure
 * status. The executor, checker, logger and providers must be set before a task starts.
 */
#include "updates/StartupUpdateCheckCoordinator.hpp"

#include <algorithm>
#include <exception>

#include "platform/Bundle.hpp"
#include "platform/Log.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// A named coroutine with the line as a value parameter, so the text lives in the coroutine frame
// for as long as the task does. A coroutine lambda's captures would last only as long as the
// lambda object.
async::Task<void> writeLogLine(std::string line) {
    log(line);
    co_return;
}

ReleaseUpdateDownloadProgress progressOf(ReleaseUpdateDownloadState state, const DesktopUpdateRelease& release,
                                         bool required, std::int64_t bytes) {
    ReleaseUpdateDownloadProgress progress;
    progress.state = state;
    progress.version = release.version;
    progress.required = required;
    progress.totalBytes = release.sizeBytes;
    // Holds the count between 0 and the announced size: with sizeBytes 1000, -5 becomes 0 and 1200
    // becomes 1000.
    progress.downloadedBytes = std::min(std::max<std::int64_t>(bytes, 0), release.sizeBytes);
    return progress;
}

// Rethrows the stored exception to sort it by type. A DesktopBridgeFailure hands on its code,
// message and details; anything else gives only a message and leaves the code and details at their
// defaults. The byte count goes back to 0.
ReleaseUpdateDownloadProgress failedProgress(const DesktopUpdateRelease& release, bool required,
                                             const std::exception_ptr& failure) {
    auto progress = progressOf(ReleaseUpdateDownloadState::failed, release, required, 0);
    try {
        std::rethrow_exception(failure);
    } catch (const DesktopBridgeFailure& bridgeFailure) {
        progress.errorCode = bridgeFailure.code;
        progress.errorMessage = bridgeFailure.message;
        progress.errorDetails = bridgeFailure.details;
    } catch (...) {
        progress.errorMessage = failureDescription(failure);
    }
    return progress;
}

// The hand-off record, or none; a record that cannot be read is deleted (the package it may name stays for the
// next download to replace).
std::optional<PendingReleaseUpdate> loadOrForgetRecord(const PendingReleaseUpdateStore& store) {
    try {
        return store.load();
    } catch (...) {
    }
    // Only the metadata can be cleared here: clearing the package as well takes a loaded record to
    // name it. A failure to delete is swallowed too, so callers see an unreadable record exactly
    // as they see a missing one.
    try {
        store.clearMetadata();
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

StartupUpdateCheckCoordinator::InputProvider StartupUpdateCheckCoordinator::defaultInputProvider() {
    // The bundle is looked up on each call of the provider, not when the provider is made; without
    // a main bundle a null pointer is passed on.
    return [] {
        const auto bundle = Bundle::main();
        return DesktopUpdateCheckInput::currentMac(bundle ? &*bundle : nullptr);
    };
}

StartupUpdateCheckCoordinator::Logger StartupUpdateCheckCoordinator::systemLogger() {
    return [](std::string line) { return writeLogLine(std::move(line)); };
}

// Reads the clock afresh on each call, so a time that must stay the same through one operation has
// to be kept by the caller, as checkedAt and preparedAt are.
std::string StartupUpdateCheckCoordinator::now() const { return releaseTimestamp(dateProvider()); }

// Dereferences the release for `available` and `required` without testing it, so a status of
// either kind must carry one, as those two factory functions see to.
std::string StartupUpdateCheckCoordinator::logMessage(const StartupUpdateCheckStatus& status) {
    switch (status.kind) {
        case StartupUpdateCheckStatus::Kind::available:
            return "Plovtern update check finished: version " + status.release->version + " is available";
        case StartupUpdateCheckStatus::Kind::required:
            return "Plovtern update check finished: version " + status.release->version + " is required";
        case StartupUpdateCheckStatus::Kind::upToDate:
            break;
    }
    return "Plovtern update check finished: current app is up to date";
}

// An exception from `onStatusReported` leaves through here just as a refused report does, so a
// caller that must carry on afterwards has to catch both.
async::Task<void> StartupUpdateCheckCoordinator::report(DesktopReleaseStatus status) const {
    if (!statusReporter) co_return;
    co_await statusReporter->updateReleaseStatus(std::move(status));
    if (onStatusReported) {
        auto reported = onStatusReported();
        co_await std::move(reported);
    }
}

async::Task<void> StartupUpdateCheckCoordinator::reportReady(DesktopReleaseStatus status) const {
    std::exception_ptr refused;
    try {
        co_await report(std::move(status));
    } catch (...) {
        refused = std::current_exception();
    }
    if (!refused) co_return;
    // A cancellation must still get out, so that downloadOnDemand stops instead of announcing a
    // finished package.
    if (async::isCancellation(refused)) std::rethrow_exception(refused);
    // The package is verified and recorded whatever the cloud thinks of the report.
    auto line = "Plovtern update ready status was not reported: " + failureDescription(refused);
    co_await logger(std::move(line));
}

async::Task<DesktopUpdateCheckResult> StartupUpdateCheckCoordinator::checkRelease() const {
    // Tested first, so a task already cancelled neither gathers the input nor contacts the
    // checker.
    co_await async::checkCancellation();
    auto input = inputProvider();
    co_return co_await updateChecker->checkForReleaseUpdate(std::move(input));
}

async::Task<DesktopReleaseStatus> StartupUpdateCheckCoordinator::performCheck(bool shouldReconcilePendingPackage) {
    auto outcome = co_await performCheckWithOutcome(shouldReconcilePendingPackage);
    co_return std::move(outcome.releaseStatus);
}

async::Task<StartupUpdateCheckOutcome> StartupUpdateCheckCoordinator::performCheckWithOutcome(
    bool shouldReconcilePendingPackage) {
    // Stands outside the try block: an exception from the switch itself is not reported as a
    // failed check.
    co_await async::switchTo(*workExecutor);
    std::exception_ptr failure;
    try {
        co_await async::checkCancellation();
        // One time serves the "checking" status and the final one, so both name the moment the
        // check began.
        const auto checkedAt = now();
        auto checking = DesktopReleaseStatus::checking(checkedAt);
        // A refused "checking" status ends the check here, before the checker is asked.
        co_await report(std::move(checking));
        const auto result = co_await checkRelease();
        // Catches a cancellation that came while the checker was at work, before an outcome is
        // logged or reported.
        co_await async::checkCancellation();

        // Starts as "up to date" without a release and stays so when no update is available, even
        // if the result carries a release.
        StartupUpdateCheckStatus outcome;
        if (result.updateAvailable) {
            if (!result.release) {
                throw DesktopBridgeFailure("release_update_invalid", "Release update is missing release payload");
            }
            outcome = result.required ? StartupUpdateCheckStatus::required(*result.release)
                                      : StartupUpdateCheckStatus::available(*result.release);
        }
        auto line = logMessage(outcome);
        co_await logger(std::move(line));

        DesktopReleaseStatus status = DesktopReleaseStatus::upToDate(checkedAt);
        if (outcome.kind == StartupUpdateCheckStatus::Kind::available) {
            status = DesktopReleaseStatus::available(*outcome.release, checkedAt);
        } else if (outcome.kind == StartupUpdateCheckStatus::Kind::required) {
            status = DesktopReleaseStatus::requiredUpdate(*outcome.release, checkedAt);
        }
        if (shouldReconcilePendingPackage) {
            // A waiting package changes only the release status, to "ready"; the outcome stays
            // `available` or `required`. The call is made for an up-to-date outcome as well, since
            // that is when a leftover package gets deleted.
            auto pending = co_await resolvePendingPackageStatus(outcome, checkedAt);
            if (pending) status = std::move(*pending);
        }
        // The report consumes its argument, so it gets a copy; the original goes into the result.
        auto reported = status;
        co_await report(std::move(reported));
        co_return StartupUpdateCheckOutcome{std::move(outcome), std::move(status)};
    } catch (...) {
        failure = std::current_exception();
    }
    if (async::isCancellation(failure)) throw async::TaskCancelled{};
    // The task may have been cancelled while some other error was on its way here. That error is
    // passed on as it is, and no status is sent for a check nobody waits for.
    if (co_await async::cancellationRequested()) std::rethrow_exception(failure);
    try {
        // Takes the time of the failure, not of the start. The clock is read inside the try block,
        // so an error from it cannot replace the one being passed on.
        auto checkFailed = DesktopReleaseStatus::checkFailed(now());
        co_await report(std::move(checkFailed));
    } catch (...) {
        // The failure that ended the check is the one passed on.
    }
    std::rethrow_exception(failure);
}

async::Task<bool> StartupUpdateCheckCoordinator::pendingPackagePasses(const PendingReleaseUpdate& record,
                                                                      const DesktopUpdateRelease& release,
                                                                      const PendingReleaseUpdateStore& store) const {
    // Comparing the three fields first turns down a record of another release without reading or
    // hashing its package.
    if (record.version != release.version || record.build != release.build || record.channel != release.channel) {
        co_return false;
    }
    std::exception_ptr failure;
    // Starts as a refusal, so only an answer from the store can make the result true.
    auto verification = PendingReleasePackageVerification::sizeMismatch;
    try {
        // The file name is validated, the size compared and the package hashed on the work pool.
        verification = co_await store.verifyPackage(record, *workExecutor);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && async::isCancellation(failure)) std::rethrow_exception(failure);
    // An exception other than cancellation counts like a wrong size or hash. Both callers answer
    // false by deleting the record and its package.
    co_return !failure && verification == PendingReleasePackageVerification::verified;
}

async::Task<std::optional<DesktopReleaseStatus>> StartupUpdateCheckCoordinator::resolvePendingPackageStatus(
    StartupUpdateCheckStatus status, std::string checkedAt) const {
    if (!installHandoffStore) co_return std::nullopt;
    const auto& store = *installHandoffStore;
    const std::optional<PendingReleaseUpdate> record = loadOrForgetRecord(store);
    if (!record) co_return std::nullopt;
    // A failed deletion is swallowed; the stale record then stays and is judged again the next
    // time it is loaded.
    const auto discard = [&store](const PendingReleaseUpdate& stale) {
        try {
            store.clear(stale);
        } catch (...) {
        }
    };
    // With no newer release a pending package is a leftover. This branch must come before the
    // package test, which dereferences the release that an up-to-date status lacks.
    if (status.kind == StartupUpdateCheckStatus::Kind::upToDate) {
        discard(*record);
        co_return std::nullopt;
    }
    const bool passes = co_await pendingPackagePasses(*record, *status.release, store);
    if (!passes) {
        discard(*record);
        co_return std::nullopt;
    }
    // The preparation time comes from the record, so "ready" keeps the time the package was saved
    // beside the time of this check.
    co_return DesktopReleaseStatus::ready(*status.release, status.kind == StartupUpdateCheckStatus::Kind::required,
                                          std::move(checkedAt), record->preparedAt);
}

// Applies the same test as resolvePendingPackageStatus but hands back the record itself. The
// release is copied into the task, while the store is only referenced and must outlive it.
async::Task<std::optional<PendingReleaseUpdate>> StartupUpdateCheckCoordinator::reusablePendingPackage(
    DesktopUpdateRelease release, const PendingReleaseUpdateStore& store) const {
    const std::optional<PendingReleaseUpdate> record = loadOrForgetRecord(store);
    if (!record) co_return std::nullopt;
    const bool passes = co_await pendingPackagePasses(*record, release, store);
    if (passes) co_return record;
    try {
        store.clear(*record);
    } catch (...) {
    }
    co_return std::nullopt;
}

async::Task<DesktopReleaseStatus> StartupUpdateCheckCoordinator::downloadOnDemand(ProgressHandler onProgress) {
    co_await async::switchTo(*workExecutor);
    const auto checkedAt = now();
    // These live outside the try block so the code after it can tell how far the work got: an
    // empty release means it failed before a usable one was announced.
    std::optional<DesktopUpdateRelease> release;
    bool required = false;
    std::exception_ptr failure;
    try {
        const auto result = co_await checkRelease();
        // The three refusals below come before `release` is set, so they end in a "download
        // failed" status without a version and in no "failed" progress.
        if (!result.updateAvailable) {
            throw DesktopBridgeFailure("release_update_invalid", "No release update is currently available");
        }
        if (!result.release) {
            throw DesktopBridgeFailure("release_update_invalid", "Release update is missing release payload");
        }
        if (!packageDownloader || !installHandoffStore) {
            throw DesktopBridgeFailure("release_check_unavailable", "Release update download is unavailable");
        }
        release = *result.release;
        required = result.required;
        const auto& store = *installHandoffStore;

        const auto reusable = co_await reusablePendingPackage(*release, store);
        if (reusable) {
            auto ready = DesktopReleaseStatus::ready(*release, required, checkedAt, reusable->preparedAt);
            co_await reportReady(ready);
            // reusablePendingPackage has already hashed the package, so both steps are only
            // announced, each with the full byte count, to give the caller the same ending as a
            // fresh download.
            auto verifying = progressOf(ReleaseUpdateDownloadState::verifying, *release, required, release->sizeBytes);
            co_await onProgress(std::move(verifying));
            auto done = progressOf(ReleaseUpdateDownloadState::ready, *release, required, release->sizeBytes);
            co_await onProgress(std::move(done));
            auto line = "Plovtern reused verified update package: " + reusable->packageFileName;
            co_await logger(std::move(line));
            co_return ready;
        }

        auto started = progressOf(ReleaseUpdateDownloadState::downloading, *release, required, 0);
        co_await onProgress(std::move(started));
        // Captures copies, so the callback does not depend on this function's locals. The
        // downloader's second number is ignored: the total always comes from the announced size in
        // progressOf.
        ReleaseUpdatePackageDownloader::Progress onChunk = [onProgress, announced = *release, required](
                                                               std::int64_t received, std::int64_t) {
            return onProgress(progressOf(ReleaseUpdateDownloadState::downloading, announced, required, received));
        };
        const auto downloaded = co_await packageDownloader->download(*release, onChunk);
        // A cancellation that arrived during the last chunk stops here, before a record is saved.
        co_await async::checkCancellation();
        auto verifying = progressOf(ReleaseUpdateDownloadState::verifying, *release, required, downloaded.sizeBytes);
        co_await onProgress(verifying);
        auto verifiedLine = "Plovtern update package verified: " + downloaded.packageURL.filename().string();
        co_await logger(std::move(verifiedLine));

        const auto preparedAt = now();
        // Saved before "ready" is reported, so that status is not sent for a package without a
        // record. Record and status share one preparedAt, which a later check reads back from the
        // record.
        const auto record = store.save(downloaded, required, preparedAt);
        auto savedLine = "Plovtern update handoff saved: " + record.packageFileName;
        co_await logger(std::move(savedLine));
        auto ready = DesktopReleaseStatus::ready(*release, required, checkedAt, preparedAt);
        co_await reportReady(ready);
        auto done = verifying;
        done.state = ReleaseUpdateDownloadState::ready;
        co_await onProgress(std::move(done));
        co_return ready;
    } catch (...) {
        failure = std::current_exception();
    }
    if (async::isCancellation(failure)) throw async::TaskCancelled{};
    if (release) {
        auto failed = failedProgress(*release, required, failure);
        co_await onProgress(std::move(failed));
    }
    try {
        // Without a known release the status has no version and is not marked required. The time
        // is that of the start of the request.
        auto downloadFailed = DesktopReleaseStatus::downloadFailed(
            release ? std::optional<std::string>(release->version) : std::nullopt, release && required, checkedAt);
        co_await report(std::move(downloadFailed));
    } catch (...) {
        // The failure that ended the download is the one passed on.
    }
    std::rethrow_exception(failure);
}

}  // namespace plovtern
