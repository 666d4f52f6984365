/*
 * Opens the state file into memory, answers reads from that copy and rewrites the file whenever
 * the state changes. On construction the file is decoded first, then the recovery steps work on
 * the loaded state. Later changes copy the cached state, alter the copy and hand it to saveState,
 * which writes the file before replacing the cache. Reads take only the state lock and copy out
 * what they need. The coroutine mutators at the end wrap their arguments in a closure and pass it
 * to performIO, which runs the blocking counterpart on the store's serial queue.
 */
#include "sync/DesktopLocalSyncStore.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/Bundle.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "platform/Log.hpp"
#include "platform/StandardDirectories.hpp"

namespace plovtern {

namespace fs = std::filesystem;

// An empty `clock` is replaced by the system clock here, so nowText() can call clock_ without a
// check; calling an empty std::function would throw.
DesktopLocalSyncStore::DesktopLocalSyncStore(fs::path fileURL, async::Executor& background, Clock clock)
    : fileURL_(std::move(fileURL)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      asyncCallerQueue_(std::make_unique<async::SerialExecutor>(background)) {
    // A kill during a save leaves its temporary beside the file; no save of this store has begun yet.
    sweepAbandonedAtomicTemporaries(fileURL_, AtomicTemporaryName::hidden, "sync store");
    try {
        // Assigned without the state lock because no other thread can have the store yet. It must
        // come before the two recovery calls, which work on the loaded state.
        cachedState_ = readState();
        recoverInterruptedLocalInstallJobs();
        // Nothing stays "syncing" across a restart: whatever a previous run had claimed goes back in line.
        resetSyncingOutboxOperationsToPending();
    } catch (const std::exception& error) {
        log("Plovtern sync store: " + fileURL_.filename().string() + " could not be opened (" + error.what() +
            "); the file is left as it is and this run goes on without the sync store");
        // Rethrowing makes construction fail, so no store with an unloaded state exists that could
        // later save over the file.
        throw;
    }
}

DesktopLocalSyncStore::~DesktopLocalSyncStore() = default;

fs::path DesktopLocalSyncStore::defaultFileURL(const StandardDirectories& directories, DesktopPersistenceScope scope) {
    return directories.applicationSupport() / "Plovtern" / std::string(folderName(scope)) /
           std::string(desktopLocalSyncFileName);
}

fs::path DesktopLocalSyncStore::defaultFileURL(const Environment& environment) {
    return defaultFileURL(StandardDirectories(environment), DesktopPersistenceScopes::current(Bundle::main(), environment));
}

DesktopLocalSyncState DesktopLocalSyncStore::readState() {
    const std::optional<std::string> bytes = readFileIfExists(fileURL_);
    // Only a missing file counts as a fresh start. One that exists with zero bytes is not JSON, so
    // it goes through the decoding error below and is copied aside.
    if (!bytes) return DesktopLocalSyncState{}.normalized();
    try {
        // Only decoding errors are caught here; a failed read passes straight on to the
        // constructor, which refuses to open.
        return decodeDesktopLocalSyncState(*bytes).normalized();
    } catch (const DesktopLocalSyncDecodingError& error) {
        // The next save replaces the file; keep what it held for a look later.
        const auto copy = keepCorruptStoreFileAside(fileURL_, *bytes);
        if (copy.failure) {
            // Starting empty would let the next save destroy the only copy: the store does not open.
            throw std::runtime_error("it is unreadable (" + std::string(error.what()) +
                                     ") and could not be copied aside: " + *copy.failure);
        }
        log("Plovtern sync store: " + fileURL_.filename().string() + " is unreadable (" + error.what() +
            "); copied aside to " + copy.aside.filename().string() + ", starting empty");
        return DesktopLocalSyncState{}.normalized();
    }
}

// Called with the work queue held, so two saves cannot interleave and lose one another's change.
void DesktopLocalSyncStore::saveState(DesktopLocalSyncState state) {
    DesktopLocalSyncState normalized = std::move(state).normalized();
    // A bare file name has an empty parent path, with no directory to create.
    if (fileURL_.has_parent_path()) fs::create_directories(fileURL_.parent_path());
    const std::string bytes = encodeDesktopLocalSyncState(normalized);
    // The write comes before the cache is replaced. If encoding or writing throws while a fourth
    // job is being added to three, cachedState_ still lists three and the caller gets the error.
    writeAtomically(fileURL_, bytes, AtomicTemporaryName::hidden);
    std::lock_guard lock(stateLock_);
    cachedState_ = std::move(normalized);
}

// Mutations edit this copy, so readers never see a half-made change, and a change that is declined
// or throws is simply discarded.
DesktopLocalSyncState DesktopLocalSyncStore::copyState() const {
    std::lock_guard lock(stateLock_);
    return cachedState_;
}

std::string DesktopLocalSyncStore::nowText() const { return formatISO8601(clock_()); }

DesktopLocalSyncStoreSnapshot DesktopLocalSyncStore::snapshot() const {
    std::vector<DesktopOutboxOperationRecord> operations;
    std::optional<DesktopSyncCheckpointProjection> checkpoint;
    DesktopLocalSyncStoreSnapshot result;
    {
        // One lock covers all five copies, so the parts belong to the same moment. The status
        // document is built after the lock is released, from these copies, so that work does not
        // hold up other threads.
        std::lock_guard lock(stateLock_);
        operations = cachedState_.outboxOperations;
        checkpoint = cachedState_.syncCheckpoint;
        if (cachedState_.syncScopes) result.syncScopes = *cachedState_.syncScopes;
        result.remoteTasks = cachedState_.remoteTasks;
        result.localJobs = cachedState_.localJobs;
    }
    result.outboxStatus = outboxStatusJSON(operations, checkpoint, result.syncScopes);
    return result;
}

std::optional<DesktopSyncCheckpointProjection> DesktopLocalSyncStore::syncCheckpoint() const {
    std::lock_guard lock(stateLock_);
    return cachedState_.syncCheckpoint;
}

std::optional<std::int64_t> DesktopLocalSyncStore::storedLastSeenServerSyncVersion() const {
    std::lock_guard lock(stateLock_);
    // No checkpoint yet gives nothing, which differs from a checkpoint whose version is 0: that
    // one returns 0.
    if (!cachedState_.syncCheckpoint) return std::nullopt;
    return cachedState_.syncCheckpoint->lastSeenServerSyncVersion;
}

std::vector<DesktopRemoteTaskRecord> DesktopLocalSyncStore::remoteTasksSnapshot() const {
    std::lock_guard lock(stateLock_);
    return cachedState_.remoteTasks;
}

std::optional<std::string> DesktopLocalSyncStore::storedGenerationTaskStreamLastEventId() const {
    std::lock_guard lock(stateLock_);
    return cachedState_.generationTaskStreamLastEventId;
}

async::Task<std::optional<std::string>> DesktopLocalSyncStore::generationTaskStreamLastEventId() {
    co_return storedGenerationTaskStreamLastEventId();
}

async::Task<void> DesktopLocalSyncStore::upsertRemoteTasks(std::vector<DesktopRemoteTaskRecord> records,
                                                           std::optional<std::string> lastEventId) {
    // The closure owns the records and the event id, so they stay valid while the work waits its
    // turn on the serial queue. performIO keeps only a plain pointer to the store, which must
    // therefore outlive the awaited task.
    auto work = [records = std::move(records), lastEventId = std::move(lastEventId)](DesktopLocalSyncStore& store) {
        store.upsertRemoteTasksBlocking(records, lastEventId);
    };
    co_await performIO(std::move(work));
}

async::Task<void> DesktopLocalSyncStore::removeRemoteTask(std::string taskId, std::optional<std::string> lastEventId) {
    auto work = [taskId = std::move(taskId), lastEventId = std::move(lastEventId)](DesktopLocalSyncStore& store) {
        store.removeRemoteTaskBlocking(taskId, lastEventId);
    };
    co_await performIO(std::move(work));
}

async::Task<void> DesktopLocalSyncStore::updateGenerationTaskStreamLastEventId(std::optional<std::string> lastEventId) {
    auto work = [lastEventId = std::move(lastEventId)](DesktopLocalSyncStore& store) {
        store.updateGenerationTaskStreamLastEventIdBlocking(lastEventId);
    };
    co_await performIO(std::move(work));
}

}  // namespace plovtern
