// The outbox sync worker over the real sync store and file: what one run leaves on disk.

#include <gtest/gtest.h>

#include "DesktopLocalSyncStoreTesting.hpp"
#include "sync/DesktopOutboxSyncWorker.hpp"

namespace plovtern::testing {
namespace {

using json = nlohmann::json;

// Applies every mutation except those for one scope, which it refuses as a conflict.
class RecordingService final : public DesktopOutboxSyncing {
public:
    // Answers with one receipt per operation, in the order sent. The operation's own id goes back
    // as clientMutationId, which ties a receipt to its outbox record.
    async::Task<JSONValue> syncOutboxOperations(std::vector<DesktopOutboxOperationRecord> operations) override {
        json receipts = json::array();
        for (const auto& operation : operations) {
            // Noted before the refusal is decided, so `sent` also holds the refused operation.
            sent.push_back(operation.scope.scopeKey);
            if (operation.scope.scopeKey == refusedScope) {
                receipts.push_back({{"clientMutationId", operation.operationId},
                                    {"status", "conflict"},
                                    {"error", {{"code", "version_mismatch"}, {"message", "stale"}, {"retryable", false}}},
                                    {"serverSyncVersion", 9}});
            } else {
                receipts.push_back({{"clientMutationId", operation.operationId}, {"status", "applied"}});
            }
        }
        co_return *JSONValue::fromAny(json{{"receipts", receipts}});
    }
    async::Task<JSONValue> fetchDesktopSyncState(std::optional<std::int64_t>) override {
        // The server is at 9 while the checkpoint has seen only 4, so there is progress for the
        // worker to record.
        co_return *JSONValue::fromAny(json{{"serverSyncVersion", 9}, {"checkpoint", {{"lastSeenServerSyncVersion", 4}}}});
    }
    async::Task<JSONValue> updateDesktopSyncCheckpoint(std::int64_t version, std::string) override {
        // Echoes the version it is given for both numbers, so the checkpoint on disk shows which
        // version the worker asked for.
        co_return *JSONValue::fromAny(
            json{{"serverSyncVersion", version}, {"checkpoint", {{"lastSeenServerSyncVersion", version}}}});
    }

    std::string refusedScope;
    std::vector<std::string> sent;
};

TEST_F(DesktopLocalSyncStoreTest, OneWorkerRunSendsTheOutboxAndRecordsReceiptsAndCheckpointOnDisk) {
    // The worker takes a shared pointer, so this test makes its own store with the fixture's file,
    // executor and clock, and the fixture's `store` stays null.
    auto syncStore = std::make_shared<DesktopLocalSyncStore>(file(), executor, [this] { return now; });
    syncStore->enqueueOutboxOperation("select_pet", "pet_1", JSONValue("pet_1"), {"desktop.selectedPetId"},
                                      "replace_by_scope", std::nullopt);
    // The two operations have different scope keys, so replace_by_scope keeps both in the outbox,
    // although they concern the same pet.
    syncStore->enqueueOutboxOperation("set_pet_pinned", "pet_1", JSONValue(true), {"pet.pet_1.pinned", "pet_1"},
                                      "replace_by_scope", std::nullopt);
    auto service = std::make_shared<RecordingService>();
    service->refusedScope = "pet.pet_1.pinned";

    int announcements = 0;
    // Both executor arguments are the same manual one, so nothing runs until the test drives it.
    DesktopOutboxSyncWorker worker(syncStore, service, DesktopOutboxSyncWorkerConfiguration::standard(),
                                   [&] { ++announcements; }, executor, executor, [](const std::string&) {},
                                   [this] { return now; }, [] { return 0.0; });
    // Starting only sets the work going; running the executor until idle carries it out on this
    // thread. Stopping comes before the checks, so the file no longer changes while it is read.
    worker.start();
    executor.runUntilIdle();
    worker.stop();

    EXPECT_EQ(service->sent, (std::vector<std::string>{"desktop.selectedPetId", "pet.pet_1.pinned"}));
    EXPECT_GE(announcements, 1);
    const json stored = fileJSON();
    ASSERT_EQ(stored["outboxOperations"].size(), 1u) << "the applied one is gone";
    const auto& refused = stored["outboxOperations"][0];
    // A conflict is not dropped like an applied operation: it stays as failed and takes its
    // retryable flag from the receipt's error.
    EXPECT_EQ(refused["status"], "failed");
    EXPECT_EQ(refused["receiptStatus"], "conflict");
    EXPECT_EQ(refused["retryable"], false);
    EXPECT_EQ(stored["syncCheckpoint"]["serverSyncVersion"], 9);
    // It was 4 in the fetched state, so 9 proves that the checkpoint update was sent and its
    // answer stored.
    EXPECT_EQ(stored["syncCheckpoint"]["lastSeenServerSyncVersion"], 9);
}

}  // namespace
}  // namespace plovtern::testing
