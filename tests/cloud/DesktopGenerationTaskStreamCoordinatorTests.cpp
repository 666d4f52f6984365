/*
 * Tests the loop that keeps local task records in step with a server event stream: it connects,
 * applies messages to the store, reports visible changes, then waits and reconnects from the last
 * applied id. A harness joins the coordinator to an in-memory store, a scripted stream and a
 * manual executor, so waits pass only when a test advances the time. A script has to be queued
 * before the connection that should play it opens. The tests then check the openings, the reported
 * records, the store and the log.
 */
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "cloud/CloudJSONTesting.hpp"
#include "cloud/DesktopGenerationTaskStreamCoordinator.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/CapturedLog.hpp"

using namespace plovtern;
using plovtern::testing::json;
using Kind = DesktopGenerationTaskStreamMessage::Kind;

namespace {

// The local sync store as the coordinator sees it, in memory; a write can be made to fail.
class MemorySyncStore final : public DesktopLocalSyncStoring {
public:
    std::vector<DesktopRemoteTaskRecord> remoteTasksSnapshot() const override { return tasks; }
    async::Task<std::optional<std::string>> generationTaskStreamLastEventId() override { co_return lastEventId; }
    // An old record is erased and the new one appended, so updated tasks move to the end.
    // Upserting t1, t2 and t3 over stored t1 and t2 leaves that same order, which the snapshot
    // test relies on when it reads tasks[0].
    async::Task<void> upsertRemoteTasks(std::vector<DesktopRemoteTaskRecord> records,
                                        std::optional<std::string> id) override {
        // Throws before anything is changed, so a failed write leaves the records and the event id
        // as they were.
        if (failWrites) throw DesktopBridgeFailure("sync_store_write_failed", "The store cannot be written");
        ++writes;
        for (auto& record : records) {
            std::erase_if(tasks, [&](const DesktopRemoteTaskRecord& task) { return task.taskId == record.taskId; });
            tasks.push_back(std::move(record));
        }
        // None or an empty text clears an earlier id instead of keeping it.
        lastEventId = id && !id->empty() ? id : std::nullopt;
        co_return;
    }
    async::Task<void> removeRemoteTask(std::string taskId, std::optional<std::string> id) override {
        ++writes;
        std::erase_if(tasks, [&](const DesktopRemoteTaskRecord& task) { return task.taskId == taskId; });
        lastEventId = id && !id->empty() ? id : std::nullopt;
        co_return;
    }
    // Not counted in writes, so a test can tell a move of the event id from a change to the
    // records.
    async::Task<void> updateGenerationTaskStreamLastEventId(std::optional<std::string> id) override {
        lastEventId = id && !id->empty() ? id : std::nullopt;
        co_return;
    }

    std::vector<DesktopRemoteTaskRecord> tasks;
    std::optional<std::string> lastEventId;
    bool failWrites = false;
    int writes = 0;
};

// Each connection plays the next script: its messages, then its end (normal, or a failure); without a script
// the connection ends at once, as it does without an access token.
class ScriptedStreamer final : public DesktopGenerationTaskEventStreaming {
public:
    struct Connection {
        std::vector<DesktopGenerationTaskStreamMessage> messages;
        std::exception_ptr failure;
    };

    explicit ScriptedStreamer(async::ManualExecutor& executor) : executor_(executor) {}

    std::unique_ptr<DesktopGenerationTaskMessageStream> streamGenerationTaskEvents(
        std::optional<std::string> lastEventId) const override {
        // Noted before a script is looked for, so connections without one are counted as well.
        opened.push_back({executor_.now(), lastEventId});
        Connection script;
        if (!scripts.empty()) {
            script = scripts.front();
            scripts.pop_front();
        }
        return std::make_unique<Messages>(std::move(script));
    }

    mutable std::deque<Connection> scripts;
    mutable std::vector<std::pair<double, std::optional<std::string>>> opened;

private:
    class Messages final : public DesktopGenerationTaskMessageStream {
    public:
        explicit Messages(Connection script) : script_(std::move(script)) {}
        // The failure is looked at only after the last message, so a script can deliver messages
        // and then break. Calls after the end repeat the same end, because at_ no longer moves.
        async::Task<std::optional<DesktopGenerationTaskStreamMessage>> next() override {
            if (at_ < script_.messages.size()) co_return script_.messages[at_++];
            if (script_.failure) std::rethrow_exception(script_.failure);
            co_return std::nullopt;
        }

    private:
        Connection script_;
        std::size_t at_ = 0;
    };
    async::ManualExecutor& executor_;
};

DesktopRemoteTaskRecord storedRecord(const char* taskId, const char* status = "running") {
    DesktopRemoteTaskRecord record;
    record.taskId = taskId;
    record.kind = "pet_generation";
    record.status = status;
    record.progressPercent = 20;
    record.createdAt = "2026-12-01T10:00:00Z";
    record.updatedAt = "2026-12-01T10:00:00Z";
    record.lastEventId = "old";
    return record;
}

struct Harness {
    // Members are initialised before this body runs, so the coordinator gets a ready executor,
    // streamer and store. The callback keeps a plain this, so the harness must stay where it was
    // built and outlive the loop.
    Harness() {
        coordinator = DesktopGenerationTaskStreamCoordinator::make(
            executor, streamer, store, [this](const DesktopRemoteTaskRecord& record) { changed.push_back(record); },
            [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797155000)); });
    }
    ~Harness() {
        // The stopped loop unwinds at its next turn on the executor.
        coordinator->stop();
        // Has to happen while the members still exist, since the loop may still touch the store,
        // the streamer or the callback that fills changed.
        executor->runUntilIdle();
    }

    // Declared before the streamer, which keeps a reference to it.
    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<ScriptedStreamer> streamer = std::make_shared<ScriptedStreamer>(*executor);
    std::shared_ptr<MemorySyncStore> store = std::make_shared<MemorySyncStore>();
    std::vector<DesktopRemoteTaskRecord> changed;
    std::shared_ptr<DesktopGenerationTaskStreamCoordinator> coordinator;
    const plovtern::testing::CapturedLog captured;
};

// The coordinator's fixed clock as text: 1797155000 seconds are 20800 whole days and 35000
// seconds, and 35000 seconds are 09:43:20.
constexpr const char* now = "2026-12-13T09:43:20Z";

// The details carry the status as a number; with 503 the expected fingerprint is api_error:503.
std::exception_ptr refused(int status) {
    return std::make_exception_ptr(DesktopBridgeFailure(
        "api_error", "Generation task stream failed with HTTP " + std::to_string(status),
        JSONValue(JSONValue::Object{{"status", JSONValue(status)}})));
}

// Openings at 0, 2 and 6 seconds give 2 and 4; fewer than two openings give an empty list.
std::vector<double> gaps(const std::vector<std::pair<double, std::optional<std::string>>>& opened) {
    std::vector<double> result;
    for (std::size_t i = 1; i < opened.size(); ++i) result.push_back(opened[i].first - opened[i - 1].first);
    return result;
}

}  // namespace

TEST(DesktopGenerationTaskStreamCoordinator, WithoutMessagesTheWaitsGrowToThirtySecondsAndNothingIsLogged) {
    Harness h;
    h.coordinator->start();
    h.coordinator->start();  // one loop only
    h.executor->runUntilIdle();
    // The waits add up to 90 seconds, with openings at 0, 2, 6, 14, 30, 60 and 90. A second loop
    // would show up as gaps of 0.
    h.executor->advanceBy(2 + 4 + 8 + 16 + 30 + 30);
    EXPECT_EQ(gaps(h.streamer->opened), (std::vector<double>{2, 4, 8, 16, 30, 30}));
    EXPECT_TRUE(h.captured.lines().empty());
}

TEST(DesktopGenerationTaskStreamCoordinator, RepeatedFailuresAreLoggedAtTheFirstAndEveryTenth) {
    Harness h;
    for (int i = 0; i < 25; ++i) h.streamer->scripts.push_back({{}, refused(503)});
    h.coordinator->start();
    h.executor->runUntilIdle();
    // These 660 seconds cover 25 waits, one after each scripted failure. The 26th connection finds
    // no script and ends normally, which adds no log line.
    h.executor->advanceBy(2 + 4 + 8 + 16 + 30.0 * 21);
    ASSERT_EQ(h.streamer->opened.size(), 26u);
    const auto lines = h.captured.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "Plovtern generation task user SSE failed (attempt 1, retry in 2s): api_error: Generation task stream "
              "failed with HTTP 503 details={\"status\":503}");
    EXPECT_NE(lines[1].find("(attempt 10, retry in 30s)"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("(attempt 20, retry in 30s)"), std::string::npos) << lines[2];
}

TEST(DesktopGenerationTaskStreamCoordinator, AlternatingFailuresAreEachLoggedAsAFirstAttempt) {
    Harness h;
    // Each failure differs from the one before it, so the attempt count restarts at 1 eight times;
    // a single streak of eight would log one line.
    for (int i = 0; i < 4; ++i) {
        h.streamer->scripts.push_back({{}, refused(503)});
        h.streamer->scripts.push_back(
            {{}, std::make_exception_ptr(HTTPTransportError(HTTPTransportError::cannotConnectToHost, "refused"))});
    }
    h.coordinator->start();
    h.executor->runUntilIdle();
    // Eight failures need seven waits, at most 210 seconds at 30 each, so 400 is enough to play
    // them all.
    h.executor->advanceBy(400);
    const auto lines = h.captured.lines();
    ASSERT_GE(lines.size(), 8u);
    for (const auto& line : lines) EXPECT_NE(line.find("(attempt 1,"), std::string::npos) << line;
    EXPECT_EQ(DesktopGenerationTaskStreamCoordinator::streamFailureFingerprint(
                  std::make_exception_ptr(HTTPTransportError(HTTPTransportError::cannotConnectToHost, "refused"))),
              "NSURLErrorDomain:-1004");
    EXPECT_EQ(DesktopGenerationTaskStreamCoordinator::streamFailureFingerprint(refused(503)), "api_error:503");
}

TEST(DesktopGenerationTaskStreamCoordinator, ATasksSnapshotReportsOnlyVisibleChangesAndStoresItsId) {
    Harness h;
    h.store->tasks = {storedRecord("t1"), storedRecord("t2")};
    // The payload's id, 10, wins over the message's own id, 9. The entry 7 and the entry without a
    // task id are skipped without spoiling the rest of the list.
    h.streamer->scripts.push_back(
        {{{Kind::tasksSnapshot,
           json(R"({"lastEventId":"10","tasks":[
               {"taskId":"t1","status":"running","progressPercent":20,"updatedAt":"2026-12-02T00:00:00Z","createdAt":"2026-12-01T10:00:00Z"},
               {"taskId":"t2","status":"ready","progressPercent":100},
               {"taskId":"t3","status":"queued","intent":"regenerate_action","actionId":"wave"},
               7, {"status":"queued"}]})"),
           "9"}},
         nullptr});
    h.coordinator->start();
    h.executor->runUntilIdle();
    // t1 differs only in updatedAt and its event id, so it is written but not reported; t2 changes
    // status and progress, and t3 is new.
    ASSERT_EQ(h.changed.size(), 2u);
    EXPECT_EQ(h.changed[0].taskId, "t2");
    EXPECT_EQ(h.changed[0].status, "completed");
    EXPECT_EQ(h.changed[1].taskId, "t3");
    EXPECT_EQ(h.changed[1].kind, "action_regeneration");
    EXPECT_EQ(h.store->lastEventId, "10");
    ASSERT_EQ(h.store->tasks.size(), 3u);
    for (const auto& task : h.store->tasks) EXPECT_EQ(task.lastEventId, "10") << task.taskId;
    EXPECT_EQ(h.store->tasks[0].updatedAt, "2026-12-02T00:00:00Z") << "a new updatedAt is stored, not reported";

    // An empty list changes nothing but its id.
    h.streamer->scripts.push_back({{{Kind::tasksSnapshot, json(R"({"tasks":[]})"), "11"}}, nullptr});
    h.executor->advanceBy(2);
    EXPECT_EQ(h.changed.size(), 2u);
    EXPECT_EQ(h.store->lastEventId, "11");
    EXPECT_EQ(h.streamer->opened[1].second, "10") << "the reconnect resumes from the last applied id";
}

TEST(DesktopGenerationTaskStreamCoordinator, MessagesForUnknownTasksOnlyMoveTheLastEventId) {
    for (const Kind kind : {Kind::event, Kind::deleted, Kind::closed}) {
        Harness h;
        h.streamer->scripts.push_back({{{kind, json(R"({"taskId":"missing"})"), "20"}}, nullptr});
        h.coordinator->start();
        h.executor->runUntilIdle();
        EXPECT_TRUE(h.changed.empty()) << toString(kind);
        // The id moves through the store call that does not count as a write, so zero means
        // neither an upsert nor a removal took place.
        EXPECT_EQ(h.store->writes, 0) << toString(kind);
        EXPECT_EQ(h.store->lastEventId, "20") << toString(kind);
    }
}

TEST(DesktopGenerationTaskStreamCoordinator, AClosedTaskThatIsReadyIsCompletedNow) {
    Harness h;
    h.store->tasks = {storedRecord("t1")};
    h.streamer->scripts.push_back({{{Kind::closed, json(R"({"taskId":"t1","status":"ready"})"), "30"}}, nullptr});
    h.coordinator->start();
    h.executor->runUntilIdle();
    ASSERT_EQ(h.changed.size(), 1u);
    // The message carries no times and no progress, so completion supplies 100 percent and takes
    // both times from the coordinator's clock.
    const auto& record = h.changed[0];
    EXPECT_EQ(record.status, "completed");
    EXPECT_EQ(record.progressPercent, 100);
    EXPECT_EQ(record.updatedAt, now);
    EXPECT_EQ(record.finishedAt, now);
    EXPECT_EQ(record.lastEventId, "30");
    EXPECT_EQ(h.store->tasks.at(0), record);
}

TEST(DesktopGenerationTaskStreamCoordinator, ADeletedTaskIsReportedOnceAsCancelledAfterItsRemoval) {
    Harness h;
    auto stored = storedRecord("t1", "failed");
    stored.latestError = "boom";
    h.store->tasks = {stored};
    h.streamer->scripts.push_back(
        {{{Kind::deleted, json(R"({"taskId":"t1","event":{"eventId":"41"}})"), "40"}}, nullptr});
    h.coordinator->start();
    h.executor->runUntilIdle();
    EXPECT_TRUE(h.store->tasks.empty());
    ASSERT_EQ(h.changed.size(), 1u);
    EXPECT_EQ(h.changed[0].status, "cancelled");
    EXPECT_EQ(h.changed[0].latestError, std::nullopt);
    EXPECT_EQ(h.changed[0].finishedAt, now);
    // The reported record keeps its old event id, while the store takes 41 from the nested event
    // in preference to the message id 40.
    EXPECT_EQ(h.changed[0].lastEventId, "old");
    EXPECT_EQ(h.store->lastEventId, "41");
    EXPECT_EQ(h.captured.lines(),
              (std::vector<std::string>{"Plovtern generation task user SSE removed local remote task t1 from "
                                        "generation_task_deleted"}));
}

TEST(DesktopGenerationTaskStreamCoordinator, TasksClosedEndsTheConnectionAndTheNextResumesFromItsId) {
    Harness h;
    h.store->lastEventId = "5";
    // The payload's 50 wins over the message id 49; the message behind it would move the id to 51
    // if it were read.
    h.streamer->scripts.push_back({{{Kind::tasksClosed, json(R"({"lastEventId":"50"})"), "49"},
                                    {Kind::changed, json(R"({"task":{"taskId":"never"}})"), "51"}},
                                   nullptr});
    h.coordinator->start();
    h.executor->runUntilIdle();
    EXPECT_EQ(h.streamer->opened.at(0).second, "5") << "the first connection resumes from the stored id";
    EXPECT_EQ(h.store->lastEventId, "50");
    EXPECT_TRUE(h.changed.empty()) << "nothing after tasksClosed is read";
    h.executor->advanceBy(2);
    ASSERT_EQ(h.streamer->opened.size(), 2u);
    EXPECT_EQ(h.streamer->opened[1], (std::pair<double, std::optional<std::string>>{2, "50"}));
}

TEST(DesktopGenerationTaskStreamCoordinator, AFailedStoreWriteKeepsTheIdAndReportsNothing) {
    Harness h;
    h.store->tasks = {storedRecord("t1")};
    h.store->lastEventId = "60";
    h.store->failWrites = true;
    h.streamer->scripts.push_back(
        {{{Kind::changed, json(R"({"task":{"taskId":"t1","status":"failed"}})"), "61"}}, nullptr});
    h.coordinator->start();
    h.executor->runUntilIdle();
    EXPECT_TRUE(h.changed.empty());
    // Moving the id to 61 without the record would let the next connection resume past a change
    // the store never received.
    EXPECT_EQ(h.store->lastEventId, "60");
    h.store->failWrites = false;
    h.executor->advanceBy(2);
    EXPECT_EQ(h.streamer->opened.at(1).second, "60") << "the service may resend the same messages";
    // The one line belongs to the failed write; the second connection has no script and ends
    // quietly.
    ASSERT_EQ(h.captured.lines().size(), 1u);
}

TEST(DesktopGenerationTaskStreamCoordinator, StopThenStartLeavesTheNewLoopInPlace) {
    Harness h;
    h.coordinator->start();
    h.executor->runUntilIdle();
    ASSERT_TRUE(h.coordinator->isRunning());
    // isRunning turns false at once, although the old loop has yet to unwind. The new loop starts
    // in between, so the old one's end must not mark the coordinator as stopped.
    h.coordinator->stop();
    EXPECT_FALSE(h.coordinator->isRunning());
    h.coordinator->start();
    h.executor->runUntilIdle();  // the old loop unwinds here
    EXPECT_TRUE(h.coordinator->isRunning());
    // Both loops opened a connection at 0 and the new one opens another at 2; an old loop still
    // waiting would add a fourth.
    h.executor->advanceBy(2);
    EXPECT_EQ(h.streamer->opened.size(), 3u) << "one connection of the old loop, two of the new one";
    h.coordinator->stop();
    h.executor->advanceBy(60);
    EXPECT_EQ(h.streamer->opened.size(), 3u);
}
