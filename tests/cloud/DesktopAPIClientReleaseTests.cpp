// The release exchanges of the API client against the fake cloud service on 127.0.0.1.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/DesktopAPIClient.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"

using namespace plovtern;
using plovtern::testing::FakeCloudServer;
using plovtern::testing::FakeRouteOptions;

namespace {

// Drives DesktopAPIClient over HTTP against a fake server and checks both ends of an exchange:
// what the caller gets back and what the server recorded. A test registers its route first, then
// builds a client with a chosen token, runs the returned task to completion on the fixture's pool
// and, where the request matters, reads it from the server afterwards. The update check and the
// status report are also called through the narrower interfaces the client implements. Server and
// pool are per-test state, and since members are destroyed in reverse order the pool goes before
// the server.
class DesktopAPIClientRelease : public ::testing::Test {
protected:
    // One shared session fills the three session parameters. The token provider is a coroutine
    // lambda with its own copy of the token, and std::nullopt gives a signed-out client. The
    // capture lives in the closure, not in the coroutine frame, so the closure has to outlive a
    // task it returned.
    DesktopAPIClient client(std::optional<std::string> token) {
        const auto session = CurlHTTPSession::shared();
        return DesktopAPIClient(server.baseURL(), session, session, session, plovtern::testing::patientSeconds(5.0),
                                DesktopAPIBackendMode::serverApiLocal,
                                [token]() -> async::Task<std::optional<std::string>> { co_return token; });
    }

    template <class T>
    T run(async::Task<T> task) {
        // Blocks the test thread until the task has finished on the pool. A failure thrown inside
        // the task comes out of wait() here, which the malformed-reply test relies on.
        return async::spawn(caller, std::move(task)).wait();
    }

    FakeCloudServer server;
    async::ThreadPool caller{"release-test-caller", 1};
};

nlohmann::json releaseBody() {
    return {{"version", "2.0.0"},
            {"build", "200"},
            {"channel", "stable"},
            {"minimumSupportedVersion", "1.0.0"},
            {"releasedAt", "2026-03-01T00:00:00Z"},
            {"downloadUrl", "/downloads/Plovtern-2.0.0.dmg"},
            {"sizeBytes", 4096},
            {"sha256", std::string(64, 'b')},
            {"notes", {"One"}}};
}

TEST_F(DesktopAPIClientRelease, TheCheckPostsTheInputWithTheTokenAndReadsTheReply) {
    server.route(
        "POST", "/api/v1/desktop/releases/check",
        [](const auto&) {
            return FakeCloudServer::ok({{"updateAvailable", true}, {"required", true}, {"release", releaseBody()}});
        },
        FakeRouteOptions{"token-1"});
    const DesktopAPIClient api = client("token-1");
    // The values are positional: platform, architecture, channel, version, build. The JSON
    // comparison at the end shows which member each one becomes.
    const DesktopUpdateCheckInput input{"macos", "x64", "beta", "1.0.0", "100"};
    const DesktopReleaseUpdateChecking& checker = api;
    const auto result = run(checker.checkForReleaseUpdate(input));

    EXPECT_TRUE(result.updateAvailable);
    EXPECT_TRUE(result.required);
    ASSERT_TRUE(result.release);
    EXPECT_EQ(result.release->sizeBytes, 4096);
    EXPECT_EQ(result.release->notes, std::vector<std::string>{"One"});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"platform", "macos"},
                                                                       {"architecture", "x64"},
                                                                       {"channel", "beta"},
                                                                       {"currentVersion", "1.0.0"},
                                                                       {"currentBuild", "100"}}));
}

TEST_F(DesktopAPIClientRelease, AMalformedCheckReplyIsRefused) {
    // updateAvailable is true but there is no release member. The client answers this with a
    // DesktopBridgeFailure rather than a result whose release is empty.
    server.route("POST", "/api/v1/desktop/releases/check", [](const auto&) {
        return FakeCloudServer::ok({{"updateAvailable", true}, {"required", false}});
    });
    const DesktopAPIClient api = client("token-1");
    try {
        run(api.checkForReleaseUpdate(DesktopUpdateCheckInput::currentMac(nullptr)));
        FAIL() << "no failure";
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_EQ(failure.code, "release_update_invalid");
        EXPECT_EQ(failure.message, "Release update response is invalid");
    }
}

TEST_F(DesktopAPIClientRelease, TheStatusIsReportedWhenSignedInAndNotSentWhenSignedOut) {
    server.route("PUT", "/api/v1/desktop/releases/status", [](const auto&) { return FakeCloudServer::ok(); });
    const auto status = DesktopReleaseStatus::completed("2.0.0", "2026-03-05T08:09:10.123Z");

    const DesktopAPIClient signedOut = client(std::nullopt);
    const DesktopReleaseStatusReporting& quiet = signedOut;
    run(quiet.updateReleaseStatus(status));
    // Has to be checked before the signed-in call, because both clients talk to this one server
    // and share its request log. The signed-out report must also finish without throwing.
    EXPECT_EQ(server.requestCount(), 0u);

    const DesktopAPIClient signedIn = client("token-1");
    const DesktopReleaseStatusReporting& reporter = signedIn;
    run(reporter.updateReleaseStatus(status));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"state", "completed"},
                                                                       {"title", "更新已完成"},
                                                                       {"message", "当前已是 2.0.0"},
                                                                       {"version", "2.0.0"},
                                                                       {"required", false},
                                                                       {"checkedAt", "2026-03-05T08:09:10.123Z"}}));
}

}  // namespace
