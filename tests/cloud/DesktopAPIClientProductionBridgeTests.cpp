/*
 * Runs bridge method calls through a DesktopAPIClient in production backend mode and checks which
 * source answers: fixed records, a local projection or the scripted cloud. A test sets up tokens,
 * projection and transport steps first, because the client is built from them at the moment of the
 * call and an unscripted request throws. The call then runs to its end on a manual executor, and
 * its JSON text or failure is compared. Transport, tokens and projection belong to the fixture and
 * outlive the single client, so recorded requests and call counts add up over several calls within
 * one test.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud/CloudJSONTesting.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAPIClientFakes.hpp"
#include "cloud/DesktopBridgeInvoking.hpp"
#include "cloud/DesktopOfflineReadProjecting.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"

using namespace plovtern;
using plovtern::testing::failureOf;
using plovtern::testing::headerOf;
using plovtern::testing::json;
using plovtern::testing::normalized;
using plovtern::testing::pathOf;
using plovtern::testing::run;
using plovtern::testing::ScriptedHTTPTransport;
using plovtern::testing::text;
using plovtern::testing::TokenSource;

namespace {

// A local projection answering from fixed data; workspace answers are taken in turn (the last repeats).
class FixedProjection final : public DesktopOfflineReadProjecting {
public:
    // The pets list is empty while two ids are active, which lets a test tell whether an answer
    // was built from activePetIds or from pets.
    JSONValue library = json(R"({"activePetIds":["p1","p2"],"selectedPetId":"p2","pets":[]})");
    // Must hold at least one element, since petWorkspace subtracts one from the size. The default
    // nullopt means the pet is not known locally.
    std::vector<std::optional<JSONValue>> workspaceAnswers = {std::nullopt};
    // The id local_v1 appears in no scripted cloud reply, so finding it in an answer proves the
    // answer came from here.
    JSONValue installedVersions = json(R"([{"actionVersionId":"local_v1"}])");
    // Serves as both call count and position in workspaceAnswers; setting it back to 0 starts the
    // sequence again.
    int workspaceCalls = 0;
    int versionCalls = 0;

    JSONValue petLibrary() override { return library; }
    std::optional<JSONValue> petConfig(const std::string&) override { return std::nullopt; }
    std::optional<JSONValue> petWorkspace(const std::string&) override {
        // The index is taken before the count rises and is then capped at the last element: with
        // two answers, calls one, two and three read elements 0, 1 and 1.
        const std::size_t index = static_cast<std::size_t>(workspaceCalls++);
        return workspaceAnswers[std::min(index, workspaceAnswers.size() - 1)];
    }
    std::optional<JSONValue> installManifest(const std::string&) override { return std::nullopt; }
    JSONValue installedActionVersions(const std::string& petId, const std::string& actionId) override {
        ++versionCalls;
        // Joined in parameter order, so swapped ids would show up as wave/p1 instead of p1/wave.
        lastVersionsAsked = petId + "/" + actionId;
        return installedVersions;
    }
    std::string lastVersionsAsked;
};

// GoogleTest creates a fresh fixture for each test, so scripts, counters and the projection never
// carry over from one test to the next.
class ProductionBridgeTest : public ::testing::Test {
protected:
    // Shared with the clients, so the test can still add steps and read the recorded requests
    // after a client is gone.
    std::shared_ptr<ScriptedHTTPTransport> transport = std::make_shared<ScriptedHTTPTransport>();
    // The provider and invalidator lambdas capture this object's address, so it has to outlive
    // each client built from it. With no answers set, the provider yields nullopt, which is the
    // signed-out state.
    TokenSource tokens;
    // Null until withProjection is called, and a null projection is passed on to the client as it
    // is.
    std::shared_ptr<FixedProjection> projection;

    // Replaces the answers but leaves the counters alone. The single answer repeats, so a retry
    // gets the same token again.
    void signedIn(const std::string& token = "tok") { tokens.answers = {TokenSource::token(token)}; }
    // A second call swaps in a new object, which puts the workspace and version counts back to
    // zero.
    void withProjection() { projection = std::make_shared<FixedProjection>(); }

    // The client as the bridge holds it.
    std::shared_ptr<DesktopBridgeInvoking> bridge() {
        // A new client is made per call, so nothing a client keeps in itself reaches the next
        // call. The projection pointer is copied here; replacing it later does not affect a client
        // already built, though editing the object it points to does.
        return std::make_shared<DesktopAPIClient>("https://api.example.com", transport, nullptr, nullptr, 5.0,
                                                  DesktopAPIBackendMode::productionBackend, tokens.provider(),
                                                  tokens.invalidator(), nullptr, projection);
    }

    JSONValue invoke(const std::string& method, std::vector<JSONValue> params = {}) {
        // Held in a local so that the client stays alive until run has driven its task to the end.
        const auto target = bridge();
        DesktopBridgeRequest request{"req-1", method, std::move(params)};
        return run(target->invoke(std::move(request)));
    }
    DesktopBridgeFailure failure(const std::string& method, std::vector<JSONValue> params = {}) {
        // The lambda moves params out, so it can pass the intended arguments only the first time
        // it is called.
        return failureOf([&] { invoke(method, std::move(params)); });
    }

    // A cloudRequest with this method and path (and body when given).
    JSONValue cloud(const std::string& method, const std::string& path, std::optional<JSONValue> body = {}) {
        JSONValue::Object input{{"method", method}, {"path", path}};
        // Without a body the key is left out altogether instead of being set to null, which is how
        // the signed-out case below checks that nothing is sent as a body.
        if (body) input.emplace("body", *body);
        return invoke("cloudRequest", {JSONValue(std::move(input))});
    }
    DesktopBridgeFailure cloudFailure(const std::string& method, const std::string& path) {
        // The reply is dropped, because only the thrown failure matters here.
        return failureOf([&] { cloud(method, path); });
    }
};

// The test is signed in so that a token is available: the absence of requests then comes from the
// refusal and not from missing credentials.
TEST_F(ProductionBridgeTest, RefusedAndUnknownMethodsFailWithoutReadingParamsOrTheNetwork) {
    signedIn();
    const struct {
        const char* method;
        const char* code;
        const char* message;
    } cases[] = {
        {"selectPet", "native_only_method", "Native local-first method: selectPet"},
        {"setPetActive", "native_only_method", "Native local-first method: setPetActive"},
        {"applyActionVersion", "native_only_method", "Native local-first method: applyActionVersion"},
        {"deleteActionVersion", "native_only_method",
         "Action version deletion is not available in the production backend yet"},
        {"setAppearanceSetting", "native_only_method", "Native local-only method: setAppearanceSetting"},
        {"setBehaviorSetting", "native_only_method", "Native local-only method: setBehaviorSetting"},
        {"removeLocalPetCache", "native_only_method", "Native local-only method: removeLocalPetCache"},
        {"revealCacheDirectory", "native_only_method", "Native local-only method: revealCacheDirectory"},
        {"previewPetDisplaySettings", "native_only_method", "Native-only method: previewPetDisplaySettings"},
        {"launchRockets", "unknown_method", "Unknown bridge method: launchRockets"},
        {"", "unknown_method", "Unknown bridge method: "},
        // Names differ from their rows only in letter case.
        {"getsnapshot", "unknown_method", "Unknown bridge method: getsnapshot"},
        {"GetPetLibrary", "unknown_method", "Unknown bridge method: GetPetLibrary"},
        {"cloudrequest", "unknown_method", "Unknown bridge method: cloudrequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // A number and a null would fail the string and object checks with invalid_params, so
        // getting the method's own code shows that the method name is judged first.
        const auto refused = failure(c.method, {JSONValue(42), JSONValue()});
        EXPECT_EQ(refused.code, c.code);
        EXPECT_EQ(refused.message, c.message);
        EXPECT_FALSE(refused.details.has_value());
    }
    EXPECT_TRUE(transport->requests.empty());
    // The refusal comes even before the client asks for a token.
    EXPECT_EQ(tokens.providerCalls, 0);
}

// Expected values come from the client's own static defaults, so the test pins which record each
// method returns, not what the record contains.
TEST_F(ProductionBridgeTest, DefaultRecordsAnswerWithoutTheNetworkAndIgnoreParams) {
    signedIn();
    const struct {
        const char* method;
        JSONValue expected;
    } cases[] = {
        {"getRuntimeStatus", DesktopAPIClient::defaultRuntimeStatus()},
        {"getLocalSettings", DesktopAPIClient::defaultLocalSettings()},
        {"getDownloadStatus", DesktopAPIClient::defaultDownloadStatus()},
        {"getOutboxStatus", DesktopAPIClient::defaultOutboxStatus()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(text(invoke(c.method, {JSONValue("ignored")})), text(c.expected));
    }
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(ProductionBridgeTest, LibraryMethodsReadThePetLibrary) {
    withProjection();
    EXPECT_EQ(text(invoke("getPetLibrary")), text(projection->library));

    // Statuses are keyed by activePetIds: p1 and p2 both appear although the library's pets list
    // is empty. The numeric parameter has no effect.
    const JSONValue statuses = invoke("getRuntimeStatusesByPetId", {JSONValue(1)});
    const std::string status = text(DesktopAPIClient::defaultRuntimeStatus());
    EXPECT_EQ(text(statuses), "{\"p1\":" + status + ",\"p2\":" + status + "}");

    EXPECT_EQ(text(invoke("getShellState")), text(DesktopAPIClient::productionShellState(projection->library)));
    EXPECT_EQ(text(invoke("getSnapshot")), text(DesktopAPIClient::productionSnapshot(projection->library)));
    // No token was set either, so the projection alone is enough for these four methods.
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(ProductionBridgeTest, TheSnapshotStillAnswersWhenTheCloudIsUnreachable) {
    signedIn();
    // There is no projection in this test, so once the connection fails no pet source is left and
    // the snapshot is expected with an empty pets list instead of a failure.
    transport->fail(HTTPTransportError(HTTPTransportError::cannotConnectToHost, "refused"));
    const JSONValue snapshot = invoke("getSnapshot");
    ASSERT_NE(snapshot.object(), nullptr);
    EXPECT_EQ(text(snapshot.object()->at("pets")), "[]");
    // A connection failure is not retried.
    EXPECT_EQ(transport->requests.size(), 1u);
}

TEST_F(ProductionBridgeTest, LibraryFailuresThatMayNotFallBackArePassedOn) {
    signedIn();
    // Only one refusal is scripted, so a second attempt would meet an empty script instead of
    // producing this code. Unlike the unreachable host above, a revoked session must surface and
    // not turn into an empty snapshot.
    transport->replyError("session_revoked");
    EXPECT_EQ(failure("getSnapshot").code, "session_revoked");
}

// In the first row the number, the numeric petId and the element without a petId are passed over,
// and of the two p2 entries the one with n 1 wins. The other rows show that a badly shaped library
// gives null, not a failure.
TEST_F(ProductionBridgeTest, TheCurrentPetIsTheSelectedOneOrNull) {
    withProjection();
    const struct {
        const char* name;
        const char* library;
        const char* expected;
    } cases[] = {
        {"first match, odd elements skipped",
         R"({"selectedPetId":"p2","pets":[1,{"petId":7},{"name":"x"},{"petId":"p2","n":1},{"petId":"p2","n":2}]})",
         R"({"petId":"p2","n":1})"},
        {"no pet with the selected id", R"({"selectedPetId":"gone","pets":[{"petId":"p1"}]})", "null"},
        {"nothing selected", R"({"selectedPetId":null,"pets":[{"petId":"p1"}]})", "null"},
        {"selected id not text", R"({"selectedPetId":3,"pets":[{"petId":"p1"}]})", "null"},
        {"pets not a list", R"({"selectedPetId":"p1","pets":{"petId":"p1"}})", "null"},
        {"no pets", R"({"selectedPetId":"p1"})", "null"},
        {"library not an object", R"([{"petId":"p1"}])", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changing the shared projection is enough, as the next invoke builds a client that reads
        // the library anew.
        projection->library = json(c.library);
        EXPECT_EQ(text(invoke("getCurrentPet")), normalized(c.expected));
    }
}

// The message names the first index that fails: a number followed by wave reports index 0, while a
// valid p1 with nothing after it reports index 1.
TEST_F(ProductionBridgeTest, StringParamsAreReadInOrderAndCheckedFirst) {
    signedIn();
    const struct {
        const char* method;
        std::vector<JSONValue> params;
        const char* message;
    } cases[] = {
        {"getPetWorkspace", {}, "Expected string param at index 0"},
        {"getPetWorkspace", {JSONValue(5)}, "Expected string param at index 0"},
        {"getInstallManifest", {JSONValue()}, "Expected string param at index 0"},
        {"getActionVersions", {JSONValue(5), JSONValue("wave")}, "Expected string param at index 0"},
        {"getActionVersions", {JSONValue("p1")}, "Expected string param at index 1"},
        {"getActionVersions", {JSONValue("p1"), JSONValue(JSONValue::Array{})}, "Expected string param at index 1"},
        {"cloudRequest", {}, "Expected object param at index 0"},
        {"cloudRequest", {JSONValue("GET /api/v1/desktop/pets")}, "Expected object param at index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.message);
        const auto refused = failure(c.method, c.params);
        EXPECT_EQ(refused.code, "invalid_params");
        EXPECT_EQ(refused.message, c.message);
    }
    // A token is available here, so it is the parameter check that keeps the request from going
    // out.
    EXPECT_TRUE(transport->requests.empty());
}

// Percent-encoding leaves dots unchanged, so an id of two dots would stay a parent segment and the
// URL could resolve to another resource. Such ids are therefore refused, not escaped.
TEST_F(ProductionBridgeTest, IdsThatWouldBeDotSegmentsAreRefusedBeforeSending) {
    withProjection();
    signedIn();
    const struct {
        const char* method;
        std::vector<JSONValue> params;
    } cases[] = {
        {"getPetWorkspace", {JSONValue("..")}},
        {"getPetWorkspace", {JSONValue(".")}},
        {"getActionVersions", {JSONValue(".."), JSONValue("wave")}},
        {"getActionVersions", {JSONValue("p1"), JSONValue(".")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const auto refused = failure(c.method, c.params);
        EXPECT_EQ(refused.code, "invalid_params");
        EXPECT_EQ(refused.message, "Invalid desktop API path segment");
    }
    EXPECT_TRUE(transport->requests.empty());
    // The projection would have answered with local_v1, so a zero count shows that the refusal is
    // not treated as a failed read that may fall back.
    EXPECT_EQ(projection->versionCalls, 0);
}

TEST_F(ProductionBridgeTest, ALocalWorkspaceNeverReachesTheNetworkEvenSignedOut) {
    withProjection();
    // The only answer is a local one and no tokens are set, so any attempt to reach the cloud
    // would show up in the two counts below.
    projection->workspaceAnswers = {json(R"({"petId":"p1","local":true})")};
    EXPECT_EQ(text(invoke("getPetWorkspace", {JSONValue("p1")})), normalized(R"({"petId":"p1","local":true})"));
    EXPECT_TRUE(transport->requests.empty());
    EXPECT_EQ(tokens.providerCalls, 0);
}

TEST_F(ProductionBridgeTest, AWorkspaceNoLocalSourceKnowsNeedsAToken) {
    withProjection();
    // A missing token and an empty one must behave alike; an empty string must not lead to a
    // request with a blank bearer.
    for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
        tokens.answers = {TokenSource::token(token)};
        const auto refused = failure("getPetWorkspace", {JSONValue("p9")});
        EXPECT_EQ(refused.code, "invalid_params");
        EXPECT_EQ(refused.message, "Pet is not available locally");
    }
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(ProductionBridgeTest, ACloudWorkspaceIsShapedFromOneAttempt) {
    // No projection is set, so the read goes straight to the cloud.
    signedIn("tok-1");
    const std::string data =
        R"({"petId":"a/b","actions":[],"config":{"displayName":"Ab","updatedAt":"2026-01-01T00:00:00Z"}})";
    transport->replyOK(data);
    const JSONValue workspace = invoke("getPetWorkspace", {JSONValue("a/b")});
    EXPECT_EQ(text(workspace), text(DesktopAPIClient::desktopPetWorkspace(json(data), "a/b")));
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(transport->requests[0].method, "GET");
    // The slash inside the id is escaped to %2F, which keeps a/b within one path segment.
    EXPECT_EQ(pathOf(transport->requests[0]), "/api/v1/desktop/pets/a%2Fb/workspace");
    EXPECT_EQ(headerOf(transport->requests[0], "Authorization"), "Bearer tok-1");

    // A refused token is passed on as it is: no invalidation, no second attempt, no local answer.
    transport->replyError("session_revoked");
    EXPECT_EQ(failure("getPetWorkspace", {JSONValue("p1")}).code, "session_revoked");
    // The count covers both calls, one request each, as the transport is shared between the two
    // clients.
    EXPECT_EQ(transport->requests.size(), 2u);
    EXPECT_EQ(tokens.invalidatorCalls, 0);
}

TEST_F(ProductionBridgeTest, AFailedWorkspaceReadLooksLocallyOnceMore) {
    withProjection();
    signedIn();
    // The pet became local while the request was out.
    projection->workspaceAnswers = {std::nullopt, json(R"({"petId":"p1","local":true})")};
    // The first look finds nothing, the request times out, and the second look takes the next
    // element of workspaceAnswers.
    transport->fail(HTTPTransportError(HTTPTransportError::timedOut, "timed out"));
    EXPECT_EQ(text(invoke("getPetWorkspace", {JSONValue("p1")})), normalized(R"({"petId":"p1","local":true})"));

    // Now the second look also finds nothing, so the caller gets the local availability message
    // and not the server's internal_error.
    projection->workspaceAnswers = {std::nullopt};
    projection->workspaceCalls = 0;
    transport->replyError("internal_error", 500);
    EXPECT_EQ(failure("getPetWorkspace", {JSONValue("p1")}).message, "Pet is not available locally");
}

TEST_F(ProductionBridgeTest, ACancelledWorkspaceReadIsACancellationNotALocalAnswer) {
    withProjection();
    signedIn();
    // The second element is there to expose a wrong fallback: if the client looked again after a
    // cancellation, a workspace would come back instead of an exception.
    projection->workspaceAnswers = {std::nullopt, json(R"({"petId":"p1"})")};

    // The transport reports its own cancellation.
    transport->fail(HTTPTransportError(HTTPTransportError::cancelled, "cancelled"));
    EXPECT_THROW(invoke("getPetWorkspace", {JSONValue("p1")}), HTTPTransportError);
    // The single call is the look made before the request went out.
    EXPECT_EQ(projection->workspaceCalls, 1);

    // The calling task is cancelled while the request is out.
    projection->workspaceCalls = 0;
    // The step has to be queued before the task runs, since the transport takes its step as soon
    // as the request arrives.
    transport->hang();
    // Used directly in place of invoke, which would run to the end and leave no moment to cancel.
    // The local also keeps the client alive while its task is suspended.
    const auto target = bridge();
    async::ManualExecutor executor;
    auto handle = async::spawn(executor, target->invoke({"req-2", "getPetWorkspace", {JSONValue("p1")}}));
    // Drives the task until it is parked in the transport's long sleep; the check after it proves
    // that the request really is outstanding when cancel is called.
    executor.runUntilIdle();
    ASSERT_FALSE(handle.isDone());
    handle.cancel();
    // The cancelled task needs another turn on the executor to wake up and finish.
    executor.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.result(), async::TaskCancelled);
    EXPECT_EQ(projection->workspaceCalls, 1);
}

TEST_F(ProductionBridgeTest, ActionVersionsComeFromTheCloudWithItsTokenHandling) {
    signedIn();
    const std::string data =
        R"({"versions":[{"actionId":"wave","actionVersionId":"v1","status":"available","createdAt":"2026-01-01T00:00:00Z"}]})";
    // The first reply refuses the token and the second answers the retry, unlike the workspace
    // read, which passes a refused token on at once.
    transport->replyError("invalid_access_token").replyOK(data);
    const JSONValue versions = invoke("getActionVersions", {JSONValue("p 1"), JSONValue("wa/ve")});
    EXPECT_EQ(text(versions), text(DesktopAPIClient::desktopActionVersions(json(data))));
    ASSERT_EQ(transport->requests.size(), 2u);
    // The space becomes %20 and the slash %2F, and the retried request carries the same path as a
    // first attempt would.
    EXPECT_EQ(pathOf(transport->requests[1]), "/api/v1/desktop/pets/p%201/actions/wa%2Fve/versions");
    EXPECT_EQ(tokens.invalidatorCalls, 1);
}

// An unreachable host or a server failure may be answered from the local cache, but a session
// refused twice may not, and without a projection the original failure stands.
TEST_F(ProductionBridgeTest, FailedActionVersionReadsFallBackToTheLocalCacheOnlyWhenAllowed) {
    const struct {
        const char* name;
        std::function<void(ScriptedHTTPTransport&)> script;
        bool hasProjection;
        const char* outcome;  // "local" or the failure code
    } cases[] = {
        {"unreachable", [](auto& t) { t.fail(HTTPTransportError(HTTPTransportError::cannotConnectToHost, "x")); },
         true, "local"},
        {"server failure", [](auto& t) { t.replyError("internal_error", 500); }, true, "local"},
        {"no projection", [](auto& t) { t.replyError("internal_error", 500); }, false, "internal_error"},
        {"token refused twice", [](auto& t) { t.replyError("session_revoked").replyError("session_revoked"); }, true,
         "session_revoked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        signedIn();
        // A new projection per row starts versionCalls at zero, so the check for an untouched
        // cache is not upset by earlier rows.
        projection = c.hasProjection ? std::make_shared<FixedProjection>() : nullptr;
        c.script(*transport);
        if (std::string(c.outcome) == "local") {
            EXPECT_EQ(text(invoke("getActionVersions", {JSONValue("p1"), JSONValue("wave")})),
                      normalized(R"([{"actionVersionId":"local_v1"}])"));
            EXPECT_EQ(projection->lastVersionsAsked, "p1/wave");
        } else {
            EXPECT_EQ(failure("getActionVersions", {JSONValue("p1"), JSONValue("wave")}).code, c.outcome);
            if (projection) {
                EXPECT_EQ(projection->versionCalls, 0);
            }
        }
        // Confirms that both refusals were used in the row that scripts two, and that no step is
        // left over to answer the next row.
        EXPECT_EQ(transport->pending(), 0u);
    }

    withProjection();
    // Cancellation arrives as the same exception type as an unreachable host, so the client has to
    // tell them apart by code before it falls back.
    transport->fail(HTTPTransportError(HTTPTransportError::cancelled, "cancelled"));
    EXPECT_THROW(invoke("getActionVersions", {JSONValue("p1"), JSONValue("wave")}), HTTPTransportError);
    EXPECT_EQ(projection->versionCalls, 0);
}

TEST_F(ProductionBridgeTest, ACloudRequestIsSentUpperCasedWithItsQueryBodyAndToken) {
    signedIn("tok-9");
    // A status other than 200 shows that the answer carries the real HTTP status, with the
    // envelope's data unwrapped into body.
    transport->reply(201, R"({"ok":true,"data":{"accepted":3}})");
    const JSONValue answer = cloud("post", "/api/v1/desktop/sync/mutations?dryRun=1", json(R"({"mutations":[]})"));
    EXPECT_EQ(text(answer), normalized(R"({"status":201,"body":{"accepted":3}})"));
    ASSERT_EQ(transport->requests.size(), 1u);
    const HTTPRequest& sent = transport->requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(pathOf(sent), "/api/v1/desktop/sync/mutations?dryRun=1");
    EXPECT_EQ(normalized(sent.body.value_or("")), normalized(R"({"mutations":[]})"));
    EXPECT_EQ(headerOf(sent, "Authorization"), "Bearer tok-9");

    // Signed out the request still goes, without a bearer and without a body when none is given.
    tokens.answers = {};
    // The body of this reply is an empty list; only its status is checked.
    transport->replyOK("[]");
    EXPECT_EQ(text(cloud("get", "/api/v1/desktop/pets/p1/config").object()->at("status")), "200");
    EXPECT_EQ(headerOf(transport->requests[1], "Authorization"), "<none>");
    EXPECT_FALSE(transport->requests[1].body.has_value());
}

TEST_F(ProductionBridgeTest, ACloudReplyIsShapedByMethodAndPathWithoutQuery) {
    signedIn();
    const std::string data =
        R"([{"actionId":"wave","actionVersionId":"v1","status":"available","createdAt":"2026-01-01T00:00:00Z"},
            {"actionId":"wave","actionVersionId":"v2","status":"generating"}])";
    transport->replyOK(data);
    // The lower-case method and the query are deliberate: the expected value is shaped for GET and
    // the bare path, so both must be normalized before the shape is chosen.
    const JSONValue answer = cloud("get", "/api/v1/desktop/pets/p1/actions/wave/versions?limit=5");
    EXPECT_EQ(text(answer.object()->at("body")),
              text(DesktopAPIClient::adaptProductionCloudResponse("GET", "/api/v1/desktop/pets/p1/actions/wave/versions",
                                                                  json(data))));
}

TEST_F(ProductionBridgeTest, MalformedCloudRequestInputIsRefused) {
    signedIn();
    // In the raw string the line-break escapes are still JSON text; parsing turns them into real
    // carriage return and line feed characters inside the method.
    const char* inputs[] = {
        R"({})",
        R"({"path":"/api/v1/desktop/pets"})",
        R"({"method":"GET"})",
        R"({"method":1,"path":"/api/v1/desktop/pets"})",
        R"({"method":"GET","path":["/api/v1/desktop/pets"]})",
        R"({"method":"","path":"/api/v1/desktop/pets"})",
        // A method that would rewrite the request line or add a header.
        R"({"method":"GET /api/v1/desktop/auth/refresh HTTP/1.1\r\nX: y","path":"/api/v1/desktop/pets"})",
        R"({"method":"GE T","path":"/api/v1/desktop/pets"})",
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        const auto refused = failureOf([&] { invoke("cloudRequest", {json(input)}); });
        EXPECT_EQ(refused.code, "invalid_params");
        EXPECT_EQ(refused.message, "Invalid cloud request input");
    }
    EXPECT_TRUE(transport->requests.empty());
    // Input is checked before a token is requested, so malformed calls cost the provider nothing.
    EXPECT_EQ(tokens.providerCalls, 0);
}

// Rows with a message must be refused with exactly that kind of failure, and rows without one must
// go out unchanged. Several pairs mark a boundary: auth is refused but authors is sent, and tasks
// is refused but tasks/t1 is sent.
TEST_F(ProductionBridgeTest, CloudRequestPathsAreGuarded) {
    signedIn();
    constexpr const char* invalidInput = "Invalid cloud request input";
    constexpr const char* nativeOnly = "Production desktop request must go through native local-first handling: ";
    const struct {
        const char* path;
        const char* message;  // none: the request is sent
    } cases[] = {
        // Outside the desktop API.
        {"/api/v1/desktop", invalidInput},
        {"/api/v1/desktopx/pets", invalidInput},
        {"/api/v2/desktop/pets", invalidInput},
        {"api/v1/desktop/pets", invalidInput},
        {"https://evil.example/api/v1/desktop/pets", invalidInput},
        {"/API/V1/DESKTOP/pets", invalidInput},
        // Segments a server would resolve or split differently.
        {"/api/v1/desktop/", invalidInput},
        {"/api/v1/desktop//pets", invalidInput},
        {"/api/v1/desktop/pets/", invalidInput},
        {"/api/v1/desktop/./pets", invalidInput},
        {"/api/v1/desktop/pets/../../admin", invalidInput},
        {"/api/v1/desktop/pets/..", invalidInput},
        {"/api/v1/desktop/pets/%2E%2E/admin", invalidInput},
        {"/api/v1/desktop/pets/%2e%2e/admin", invalidInput},
        {"/api/v1/desktop/pets/.%2e/admin", invalidInput},
        {"/api/v1/desktop/pets/a%2Fb/config", invalidInput},
        {"/api/v1/desktop/pets/a%2fb/config", invalidInput},
        {"/api/v1/desktop/pets/a%5Cb/config", invalidInput},
        {"/api/v1/desktop/pets/a\\..\\b/config", invalidInput},
        {"/api/v1/desktop/pets\\..\\..\\admin", invalidInput},
        // Authentication belongs to the session store.
        {"/api/v1/desktop/auth/refresh", nativeOnly},
        {"/api/v1/desktop/auth/login/complete?x=1", nativeOnly},
        {"/api/v1/desktop/auth", nativeOnly},
        {"/api/v1/desktop/AUTH/refresh", nativeOnly},
        {"/api/v1/desktop/a%75th/refresh", nativeOnly},
        // Answered natively; the query is no way around the list.
        {"/api/v1/desktop/snapshot", nativeOnly},
        {"/api/v1/desktop/snapshot?fresh=1", nativeOnly},
        {"/api/v1/desktop/cloud-request", nativeOnly},
        {"/api/v1/desktop/shell-state", nativeOnly},
        {"/api/v1/desktop/runtime-status", nativeOnly},
        {"/api/v1/desktop/runtime-statuses", nativeOnly},
        {"/api/v1/desktop/current-pet", nativeOnly},
        {"/api/v1/desktop/local-settings", nativeOnly},
        {"/api/v1/desktop/download-status", nativeOnly},
        {"/api/v1/desktop/outbox-status", nativeOnly},
        {"/api/v1/desktop/pet-generation/candidates", nativeOnly},
        {"/api/v1/desktop/pet-generation/tasks?page=2", nativeOnly},
        {"/api/v1/desktop/pets/p1/cache/reveal", nativeOnly},
        // Sent.
        {"/api/v1/desktop/pets/p1/config", nullptr},
        {"/api/v1/desktop/pets/p1/cache", nullptr},
        {"/api/v1/desktop/pet-generation/tasks/t1", nullptr},
        {"/api/v1/desktop/authors", nullptr},
        {"/api/v1/desktop/pets/p1.v2/config", nullptr},
        {"/api/v1/desktop/pets/p%201/config", nullptr},
        {"/api/v1/desktop/sync/state?since=3&path=../x%2F", nullptr},
    };
    // Counts the requests expected so far, so that each row can be checked against the shared,
    // growing request list.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.message == nullptr) {
            // A reply is queued only for rows that should be sent, so a row wrongly let through
            // would find the script empty.
            transport->replyOK("{}");
            EXPECT_EQ(text(cloud("GET", c.path).object()->at("status")), "200");
            ASSERT_EQ(transport->requests.size(), ++sent);
            // The path must arrive byte for byte, query included; the last row shows that dots and
            // %2F after the question mark are not subject to the segment rules.
            EXPECT_EQ(pathOf(transport->requests.back()), c.path);
            continue;
        }
        const auto refused = cloudFailure("GET", c.path);
        // Compares pointers, not text. This works because the rows copy this very pointer, so a
        // row written with its own literal of the same words might not match.
        if (c.message == invalidInput) {
            EXPECT_EQ(refused.code, "invalid_params");
            EXPECT_EQ(refused.message, invalidInput);
        } else {
            const std::string path(c.path);
            EXPECT_EQ(refused.code, "native_only_method");
            // The message repeats the path as given but without its query: snapshot?fresh=1 is
            // reported as snapshot. With no question mark, find returns npos and substr keeps the
            // whole path.
            EXPECT_EQ(refused.message, nativeOnly + path.substr(0, path.find('?')));
        }
        EXPECT_EQ(transport->requests.size(), sent);
    }
}

TEST_F(ProductionBridgeTest, ARefusedTokenIsInvalidatedAndTheRequestSentExactlyOnceMore) {
    // The provider is asked again for the retry, so the first attempt reads old and the second
    // reads new.
    tokens.answers = {TokenSource::token("old"), TokenSource::token("new")};
    transport->replyError("session_revoked").replyOK(R"({"done":true})");
    EXPECT_EQ(text(cloud("PUT", "/api/v1/desktop/sync/checkpoint", json("{}"))),
              normalized(R"({"status":200,"body":{"done":true}})"));
    ASSERT_EQ(transport->requests.size(), 2u);
    EXPECT_EQ(headerOf(transport->requests[0], "Authorization"), "Bearer old");
    EXPECT_EQ(headerOf(transport->requests[1], "Authorization"), "Bearer new");
    // The body has to be sent again with the retry, not used up by the first attempt.
    EXPECT_EQ(normalized(transport->requests[1].body.value_or("")), "{}");
    EXPECT_EQ(tokens.invalidatorCalls, 1);

    // The answer new now repeats for both attempts. The second refusal ends the call, so a token
    // that keeps being refused cannot cause a loop.
    transport->replyError("session_revoked").replyError("session_revoked");
    EXPECT_EQ(cloudFailure("GET", "/api/v1/desktop/pets/p1/config").code, "session_revoked");
    EXPECT_EQ(transport->requests.size(), 4u);
    // Only one more than before: the first refusal invalidates the token, the final one does not.
    EXPECT_EQ(tokens.invalidatorCalls, 2);
}

TEST_F(ProductionBridgeTest, ARefusedTokenAtTheProviderAlsoEarnsOneRetry) {
    // The provider itself throws on the first ask, before anything is sent, which is why a single
    // request is recorded although the retry was used.
    tokens.answers = {TokenSource::failing("invalid_access_token"), TokenSource::token("fresh")};
    transport->replyOK("{}");
    cloud("GET", "/api/v1/desktop/pets/p1/config");
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(headerOf(transport->requests[0], "Authorization"), "Bearer fresh");
    EXPECT_EQ(tokens.invalidatorCalls, 1);
}

TEST_F(ProductionBridgeTest, OtherCloudRequestFailuresArePassedOnWithoutRetryOrLocalAnswer) {
    // The projection is present only to show that a raw cloud request for a workspace path never
    // consults it, unlike getPetWorkspace.
    withProjection();
    signedIn();
    transport->replyError("rate_limited", 429);
    EXPECT_EQ(cloudFailure("GET", "/api/v1/desktop/pets/p1/workspace").code, "rate_limited");
    transport->fail(HTTPTransportError(HTTPTransportError::notConnectedToInternet, "offline"));
    EXPECT_THROW(cloud("GET", "/api/v1/desktop/pets/p1/workspace"), HTTPTransportError);
    // One request per call, so neither the rate limit nor the lost connection was retried.
    EXPECT_EQ(transport->requests.size(), 2u);
    EXPECT_EQ(tokens.invalidatorCalls, 0);
    EXPECT_EQ(projection->workspaceCalls, 0);
}

}  // namespace
