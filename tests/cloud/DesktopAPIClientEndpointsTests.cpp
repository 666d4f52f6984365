/*
 * Runs DesktopAPIClient against a scripted transport and checks which request each call sends,
 * when an answer comes from local data instead, and which failures reach the caller. Tests put the
 * token answers, the projection and the built-in pets in place first, then build a client from the
 * fixture, queue replies on the transport the two share, and drive the returned task to its end
 * with run. Afterwards they read the recorded requests and the counters of token and projection
 * reads. Many tests are tables whose loop has to reset that shared state before each row, or
 * counts from one row would leak into the next.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cloud/CloudJSONTesting.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAPIClientFakes.hpp"
#include "cloud/DesktopOfflineReadProjecting.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"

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
namespace fs = std::filesystem;

namespace {

// Returns the active pet ids in the order the library lists them, so comparisons with it also
// check order and duplicates. The library must be an object with an array of strings under
// "activePetIds"; nothing here handles another shape.
std::vector<std::string> idsOf(const JSONValue& library) {
    std::vector<std::string> ids;
    for (const auto& id : *library.object()->at("activePetIds").array()) ids.push_back(*id.string());
    return ids;
}

// A local projection answering from maps; every read counts its calls and may be made to fail.
class FakeProjection final : public DesktopOfflineReadProjecting {
public:
    // The default pet id differs from "builtin_pet" and "cloud_pet", so a test can tell from the
    // id alone which source answered.
    JSONValue library = json(R"({"activePetIds":["local_pet"],"selectedPetId":"local_pet","pets":[]})");
    // A pet id missing here reads as nullopt, which means "not known locally" and lets the client
    // go on to its next source.
    std::map<std::string, JSONValue> configs;
    std::map<std::string, JSONValue> workspaces;
    // Answers of installManifest in turn (the last repeats); none when empty.
    std::vector<std::function<std::optional<JSONValue>()>> manifests;
    // Keyed by method name. Reading a name that was never counted inserts and returns 0, so tests
    // can compare without checking for the key.
    std::map<std::string, int> calls;

    JSONValue petLibrary() override {
        ++calls["petLibrary"];
        return library;
    }
    std::optional<JSONValue> petConfig(const std::string& petId) override {
        ++calls["petConfig"];
        return lookup(configs, petId);
    }
    std::optional<JSONValue> petWorkspace(const std::string& petId) override {
        ++calls["petWorkspace"];
        return lookup(workspaces, petId);
    }
    std::optional<JSONValue> installManifest(const std::string&) override {
        // The old count is the index of this answer, so the first call gets 0. Counting happens
        // before the empty check, which means a read that finds nothing is still counted.
        const std::size_t index = static_cast<std::size_t>(calls["installManifest"]++);
        if (manifests.empty()) return std::nullopt;
        // Clamps to the last answer: with two entries a third call has index 2 and min(2, 1) picks
        // entry 1. The empty check above must stay first, because size() - 1 would wrap around on
        // an empty vector. The entry runs at this point, so one that throws makes the read itself
        // fail.
        return manifests[std::min(index, manifests.size() - 1)]();
    }
    // Gives a default-built value whatever the ids are; no expectation in these tests rests on it.
    JSONValue installedActionVersions(const std::string&, const std::string&) override { return JSONValue(); }

private:
    // Uses find because operator[] would insert missing keys and does not work on a const map. The
    // hit is copied out, so the caller's value does not depend on the map.
    static std::optional<JSONValue> lookup(const std::map<std::string, JSONValue>& map, const std::string& key) {
        const auto found = map.find(key);
        if (found == map.end()) return std::nullopt;
        return found->second;
    }
};

// GoogleTest builds a new fixture object for each test, so queued replies, counters and both
// temporary folders start fresh without a SetUp.
class DesktopAPIClientEndpointsTest : public ::testing::Test {
protected:
    // Shared with the client, which is why a test can queue replies or read requests after the
    // client has been built.
    std::shared_ptr<ScriptedHTTPTransport> transport = std::make_shared<ScriptedHTTPTransport>();
    TokenSource tokens;
    // Null until a test assigns it, and a client built while it is null has no local projection to
    // ask. The same holds for builtIns below.
    std::shared_ptr<FakeProjection> projection;
    std::shared_ptr<BundledOfficialPetProvider> builtIns;

    plovtern::testing::TempDirectory resources;
    plovtern::testing::TempDirectory cacheFolder;
    // withBuiltInPets passes the address of this cache on while building the provider, so it has
    // to live longer than that function.
    LocalJSONFileCache jsonCache;

    // Replaces the whole answer list with one token. That single answer serves repeated calls: the
    // route table below sends many requests on it.
    void signedIn(const std::string& token = "tok") { tokens.answers = {TokenSource::token(token)}; }

    // Passes the present values of projection and builtIns, so both must be set before this is
    // called. Changing either one later needs a new client, and several tests build a second one
    // for that reason.
    DesktopAPIClient client() {
        return DesktopAPIClient("https://api.example.com", transport, nullptr, nullptr, 5.0,
                                DesktopAPIBackendMode::productionBackend, tokens.provider(), tokens.invalidator(),
                                builtIns, projection);
    }

    // Used both to set up the action version cache and to look for the files it should hold, so
    // the two cannot drift apart.
    fs::path cacheRoot() const { return cacheFolder / "DesktopCache"; }

    // One built-in pet, "builtin_pet", with one action version.
    void withBuiltInPets() {
        using plovtern::testing::writeFile;
        // The tree is OfficialPets/builtin_pet/actions/idle_breathe/av_idle_v1, with the list of
        // pets beside the pet's own folder.
        const fs::path official = resources / "OfficialPets";
        const fs::path pet = official / "builtin_pet";
        const fs::path version = pet / "actions" / "idle_breathe" / "av_idle_v1";
        writeFile(version / "manifest.json", plovtern::testing::versionManifest("idle_breathe", "av_idle_v1", 1).dump());
        writeFile(version / "frames" / "frame_0001.webp", "frame");
        // The binding names the version folder written above; renaming one means renaming the
        // other, along with the manifest texts that tests expect.
        writeFile(pet / "install-manifest.json", R"({"currentBindings":{"idle_breathe":"av_idle_v1"}})");
        writeFile(official / "bundled-official-pets.v1.json",
                  R"({"schemaVersion":1,"pets":[{"petId":"builtin_pet","displayName":"Builtin",
                      "resourcePath":"builtin_pet","bundleVersion":1,"sortOrder":0}]})");
        const auto policy = DesktopPolicyProvider::fallback();
        LocalActionVersionCache cache{ActionVersionCachePaths{cacheRoot(), policy}, &jsonCache, policy};
        // Built last, once the files are on disk. It is given the parent of OfficialPets, not that
        // folder itself.
        builtIns = std::make_shared<BundledOfficialPetProvider>(resources.path(), cache, policy,
                                                                DesktopPersistenceScope::production);
    }
};

// Turns a task without a result into one that yields "done", so it fits tables and helpers that
// expect a JSONValue. A failure inside the task passes through co_await unchanged. The task is
// taken by value, so the coroutine owns it for as long as it is suspended.
async::Task<JSONValue> nothing(async::Task<void> task) {
    co_await std::move(task);
    co_return JSONValue("done");
}

// Some rows pin down less obvious rules: since=0 is sent while nullopt leaves the query out,
// assets keep the caller's order (obj_b before obj_a), an empty asset list still sends a body, and
// the device passed to login replaces the one already in the input.
TEST_F(DesktopAPIClientEndpointsTest, EachCallGoesToItsRouteWithItsBody) {
    using Call = std::function<async::Task<JSONValue>(const DesktopAPIClient&)>;
    const struct {
        const char* name;
        Call call;
        const char* method;
        const char* path;
        std::optional<std::string> body;
        bool bearer;
    } cases[] = {
        {"install manifest", [](auto& c) { return c.getInstallManifest("p1"); }, "GET",
         "/api/v1/desktop/pets/p1/install-manifest", std::nullopt, true},
        {"artifact", [](auto& c) { return c.getActionVersionArtifact("p 1", "wave/left", "v#2"); }, "GET",
         "/api/v1/desktop/pets/p%201/actions/wave%2Fleft/versions/v%232/artifact", std::nullopt, true},
        {"director pack", [](auto& c) { return c.getDirectorPackProjection("p1"); }, "GET",
         "/api/v1/desktop/pets/p1/director-pack", std::nullopt, true},
        {"pack download", [](auto& c) { return c.createDirectorPackDownloadUrl("dv_1"); }, "POST",
         "/api/v1/desktop/director-packs/dv_1/download-url", std::nullopt, true},
        {"asset downloads",
         [](auto& c) {
             return c.createDirectorPackAssetDownloadUrls("dv_1", {{"obj_b", "bb"}, {"obj_a", "aa"}});
         },
         "POST", "/api/v1/desktop/director-packs/dv_1/assets/download-urls",
         R"({"assets":[{"objectId":"obj_b","sha256":"bb"},{"objectId":"obj_a","sha256":"aa"}]})", true},
        {"no assets", [](auto& c) { return c.createDirectorPackAssetDownloadUrls("dv_1", {}); }, "POST",
         "/api/v1/desktop/director-packs/dv_1/assets/download-urls", R"({"assets":[]})", true},
        {"receipt", [](auto& c) { return c.reportDirectorPackInstallReceipt("dv_1", json(R"({"status":"ok"})")); },
         "POST", "/api/v1/desktop/director-packs/dv_1/install-receipts", R"({"status":"ok"})", true},
        {"sync state", [](auto& c) { return c.fetchDesktopSyncState(std::nullopt); }, "GET",
         "/api/v1/desktop/sync/state", std::nullopt, true},
        {"sync state since 0", [](auto& c) { return c.fetchDesktopSyncState(0); }, "GET",
         "/api/v1/desktop/sync/state?since=0", std::nullopt, true},
        {"sync state since", [](auto& c) { return c.fetchDesktopSyncState(9007199254740); }, "GET",
         "/api/v1/desktop/sync/state?since=9007199254740", std::nullopt, true},
        {"checkpoint", [](auto& c) { return c.updateDesktopSyncCheckpoint(42, "idem-1"); }, "PUT",
         "/api/v1/desktop/sync/checkpoint", R"({"idempotencyKey":"idem-1","lastSeenServerSyncVersion":42})", true},
        {"release status", [](auto& c) { return nothing(c.updateReleaseStatus(json(R"({"state":"idle"})"))); },
         "PUT", "/api/v1/desktop/releases/status", R"({"state":"idle"})", true},
        {"login",
         [](auto& c) {
             return c.completeDesktopLogin(json(R"({"code":"c1","device":{"old":true}})"), json(R"({"id":"d1"})"));
         },
         "POST", "/api/v1/desktop/auth/login/complete", R"({"code":"c1","device":{"id":"d1"}})", false},
        {"bootstrap", [](auto& c) { return c.bootstrapDeviceSession(json(R"({"id":"d1"})"), "secret-1"); }, "POST",
         "/api/v1/desktop/auth/device-bootstrap", R"({"device":{"id":"d1"},"deviceSecret":"secret-1"})", false},
        {"refresh", [](auto& c) { return c.refreshDesktopSession("refresh-1", json(R"({"id":"d1"})")); }, "POST",
         "/api/v1/desktop/auth/refresh", R"({"device":{"id":"d1"},"refreshToken":"refresh-1"})", false},
    };
    // A token is available even for login, bootstrap and refresh, so a missing Authorization
    // header there shows that the call leaves it out, not that there was none to send.
    signedIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The transport is shared by the rows, so old requests have to go before the check for
        // exactly one.
        transport->requests.clear();
        transport->replyOK(R"({"answer":1})");
        const auto apiClient = client();
        const JSONValue result = run(c.call(apiClient));
        ASSERT_EQ(transport->requests.size(), 1u);
        const HTTPRequest& request = transport->requests[0];
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(pathOf(request), c.path);
        EXPECT_EQ(request.body ? normalized(*request.body) : "<none>", c.body ? normalized(*c.body) : "<none>");
        EXPECT_EQ(headerOf(request, "Authorization"), c.bearer ? "Bearer tok" : "<none>");
        // Calls wrapped by nothing() have no answer to compare; their text is "done" with its JSON
        // quotes. Other calls must hand back the server's answer unchanged.
        if (text(result) != "\"done\"") {
            EXPECT_EQ(text(result), R"({"answer":1})");
        }
    }
}

// Encoding works on bytes, so the two bytes of the accented letter become %C3%A9. A percent sign
// is encoded again, turning "%2E%2E" into "%252E%252E", so an id that looks encoded is not read as
// dots later. "../x" is accepted because its slash becomes %2F and the dots are then just part of
// a longer segment.
TEST_F(DesktopAPIClientEndpointsTest, PathSegmentsAreEncodedSoAnIdStaysOneSegment) {
    const struct {
        const char* id;
        const char* segment;
    } cases[] = {
        {"pet-1_A.b~c", "pet-1_A.b~c"},
        {"a/b", "a%2Fb"},
        {"a b", "a%20b"},
        {"x?y#z", "x%3Fy%23z"},
        {"50%;", "50%25%3B"},
        {"!$&'()*+,:=@", "!$&'()*+,:=@"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"../x", "..%2Fx"},
        {"...", "..."},
        {"%2E%2E", "%252E%252E"},
    };
    for (const auto& c : cases) EXPECT_EQ(DesktopAPIClient::desktopAPIPathSegment(c.id), c.segment) << c.id;
}

// Dots pass through the encoder untouched, so an id of exactly "." or ".." would act as a relative
// step in the URL and lead to another route. Percent-encoding cannot help, since URL rules treat
// %2E as a dot, so such ids are refused.
TEST_F(DesktopAPIClientEndpointsTest, IdsThatWouldBeDotSegmentsAreRefusedBeforeSending) {
    signedIn();
    const auto apiClient = client();
    // The calls are wrapped in lambdas so that a failure lands inside failureOf, whether it is
    // thrown while the task is made or while it runs.
    const std::function<async::Task<JSONValue>()> calls[] = {
        [&] { return apiClient.getInstallManifest(".."); },
        [&] { return apiClient.getActionVersionArtifact("p", ".", "v"); },
        [&] { return apiClient.getActionVersionArtifact("p", "a", ".."); },
        [&] { return apiClient.getDirectorPackProjection("."); },
        [&] { return apiClient.createDirectorPackDownloadUrl(".."); },
        [&] { return apiClient.reportDirectorPackInstallReceipt(".", json("{}")); },
    };
    for (const auto& call : calls) {
        const auto failure = failureOf([&] { run(call()); });
        EXPECT_EQ(failure.code + ": " + failure.message, "invalid_params: Invalid desktop API path segment");
    }
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(DesktopAPIClientEndpointsTest, EveryMutationBatchHasAFreshIdAndOnlyThePresentKeys) {
    signedIn();
    // The second record has an empty pet id and no base version. Both keys must then be absent
    // from the body, not sent as an empty string or null.
    const std::vector<DesktopOutboxOperationRecord> records = {
        {"op_1", "pet.config.update", "pet_1", json(R"({"scale":1.5})"), {"pet:pet_1"}, 7, "2026-01-02T03:04:05Z"},
        {"op_2", "settings.update", "", json("[1,2]"), {"settings"}, std::nullopt, "2026-01-02T03:04:06Z"},
    };
    transport->replyOK().replyOK().replyOK();
    const auto apiClient = client();
    run(apiClient.syncOutboxOperations(records));
    // Sends the same records again to show that the batch id is made per call and not derived from
    // the content.
    run(apiClient.syncOutboxOperations(records));
    // An empty list is still sent as a batch, with its own id and an empty mutations array.
    run(apiClient.syncOutboxOperations({}));

    ASSERT_EQ(transport->requests.size(), 3u);
    std::set<std::string> batchIds;
    // The shape of a random (version 4) UUID in lowercase: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    const std::regex batchId("batch_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const auto& request : transport->requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(pathOf(request), "/api/v1/desktop/sync/mutations");
        auto body = nlohmann::json::parse(*request.body);
        const std::string id = body["clientBatchId"];
        EXPECT_TRUE(std::regex_match(id, batchId)) << id;
        batchIds.insert(id);
    }
    // A set drops duplicates, so three entries for three requests means no id was used twice.
    EXPECT_EQ(batchIds.size(), 3u);

    auto first = nlohmann::json::parse(*transport->requests[0].body);
    // Comparing the whole dump also catches extra keys: a petId of null in the second mutation
    // would show up here. The dump sorts its keys, which is why the expected text is normalized
    // first.
    EXPECT_EQ(first["mutations"].dump(),
              normalized(R"([{"clientMutationId":"op_1","operationType":"pet.config.update","scopeKey":"pet:pet_1",
                             "payload":{"scale":1.5},"clientCreatedAt":"2026-01-02T03:04:05Z","petId":"pet_1",
                             "baseSyncVersion":7},
                            {"clientMutationId":"op_2","operationType":"settings.update","scopeKey":"settings",
                             "payload":[1,2],"clientCreatedAt":"2026-01-02T03:04:06Z"}])"));
    EXPECT_EQ(nlohmann::json::parse(*transport->requests[2].body)["mutations"].dump(), "[]");
}

TEST_F(DesktopAPIClientEndpointsTest, LoginInputMustBeAnObject) {
    const auto apiClient = client();
    // The array is refused before any request is made; no reply is queued, and the transport must
    // stay untouched.
    const auto failure = failureOf([&] { run(apiClient.completeDesktopLogin(json("[1]"), json("{}"))); });
    EXPECT_EQ(failure.code + ": " + failure.message, "invalid_params: Invalid desktop login completion input");
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(DesktopAPIClientEndpointsTest, ReleaseStatusIsNotSentWhileSignedOut) {
    // A missing token and an empty one both count as signed out. The update is then dropped
    // quietly: the task ends normally and the caller gets no failure.
    for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
        tokens.answers = {TokenSource::token(token)};
        const auto apiClient = client();
        EXPECT_NO_THROW(run(nothing(apiClient.updateReleaseStatus(json(R"({"state":"idle"})")))));
    }
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(DesktopAPIClientEndpointsTest, TheRuntimeDecisionIsAnsweredLocally) {
    EXPECT_EQ(text(DesktopAPIClient::reportRuntimeDecision("wave", "greeting")),
              R"({"accepted":true,"currentActionId":"wave","state":"greeting"})");
    // Without an action the key stays in the answer with the value null, so readers can rely on
    // its being there.
    EXPECT_EQ(text(DesktopAPIClient::reportRuntimeDecision(std::nullopt, "idle")),
              R"({"accepted":true,"currentActionId":null,"state":"idle"})");
}

// Local answers are the default, and the listed exceptions are a refused token, a revoked session
// and the two forms of cancellation. Answering those locally would hide from the caller that the
// session has ended or that the read was given up. An unknown exception such as a runtime_error is
// eligible.
TEST(DesktopAPIClientFallback, OnlyRefusedTokensAndCancellationsAreNeverAnsweredLocally) {
    const struct {
        const char* name;
        std::exception_ptr error;
        bool eligible;
    } cases[] = {
        {"invalid_access_token", std::make_exception_ptr(DesktopBridgeFailure("invalid_access_token", "x")), false},
        {"session_revoked", std::make_exception_ptr(DesktopBridgeFailure("session_revoked", "x")), false},
        {"task cancelled", std::make_exception_ptr(async::TaskCancelled()), false},
        {"request cancelled",
         std::make_exception_ptr(HTTPTransportError(HTTPTransportError::cancelled, "cancelled")), false},
        {"api_error", std::make_exception_ptr(DesktopBridgeFailure("api_error", "x")), true},
        {"invalid_params", std::make_exception_ptr(DesktopBridgeFailure("invalid_params", "x")), true},
        {"timeout", std::make_exception_ptr(HTTPTransportError(HTTPTransportError::timedOut, "x")), true},
        {"parse error", std::make_exception_ptr(std::runtime_error("parse")), true},
    };
    for (const auto& c : cases) EXPECT_EQ(DesktopAPIClient::shouldUseOfflineReadFallback(c.error), c.eligible) << c.name;
}

// ---- pet library

TEST_F(DesktopAPIClientEndpointsTest, TheProjectionAnswersTheLibraryWithoutTheNetwork) {
    // Projection, built-in pets and token are all present, so the order in which the client asks
    // them is the one thing that decides the answer.
    projection = std::make_shared<FakeProjection>();
    withBuiltInPets();
    signedIn();
    const auto apiClient = client();
    EXPECT_EQ(idsOf(run(apiClient.getPetLibrary())), std::vector<std::string>{"local_pet"});
    EXPECT_TRUE(transport->requests.empty());
    // The projection is asked before the token, so a local read does not even touch the token
    // source.
    EXPECT_EQ(tokens.providerCalls, 0);
}

TEST_F(DesktopAPIClientEndpointsTest, SignedOutTheLibraryIsTheBuiltInOneWithoutARequest) {
    // With no projection, no built-in pets and no token there is nothing left to ask, and the
    // empty library is the last resort.
    const auto emptyClient = client();
    EXPECT_EQ(text(run(emptyClient.getPetLibrary())), text(DesktopAPIClient::emptyPetLibrary()));
    EXPECT_EQ(text(DesktopAPIClient::emptyPetLibrary()), R"({"activePetIds":[],"pets":[],"selectedPetId":null})");

    withBuiltInPets();
    tokens.answers = {TokenSource::token("")};
    // A new client is needed because the first one was built while builtIns was still null.
    const auto apiClient = client();
    EXPECT_EQ(idsOf(run(apiClient.getPetLibrary())), std::vector<std::string>{"builtin_pet"});
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(DesktopAPIClientEndpointsTest, ASignedInLibraryIsShapedAndMergedWithTheBuiltInPets) {
    withBuiltInPets();
    signedIn();
    transport->replyOK(R"({"activePetIds":["cloud_pet"],"selectedPetId":"cloud_pet",
                           "pets":[{"petId":"cloud_pet","name":"Cloud"}]})");
    const auto apiClient = client();

    const JSONValue library = run(apiClient.getPetLibrary());

    std::vector<std::string> petIds;
    for (const auto& pet : *library.object()->at("pets").array()) petIds.push_back(*pet.object()->at("petId").string());
    // The server's pets come first and the built-in ones are appended.
    EXPECT_EQ(petIds, (std::vector<std::string>{"cloud_pet", "builtin_pet"}));
    // Merging adds the built-in pet to the list but does not activate it; the active ids stay
    // those of the server.
    EXPECT_EQ(idsOf(library), std::vector<std::string>{"cloud_pet"});
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(pathOf(transport->requests[0]), "/api/v1/desktop/pet-library");
    EXPECT_EQ(headerOf(transport->requests[0], "Authorization"), "Bearer tok");
}

TEST_F(DesktopAPIClientEndpointsTest, AFailedLibraryReadFallsBackUnlessTheTokenWasRefusedOrTheReadCancelled) {
    withBuiltInPets();
    signedIn();
    const auto apiClient = client();

    // A timeout is eligible for the fallback, so the caller sees the built-in library and no
    // failure.
    transport->fail(HTTPTransportError(HTTPTransportError::timedOut, "timed out"));
    EXPECT_EQ(idsOf(run(apiClient.getPetLibrary())), std::vector<std::string>{"builtin_pet"});

    // The built-in pets could answer here as well, but a revoked session has to reach the caller.
    transport->replyError("session_revoked");
    EXPECT_EQ(failureOf([&] { run(apiClient.getPetLibrary()); }).code, "session_revoked");
    EXPECT_EQ(tokens.invalidatorCalls, 0) << "the library read neither invalidates nor retries";

    transport->fail(HTTPTransportError(HTTPTransportError::cancelled, "cancelled"));
    EXPECT_THROW(run(apiClient.getPetLibrary()), HTTPTransportError);
    // Three reads made three requests, so none of them was repeated.
    EXPECT_EQ(transport->requests.size(), 3u);
}

// ---- pet configuration

TEST_F(DesktopAPIClientEndpointsTest, LocalConfigurationsAnswerWithoutTokenOrRequest) {
    // The projection knows "local_pet" alone, so "builtin_pet" falls through to the built-in
    // provider. The test never signs in, which shows that neither path needs a token.
    projection = std::make_shared<FakeProjection>();
    projection->configs["local_pet"] = json(R"({"petId":"local_pet","scale":2})");
    withBuiltInPets();
    const auto apiClient = client();

    EXPECT_EQ(text(run(apiClient.getPetConfig("local_pet"))), R"({"petId":"local_pet","scale":2})");
    const JSONValue builtIn = run(apiClient.getPetConfig("builtin_pet"));
    EXPECT_EQ(text(builtIn.object()->at("displayName")), R"("Builtin")");
    EXPECT_TRUE(fs::exists(cacheRoot() / "builtin_pet" / "install-manifest.json")) << "the pet is seeded";

    EXPECT_TRUE(transport->requests.empty());
    EXPECT_EQ(tokens.providerCalls, 0);
}

TEST_F(DesktopAPIClientEndpointsTest, AConfigurationReadFallsBackToALocalWorkspaceOnlyForEligibleFailures) {
    projection = std::make_shared<FakeProjection>();
    // No configs are set, so the first local lookup misses. The fallback then takes the "config"
    // member of a workspace; "bare_pet" has none, and the request's own failure is reported in
    // that case.
    projection->workspaces["ws_pet"] = json(R"({"petId":"ws_pet","config":{"petId":"ws_pet","scale":3}})");
    projection->workspaces["bare_pet"] = json(R"({"petId":"bare_pet"})");
    // The "answered" row shows how a sparse reply is completed: the server sends a name and a
    // time, petId comes from the call, and values such as scale 1 and opacity 1 are defaults.
    const struct {
        const char* name;
        std::optional<std::string> token;
        std::function<void(ScriptedHTTPTransport&)> script;
        const char* petId;
        const char* outcome;  // the config, or "code: message"
        std::size_t requests;
    } cases[] = {
        {"signed out, local workspace", std::nullopt, nullptr, "ws_pet", R"({"petId":"ws_pet","scale":3})", 0},
        {"signed out, nothing local", "", nullptr, "cloud_pet", "invalid_params: Pet is not available locally", 0},
        {"api error, nothing local", "tok", [](auto& t) { t.replyError("api_error", 500); }, "cloud_pet",
         "api_error: refused", 1},
        {"api error, workspace without config", "tok", [](auto& t) { t.replyError("api_error", 500); }, "bare_pet",
         "api_error: refused", 1},
        {"timeout, local workspace", "tok",
         [](auto& t) { t.fail(HTTPTransportError(HTTPTransportError::timedOut, "timed out")); }, "ws_pet",
         R"({"petId":"ws_pet","scale":3})", 1},
        {"revoked, local workspace", "tok", [](auto& t) { t.replyError("session_revoked"); }, "ws_pet",
         "session_revoked: refused", 1},
        {"answered", "tok", [](auto& t) { t.replyOK(R"({"displayName":"Cloud","updatedAt":"2026-01-01T00:00:00Z"})"); },
         "a/b",
         R"({"alwaysOnTop":false,"birthday":null,"displayName":"Cloud","opacity":1,"personality":"温柔",)"
         R"("petId":"a/b","scale":1,"updatedAt":"2026-01-01T00:00:00Z"})",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the counters again at zero. The client is built after this, so it uses the new
        // answers.
        tokens = TokenSource();
        tokens.answers = {TokenSource::token(c.token)};
        transport->requests.clear();
        // Rows without a script hold an empty function, and calling that would throw. They are the
        // signed-out ones, which must not reach the transport.
        if (c.script) c.script(*transport);
        const auto apiClient = client();
        // One outcome text serves both ways of ending. A row that expects a failure but gets a
        // config fails on the comparison, and an exception of another type leaves the loop and
        // fails the test.
        try {
            EXPECT_EQ(text(run(apiClient.getPetConfig(c.petId))), c.outcome);
        } catch (const DesktopBridgeFailure& failure) {
            EXPECT_EQ(failure.code + ": " + failure.message, c.outcome);
        }
        EXPECT_EQ(transport->requests.size(), c.requests);
        if (c.requests == 1) {
            EXPECT_EQ(pathOf(transport->requests[0]), "/api/v1/desktop/pets/" +
                                                          DesktopAPIClient::desktopAPIPathSegment(c.petId) + "/config");
        }
        EXPECT_EQ(tokens.invalidatorCalls, 0);
    }
}

// ---- install manifest

TEST_F(DesktopAPIClientEndpointsTest, LocalInstallManifestsComeFirst) {
    // The projection's manifest wins although a token is there. Once the projection is gone, the
    // built-in pet's manifest answers from its file, still without a request.
    projection = std::make_shared<FakeProjection>();
    projection->manifests = {[] { return std::optional(json(R"({"from":"projection"})")); }};
    signedIn();
    const auto projected = client();
    EXPECT_EQ(text(run(projected.getInstallManifest("any"))), R"({"from":"projection"})");

    // Affects clients built from here on, so the built-in case below uses a new one.
    projection.reset();
    withBuiltInPets();
    const auto withBuiltIns = client();
    EXPECT_EQ(text(run(withBuiltIns.getInstallManifest("builtin_pet"))),
              R"({"currentBindings":{"idle_breathe":"av_idle_v1"}})");
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(DesktopAPIClientEndpointsTest, AFailedInstallManifestReadAsksTheProjectionOnceMore) {
    // The projection is read once before the request and once more after a failure that is
    // eligible for a local answer, which gives the counts 1 and 2 in the table.
    projection = std::make_shared<FakeProjection>();
    signedIn();
    const auto timeout = [](ScriptedHTTPTransport& t) {
        t.fail(HTTPTransportError(HTTPTransportError::timedOut, "timed out"));
    };
    // If the second read throws, its failure replaces the timeout; if it finds nothing, the
    // timeout itself comes out. A refused token is tried once more against the server, hence two
    // replies, and then reported without a second projection read.
    const struct {
        const char* name;
        std::vector<std::function<std::optional<JSONValue>()>> manifests;
        std::function<void(ScriptedHTTPTransport&)> script;
        const char* outcome;
        int projectionReads;
    } cases[] = {
        {"answered later",
         {[] { return std::optional<JSONValue>(); }, [] { return std::optional(json(R"({"late":true})")); }},
         timeout, R"({"late":true})", 2},
        {"still nothing", {}, timeout, "timeout", 2},
        {"second read fails",
         {[] { return std::optional<JSONValue>(); },
          []() -> std::optional<JSONValue> { throw DesktopBridgeFailure("cache_manifest_invalid", "bad"); }},
         timeout, "cache_manifest_invalid: bad", 2},
        {"refused twice", {}, [](auto& t) { t.replyError("invalid_access_token").replyError("invalid_access_token"); },
         "invalid_access_token: refused", 1},
        {"served", {}, [](auto& t) { t.replyOK(R"({"cloud":1})"); }, R"({"cloud":1})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        projection->manifests = c.manifests;
        // One projection serves the rows, and its count also picks the next answer, so it must go
        // back to zero for each row.
        projection->calls.clear();
        c.script(*transport);
        const auto apiClient = client();
        try {
            EXPECT_EQ(text(run(apiClient.getInstallManifest("cloud_pet"))), c.outcome);
        } catch (const DesktopBridgeFailure& failure) {
            EXPECT_EQ(failure.code + ": " + failure.message, c.outcome);
        } catch (const HTTPTransportError&) {
            EXPECT_STREQ("timeout", c.outcome);
        }
        EXPECT_EQ(projection->calls["installManifest"], c.projectionReads);
        // Nothing may be left in the queue. For the row refused twice this proves that the request
        // really was sent a second time.
        EXPECT_EQ(transport->pending(), 0u);
    }
}

TEST_F(DesktopAPIClientEndpointsTest, TheOfflineWorkspaceIsTheProjectionsThenTheBuiltInOne) {
    // offlinePetWorkspace returns its value directly and not as a task, so it needs no run and
    // throws straight into failureOf.
    projection = std::make_shared<FakeProjection>();
    projection->workspaces["local_pet"] = json(R"({"petId":"local_pet"})");
    withBuiltInPets();
    const auto apiClient = client();

    EXPECT_EQ(text(apiClient.offlinePetWorkspace("local_pet")), R"({"petId":"local_pet"})");
    EXPECT_EQ(text(apiClient.offlinePetWorkspace("builtin_pet").object()->at("petId")), R"("builtin_pet")");
    const auto failure = failureOf([&] { apiClient.offlinePetWorkspace("cloud_pet"); });
    EXPECT_EQ(failure.code + ": " + failure.message, "invalid_params: Pet is not available locally");
}

// ---- readiness

TEST_F(DesktopAPIClientEndpointsTest, TheReadinessProbeReadsOnlyTheStatusAndOk) {
    // The status is judged before the body, so a 503 fails even with ok true, while 204 gets as
    // far as the payload check. The value of ok must be a real boolean: the text "true" is
    // refused. A transport error is renamed to desktop_service_unreachable, but a
    // DesktopBridgeFailure passes through as it is.
    const struct {
        const char* name;
        std::function<void(ScriptedHTTPTransport&)> script;
        const char* outcome;
    } cases[] = {
        {"healthy", [](auto& t) { t.reply(200, R"({"ok":true,"version":"x"})"); }, "ready"},
        {"503", [](auto& t) { t.reply(503, R"({"ok":true})"); },
         "desktop_service_unavailable: Desktop service returned HTTP 503"},
        {"ok false", [](auto& t) { t.reply(200, R"({"ok":false})"); },
         "desktop_service_invalid_health: Desktop service health payload is invalid"},
        {"ok as text", [](auto& t) { t.reply(204, R"({"ok":"true"})"); },
         "desktop_service_invalid_health: Desktop service health payload is invalid"},
        {"array", [](auto& t) { t.reply(200, R"([true])"); },
         "desktop_service_invalid_health: Desktop service health payload is invalid"},
        {"not HTTP", [](auto& t) { t.replyNotHTTP(); }, "invalid_response: Desktop service response is not HTTP"},
        {"no connection",
         [](auto& t) { t.fail(HTTPTransportError(HTTPTransportError::cannotConnectToHost, "refused")); },
         "desktop_service_unreachable: Desktop service is unavailable"},
        {"failure from below", [](auto& t) { t.fail(DesktopBridgeFailure("tls_pinning", "no")); }, "tls_pinning: no"},
    };
    // Signed in on purpose: the empty headers and the provider count of 0 below show that the
    // probe does not ask for the token at all.
    signedIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport->requests.clear();
        c.script(*transport);
        const auto apiClient = client();
        try {
            run(nothing(apiClient.checkReadiness()));
            // Reached only when the probe did not throw, so a row that expects a failure is caught
            // here.
            EXPECT_STREQ(c.outcome, "ready");
        } catch (const DesktopBridgeFailure& failure) {
            EXPECT_EQ(failure.code + ": " + failure.message, c.outcome);
        }
        ASSERT_EQ(transport->requests.size(), 1u);
        EXPECT_EQ(transport->requests[0].url, "https://api.example.com/healthz");
        // The same 5.0 that client() passes to the constructor.
        EXPECT_EQ(transport->requests[0].timeoutInterval, 5.0);
        EXPECT_TRUE(transport->requests[0].headers.empty()) << "no token goes to the probe";
    }
    EXPECT_EQ(tokens.providerCalls, 0);

    // An empty body is not JSON. The parser's own exception comes out and is not turned into the
    // invalid health failure.
    transport->reply(200, "");
    const auto apiClient = client();
    EXPECT_THROW(run(nothing(apiClient.checkReadiness())), nlohmann::json::parse_error);
}

TEST_F(DesktopAPIClientEndpointsTest, ACancelledProbeIsACancellationNotAnOutage) {
    // The reply never arrives, so the probe stays suspended until it is cancelled.
    transport->hang();
    const auto apiClient = client();
    async::ManualExecutor executor;
    auto handle = async::spawn(executor, apiClient.checkReadiness());
    // The executor runs work only when told to; this takes the probe up to its wait on the
    // transport.
    executor.runUntilIdle();
    ASSERT_FALSE(handle.isDone());

    handle.cancel();
    // Cancelling needs another turn of the executor, in which the suspended coroutine wakes up and
    // unwinds. Without it the handle would not be done yet.
    executor.runUntilIdle();

    ASSERT_TRUE(handle.isDone());
    // The result must rethrow the cancellation itself. Reporting desktop_service_unreachable would
    // make a probe that was given up look like an outage.
    EXPECT_THROW(handle.result(), async::TaskCancelled);
}

}  // namespace

namespace {

TEST_F(DesktopAPIClientEndpointsTest, TheSnapshotIsBuiltFromThePetLibraryAndSharesItsFailures) {
    withBuiltInPets();
    const auto signedOut = client();
    // Kept in a named variable because pets below is a reference into it.
    const JSONValue snapshot = run(signedOut.getSnapshot());
    const auto& pets = *snapshot.object()->at("pets").array();
    ASSERT_EQ(pets.size(), 1u);
    EXPECT_EQ(text(pets[0].object()->at("petId")), R"("builtin_pet")");

    signedIn();
    // The built-in pets are still there, yet the revoked session comes out of getSnapshot just as
    // it does from getPetLibrary.
    transport->replyError("session_revoked");
    const auto revoked = client();
    EXPECT_EQ(failureOf([&] { run(revoked.getSnapshot()); }).code, "session_revoked");
}

}  // namespace
