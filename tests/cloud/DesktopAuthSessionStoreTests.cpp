/*
 * Exercises the desktop sign-in session from login or bootstrap through token refresh to logout,
 * with the cloud replaced by a script and time by a manual executor. The fixture builds each store
 * over one temporary folder that holds the defaults file, the credential files and a made-up
 * machine id, so making a second store stands for a restart. A test queues replies by kind of
 * call, runs or spawns a store operation, moves virtual time on, and then checks the requests
 * sent, the files left behind and what the store answers. Replies have to be queued before the
 * call that consumes them, and a replaced api or fileManager reaches only stores made afterwards.
 * The last tests put the real DesktopAPIClient over a scripted HTTP transport to check which
 * authorization header goes out.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/CloudJSONTesting.hpp"
#include "cloud/DesktopAPIClientFakes.hpp"
#include "cloud/DesktopAuthSessionAPI.hpp"
#include "cloud/DesktopAuthSessionMetadataStoring.hpp"
#include "cloud/DesktopAuthSessionStore.hpp"
#include "cloud/DesktopHardwareIdentity.hpp"
#include "cloud/HardwareBoundFileDesktopCredentialStore.hpp"
#include "platform/FileSystem.hpp"
#include "platform/HTTPTransport.hpp"
#include "platform/ISO8601.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/AsyncTesting.hpp"
#include "support/CapturedLog.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::failureOf;
using testing::json;
using testing::TempDirectory;
using testing::text;

// The pointer refers into the given value, so that value has to outlive it; passing a temporary
// leaves it dangling. A value that is not an object and a missing key both give null.
const std::string* stringAt(const JSONValue& value, const std::string& key) {
    const auto* object = value.object();
    if (object == nullptr) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : found->second.string();
}

// The cloud's session calls from a script, recording what was sent. A step may take virtual time, so a
// test can act while the request is on the wire.
class ScriptedSessionAPI final : public DesktopAuthSessionAPI {
public:
    // One recorded request. Fields that a kind of call does not use stay empty or default, and a
    // relayed request is recorded under the further kind "relay".
    struct Call {
        std::string kind;  // "login", "bootstrap", "refresh", "logout"
        JSONValue device;
        std::string credential;  // the bootstrap secret, refresh token or access token sent
        JSONValue input;
    };
    // One scripted outcome: the failure is thrown if it is set, otherwise the reply is returned.
    // The delay is in seconds of the executor's virtual time and comes before either of them.
    struct Step {
        JSONValue reply;
        std::exception_ptr failure;
        double delay = 0;
    };

    // Replies queue up per kind and are used in the order they were added, so a reply left over
    // from an earlier step would be handed to the next call of that kind.
    void answer(const std::string& kind, JSONValue reply, double delay = 0) {
        script_[kind].push_back(Step{std::move(reply), nullptr, delay});
    }
    template <class E>
    void fail(const std::string& kind, E error, double delay = 0) {
        // The exception is kept as an exception_ptr, which preserves its type, so the store sees
        // the same HTTPTransportError or DesktopBridgeFailure that a real call could throw.
        script_[kind].push_back(Step{JSONValue(), std::make_exception_ptr(std::move(error)), delay});
    }

    // Returns copies in the order sent. A result taken earlier therefore stays as it was when more
    // calls are recorded.
    std::vector<Call> callsOf(const std::string& kind) const {
        std::vector<Call> matching;
        for (const auto& call : calls_) {
            if (call.kind == kind) matching.push_back(call);
        }
        return matching;
    }
    std::size_t count(const std::string& kind) const { return callsOf(kind).size(); }
    std::size_t total() const { return calls_.size(); }

    async::Task<JSONValue> completeDesktopLogin(JSONValue input, JSONValue device) const override {
        // The override is no coroutine itself. It moves its arguments into the Call, which respond
        // then takes by value into its own coroutine frame, so nothing refers to parameters that
        // are gone once this returns.
        return respond(Call{"login", std::move(device), "", std::move(input)});
    }
    async::Task<JSONValue> bootstrapDeviceSession(JSONValue device, std::string deviceSecret) const override {
        return respond(Call{"bootstrap", std::move(device), std::move(deviceSecret), JSONValue()});
    }
    async::Task<JSONValue> refreshDesktopSession(std::string refreshToken, JSONValue device) const override {
        return respond(Call{"refresh", std::move(device), std::move(refreshToken), JSONValue()});
    }
    async::Task<JSONValue> logoutDesktopSession(std::string accessToken) const override {
        return respond(Call{"logout", JSONValue(), std::move(accessToken), JSONValue()});
    }
    async::Task<JSONValue> sendAPIRequest(std::string method, std::string path,
                                          std::optional<JSONValue> body) const override {
        // Method and path share the credential field, joined by a space as in "GET /x", and a
        // missing body is recorded as a default JSONValue.
        return respond(Call{"relay", JSONValue(), method + " " + path, body.value_or(JSONValue())});
    }

private:
    // The call is recorded before the script is consulted, so a request that fails, is delayed or
    // has no scripted reply still shows up in the counts.
    async::Task<JSONValue> respond(Call call) const {
        // Copied because the call is moved into the list on the next line, while its kind is still
        // needed for the lookup and the error text.
        const std::string kind = call.kind;
        calls_.push_back(std::move(call));
        auto& steps = script_[kind];
        // An unexpected request fails loudly with a type the store's own failures do not use. A
        // test that queues one refresh reply thus also notices a second refresh through this
        // error.
        if (steps.empty()) throw std::logic_error("unscripted " + kind + " call");
        // The step is taken out of the queue before the wait. Another call of the same kind that
        // starts during the delay then gets the next step, and no reference into the queue is held
        // across the suspension.
        Step step = std::move(steps.front());
        steps.pop_front();
        if (step.delay > 0) co_await async::sleepFor(step.delay);
        if (step.failure) std::rethrow_exception(step.failure);
        co_return std::move(step.reply);
    }

    // Mutable because the interface declares its calls const, while the script has to consume
    // replies and record what was sent.
    mutable std::vector<Call> calls_;
    mutable std::map<std::string, std::deque<Step>> script_;
};

// The live file system, except that removing a file fails, as on a read-only or failing disk.
class UndeletableFileManager final : public CredentialFileManager {
public:
    // This and the other operations below pass straight to the live file manager, so credentials
    // can still be read and written and a failure can come only from the removal.
    void createDirectory(const fs::path& directory) const override { live->createDirectory(directory); }
    void setPermissions(const fs::path& path, fs::perms permissions) const override {
        live->setPermissions(path, permissions);
    }
    std::optional<std::string> contentsIfExists(const fs::path& path) const override {
        return live->contentsIfExists(path);
    }
    void createExclusively(const fs::path& path, std::string_view bytes, fs::perms permissions) const override {
        live->createExclusively(path, bytes, permissions);
    }
    void replaceItem(const fs::path& target, const fs::path& replacement) const override {
        live->replaceItem(target, replacement);
    }
    bool removeItem(const fs::path& path) const override {
        // Thrown whether or not the file exists, with the error code of a read-only file system,
        // so callers meet the same exception type as from std::filesystem.
        throw fs::filesystem_error("cannot remove", path, std::make_error_code(std::errc::read_only_file_system));
    }

private:
    std::shared_ptr<const CredentialFileManager> live = CredentialFileManager::standard();
};

// Both ids have the 32 hexadecimal digits of a Linux /etc/machine-id. They only need to differ, so
// that credentials written under the first can be tried under the second.
constexpr const char* firstMachine = "4f1c2b9e8d7a41c6b3e2f1a0c9d8e7f6";
constexpr const char* secondMachine = "0a9b8c7d6e5f40312233445566778899";
// Also the expected revokedAt of a local sign-out, so it has to be written just as the store
// formats the fixture's clock: whole seconds and a closing Z.
constexpr const char* nowText = "2026-12-14T19:00:00Z";
constexpr std::string_view refreshAccount = DesktopAuthSessionStore::refreshTokenAccount;
constexpr std::string_view secretAccount = DesktopAuthSessionStore::deviceBootstrapSecretAccount;

// Holds the state that outlives a single store: the folder, the clock, the executor and the
// scripted cloud. Tests destroy or replace stores while these stay, which is how they tell what is
// persistent from what was only in memory.
class DesktopAuthSessionStoreTest : public ::testing::Test {
protected:
    TempDirectory folder;
    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<ScriptedSessionAPI> api = std::make_shared<ScriptedSessionAPI>();
    // The store reads this through a callback, so its clock stands still unless a test changes it.
    // Advancing the executor does not move it: a token with 30 s left still has 30 s after
    // advanceBy(5).
    std::chrono::system_clock::time_point now = *parseISO8601(nowText);
    std::optional<std::string> environmentToken;
    const std::string service = std::string(desktopCredentialService(DesktopPersistenceScope::production));
    std::shared_ptr<const CredentialFileManager> fileManager;  // the live one unless a test swaps it

    // Every test starts on the first machine, because credentials are bound to the machine id and
    // a refresh token cannot be kept without one.
    void SetUp() override { setMachineId(firstMachine); }

    // Writes or removes etc/machine-id below the temporary folder that machine() uses as its root,
    // so the id of the real host plays no part. The directories are created first because the very
    // first call finds none.
    void setMachineId(const std::optional<std::string>& id) {
        fs::create_directories(folder / "machine" / "etc");
        if (id) {
            writeAtomically(folder / "machine" / "etc" / "machine-id", *id + "\n");
        } else {
            // Removing a file that is not there is no error for std::filesystem::remove, so
            // clearing the id twice is harmless.
            fs::remove(folder / "machine" / "etc" / "machine-id");
        }
    }

    HardwareIdentity machine() const { return HardwareIdentity(folder / "machine"); }

    // Builds a new credential store on each call, over the same Auth folder and with the
    // fileManager of that moment. Checks made through it therefore go to the files and do not
    // depend on anything a session store holds in memory.
    std::shared_ptr<HardwareBoundFileDesktopCredentialStore> credentials() const {
        // Captured by value below, so the credential store may outlive this call.
        const HardwareIdentity identity = machine();
        return std::make_shared<HardwareBoundFileDesktopCredentialStore>(
            folder / "Auth", fileManager, [identity] { return DesktopHardwareIdentity::ioPlatformUUID(identity); });
    }

    // Opens the credential as the current machine. After setMachineId with another id this gives
    // nullopt for a file that is still on the disk.
    std::optional<std::string> storedCredential(std::string_view account) const {
        return credentials()->read(service, account);
    }

    fs::path defaultsFile() const { return folder / "defaults.json"; }

    // A store as the application builds it at launch, over fresh readers of the same folders.
    std::unique_ptr<DesktopAuthSessionStore> makeStore() {
        // Replaces the fixture's defaults with a fresh reader of the same file. An older store
        // keeps the UserDefaults object it was built with, so later checks through this member
        // look at what the newest store uses.
        defaults = std::make_shared<UserDefaults>(defaultsFile());
        DesktopAuthSessionSources sources;
        // The clock and the environment token are read through the fixture at each call, so a test
        // can change them under a living store. The captured this also means that no store may
        // outlive the fixture.
        sources.now = [this] { return now; };
        sources.environmentAccessToken = [this] { return environmentToken; };
        sources.appVersion = [] { return std::string("1.4.2"); };
        sources.osVersion = [] { return std::string("Linux 6.1.0"); };
        sources.deviceName = [] { return std::optional<std::string>("studio"); };
        const HardwareIdentity identity = machine();
        sources.hardwareBindingHash = [identity] { return DesktopHardwareIdentity::hardwareBindingHash(identity); };
        // The api pointer is taken as it is now. A test that swaps in a new ScriptedSessionAPI has
        // to do so before calling makeStore, or the store goes on talking to the old script.
        return std::make_unique<DesktopAuthSessionStore>(
            api, credentials(), std::make_shared<UserDefaultsDesktopAuthSessionMetadataStore>(defaults), service,
            executor, std::move(sources));
    }

    template <class T>
    T run(async::Task<T> task) {
        // Uses the fixture's executor, the same one the store was given, so a task run here and
        // tasks spawned earlier share one virtual timeline.
        return testing::runToCompletion(*executor, std::move(task));
    }

    // Expiry times are given relative to the fixture's clock: with 19:00:00 as now, at(61) is
    // 19:01:01 and at(-10) is 18:59:50.
    std::string at(int secondsFromNow) const { return formatISO8601(now + std::chrono::seconds(secondsFromNow)); }

    // A complete reply as login, bootstrap and refresh return it. The access token lasts an hour
    // unless told otherwise, long enough not to be refreshed, while the session part is always the
    // same, so tests tell replies apart by their tokens.
    JSONValue sessionResult(const std::string& accessToken, const std::string& refreshToken,
                            std::optional<std::string> accessExpiresAt = std::nullopt) const {
        return JSONValue(JSONValue::Object{
            {"tokens", JSONValue::Object{
                           {"accessToken", accessToken},
                           {"accessTokenExpiresAt", accessExpiresAt.value_or(at(3600))},
                           {"refreshToken", refreshToken},
                           {"refreshTokenExpiresAt", "2027-01-14T19:00:00Z"},
                       }},
            {"session", json(R"({"userId":"u-1","sessionId":"s-1","deviceId":"d-1","devicePublicId":"mac_x",)"
                             R"("platform":"macos","appVersion":"1.4.2","expiresAt":"2027-01-14T19:00:00Z"})")},
            {"accountCreated", false},
        });
    }

    // Signs in through a login completion whose access token expires at `accessExpiresAt`.
    void signIn(DesktopAuthSessionStore& store, const std::string& accessToken = "at-1",
                const std::string& refreshToken = "rt-1", std::optional<std::string> accessExpiresAt = std::nullopt) {
        // Queues its own login reply and consumes it at once. Any login reply that is already
        // waiting would be used first, so tests that need a later one add it after this call.
        api->answer("login", sessionResult(accessToken, refreshToken, std::move(accessExpiresAt)));
        run(store.completeDesktopLogin(json(R"({"code":"c-1"})")));
    }

    // Null until the first makeStore.
    std::shared_ptr<UserDefaults> defaults;
};

TEST_F(DesktopAuthSessionStoreTest, WithoutSessionTheTokenComesOnlyFromTheEnvironment) {
    // Surrounding white space is trimmed, and a token made of nothing else counts as none, not as
    // an empty token.
    const struct {
        std::optional<std::string> environment;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {" \t\n ", std::nullopt},
        {"  dev-token\n", "dev-token"},
    };
    auto store = makeStore();
    for (const auto& testCase : cases) {
        environmentToken = testCase.environment;
        EXPECT_EQ(run(store->validAccessToken()), testCase.expected);
    }
    // Neither the missing nor the present environment token led to a request, and having such a
    // token does not count as a session.
    EXPECT_EQ(api->total(), 0u);
    EXPECT_FALSE(run(store->hasActiveSession()));
}

TEST_F(DesktopAuthSessionStoreTest, LoginCompletionStoresTheSessionAndReturnsTheReplyUnchanged) {
    auto store = makeStore();
    // Starts from the signed-out state, so that the check below shows the login lifting the flag
    // and not merely finding it absent.
    defaults->set(store->signedOutKey(), "true");
    const JSONValue reply = sessionResult("at-secret-1", "rt-secret-1");
    api->answer("login", reply);

    const JSONValue result = run(store->completeDesktopLogin(json(R"({"code":"c-1","state":"st"})")));

    EXPECT_EQ(result, reply);
    // An assertion that stops the test, because the next line indexes the recorded calls.
    ASSERT_EQ(api->count("login"), 1u);
    EXPECT_EQ(text(api->callsOf("login")[0].input), R"({"code":"c-1","state":"st"})");
    EXPECT_EQ(storedCredential(refreshAccount), "rt-secret-1");
    EXPECT_FALSE(defaults->contains(store->signedOutKey()));
    EXPECT_TRUE(run(store->hasActiveSession()));
    // The access token is served from memory, without a request.
    EXPECT_EQ(run(store->validAccessToken()), "at-secret-1");
    EXPECT_EQ(api->total(), 1u);

    // User defaults hold the expiry and the session, never a token.
    const auto stored = defaults->data(store->sessionKey());
    ASSERT_TRUE(stored);
    // Compared as parsed JSON, so the order of the keys does not matter, yet an additional field
    // such as a token would still fail the comparison.
    EXPECT_EQ(nlohmann::json::parse(std::string(stored->begin(), stored->end())),
              nlohmann::json::parse(R"({"refreshTokenExpiresAt":"2027-01-14T19:00:00Z","session":{"userId":"u-1",)"
                                    R"("sessionId":"s-1","deviceId":"d-1","devicePublicId":"mac_x","platform":"macos",)"
                                    R"("appVersion":"1.4.2","expiresAt":"2027-01-14T19:00:00Z"}})"));
    // Looks at the raw file as well, which would reveal a token stored under some other key than
    // the session's.
    const std::string onDisk = readFile(defaultsFile());
    EXPECT_EQ(onDisk.find("at-secret-1"), std::string::npos);
    EXPECT_EQ(onDisk.find("rt-secret-1"), std::string::npos);
    // The credential files are searched byte for byte: the refresh token has to be in this folder
    // in some form, but not as plain text.
    for (const auto& entry : fs::directory_iterator(folder / "Auth")) {
        EXPECT_EQ(readFile(entry.path()).find("rt-secret-1"), std::string::npos) << entry.path();
    }
}

TEST_F(DesktopAuthSessionStoreTest, TheDeviceRegistrationDescribesThisMachineAndKeepsItsPublicId) {
    auto store = makeStore();
    signIn(*store);
    // The sequence of login, bootstrap, logout and login again gives three registrations to
    // compare, with a sign-out between the second and the third.
    api->answer("bootstrap", sessionResult("at-2", "rt-2"));
    run(store->bootstrapSession());
    api->answer("logout", json(R"({"revoked":true})"));
    run(store->logoutSession());
    api->answer("login", sessionResult("at-3", "rt-3"));
    run(store->completeDesktopLogin(json("{}")));

    // callsOf returns copies, so this one is kept by value; publicId points into it and is used to
    // the end of the test.
    const JSONValue first = api->callsOf("login")[0].device;
    const std::string* publicId = stringAt(first, "devicePublicId");
    ASSERT_NE(publicId, nullptr);
    // The prefix mac_ is followed by a lower-case UUID whose third group begins with 4, the mark
    // of a random version 4 UUID.
    EXPECT_TRUE(std::regex_match(*publicId, std::regex("mac_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << *publicId;
    JSONValue::Object expected{
        {"devicePublicId", *publicId},
        {"platform", "macos"},
        {"appVersion", "1.4.2"},
        {"osVersion", "Linux 6.1.0"},
        {"deviceName", "studio"},
        {"hardwareBindingHash", *DesktopHardwareIdentity::hardwareBindingHash(machine())},
        {"hardwareBindingAlgorithm", "macos-ioplatformuuid-sha256-v1"},
    };
    EXPECT_EQ(first, JSONValue(expected));
    // The same id in every registration, also after a logout and in a new process.
    EXPECT_EQ(api->callsOf("bootstrap")[0].device, first);
    EXPECT_EQ(api->callsOf("login")[1].device, first);
    // A second store over the same folder. It can know the public id only from the defaults file.
    auto restarted = makeStore();
    api->answer("login", sessionResult("at-4", "rt-4"));
    run(restarted->completeDesktopLogin(json("{}")));
    EXPECT_EQ(api->callsOf("login")[2].device, first);

    // A machine without an identity sends no binding at all (and cannot keep a refresh token either).
    setMachineId(std::nullopt);
    auto unbound = makeStore();
    api->answer("login", sessionResult("at-5", "rt-5"));
    // The login request does go out, as the recorded fourth call shows. The failure comes
    // afterwards, when the refresh token from the reply cannot be stored without a machine
    // identity.
    EXPECT_EQ(failureOf([&] { run(unbound->completeDesktopLogin(json("{}"))); }).code, "native_error");
    // Both binding fields have to go together; a registration that named an algorithm without a
    // hash would fail the comparison.
    expected.erase("hardwareBindingHash");
    expected.erase("hardwareBindingAlgorithm");
    EXPECT_EQ(api->callsOf("login")[3].device, JSONValue(expected));
}

TEST_F(DesktopAuthSessionStoreTest, AnAccessTokenNearItsExpiryIsRefreshedBeforeUse) {
    // The limit is 60 s and belongs to the refreshing side: 61 s left keeps the token, exactly 60
    // s replaces it. An expiry that cannot be parsed is treated like one that has passed, not like
    // one without end.
    const struct {
        const char* name;
        std::string expiresAt;
        bool refreshes;
    } cases[] = {
        {"61 s left", at(61), false},
        {"fractional form, 2 min left", "2026-12-14T19:02:00.250Z", false},
        {"exactly the skew left", at(60), true},
        {"30 s left", at(30), true},
        {"already expired", at(-10), true},
        {"unparsable", "tomorrow", true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new script per case resets the counts and drops a refresh reply that the previous case
        // did not use. The folder stays, so each login overwrites the credentials of the case
        // before.
        api = std::make_shared<ScriptedSessionAPI>();
        auto store = makeStore();
        signIn(*store, "at-1", "rt-1", testCase.expiresAt);
        api->answer("refresh", sessionResult("at-2", "rt-2"));

        const auto token = run(store->validAccessToken());

        EXPECT_EQ(token, testCase.refreshes ? "at-2" : "at-1");
        EXPECT_EQ(api->count("refresh"), testCase.refreshes ? 1u : 0u);
        if (testCase.refreshes) {
            // The request carries the stored refresh token, and the reply's new one takes its
            // place on disk. Keeping rt-1 would present a token the service has already exchanged.
            EXPECT_EQ(api->callsOf("refresh")[0].credential, "rt-1");
            EXPECT_EQ(storedCredential(refreshAccount), "rt-2");
        }
    }
}

TEST_F(DesktopAuthSessionStoreTest, ATokenWithoutExpiryIsNotUsed) {
    auto store = makeStore();
    // The reply has a refresh-token expiry but no access-token expiry. That is enough for a login
    // that can be renewed, yet the access token itself is not handed out, so the first request for
    // one leads to a refresh.
    api->answer("login", json(R"({"tokens":{"accessToken":"at-1","refreshToken":"rt-1",)"
                              R"("refreshTokenExpiresAt":"2027-01-01T00:00:00Z"}})"));
    run(store->completeDesktopLogin(json("{}")));
    api->answer("refresh", sessionResult("at-2", "rt-2"));
    EXPECT_EQ(run(store->validAccessToken()), "at-2");

    // Without a session or a refresh-token expiry no session is known: no refresh, and no token.
    api->answer("login", json(R"({"tokens":{"accessToken":"at-3","refreshToken":"rt-3"},"session":null})"));
    run(store->completeDesktopLogin(json("{}")));
    EXPECT_EQ(run(store->validAccessToken()), std::nullopt);
    // Still the one refresh from the first half. The second login was accepted although it left no
    // known session, and its at-3 was not handed out.
    EXPECT_EQ(api->count("refresh"), 1u);
}

TEST_F(DesktopAuthSessionStoreTest, ConcurrentCallersShareOneRefresh) {
    auto store = makeStore();
    // With 30 s left the token is inside the 60 s limit, so the first request for a token has to
    // refresh.
    signIn(*store, "at-1", "rt-1", at(30));
    // Only one reply is queued. A second refresh would meet an empty script and fail its caller,
    // besides raising the count.
    api->answer("refresh", sessionResult("at-2", "rt-2"), 5);

    std::vector<async::TaskHandle<std::optional<std::string>>> callers;
    for (int i = 0; i < 3; ++i) callers.push_back(async::spawn(*executor, store->validAccessToken()));
    // Lets all three callers run until they wait, without moving the clock, so the request is sent
    // and its 5 s delay is still pending.
    executor->runUntilIdle();
    EXPECT_EQ(api->count("refresh"), 1u);
    EXPECT_FALSE(callers[0].isDone());
    // The actor is free while the refresh is on the wire.
    EXPECT_TRUE(run(store->hasActiveSession()));

    executor->advanceBy(5);
    for (const auto& caller : callers) {
        ASSERT_TRUE(caller.isDone());
        EXPECT_EQ(caller.result(), "at-2");
    }
    // Checked again after the reply, since a caller that woke up and decided anew could have sent
    // another request only now.
    EXPECT_EQ(api->count("refresh"), 1u);
    EXPECT_EQ(storedCredential(refreshAccount), "rt-2");
    // The refreshed token is now the one in memory.
    EXPECT_EQ(run(store->validAccessToken()), "at-2");
    EXPECT_EQ(api->count("refresh"), 1u);
}

TEST_F(DesktopAuthSessionStoreTest, ARefreshWhoseCallerGaveUpIsStillSaved) {
    // The service has rotated the refresh token by the time it answers: dropping the reply would lose the
    // session.
    auto store = makeStore();
    signIn(*store, "at-1", "rt-1", at(30));
    api->answer("refresh", sessionResult("at-2", "rt-2"), 5);

    auto caller = async::spawn(*executor, store->validAccessToken());
    executor->runUntilIdle();
    // Cancels the one caller that started the refresh. The refresh must not be cancelled with it,
    // because rt-1 may already be worthless and rt-2 exists only in the pending reply.
    caller.cancel();
    executor->advanceBy(5);

    // The caller is told of its cancellation although the refresh went through; the new token is
    // there for the next call.
    EXPECT_THROW(caller.result(), async::TaskCancelled);
    EXPECT_EQ(storedCredential(refreshAccount), "rt-2");
    EXPECT_EQ(run(store->validAccessToken()), "at-2");
    EXPECT_EQ(api->count("refresh"), 1u);
}

TEST_F(DesktopAuthSessionStoreTest, AnInvalidRefreshReplyFailsEveryCallerAndChangesNothing) {
    auto store = makeStore();
    signIn(*store, "at-1", "rt-1", at(30));
    // The reply has an access token but no refresh token, which makes it invalid as a whole, so
    // the usable-looking at-unsaved must not reach anyone.
    api->answer("refresh", json(R"({"tokens":{"accessToken":"at-unsaved"}})"), 5);

    auto first = async::spawn(*executor, store->validAccessToken());
    // Joins the refresh started by the first caller, so that the failure is checked for a waiting
    // caller too and not just for the one that sent the request.
    auto joined = async::spawn(*executor, store->validAccessToken());
    executor->runUntilIdle();
    executor->advanceBy(5);

    // Nothing was saved, so nobody receives the reply's token.
    for (const auto* caller : {&first, &joined}) {
        const auto failure = failureOf([&] { caller->result(); });
        EXPECT_EQ(failure.code, "invalid_response");
        EXPECT_EQ(failure.message, "Desktop auth session response is invalid");
    }
    EXPECT_EQ(api->count("refresh"), 1u);
    // The old refresh token and the session remain, which is what lets the next call try again.
    EXPECT_EQ(storedCredential(refreshAccount), "rt-1");
    EXPECT_TRUE(run(store->hasActiveSession()));

    // The next call starts a new refresh.
    api->answer("refresh", sessionResult("at-2", "rt-2"));
    // Also shows that the failed refresh is no longer remembered as the one in progress; otherwise
    // this call would get the old failure again.
    EXPECT_EQ(run(store->validAccessToken()), "at-2");
    EXPECT_EQ(api->count("refresh"), 2u);
}

TEST_F(DesktopAuthSessionStoreTest, AFailedRefreshIsPassedOnAndKeepsTheSession) {
    auto store = makeStore();
    signIn(*store, "at-1", "rt-1", at(30));
    api->fail("refresh", HTTPTransportError(HTTPTransportError::notConnectedToInternet, "offline"));

    // The transport error arrives with its own type, so a caller can tell being offline from being
    // signed out. An unreachable service says nothing about the session, which therefore stays.
    EXPECT_THROW(run(store->validAccessToken()), HTTPTransportError);
    EXPECT_EQ(storedCredential(refreshAccount), "rt-1");
    EXPECT_TRUE(run(store->hasActiveSession()));
}

TEST_F(DesktopAuthSessionStoreTest, AClearDuringARefreshIsNotUndoneByIt) {
    auto store = makeStore();
    signIn(*store, "at-1", "rt-1", at(30));
    api->answer("refresh", sessionResult("at-2", "rt-2"), 5);

    CapturedLog log;
    auto caller = async::spawn(*executor, store->validAccessToken());
    executor->runUntilIdle();
    // The clear finishes while the refresh still waits. When the reply comes 5 s later, the store
    // has to notice that its session is gone and leave rt-2 unsaved.
    run(store->clear());
    executor->advanceBy(5);
    // The shortened text t-2 is part of both at-2 and rt-2, so one search covers both tokens of
    // the discarded reply.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("t-2"), std::string::npos) << line;

    ASSERT_TRUE(caller.isDone());
    // The caller gets no token instead of a failure, just as if it had asked after the clear.
    EXPECT_EQ(caller.result(), std::nullopt);
    EXPECT_EQ(storedCredential(refreshAccount), std::nullopt);
    EXPECT_FALSE(defaults->contains(store->sessionKey()));
    EXPECT_EQ(defaults->string(store->signedOutKey()), "true");
    EXPECT_FALSE(run(store->hasActiveSession()));
    EXPECT_EQ(run(store->validAccessToken()), std::nullopt);
    EXPECT_EQ(api->count("refresh"), 1u);
}

TEST_F(DesktopAuthSessionStoreTest, ALoginDuringARefreshIsNotOverwrittenByIt) {
    auto store = makeStore();
    signIn(*store, "at-1", "rt-1", at(30));
    api->answer("refresh", sessionResult("at-old", "rt-old"), 5);

    auto caller = async::spawn(*executor, store->validAccessToken());
    executor->runUntilIdle();
    // A whole login runs during the refresh's delay. The late refresh reply belongs to the earlier
    // session and would otherwise replace the newer tokens.
    signIn(*store, "at-new", "rt-new");
    executor->advanceBy(5);

    // The waiting caller receives neither at-old nor at-new. It asked on behalf of a session that
    // has been replaced, and a new call gets the new token.
    EXPECT_EQ(caller.result(), std::nullopt);
    EXPECT_EQ(storedCredential(refreshAccount), "rt-new");
    EXPECT_EQ(run(store->validAccessToken()), "at-new");
}

// A sign-out while a sign-in is on the wire wins: the device stays signed out, the caller learns the sign-in
// was not kept, and the session the service made for it is revoked. Login completion and bootstrap alike.
TEST_F(DesktopAuthSessionStoreTest, ASignOutDuringASignInLeavesTheDeviceSignedOut) {
    for (const std::string kind : {"login", "bootstrap"}) {
        SCOPED_TRACE(kind);
        api = std::make_shared<ScriptedSessionAPI>();
        auto store = makeStore();
        signIn(*store, "at-1", "rt-1");
        // Queued after signIn, because for the login kind both replies share one queue and signIn
        // would have taken this one.
        api->answer(kind, sessionResult("at-late", "rt-late"), 5);
        // Two logout replies are needed: the first answers the user's own sign-out with at-1, the
        // second the revocation of the session that arrives too late.
        api->answer("logout", json(R"({"sessionId":"s-1","revoked":true})"));
        api->answer("logout", json(R"({"sessionId":"s-2","revoked":true})"));

        CapturedLog log;
        auto signingIn = kind == "login" ? async::spawn(*executor, store->completeDesktopLogin(json(R"({"code":"c-2"})")))
                                         : async::spawn(*executor, store->bootstrapSession());
        executor->runUntilIdle();
        // Runs to its end while the sign-in is still waiting, so the sign-out is complete before
        // at-late is known.
        run(store->logoutSession());
        executor->advanceBy(5);

        ASSERT_TRUE(signingIn.isDone());
        // A plain try block, so that returning normally is reported as a failure of its own. An
        // exception of another type is not caught and fails the test as well.
        try {
            signingIn.result();
            ADD_FAILURE() << "the sign-in was reported as kept";
        } catch (const DesktopBridgeFailure& failure) {
            EXPECT_EQ(failure.code, "session_revoked");
        }
        EXPECT_EQ(storedCredential(refreshAccount), std::nullopt);
        EXPECT_FALSE(defaults->contains(store->sessionKey()));
        EXPECT_EQ(defaults->string(store->signedOutKey()), "true");
        EXPECT_FALSE(run(store->hasActiveSession()));
        EXPECT_EQ(run(store->validAccessToken()), std::nullopt);
        const auto logouts = api->callsOf("logout");
        // Stops the test if a revocation is missing, because both entries are indexed next.
        ASSERT_EQ(logouts.size(), 2u);
        EXPECT_EQ(logouts[0].credential, "at-1");
        EXPECT_EQ(logouts[1].credential, "at-late") << "the late session is revoked, not left behind";
        for (const auto& line : log.lines()) EXPECT_EQ(line.find("at-late"), std::string::npos) << line;
    }
}

TEST_F(DesktopAuthSessionStoreTest, AfterARestartOnlyTheRefreshTokenBringsBackAccess) {
    {
        // The inner block destroys the first store, and with it the access token it held in
        // memory.
        auto store = makeStore();
        signIn(*store, "at-1", "rt-1");
    }
    // Even an access token written into the stored metadata by someone else is not taken.
    auto stored = defaults->data(service + ".session");
    ASSERT_TRUE(stored);
    auto document = nlohmann::json::parse(std::string(stored->begin(), stored->end()));
    // The planted token is given an hour of validity, so an expiry check alone would let it
    // through. Only ignoring the stored field leads to the refresh expected below.
    document["accessToken"] = "at-planted";
    document["accessTokenExpiresAt"] = at(3600);
    const std::string planted = document.dump();
    defaults->setData(service + ".session",
                      std::span(reinterpret_cast<const std::uint8_t*>(planted.data()), planted.size()));

    auto restarted = makeStore();
    EXPECT_TRUE(run(restarted->hasActiveSession()));
    api->answer("refresh", sessionResult("at-2", "rt-2"));
    EXPECT_EQ(run(restarted->validAccessToken()), "at-2");
    ASSERT_EQ(api->count("refresh"), 1u);
    // The refresh token comes from the credential files, which together with the defaults are all
    // that the new store has to go by.
    EXPECT_EQ(api->callsOf("refresh")[0].credential, "rt-1");
}

TEST_F(DesktopAuthSessionStoreTest, CredentialsDoNotOpenOnAnotherMachine) {
    std::optional<std::string> secret;
    {
        auto store = makeStore();
        signIn(*store, "at-1", "rt-1");
        api->answer("bootstrap", sessionResult("at-2", "rt-2"));
        run(store->bootstrapSession());
        // Read while the machine id is still the first one; afterwards this file can no longer be
        // opened.
        secret = storedCredential(secretAccount);
    }
    // Changes the id but leaves the defaults and the credential files in place, as when a home
    // folder is copied to another computer.
    setMachineId(secondMachine);
    auto moved = makeStore();

    // The metadata came along, but the refresh token does not open: no refresh is even tried.
    EXPECT_TRUE(run(moved->hasActiveSession()));
    EXPECT_EQ(run(moved->validAccessToken()), std::nullopt);
    // No reply was queued either, so an attempted refresh would have surfaced as an exception two
    // lines earlier.
    EXPECT_EQ(api->count("refresh"), 0u);
    EXPECT_EQ(storedCredential(refreshAccount), std::nullopt);

    // A new bootstrap secret is made for this machine.
    api->answer("bootstrap", sessionResult("at-3", "rt-3"));
    run(moved->bootstrapSession());
    // Index 1 is the bootstrap after the move. Sending a different secret there means that the
    // copied folder does not let the new machine pass as the old device.
    EXPECT_NE(api->callsOf("bootstrap")[1].credential, *secret);
    EXPECT_EQ(storedCredential(secretAccount), api->callsOf("bootstrap")[1].credential);
}

// A refresh token file cut short (a full disk, a crash of the file system) can never renew its session. The next
// start keeps the damaged file aside and signs the device out, so the control panel shows it signed out and no
// call goes out as if the session were still there.
TEST_F(DesktopAuthSessionStoreTest, ARefreshTokenThatNoLongerDecodesSignsTheDeviceOutAtTheNextStart) {
    {
        auto store = makeStore();
        signIn(*store, "at-secret-1", "rt-secret-1");
    }
    // Asks the credential store for the file's location, so the test does not depend on how file
    // names are formed.
    const auto file = credentials()->credentialURL(service, refreshAccount);
    const std::string sealed = readFile(file);
    // Drops the last 20 bytes and keeps the rest. The file exists and begins normally, which sets
    // this case apart from a missing credential.
    const std::string cut = sealed.substr(0, sealed.size() - 20);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << cut;

    // In place before the store is made, because the damage may be reported as early as its
    // construction.
    const CapturedLog log;
    auto restarted = makeStore();
    EXPECT_FALSE(run(restarted->hasActiveSession()));
    EXPECT_EQ(defaults->string(restarted->signedOutKey()), "true");
    EXPECT_FALSE(defaults->contains(restarted->sessionKey()));
    fs::path aside = file;
    // Appends to the file name without adding a path separator, so the copy lies next to the
    // original with .corrupt behind its full name.
    aside += ".corrupt";
    // The damaged bytes are kept unchanged and readable by the owner alone, and the original name
    // is free again for the next sign-in.
    EXPECT_EQ(readFile(aside), cut);
    EXPECT_EQ(fs::status(aside).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(log.contains(file.filename().string()));
    // The log may name the file but not quote it. The word secret is part of both tokens of this
    // test, and the first 12 bytes of the damaged file stand for its contents.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find(cut.substr(0, 12)), std::string::npos) << line;
    }

    // The cloud client asks the session for a token: none comes, and no refresh is tried.
    auto transport = std::make_shared<testing::ScriptedHTTPTransport>();
    // Two refusals are queued so that a second attempt by the client would be answered as well.
    // How many requests it makes is left open; each one has to go out without an authorization
    // header.
    transport->replyError("invalid_access_token").replyError("invalid_access_token");
    const DesktopAPIClient client("https://api.example.test", transport, nullptr, nullptr, 5.0,
                                  DesktopAPIBackendMode::productionBackend, restarted->accessTokenProvider(),
                                  restarted->accessTokenInvalidator());
    EXPECT_EQ(failureOf([&] { run(client.apiRequest("GET", "/api/v1/desktop/pet-library")); }).code,
              "invalid_access_token");
    for (const auto& request : transport->requests) {
        EXPECT_EQ(testing::headerOf(request, "Authorization"), "<none>");
    }
    EXPECT_EQ(api->count("refresh"), 0u);
    EXPECT_FALSE(run(restarted->hasActiveSession()));

    // Signing in again works as from any sign-out.
    signIn(*restarted, "at-2", "rt-2");
    EXPECT_TRUE(run(restarted->hasActiveSession()));
    EXPECT_EQ(storedCredential(refreshAccount), "rt-2");
    // The new sign-in writes its token under the regular name and leaves the copy set aside alone.
    EXPECT_EQ(readFile(aside), cut);
}

// The same damage found in the middle of a run, when the access token is due for its refresh.
TEST_F(DesktopAuthSessionStoreTest, ARefreshTokenThatNoLongerDecodesSignsTheDeviceOutWhenNextNeeded) {
    auto store = makeStore();
    // Only 30 s are left, so the next request for a token has to read the refresh token from disk.
    // With a longer-lived access token the damage would go unnoticed for now.
    signIn(*store, "at-1", "rt-1", at(30));
    const auto file = credentials()->credentialURL(service, refreshAccount);
    // Overwrites the file with JSON that breaks off after its first field, while the store still
    // holds a working session in memory.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "{\"version\":3,";

    // The caller sees no token and no failure. The session is given up on the spot, without
    // waiting for a restart.
    EXPECT_EQ(run(store->validAccessToken()), std::nullopt);
    EXPECT_EQ(api->count("refresh"), 0u);
    EXPECT_FALSE(run(store->hasActiveSession()));
    EXPECT_EQ(defaults->string(store->signedOutKey()), "true");
}

TEST_F(DesktopAuthSessionStoreTest, BootstrapKeepsOneSecretPerDeviceAndReturnsOnlyTheSessionPart) {
    auto store = makeStore();
    defaults->set(store->signedOutKey(), "true");
    JSONValue reply = sessionResult("at-1", "rt-1");
    api->answer("bootstrap", reply);

    const JSONValue result = run(store->bootstrapSession());

    // The two tokens of the reply are left out of the result, unlike with completeDesktopLogin,
    // which returns the reply unchanged.
    EXPECT_EQ(result, JSONValue(JSONValue::Object{{"session", reply.object()->at("session")}, {"accountCreated", false}}));
    const std::string secret = api->callsOf("bootstrap")[0].credential;
    // Four characters of prefix and 64 from an alphabet that needs no escaping in a URL make 68 in
    // all.
    EXPECT_TRUE(std::regex_match(secret, std::regex("plv_[A-Za-z0-9_-]{64}"))) << secret;
    EXPECT_EQ(storedCredential(secretAccount), secret);
    EXPECT_EQ(storedCredential(refreshAccount), "rt-1");
    EXPECT_FALSE(defaults->contains(store->signedOutKey()));
    // The secret belongs in the credential store; the defaults file must not contain it.
    EXPECT_EQ(readFile(defaultsFile()).find(secret), std::string::npos);

    // Reused on every call, and it survives a logout.
    api->answer("logout", json(R"({"revoked":true})"));
    run(store->logoutSession());
    // A reply with nothing but a refresh token is accepted here. The missing session appears in
    // the result as an explicit null, so both keys are present either way.
    api->answer("bootstrap", json(R"({"tokens":{"refreshToken":"rt-2"},"accountCreated":true})"));
    EXPECT_EQ(run(store->bootstrapSession()), json(R"({"session":null,"accountCreated":true})"));
    // The logout removed the refresh token but not this secret, which identifies the device and
    // not the session.
    EXPECT_EQ(api->callsOf("bootstrap")[1].credential, secret);
}

TEST_F(DesktopAuthSessionStoreTest, ABlankStoredSecretIsReplaced) {
    // Written before the store exists. A secret of white space opens without error, so it has to
    // be recognised as blank after reading and must not be sent.
    credentials()->write(" \n\t", service, secretAccount);
    auto store = makeStore();
    api->answer("bootstrap", sessionResult("at-1", "rt-1"));
    run(store->bootstrapSession());
    const std::string sent = api->callsOf("bootstrap")[0].credential;
    EXPECT_EQ(sent.size(), 68u);
    // The replacement is saved too, so that the next bootstrap presents the same secret.
    EXPECT_EQ(storedCredential(secretAccount), sent);
}

TEST_F(DesktopAuthSessionStoreTest, AnInvalidSessionResultFailsTheLoginAndChangesNothing) {
    auto store = makeStore();
    defaults->set(store->signedOutKey(), "true");
    // In turn: no tokens at all, a refresh token that is a number, an array and null in place of
    // the object. Each has to be refused before anything is written.
    for (const char* reply : {R"({"session":{}})", R"({"tokens":{"refreshToken":7}})", R"([1])", "null"}) {
        SCOPED_TRACE(reply);
        api->answer("login", json(reply));
        const auto failure = failureOf([&] { run(store->completeDesktopLogin(json("{}"))); });
        EXPECT_EQ(failure.code, "invalid_response");
        EXPECT_EQ(storedCredential(refreshAccount), std::nullopt);
        EXPECT_FALSE(defaults->contains(store->sessionKey()));
        // The signed-out flag is still set, so a failed login does not lift it on the way.
        EXPECT_EQ(defaults->string(store->signedOutKey()), "true");
    }
}

TEST_F(DesktopAuthSessionStoreTest, LogoutRevokesWithTheCurrentTokenAndSignsOut) {
    auto store = makeStore();
    signIn(*store, "at-1", "rt-1");
    api->answer("logout", json(R"({"sessionId":"s-1","revoked":true,"revokedAt":"2026-12-14T19:00:00Z"})"));

    const JSONValue result = run(store->logoutSession());

    // The service's answer is passed on as it came, including its own revokedAt.
    EXPECT_EQ(result, json(R"({"sessionId":"s-1","revoked":true,"revokedAt":"2026-12-14T19:00:00Z"})"));
    ASSERT_EQ(api->count("logout"), 1u);
    // The token is still usable, so it is sent as it is; no refresh reply is queued.
    EXPECT_EQ(api->callsOf("logout")[0].credential, "at-1");
    EXPECT_EQ(storedCredential(refreshAccount), std::nullopt);
    EXPECT_FALSE(defaults->contains(store->sessionKey()));
    EXPECT_EQ(defaults->string(store->signedOutKey()), "true");
    EXPECT_FALSE(run(store->hasActiveSession()));

    // A new login lifts the flag.
    signIn(*store, "at-2", "rt-2");
    EXPECT_FALSE(defaults->contains(store->signedOutKey()));
    EXPECT_TRUE(run(store->hasActiveSession()));
}

TEST_F(DesktopAuthSessionStoreTest, LogoutSucceedsLocallyWhenTheServiceCannotRevoke) {
    // Each case scripts another way for the revocation to fail: at once without a network, by a
    // refusal from the service, and after 5 s of waiting. The outcome for the user has to be the
    // same in all three.
    const struct {
        const char* name;
        std::function<void(ScriptedSessionAPI&)> script;
    } cases[] = {
        {"offline", [](ScriptedSessionAPI& a) {
             a.fail("logout", HTTPTransportError(HTTPTransportError::notConnectedToInternet, "offline"));
         }},
        {"refused", [](ScriptedSessionAPI& a) {
             a.fail("logout", DesktopBridgeFailure("session_revoked", "Session was revoked"));
         }},
        {"timed out", [](ScriptedSessionAPI& a) {
             a.fail("logout", HTTPTransportError(HTTPTransportError::timedOut, "timed out"), 5);
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        api = std::make_shared<ScriptedSessionAPI>();
        auto store = makeStore();
        signIn(*store, "at-secret", "rt-secret");
        testCase.script(*api);
        CapturedLog log;

        auto logout = async::spawn(*executor, store->logoutSession());
        executor->runUntilIdle();
        // Signed out at once, before the service has answered.
        EXPECT_FALSE(run(store->hasActiveSession()));
        EXPECT_EQ(storedCredential(refreshAccount), std::nullopt);
        executor->advanceBy(5);

        ASSERT_TRUE(logout.isDone());
        // This result is made up locally: the id comes from the session that was stored, revoked
        // is false because the service did not confirm it, and the time is the fixture's clock.
        EXPECT_EQ(logout.result(), JSONValue(JSONValue::Object{
                                       {"sessionId", "s-1"}, {"revoked", false}, {"revokedAt", nowText}}));
        EXPECT_EQ(defaults->string(store->signedOutKey()), "true");
        EXPECT_EQ(run(store->validAccessToken()), std::nullopt);
        EXPECT_TRUE(log.contains("Plovtern desktop session signed out locally"));
        // The tokens contain recognisable words so that a log line quoting either of them is
        // found, for instance one that describes the failed request.
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.find("at-secret"), std::string::npos) << line;
            EXPECT_EQ(line.find("rt-secret"), std::string::npos) << line;
        }
    }
}

TEST_F(DesktopAuthSessionStoreTest, LogoutAfterARestartRefreshesOnlyToRevoke) {
    {
        auto store = makeStore();
        signIn(*store, "at-1", "rt-1");
    }
    auto restarted = makeStore();
    // The new store has only the refresh token, while a logout request needs an access token. It
    // therefore exchanges rt-1 for at-2 first and revokes with that.
    api->answer("refresh", sessionResult("at-2", "rt-2"));
    api->answer("logout", json(R"({"revoked":true})"));

    EXPECT_EQ(run(restarted->logoutSession()), json(R"({"revoked":true})"));
    EXPECT_EQ(api->callsOf("refresh")[0].credential, "rt-1");
    EXPECT_EQ(api->callsOf("logout")[0].credential, "at-2");
    // The tokens the revocation needed are not kept.
    EXPECT_EQ(storedCredential(refreshAccount), std::nullopt);
    EXPECT_FALSE(run(restarted->hasActiveSession()));

    // Offline, the same logout still signs out.
    auto again = makeStore();
    signIn(*again, "at-3", "rt-3");
    // Made after the sign-in and without at-3 in memory, so that its logout also depends on a
    // refresh, which fails this time.
    auto offline = makeStore();
    api->fail("refresh", HTTPTransportError(HTTPTransportError::cannotConnectToHost, "refused"));
    const JSONValue result = run(offline->logoutSession());
    // The id is checked for null first, so a result without one gives a failed comparison instead
    // of a null access.
    EXPECT_EQ(stringAt(result, "sessionId") ? *stringAt(result, "sessionId") : "", "s-1");
    // Unchanged from the first half: without an access token there is nothing to send a revocation
    // with.
    EXPECT_EQ(api->count("logout"), 1u);
    EXPECT_FALSE(run(offline->hasActiveSession()));
    EXPECT_EQ(storedCredential(refreshAccount), std::nullopt);
}

TEST_F(DesktopAuthSessionStoreTest, LogoutDuringARefreshRevokesWithItsTokenAndStoresNothing) {
    auto store = makeStore();
    signIn(*store, "at-1", "rt-1", at(30));
    api->answer("refresh", sessionResult("at-2", "rt-2"), 5);
    api->answer("logout", json(R"({"revoked":true})"));

    auto caller = async::spawn(*executor, store->validAccessToken());
    executor->runUntilIdle();
    // Starts while the refresh is on the wire. It has to wait for that reply, because rt-1 is
    // already in use and at-2 is the token the service will know.
    auto logout = async::spawn(*executor, store->logoutSession());
    executor->runUntilIdle();
    // The device counts as signed out as soon as the logout has begun, before the refresh has been
    // answered.
    EXPECT_FALSE(run(store->hasActiveSession()));
    executor->advanceBy(5);

    EXPECT_EQ(logout.result(), json(R"({"revoked":true})"));
    // The logout joined the running refresh and did not start its own with the same refresh token.
    EXPECT_EQ(api->count("refresh"), 1u);
    EXPECT_EQ(api->callsOf("logout")[0].credential, "at-2");
    // The caller that started the refresh gets nothing, although its reply was good and served the
    // logout.
    EXPECT_EQ(caller.result(), std::nullopt);
    EXPECT_EQ(storedCredential(refreshAccount), std::nullopt);
    EXPECT_FALSE(run(store->hasActiveSession()));
}

TEST_F(DesktopAuthSessionStoreTest, LogoutWithoutAnyTokenSendsNothing) {
    auto store = makeStore();
    const JSONValue result = run(store->logoutSession());
    // With no stored session to name, the id is given as the word unknown. The logout still
    // succeeds and still sets the signed-out flag.
    EXPECT_EQ(result, JSONValue(JSONValue::Object{{"sessionId", "unknown"}, {"revoked", false}, {"revokedAt", nowText}}));
    EXPECT_EQ(api->total(), 0u);
    EXPECT_EQ(defaults->string(store->signedOutKey()), "true");
}

TEST_F(DesktopAuthSessionStoreTest, ALogoutThatCannotDeleteTheRefreshTokenKeepsTheSession) {
    auto store = makeStore();
    signIn(*store, "at-1", "rt-1");
    // Takes effect only for credential stores built from here on, which is why the test makes a
    // second session store. The first one wrote rt-1 with the working file manager.
    fileManager = std::make_shared<UndeletableFileManager>();
    auto stuck = makeStore();

    // The deletion comes before any request. No refresh or logout reply is queued, so contacting
    // the service first would fail with another exception type.
    EXPECT_THROW(run(stuck->logoutSession()), fs::filesystem_error);
    EXPECT_THROW(run(stuck->clear()), fs::filesystem_error);
    EXPECT_EQ(api->count("logout"), 0u);
    EXPECT_TRUE(run(stuck->hasActiveSession()));
    EXPECT_TRUE(defaults->contains(stuck->sessionKey()));
    // Showing the device as signed out with a working refresh token still on disk would be
    // misleading, so neither the flag nor the stored session changes.
    EXPECT_FALSE(defaults->contains(stuck->signedOutKey()));
}

TEST_F(DesktopAuthSessionStoreTest, StoredMetadataThatDoesNotDecodeMeansNoSession) {
    const std::string session =
        R"({"userId":"u","sessionId":"s","deviceId":"d","devicePublicId":"p","platform":"macos","appVersion":"1",)"
        R"("expiresAt":"e"})";
    // The record is taken whole or not at all: one field of the wrong type, or a session that
    // lacks some of its fields, discards the others as well. A null counts as absent, so the fifth
    // case keeps its refresh-token expiry.
    const struct {
        std::string stored;
        bool hasSession;
        std::optional<std::string> refreshTokenExpiresAt;
    } cases[] = {
        {"not json", false, std::nullopt},
        {"[]", false, std::nullopt},
        {R"({"refreshTokenExpiresAt":5})", false, std::nullopt},
        {R"({"refreshTokenExpiresAt":"r","session":{"userId":"u"}})", false, std::nullopt},
        {R"({"refreshTokenExpiresAt":"r","session":null,"accessToken":null})", false, "r"},
        {R"({"session":)" + session + R"(,"accessToken":"a","accessTokenExpiresAt":"x"})", true, std::nullopt},
        {R"({"refreshTokenExpiresAt":"r","accessToken":7,"session":)" + session + "}", false, std::nullopt},
    };
    auto metadata = std::make_shared<UserDefaultsDesktopAuthSessionMetadataStore>(
        std::make_shared<UserDefaults>(defaultsFile()));
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.stored);
        metadata->setData("k", testCase.stored);
        // Static and given its key, so the decoding is tested without building a store around it.
        const auto decoded = DesktopAuthSessionStore::readPersistedSession(*metadata, "k");
        EXPECT_EQ(decoded.session.has_value(), testCase.hasSession);
        EXPECT_EQ(decoded.refreshTokenExpiresAt, testCase.refreshTokenExpiresAt);
        // Stays empty even for the sixth case, whose stored record has both access-token fields in
        // the right type.
        EXPECT_EQ(decoded.accessToken, std::nullopt);
        EXPECT_EQ(decoded.accessTokenExpiresAt, std::nullopt);
    }
}

TEST_F(DesktopAuthSessionStoreTest, TheKeysAndCredentialsAreSeparatePerScope) {
    const std::string production(desktopCredentialService(DesktopPersistenceScope::production));
    const std::string development(desktopCredentialService(DesktopPersistenceScope::development));
    // The keys below are built from these names, so a changed name would leave existing settings
    // and credentials unfound.
    EXPECT_EQ(production.size(), 35u);
    EXPECT_EQ(development.size(), 34u);

    auto store = makeStore();
    EXPECT_EQ(store->devicePublicIdKey(), production + ".devicePublicId");
    EXPECT_EQ(store->sessionKey(), production + ".session");
    EXPECT_EQ(store->signedOutKey(), production + ".signedOut");
    signIn(*store);
    // Reads the same folder under the other service name; the account name is the same, so the
    // service alone keeps the two apart.
    EXPECT_EQ(credentials()->read(development, refreshAccount), std::nullopt);
}

TEST(DesktopAuthSessionSourcesTest, OnlyADevelopmentSessionTakesTheEnvironmentToken) {
    ::setenv("YARRIN_DESKTOP_ACCESS_TOKEN", "env-token", 1);
    // Both are created while the variable is set, so the different answers come from the scope and
    // not from the moment of creation.
    const auto production = DesktopAuthSessionSources::live(DesktopPersistenceScope::production);
    const auto development = DesktopAuthSessionSources::live(DesktopPersistenceScope::development);
    EXPECT_EQ(production.environmentAccessToken(), std::nullopt);
    EXPECT_EQ(development.environmentAccessToken(), "env-token");
    ::unsetenv("YARRIN_DESKTOP_ACCESS_TOKEN");
    // The same object answers differently after the variable is gone, so the environment is read
    // at each call and not once at creation.
    EXPECT_EQ(development.environmentAccessToken(), std::nullopt);
    EXPECT_FALSE(development.osVersion().empty());
    EXPECT_FALSE(development.appVersion().empty());
}

// The session wired into a real client, as the application does it.
TEST_F(DesktopAuthSessionStoreTest, TheClientAsksTheSessionForTokensAndClearsItWhenRefused) {
    auto store = makeStore();
    signIn(*store, "at-1", "rt-1");
    auto transport = std::make_shared<testing::ScriptedHTTPTransport>();
    // The first request is refused and the second answered, which lets the client get through only
    // if it tries again after the refusal.
    transport->replyError("invalid_access_token").replyOK(R"({"pets":[]})");
    const DesktopAPIClient client("https://api.example.test", transport, nullptr, nullptr, 5.0,
                                  DesktopAPIBackendMode::productionBackend, store->accessTokenProvider(),
                                  store->accessTokenInvalidator());

    EXPECT_EQ(run(client.apiRequest("GET", "/api/v1/desktop/pet-library")), json(R"({"pets":[]})"));

    ASSERT_EQ(transport->requests.size(), 2u);
    // The first attempt carries the session's token. Its refusal makes the client call the
    // invalidator, which clears the store, so the second attempt finds no token and goes out
    // without one.
    EXPECT_EQ(testing::headerOf(transport->requests[0], "Authorization"), "Bearer at-1");
    EXPECT_EQ(testing::headerOf(transport->requests[1], "Authorization"), "<none>");
    EXPECT_FALSE(run(store->hasActiveSession()));
    EXPECT_EQ(storedCredential(refreshAccount), std::nullopt);

    // Once the store is gone the client gets no token and has nothing to clear.
    const auto provider = store->accessTokenProvider();
    const auto invalidator = store->accessTokenInvalidator();
    // Both callables were taken from the store before and are used after its destruction, so they
    // must neither refer to it blindly nor keep it alive.
    store.reset();
    EXPECT_EQ(run(provider()), std::nullopt);
    run(invalidator());
}

TEST(DesktopAPIClientAuthSessionAPITest, LogoutSendsTheGivenTokenOnceWithoutBody) {
    auto transport = std::make_shared<testing::ScriptedHTTPTransport>();
    transport->replyOK(R"({"revoked":true})").replyError("invalid_access_token");
    // The provider always offers a token of its own, so the headers below show whether it was
    // consulted. Its inner coroutine lambda captures nothing and may therefore be a temporary.
    const DesktopAPIClientAuthSessionAPI sessionAPI(DesktopAPIClient(
        "https://api.example.test", transport, nullptr, nullptr, 5.0, DesktopAPIBackendMode::productionBackend,
        [] { return []() -> async::Task<std::optional<std::string>> { co_return "provider-token"; }(); }));

    EXPECT_EQ(testing::run(sessionAPI.logoutDesktopSession("at-1")), json(R"({"revoked":true})"));
    const auto failure = failureOf([&] { testing::run(sessionAPI.logoutDesktopSession("at-2")); });
    EXPECT_EQ(failure.code, "invalid_access_token");

    // Two calls and two requests: the refused logout was not repeated without a token, as the
    // client does for an ordinary request.
    ASSERT_EQ(transport->requests.size(), 2u);
    const HTTPRequest& sent = transport->requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, "https://api.example.test/api/v1/desktop/auth/logout");
    EXPECT_EQ(testing::headerOf(sent, "Authorization"), "Bearer at-1");
    EXPECT_EQ(sent.body, std::nullopt);
    EXPECT_EQ(testing::headerOf(transport->requests[1], "Authorization"), "Bearer at-2");
}

TEST(DesktopAPIClientAuthSessionAPITest, UnauthenticatedRequestsCarryNoTokenEvenWhenTheProviderHasOne) {
    auto transport = std::make_shared<testing::ScriptedHTTPTransport>();
    // The second reply is a refusal, to check that it reaches the caller after a single attempt.
    transport->replyOK(R"({"providers":["email"]})").replyError("rate_limited");
    const DesktopAPIClientAuthSessionAPI sessionAPI(DesktopAPIClient(
        "https://api.example.test", transport, nullptr, nullptr, 5.0, DesktopAPIBackendMode::productionBackend,
        [] { return []() -> async::Task<std::optional<std::string>> { co_return "provider-token"; }(); }));

    EXPECT_EQ(testing::run(sessionAPI.sendAPIRequest("POST", "/api/v1/desktop/auth/login/start",
                                                     json(R"({"provider":"email"})"))),
              json(R"({"providers":["email"]})"));
    // A refusal is the caller's: no second attempt.
    const auto failure = failureOf(
        [&] { testing::run(sessionAPI.sendAPIRequest("GET", "/api/v1/desktop/auth/login/providers", std::nullopt)); });
    EXPECT_EQ(failure.code, "rate_limited");

    ASSERT_EQ(transport->requests.size(), 2u);
    EXPECT_EQ(transport->requests[0].url, "https://api.example.test/api/v1/desktop/auth/login/start");
    // The body is compared as text, so it has to be sent in this compact form.
    EXPECT_EQ(transport->requests[0].body, std::optional<std::string>(R"({"provider":"email"})"));
    EXPECT_EQ(testing::headerOf(transport->requests[0], "Authorization"), "<none>");
    // The second request had no body and, like the first, no token, although the provider would
    // have given one.
    EXPECT_EQ(transport->requests[1].method, "GET");
    EXPECT_EQ(testing::headerOf(transport->requests[1], "Authorization"), "<none>");
}

TEST_F(DesktopAuthSessionStoreTest, RelayedRequestsGoThroughTheClientWithoutTouchingTheSession) {
    auto store = makeStore();
    signIn(*store, "at-1", "rt-1");
    api->answer("relay", json(R"({"providers":[]})"));

    EXPECT_EQ(run(store->relayAPIRequest("GET", "/api/v1/desktop/auth/login/providers", std::nullopt)),
              json(R"({"providers":[]})"));
    const auto relayed = api->callsOf("relay");
    ASSERT_EQ(relayed.size(), 1u);
    // The scripted API records method and path together in this field, so one comparison covers
    // both.
    EXPECT_EQ(relayed[0].credential, "GET /api/v1/desktop/auth/login/providers");
    // The relay neither signs out nor needs a refresh; a refresh would also have failed for want
    // of a scripted reply.
    EXPECT_TRUE(run(store->hasActiveSession()));
}

}  // namespace
}  // namespace plovtern
