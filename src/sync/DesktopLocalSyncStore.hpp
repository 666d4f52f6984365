#pragma once

// The single owner of the local sync state file: the outbox of local changes, the mirror of the cloud's
// generation tasks, the local install jobs, the sync scopes and checkpoint, and the generation-task stream's
// resume point. It loads the file once, keeps the state in memory and rewrites the whole file atomically on
// every change.
//
// Threads: every mutation runs one at a time (the work queue) and blocks its caller until the file is written;
// the state lock guards only the in-memory copy and is never held across file work, so snapshot() never waits
// on the disk. Callers on the main loop go through performIO(), which runs the work on the store's own serial
// queue over the background executor.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cloud/DesktopLocalSyncStoring.hpp"
#include "sync/DesktopLocalSyncRecords.hpp"
#include "sync/DesktopOutboxSyncStoring.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopPersistenceScope.hpp"

namespace plovtern {

class Environment;
class StandardDirectories;

// A consistent view of the store, taken from one copy of the state.
struct DesktopLocalSyncStoreSnapshot {
    JSONValue outboxStatus;  // the outbox status document
    std::vector<DesktopSyncScopeStateRecord> syncScopes;
    std::vector<DesktopRemoteTaskRecord> remoteTasks;
    std::vector<DesktopLocalJobRecord> localJobs;
};

class DesktopLocalSyncStore final : public DesktopLocalSyncStoring, public DesktopOutboxSyncStoring {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Most remote tasks and local jobs kept.
    static constexpr std::size_t maximumRemoteTasks = 100;
    static constexpr std::size_t maximumLocalJobs = 100;
    static constexpr std::string_view interruptedInstallError = "Install was interrupted and queued for retry";

    // Loads the file (a missing one gives the empty state; one that is not this format is copied aside to
    // "<name>.corrupt" with a log line and the store starts empty), then puts install jobs and outbox operations
    // that a previous run left in progress back in line. Throws, with a log line and the file left as it is,
    // when the file exists but cannot be read, when an unreadable one cannot be copied aside, or when that
    // recovery's save fails. Temporaries that saves cut short by a crash left beside the file are removed
    // first. `background` runs performIO() work and must outlive the store; `clock` stamps the store's own
    // times (the system clock when empty).
    DesktopLocalSyncStore(std::filesystem::path fileURL, async::Executor& background, Clock clock = {});
    ~DesktopLocalSyncStore() override;

    DesktopLocalSyncStore(const DesktopLocalSyncStore&) = delete;
    DesktopLocalSyncStore& operator=(const DesktopLocalSyncStore&) = delete;

    // <Application Support>/Plovtern/<Production|Development>/desktop-local-sync.v1.json; nothing is created.
    static std::filesystem::path defaultFileURL(const StandardDirectories& directories, DesktopPersistenceScope scope);
    // The same for this process: its folders and the persistence scope of the main bundle and the environment.
    static std::filesystem::path defaultFileURL(const Environment& environment);

    const std::filesystem::path& fileURL() const { return fileURL_; }

    // Never waits for a file write; safe on any thread.
    DesktopLocalSyncStoreSnapshot snapshot() const;

    // Runs fn(store) on the store's serial caller queue and resumes the awaiting task with its result or error.
    template <typename F>
        requires std::invocable<F&, DesktopLocalSyncStore&>
    async::Task<std::invoke_result_t<F&, DesktopLocalSyncStore&>> performIO(F fn) {
        auto work = [this, fn = std::move(fn)]() mutable { return fn(*this); };
        co_return co_await async::runBlocking(*asyncCallerQueue_, std::move(work));
    }

    // Outbox. Every method blocks until the file is written (or found unchanged) and throws what the save throws.

    // Appends a "pending" operation "op_<uuid>" after merging by the policy: "replace_by_scope" drops the unsent
    // (pending or failed) operations of the same scope key, "drop_if_superseded" discards the new one while a
    // non-failed one of that key is queued. Without a base version the stored scope's syncVersion is used.
    void enqueueOutboxOperation(const std::string& operationType, const std::string& petId, const JSONValue& payload,
                                const DesktopOutboxOperationScope& scope, const std::string& mergePolicy,
                                std::optional<std::int64_t> baseSyncVersion);
    void removeOutboxOperations(const std::string& petId);
    // Up to `limit` due operations in outbox order, now "syncing". An unsent operation for whose scope a newer
    // one is queued is dropped instead of claimed: the newer write replaces it.
    std::vector<DesktopOutboxSyncClaim> claimPendingOutboxOperations(std::int64_t limit) override;
    void markOutboxOperationSynced(const std::string& operationId) override;
    // A failed operation whose scope has a newer operation queued is dropped, so the stale write can never be
    // sent after the newer one.
    void markOutboxOperationFailed(const std::string& operationId, const std::string& latestError,
                                   const std::optional<std::string>& nextRetryAt) override;
    void markOutboxOperationReceiptFailed(const std::string& operationId, const std::string& receiptStatus,
                                          const std::string& latestError,
                                          const std::optional<std::string>& receiptCode, bool retryable,
                                          const std::optional<std::int64_t>& serverSyncVersion) override;
    void resetSyncingOutboxOperationsToPending() override;

    // Remote tasks and local jobs. The "Blocking" forms are what the stream coordinator's asynchronous entries
    // below run on the caller queue.

    void upsertRemoteTask(const DesktopRemoteTaskRecord& record);
    void upsertRemoteTasksBlocking(const std::vector<DesktopRemoteTaskRecord>& records,
                              std::optional<std::string> generationTaskStreamLastEventId);
    void removeRemoteTask(const std::string& taskId);
    void removeRemoteTaskBlocking(const std::string& taskId, std::optional<std::string> generationTaskStreamLastEventId);
    void updateGenerationTaskStreamLastEventIdBlocking(std::optional<std::string> lastEventId);
    std::optional<std::string> storedGenerationTaskStreamLastEventId() const;
    void upsertLocalJob(const DesktopLocalJobRecord& job);
    void updateLocalJob(const std::string& jobId, const std::string& status, double progressPercent,
                        std::optional<std::string> latestError);
    void recoverInterruptedLocalInstallJobs();

    // Sync scopes and checkpoint.

    // Records a sync-state pull's reply; the checkpoint's versions never move backwards. Returns the recorded
    // server sync version, or nothing for a reply without a number "serverSyncVersion".
    std::optional<std::int64_t> recordDesktopSyncState(const JSONValue& reply) override;
    void recordDesktopSyncCheckpointConfirmation(const JSONValue& reply) override;
    std::optional<DesktopSyncCheckpointProjection> syncCheckpoint() const;
    std::optional<std::int64_t> storedLastSeenServerSyncVersion() const override;

    // DesktopLocalSyncStoring, for the generation-task stream coordinator. (The outbox and sync-state methods
    // above are what the outbox sync worker reaches through DesktopOutboxSyncStoring.)
    std::vector<DesktopRemoteTaskRecord> remoteTasksSnapshot() const override;
    async::Task<std::optional<std::string>> generationTaskStreamLastEventId() override;
    async::Task<void> upsertRemoteTasks(std::vector<DesktopRemoteTaskRecord> records,
                                        std::optional<std::string> generationTaskStreamLastEventId) override;
    async::Task<void> removeRemoteTask(std::string taskId,
                                       std::optional<std::string> generationTaskStreamLastEventId) override;
    async::Task<void> updateGenerationTaskStreamLastEventId(std::optional<std::string> lastEventId) override;

private:
    DesktopLocalSyncState readState();
    void saveState(DesktopLocalSyncState state);
    DesktopLocalSyncState copyState() const;
    // Read, compute, save, one at a time: `compute` changes the copy and answers whether it is to be saved.
    template <typename Compute>
    void mutate(Compute compute) {
        std::lock_guard queue(queue_);
        DesktopLocalSyncState state = copyState();
        if (compute(state)) saveState(std::move(state));
    }
    // The same, skipping the copy of the whole state when `needed`, asked of the stored state, says no.
    template <typename Needed, typename Compute>
    void mutateIf(Needed needed, Compute compute) {
        std::lock_guard queue(queue_);
        {
            std::lock_guard lock(stateLock_);
            if (!needed(std::as_const(cachedState_))) return;
        }
        DesktopLocalSyncState state = copyState();
        if (compute(state)) saveState(std::move(state));
    }
    std::string nowText() const;

    static std::vector<DesktopOutboxOperationRecord> mergedOutboxOperations(
        std::vector<DesktopOutboxOperationRecord> existing, DesktopOutboxOperationRecord incoming);
    static JSONValue outboxStatusJSON(const std::vector<DesktopOutboxOperationRecord>& operations,
                                      const std::optional<DesktopSyncCheckpointProjection>& checkpoint,
                                      const std::vector<DesktopSyncScopeStateRecord>& syncScopes);
    static JSONValue operationJSON(const DesktopOutboxOperationRecord& operation);
    static JSONValue scopeJSON(const DesktopOutboxOperationScope& scope);

    static std::optional<DesktopSyncCheckpointProjection> syncCheckpoint(const JSONValue* value,
                                                                        std::int64_t fallbackServerSyncVersion);
    static std::vector<DesktopSyncScopeStateRecord> syncScopes(const JSONValue* value);
    static std::vector<DesktopSyncScopeStateRecord> mergedSyncScopes(
        const std::vector<DesktopSyncScopeStateRecord>& existing,
        const std::vector<DesktopSyncScopeStateRecord>& incoming);

    std::filesystem::path fileURL_;
    Clock clock_;
    std::unique_ptr<async::SerialExecutor> asyncCallerQueue_;
    // The work queue: one mutation, with its file write, at a time.
    std::mutex queue_;
    // Guards cachedState_ only; never held across file work.
    mutable std::mutex stateLock_;
    DesktopLocalSyncState cachedState_;
};

}  // namespace plovtern
