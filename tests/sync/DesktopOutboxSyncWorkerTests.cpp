// The outbox sync worker: its loop on virtual time against an in-memory outbox and a scripted service, and
// the real cloud client against the fake cloud service on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloud/DesktopAPIClient.hpp"
#include "sync/DesktopAPIClientOutboxSyncing.hpp"
#include "sync/DesktopOutboxSyncWorker.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/HTTPTransport.hpp"
#include "platform/ISO8601.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FakeCloudPetService.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using plovtern::testing::FakeCloudPetService;
using plovtern::testing::FakeCloudServer;
using plovtern::testing::FakeReply;
using json = nlohmann::json;

namespace {

using Clock = std::chrono::system_clock;

// Dereferences the conversion result without a check, so the scripted JSON must be something
// JSONValue can represent.
JSONValue toValue(const json& value) { return *JSONValue::fromAny(value); }

// One outbox entry with the fields the worker changes, kept the way the sync store keeps them.
struct Entry {
    DesktopOutboxOperationRecord record;
    // Takes the values "pending", "syncing" and "failed". There is no synced state, because a
    // synced entry is erased from the store.
    std::string status = "pending";
    // Raised by both failure marks and left alone by a claim, which hands the count out with the
    // record.
    std::int64_t retryCount = 0;
    std::optional<std::string> latestError;
    std::optional<std::string> receiptStatus;
    std::optional<std::string> receiptCode;
    // Unset counts as retryable when claiming. An explicit false keeps a failed entry out of later
    // claims.
    std::optional<bool> retryable;
    std::optional<std::int64_t> serverSyncVersion;
    // ISO 8601 text, parsed again on each claim. A failed entry with no time here, or with text
    // that does not parse, is due at once unless retryable is false.
    std::optional<std::string> nextRetryAt;
};

// The outbox and checkpoint rules of the sync store, in memory, with switches to make its calls fail.
class MemoryOutboxStore final : public DesktopOutboxSyncStoring {
public:
    // The clock is passed in so that virtual time, not the machine's clock, decides when a failed
    // entry is due again.
    explicit MemoryOutboxStore(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

    // Appends at the end, and claims walk from the front, so operations go out in the order they
    // were added. The status parameter lets a test plant an entry as an earlier process would have
    // left it.
    void add(const std::string& id, const std::string& type = "select_pet", const std::string& status = "pending") {
        std::lock_guard lock(mutex_);
        Entry entry;
        entry.record.operationId = id;
        entry.record.operationType = type;
        entry.record.petId = "pet_1";
        entry.record.payload = JSONValue(JSONValue::Object{{"petId", "pet_1"}});
        entry.record.scope.scopeKey = "scope." + id;
        entry.record.createdAt = "2026-12-14T00:00:00Z";
        entry.status = status;
        entries_.push_back(std::move(entry));
    }

    // Returns a copy made under the lock, so a test can inspect it while a worker thread goes on
    // changing the stored entry.
    std::optional<Entry> entry(const std::string& id) const {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry.record.operationId == id) return entry;
        }
        return std::nullopt;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    // Counts calls, not claimed operations: a claim that finds nothing due, or that is made to
    // fail, counts too. The tests use it to count runs of the loop.
    int claimCount() const {
        std::lock_guard lock(mutex_);
        return claims_;
    }
    void setLastSeen(std::optional<std::int64_t> version) {
        std::lock_guard lock(mutex_);
        lastSeen_ = version;
    }
    int confirmationsRecorded() const {
        std::lock_guard lock(mutex_);
        return confirmations_;
    }

    // The four switches are plain fields that the mutex does not guard for writers outside the
    // class, so set them while no other thread is using the store.
    bool failClaim = false;
    bool failMarks = false;
    // Counts down by one with each failing markOutboxOperationSynced call. At 1 the first receipt
    // of a batch fails to record and a later attempt succeeds.
    int failMarkSyncedTimes = 0;
    bool failResetOnce = false;

    // Returns entries stranded in "syncing" to "pending". Without it they would stay stuck, since
    // a claim takes pending and failed entries and passes over syncing ones. Failed entries keep
    // their state and retry time.
    void resetSyncingOutboxOperationsToPending() override {
        std::lock_guard lock(mutex_);
        if (failResetOnce) {
            // Cleared before the throw, so the next reset goes through.
            failResetOnce = false;
            throw std::runtime_error("disk full");
        }
        for (auto& entry : entries_) {
            if (entry.status == "syncing") {
                entry.status = "pending";
                entry.nextRetryAt.reset();
            }
        }
    }

    // Moves up to limit due entries to "syncing" and returns copies in insertion order. Pending
    // entries are due; failed ones are due unless retryable is false or their retry time is still
    // ahead. Selecting and marking happen under one lock, so two claims cannot take the same
    // entry.
    std::vector<DesktopOutboxSyncClaim> claimPendingOutboxOperations(std::int64_t limit) override {
        std::lock_guard lock(mutex_);
        // Counted before the possible throw, so a failing claim still shows up in claimCount.
        ++claims_;
        if (failClaim) throw DesktopBridgeFailure("store_failed", "disk full");
        const auto now = now_();
        std::vector<DesktopOutboxSyncClaim> claimed;
        for (auto& entry : entries_) {
            // Checked before each entry is looked at, so a limit of zero or less claims nothing.
            if (static_cast<std::int64_t>(claimed.size()) >= limit) break;
            bool due = entry.status == "pending";
            if (entry.status == "failed" && entry.retryable.value_or(true)) {
                const auto retryAt = entry.nextRetryAt ? parseISO8601(*entry.nextRetryAt) : std::nullopt;
                // The retry time itself is already due: an entry to be retried at 5 s is taken by
                // a claim at exactly 5 s.
                due = !retryAt || *retryAt <= now;
            }
            if (!due) continue;
            entry.status = "syncing";
            // The outcome of the previous attempt is wiped so that it cannot be mistaken for the
            // outcome of this one. Only retryCount survives, because the backoff builds on it.
            entry.latestError.reset();
            entry.receiptStatus.reset();
            entry.receiptCode.reset();
            entry.retryable.reset();
            entry.serverSyncVersion.reset();
            entry.nextRetryAt.reset();
            claimed.push_back({entry.record, entry.retryCount});
        }
        return claimed;
    }

    // Syncing an operation removes it. An unknown id erases nothing and is not an error.
    void markOutboxOperationSynced(const std::string& operationId) override {
        std::lock_guard lock(mutex_);
        if (failMarks) throw std::runtime_error("disk full");
        // Reached only while failMarks is off, so the general switch does not use up this
        // countdown.
        if (failMarkSyncedTimes > 0) {
            --failMarkSyncedTimes;
            throw std::runtime_error("disk full");
        }
        std::erase_if(entries_, [&](const Entry& entry) { return entry.record.operationId == operationId; });
    }

    // Records a failed attempt that has no receipt. With nextRetryAt unset the entry is due again
    // at the very next claim, otherwise once that time has come.
    void markOutboxOperationFailed(const std::string& operationId, const std::string& latestError,
                                   const std::optional<std::string>& nextRetryAt) override {
        std::lock_guard lock(mutex_);
        if (failMarks) throw std::runtime_error("disk full");
        Entry* entry = find(operationId);
        if (entry == nullptr) return;
        entry->status = "failed";
        ++entry->retryCount;
        entry->latestError = latestError;
        entry->nextRetryAt = nextRetryAt;
        entry->receiptStatus.reset();
        entry->receiptCode.reset();
        // Unset rather than false: an attempt without a receipt says nothing against sending
        // again, and the claim treats unset as retryable.
        entry->retryable.reset();
        entry->serverSyncVersion.reset();
    }

    // Records the service's own verdict on an operation. A retryable one is due at the next claim;
    // one that is not retryable stays in the store as failed and is not claimed again.
    void markOutboxOperationReceiptFailed(const std::string& operationId, const std::string& receiptStatus,
                                          const std::string& latestError, const std::optional<std::string>& receiptCode,
                                          bool retryable, const std::optional<std::int64_t>& serverSyncVersion) override {
        std::lock_guard lock(mutex_);
        if (failMarks) throw std::runtime_error("disk full");
        Entry* entry = find(operationId);
        if (entry == nullptr) return;
        entry->status = "failed";
        ++entry->retryCount;
        entry->latestError = latestError;
        entry->receiptStatus = receiptStatus;
        entry->receiptCode = receiptCode;
        entry->retryable = retryable;
        entry->serverSyncVersion = serverSyncVersion;
        // A verdict carries no backoff, so an older retry time must not hold back a retryable
        // entry.
        entry->nextRetryAt.reset();
    }

    // Returns the server's version, or nothing if the reply has no numeric one, in which case the
    // stored checkpoint is left as it was. The default script gives 7 and stores 3 as last seen.
    std::optional<std::int64_t> recordDesktopSyncState(const JSONValue& reply) override {
        const json state = reply.foundationValue();
        // The checks run before the lookups because indexing a const json object by a missing key
        // is not allowed.
        if (!state.is_object() || !state.contains("serverSyncVersion") || !state["serverSyncVersion"].is_number()) {
            return std::nullopt;
        }
        std::lock_guard lock(mutex_);
        const auto version = state["serverSyncVersion"].get<std::int64_t>();
        if (state.contains("checkpoint") && state["checkpoint"].is_object() &&
            state["checkpoint"].contains("lastSeenServerSyncVersion")) {
            // The server's view of the checkpoint replaces the stored one even when it is lower,
            // so a pull can move lastSeen_ down as well as up.
            lastSeen_ = state["checkpoint"]["lastSeenServerSyncVersion"].get<std::int64_t>();
        } else if (!lastSeen_) {
            // A first reply without a checkpoint leaves 0 behind, so from then on the store has a
            // value to report. An already stored value is kept.
            lastSeen_ = 0;
        }
        return version;
    }

    // Stores the confirmed version and counts the confirmation. A reply without a checkpoint is
    // ignored and not counted, which lets the tests tell a recorded confirmation from a skipped
    // one.
    void recordDesktopSyncCheckpointConfirmation(const JSONValue& reply) override {
        const json confirmation = reply.foundationValue();
        if (!confirmation.is_object() || !confirmation.contains("checkpoint")) return;
        std::lock_guard lock(mutex_);
        ++confirmations_;
        lastSeen_ = confirmation["checkpoint"]["lastSeenServerSyncVersion"].get<std::int64_t>();
    }

    std::optional<std::int64_t> storedLastSeenServerSyncVersion() const override {
        std::lock_guard lock(mutex_);
        return lastSeen_;
    }

private:
    // The caller must already hold mutex_: the mutex is not recursive, so locking here would
    // deadlock. The returned pointer is good only while that lock is held, because adding or
    // erasing entries moves the elements.
    Entry* find(const std::string& id) {
        for (auto& entry : entries_) {
            if (entry.record.operationId == id) return &entry;
        }
        return nullptr;
    }

    std::function<Clock::time_point()> now_;
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::optional<std::int64_t> lastSeen_;
    int claims_ = 0;
    int confirmations_ = 0;
};

// The service as a script: every call is recorded with the virtual time it came at.
class ScriptedService final : public DesktopOutboxSyncing {
public:
    // Keeps a reference to the executor, which therefore has to outlive the service.
    explicit ScriptedService(async::Executor& clock) : clock_(clock) {}

    struct Batch {
        // Virtual seconds at which the send began, before any sendDelay.
        double at;
        std::vector<std::string> ids;
    };
    struct Update {
        std::int64_t version;
        std::string key;
    };

    // Default: every mutation applied.
    std::function<json(const std::vector<DesktopOutboxOperationRecord>&)> respond =
        [](const std::vector<DesktopOutboxOperationRecord>& operations) {
            json receipts = json::array();
            for (const auto& operation : operations) {
                receipts.push_back({{"clientMutationId", operation.operationId}, {"status", "applied"}});
            }
            return json{{"receipts", receipts}};
        };
    // The server version 7 is ahead of the checkpoint 3, so by default a refresh has something to
    // confirm.
    std::function<json()> state = [] {
        return json{{"serverSyncVersion", 7}, {"checkpoint", {{"lastSeenServerSyncVersion", 3}}}};
    };
    // Echoes the version it was sent as the new last seen one, which is what a confirmation of the
    // whole step looks like.
    std::function<json(std::int64_t)> confirm = [](std::int64_t version) {
        return json{{"serverSyncVersion", version},
                    {"checkpoint", {{"lastSeenServerSyncVersion", version}, {"updatedAt", "2026-12-14T00:00:00Z"}}}};
    };

    // Seconds each send takes.
    double sendDelay = 0;
    std::vector<Batch> batches;
    // Each pull as the virtual time it came at and the last seen version the worker passed, empty
    // when it had none.
    std::vector<std::pair<double, std::optional<std::int64_t>>> pulls;
    std::vector<Update> updates;

    // Records the batch before the delay and before the script runs, so a send that throws or is
    // cut off while waiting still counts as sent. The operations come in by value and stay alive
    // in the coroutine across the wait.
    async::Task<JSONValue> syncOutboxOperations(std::vector<DesktopOutboxOperationRecord> operations) override {
        Batch batch{clock_.now(), {}};
        for (const auto& operation : operations) batch.ids.push_back(operation.operationId);
        batches.push_back(batch);
        // Without a delay no timer is created, so the whole send completes within runUntilIdle.
        if (sendDelay > 0) co_await async::sleepFor(sendDelay);
        co_return toValue(respond(operations));
    }
    async::Task<JSONValue> fetchDesktopSyncState(std::optional<std::int64_t> since) override {
        // Recorded before the script is called, so pulls that fail are listed too.
        pulls.emplace_back(clock_.now(), since);
        co_return toValue(state());
    }
    async::Task<JSONValue> updateDesktopSyncCheckpoint(std::int64_t version, std::string key) override {
        updates.push_back({version, key});
        co_return toValue(confirm(version));
    }

private:
    async::Executor& clock_;
};

// The wall time that stands for virtual second 0. Retry times are written as whole dates and
// turned back into seconds by subtracting this.
const Clock::time_point epoch = *parseISO8601("2026-12-14T10:00:00Z");

class OutboxSyncWorkerTest : public ::testing::Test {
protected:
    // Maps the executor's seconds onto the calendar: at virtual second 5 this is 10:00:05. The
    // store and the worker both use it, so they agree on when a retry is due.
    Clock::time_point wallNow() const {
        return epoch + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(executor.now()));
    }

    DesktopOutboxSyncWorkerConfiguration configuration() const {
        auto values = DesktopOutboxSyncWorkerConfiguration::standard();
        // Without jitter the retry delays are exact, so tests can compare them with round numbers
        // such as 5 and 10.
        values.retryJitterFraction = 0;
        return values;
    }

    // The same executor serves as the worker's own and as the main one, so announcements run in
    // the same virtual time as the loop. The fixed draw of 0.5 has no effect while the jitter
    // fraction is 0.
    std::unique_ptr<DesktopOutboxSyncWorker> makeWorker(DesktopOutboxSyncWorkerConfiguration values) {
        return std::make_unique<DesktopOutboxSyncWorker>(
            store, service, values, [this] { ++changes; }, executor, executor,
            [this](const std::string& line) { lines.push_back(line); }, [this] { return wallNow(); },
            [] { return 0.5; });
    }

    void start() {
        worker = makeWorker(configuration());
        worker->start();
        // Runs what is ready at virtual second 0 without moving the clock on, so after this the
        // first run is done and the next one waits on its timer.
        executor.runUntilIdle();
    }

    // Seconds from the start to the entry's retry time.
    double retryAfter(const std::string& id) const {
        const auto entry = store->entry(id);
        // -1 stands for an entry that is gone or has no retry time. It cannot be confused with a
        // real result, which is zero or more here.
        if (!entry || !entry->nextRetryAt) return -1;
        return std::chrono::duration<double>(*parseISO8601(*entry->nextRetryAt) - epoch).count();
    }

    // Declared first and so destroyed last, because the store's clock, the service and the worker
    // all reach it.
    async::ManualExecutor executor;
    std::shared_ptr<MemoryOutboxStore> store = std::make_shared<MemoryOutboxStore>([this] { return wallNow(); });
    std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>(executor);
    std::unique_ptr<DesktopOutboxSyncWorker> worker;
    int changes = 0;
    std::vector<std::string> lines;
};

TEST_F(OutboxSyncWorkerTest, OperationsLeftSyncingByTheLastProcessGoInTheFirstRequest) {
    store->add("op_a", "select_pet", "syncing");
    store->add("op_b", "set_active_pets", "syncing");
    store->add("op_c", "set_pet_pinned", "pending");

    start();

    ASSERT_EQ(service->batches.size(), 1u);
    EXPECT_EQ(service->batches[0].at, 0);
    // All three in one batch at second 0, in insertion order, means the reset to pending ran
    // before the first claim. Otherwise only op_c would have been there to send.
    EXPECT_EQ(service->batches[0].ids, (std::vector<std::string>{"op_a", "op_b", "op_c"}));
    EXPECT_EQ(store->size(), 0u);
    EXPECT_GE(changes, 1);
    EXPECT_TRUE(lines.empty());
}

TEST_F(OutboxSyncWorkerTest, AFailedResetStillStartsTheLoop) {
    store->add("op_a");
    // The one operation is already pending, so it can be sent without the reset having worked.
    store->failResetOnce = true;

    start();

    ASSERT_EQ(service->batches.size(), 1u);
    EXPECT_EQ(store->size(), 0u);
}

TEST_F(OutboxSyncWorkerTest, OneLoopAtATimeAndNoRunAfterStop) {
    worker = makeWorker(configuration());
    worker->start();
    // The second start must not add a loop. Two loops would make two claims at second 0 instead of
    // one.
    worker->start();
    executor.runUntilIdle();
    EXPECT_EQ(store->claimCount(), 1);

    executor.advanceBy(5);
    EXPECT_EQ(store->claimCount(), 2);
    // This brings the clock to 9.9 s, just short of the third run at 10 s.
    executor.advanceBy(4.9);
    EXPECT_EQ(store->claimCount(), 2);

    worker->stop();
    EXPECT_FALSE(worker->isRunning());
    store->add("op_late");
    executor.advanceBy(120);
    EXPECT_EQ(store->claimCount(), 2);
    EXPECT_TRUE(service->batches.empty());
    // Stopping has to withdraw the pending sleep as well; a leftover timer would mean the loop is
    // still waiting somewhere.
    EXPECT_EQ(executor.timerCount(), 0u);

    // Dropping a running worker ends its loop too.
    worker->start();
    // A restarted worker claims at once instead of waiting out an interval, which takes the count
    // from 2 to 3.
    executor.runUntilIdle();
    EXPECT_EQ(store->claimCount(), 3);
    worker.reset();
    executor.advanceBy(60);
    EXPECT_EQ(store->claimCount(), 3);
}

TEST_F(OutboxSyncWorkerTest, ABatchHoldsAtMostBatchSizeAndTheRestGoesInTheNextRunFiveSecondsLater) {
    std::vector<std::string> ids;
    // Twelve operations with ids op_100 to op_111: ten fill the first batch and two are left for
    // the second.
    for (int i = 0; i < 12; ++i) {
        ids.push_back("op_" + std::to_string(100 + i));
        store->add(ids.back());
    }

    start();
    ASSERT_EQ(service->batches.size(), 1u);
    EXPECT_EQ(service->batches[0].ids, std::vector<std::string>(ids.begin(), ids.begin() + 10));

    // advanceTo takes an absolute virtual time, unlike advanceBy, so this stops just before the
    // run due at 5 s.
    executor.advanceTo(4.9);
    EXPECT_EQ(service->batches.size(), 1u);
    executor.advanceTo(5);
    ASSERT_EQ(service->batches.size(), 2u);
    EXPECT_DOUBLE_EQ(service->batches[1].at, 5);
    EXPECT_EQ(service->batches[1].ids, std::vector<std::string>(ids.begin() + 10, ids.end()));
    EXPECT_EQ(store->size(), 0u);
}

TEST_F(OutboxSyncWorkerTest, EachReceiptDecidesWhatBecomesOfItsOperation) {
    for (const char* id : {"op_applied", "op_duplicate", "op_conflict", "op_conflict_bare", "op_rejected",
                           "op_rejected_code", "op_odd", "op_missing", "op_no_status"}) {
        store->add(id);
    }
    // One reply mixing well-formed receipts with malformed ones. It has no usable receipt for
    // op_missing: the bare string with that text is not an object.
    service->respond = [](const std::vector<DesktopOutboxOperationRecord>&) {
        return json{{"receipts",
                     json::array({
                         {{"clientMutationId", "op_applied"}, {"status", "applied"}},
                         {{"clientMutationId", "op_duplicate"}, {"status", "duplicate"}},
                         {{"clientMutationId", "op_conflict"},
                          {"status", "conflict"},
                          {"retryable", true},
                          {"conflict", {{"message", "Changed elsewhere"}, {"code", "stale_base"}, {"serverSyncVersion", 9.7}}}},
                         {{"clientMutationId", "op_conflict_bare"}, {"status", "conflict"}, {"conflict", "nope"}, {"retryable", "yes"}},
                         {{"clientMutationId", "op_rejected"}, {"status", "rejected"}},
                         {{"clientMutationId", "op_rejected_code"},
                          {"status", "rejected"},
                          {"errorCode", "pet_not_found"},
                          {"retryable", false},
                          {"serverSyncVersion", 4}},
                         {{"clientMutationId", "op_odd"}, {"status", "queued"}},
                         {{"clientMutationId", "op_no_status"}, {"status", 3}},
                         // Ignored: not an object, no text id, an id nobody sent, a second receipt for one id.
                         "op_missing",
                         {{"clientMutationId", 12}, {"status", "applied"}},
                         {{"clientMutationId", "op_unknown"}, {"status", "applied"}},
                         {{"clientMutationId", "op_rejected"}, {"status", "applied"}},
                     })}};
    };

    start();

    EXPECT_FALSE(store->entry("op_applied"));
    EXPECT_FALSE(store->entry("op_duplicate"));

    // The fields expected after one attempt. An empty optional means the store must hold no value,
    // which differs from holding false or an empty text.
    struct Expected {
        const char* id;
        std::optional<std::string> latestError;
        std::optional<std::string> receiptStatus;
        std::optional<std::string> receiptCode;
        std::optional<bool> retryable;
        std::optional<std::int64_t> serverSyncVersion;
    };
    // The error text comes from the conflict's message if there is one, then from the error code,
    // then from a fixed phrase. The version 9.7 is cut to 9, and a retryable that is missing or is
    // the text "yes" counts as false.
    const std::vector<Expected> table{
        {"op_conflict", "Changed elsewhere", "conflict", "stale_base", true, 9},
        {"op_conflict_bare", "Sync conflict", "conflict", std::nullopt, false, std::nullopt},
        {"op_rejected", "Sync rejected", "rejected", std::nullopt, false, std::nullopt},
        {"op_rejected_code", "pet_not_found", "rejected", "pet_not_found", false, 4},
        {"op_odd", "Unknown sync receipt status: queued", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"op_missing", "Missing sync receipt", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"op_no_status", "Missing sync receipt", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // op_rejected also checks that the first receipt wins: had the later "applied" been used, the
    // entry would be gone and the lookup would fail.
    for (const auto& expected : table) {
        SCOPED_TRACE(expected.id);
        const auto entry = store->entry(expected.id);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->status, "failed");
        EXPECT_EQ(entry->retryCount, 1);
        EXPECT_EQ(entry->latestError, expected.latestError);
        EXPECT_EQ(entry->receiptStatus, expected.receiptStatus);
        EXPECT_EQ(entry->receiptCode, expected.receiptCode);
        EXPECT_EQ(entry->retryable, expected.retryable);
        EXPECT_EQ(entry->serverSyncVersion, expected.serverSyncVersion);
        // No entry got a retry time, so whether the next run takes it depends on retryable alone.
        EXPECT_FALSE(entry->nextRetryAt);
    }
    // Refusals are the service's answer, not a failed request: nothing logged, and the checkpoint is refreshed.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(service->pulls.size(), 1u);

    // The next run sends again what may be sent again; what was refused for good stays put.
    service->respond = ScriptedService(executor).respond;
    executor.advanceBy(5);
    ASSERT_EQ(service->batches.size(), 2u);
    // op_conflict was marked retryable, and the other three have no verdict stored, which the
    // claim treats the same way.
    EXPECT_EQ(service->batches[1].ids,
              (std::vector<std::string>{"op_conflict", "op_odd", "op_missing", "op_no_status"}));
    // Nine were added, two were synced in the first run and four in the second. What remains is
    // op_conflict_bare, op_rejected and op_rejected_code, each with retryable false.
    EXPECT_EQ(store->size(), 3u);
    executor.advanceBy(60);
    EXPECT_EQ(service->batches.size(), 2u);
}

TEST_F(OutboxSyncWorkerTest, ATypeTheWorkerDoesNotSendIsMarkedInEveryRunAndNeverSent) {
    store->add("op_delete", "delete_pet");
    store->add("op_select", "select_pet");

    start();
    ASSERT_EQ(service->batches.size(), 1u);
    // The unsupported operation came first in the outbox, yet it neither goes out nor holds up the
    // one behind it.
    EXPECT_EQ(service->batches[0].ids, std::vector<std::string>{"op_select"});
    auto entry = store->entry("op_delete");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->latestError, "Unsupported production outbox operation: delete_pet");
    // Without a retry time the entry is claimed and marked again in each run, which is why its
    // count goes from 1 to 3 over the next two runs.
    EXPECT_FALSE(entry->nextRetryAt);
    EXPECT_EQ(entry->retryCount, 1);

    // Alone it makes no request but still counts as a change.
    const int changesBefore = changes;
    executor.advanceBy(5);
    executor.advanceBy(5);
    EXPECT_EQ(service->batches.size(), 1u);
    EXPECT_EQ(store->entry("op_delete")->retryCount, 3);
    EXPECT_GE(changes, changesBefore + 2);
}

TEST_F(OutboxSyncWorkerTest, AnUnreachableServiceBacksOffExponentiallyUpToTheCap) {
    store->add("op_a");
    service->respond = [](const std::vector<DesktopOutboxOperationRecord>&) -> json {
        throw HTTPTransportError(HTTPTransportError::cannotConnectToHost, "Could not connect to the server.");
    };

    start();
    // Sent at 0, 5, 15, 35, 75, 135, 195: each retry waits 5, 10, 20, 40, then 60 s after the failure.
    std::vector<double> expectedDelays{5, 10, 20, 40, 60, 60, 60};
    // Each pass starts just after a failed send, checks what that failure recorded, then moves on
    // past the next send. The first pass sees the send at 0 s and ends at 10 s, after the send at
    // 5 s.
    for (std::size_t failure = 0; failure < expectedDelays.size(); ++failure) {
        SCOPED_TRACE(failure);
        ASSERT_EQ(service->batches.size(), failure + 1);
        const double sentAt = service->batches.back().at;
        const auto entry = store->entry("op_a");
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->retryCount, static_cast<std::int64_t>(failure + 1));
        EXPECT_EQ(entry->latestError, "Could not connect to the server.");
        // Measured from the send, not from the start: the second failure, sent at 5 s, gets a
        // retry time of 15 s and so a delay of 10.
        EXPECT_DOUBLE_EQ(retryAfter("op_a") - sentAt, expectedDelays[failure]);
        // Nothing goes out before the retry time, even though a run comes every 5 s.
        executor.advanceTo(sentAt + expectedDelays[failure] - 0.5);
        EXPECT_EQ(service->batches.size(), failure + 1);
        // The extra 5 s is one loop interval, enough for a run to come by once the retry is due,
        // and too short for the attempt after that.
        executor.advanceTo(sentAt + expectedDelays[failure] + 5);
    }
    // The same failure seven times is one line.
    EXPECT_EQ(lines, std::vector<std::string>{"Plovtern outbox sync failed: Could not connect to the server."});
    // A run whose send failed never refreshes the checkpoint; runs with nothing due do.
    EXPECT_FALSE(service->pulls.empty());
    // All work of a run happens at one virtual time here, so a pull at the same time as a send
    // would have come from the run that failed.
    for (const auto& pull : service->pulls) {
        for (const auto& batch : service->batches) EXPECT_NE(pull.first, batch.at);
    }
}

// Checks the delay as a pure function of the settings, the retry count and a draw from 0 up to 1.
// With count 3 and draw 0.25 the full 40 s lose 40 * 0.2 * 0.25 = 2 s, which leaves 38 s.
TEST(OutboxSyncWorkerRetryDelay, JitterTakesOffAtMostItsShareAndNeverPassesTheCap) {
    auto values = DesktopOutboxSyncWorkerConfiguration::standard();
    const std::vector<std::uint64_t> plain{5, 10, 20, 40, 60, 60, 60, 60, 60, 60, 60};
    for (std::int64_t count = -1; count <= 9; ++count) {
        // A count of -1 is expected to behave like 0 and give the base delay of 5 s. From count 4
        // on, the 60 s cap applies.
        const std::uint64_t full = plain[static_cast<std::size_t>(std::max<std::int64_t>(count, 0))] * 1'000'000'000;
        for (double draw : {0.0, 0.25, 0.999999}) {
            SCOPED_TRACE(std::to_string(count) + " " + std::to_string(draw));
            const std::uint64_t delay = DesktopOutboxSyncWorker::retryDelayNanoseconds(values, count, draw);
            EXPECT_LE(delay, full);
            // A fifth is the largest share the standard jitter may take off, so 5 s never becomes
            // less than 4 s.
            EXPECT_GE(delay, full - full / 5);
            EXPECT_EQ(delay, full - static_cast<std::uint64_t>(static_cast<double>(full) * 0.2 * draw));
        }
    }
    // Two devices that failed together come back at different times.
    EXPECT_NE(DesktopOutboxSyncWorker::retryDelayNanoseconds(values, 3, 0.1),
              DesktopOutboxSyncWorker::retryDelayNanoseconds(values, 3, 0.9));

    // A base so large that doubling it overflows saturates at the cap instead of wrapping to a short delay.
    values.retryBaseDelayNanoseconds = std::uint64_t{1} << 62;
    // The base is 2^62, so the second doubling would reach 2^64 and wrap to 0. The cap is one
    // below the largest value, so a result stuck at that largest value would fail the check as
    // well.
    values.retryMaxDelayNanoseconds = UINT64_MAX - 1;
    values.retryJitterFraction = 0;
    EXPECT_EQ(DesktopOutboxSyncWorker::retryDelayNanoseconds(values, 8, 0.5), UINT64_MAX - 1);
}

// Tells refusals that would come back unchanged on every attempt from failures that may pass. A
// batch judged permanent is not sent again, so a wrong true here would strand operations.
TEST(OutboxSyncWorkerRefusal, OnlyAServiceRefusalOfTheRequestItselfIsPermanent) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool permanent;
    };
    // Builds a failure with the HTTP status in its details, so that code and status can be made to
    // disagree.
    const auto withStatus = [](const char* code, int status) {
        return std::make_exception_ptr(
            DesktopBridgeFailure(code, "refused", JSONValue(JSONValue::Object{{"status", status}})));
    };
    // Where both are given, the status decides: "invalid_params" with 401 or 503 is not permanent,
    // while 400 is permanent even with an unknown code. Without a status the code decides.
    const std::vector<Case> cases{
        {"invalid params", std::make_exception_ptr(DesktopBridgeFailure("invalid_params", "bad batch")), true},
        {"validation", std::make_exception_ptr(DesktopBridgeFailure("validation_failed", "bad batch")), true},
        {"status 400", withStatus("whatever", 400), true},
        {"status 422", withStatus("mutation_invalid", 422), true},
        {"token", std::make_exception_ptr(DesktopBridgeFailure("invalid_access_token", "expired")), false},
        {"token status", withStatus("invalid_params", 401), false},
        {"rate", withStatus("rate_limited", 429), false},
        {"server", withStatus("invalid_params", 503), false},
        {"unknown code", std::make_exception_ptr(DesktopBridgeFailure("api_error", "HTTP 500")), false},
        {"unreadable reply", std::make_exception_ptr(DesktopBridgeFailure("invalid_json", "not JSON")), false},
        {"transport", std::make_exception_ptr(HTTPTransportError(HTTPTransportError::timedOut, "timed out")), false},
        {"other", std::make_exception_ptr(std::runtime_error("boom")), false},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(DesktopOutboxSyncWorker::isPermanentRefusal(item.failure), item.permanent) << item.name;
    }
}

// A refusal of the whole batch brings no receipts, so each operation is expected to be stored as
// if it had been rejected on its own.
TEST_F(OutboxSyncWorkerTest, ABatchTheServiceRefusesForGoodStaysFailedAndIsNotSentAgain) {
    store->add("op_a");
    store->add("op_b");
    service->respond = [](const std::vector<DesktopOutboxOperationRecord>&) -> json {
        throw DesktopBridgeFailure("invalid_params", "Sync mutation batch is invalid");
    };

    start();
    ASSERT_EQ(service->batches.size(), 1u);
    for (const char* id : {"op_a", "op_b"}) {
        const auto entry = store->entry(id);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->status, "failed");
        EXPECT_EQ(entry->receiptStatus, "rejected");
        EXPECT_EQ(entry->receiptCode, "invalid_params");
        // This is what keeps the entries out of later claims; the 600 s below cover far more runs
        // than any backoff would wait.
        EXPECT_EQ(entry->retryable, false);
        EXPECT_EQ(entry->latestError, "invalid_params: Sync mutation batch is invalid");
    }
    // One line for the batch, not one for each of its operations.
    EXPECT_EQ(lines, std::vector<std::string>{"Plovtern outbox sync failed: invalid_params: Sync mutation batch is invalid"});

    executor.advanceBy(600);
    EXPECT_EQ(service->batches.size(), 1u);
}

TEST_F(OutboxSyncWorkerTest, AReceiptThatCannotBeRecordedFailsTheWholeBatchForALaterRetry) {
    store->add("op_a");
    store->add("op_b");
    // The service answers "applied" for both, but storing the first of the two results throws.
    store->failMarkSyncedTimes = 1;

    start();
    for (const char* id : {"op_a", "op_b"}) {
        const auto entry = store->entry(id);
        ASSERT_TRUE(entry) << id;
        EXPECT_EQ(entry->status, "failed");
        EXPECT_EQ(entry->latestError, "disk full");
        // Both wait for the backoff although the service has applied them, so they are sent a
        // second time under the same ids. A "duplicate" receipt clears an operation just as
        // "applied" does.
        EXPECT_DOUBLE_EQ(retryAfter(id), 5);
    }
    EXPECT_EQ(lines, std::vector<std::string>{"Plovtern outbox sync failed: disk full"});
    EXPECT_TRUE(service->pulls.empty());

    executor.advanceBy(5);
    EXPECT_EQ(store->size(), 0u);
}

// Here the send fails and so does writing that failure down, so the entry keeps the state the
// claim gave it.
TEST_F(OutboxSyncWorkerTest, AFailedMarkLeavesTheOperationSyncingUntilTheNextStart) {
    store->add("op_a");
    store->failMarks = true;
    service->respond = [](const std::vector<DesktopOutboxOperationRecord>&) -> json {
        throw std::runtime_error("offline");
    };

    start();
    EXPECT_EQ(store->entry("op_a")->status, "syncing");
    executor.advanceBy(30);
    // A claim passes over syncing entries, so the six runs in these 30 s find nothing to send.
    EXPECT_EQ(service->batches.size(), 1u);

    store->failMarks = false;
    // A temporary service supplies a copy of the default script. Its lambda captures nothing, so
    // the copy stays usable after the temporary is gone.
    service->respond = ScriptedService(executor).respond;
    worker->stop();
    // Starting is what resets syncing entries to pending, so stopping and starting again is needed
    // to free the operation.
    worker->start();
    executor.runUntilIdle();
    EXPECT_EQ(service->batches.size(), 2u);
    EXPECT_EQ(store->size(), 0u);
}

TEST_F(OutboxSyncWorkerTest, AFailedClaimSendsNothingAnnouncesNothingAndRefreshesNothing) {
    store->add("op_a");
    store->failClaim = true;

    start();
    // The text after the colon is the failure's code followed by its message.
    EXPECT_EQ(lines, std::vector<std::string>{"Plovtern outbox claim failed: store_failed: disk full"});
    EXPECT_TRUE(service->batches.empty());
    EXPECT_TRUE(service->pulls.empty());
    EXPECT_EQ(changes, 0);
    // The store throws before it touches an entry, so the operation is still there for the next
    // run.
    EXPECT_EQ(store->entry("op_a")->status, "pending");

    // The loop goes on.
    store->failClaim = false;
    executor.advanceBy(5);
    EXPECT_EQ(service->batches.size(), 1u);
}

TEST_F(OutboxSyncWorkerTest, StopDuringASendEndsTheRunQuietlyAndTheBatchGoesAgainAfterTheNextStart) {
    store->add("op_a");
    // Keeps the send waiting past the stop, so the run is cut off between claiming the batch and
    // storing its receipts.
    service->sendDelay = 10;
    start();
    ASSERT_EQ(service->batches.size(), 1u);

    worker->stop();
    executor.advanceBy(60);
    // Neither success nor failure is recorded, because the outcome of the cut-off send is unknown
    // to the worker. The entry waits for the reset of the next start.
    EXPECT_EQ(store->entry("op_a")->status, "syncing");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(service->pulls.empty());

    service->sendDelay = 0;
    worker->start();
    executor.runUntilIdle();
    EXPECT_EQ(service->batches.size(), 2u);
    EXPECT_EQ(store->size(), 0u);
}

// Walks through four pulls, at 0, 30, 60 and 65 s, of which the third fails.
TEST_F(OutboxSyncWorkerTest, TheCheckpointIsRefreshedAtOnceThenNoSoonerThanThirtySecondsAfterASuccess) {
    start();
    ASSERT_EQ(service->pulls.size(), 1u);
    // The store holds no checkpoint yet, so the first pull names none. The second passes 7, the
    // version confirmed by the first.
    EXPECT_FALSE(service->pulls[0].second);
    ASSERT_EQ(service->updates.size(), 1u);
    EXPECT_EQ(service->updates[0].version, 7);
    EXPECT_EQ(service->updates[0].key, "desktop-sync-checkpoint:7");
    // The pull itself stored 3 from the scripted reply; the confirmation then raised it to 7.
    EXPECT_EQ(store->storedLastSeenServerSyncVersion(), 7);
    EXPECT_EQ(changes, 1);

    executor.advanceTo(29.9);
    EXPECT_EQ(service->pulls.size(), 1u);
    executor.advanceTo(30);
    ASSERT_EQ(service->pulls.size(), 2u);
    EXPECT_DOUBLE_EQ(service->pulls[1].first, 30);
    EXPECT_EQ(service->pulls[1].second, 7);

    // A failed refresh is logged and tried again at the next run, 5 s later.
    service->state = []() -> json { throw DesktopBridgeFailure("api_error", "API request failed with HTTP 502"); };
    // Takes the clock from 30 to 60 s, where the next refresh is due and fails.
    executor.advanceBy(30);
    ASSERT_EQ(service->pulls.size(), 3u);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "Plovtern sync checkpoint refresh failed: api_error: API request failed with HTTP 502"});
    service->state = ScriptedService(executor).state;
    executor.advanceBy(5);
    ASSERT_EQ(service->pulls.size(), 4u);
    EXPECT_DOUBLE_EQ(service->pulls[3].first, 65);
    // Four pulls, one failed, three confirmations. The script keeps reporting a checkpoint of 3,
    // so each successful pull finds version 7 to confirm again.
    EXPECT_EQ(service->updates.size(), 3u);
}

TEST_F(OutboxSyncWorkerTest, AnUnreachableServiceIsAskedForTheCheckpointLessOftenAndItsFailureLoggedOnce) {
    std::string failure = "Could not resolve host: desktop.example";
    // Holds the message by reference, so assigning to failure below changes what the next pull
    // throws without a new script.
    service->state = [&failure]() -> json { throw HTTPTransportError(HTTPTransportError::cannotFindHost, failure); };
    start();
    // Tried at once, then 5, 10, 20, 40 and 60 s after each failed try, as a failed batch is.
    executor.advanceTo(300);
    std::vector<double> times;
    for (const auto& pull : service->pulls) times.push_back(pull.first);
    // The gaps are 5, 10, 20, 40 and then 60 s. The next try falls at 315 s, which is why the
    // clock goes to 320 after the message has changed.
    EXPECT_EQ(times, (std::vector<double>{0, 5, 15, 35, 75, 135, 195, 255}));
    EXPECT_EQ(lines, std::vector<std::string>{"Plovtern sync checkpoint refresh failed: " + failure});

    // Another failure is news; the same one again is not.
    failure = "Could not connect to the server.";
    executor.advanceTo(320);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Plovtern sync checkpoint refresh failed: " + failure);

    // Back: said once, and the usual 30 s rhythm takes over from the first success.
    service->state = ScriptedService(executor).state;
    executor.advanceTo(380);
    EXPECT_EQ(lines.back(), "Plovtern sync checkpoint refresh works again");
    EXPECT_EQ(lines.size(), 3u);
    ASSERT_FALSE(service->updates.empty());
    const double recovered = service->pulls[service->pulls.size() - 1].first;
    // 315 s was the last failed try, and the full 60 s of backoff still pass before the try that
    // succeeds.
    EXPECT_DOUBLE_EQ(recovered, 375);
    executor.advanceTo(404.9);
    EXPECT_DOUBLE_EQ(service->pulls.back().first, 375);
    executor.advanceTo(405);
    EXPECT_DOUBLE_EQ(service->pulls.back().first, 405);

    // A failure after the recovery is logged again, and its backoff starts over at 5 s.
    failure = "Could not connect to the server.";
    service->state = [&failure]() -> json { throw HTTPTransportError(HTTPTransportError::cannotConnectToHost, failure); };
    executor.advanceTo(435);
    EXPECT_EQ(lines.back(), "Plovtern sync checkpoint refresh failed: " + failure);
    executor.advanceTo(440);
    // 5 s after the failure at 435 s. Had the backoff carried on from before the recovery, the
    // next try would have come 60 s later.
    EXPECT_DOUBLE_EQ(service->pulls.back().first, 440);
    EXPECT_EQ(lines.size(), 4u);
}

TEST_F(OutboxSyncWorkerTest, ARunThatFailedToSendDoesNotRefreshTheCheckpoint) {
    store->add("op_a");
    service->respond = [](const std::vector<DesktopOutboxOperationRecord>&) -> json {
        throw std::runtime_error("offline");
    };
    start();
    EXPECT_TRUE(service->pulls.empty());
    // The retry at 5 s gets through and that run refreshes.
    service->respond = ScriptedService(executor).respond;
    // The first failure sets the retry for 5 s, which is also when the next run comes, so that run
    // both sends the operation and refreshes.
    executor.advanceBy(5);
    EXPECT_EQ(service->pulls.size(), 1u);
    EXPECT_EQ(store->size(), 0u);
}

TEST_F(OutboxSyncWorkerTest, ASyncStateWithoutAVersionSendsNoCheckpointAndIsTriedAgain) {
    // A reply with a checkpoint but no server version: the store returns no version and leaves its
    // own checkpoint untouched.
    service->state = [] { return json{{"checkpoint", {{"lastSeenServerSyncVersion", 3}}}}; };
    start();
    EXPECT_EQ(service->pulls.size(), 1u);
    EXPECT_TRUE(service->updates.empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(changes, 0);

    executor.advanceBy(5);
    // Asked again after one interval of 5 s, not after the 30 s that follow a successful refresh.
    EXPECT_EQ(service->pulls.size(), 2u);
}

TEST_F(OutboxSyncWorkerTest, TheCheckpointNeverMovesBackwards) {
    // The device confirmed 12; a lagging server reports 8.
    store->setLastSeen(12);
    // The reply has no checkpoint of its own, so the stored 12 stands and the version 8 falls
    // behind it.
    service->state = [] { return json{{"serverSyncVersion", 8}}; };
    start();
    ASSERT_EQ(service->pulls.size(), 1u);
    EXPECT_EQ(service->pulls[0].second, 12);
    // Confirming 8 would take the device's checkpoint back from 12.
    EXPECT_TRUE(service->updates.empty());
    EXPECT_EQ(store->storedLastSeenServerSyncVersion(), 12);
    EXPECT_TRUE(lines.empty());

    // A pull whose own checkpoint for the device is ahead of the server version is not confirmed either.
    service->state = [] {
        return json{{"serverSyncVersion", 14}, {"checkpoint", {{"lastSeenServerSyncVersion", 15}}}};
    };
    // The pull stores 15 as last seen, which is ahead of the version 14, so there is again nothing
    // to confirm. That the pull comes after 30 s shows that the refresh without a confirmation
    // counted as a success.
    executor.advanceBy(30);
    ASSERT_EQ(service->pulls.size(), 2u);
    EXPECT_TRUE(service->updates.empty());

    // Moving forward is confirmed; a confirmation that reports less than was sent is not recorded.
    service->state = [] { return json{{"serverSyncVersion", 20}}; };
    // Answers with 2 whatever version was sent, so the confirmation falls short of the 20 the
    // worker asked for.
    service->confirm = [](std::int64_t version) {
        return json{{"serverSyncVersion", version}, {"checkpoint", {{"lastSeenServerSyncVersion", 2}}}};
    };
    executor.advanceBy(30);
    ASSERT_EQ(service->updates.size(), 1u);
    EXPECT_EQ(service->updates[0].version, 20);
    EXPECT_EQ(store->confirmationsRecorded(), 0);
    // The stored value is still at least the 15 from the earlier pull. Recording the confirmation
    // would have dropped it to 2.
    EXPECT_GE(store->storedLastSeenServerSyncVersion().value_or(0), 15);
}

TEST_F(OutboxSyncWorkerTest, OnlyRunsThatChangedSomethingAnnounceIt) {
    // Nothing due and a refresh not yet due: no announcement.
    start();
    EXPECT_EQ(changes, 1);  // the first refresh
    executor.advanceBy(5);
    EXPECT_EQ(changes, 1);

    store->add("op_a");
    executor.advanceBy(5);
    // One more for the run that sent op_a; the empty run at 5 s added nothing.
    EXPECT_EQ(changes, 2);
}

// The main executor is separate here and is run by hand, so the test can stop the worker at the
// point where it waits for the announcement.
TEST_F(OutboxSyncWorkerTest, TheAnnouncementRunsOnTheMainExecutorAndTheRunWaitsForIt) {
    async::ManualExecutor main;
    std::vector<std::string> order;
    store->add("op_a");
    auto values = configuration();
    worker = std::make_unique<DesktopOutboxSyncWorker>(
        store, service, values, [&] { order.push_back("announced"); }, executor, main,
        [this](const std::string& line) { lines.push_back(line); }, [this] { return wallNow(); });
    worker->start();
    executor.runUntilIdle();
    // Sent, then waiting for the main executor before it refreshes the checkpoint.
    EXPECT_EQ(service->batches.size(), 1u);
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(service->pulls.empty());
    main.runUntilIdle();
    EXPECT_EQ(order, std::vector<std::string>{"announced"});
    // Running main only delivers the announcement; the rest of the run continues on the worker's
    // own executor and needs this to go on.
    executor.runUntilIdle();
    EXPECT_EQ(service->pulls.size(), 1u);
    // The announcement lambda refers to local variables and the worker was given a local executor,
    // while the worker itself belongs to the fixture. It has to go, and both executors be drained,
    // before the test returns.
    worker.reset();
    main.runUntilIdle();
    executor.runUntilIdle();
}

// ---- against the fake cloud service

class OutboxSyncOverHTTPTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sync routes need none of the pets.
        service = std::make_unique<FakeCloudPetService>(server, work / "pets", work / "service", token);
    }
    void TearDown() override {
        // The worker was given the pool as its executor, so it goes before the pool does.
        worker.reset();
        // Let a run cut short finish before the store and server go.
        pool.reset();
    }

    // Puts the real API client behind the worker's interface. The address is a parameter so that a
    // test can point it at a server that is gone.
    std::shared_ptr<DesktopOutboxSyncing> client(const std::string& baseURL) const {
        const auto session = CurlHTTPSession::shared();
        auto api = std::make_shared<const DesktopAPIClient>(
            baseURL, session, session, session, plovtern::testing::patientSeconds(5.0),
            DesktopAPIBackendMode::serverApiLocal,
            []() -> async::Task<std::optional<std::string>> { co_return std::string(token); },
            DesktopAPIClient::noAccessTokenInvalidator(), nullptr, nullptr, DesktopPersistenceScope::development);
        return std::make_shared<DesktopAPIClientOutboxSyncing>(api);
    }

    // Starts a worker on real threads and real time. The retry and jitter settings stay standard,
    // so only the loop is sped up, not the backoff.
    void startWorker(const std::string& baseURL) {
        auto values = DesktopOutboxSyncWorkerConfiguration::standard();
        // Short enough that several runs pass within a test, so a test can show that something is
        // not sent again without long waits.
        values.intervalNanoseconds = 20'000'000;  // 20 ms
        worker = std::make_unique<DesktopOutboxSyncWorker>(
            store, client(baseURL), values, [this] { ++changes; }, *pool, *pool,
            [this](const std::string& line) {
                // The callback runs on the pool's thread while the test thread may be reading the
                // lines.
                std::lock_guard lock(mutex);
                lines.push_back(line);
            });
        worker->start();
    }

    std::vector<plovtern::testing::FakeRequest> requestsTo(const std::string& path) const {
        std::vector<plovtern::testing::FakeRequest> found;
        for (auto& request : server.requests()) {
            if (request.path == path) found.push_back(request);
        }
        return found;
    }

    // Polls until the condition holds and returns false on timeout, so the caller has to assert
    // the result. The condition runs on the test thread with no lock held and must itself read
    // shared state in a thread-safe way.
    static bool waitFor(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Shared by the fake service and the client's token provider, so the requests carry the token
    // the service was set up with.
    static constexpr const char* token = "sync-token-3";
    static constexpr const char* mutationsPath = "/api/v1/desktop/sync/mutations";

    plovtern::testing::TempDirectory work;
    // Declared before the service that registers on it, so it is destroyed after it.
    FakeCloudServer server;
    std::unique_ptr<FakeCloudPetService> service;
    // Uses the real clock here, in step with the worker, which is given no clock of its own in
    // this fixture.
    std::shared_ptr<MemoryOutboxStore> store =
        std::make_shared<MemoryOutboxStore>([] { return std::chrono::system_clock::now(); });
    std::unique_ptr<async::ThreadPool> pool = std::make_unique<async::ThreadPool>("outbox-sync-test", 1);
    std::unique_ptr<DesktopOutboxSyncWorker> worker;
    // Atomic because the worker's callback raises it on the pool's thread while the test reads it.
    std::atomic<int> changes{0};
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(OutboxSyncOverHTTPTest, ABatchReachesTheServiceItsReceiptsEmptyTheOutboxAndTheCheckpointIsConfirmed) {
    store->add("op_1", "select_pet");
    store->add("op_2", "set_active_pets");

    startWorker(server.baseURL());
    // Waits for both because the checkpoint is confirmed after the batch: an empty outbox alone
    // would leave the checkpoint request possibly still to come.
    ASSERT_TRUE(waitFor([&] { return store->size() == 0 && store->confirmationsRecorded() == 1; }));

    const auto batches = requestsTo(mutationsPath);
    ASSERT_EQ(batches.size(), 1u);
    const json body = json::parse(batches[0].body);
    ASSERT_EQ(body["mutations"].size(), 2u);
    EXPECT_EQ(body["mutations"][0]["clientMutationId"], "op_1");
    EXPECT_EQ(body["mutations"][1]["scopeKey"], "scope.op_2");
    EXPECT_EQ(batches[0].header("Authorization"), std::string("Bearer ") + token);

    // The service applied two mutations: version 2, confirmed as the device's checkpoint.
    const auto updates = requestsTo("/api/v1/desktop/sync/checkpoint");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(json::parse(updates[0].body),
              (json{{"lastSeenServerSyncVersion", 2}, {"idempotencyKey", "desktop-sync-checkpoint:2"}}));
    EXPECT_EQ(store->storedLastSeenServerSyncVersion(), 2);
    // One announcement for the sent batch and one for the refreshed checkpoint; the mutex is not
    // needed for this count.
    EXPECT_GE(changes.load(), 2);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(lines.empty());
}

TEST_F(OutboxSyncOverHTTPTest, ABatchTheServiceRefusesWithA400IsKeptAsRejectedAndNotSentAgain) {
    // Replaces the service's own answer on this path, so the refusal goes through the real
    // client's error handling.
    server.route("POST", mutationsPath, [](const plovtern::testing::FakeRequest&) {
        return FakeCloudServer::failure(400, "invalid_params", "Sync mutation batch is invalid");
    });
    store->add("op_1");

    startWorker(server.baseURL());
    ASSERT_TRUE(waitFor([&] {
        const auto entry = store->entry("op_1");
        return entry && entry->status == "failed";
    }));
    const auto entry = store->entry("op_1");
    EXPECT_EQ(entry->receiptStatus, "rejected");
    EXPECT_EQ(entry->retryable, false);
    // Many runs later it still went out once.
    const int claims = store->claimCount();
    ASSERT_TRUE(waitFor([&] { return store->claimCount() >= claims + 5; }));
    EXPECT_EQ(requestsTo(mutationsPath).size(), 1u);
}

TEST_F(OutboxSyncOverHTTPTest, AServerErrorOrNoServerAtAllSchedulesARetryWithBackoff) {
    struct Case {
        const char* name;
        bool reachable;
    };
    // Both cases must end the same way: an error reply and a refused connection each leave the
    // operation due for a later retry.
    for (const Case& item : {Case{"server error", true}, Case{"no server", false}}) {
        SCOPED_TRACE(item.name);
        // The previous case's worker is dropped before the store is replaced, so it cannot add to
        // what this case observes in the new one.
        worker.reset();
        store = std::make_shared<MemoryOutboxStore>([] { return std::chrono::system_clock::now(); });
        server.routeSequence("POST", mutationsPath,
                             {FakeCloudServer::failure(500, "internal_error", "Something broke")});
        store->add("op_1");
        std::string baseURL = server.baseURL();
        if (!item.reachable) {
            // A port nobody listens on: one that was just free.
            FakeCloudServer gone;
            baseURL = gone.baseURL();
        }
        // Taken before the worker starts, so the measured distance also includes the time until
        // the request failed.
        const auto before = std::chrono::system_clock::now();
        startWorker(baseURL);
        ASSERT_TRUE(waitFor([&] {
            const auto entry = store->entry("op_1");
            return entry && entry->status == "failed";
        }));
        const auto entry = store->entry("op_1");
        // A server error is not a verdict on the operation, so no receipt is stored and the retry
        // stays open.
        EXPECT_FALSE(entry->receiptStatus);
        ASSERT_TRUE(entry->nextRetryAt);
        const double ahead = std::chrono::duration<double>(*parseISO8601(*entry->nextRetryAt) - before).count();
        // 5 s less up to a fifth of jitter, in whole seconds.
        EXPECT_GE(ahead, 3);
        // Jitter leaves 4 to 5 s. Dropping the fraction of a second can take off almost one more,
        // which gives the lower bound of 3, and the upper bound leaves a second for the failure to
        // arrive.
        EXPECT_LE(ahead, 6);
        EXPECT_EQ(entry->retryCount, 1);
        std::lock_guard lock(mutex);
        ASSERT_FALSE(lines.empty());
        // Checks only the start of the line, because the rest differs between the two cases. A
        // result of 0 from rfind with position 0 means the text begins with this prefix.
        EXPECT_EQ(lines.back().rfind("Plovtern outbox sync failed: ", 0), 0u);
    }
}

}  // namespace
