/*
 * Drives the sync store's outbox and checks the result in the returned records, the status
 * document and the JSON file on disk. An operation is enqueued as pending and becomes syncing when
 * claimed. It then leaves the outbox when marked synced, or turns failed, from where a later claim
 * may take it again. SetUp opens a store for a test, and a further open() in the middle of one
 * acts as a restart, because the new store loads what the old one left in the file. Timestamps
 * follow the fixture's now, which tests move by hand to get exact values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "DesktopLocalSyncStoreTesting.hpp"
#include "platform/FileSystem.hpp"

namespace plovtern::testing {
namespace {

using json = nlohmann::json;

// The helpers must be public: the merge-policy cases call them through a reference to this class
// from a test class derived from it, which protected access would refuse.
class DesktopLocalSyncStoreOutboxTest : public DesktopLocalSyncStoreTest {
public:
    void SetUp() override { open(); }

    // The defaults give the common case: replace by scope, no explicit base version, a payload of
    // true. The pet id is passed on twice, as the operation's own pet and as part of its scope.
    // Tests of desktop.activePetIds pass an empty pet id.
    void enqueue(const std::string& type, const std::string& petId, const std::string& scopeKey,
                 const std::string& policy = "replace_by_scope", std::optional<std::int64_t> base = std::nullopt,
                 JSONValue payload = JSONValue(true)) {
        store->enqueueOutboxOperation(type, petId, payload, {scopeKey, petId}, policy, base);
    }

    // The claimed records; each claim's retry count is its record's.
    std::vector<DesktopOutboxOperationRecord> claim(std::int64_t limit) {
        std::vector<DesktopOutboxOperationRecord> records;
        for (auto& claimed : store->claimPendingOutboxOperations(limit)) {
            // Compare before the move below, since claimed.operation must not be relied on after
            // it has been moved from.
            EXPECT_EQ(claimed.retryCount, claimed.operation.retryCount);
            records.push_back(std::move(claimed.operation));
        }
        return records;
    }

    // The stored outbox as the status document lists it.
    JSONValue::Array operations() const {
        // Returns a copy on purpose. The snapshot is a temporary that dies at the end of this
        // statement, so a reference into its document would dangle.
        return *store->snapshot().outboxStatus.object()->at("operations").array();
    }
    // A missing key reads as "<absent>", so a comparison fails with a readable value instead of
    // throwing. A key that is present must hold a string, because the value is dereferenced
    // without a check.
    static std::string field(const JSONValue& operation, const char* key) {
        const auto& object = *operation.object();
        const auto found = object.find(key);
        return found == object.end() ? "<absent>" : *found->second.string();
    }
    // Gives one "scopeKey:status" entry per operation in outbox order, for example "k1:pending",
    // so a single comparison covers which operations exist, their state and their order.
    std::vector<std::string> keysAndStatuses() const {
        std::vector<std::string> result;
        for (const auto& operation : operations()) {
            result.push_back(*operation.object()->at("scope").object()->at("scopeKey").string() + ":" +
                             field(operation, "status"));
        }
        return result;
    }
    std::string idAt(std::size_t index) const { return field(operations().at(index), "operationId"); }

    // The file must already exist, because the result is dereferenced; callers enqueue something
    // first. Two equal signatures mean the file was not written in between.
    FileSignature signature() const { return *fileSignature(file()); }
};

// Looks at the record as written to disk. The id is "op_" followed by a UUID whose third group
// starts with 4, the version digit of a random UUID. Optional fields without a value are left out
// of the JSON, not written as null, hence the two checks for absence at the end.
TEST_F(DesktopLocalSyncStoreOutboxTest, AnEnqueuedOperationIsPendingWithAFreshIdAndTheStoresTime) {
    enqueue("set_action_runtime_preference", "pet_1", "pet.pet_1.action.wave.runtimePreference");
    const auto stored = fileJSON()["outboxOperations"];
    ASSERT_EQ(stored.size(), 1u);
    const auto& record = stored[0];
    EXPECT_TRUE(std::regex_match(record["operationId"].get<std::string>(),
                                 std::regex("op_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ(record["status"], "pending");
    EXPECT_EQ(record["retryCount"], 0);
    EXPECT_EQ(record["createdAt"], "2026-12-14T10:00:00Z");
    EXPECT_EQ(record["updatedAt"], "2026-12-14T10:00:00Z");
    EXPECT_EQ(record["mergePolicy"], "replace_by_scope");
    EXPECT_FALSE(record.contains("baseSyncVersion"));
    EXPECT_FALSE(record.contains("latestError"));
}

// Each case starts with an empty outbox, runs its setup, enqueues desktop.activePetIds under the
// given policy and compares the whole list. Replacing removes a pending or refused operation of
// the same scope but leaves a syncing one, whose send result may still arrive.
TEST_F(DesktopLocalSyncStoreOutboxTest, MergePoliciesKeepOneUnsentOperationPerScope) {
    struct Case {
        const char* name;
        std::function<void(DesktopLocalSyncStoreOutboxTest&)> before;
        const char* policy;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"replace drops the pending one and appends",
         [](auto& t) {
             // Two scopes are queued so that order is visible: the replacement goes to the end and
             // does not take the slot of the operation it replaced.
             t.enqueue("set_active_pets", "", "desktop.activePetIds");
             t.enqueue("select_pet", "pet_1", "desktop.selectedPetId");
         },
         "replace_by_scope", {"desktop.selectedPetId:pending", "desktop.activePetIds:pending"}},
        {"replace keeps a syncing one in place",
         [](auto& t) {
             t.enqueue("set_active_pets", "", "desktop.activePetIds");
             // The claim turns the queued operation to syncing, so the enqueue under test adds a
             // second record for the same scope behind it.
             t.claim(1);
         },
         "replace_by_scope", {"desktop.activePetIds:syncing", "desktop.activePetIds:pending"}},
        {"replace drops a refused one",
         [](auto& t) {
             t.enqueue("set_active_pets", "", "desktop.activePetIds");
             const auto id = t.claim(1).at(0).operationId;
             t.store->markOutboxOperationReceiptFailed(id, "conflict", "stale", "version_mismatch", false, 4);
         },
         "replace_by_scope", {"desktop.activePetIds:pending"}},
        {"drop-if-superseded discards the new one while one is pending",
         [](auto& t) { t.enqueue("set_active_pets", "", "desktop.activePetIds"); }, "drop_if_superseded",
         {"desktop.activePetIds:pending"}},
        {"drop-if-superseded appends beside a failed one",
         [](auto& t) {
             t.enqueue("set_active_pets", "", "desktop.activePetIds");
             // A failed operation does not make drop_if_superseded discard the new one, so both
             // records stay. The claim runs first, as an argument, and supplies the id to fail.
             t.store->markOutboxOperationFailed(t.claim(1).at(0).operationId, "offline", std::nullopt);
         },
         "drop_if_superseded", {"desktop.activePetIds:failed", "desktop.activePetIds:pending"}},
        {"another policy appends",
         [](auto& t) { t.enqueue("set_active_pets", "", "desktop.activePetIds"); }, "append",
         {"desktop.activePetIds:pending", "desktop.activePetIds:pending"}},
    };
    for (const auto& testCase : cases) {
        open();
        // Deleting the file alone would not clear what the open store holds, so open() follows and
        // starts from nothing. When there is no file yet, remove just returns false.
        std::filesystem::remove(file());
        open();
        testCase.before(*this);
        // Taken after the setup, so a difference can only come from the single enqueue below. That
        // includes the case where drop_if_superseded discards the new operation.
        const auto before = signature();
        now += std::chrono::seconds(1);
        enqueue("set_active_pets", "", "desktop.activePetIds", testCase.policy);
        EXPECT_EQ(keysAndStatuses(), testCase.expected) << testCase.name;
        EXPECT_NE(signature(), before) << testCase.name << ": the file is written even when nothing was added";
    }
}

// The base version is settled at enqueue time in three ways. An explicit value wins (3), otherwise
// the version stored for that scope key is used (7), and a scope the store does not know gets
// none. The overall server version 9 is not used as a fallback, as the second operation shows.
TEST_F(DesktopLocalSyncStoreOutboxTest, WithoutABaseVersionTheStoredScopesVersionIsUsed) {
    store->recordDesktopSyncState(JSONValue(JSONValue::Object{
        {"serverSyncVersion", 9},
        {"scopes", JSONValue::Array{JSONValue::Object{{"scopeKey", "desktop.activePetIds"},
                                                      {"scopeType", "desktop"},
                                                      {"syncVersion", 7},
                                                      {"current", JSONValue::Array{}},
                                                      {"updatedAt", "t"}}}},
    }));
    enqueue("set_active_pets", "", "desktop.activePetIds");
    enqueue("select_pet", "pet_1", "desktop.selectedPetId");
    enqueue("set_pet_pinned", "pet_1", "pet.pet_1.pinned", "replace_by_scope", 3);
    const auto stored = fileJSON()["outboxOperations"];
    EXPECT_EQ(stored[0]["baseSyncVersion"], 7);
    EXPECT_FALSE(stored[1].contains("baseSyncVersion"));
    EXPECT_EQ(stored[2]["baseSyncVersion"], 3);
}

// Five operations k0 to k4 are queued under different scope keys, so none replaces another. The
// test then follows k0 and k1 through a claim, a failure and a second claim.
TEST_F(DesktopLocalSyncStoreOutboxTest, ClaimTakesDueOperationsInOrderUpToTheLimit) {
    for (int i = 0; i < 5; ++i) enqueue("set_pet_pinned", "pet_" + std::to_string(i), "k" + std::to_string(i));
    const auto first = readFile(file());
    // A limit of zero or below claims nothing and is not treated as "no limit".
    EXPECT_TRUE(claim(0).empty());
    EXPECT_TRUE(claim(-3).empty());
    EXPECT_EQ(readFile(file()), first) << "an empty claim writes nothing";

    // k1 fails (retryable, due at once) and so stays ahead of k2 in the outbox.
    store->markOutboxOperationFailed(claim(2).at(1).operationId, "offline", std::nullopt);
    // k0 is still syncing from the claim above and is put back to pending here, while k1 stays
    // failed. The next claim therefore sees k0 pending and k1 failed but due, and takes them in
    // that order.
    store->resetSyncingOutboxOperationsToPending();
    const auto claimed = claim(2);
    ASSERT_EQ(claimed.size(), 2u);
    EXPECT_EQ(claimed[0].scope.scopeKey, "k0");
    EXPECT_EQ(claimed[1].scope.scopeKey, "k1");
    EXPECT_EQ(claimed[1].status, "syncing");
    EXPECT_EQ(claimed[1].retryCount, 1) << "a claim keeps the retry count";
    // Claiming clears the error and the retry time of the earlier failure, so a record in flight
    // carries no leftovers from its last attempt. The retry count is the exception.
    EXPECT_FALSE(claimed[1].latestError);
    EXPECT_FALSE(claimed[1].nextRetryAt);
}

// The clock stands at 10:00:00. A retry time of 10:01:00 is not due, one of exactly 10:00:00 is,
// and a time that cannot be parsed counts as due, so a damaged value cannot block an operation for
// good. A refusal marked not retryable is left out of claims altogether.
TEST_F(DesktopLocalSyncStoreOutboxTest, AFailedOperationIsClaimedOnceItsRetryTimeHasComeAndNeverWhenNotRetryable) {
    const std::vector<std::tuple<const char*, std::optional<std::string>, std::optional<bool>, bool>> cases = {
        {"retry a minute ahead", "2026-12-14T10:01:00Z", std::nullopt, false},
        {"retry this second", "2026-12-14T10:00:00Z", std::nullopt, true},
        {"retry time unreadable", "soon", std::nullopt, true},
        {"no retry time", std::nullopt, std::nullopt, true},
        {"refused, retryable absent", std::nullopt, true, true},
        {"refused, not retryable", std::nullopt, false, false},
    };
    for (const auto& [name, retryAt, retryable, claimable] : cases) {
        std::filesystem::remove(file());
        open();
        enqueue("set_pet_pinned", "pet_1", "pet.pet_1.pinned");
        const auto id = claim(1).at(0).operationId;
        // Whether the retryable column is set picks the kind of failure: a value means a refusal
        // by receipt, none means a plain failure with the case's retry time.
        if (retryable) {
            store->markOutboxOperationReceiptFailed(id, "conflict", "stale", std::nullopt, *retryable, std::nullopt);
        } else {
            store->markOutboxOperationFailed(id, "offline", retryAt);
        }
        // The limit of 5 is above the one operation present, so the size depends on whether it may
        // be claimed and not on the limit.
        EXPECT_EQ(claim(5).size(), claimable ? 1u : 0u) << name;
    }
}

// Follows one operation through a refusal and then a plain failure, and a second one through
// success. Marks find their record by operation id and leave it in its place, so index 0 of the
// file stays the pinned operation throughout.
TEST_F(DesktopLocalSyncStoreOutboxTest, MarksRecordTheOutcomeOfASend) {
    enqueue("set_pet_pinned", "pet_1", "pet.pet_1.pinned");
    enqueue("select_pet", "pet_1", "desktop.selectedPetId");
    const auto claimed = claim(5);
    const auto& pinned = claimed.at(0).operationId;
    now += std::chrono::seconds(5);
    // The retry count goes from 0 to 1 here and to 2 with the plain failure further down: both
    // kinds of failure count. The five-second step shows up in updatedAt as 10:00:05.
    store->markOutboxOperationReceiptFailed(pinned, "rejected", "not allowed", "forbidden", false, 11);
    auto record = fileJSON()["outboxOperations"][0];
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["receiptStatus"], "rejected");
    EXPECT_EQ(record["receiptCode"], "forbidden");
    EXPECT_EQ(record["retryable"], false);
    EXPECT_EQ(record["serverSyncVersion"], 11);
    EXPECT_EQ(record["retryCount"], 1);
    EXPECT_EQ(record["updatedAt"], "2026-12-14T10:00:05Z");
    EXPECT_FALSE(record.contains("nextRetryAt"));

    // The record is already failed at this point, and the mark still applies. The new outcome
    // replaces the old one as a whole: the receipt fields go and the retry time appears.
    store->markOutboxOperationFailed(pinned, "offline", "2026-12-14T10:10:00Z");
    record = fileJSON()["outboxOperations"][0];
    EXPECT_EQ(record["retryCount"], 2);
    EXPECT_EQ(record["latestError"], "offline");
    EXPECT_EQ(record["nextRetryAt"], "2026-12-14T10:10:00Z");
    EXPECT_FALSE(record.contains("receiptStatus")) << "a plain failure clears the refusal";
    EXPECT_FALSE(record.contains("retryable"));

    // Marking an id that is not in the outbox leaves the file contents as they were and raises no
    // error. A late result for an operation that has since been removed is harmless for that
    // reason.
    const auto before = readFile(file());
    store->markOutboxOperationFailed("op_unknown", "x", std::nullopt);
    store->markOutboxOperationReceiptFailed("op_unknown", "conflict", "x", std::nullopt, true, std::nullopt);
    EXPECT_EQ(readFile(file()), before);

    // Success has no status of its own; the record is simply removed. Only the failed operation is
    // left, and the unknown id after it changes nothing.
    store->markOutboxOperationSynced(claimed.at(1).operationId);
    store->markOutboxOperationSynced("op_unknown");
    EXPECT_EQ(keysAndStatuses(), std::vector<std::string>{"pet.pet_1.pinned:failed"});
}

// Removal goes by pet id across scopes: pet_1 loses both its pinned and its profile operation,
// while the records between and after them keep their relative order.
TEST_F(DesktopLocalSyncStoreOutboxTest, RemovingAPetsOperationsKeepsTheOthersInOrder) {
    enqueue("set_pet_pinned", "pet_1", "pet.pet_1.pinned");
    enqueue("set_pet_pinned", "pet_2", "pet.pet_2.pinned");
    enqueue("update_pet_profile", "pet_1", "pet.pet_1.profile");
    enqueue("update_pet_profile", "pet_3", "pet.pet_3.profile");
    store->removeOutboxOperations("pet_1");
    EXPECT_EQ(keysAndStatuses(), (std::vector<std::string>{"pet.pet_2.pinned:pending", "pet.pet_3.profile:pending"}));
}

// The reset touches syncing records and nothing else. k1 and k2 return to pending with a new
// updatedAt, while k3 stays failed and keeps its retry time, so a restart does not cut a waiting
// period short.
TEST_F(DesktopLocalSyncStoreOutboxTest, ResetPutsSyncingOperationsBackAndWritesOnlyWhenOneChanged) {
    enqueue("set_pet_pinned", "pet_1", "k1");
    enqueue("set_pet_pinned", "pet_2", "k2");
    enqueue("set_pet_pinned", "pet_3", "k3");
    const auto claimed = claim(3);
    store->markOutboxOperationFailed(claimed[2].operationId, "offline", "2026-12-14T11:00:00Z");
    now += std::chrono::seconds(30);
    store->resetSyncingOutboxOperationsToPending();
    EXPECT_EQ(keysAndStatuses(), (std::vector<std::string>{"k1:pending", "k2:pending", "k3:failed"}));
    EXPECT_EQ(fileJSON()["outboxOperations"][0]["updatedAt"], "2026-12-14T10:00:30Z");
    EXPECT_EQ(fileJSON()["outboxOperations"][2]["nextRetryAt"], "2026-12-14T11:00:00Z");

    // Nothing is syncing any more, so the second reset has no change to make. The signature would
    // differ if it wrote the file regardless.
    const auto before = signature();
    store->resetSyncingOutboxOperationsToPending();
    EXPECT_EQ(signature(), before);
}

// The application stopping mid-send leaves operations "syncing"; the next start puts them back in line.
TEST_F(DesktopLocalSyncStoreOutboxTest, NothingStaysSyncingAcrossARestart) {
    enqueue("set_pet_pinned", "pet_1", "k1");
    enqueue("set_pet_pinned", "pet_2", "k2");
    claim(1);
    ASSERT_EQ(keysAndStatuses(), (std::vector<std::string>{"k1:syncing", "k2:pending"}));
    // The new store loads a file in which k1 is still syncing. The reset has to reach the file as
    // well as memory, which is why the JSON is checked too.
    open();
    EXPECT_EQ(keysAndStatuses(), (std::vector<std::string>{"k1:pending", "k2:pending"}));
    EXPECT_EQ(fileJSON()["outboxOperations"][0]["status"], "pending");
}

// A newer write of a scope must never be overtaken by an older one, whatever order the send results arrive in.
TEST_F(DesktopLocalSyncStoreOutboxTest, AStaleWriteNeverWinsOverANewerOneOfTheSameScope) {
    // The older write is in flight when the newer one is queued; the older one then fails.
    enqueue("set_active_pets", "", "desktop.activePetIds", "replace_by_scope", std::nullopt, JSONValue("old"));
    // Trace of this first part: "old" is claimed and syncing, "new" is queued behind it as
    // pending, then "old" fails. Keeping "old" as failed would let a later claim send it after
    // "new", so the failure removes it.
    const auto older = claim(5).at(0).operationId;
    enqueue("set_active_pets", "", "desktop.activePetIds", "replace_by_scope", std::nullopt, JSONValue("new"));
    store->markOutboxOperationFailed(older, "offline", std::nullopt);
    ASSERT_EQ(operations().size(), 1u);
    EXPECT_EQ(operations()[0].object()->at("payload"), JSONValue("new"));

    // The same with a refusal that would be retried.
    const auto newer = claim(5).at(0).operationId;
    // "new" is now the one in flight and "newest" waits behind it. The refusal is retryable, yet
    // the record is dropped as well, because a newer write of its scope exists.
    enqueue("set_active_pets", "", "desktop.activePetIds", "replace_by_scope", std::nullopt, JSONValue("newest"));
    store->markOutboxOperationReceiptFailed(newer, "conflict", "stale", std::nullopt, true, std::nullopt);
    ASSERT_EQ(operations().size(), 1u);
    EXPECT_EQ(operations()[0].object()->at("payload"), JSONValue("newest"));

    // A crash mid-send leaves the older one behind the newer one's scope; it is never claimed after a restart.
    const auto inFlight = claim(5).at(0).operationId;
    enqueue("set_active_pets", "", "desktop.activePetIds", "replace_by_scope", std::nullopt, JSONValue("latest"));
    // Putting syncing operations back to pending must not revive "newest" here. Both it and
    // "latest" belong to one scope, and only the later write may survive the restart.
    open();
    const auto claimed = claim(5);
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].payload, JSONValue("latest"));
    EXPECT_NE(claimed[0].operationId, inFlight);
    EXPECT_EQ(operations().size(), 1u) << "the obsolete one is gone";

    // A newer write sent first and accepted does not let a failed older one through later either.
    store->markOutboxOperationSynced(claimed[0].operationId);
    // If the superseded write had merely been hidden while "latest" was queued, it would come up
    // now that "latest" is gone.
    EXPECT_TRUE(claim(5).empty());
}

// The three enqueues get 1, 2 and 3. The second write of k1 replaces the first, so number 1
// disappears and the file holds k2 with 2 and k1 with 3. After the restart counting goes on at 4
// and does not begin again.
TEST_F(DesktopLocalSyncStoreOutboxTest, SequencesRiseInEnqueueOrderAndSurviveARestart) {
    enqueue("set_pet_pinned", "pet_1", "k1");
    enqueue("set_pet_pinned", "pet_2", "k2");
    enqueue("set_pet_pinned", "pet_1", "k1");
    auto stored = fileJSON()["outboxOperations"];
    EXPECT_EQ(stored[0]["sequence"], 2);
    EXPECT_EQ(stored[1]["sequence"], 3);
    open();
    enqueue("set_pet_pinned", "pet_3", "k3");
    EXPECT_EQ(fileJSON()["outboxOperations"][2]["sequence"], 4);
}

// Each of the 4 threads writes 20 operations with scope keys of their own, so nothing is merged
// and exactly 80 records must remain. The snapshots in between add readers to the contention.
TEST_F(DesktopLocalSyncStoreOutboxTest, ConcurrentEnqueuesLoseNoUpdate) {
    constexpr int threads = 4;
    constexpr int perThread = 20;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([this, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::string pet = "pet_" + std::to_string(t) + "_" + std::to_string(i);
                enqueue("set_pet_pinned", pet, "pet." + pet + ".pinned");
                (void)store->snapshot();
            }
        });
    }
    for (auto& writer : writers) writer.join();
    const auto stored = fileJSON()["outboxOperations"];
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(threads * perThread));
    // Sequences must be 1 to 80 in file order. A gap, a duplicate or a swap would mean that taking
    // a number and appending the record are not one step.
    for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i]["sequence"], i + 1);
    EXPECT_EQ(operations().size(), stored.size());
}

// Readers take only the state lock: every snapshot shows one whole state, never half a change.
TEST_F(DesktopLocalSyncStoreOutboxTest, SnapshotsTakenDuringWritesAreWhole) {
    std::atomic<bool> done = false;
    std::thread writer([&] {
        for (int i = 0; i < 30; ++i) {
            enqueue("set_pet_pinned", "pet_" + std::to_string(i), "k" + std::to_string(i));
            // Every third enqueue is followed by a claim, so the statuses change while the reader
            // looks. No operation is marked failed, which is what makes pending plus syncing equal
            // to the number listed.
            if (i % 3 == 2) store->claimPendingOutboxOperations(2);
        }
        done = true;
    });
    int checked = 0;
    // The second condition guarantees at least one check even if the writer finishes before the
    // loop begins.
    while (!done || checked == 0) {
        const auto snapshot = store->snapshot();
        const auto& status = *snapshot.outboxStatus.object();
        const double listed = static_cast<double>(status.at("operations").array()->size());
        EXPECT_EQ(*status.at("pendingCount").number() + *status.at("syncingCount").number(), listed);
        ++checked;
    }
    // The writer captures locals by reference and must be joined before they go out of scope.
    writer.join();
}

// Compares the whole document, so an extra key such as latestError or serverSyncVersion would fail
// the test. With nothing recorded those keys are absent, while the counts and the empty list are
// present.
TEST_F(DesktopLocalSyncStoreOutboxTest, TheStatusDocumentOfAnEmptyOutboxHasOnlyTheCounts) {
    const auto status = store->snapshot().outboxStatus;
    EXPECT_EQ(status, JSONValue(JSONValue::Object{{"pendingCount", 0},
                                                  {"syncingCount", 0},
                                                  {"failedCount", 0},
                                                  {"conflictCount", 0},
                                                  {"rejectedCount", 0},
                                                  {"retryableCount", 0},
                                                  {"operations", JSONValue::Array{}}}));
}

// Ends up with one operation per state: k1 syncing, k2 failed, k3 refused as a conflict and k4
// pending. The refusal counts under both failedCount (2) and conflictCount (1), and only k2 is
// retryable.
TEST_F(DesktopLocalSyncStoreOutboxTest, TheStatusDocumentCountsAndDescribesEveryOperation) {
    enqueue("set_pet_pinned", "pet_1", "k1");
    enqueue("set_pet_pinned", "pet_2", "k2");
    enqueue("set_pet_pinned", "pet_3", "k3");
    enqueue("set_pet_pinned", "pet_4", "k4");
    const auto claimed = claim(3);
    now += std::chrono::seconds(60);
    store->markOutboxOperationFailed(claimed[1].operationId, "later error by time", std::nullopt);
    // The clock goes back, so k2 fails at 10:01:00 and k3, later in the outbox, at 10:00:30. This
    // separates order from time: latestError comes from the last failed record in the list, not
    // from the most recent one.
    now -= std::chrono::seconds(30);
    store->markOutboxOperationReceiptFailed(claimed[2].operationId, "conflict", "last error in order", "c", false, 5);
    store->recordDesktopSyncState(JSONValue(JSONValue::Object{
        {"serverSyncVersion", 12},
        {"checkpoint", JSONValue::Object{{"lastSeenServerSyncVersion", 10}, {"updatedAt", "srv"}}},
        {"scopes", JSONValue::Array{JSONValue::Object{
                       {"scopeKey", "a"}, {"scopeType", "t"}, {"syncVersion", 1}, {"current", 1}, {"updatedAt", "u"}}}},
    }));

    const auto snapshot = store->snapshot();
    const auto& status = *snapshot.outboxStatus.object();
    EXPECT_EQ(status.at("pendingCount"), JSONValue(1));
    EXPECT_EQ(status.at("syncingCount"), JSONValue(1));
    EXPECT_EQ(status.at("failedCount"), JSONValue(2));
    EXPECT_EQ(status.at("conflictCount"), JSONValue(1));
    EXPECT_EQ(status.at("rejectedCount"), JSONValue(0));
    EXPECT_EQ(status.at("retryableCount"), JSONValue(1));
    EXPECT_EQ(status.at("latestError"), JSONValue("last error in order"));
    EXPECT_EQ(status.at("serverSyncVersion"), JSONValue(12));
    EXPECT_EQ(status.at("lastSeenServerSyncVersion"), JSONValue(10));
    // The checkpoint is pending because the device has seen version 10 while the server stands at
    // 12. The confirmation at the end raises the seen version to 12 and clears the flag.
    EXPECT_EQ(status.at("checkpointPending"), JSONValue(true));
    EXPECT_EQ(status.at("syncCheckpointUpdatedAt"), JSONValue("srv"));
    EXPECT_EQ(status.at("syncCheckpointLastPulledAt"), JSONValue("2026-12-14T10:00:30Z"));
    EXPECT_FALSE(status.contains("syncCheckpointLastConfirmedAt"));
    EXPECT_EQ(status.at("knownScopeCount"), JSONValue(1));

    const auto& refused = *status.at("operations").array()->at(2).object();
    EXPECT_EQ(refused.at("scope"), JSONValue(JSONValue::Object{{"scopeKey", "k3"}, {"petId", "pet_3"}}));
    EXPECT_EQ(refused.at("retryCount"), JSONValue(1));
    EXPECT_EQ(refused.at("retryable"), JSONValue(false));
    EXPECT_EQ(refused.at("serverSyncVersion"), JSONValue(5));
    EXPECT_EQ(refused.at("receiptCode"), JSONValue("c"));
    EXPECT_FALSE(refused.contains("nextRetryAt"));
    // The sequence is written to the file but kept out of the status document.
    EXPECT_FALSE(refused.contains("sequence"));
    const auto& pending = *status.at("operations").array()->at(3).object();
    EXPECT_EQ(pending.size(), 10u) << "only present optionals are listed";

    store->recordDesktopSyncCheckpointConfirmation(JSONValue(JSONValue::Object{
        {"serverSyncVersion", 12}, {"checkpoint", JSONValue::Object{{"lastSeenServerSyncVersion", 12}}}}));
    EXPECT_EQ(store->snapshot().outboxStatus.object()->at("checkpointPending"), JSONValue(false));
}

// The work enqueues and claims in one go, so its result of 1 shows that the claim saw the
// operation just added. The handle is not done after spawn; it completes once the executor is run.
TEST_F(DesktopLocalSyncStoreOutboxTest, TheAsynchronousEntryRunsOnTheCallerQueue) {
    auto work = [](DesktopLocalSyncStore& syncStore) {
        syncStore.enqueueOutboxOperation("select_pet", "pet_1", JSONValue("pet_1"), {"desktop.selectedPetId"},
                                         "replace_by_scope", std::nullopt);
        return syncStore.claimPendingOutboxOperations(1).size();
    };
    auto task = store->performIO(std::move(work));
    auto handle = async::spawn(executor, std::move(task));
    EXPECT_FALSE(handle.isDone());
    executor.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result(), 1u);
}

}  // namespace
}  // namespace plovtern::testing
