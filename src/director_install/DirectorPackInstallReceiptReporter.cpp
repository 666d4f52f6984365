/*
 * Persists install receipts in a JSON queue file and delivers them through the sender. Recording
 * appends to the file and arms a flush; a flush drains the queue by loading it, sending the first
 * due receipt, then loading it again to remove that receipt or mark it failed. When a drain ends
 * it clears the flush handle and arms the next flush from the earliest retry time. The coroutines
 * share one State, whose file work runs on its strand, while a mutex guards the task handles
 * because the owner's destructor also touches them.
 */
#include "director_install/DirectorPackInstallReceiptReporter.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/Log.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace fs = std::filesystem;
using Queue = std::vector<DirectorPackInstallReceiptRecord>;

namespace {

// The queue in the file, or nothing when the file's content is not a queue. A missing file is an empty
// queue; a file that cannot be read throws.
std::optional<Queue> decodeQueue(const std::string& bytes, std::string& reason) {
    std::optional<JSONValue> document;
    try {
        document = readJSONText(bytes);
    } catch (const std::exception& error) {
        reason = error.what();
        return std::nullopt;
    }
    const auto* list = document ? document->array() : nullptr;
    if (!list) {
        reason = "not a JSON array";
        return std::nullopt;
    }
    Queue queue;
    queue.reserve(list->size());
    for (std::size_t index = 0; index < list->size(); ++index) {
        auto record = DirectorPackInstallReceiptRecord::fromJSON((*list)[index]);
        if (!record) {
            reason = "receipt " + std::to_string(index) + " is not a valid receipt record";
            return std::nullopt;
        }
        queue.push_back(std::move(*record));
    }
    return queue;
}

// Gives "code: message" for a bridge failure and the general description for the rest. The pointer
// must not be null, which holds because drainReadyReceipts calls markFailed only with a failure in
// hand.
std::string receiptErrorMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DesktopBridgeFailure& failure) {
        return failure.code + ": " + failure.message;
    } catch (...) {
        return failureDescription(error);
    }
}

}  // namespace

// Lives apart from the reporter so that a running coroutine can keep it alive after the reporter
// is destroyed.
struct DirectorPackInstallReceiptReporter::State {
    State(std::shared_ptr<const DirectorPackInstallReceiptSending> sender, fs::path file,
          std::shared_ptr<async::Executor> target, WallClock clock)
        : api(std::move(sender)),
          fileURL(std::move(file)),
          executor(std::move(target)),
          strand(*executor),
          now(std::move(clock)) {}

    const std::shared_ptr<const DirectorPackInstallReceiptSending> api;
    const fs::path fileURL;
    const std::shared_ptr<async::Executor> executor;  // kept alive for the strand
    // Must stay declared after `executor`: members are initialised in declaration order, and the
    // strand is built from *executor.
    async::SerialExecutor strand;
    const WallClock now;
    // The first read of a run has removed what saves cut short by a crash left; touched on the strand only.
    mutable bool abandonedTemporariesSwept = false;

    // Guards the handles only; they are touched on the strand and by the owner's destructor.
    mutable std::mutex tasksLock;
    // Set from the moment a flush is scheduled until a drain clears it; while it is set,
    // scheduleFlush starts nothing new.
    std::optional<async::TaskHandle<void>> flushTask;
    std::vector<async::TaskHandle<void>> started;  // every flush started, so the owner can stop them all

    // ---- the queue file (on the strand)

    Queue loadQueue() const {
        if (!abandonedTemporariesSwept) {
            // A kill during a save leaves its temporary beside the file. Saves run on this strand too, so none
            // is under way now.
            abandonedTemporariesSwept = true;
            // The flag is already set at this point, so the sweep is tried once per State even if
            // it throws.
            sweepAbandonedAtomicTemporaries(fileURL, AtomicTemporaryName::hidden, "Director install receipt queue");
        }
        const auto bytes = readFileIfExists(fileURL);
        if (!bytes) return {};
        std::string reason;
        if (auto queue = decodeQueue(*bytes, reason)) return std::move(*queue);
        // The next save would overwrite it: keep what it held, and start from an empty queue.
        const auto copy = keepCorruptStoreFileAside(fileURL, *bytes);
        if (!copy.failure) {
            log("Plovtern Director install receipt queue could not be decoded (" + reason + "); kept a copy at " +
                copy.aside.string() + " and started an empty queue");
        } else {
            log("Plovtern Director install receipt queue could not be decoded (" + reason +
                ") and could not be kept aside: " + *copy.failure + "; started an empty queue");
        }
        return {};
    }

    // Rewrites the whole file from the given queue. Errors are thrown, and each caller decides
    // whether to log them or count a failed attempt.
    void saveQueue(Queue queue) const {
        fs::create_directories(fileURL.parent_path());
        if (queue.size() > maximumQueuedReceipts) {
            // New receipts are appended at the back, so the oldest sit at the front: with 203
            // queued, the first 3 are erased.
            const std::size_t dropped = queue.size() - maximumQueuedReceipts;
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(dropped));
            log("Plovtern Director install receipt queue is full: dropped the " + std::to_string(dropped) +
                " oldest receipt(s)");
        }
        JSONValue::Array list;
        list.reserve(queue.size());
        for (const auto& record : queue) list.push_back(record.json());
        const std::string bytes = jsontext::indentedText(JSONValue(std::move(list)));
        writeAtomically(fileURL, bytes, AtomicTemporaryName::hidden);
    }

    // A receipt is due from the exact moment of its stamp. A stamp that does not parse also counts
    // as due, so a damaged one cannot hold its receipt back forever.
    bool isDue(const DirectorPackInstallReceiptRecord& record, std::chrono::system_clock::time_point at) const {
        if (!record.nextRetryAt) return true;
        const auto next = parseISO8601(*record.nextRetryAt);
        return !next || *next <= at;
    }

    // Seconds until the next flush is needed. An empty or unreadable queue gives nothing, and the
    // drain then arms no timer; one due receipt is enough to give 0.
    std::optional<double> nextRetryDelay() const {
        Queue queue;
        try {
            queue = loadQueue();
        } catch (...) {
            return std::nullopt;
        }
        if (queue.empty()) return std::nullopt;
        // One instant serves the whole scan. The dereference further down relies on isDue having
        // just parsed the same stamp.
        const auto at = now();
        std::optional<std::chrono::system_clock::time_point> earliest;
        for (const auto& record : queue) {
            if (isDue(record, at)) return 0.0;
            const auto next = *parseISO8601(*record.nextRetryAt);  // not due: it parsed
            if (!earliest || next < *earliest) earliest = next;
        }
        // The wait is at least one second: an earliest stamp 0.2 seconds away gives 1.0, one 12
        // seconds away gives 12.
        return std::max(1.0, std::chrono::duration<double>(*earliest - at).count());
    }

    // Counts one failed attempt of the receipt, if it is still queued. Throws when the queue cannot be read
    // or written.
    void markFailed(const DirectorPackInstallReceiptRecord& receipt, const std::exception_ptr& error) const {
        // The queue is loaded again and searched by local id because other operations may have
        // changed the file while the send was suspended.
        Queue queue = loadQueue();
        const auto found = std::find_if(queue.begin(), queue.end(),
                                        [&](const auto& record) { return record.localId == receipt.localId; });
        if (found == queue.end()) return;
        const auto at = now();
        found->retryCount += 1;
        found->latestError = receiptErrorMessage(error);
        found->updatedAt = formatISO8601(at);
        // The count is raised before it is used, so a first failure asks for retryDelay(1), which
        // is 10 seconds. The explicit cast is needed because fractional seconds do not convert
        // implicitly to the clock's own duration.
        const auto delay = std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(retryDelay(found->retryCount)));
        found->nextRetryAt = formatISO8601(at + delay);
        saveQueue(std::move(queue));
    }

    void clearFlushTask() {
        std::lock_guard guard(tasksLock);
        flushTask.reset();
    }
};

DirectorPackInstallReceiptReporter::DirectorPackInstallReceiptReporter(
    std::shared_ptr<const DirectorPackInstallReceiptSending> api, std::optional<fs::path> fileURL,
    std::shared_ptr<async::Executor> executor, WallClock now) {
    // The default location is worked out only when no file was given. The executor must not be
    // null in either case, since State dereferences it to build its strand.
    if (!fileURL) {
        const Environment environment = Environment::process();
        fileURL = defaultFileURL(StandardDirectories(environment),
                                 DesktopPersistenceScopes::current(Bundle::main(), environment));
    }
    if (!now) now = [] { return std::chrono::system_clock::now(); };
    state_ = std::make_shared<State>(std::move(api), std::move(*fileURL), std::move(executor), std::move(now));
}

DirectorPackInstallReceiptReporter::~DirectorPackInstallReceiptReporter() {
    std::vector<async::TaskHandle<void>> started;
    {
        // The handles are taken out under the lock but cancelled after it is released. The mutex
        // is not recursive, so code run by a cancellation could not take it again on this thread.
        std::lock_guard guard(state_->tasksLock);
        started.swap(state_->started);
        state_->flushTask.reset();
    }
    for (const auto& task : started) task.cancel();
}

fs::path DirectorPackInstallReceiptReporter::defaultFileURL(const StandardDirectories& directories,
                                                            DesktopPersistenceScope scope) {
    fs::path base = directories.applicationSupport();
    std::error_code error;
    // Only the base folder is made here, with errors reported through the code instead of thrown;
    // saveQueue creates the subfolders when it first writes.
    fs::create_directories(base, error);
    if (error) base = fs::temp_directory_path();
    return base / "Plovtern" / std::string(folderName(scope)) / std::string(fileName);
}

double DirectorPackInstallReceiptReporter::retryDelay(std::int64_t failedAttempts) {
    // Clamping first bounds the exponent before it is narrowed to int. One failure gives 5 x 2 =
    // 10 seconds and five give 160; six would give 320 and are capped at 300. Zero or a negative
    // count gives 5.
    const auto exponent = std::clamp<std::int64_t>(failedAttempts, 0, 6);
    return std::min(5.0 * std::ldexp(1.0, static_cast<int>(exponent)), 300.0);
}

const fs::path& DirectorPackInstallReceiptReporter::fileURL() const { return state_->fileURL; }

bool DirectorPackInstallReceiptReporter::hasScheduledFlush() const {
    std::lock_guard guard(state_->tasksLock);
    return state_->flushTask.has_value();
}

async::Task<void> DirectorPackInstallReceiptReporter::record(DirectorPackInstallReceiptRecord receipt) {
    // The coroutine is static and receives the shared state, not `this`, so the task stays valid
    // if the reporter is destroyed before it finishes.
    return recordOn(state_, std::move(receipt));
}

async::Task<void> DirectorPackInstallReceiptReporter::flushPending() { return drainReadyReceipts(state_); }

async::Task<void> DirectorPackInstallReceiptReporter::recordOn(std::shared_ptr<State> state,
                                                               DirectorPackInstallReceiptRecord receipt) {
    // The load, the duplicate check and the save below have no suspension between them, so on the
    // strand they act as one step.
    co_await async::switchTo(state->strand);
    try {
        Queue queue = state->loadQueue();
        const bool queued = std::any_of(queue.begin(), queue.end(),
                                        [&](const auto& record) { return record.localId == receipt.localId; });
        // A receipt whose local id is already queued is not added again and the stored one keeps
        // its retry state, but a flush is still requested.
        if (!queued) {
            queue.push_back(std::move(receipt));
            state->saveQueue(std::move(queue));
        }
    } catch (...) {
        log("Plovtern Director install receipt enqueue failed: " + failureDescription(std::current_exception()));
        co_return;
    }
    scheduleFlush(state, 0);
}

// Arms one flush. While a handle is set the request is ignored, whatever delay it asks for.
void DirectorPackInstallReceiptReporter::scheduleFlush(const std::shared_ptr<State>& state, double delay) {
    std::lock_guard guard(state->tasksLock);
    if (state->flushTask) return;
    // Finished handles are dropped here so that the list does not grow with each flush.
    std::erase_if(state->started, [](const auto& task) { return task.isDone(); });
    // The lock is held across the spawn and the assignment, so a flush that starts on another
    // thread cannot clear the handle before it has been stored.
    auto task = async::spawn(state->strand, flushAfter(state, delay));
    state->flushTask = task;
    state->started.push_back(std::move(task));
}

async::Task<void> DirectorPackInstallReceiptReporter::flushAfter(std::weak_ptr<State> weak, double delay) {
    // A flush waiting for its time does not keep the reporter: cancelled, or finding it gone, it ends.
    if (delay > 0) co_await async::sleepFor(delay);
    // From here the strong reference keeps the state alive until the drain has finished.
    const auto state = weak.lock();
    if (!state) co_return;
    co_await drainReadyReceipts(state);
}

// Sends due receipts one after another until none is due or an attempt fails. A failure ends the
// loop even when others are due; nextRetryDelay then returns 0 for those, and a new flush takes
// them up at once.
async::Task<void> DirectorPackInstallReceiptReporter::drainReadyReceipts(std::shared_ptr<State> state) {
    co_await async::switchTo(state->strand);
    // When the retry state could not be written the receipt still looks due: wait out its backoff all the
    // same instead of sending it again at once, over and over.
    double minimumDelay = 0;
    while (true) {
        Queue queue;
        try {
            queue = state->loadQueue();
        } catch (...) {
            log("Plovtern Director install receipt queue read failed: " + failureDescription(std::current_exception()));
            break;
        }
        const auto at = state->now();
        // The queue is kept in order of arrival, so the first match is the oldest due receipt.
        const auto due =
            std::find_if(queue.begin(), queue.end(), [&](const auto& record) { return state->isDue(record, at); });
        if (due == queue.end()) break;
        const DirectorPackInstallReceiptRecord receipt = *due;

        // The failure is stored and handled after the try block because co_await is not allowed
        // inside a catch handler.
        std::exception_ptr failure;
        try {
            auto send = state->api->reportDirectorPackInstallReceipt(receipt.versionId, receipt.input);
            co_await std::move(send);
        } catch (...) {
            failure = std::current_exception();
        }
        // The sender may have finished elsewhere; the queue is the strand's.
        co_await async::switchTo(state->strand);
        // Cancellation does not count as a failed attempt: the receipt stays queued with its retry
        // count unchanged, and no new flush is armed from here.
        if (failure && async::isCancellation(failure)) std::rethrow_exception(failure);

        if (!failure) {
            try {
                // Loaded again because receipts may have been recorded during the send; saving the
                // earlier copy would erase them.
                Queue current = state->loadQueue();
                std::erase_if(current, [&](const auto& record) { return record.localId == receipt.localId; });
                state->saveQueue(std::move(current));
                continue;
            } catch (...) {
                // The receipt was accepted but could not be removed from the file. It is handled
                // like a failed attempt, so it waits out a backoff and is then sent again with the
                // same input.
                failure = std::current_exception();
            }
        }
        try {
            state->markFailed(receipt, failure);
        } catch (...) {
            log("Plovtern Director install receipt retry state write failed: " +
                failureDescription(std::current_exception()));
            // The stored count was not raised, so the next one is used here: with two earlier
            // failures the wait is retryDelay(3), 40 seconds.
            minimumDelay = retryDelay(receipt.retryCount + 1);
        }
        break;
    }
    // This must come before scheduleFlush, which would otherwise see the handle of the current
    // flush and return without arming the next one.
    state->clearFlushTask();
    // The larger delay wins: when the failed state was not written, nextRetryDelay still reports
    // 0, and a minimum of 10 makes the flush wait 10 seconds.
    if (const auto delay = state->nextRetryDelay()) scheduleFlush(state, std::max(*delay, minimumDelay));
}

}  // namespace plovtern
