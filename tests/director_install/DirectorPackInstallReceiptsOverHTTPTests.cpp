// Receipts through the live cloud client and libcurl to the fake cloud service on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "cloud/DesktopAPIClient.hpp"
#include "director_install/DesktopDirectorPackAPIProviding.hpp"
#include "director_install/DirectorPackInstallReceiptReporter.hpp"
#include "director_install/BorrowedExecutor.hpp"
#include "director_install/DirectorPackInstallReceiptFixtures.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/async/Async.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

#include <nlohmann/json.hpp>

using namespace plovtern;
using namespace plovtern::testing;

namespace {

// Runs the executor's ready work while the reply travels on curl's threads, until `done` (or 10 s).
bool pumpUntil(async::ManualExecutor& executor, const std::function<bool()>& done) {
    // The limit is real time on a steady clock, so a change of the system clock can't cut the wait
    // short. It is separate from the executor's own time, which this loop leaves alone.
    const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(10);
    while (std::chrono::steady_clock::now() < deadline) {
        executor.runUntilIdle();
        // Asked after the executor has run, so a reply handled in this round already counts.
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace

// Two clocks meet here: the reply comes back in real time through curl, while the back-off is
// measured in the executor's time, which moves only when the test advances it.
TEST(DirectorPackInstallReceiptsOverHTTP, AReceiptTheServiceRefusesIsRetriedAfterItsBackOffAndThenAccepted) {
    FakeCloudServer server;
    const std::string path = "/api/v1/desktop/director-packs/dv_1/install-receipts";
    // The order of the list is the order of the answers: the first POST gets the 503, the second
    // is accepted.
    server.routeSequence("POST", path,
                         {FakeCloudServer::failure(503, "service_unavailable", "Receipts are paused"),
                          FakeCloudServer::ok({{"accepted", true}})},
                         FakeRouteOptions{"token-1"});
    const auto session = CurlHTTPSession::shared();
    DesktopAPIClient client(server.baseURL(), session, session, session, plovtern::testing::patientSeconds(5.0),
                            DesktopAPIBackendMode::serverApiLocal,
                            []() -> async::Task<std::optional<std::string>> { co_return "token-1"; });

    TempDirectory temp;
    const auto file = temp / "director-install-receipts.v1.json";
    async::ManualExecutor executor;
    // The reporter's clock is the fixture epoch plus the executor's time, so one `advanceBy` moves
    // both the timer and the time it is compared with. At executor time 10 the clock reads epoch +
    // 10 s.
    DirectorPackInstallReceiptReporter reporter(
        std::make_shared<DesktopAPIClientDirectorPackAPI>(client), file, borrowed(executor), [&executor] {
            // Fractional seconds don't convert implicitly to the clock's whole ticks, hence the
            // cast.
            return receiptEpoch() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        std::chrono::duration<double>(executor.now()));
        });
    const auto receipt = DirectorPackInstallReceiptFactory::make(receiptBinding(), "installed", "a1", "promote", true,
                                                                 nullptr, {}, "1.0.0", receiptEpoch());
    auto recording = async::spawn(executor, reporter.record(receipt));

    // Reads the queue from disk, so the checks see what was persisted rather than what the
    // reporter holds in memory.
    auto queued = [&] {
        const auto document = JSONValue::fromAny(parseJSON(readFile(file)));
        return *document->array();
    };
    // The request count alone can reach 1 while the 503 is still on its way back; the timer shows
    // that the failure was handled and the retry armed.
    ASSERT_TRUE(pumpUntil(executor, [&] { return server.requestCount() == 1 && executor.timerCount() == 1; }));
    EXPECT_TRUE(recording.isDone());
    ASSERT_EQ(queued().size(), 1u);
    const auto failed = *DirectorPackInstallReceiptRecord::fromJSON(queued()[0]);
    EXPECT_EQ(failed.retryCount, 1);
    EXPECT_EQ(failed.latestError, "service_unavailable: Receipts are paused");
    // The executor still stands at 0 despite the real waiting, so the 10 s back-off ends at
    // exactly epoch + 10.
    EXPECT_EQ(failed.nextRetryAt, receiptTime(10));

    executor.advanceBy(10);
    // The file is read only once the second request has arrived; an empty queue then means the
    // acceptance was stored too.
    ASSERT_TRUE(pumpUntil(executor, [&] { return server.requestCount() == 2 && queued().empty(); }));
    EXPECT_FALSE(reporter.hasScheduledFlush());
    // The refused and the accepted request must match: a retry sends the same body and token
    // again.
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, path);
        EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
        EXPECT_EQ(JSONValue::fromAny(parseJSON(request.body)), receipt.input);
    }
}
