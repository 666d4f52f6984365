// The cloud client end to end: the live libcurl session against the fake cloud service on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopGenerationTaskStreamCoordinator.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using plovtern::testing::FakeCloudServer;
using plovtern::testing::FakeFileOptions;
using plovtern::testing::FakeRouteOptions;

namespace {

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The local sync store as the task stream sees it, in memory.
struct MemoryTaskStore final : DesktopLocalSyncStoring {
    std::vector<DesktopRemoteTaskRecord> remoteTasksSnapshot() const override { return tasks; }
    async::Task<std::optional<std::string>> generationTaskStreamLastEventId() override { co_return lastEventId; }
    async::Task<void> upsertRemoteTasks(std::vector<DesktopRemoteTaskRecord> records,
                                        std::optional<std::string> id) override {
        for (auto& record : records) {
            std::erase_if(tasks, [&](const auto& task) { return task.taskId == record.taskId; });
            tasks.push_back(std::move(record));
        }
        lastEventId = id;
        co_return;
    }
    async::Task<void> removeRemoteTask(std::string taskId, std::optional<std::string> id) override {
        std::erase_if(tasks, [&](const auto& task) { return task.taskId == taskId; });
        lastEventId = id;
        co_return;
    }
    async::Task<void> updateGenerationTaskStreamLastEventId(std::optional<std::string> id) override {
        lastEventId = id;
        co_return;
    }
    std::vector<DesktopRemoteTaskRecord> tasks;
    std::optional<std::string> lastEventId;
};

class CloudOverHTTP : public ::testing::Test {
protected:
    DesktopAPIClient client(DesktopAPIClient::AccessTokenProvider provider,
                            DesktopAPIClient::AccessTokenInvalidator invalidator) {
        const auto session = CurlHTTPSession::shared();
        // Plain http to 127.0.0.1 is the local server mode's. No test here is about the client's own timeout.
        return DesktopAPIClient(server.baseURL(), session, session, session, plovtern::testing::patientSeconds(5.0),
                                DesktopAPIBackendMode::serverApiLocal, std::move(provider), std::move(invalidator));
    }

    template <class T>
    T run(async::Task<T> task) {
        return async::spawn(caller, std::move(task)).wait();
    }

    std::shared_ptr<DesktopAPIClient> streamClient() {
        return std::make_shared<DesktopAPIClient>(
            client([]() -> async::Task<std::optional<std::string>> { co_return std::string("t"); },
                   DesktopAPIClient::noAccessTokenInvalidator()));
    }

    FakeCloudServer server;
    async::ThreadPool caller{"cloud-test-caller", 1};
};

TEST_F(CloudOverHTTP, ARefusedTokenIsInvalidatedAndTheRequestRetriedOnceWithTheNewOne) {
    server.route(
        "GET", "/api/v1/desktop/director-packs/update-checks",
        [](const auto&) { return FakeCloudServer::ok({{"available", false}}); }, FakeRouteOptions{"fresh"});
    auto token = std::make_shared<std::string>("stale");
    auto invalidations = std::make_shared<int>(0);
    const DesktopAPIClient api = client(
        [token]() -> async::Task<std::optional<std::string>> { co_return *token; },
        [token, invalidations]() -> async::Task<void> {
            ++*invalidations;
            *token = "fresh";
            co_return;
        });
    auto call = api.apiRequest("GET", "/api/v1/desktop/director-packs/update-checks");
    const JSONValue data = run(std::move(call));
    EXPECT_EQ(data, JSONValue(JSONValue::Object{{"available", JSONValue(false)}}));
    EXPECT_EQ(*invalidations, 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer stale");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer fresh");
}

// No real reply comes near the limit; one past it is refused as it streams, a download of the same size is not
// (downloads keep their own limits).
TEST_F(CloudOverHTTP, AnAPIReplyPastTheLimitFailsWhileADownloadOfThatSizeArrives) {
    const std::size_t limit = static_cast<std::size_t>(DesktopAPIClient::maximumReplyBytes);
    const std::string prefix = R"({"ok":true,"data":")";
    const std::string suffix = R"("})";
    // The server's threads answer after the client gave up on the reply, maybe after this body ended: the route
    // owns what it reads.
    const auto reply = [prefix, suffix](std::size_t size) {
        plovtern::testing::FakeReply answer;
        answer.body = prefix + std::string(size - prefix.size() - suffix.size(), 'x') + suffix;
        return answer;
    };
    server.route("GET", "/api/v1/past-limit", [reply](const auto&) { return reply(limit + 1); });
    server.serveFile("/files/big", patterned(limit + 1));
    const DesktopAPIClient api = client([]() -> async::Task<std::optional<std::string>> { co_return "t"; },
                                        DesktopAPIClient::noAccessTokenInvalidator());

    try {
        auto pastLimit = api.apiRequest("GET", "/api/v1/past-limit");
        run(std::move(pastLimit));
        ADD_FAILURE() << "a reply past the limit was read";
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_EQ(failure.code, "invalid_response");
        EXPECT_EQ(failure.message, "API response is larger than 33554432 bytes");
    }

    plovtern::testing::TempDirectory folder;
    auto download = api.downloadFile("/files/big", folder.path() / "big", static_cast<std::int64_t>(limit + 1),
                                     "artifact_download_failed", "Artifact", true, 0);
    EXPECT_EQ(std::filesystem::file_size(run(std::move(download))), limit + 1);
}

TEST_F(CloudOverHTTP, ADownloadCutOffMidwayResumesWhereItStoppedUntilItIsWhole) {
    const std::string body = patterned(300'000);
    FakeFileOptions options;
    options.cutAfter = 120'000;  // every answer drops the connection after this many bytes
    server.serveFile("/files/artifact.zip", body, options);
    const plovtern::testing::TempDirectory folder;
    const auto destination = folder.path() / "nested" / "artifact.zip";
    const DesktopAPIClient api = client(DesktopAPIClient::environmentAccessTokenProvider(DesktopPersistenceScope::production),
                                        DesktopAPIClient::noAccessTokenInvalidator());
    auto download = api.downloadFile(server.url("/files/artifact.zip"), destination, 300'000,
                                     "artifact_download_failed", "Artifact");
    EXPECT_EQ(run(std::move(download)), destination);
    EXPECT_EQ(readFile(destination), body);
    // Each retry asks for the rest from what is on disk (whole chunks only: a chunk cut short is not written).
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Range"), std::nullopt);
    std::size_t previous = 0;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const auto range = requests[i].header("Range");
        ASSERT_TRUE(range && range->rfind("bytes=", 0) == 0 && range->back() == '-') << i;
        const std::size_t from = std::stoul(range->substr(6));
        EXPECT_GT(from, previous) << "a retry resumes further on, it does not start over";
        previous = from;
    }
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Authorization"), std::nullopt) << "downloads carry no credentials";
    }
}

TEST_F(CloudOverHTTP, ADownloadOfTheWrongSizeIsDeletedSoTheNextTryStartsAfresh) {
    server.serveFile("/files/short.bin", patterned(1000));
    const plovtern::testing::TempDirectory folder;
    const auto destination = folder.path() / "short.bin";
    const DesktopAPIClient api = client(DesktopAPIClient::environmentAccessTokenProvider(DesktopPersistenceScope::production),
                                        DesktopAPIClient::noAccessTokenInvalidator());
    auto download = api.downloadFile(server.url("/files/short.bin"), destination, 1001, "artifact_download_failed",
                                     "Artifact");
    try {
        run(std::move(download));
        FAIL() << "a short body must fail";
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_EQ(failure.code, "artifact_size_mismatch");
        EXPECT_EQ(failure.message, "Downloaded artifact size does not match");
    }
    EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(CloudOverHTTP, TheTaskStreamCoordinatorResumesFromTheLastEventIdAfterTheServerCloses) {
    const auto events = server.eventStream("/api/v1/desktop/generation-tasks/events/stream", FakeRouteOptions{"t"});
    events->send("7", "generation.task.changed", R"({"task":{"taskId":"task-1","status":"running","intent":"new_pet"}})");
    events->send("8", "generation.task.changed", "not json");  // skipped, not a stall
    events->send("9", "generation.task.changed", R"({"task":{"taskId":"task-1","status":"ready"}})");
    events->close();

    auto store = std::make_shared<MemoryTaskStore>();
    store->lastEventId = "6";
    std::vector<DesktopRemoteTaskRecord> changed;
    auto executor = std::make_shared<async::ManualExecutor>();
    auto api = streamClient();
    auto coordinator = DesktopGenerationTaskStreamCoordinator::make(
        executor, api, store, [&](const DesktopRemoteTaskRecord& record) { changed.push_back(record); });
    coordinator->start();
    // The transfer completes on the session's own thread; its results come back through the executor.
    const auto pumpUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            executor->runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    };
    ASSERT_TRUE(pumpUntil([&] { return changed.size() == 2 && store->lastEventId == "9"; }));
    EXPECT_EQ(changed[1].status, "completed");
    // The end of the stream comes back after its last event, maybe much later: the backoff starts only then.
    ASSERT_TRUE(pumpUntil([&] { return executor->nextTimerDeadline().has_value(); }));
    executor->advanceBy(2);  // the backoff after the server closed
    ASSERT_TRUE(pumpUntil([&] { return events->connectionCount() == 2; }));
    coordinator->stop();
    executor->runUntilIdle();
    EXPECT_EQ(events->lastEventIds(), (std::vector<std::optional<std::string>>{"6", "9"}));
}

// The stop comes after the session's thread handed the connection's answer to the executor, and the executor never
// turns again (as when the application quits right after it stops the stream). What the loop left waiting there
// holds neither the coordinator nor the executor: once their owners let go, both are gone, and the loop's frames
// and its connection with the executor's queue.
TEST_F(CloudOverHTTP, AStreamStoppedWhileItsAnswerWaitsForTheExecutorIsReleasedWithIt) {
    const auto events = server.eventStream("/api/v1/desktop/generation-tasks/events/stream", FakeRouteOptions{"t"});
    auto executor = std::make_shared<async::ManualExecutor>();
    auto coordinator = DesktopGenerationTaskStreamCoordinator::make(
        executor, streamClient(), std::make_shared<MemoryTaskStore>(), [](const DesktopRemoteTaskRecord&) {});
    coordinator->start();
    // The loop's start alone: it waits for the connection's head, or (when that came very fast) its first event.
    ASSERT_TRUE(executor->runOne());
    ASSERT_TRUE(events->waitForConnections(1, 60));
    events->send("1", "generation.task.changed", R"({"task":{"taskId":"task-1","status":"running"}})");
    const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(60);
    while (executor->readyCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GT(executor->readyCount(), 0u) << "the connection's answer never came";
    coordinator->stop();

    const std::weak_ptr<DesktopGenerationTaskStreamCoordinator> stoppedCoordinator = coordinator;
    const std::weak_ptr<async::ManualExecutor> idleExecutor = executor;
    coordinator.reset();
    executor.reset();
    EXPECT_TRUE(stoppedCoordinator.expired());
    EXPECT_TRUE(idleExecutor.expired());
}

}  // namespace
