// The cloud requests the bridge host answers on the device: a pet's configuration read and changed, a pet pinned,
// an action switched on or off. Over the real device state and sync stores in a temporary folder, a scripted cloud
// client, and, where changes are to reach the cloud, a real auth session store whose cloud is the fake service on
// 127.0.0.1 (never called: the session test is answered from what the store remembers).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BridgeCoreResourcesTesting.hpp"
#include "BridgeHostTesting.hpp"
#include "BridgeJSONTesting.hpp"
#include "BridgeLocalDataTesting.hpp"
#include "BridgeSessionTesting.hpp"
#include "bridge/DesktopBridgeHost.hpp"
#include "bridge/DesktopBridgeLocalMutations.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAuthSessionAPI.hpp"
#include "cloud/DesktopAuthSessionMetadataStoring.hpp"
#include "cloud/DesktopAuthSessionStore.hpp"
#include "cloud/DesktopCredentialStoring.hpp"
#include "cloud/DesktopHardwareIdentity.hpp"
#include "cloud/HardwareBoundFileDesktopCredentialStore.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/FileSystem.hpp"
#include "platform/HardwareIdentity.hpp"
#include "platform/UserDefaults.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"
#include "sync/DesktopOfflineReadProjection.hpp"

using namespace plovtern;
using plovtern::testing::BridgeHostHarness;
using plovtern::testing::BridgeLocalData;
using plovtern::testing::bridgeRequest;
using plovtern::testing::coreResources;
using plovtern::testing::failureOf;
using plovtern::testing::FakeCloudServer;
using plovtern::testing::officialPetsBuilt;
using plovtern::testing::TempDirectory;
using plovtern::testing::tree;
using plovtern::testing::value;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A remembered sign-in: a real auth session store that knows a session without asking its cloud.
struct RememberedSession {
    // The harness's store is built with this server's base URL, so the whole struct must stay
    // alive for as long as the store does.
    FakeCloudServer server;
    TempDirectory folder;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<UserDefaultsDesktopAuthSessionMetadataStore> metadata;

    // Everything the store will remember is on disk or in the defaults before makeStore runs: a
    // machine-id file under a machine root of its own, and one persisted session in the metadata
    // store that makeStore hands over.
    RememberedSession() {
        fs::create_directories(folder / "machine" / "etc");
        writeAtomically(folder / "machine" / "etc" / "machine-id", "4f1c2b9e8d7a41c6b3e2f1a0c9d8e7f6\n");
        defaults = std::make_shared<UserDefaults>(folder / "defaults.json");
        metadata = std::make_shared<UserDefaultsDesktopAuthSessionMetadataStore>(defaults);
        DesktopAuthSessionStore::PersistedSession remembered;
        // The one field given a value; the others keep the defaults of PersistedSession.
        remembered.refreshTokenExpiresAt = "2027-01-15T12:00:00Z";
        // The session is filed under the development scope's service name with ".session"
        // appended. With another scope or suffix it would sit under a different key in the
        // defaults.
        const std::string service(desktopCredentialService(DesktopPersistenceScope::development));
        metadata->setData(service + ".session", DesktopAuthSessionStore::encodePersistedSession(remembered));
    }

    // The store gets the same metadata object the constructor wrote to, which is how it comes to
    // know the session. It runs on the harness's executor, the one send() drives.
    std::shared_ptr<DesktopAuthSessionStore> makeStore(BridgeHostHarness& h) {
        return plovtern::testing::makeBridgeAuthSessionStore(server.baseURL(), folder.path(), metadata, h.executor);
    }
};

// What the scripted cloud answers for the host's own reads; a missing answer is a failure (the cloud is down).
struct CloudAnswers {
    // Handed back as it stands for "cloudRequest", so a row may give a reply with "status" and
    // "body" or a bare body.
    std::optional<json> config{};     // the page's own configuration read
    std::optional<json> workspace{};  // "getPetWorkspace"
    std::optional<json> library{};    // "getPetLibrary"
};

// Tests name just the fields they change, through designated initializers. C++ wants those in
// declaration order, so moving a field here breaks the calls that set it together with a
// neighbour.
struct Options {
    bool signedIn = false;
    // False leaves the host without a device state store, which turns changes into
    // "app_unavailable" while the configuration read still answers.
    bool deviceState = true;
    bool builtInIndex = false;  // a built-in pet "o1" listed in an index of its own
    bool realBuiltIns = false;  // the built-in pets of this build
    // Adds an offline read projection over the same stores and whichever built-in provider the
    // options above chose.
    bool projection = false;
    std::optional<std::vector<double>> scaleRange{};  // in place of the built-in policy's
    CloudAnswers cloud{};
};

// Members are destroyed in reverse order: the stores' data first, then the harness, then the
// session. The session's server and folder therefore outlive the harness that holds the auth store
// built on them, so keep `session` first.
struct CloudMutationHost {
    std::optional<RememberedSession> session;
    BridgeHostHarness h;
    BridgeLocalData data;

    // Sets up the services in order of dependence and builds the host last. The data is attached
    // first because the later blocks use its folder, cache, policy and stores.
    explicit CloudMutationHost(Options options = {}) {
        data.attach(h, {.deviceState = options.deviceState});
        if (options.scaleRange) h.services.desktopPolicyProvider.policy.display.scaleRange = *options.scaleRange;
        if (options.signedIn) {
            session.emplace();
            h.services.authSessionStore = session->makeStore(h);
        }
        if (options.builtInIndex) {
            const auto resources = data.folder / "resources";
            // The extra pair of braces inside "pets" makes its value an array with one object;
            // with one pair fewer it would become a plain object.
            const json index = {{"schemaVersion", 1},
                                {"pets",
                                 {{{"petId", "o1"},
                                   {"displayName", "Official"},
                                   {"resourcePath", "o1"},
                                   {"bundleVersion", 1},
                                   {"sortOrder", 1}}}}};
            // The index goes in under the file name the provider declares. No files are laid out
            // for "o1" itself: being listed is enough for its changes to stay on the device.
            BridgeLocalData::put(resources / BundledOfficialPetProvider::indexFileName, index.dump());
            h.services.bundledOfficialPetProvider = std::make_shared<BundledOfficialPetProvider>(
                resources, data.cache, data.policy, DesktopPersistenceScope::production);
        }
        // Comes after the index block, so if both options were set the provider of this build's
        // pets would replace the one that lists "o1".
        if (options.realBuiltIns) {
            h.services.bundledOfficialPetProvider = std::make_shared<BundledOfficialPetProvider>(
                coreResources(), data.cache, data.policy, DesktopPersistenceScope::production);
        }
        // The projection takes the provider as it stands at this moment, so this block has to
        // follow both blocks that may replace it.
        if (options.projection) {
            h.services.offlineReadProjection = std::make_shared<DesktopOfflineReadProjection>(
                DesktopLocalDeviceStateStore::storing(data.deviceState), data.sync,
                h.services.bundledOfficialPetProvider, data.cache, [] { return std::chrono::system_clock::now(); },
                DesktopOfflineReadProjection::DefaultCache::never);
        }
        // The lambda is a coroutine, and its captured answers live in the closure, not in the
        // coroutine frame. The closure must stay in the invoker until the task has finished; the
        // request is a by-value parameter and so is kept in the frame.
        h.invoker->answer = [cloud = options.cloud](DesktopBridgeRequest request) -> async::Task<JSONValue> {
            std::optional<json> answer;
            if (request.method == "cloudRequest") answer = cloud.config;
            if (request.method == "getPetWorkspace") answer = cloud.workspace;
            if (request.method == "getPetLibrary") answer = cloud.library;
            // Reached for an answer left out of the options and also for a method other than the
            // three above. With default options the cloud is thus unreachable for whatever the
            // host asks.
            if (!answer) throw DesktopBridgeFailure("network_unavailable", "The cloud cannot be reached");
            co_return value(*answer);
        };
        // Has to stay the last step: the services chosen above are in place when the host is made
        // from the harness.
        h.build();
    }

    // The host's answer to one cloud request, run to its end while store work finishes on other threads.
    std::optional<DesktopBridgeReply> send(DesktopBridgeRequest request) {
        // The handler is a coroutine, so it is spawned on the harness's executor and driven by the
        // loop below. An empty optional as its result means the request was not answered on the
        // device.
        auto handle =
            async::spawn(*h.executor, h.host->handlers().localMutations->handleLocalCloudMutation(std::move(request)));
        // Turns a call that never completes into an error instead of a test run that hangs.
        const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(30);
        while (true) {
            // Runs what is ready on this thread, then looks whether the call is done. If not, it
            // is waiting for another thread, and the short sleep gives that thread time before the
            // next round.
            h.executor->runUntilIdle();
            if (handle.isDone()) return handle.result();
            if (std::chrono::steady_clock::now() > deadline) throw std::logic_error("the call did not finish");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Wraps method, path and body into the single parameter object of a "cloudRequest". The fixed
    // id "page-7" is what result() looks for in the reply and what a forwarded page request must
    // still carry.
    std::optional<DesktopBridgeReply> send(const std::string& method, const std::string& path,
                                           std::optional<json> body = std::nullopt) {
        json input = {{"method", method}, {"path", path}};
        // Without a body the key is absent, not null, so rows with std::nullopt exercise a request
        // that has no body at all.
        if (body) input["body"] = *body;
        return send(bridgeRequest("cloudRequest", {value(input)}, "page-7"));
    }
    // The cloud-shaped result of an answered request; fails the test when it is not answered.
    json result(const std::string& method, const std::string& path, std::optional<json> body = std::nullopt) {
        const auto reply = send(method, path, std::move(body));
        // After the recorded failure the caller gets a JSON null. A following .at() on it throws,
        // which ends the test there instead of letting it read on.
        if (!reply) {
            ADD_FAILURE() << "not answered on the device";
            return nullptr;
        }
        const json envelope = tree(reply->reply);
        EXPECT_EQ(envelope.at("id"), "page-7");
        EXPECT_EQ(envelope.at("ok"), true);
        // A change answered here must not bring extra events along with its reply.
        EXPECT_TRUE(reply->events.empty());
        return envelope.at("result");
    }
    // For requests that must fail: the reply is dropped and failureOf hands back the bridge
    // failure thrown out of send(), so that its code and message can be compared.
    DesktopBridgeFailure failure(const std::string& method, const std::string& path, std::optional<json> body) {
        return failureOf([&] { send(method, path, std::move(body)); });
    }

    DesktopLocalDeviceStateSnapshot state() const { return data.deviceState->snapshot(); }
    // Gives JSON null when the pet has no overrides, so reading a member with .at() fails loudly
    // there.
    json storedConfig(const std::string& petId) const {
        // Copied into a local on purpose: state() returns a temporary, and an iterator into its
        // map would dangle once that is gone.
        const auto overrides = state().petConfigOverridesByPetId;
        const auto found = overrides.find(petId);
        return found == overrides.end() ? json() : tree(JSONValue(found->second));
    }
    // The methods in the order the host called them, so one comparison checks both which cloud
    // reads were made and that there were no others.
    std::vector<std::string> cloudMethods() const {
        std::vector<std::string> methods;
        for (const auto& call : h.invoker->calls) methods.push_back(call.method);
        return methods;
    }
};

// "p1" is not in the index written by the builtInIndex option, which lists "o1" alone, so these
// three paths stand for a cloud pet.
const std::string configPath = "/api/v1/desktop/pets/p1/config";
const std::string pinnedPath = "/api/v1/desktop/pets/p1/pinned";
const std::string wavePath = "/api/v1/desktop/pets/p1/actions/wave/runtime-preference";

// The members of `expected` as they stand in `actual`.
void expectContains(const json& actual, const json& expected) {
    // A failed ASSERT leaves this function but not the calling test, which goes on with its next
    // check.
    ASSERT_TRUE(actual.is_object()) << actual.dump();
    // Members that `actual` has beyond `expected` are ignored. Where something must be absent or
    // the match exact, compare the whole value instead.
    for (const auto& [key, member] : expected.items()) {
        ASSERT_TRUE(actual.contains(key)) << key << " missing from " << actual.dump();
        EXPECT_EQ(actual.at(key), member) << key;
    }
}

// ---- configuration read

TEST(DesktopBridgeLocalCloudMutations, AConfigurationReadLaysTheDeviceOverridesOverTheCloudOrAnEmptyConfiguration) {
    struct Row {
        std::string name;
        std::optional<json> cloud;
        std::optional<json> stored;  // overrides on the device before the read
        // JSON numbers compare by value, so a double here matches an integer status such as 200 in
        // the answer.
        double status;
        json expected;
    };
    // The expected defaults are read from the fallback policy rather than written out, so the rows
    // follow it when its numbers change.
    const auto& display = DesktopPolicyProvider::fallback().policy.display;
    // Three layers are laid over each other: defaults, then the cloud's body, then the device's
    // overrides. In the second row the cloud says scale 1.2 and the device 0.5, so 0.5 is
    // answered; "Quarne" has no override and stays. In the first row "petId" and "alwaysOnTop"
    // come from the defaults, as the cloud sent neither.
    const std::vector<Row> rows = {
        {"the cloud answers; its status is passed on",
         json{{"status", 203}, {"body", {{"displayName", "Quarne"}, {"scale", 1.2}, {"extra", "kept"}}}},
         std::nullopt,
         203,
         {{"petId", "p1"}, {"displayName", "Quarne"}, {"scale", 1.2}, {"extra", "kept"}, {"alwaysOnTop", false}}},
        {"the device's overrides win over the cloud",
         json{{"status", 200}, {"body", {{"displayName", "Quarne"}, {"scale", 1.2}}}},
         json{{"scale", 0.5}, {"personality", "calm"}},
         200,
         {{"displayName", "Quarne"}, {"scale", 0.5}, {"personality", "calm"}}},
        {"a cloud answer without the reply shape is the body itself",
         json{{"displayName", "Bare"}},
         std::nullopt,
         200,
         {{"displayName", "Bare"}}},
        {"the cloud unreachable: the defaults",
         std::nullopt,
         std::nullopt,
         200,
         {{"petId", "p1"},
          {"displayName", "p1"},
          {"birthday", nullptr},
          {"scale", display.defaultScale},
          {"opacity", display.defaultOpacity},
          {"alwaysOnTop", false}}},
        {"the cloud unreachable: the overrides over the defaults",
         std::nullopt,
         json{{"displayName", "Offline"}, {"alwaysOnTop", true}},
         200,
         {{"displayName", "Offline"}, {"alwaysOnTop", true}, {"scale", display.defaultScale}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh host for each row, so neither overrides nor recorded cloud calls carry over to
        // the next.
        CloudMutationHost host({.cloud = {.config = row.cloud}});
        if (row.stored) {
            // Written straight into the store, so the row tests the read alone and not the path of
            // a change.
            host.data.deviceState->setPetConfigOverride("p1", *value(*row.stored).object(), "2026-12-01T08:00:00Z");
        }
        // The lower-case method is deliberate cover: "get" must be answered just like the "GET"
        // used elsewhere.
        const json result = host.result("get", configPath);
        EXPECT_EQ(result.at("status"), row.status);
        expectContains(result.at("body"), row.expected);
        // The page's own request went to the cloud, as the page sent it.
        ASSERT_EQ(host.h.invoker->calls.size(), 1u);
        EXPECT_EQ(host.h.invoker->calls[0].id, "page-7");
        EXPECT_EQ(host.h.invoker->calls[0].method, "cloudRequest");
    }
}

// Unlike a cloud pet's read, this one makes no cloud call, and it leaves the pet in the local
// cache. Both must hold with and without the offline projection, and the device's overrides are
// still laid on top.
TEST(DesktopBridgeLocalCloudMutations, ABuiltInPetsConfigurationIsReadOnTheDeviceAndSeedsThePet) {
    if (!officialPetsBuilt()) GTEST_SKIP() << "the built-in pets were not laid out by this build";
    for (const bool throughProjection : {false, true}) {
        SCOPED_TRACE(throughProjection ? "through the offline projection" : "through the built-in pets");
        CloudMutationHost host({.realBuiltIns = true, .projection = throughProjection});
        // Taken from the provider instead of being written out, so the test does not depend on
        // which pets the build contains; front() needs at least one visible pet.
        const std::string petId = host.h.services.bundledOfficialPetProvider->visiblePetIds().front();
        // An opacity of 0.4 coming back below shows that the override reached the answer.
        host.data.deviceState->setPetConfigOverride(petId, {{"opacity", JSONValue(0.4)}}, "2026-12-01T08:00:00Z");
        const json result = host.result("GET", "/api/v1/desktop/pets/" + petId + "/config");
        EXPECT_EQ(result.at("status"), 200);
        expectContains(result.at("body"), {{"petId", petId}, {"opacity", 0.4}});
        EXPECT_TRUE(host.h.invoker->calls.empty());
        EXPECT_TRUE(host.data.hasCachedPet(petId));
    }
}

// ---- configuration change

TEST(DesktopBridgeLocalCloudMutations, AConfigurationChangeIsStoredQueuedAndAnsweredOverTheWorkspaceConfiguration) {
    // The workspace gives the base of the answer. The first change replaces "Old" with the trimmed
    // "Quarne" and adds scale 1.5, while the birthday it does not mention shows through from the
    // workspace.
    CloudMutationHost host(
        {.signedIn = true,
         .cloud = {.workspace = json{{"petId", "p1"},
                                     {"config", {{"displayName", "Old"}, {"birthday", "2020-01-01"}}},
                                     {"actions", json::array()}}}});
    const json first = host.result("PATCH", configPath, json{{"displayName", "  Quarne \n"}, {"scale", 1.5}});
    EXPECT_EQ(first.at("status"), 200);
    expectContains(first.at("body").at("config"),
                   {{"petId", "p1"}, {"displayName", "Quarne"}, {"scale", 1.5}, {"birthday", "2020-01-01"}});
    // The workspace came from the cloud through the host's own request.
    ASSERT_EQ(host.h.invoker->calls.size(), 1u);
    EXPECT_EQ(host.h.invoker->calls[0].method, "getPetWorkspace");
    // The host makes an id of its own for this request instead of reusing "page-7". The prefix has
    // 23 characters, so with the 36 that follow the id is 59 long; the part after the prefix is
    // checked by length alone.
    EXPECT_TRUE(host.h.invoker->calls[0].id.starts_with("native-local-workspace-"));
    EXPECT_EQ(host.h.invoker->calls[0].id.size(), std::string("native-local-workspace-").size() + 36);
    EXPECT_EQ(tree(host.h.invoker->calls[0].params.at(0)), "p1");

    // A later change keeps the older keys and moves the time of the last change.
    const json second = host.result("PATCH", configPath, json{{"birthday", nullptr}});
    expectContains(second.at("body").at("config"), {{"displayName", "Quarne"}, {"scale", 1.5}, {"birthday", nullptr}});
    const json stored = host.storedConfig("p1");
    expectContains(stored, {{"displayName", "Quarne"}, {"scale", 1.5}, {"birthday", nullptr}});
    EXPECT_TRUE(stored.at("updatedAt").is_string());
    // The answer must carry the very time that was stored, not one taken separately for the reply.
    EXPECT_EQ(second.at("body").at("config").at("updatedAt"), stored.at("updatedAt"));

    EXPECT_EQ(host.data.outboxOperations(), (std::vector<std::string>{R"(update_pet_display p1 {"scale":1.5})",
                                                                      R"(update_pet_profile p1 {"birthday":null})"}));
}

TEST(DesktopBridgeLocalCloudMutations, ChangesStayOnTheDeviceWithoutASessionOrForABuiltInPet) {
    struct Row {
        std::string name;
        bool signedIn;
        std::string petId;
    };
    // Both rows have the built-in index in place, so each isolates one reason: "p1" is a cloud pet
    // that lacks only the session, and "o1" has a session but is built in.
    const std::vector<Row> rows = {
        {"no session", false, "p1"},
        {"a built-in pet while signed in", true, "o1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CloudMutationHost host({.signedIn = row.signedIn, .builtInIndex = true});
        const std::string pet = "/api/v1/desktop/pets/" + row.petId;
        // An answer is enough here, as the stored state is what counts; the pet's later changes
        // are made on the same host.
        ASSERT_TRUE(host.send("PATCH", pet + "/config", json{{"personality", "calm"}, {"opacity", 0.5}}).has_value());
        ASSERT_TRUE(host.send("PATCH", pet + "/pinned", json{{"pinned", true}}).has_value());
        ASSERT_TRUE(host.send("PATCH", pet + "/actions/wave/runtime-preference", json{{"enabled", false}}).has_value());

        const auto state = host.state();
        expectContains(host.storedConfig(row.petId), {{"personality", "calm"}, {"opacity", 0.5}});
        EXPECT_EQ(state.petPinnedOverridesByPetId.at(row.petId), true);
        // Preferences are kept in one map under the pet id, a colon and the action id, as in
        // "p1:wave".
        EXPECT_EQ(state.actionRuntimePreferenceOverridesByKey.at(row.petId + ":wave"), false);
        // Stored above yet not queued: keeping a change on the device and sending it on are
        // separate decisions.
        EXPECT_TRUE(host.data.outboxOperations().empty());
    }

    // The same changes of a cloud pet while signed in are queued, each once.
    CloudMutationHost host({.signedIn = true, .builtInIndex = true});
    ASSERT_TRUE(host.send("PATCH", configPath, json{{"personality", "calm"}, {"opacity", 0.5}}).has_value());
    ASSERT_TRUE(host.send("PATCH", pinnedPath, json{{"pinned", true}}).has_value());
    ASSERT_TRUE(host.send("PATCH", wavePath, json{{"enabled", false}}).has_value());
    // Three requests give four operations, because a configuration change is split by group:
    // "personality" goes into the profile operation and "opacity" into the display operation.
    EXPECT_EQ(
        host.data.outboxOperations(),
        (std::vector<std::string>{R"(update_pet_profile p1 {"personality":"calm"})",
                                  R"(update_pet_display p1 {"opacity":0.5})", R"(set_pet_pinned p1 {"pinned":true})",
                                  R"(set_action_runtime_preference p1 {"actionId":"wave","enabled":false})"}));
}

TEST(DesktopBridgeLocalCloudMutations, TheConfigurationChangeAcceptsOnlyKnownKeysWithValidValues) {
    struct Row {
        std::string name;
        json body;
        std::optional<std::string> failure;  // the message; none: accepted
        json stored;                         // what the device keeps (without "updatedAt")
    };
    // Exactly at the limit for a display name; one more letter is refused.
    const std::string thirtyTwo(32, 'q');
    std::string thumbs;  // 32 characters of two code points each
    // One character is 8 bytes, so the name is 64 code points and 256 bytes long and must still
    // pass. The limit of 32 therefore counts composed characters, not code points or bytes.
    for (int i = 0; i < 32; ++i) thumbs += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
    // Limits apply after trimming: a space, 32 letters, one more letter and a space leave 33
    // characters and fail. A birthday is held to its digit pattern only, so the 31st of February
    // passes. Scale takes 0.3 and 2.0 themselves but neither 0.29 nor 2.5, and a number written as
    // text is refused.
    const std::vector<Row> rows = {
        {"display name trimmed", {{"displayName", " \t Quarne \n"}}, std::nullopt, {{"displayName", "Quarne"}}},
        {"display name of 32 characters", {{"displayName", thirtyTwo}}, std::nullopt, {{"displayName", thirtyTwo}}},
        {"display name of 32 composed characters", {{"displayName", thumbs}}, std::nullopt, {{"displayName", thumbs}}},
        {"display name of 33 characters", {{"displayName", " " + thirtyTwo + "q "}}, "Invalid pet display name", {}},
        {"display name empty once trimmed", {{"displayName", " \n "}}, "Invalid pet display name", {}},
        {"display name not a text", {{"displayName", 7}}, "Invalid pet display name", {}},
        {"personality of 16 characters",
         {{"personality", std::string(16, 'c')}},
         std::nullopt,
         {{"personality", std::string(16, 'c')}}},
        {"personality of 17 characters", {{"personality", std::string(17, 'c')}}, "Invalid pet personality", {}},
        {"birthday null", {{"birthday", nullptr}}, std::nullopt, {{"birthday", nullptr}}},
        {"birthday trimmed", {{"birthday", " 2021-06-30 "}}, std::nullopt, {{"birthday", "2021-06-30"}}},
        {"birthday no calendar date", {{"birthday", "2021-02-31"}}, std::nullopt, {{"birthday", "2021-02-31"}}},
        {"birthday in another pattern", {{"birthday", "2021/02/03"}}, "Invalid pet birthday", {}},
        {"birthday with a short year", {{"birthday", "021-02-03"}}, "Invalid pet birthday", {}},
        {"birthday not a text", {{"birthday", 20210203}}, "Invalid pet birthday", {}},
        {"scale at the top", {{"scale", 2.0}}, std::nullopt, {{"scale", 2.0}}},
        {"scale at the bottom", {{"scale", 0.3}}, std::nullopt, {{"scale", 0.3}}},
        {"scale above", {{"scale", 2.5}}, "Invalid pet display scale", {}},
        {"scale below", {{"scale", 0.29}}, "Invalid pet display scale", {}},
        {"scale as a text", {{"scale", "1.0"}}, "Invalid pet display scale", {}},
        {"opacity at the top", {{"opacity", 1.0}}, std::nullopt, {{"opacity", 1.0}}},
        {"opacity below", {{"opacity", 0.1}}, "Invalid pet display opacity", {}},
        {"opacity null", {{"opacity", nullptr}}, "Invalid pet display opacity", {}},
        {"always on top", {{"alwaysOnTop", true}}, std::nullopt, {{"alwaysOnTop", true}}},
        {"always on top as a text", {{"alwaysOnTop", "yes"}}, "Invalid pet always-on-top setting", {}},
        {"unknown keys left out", {{"alwaysOnTop", false}, {"color", "red"}}, std::nullopt, {{"alwaysOnTop", false}}},
        {"only unknown keys", {{"color", "red"}}, "Invalid pet config input", {}},
        {"an empty object", json::object(), "Invalid pet config input", {}},
        {"not an object", json::array({1}), "Invalid pet config input", {}},
        // The keys are looked at in a fixed order; one bad key fails the whole change.
        {"the first bad key in order", {{"scale", 9}, {"personality", ""}}, "Invalid pet personality", {}},
        {"a good key does not save a bad one",
         {{"displayName", "Quarne"}, {"opacity", 3}},
         "Invalid pet display opacity",
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Signed in, so that an accepted change is queued as well and a refused one can be shown
        // to queue nothing.
        CloudMutationHost host({.signedIn = true});
        // A refused body must leave no trace: no override, no queued operation, and no workspace
        // read from the cloud.
        if (row.failure) {
            const auto failure = host.failure("PATCH", configPath, row.body);
            EXPECT_EQ(failure.code, "invalid_params");
            EXPECT_EQ(failure.message, *row.failure);
            EXPECT_TRUE(host.state().petConfigOverridesByPetId.empty());
            EXPECT_TRUE(host.data.outboxOperations().empty());
            EXPECT_TRUE(host.h.invoker->calls.empty());
        } else {
            // No workspace is scripted, so the host's cloud read fails here, and result() still
            // demands an answer: a change succeeds with the cloud down.
            host.result("PATCH", configPath, row.body);
            json stored = host.storedConfig("p1");
            // Stamped when the change is made, so it cannot be written into a row.
            stored.erase("updatedAt");
            EXPECT_EQ(stored, row.stored);
            // Exactly what was stored is queued, in its group.
            const auto operations = host.data.outboxOperations();
            // One operation is expected because no accepted row mixes keys of the two groups; a
            // row that did would queue two and need another check.
            ASSERT_EQ(operations.size(), 1u);
            // Scale, opacity and always-on-top form the display group; name, personality and
            // birthday form the profile group.
            const bool display =
                row.stored.contains("scale") || row.stored.contains("opacity") || row.stored.contains("alwaysOnTop");
            const std::string prefix = std::string(display ? "update_pet_display" : "update_pet_profile") + " p1 ";
            ASSERT_TRUE(operations[0].starts_with(prefix)) << operations[0];
            // What follows the operation and the pet id is JSON, compared parsed so that the
            // layout of the text does not matter.
            EXPECT_EQ(json::parse(operations[0].substr(prefix.size())), row.stored);
        }
    }
}

TEST(DesktopBridgeLocalCloudMutations, ThePolicysDisplayRangesBoundTheChange) {
    struct Row {
        std::string name;
        std::vector<double> scaleRange;
        json body;
        bool accepted;
    };
    // The first two rows turn the built-in outcome round: 1.2 lies within the usual 0.3 to 2.0 but
    // above 1.0, and 3.5 is above 2.0 but below 4.0. A range that is not exactly two numbers gives
    // no bounds, and then even 1.0 is refused.
    const std::vector<Row> rows = {
        {"a narrower range", {0.5, 1.0}, {{"scale", 1.2}}, false},
        {"a wider range", {0.1, 4.0}, {{"scale", 3.5}}, true},
        {"a range of one element rejects everything", {1.0}, {{"scale", 1.0}}, false},
        {"a range of three elements rejects everything", {0.3, 1.0, 2.0}, {{"scale", 1.0}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CloudMutationHost host({.scaleRange = row.scaleRange});
        if (row.accepted) {
            host.result("PATCH", configPath, row.body);
            expectContains(host.storedConfig("p1"), row.body);
        } else {
            EXPECT_EQ(host.failure("PATCH", configPath, row.body).message, "Invalid pet display scale");
            EXPECT_TRUE(host.state().petConfigOverridesByPetId.empty());
        }
    }
}

// ---- pinning

TEST(DesktopBridgeLocalCloudMutations, APinIsStoredAndAnsweredWithTheCurrentPetOfTheLibrary) {
    // "p1" is neither the first pet nor the selected one, so the right answer can only come from
    // looking it up by id. It is unpinned here, so "pinned": true in the reply must come from the
    // stored override.
    const json library = {
        {"pets",
         {{{"petId", "p0"}, {"name", "Other"}, {"pinned", false}},
          {{"petId", "p1"}, {"name", "Quarne"}, {"pinned", false}, {"createdAt", "2026-01-01T00:00:00Z"}}}},
        {"selectedPetId", "p0"}};
    CloudMutationHost host({.signedIn = true, .cloud = {.library = library}});
    const json result = host.result("PATCH", pinnedPath, json{{"pinned", true}});
    EXPECT_EQ(result.at("status"), 200);
    // The body is the pet itself, whereas a runtime preference wraps its action in an "action"
    // member.
    expectContains(result.at("body"), {{"petId", "p1"}, {"name", "Quarne"}, {"pinned", true}});
    EXPECT_EQ(host.state().petPinnedOverridesByPetId.at("p1"), true);
    // A pin needs the library alone; a workspace read here would be a needless cloud call.
    ASSERT_EQ(host.cloudMethods(), std::vector<std::string>{"getPetLibrary"});
    EXPECT_TRUE(host.h.invoker->calls[0].id.starts_with("native-local-pinned-library-"));
    EXPECT_TRUE(host.h.invoker->calls[0].params.empty());
    EXPECT_EQ(host.data.outboxOperations(), std::vector<std::string>{R"(set_pet_pinned p1 {"pinned":true})"});
}

TEST(DesktopBridgeLocalCloudMutations, APinWhileTheLibraryCannotBeReadAnswersWithAOnePetLibrary) {
    CloudMutationHost host;
    // The id is decoded before use: "p%2D1" becomes "p-1", and both the answer and the stored pin
    // must carry the decoded form.
    const json result = host.result("PATCH", "/api/v1/desktop/pets/p%2D1/pinned", json{{"pinned", false}});
    EXPECT_EQ(result.at("status"), 200);
    const json pet = result.at("body");
    // With no library to take a name from, the pet id serves as the name.
    expectContains(pet, {{"petId", "p-1"}, {"name", "p-1"}, {"pinned", false}});
    EXPECT_TRUE(pet.at("createdAt").is_string());
    // Both times of the made-up pet come from one moment, so they must be equal.
    EXPECT_EQ(pet.at("createdAt"), pet.at("updatedAt"));
    EXPECT_EQ(host.state().petPinnedOverridesByPetId.at("p-1"), false);
}

// ---- action runtime preference

TEST(DesktopBridgeLocalCloudMutations, ARuntimePreferenceIsStoredAndAnsweredWithTheOverlaidAction) {
    // "wave" stands second, so an answer that took the first action would show "jump". It is
    // enabled here, and the reply must show the stored false over that.
    const json workspace = {{"petId", "p1"},
                            {"actions",
                             {{{"actionId", "jump"}, {"runtimeEnabled", true}},
                              {{"actionId", "wave"}, {"displayName", "Wave"}, {"runtimeEnabled", true}}}}};
    CloudMutationHost host({.signedIn = true, .cloud = {.workspace = workspace}});
    const json result = host.result("PATCH", wavePath, json{{"enabled", false}});
    EXPECT_EQ(result.at("status"), 200);
    expectContains(result.at("body").at("action"),
                   {{"actionId", "wave"}, {"displayName", "Wave"}, {"runtimeEnabled", false}});
    EXPECT_EQ(host.state().actionRuntimePreferenceOverridesByKey.at("p1:wave"), false);
    ASSERT_EQ(host.cloudMethods(), std::vector<std::string>{"getPetWorkspace"});
    EXPECT_EQ(host.data.outboxOperations(),
              std::vector<std::string>{R"(set_action_runtime_preference p1 {"actionId":"wave","enabled":false})"});

    // An action the workspace does not list answers null.
    const json missing =
        host.result("PATCH", "/api/v1/desktop/pets/p1/actions/dance/runtime-preference", json{{"enabled", true}});
    // The body is compared whole, so the "action" member must be present and null. The preference
    // is stored all the same, as the next line shows: the workspace shapes the answer but does not
    // decide what is kept.
    EXPECT_EQ(missing.at("body"), (json{{"action", nullptr}}));
    EXPECT_EQ(host.state().actionRuntimePreferenceOverridesByKey.at("p1:dance"), true);
}

TEST(DesktopBridgeLocalCloudMutations, ARuntimePreferenceWhileTheWorkspaceCannotBeReadAnswersWithAOneActionWorkspace) {
    CloudMutationHost host;
    const json result =
        host.result("PATCH", "/api/v1/desktop/pets/p1/actions/wave%2Ehigh/runtime-preference", json{{"enabled", true}});
    const json action = result.at("body").at("action");
    // With no workspace to draw on, the host makes up an action whose name is its id and which
    // offers no versions, previews or regeneration. The one value taken from the request is
    // "runtimeEnabled".
    expectContains(action, {{"actionId", "wave.high"},
                            {"displayName", "wave.high"},
                            {"status", "ready"},
                            {"currentActionVersionId", nullptr},
                            {"availableVersionCount", 0},
                            {"previewFrameUrls", json::array()},
                            {"regenerable", false},
                            {"runtimeEnabled", true},
                            {"runtimeToggleable", true}});
    EXPECT_EQ(host.state().actionRuntimePreferenceOverridesByKey.at("p1:wave.high"), true);
}

// The ids in the path pass the bridge's id rule once decoded: one that could name a folder outside the pet's own
// is refused before anything is read or stored under it, and the cloud never hears of it.
TEST(DesktopBridgeLocalCloudMutations, PathIdsThatCouldLeaveAFolderAreRefusedAndNothingIsStored) {
    // Decoded, these are "..", "..\..\etc", "a\b", an id with a NUL in it, "p 1" with a space, a
    // lone "." and one of 121 characters. The rule has to be applied after decoding, since the
    // escaped forms contain no backslash, space or NUL.
    const std::vector<std::string> badIds = {"%2E%2E", "..%5C..%5Cetc",      "a%5Cb", "a%00b", "p%201",
                                             "%2E",    std::string(121, 'a')};
    for (const auto& bad : badIds) {
        const std::string pet = "/api/v1/desktop/pets/" + bad;
        // The bad id is tried in four requests as the pet and in a fifth as the action of the
        // valid pet "p1", because both parts of the path end up in stored keys.
        const std::vector<std::tuple<std::string, std::string, std::optional<json>>> requests = {
            {"GET", pet + "/config", std::nullopt},
            {"PATCH", pet + "/config", json{{"scale", 1.0}}},
            {"PATCH", pet + "/pinned", json{{"pinned", true}}},
            {"PATCH", pet + "/actions/wave/runtime-preference", json{{"enabled", true}}},
            {"PATCH", "/api/v1/desktop/pets/p1/actions/" + bad + "/runtime-preference", json{{"enabled", true}}},
        };
        for (const auto& [method, path, body] : requests) {
            SCOPED_TRACE(method + " " + path);
            // Session and projection are both present, so there is a store, an outbox and a cache
            // that could have been written to; without them the checks below would prove less.
            CloudMutationHost host({.signedIn = true, .projection = true});
            // The whole snapshot is compared afterwards, which also catches a change in a part of
            // the state the other tests do not look at.
            const auto before = host.state();
            const auto failure = host.failure(method, path, body);
            EXPECT_EQ(failure.code, "invalid_params");
            EXPECT_EQ(failure.message, "Invalid cloud request input");
            EXPECT_EQ(host.state(), before);
            EXPECT_TRUE(host.data.outboxOperations().empty());
            EXPECT_TRUE(host.h.invoker->calls.empty());
            // Not even the cache folder may be created on the way to the refusal.
            EXPECT_FALSE(fs::exists(host.data.cacheRoot));
        }
    }
}

// ---- what the device leaves to the cloud, and failures

TEST(DesktopBridgeLocalCloudMutations, RequestsTheDeviceDoesNotAnswerAreLeftToTheCloud) {
    struct Row {
        std::string method;
        std::string path;
        std::optional<json> body;
    };
    // A wrong method, an empty or surplus path segment, a "pinned" or "enabled" that is not a
    // boolean, and an escape that cannot be decoded, such as "%zz", all mean "not mine" and raise
    // no failure. Compare an id that decodes but breaks the id rule, or a configuration body with
    // bad values: those fail with "invalid_params".
    const std::vector<Row> rows = {
        {"DELETE", configPath, std::nullopt},
        {"POST", configPath, json{{"scale", 1.0}}},
        {"PUT", pinnedPath, json{{"pinned", true}}},
        {"GET", pinnedPath, std::nullopt},
        {"GET", "/api/v1/desktop/pets/p1", std::nullopt},
        {"GET", wavePath, std::nullopt},
        {"PATCH", pinnedPath, json{{"pinned", "true"}}},
        {"PATCH", pinnedPath, std::nullopt},
        {"PATCH", "/api/v1/desktop/pets/p1/actions//runtime-preference", json{{"enabled", true}}},
        {"PATCH", "/api/v1/desktop/pets//actions/wave/runtime-preference", json{{"enabled", true}}},
        {"PATCH", "/api/v1/desktop/pets/p1/actions/wave/extra/runtime-preference", json{{"enabled", true}}},
        {"PATCH", "/api/v1/desktop/pets/p1/moves/wave/runtime-preference", json{{"enabled", true}}},
        {"PATCH", wavePath, json{{"enabled", 1}}},
        {"PATCH", "/api/v1/desktop/pets/p%zz/pinned", json{{"pinned", true}}},
        {"PATCH", "/api/v1/desktop/pets/p%zz/config", json{{"scale", 1.0}}},
        {"PATCH", "/api/v1/desktop/pets/p%zz/actions/wave/runtime-preference", json{{"enabled", true}}},
        {"PATCH", "/api/v1/desktop/pets//config", json{{"scale", 1.0}}},
        {"PATCH", "/api/v1/desktop/pets/p1/name", json{{"name", "x"}}},
        {"PATCH", "/api/v1/desktop/generation-tasks/t1", json::object()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + " " + row.path);
        CloudMutationHost host;
        EXPECT_FALSE(host.send(row.method, row.path, row.body).has_value());
        const auto state = host.state();
        EXPECT_TRUE(state.petConfigOverridesByPetId.empty());
        EXPECT_TRUE(state.petPinnedOverridesByPetId.empty());
        EXPECT_TRUE(state.actionRuntimePreferenceOverridesByKey.empty());
        // Leaving a request to the cloud means returning no reply; the handler does not forward it
        // itself.
        EXPECT_TRUE(host.h.invoker->calls.empty());
    }

    // Other bridge methods are not cloud requests at all.
    CloudMutationHost host;
    EXPECT_FALSE(host.send(bridgeRequest("getPetLibrary")).has_value());
}

TEST(DesktopBridgeLocalCloudMutations, FailuresOfTheInputAndOfAMissingDeviceStateStore) {
    CloudMutationHost host;
    // No parameter at all, an object without "path", and an empty method. A method that is present
    // but unsupported, such as "DELETE", is not an input failure and is left to the cloud.
    for (const auto& params : std::vector<std::vector<JSONValue>>{
             {}, {value({{"method", "PATCH"}})}, {value({{"method", ""}, {"path", configPath}})}}) {
        const auto failure = failureOf([&] { host.send(bridgeRequest("cloudRequest", params)); });
        EXPECT_EQ(failure.code, "invalid_params");
        EXPECT_EQ(failure.message, "Invalid cloud request input");
    }

    CloudMutationHost storeless({.deviceState = false});
    // The change is checked before the store is asked for.
    EXPECT_EQ(storeless.failure("PATCH", configPath, json{{"scale", 9}}).message, "Invalid pet display scale");
    // These bodies are valid, so the missing store is the one thing left to fail on, for each of
    // the three kinds of change.
    for (const auto& [path, body] : std::vector<std::pair<std::string, json>>{
             {configPath, {{"scale", 1.0}}}, {pinnedPath, {{"pinned", true}}}, {wavePath, {{"enabled", true}}}}) {
        SCOPED_TRACE(path);
        const auto failure = storeless.failure("PATCH", path, body);
        EXPECT_EQ(failure.code, "app_unavailable");
        EXPECT_EQ(failure.message, "Local device state store is unavailable");
    }
    EXPECT_TRUE(storeless.data.outboxOperations().empty());
    // The read needs no store.
    EXPECT_EQ(storeless.result("GET", configPath).at("status"), 200);
}

}  // namespace
