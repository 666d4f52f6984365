// The methods the host answers natively, called as the page calls them: through the dispatcher, with the
// application's closures recorded, real stores in temporary folders and, for login, the real session store
// and cloud client over the fake cloud service on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BridgeHostTesting.hpp"
#include "bridge/DesktopBridgeAccountMethods.hpp"
#include "bridge/DesktopBridgeHost.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAuthSessionAPI.hpp"
#include "cloud/DesktopAuthSessionMetadataStoring.hpp"
#include "cloud/DesktopAuthSessionStore.hpp"
#include "cloud/DesktopHardwareIdentity.hpp"
#include "cloud/HardwareBoundFileDesktopCredentialStore.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/desktop/Workspace.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopLocalSyncStore.hpp"
#include "updates/LaunchAtLoginControlling.hpp"
#include "updates/ReleaseUpdateInstalling.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BridgeHostHarness;
using testing::bridgeRequest;
using testing::FakeCloudServer;
using testing::ScriptedDirectorPackInstaller;
using testing::TempDirectory;

using Events = std::vector<std::pair<std::string, json>>;

// Text that is not JSON throws here, so a slip in a test's literal shows up as an exception and
// not as an odd reply from the host.
JSONValue parsed(const std::string& document) { return *JSONValue::fromAny(json::parse(document)); }

// What the page gets for one request: the reply record and the events after it.
struct Outcome {
    // Holds the whole reply record: "ok" with either "result" or "error". Tests print it on
    // failure, which shows the error behind an unexpected refusal.
    json reply;
    Events events;

    bool ok() const { return reply.at("ok") == true; }
    // Returns a reference into the reply. Calling it on a temporary, as in call(...).result(), is
    // fine within that one expression, but the reference must not be kept beyond it.
    const json& result() const { return reply.at("result"); }
    // Throws when the reply has no error. A call that succeeds where a refusal was expected thus
    // fails the test with an exception, not with an empty code.
    std::string code() const { return reply.at("/error/code"_json_pointer).get<std::string>(); }
    std::string message() const { return reply.at("/error/message"_json_pointer).get<std::string>(); }
};

Outcome outcomeOf(DesktopBridgeReply reply) {
    Outcome outcome{reply.reply.foundationValue(), {}};
    // Keeps the order in which the host lists its events. Tests compare whole vectors, so an event
    // out of order fails as surely as one too many.
    for (const auto& event : reply.events) outcome.events.emplace_back(event.name, event.payload.foundationValue());
    return outcome;
}

// Builds the expected events for methods whose events share one payload, {"source": ...}. Settings
// methods send {"method": ...} instead, and those tests write their events out.
Events sourced(std::vector<std::string> names, const std::string& source) {
    Events events;
    for (auto& name : names) events.emplace_back(std::move(name), json{{"source", source}});
    return events;
}

// Everything on the harness's one executor.
Outcome call(BridgeHostHarness& h, const std::string& method, std::vector<JSONValue> params = {}) {
    // Suits methods whose work stays on the harness's executor. Where a store's queue or the
    // network takes part, callAcrossThreads is needed, since it waits for work to come back from
    // outside.
    return outcomeOf(h.handle(bridgeRequest(method, std::move(params))));
}

// For work that finishes on another thread (a store's queue, the HTTP session) and comes back by posting to
// the harness's executor.
Outcome callAcrossThreads(BridgeHostHarness& h, const std::string& method, std::vector<JSONValue> params = {}) {
    // The request is started as a task and the loop below pumps the executor from the test's own
    // thread, so the host's code and the test's closures run here and not on the worker threads.
    auto handle = async::spawn(*h.executor, h.host->handle(bridgeRequest(method, std::move(params))));
    const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(10);
    while (true) {
        // The queue is emptied first, because the other thread's answer arrives as a posted step
        // and isDone() can turn true once that step has run. Completion is checked before the
        // deadline, so a result that arrives late but is there still counts.
        h.executor->runUntilIdle();
        if (handle.isDone()) break;
        // A request that gets stuck ends the test with its method's name instead of blocking the
        // whole run.
        if (std::chrono::steady_clock::now() > deadline) throw std::logic_error(method + " did not finish");
        // Yields for a moment between rounds, so that waiting does not keep a processor busy while
        // the other thread works.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return outcomeOf(handle.result());
}

// ---- doubles

class FakeLaunchAtLogin final : public LaunchAtLoginControlling {
public:
    LaunchAtLoginStatus status() const override { return current; }
    LaunchAtLoginStatus setEnabled(bool enabled) override {
        // The request is noted before a refusal is thrown, so requests lists what reached the
        // controller, granted or not. After a refusal current keeps its old value.
        requests.push_back(enabled);
        if (refusal) throw *refusal;
        // The fields are supported, enabled, state and message, in that order. The enabled flag
        // and the state are set together so the status does not contradict itself.
        current =
            LaunchAtLoginStatus{true, enabled, enabled ? LaunchAtLoginState::enabled : LaunchAtLoginState::disabled,
                                enabled ? "on" : "off"};
        return current;
    }
    LaunchAtLoginStatus current{true, false, LaunchAtLoginState::disabled, "off"};
    // While this is set, setEnabled throws it; status() goes on answering current.
    std::optional<DesktopBridgeFailure> refusal;
    std::vector<bool> requests;
};

// Plays the installer of a downloaded release. With pending empty it refuses as if no package were
// ready, and with a value it answers that value. Tests keep a shared pointer to it and change
// pending between calls without building the host again.
class FakeReleaseInstaller final : public ReleaseUpdateInstalling {
public:
    async::Task<StartReleaseUpdateInstallResult> startPendingInstall() override {
        // Counted before the check, so refused attempts are included.
        ++calls;
        if (!pending) throw DesktopBridgeFailure("release_install_not_ready", "No verified release package is ready");
        co_return *pending;
    }
    std::optional<StartReleaseUpdateInstallResult> pending;
    int calls = 0;
};

// Stands in for the desktop and notes each URL it is asked to open. The other members give fixed
// answers that satisfy the interface.
class RecordingWorkspace final : public Workspace {
public:
    ObserverId addObserver(WorkspaceEvent, std::function<void()>) override { return 0; }
    void removeObserver(ObserverId) override {}
    std::optional<RunningApplication> frontmostApplication() const override { return std::nullopt; }
    std::int32_t currentProcessId() const override { return 1; }
    bool openURL(const std::string& url) override {
        // Recorded whatever the outcome, so the list tells which links got as far as the workspace
        // even when opens is false and the desktop reports failure.
        opened.push_back(url);
        return opens;
    }
    bool opens = true;
    std::vector<std::string> opened;
};

// ---- director, traverse, release install

TEST(DesktopBridgeNativeMethodsTest, ManualTriggerListIsNormalisedFromWhateverTheProviderGives) {
    const json wave = {
        {"triggerId", "wave"}, {"label", "Wave"}, {"entrypointId", "e"}, {"sequenceId", "s"}, {"cooldownMs", 1500}};
    // When the flag is absent, a list with triggers means available, and an empty or unusable one
    // means not. A boolean flag stands even against the list: false with one trigger stays false,
    // true with none stays true. A bare array is read as the list itself, and triggers given as an
    // object count as no triggers.
    const struct {
        const char* provided;  // nullptr: no provider
        bool runtimeAvailable;
        json triggers;
    } cases[] = {
        {nullptr, false, json::array()},
        {R"({"triggers":[{"triggerId":"wave","label":"Wave","entrypointId":"e","sequenceId":"s","cooldownMs":1500}]})",
         true, json::array({wave})},
        {R"({"runtimeAvailable":false,"triggers":[{"triggerId":"wave","label":"Wave","entrypointId":"e","sequenceId":"s","cooldownMs":1500}]})",
         false, json::array({wave})},
        {R"({"runtimeAvailable":true,"triggers":[]})", true, json::array()},
        {R"({"runtimeAvailable":"true","triggers":[]})", false, json::array()},
        {R"({"runtimeAvailable":true,"triggers":{"triggerId":"wave"}})", true, json::array()},
        {R"({"triggers":{"triggerId":"wave"}})", false, json::array()},
        {R"([{"triggerId":"wave","label":"Wave","entrypointId":"e","sequenceId":"s","cooldownMs":1500}])", true,
         json::array({wave})},
        {"[]", false, json::array()},
        {"null", false, json::array()},
        {R"("wave")", false, json::array()},
        {"true", false, json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provided ? c.provided : "no provider");
        // Each row gets its own harness, so the row without a provider cannot inherit the closure
        // of another.
        BridgeHostHarness h;
        std::vector<std::string> asked;
        if (c.provided) {
            const JSONValue provided = parsed(c.provided);
            // The closure holds its own copy of the provided value, as the local variable ends
            // with the if block while the host calls the closure later.
            h.commands().onDirectorManualTriggers = [&asked, provided](std::string petId) -> async::Task<JSONValue> {
                asked.push_back(petId);
                co_return provided;
            };
        }
        h.build();
        const Outcome outcome = call(h, "listDirectorManualTriggers", {parsed(R"({"petId":"pet-7"})")});
        ASSERT_TRUE(outcome.ok()) << outcome.reply;
        // Comparing the whole result pins the reply's shape: petId, runtimeAvailable and triggers
        // are present in every row, including the rows where the provider gives null or a plain
        // text.
        EXPECT_EQ(outcome.result(),
                  (json{{"petId", "pet-7"}, {"runtimeAvailable", c.runtimeAvailable}, {"triggers", c.triggers}}));
        EXPECT_TRUE(outcome.events.empty());
        if (c.provided) {
            // One request makes one call to the provider, with the id from the request.
            EXPECT_EQ(asked, std::vector<std::string>{"pet-7"});
        }
    }
}

TEST(DesktopBridgeNativeMethodsTest, ProviderKeysBesidesTheListAreDroppedAndThePetIdIsTheRequestedOne) {
    BridgeHostHarness h;
    h.commands().onDirectorManualTriggers = [](std::string) -> async::Task<JSONValue> {
        co_return parsed(R"({"petId":"someone-else","runtimeAvailable":true,"triggers":[],"debug":{"x":1}})");
    };
    h.build();
    // The provider's answer names another pet and carries a debug key. An exact comparison is
    // needed here, since checking the three known keys one by one would let "debug" through
    // unnoticed.
    EXPECT_EQ(call(h, "listDirectorManualTriggers", {parsed(R"({"petId":"pet-7"})")}).result(),
              json::parse(R"({"petId":"pet-7","runtimeAvailable":true,"triggers":[]})"));
}

// Firing and traversing: the closure's answer comes back unchanged with exactly one event; a missing closure
// is reported before the parameters are looked at; bad parameters never reach the closure.
TEST(DesktopBridgeNativeMethodsTest, FireAndTraverseAnswerTheClosureWithOneRuntimeEvent) {
    BridgeHostHarness h;
    // Both closures write to this one list, with "/" for a trigger and "->" for a traverse, so it
    // shows which closure ran, in what order and with what arguments.
    std::vector<std::string> fired;
    h.commands().onTriggerDirectorManualAction = [&](std::string petId,
                                                     std::string triggerId) -> async::Task<JSONValue> {
        fired.push_back(petId + "/" + triggerId);
        co_return parsed(R"({"status":"started","triggerId":"wave"})");
    };
    h.commands().onTraversePetAcrossScreens = [&](std::string petId, std::string target) -> async::Task<JSONValue> {
        fired.push_back(petId + "->" + target);
        co_return parsed(R"({"moved":true})");
    };
    h.build();

    const Outcome trigger = call(h, "triggerDirectorManualAction", {parsed(R"({"petId":"p","triggerId":"wave"})")});
    ASSERT_TRUE(trigger.ok()) << trigger.reply;
    EXPECT_EQ(trigger.result(), json::parse(R"({"status":"started","triggerId":"wave"})"));
    EXPECT_EQ(trigger.events, sourced({"runtime.changed"}, "director_manual_trigger"));

    // The request names no target screen. The closure still receives one, "next", which the list
    // of calls below confirms.
    const Outcome defaulted = call(h, "triggerPetCrossScreenTraverse", {parsed(R"({"petId":"p"})")});
    const Outcome leftmost =
        call(h, "triggerPetCrossScreenTraverse", {parsed(R"({"petId":"p","targetScreen":"leftmost"})")});
    ASSERT_TRUE(defaulted.ok() && leftmost.ok());
    EXPECT_EQ(defaulted.result(), json::parse(R"({"moved":true})"));
    EXPECT_EQ(leftmost.events, sourced({"runtime.changed"}, "pet_cross_screen_traverse"));

    EXPECT_EQ(fired, (std::vector<std::string>{"p/wave", "p->next", "p->leftmost"}));

    // The ids are refused when absent, empty or shaped like a path, such as ".." or "a/b". For the
    // traverse a bad pet id and a bad target have different messages, and "current" is not an
    // accepted target even though it is a plain word.
    const struct {
        const char* method;
        const char* params;
        const char* message;
    } refused[] = {
        {"triggerDirectorManualAction", R"({"petId":"p"})", "Invalid director manual trigger input"},
        {"triggerDirectorManualAction", R"({"petId":"p","triggerId":""})", "Invalid director manual trigger input"},
        {"triggerDirectorManualAction", R"({"petId":"p","triggerId":".."})", "Invalid director manual trigger input"},
        {"triggerDirectorManualAction", R"({"petId":"p","triggerId":"../../wave"})",
         "Invalid director manual trigger input"},
        {"triggerDirectorManualAction", R"({"petId":"../../../../etc","triggerId":"wave"})",
         "Invalid director manual trigger input"},
        {"triggerPetCrossScreenTraverse", R"({"petId":"a/b"})", "Invalid pet cross-screen traverse input"},
        {"triggerPetCrossScreenTraverse", R"({"petId":"p","targetScreen":"current"})",
         "Invalid pet cross-screen target screen"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.params);
        const Outcome outcome = call(h, r.method, {parsed(r.params)});
        EXPECT_EQ(outcome.code(), "invalid_params");
        EXPECT_EQ(outcome.message(), r.message);
        EXPECT_TRUE(outcome.events.empty());
    }
    // The three calls made before the table are still the whole list, so none of the seven refused
    // requests got to a closure.
    EXPECT_EQ(fired.size(), 3u);
}

TEST(DesktopBridgeNativeMethodsTest, ClosureFailuresReachThePageUnchangedWithoutEvents) {
    BridgeHostHarness h;
    h.commands().onTriggerDirectorManualAction = [](std::string, std::string) -> async::Task<JSONValue> {
        // The failure carries a code, a message and details. The host has to pass on all three,
        // which is why the check below compares the complete error object.
        throw DesktopBridgeFailure("director_trigger_cooling_down", "Trigger is cooling down",
                                   parsed(R"({"petId":"p","remainingMs":400})"));
        // Not reached, but needed: a co_return makes the lambda a coroutine. Without it the lambda
        // would be an ordinary function that throws on being called, not when its task is awaited.
        co_return JSONValue();
    };
    h.build();
    const Outcome outcome = call(h, "triggerDirectorManualAction", {parsed(R"({"petId":"p","triggerId":"wave"})")});
    EXPECT_EQ(outcome.reply.at("error"), json::parse(R"({"code":"director_trigger_cooling_down",
        "message":"Trigger is cooling down","details":{"petId":"p","remainingMs":400}})"));
    EXPECT_TRUE(outcome.events.empty());
}

// One host with nothing: the readers answer without, the actors refuse, and a missing closure wins over
// parameters that would be refused.
TEST(DesktopBridgeNativeMethodsTest, MissingServicesAreRefusedBeforeTheParametersAreRead) {
    BridgeHostHarness h;
    h.build();
    // Several rows send parameters that a working service would refuse, such as "yes" for the
    // login item or nothing at all for a login. They must still get the answer about the service.
    // The internal session is refused for the production mode first, so the absent session store
    // does not show in its answer.
    const struct {
        const char* method;
        std::vector<JSONValue> params;
        const char* code;
        const char* message;
    } cases[] = {
        {"triggerDirectorManualAction", {}, "app_unavailable", "Director manual trigger is unavailable"},
        {"triggerPetCrossScreenTraverse", {}, "app_unavailable", "Pet cross-screen traverse is unavailable"},
        {"startReleaseUpdateInstall", {}, "release_install_unavailable", "Release update install is unavailable"},
        {"setLaunchAtLoginEnabled",
         {JSONValue("yes")},
         "launch_at_login_unavailable",
         "Launch at login is unavailable in this environment"},
        {"checkForReleaseUpdate", {}, "release_check_unavailable", "Release update check is unavailable"},
        {"downloadReleaseUpdate", {}, "release_check_unavailable", "Release update download is unavailable"},
        {"getDesktopLoginProviders", {}, "app_unavailable", "Desktop auth session store is unavailable"},
        {"startDesktopLogin", {}, "app_unavailable", "Desktop auth session store is unavailable"},
        {"completeDesktopLogin", {}, "app_unavailable", "Desktop auth session store is unavailable"},
        {"logoutDesktopAuthSession", {}, "app_unavailable", "Desktop auth session store is unavailable"},
        {"createInternalAuthSession", {}, "invalid_request", "Internal auth session is unavailable in production"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const Outcome outcome = call(h, c.method, c.params);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.code(), c.code);
        EXPECT_EQ(outcome.message(), c.message);
        // These refusals consist of a code and a message; an empty or null details key would fail
        // the check as well.
        EXPECT_FALSE(outcome.reply.at("error").contains("details"));
        EXPECT_TRUE(outcome.events.empty());
    }
}

// Acting on the pets or the settings with nobody to act is a failure, never a success the page would
// believe; the parameters are still judged first.
TEST(DesktopBridgeNativeMethodsTest, ActingWithoutTheApplicationsClosureFails) {
    BridgeHostHarness h;
    h.build();
    // The two rows for setNativeBehaviorSetting show the order of the checks: "lively" is a valid
    // level and gets as far as the absent closure, while "frantic" is refused as a parameter
    // before that. The other rows carry acceptable input, so that the answer is about what is
    // absent.
    const struct {
        const char* method;
        std::vector<JSONValue> params;
        const char* code;
        const char* message;
    } cases[] = {
        {"setNativeBehaviorSetting",
         {parsed(R"({"key":"activityLevel","value":"lively"})")},
         "app_unavailable",
         "Native behavior settings are unavailable"},
        {"setNativeBehaviorSetting",
         {parsed(R"({"key":"activityLevel","value":"frantic"})")},
         "invalid_params",
         "Invalid native behavior setting input"},
        {"previewPetDisplaySettings",
         {parsed(R"({"petId":"p","scale":1})")},
         "app_unavailable",
         "Pet display settings preview is unavailable"},
        {"revealLocalResourceDirectory", {}, "app_unavailable", "Local resource directory reveal is unavailable"},
        {"resetActivePetPositions", {}, "app_unavailable", "Active pet position reset is unavailable"},
        {"reloadActivePets", {}, "app_unavailable", "Active pet reload is unavailable"},
        {"setAllPetsHidden", {JSONValue(true)}, "app_unavailable", "Local device state store is unavailable"},
        {"openExternalUrl",
         {parsed(R"({"url":"https://example.com/help"})")},
         "app_unavailable",
         "Unable to open external URL"},
        {"setLoginPromptDismissed", {JSONValue(true)}, "app_unavailable", "User defaults are unavailable"},
    };
    for (const auto& c : cases) {
        // The message is part of the trace because one method appears twice in the table.
        SCOPED_TRACE(std::string(c.method) + " " + c.message);
        const Outcome outcome = call(h, c.method, c.params);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.code(), c.code);
        EXPECT_EQ(outcome.message(), c.message);
        EXPECT_TRUE(outcome.events.empty());
    }
}

TEST(DesktopBridgeNativeMethodsTest, ReadersWithoutTheirSourceAnswerTheirDefaults) {
    BridgeHostHarness h;
    h.build();

    const Outcome settings = call(h, "getNativeBehaviorSettings");
    // With no closure to ask, the reader answers a usable level so the page can draw its settings.
    // A setter in the same situation fails instead.
    EXPECT_EQ(settings.result(), json::parse(R"({"activityLevel":"balanced"})"));
    const Outcome launch = call(h, "getLaunchAtLoginStatus");
    EXPECT_EQ(launch.result(), json::parse(R"({"supported":false,"enabled":false,"state":"unavailable",
        "message":"当前环境不支持读取开机启动状态"})"));
    // Without user defaults the prompt counts as not dismissed, so the page gets a plain false and
    // no error.
    EXPECT_EQ(call(h, "getLoginPromptDismissed").result(), false);

    // The request's params play no part in the update check.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    // No director pack installer is present, so the host itself makes the answer: an empty list of
    // updates and the time of the call.
    const Outcome updates = call(h, "checkDirectorPackUpdates", {parsed(R"({"since":"never"})"), JSONValue(3.0)});
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(updates.ok()) << updates.reply;
    EXPECT_EQ(updates.result().at("updates"), json::array());
    const std::string generatedAt = updates.result().at("generatedAt");
    // Twenty characters is the length of a stamp such as 2026-12-01T00:00:00Z; a fraction of a
    // second or a written-out offset would make it longer.
    EXPECT_EQ(generatedAt.size(), 20u) << generatedAt;  // whole seconds, "Z"
    EXPECT_EQ(generatedAt.back(), 'Z');
    // From here to the end of the test this name hides the parsed() helper, so further requests
    // with JSON parameters would have to be made above this line.
    const auto parsed = parseISO8601(generatedAt);
    ASSERT_TRUE(parsed.has_value()) << generatedAt;
    // The lower bound was taken one second early because the stamp has whole seconds: a call at
    // 10:00:05.7 is stamped 10:00:05, which lies before the moment the call was made.
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, after);

    // Reading changes nothing, so the page must not be told to refresh.
    for (const Outcome& read : {settings, launch, updates}) EXPECT_TRUE(read.events.empty());
}

TEST(DesktopBridgeNativeMethodsTest, UpdateCheckAndReleaseInstallAnswerTheirServices) {
    BridgeHostHarness h;
    auto director = std::make_shared<ScriptedDirectorPackInstaller>();
    // The time and the list are the service's own. The reply must equal this document, so the host
    // may not put its own time in, as it does when there is no service.
    director->updates = parsed(R"({"updates":[{"petId":"p","versionId":"v2"}],"generatedAt":"2026-12-01T00:00:00Z"})");
    auto release = std::make_shared<FakeReleaseInstaller>();
    h.services.directorPackInstaller = director;
    h.services.releaseUpdateInstaller = release;
    h.build();

    EXPECT_EQ(call(h, "checkDirectorPackUpdates").result(), director->updates.foundationValue());
    // Set on the same object the host already holds, so the next call meets the failure without a
    // new build.
    director->updatesFailure = DesktopBridgeFailure("director_pack_check_failed", "Update check failed");
    EXPECT_EQ(call(h, "checkDirectorPackUpdates").code(), "director_pack_check_failed");

    // No pending package: the installer's own failure reaches the page.
    const Outcome notReady = call(h, "startReleaseUpdateInstall");
    EXPECT_EQ(notReady.code(), "release_install_not_ready");
    EXPECT_EQ(notReady.message(), "No verified release package is ready");

    // The values are state, title, message, version and required, in that order, as the reply
    // below shows under those names.
    release->pending =
        StartReleaseUpdateInstallResult{"installing", "Installing", "Plovtern restarts shortly", "1.5.0", true};
    const Outcome started = call(h, "startReleaseUpdateInstall");
    EXPECT_EQ(started.result(), json::parse(R"({"state":"installing","title":"Installing",
        "message":"Plovtern restarts shortly","version":"1.5.0","required":true})"));
    EXPECT_TRUE(started.events.empty());
    // Two requests, two calls: the refused attempt went to the installer too, so the host does not
    // remember an earlier refusal.
    EXPECT_EQ(release->calls, 2);
}

// ---- pets, settings, updates

TEST(DesktopBridgeNativeMethodsTest, OutboxStatusIsTheSyncStoresDocument) {
    TempDirectory folder;
    // The store takes this executor by reference, so it is declared first and outlives the store.
    // The test does not run it; what is checked is the store's state in memory.
    auto background = std::make_shared<async::ManualExecutor>();
    auto store = std::make_shared<DesktopLocalSyncStore>(folder / "desktop-local-sync.v1.json", *background);
    BridgeHostHarness h;
    h.services.localSyncStore = store;
    h.build();

    const Outcome empty = call(h, "getOutboxStatus");
    ASSERT_TRUE(empty.ok()) << empty.reply;
    EXPECT_TRUE(empty.result().is_object());
    // The expected document is read from the store itself, so the test stays valid when fields are
    // added to the status, while a host that reshapes the document fails.
    EXPECT_EQ(empty.result(), store->snapshot().outboxStatus.foundationValue());

    // Queues one change for pet-1 under the scope pet_config:pet-1, with the rule that a later
    // entry of the same scope replaces it.
    store->enqueueOutboxOperation("pet.config.update", "pet-1", parsed(R"({"scale":1.2})"),
                                  DesktopOutboxOperationScope{"pet_config:pet-1", "pet-1"}, "replace_by_scope",
                                  std::nullopt);
    const Outcome queued = call(h, "getOutboxStatus");
    // Shows that the queued operation did change the status. Without this line the comparison that
    // follows would also pass if the status took no notice of the queue.
    EXPECT_NE(queued.result(), empty.result());
    EXPECT_EQ(queued.result(), store->snapshot().outboxStatus.foundationValue());
    EXPECT_TRUE(queued.events.empty());
    // Nothing was asked of the cloud.
    EXPECT_TRUE(h.invoker->calls.empty());
}

TEST(DesktopBridgeNativeMethodsTest, SettingsAndPreviewReachTheApplicationWithTheirEvents) {
    BridgeHostHarness h;
    auto launch = std::make_shared<FakeLaunchAtLogin>();
    h.services.launchAtLoginController = launch;
    // Notes the settings as "key=value" as they reach the application, so a setting that is
    // confirmed to the page but not applied is found.
    std::vector<std::string> applied;
    h.commands().onNativeBehaviorSettings = [] { return parsed(R"({"activityLevel":"quiet"})"); };
    h.commands().onChangeNativeBehaviorSetting = [&](const std::string& key, const std::string& setting) {
        applied.push_back(key + "=" + setting);
    };
    // The two numbers stay optional on their way to the application, which lets it tell "not
    // given" from a real value.
    std::vector<std::tuple<std::string, std::optional<double>, std::optional<double>>> previews;
    h.commands().onPreviewPetDisplaySettings = [&](const std::string& petId, std::optional<double> scale,
                                                   std::optional<double> opacity) {
        previews.emplace_back(petId, scale, opacity);
    };
    h.build();

    EXPECT_EQ(call(h, "getNativeBehaviorSettings").result(), json::parse(R"({"activityLevel":"quiet"})"));

    const Outcome set = call(h, "setNativeBehaviorSetting", {parsed(R"({"key":"activityLevel","value":"lively"})")});
    ASSERT_TRUE(set.ok()) << set.reply;
    EXPECT_TRUE(set.result().is_null());
    // The events of this method carry the method's name, not a source, and the settings event
    // comes before the runtime one.
    EXPECT_EQ(set.events, (Events{{"settings.changed", {{"method", "setNativeBehaviorSetting"}}},
                                  {"runtime.changed", {{"method", "setNativeBehaviorSetting"}}}}));
    EXPECT_EQ(applied, std::vector<std::string>{"activityLevel=lively"});

    EXPECT_EQ(call(h, "getLaunchAtLoginStatus").result(),
              json::parse(R"({"supported":true,"enabled":false,"state":"disabled","message":"off"})"));
    // The switch is given as an object with an enabled key here, unlike the methods that take a
    // bare boolean as their first parameter.
    const Outcome enabled = call(h, "setLaunchAtLoginEnabled", {parsed(R"({"enabled":true})")});
    EXPECT_EQ(enabled.result(), json::parse(R"({"supported":true,"enabled":true,"state":"enabled","message":"on"})"));
    // Switching the login item leaves the pets as they are, so there is a settings event and no
    // runtime event.
    EXPECT_EQ(enabled.events, (Events{{"settings.changed", {{"method", "setLaunchAtLoginEnabled"}}}}));
    // The text "true" is not taken for a boolean. The request list further down has no entry for
    // it, so it was stopped before the controller.
    EXPECT_EQ(call(h, "setLaunchAtLoginEnabled", {parsed(R"({"enabled":"true"})")}).code(), "invalid_params");
    launch->refusal = DesktopBridgeFailure("launch_at_login_failed", "The login item could not be registered");
    const Outcome refused = call(h, "setLaunchAtLoginEnabled", {parsed(R"({"enabled":false})")});
    EXPECT_EQ(refused.code(), "launch_at_login_failed");
    EXPECT_TRUE(refused.events.empty());
    // The refused false is in the list because the double notes requests before it throws; the
    // malformed request is not.
    EXPECT_EQ(launch->requests, (std::vector<bool>{true, false}));

    // Just the opacity is given. The reply has no events, since a preview shows values without
    // storing a setting.
    const Outcome preview = call(h, "previewPetDisplaySettings", {parsed(R"({"petId":"p","opacity":0.8})")});
    ASSERT_TRUE(preview.ok()) << preview.reply;
    EXPECT_TRUE(preview.result().is_null());
    EXPECT_TRUE(preview.events.empty());
    // With neither scale nor opacity there is nothing to preview, so the request counts as bad
    // input and the closure is not called.
    EXPECT_EQ(call(h, "previewPetDisplaySettings", {parsed(R"({"petId":"p"})")}).code(), "invalid_params");
    ASSERT_EQ(previews.size(), 1u);
    // The scale arrives as an empty optional and not as some default, so the application can leave
    // the pet's size alone.
    EXPECT_EQ(previews[0], std::make_tuple(std::string("p"), std::optional<double>(), std::optional<double>(0.8)));
}

TEST(DesktopBridgeNativeMethodsTest, ExternalLinksGoToTheWorkspaceOnlyWhenTheyAreWebAddresses) {
    BridgeHostHarness h;
    auto workspace = std::make_shared<RecordingWorkspace>();
    h.services.workspace = workspace;
    h.build();

    // The query and the fragment are part of the link and must survive: the workspace is expected
    // to get the text exactly as it was sent.
    const Outcome opened = call(h, "openExternalUrl", {parsed(R"({"url":"https://example.com/docs?a=1#top"})")});
    ASSERT_TRUE(opened.ok()) << opened.reply;
    EXPECT_TRUE(opened.result().is_null());

    // The second literal needs its own delimiter, the x around the parentheses: it contains a
    // closing parenthesis followed by a quote, which would end a plain raw string too early.
    for (const char* refused : {R"({"url":"file:///etc/passwd"})", R"x({"url":"javascript:alert(1)"})x",
                                R"({"url":"/relative/path"})", R"({})"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(call(h, "openExternalUrl", {parsed(refused)}).code(), "invalid_params");
    }
    // Still the one link from the start, so the four refused requests were stopped before the
    // workspace was asked.
    EXPECT_EQ(workspace->opened, std::vector<std::string>{"https://example.com/docs?a=1#top"});

    // From here the desktop declines to open links. The address is valid, and plain http is
    // accepted like https, so the failure comes from the workspace; its details name the link for
    // the page to show.
    workspace->opens = false;
    const Outcome failed = call(h, "openExternalUrl", {parsed(R"({"url":"http://example.com/x"})")});
    EXPECT_EQ(failed.reply.at("error"), json::parse(R"({"code":"app_unavailable",
        "message":"Unable to open external URL","details":{"url":"http://example.com/x"}})"));
    EXPECT_TRUE(failed.events.empty());
}

TEST(DesktopBridgeNativeMethodsTest, PetWindowCommandsCallTheApplicationAndAnnounceTheChange) {
    BridgeHostHarness h;
    // The closures append their names in call order. The count of entries also decides when the
    // reveal closure starts to fail.
    std::vector<std::string> calls;
    h.commands().onResetActivePetPositions = [&] { calls.push_back("reset"); };
    h.commands().onReloadActivePets = [&] { calls.push_back("reload"); };
    h.commands().onRevealLocalResourceDirectory = [&] {
        calls.push_back("reveal");
        // The entry is added before the check. Reset, reload and the first reveal make three,
        // which passes; the second reveal makes four and throws. Another call added earlier in
        // this test would shift that point.
        if (calls.size() > 3) throw DesktopBridgeFailure("reveal_failed", "The folder could not be shown");
    };
    h.build();

    // The method takes no input, and a stray parameter does not make the request fail.
    const Outcome reset = call(h, "resetActivePetPositions", {JSONValue("ignored")});
    EXPECT_TRUE(reset.ok() && reset.result().is_null());
    EXPECT_EQ(reset.events, sourced({"runtime.changed"}, "active_pet_positions_reset"));
    const Outcome reload = call(h, "reloadActivePets");
    // A reload can change what the library shows as well as what is running, so two events are
    // expected, the library's first. The reset above sends just the runtime event.
    EXPECT_EQ(reload.events, sourced({"petLibrary.changed", "runtime.changed"}, "active_pets_reload"));
    const Outcome reveal = call(h, "revealLocalResourceDirectory");
    // Showing a folder changes nothing in the application, so the page gets a plain success with
    // no event.
    EXPECT_TRUE(reveal.ok() && reveal.events.empty());
    const Outcome revealFailed = call(h, "revealLocalResourceDirectory");
    EXPECT_EQ(revealFailed.code(), "reveal_failed");
    EXPECT_EQ(calls, (std::vector<std::string>{"reset", "reload", "reveal", "reveal"}));
}

TEST(DesktopBridgeNativeMethodsTest, HidingAllPetsIsStoredBeforeThePetsAreHidden) {
    TempDirectory folder;
    const fs::path stateFile = folder / "desktop-local-state.json";
    auto store = std::make_shared<DesktopLocalDeviceStateStore>(stateFile);
    BridgeHostHarness h;
    h.services.localDeviceStateStore = store;
    std::vector<std::pair<bool, JSONValue>> seen;  // the flag given, and what the store held at that moment
    // The closure looks into the store at the moment it is called. That is what proves the order:
    // if the pets were hidden before the flag was stored, the second half of the pair would not
    // hold the new value.
    h.commands().onSetAllPetsHidden = [&](bool hidden) {
        const auto& overrides = store->snapshot().appearanceOverrides;
        const auto found = overrides.find("petsHidden");
        // When the flag is not stored yet, a null is noted, so a wrong order shows as (true, null)
        // where (true, true) is expected.
        seen.emplace_back(hidden, found == overrides.end() ? JSONValue() : found->second);
    };
    h.build();

    // The store saves on another thread and answers by posting back, so the plain call() helper
    // would not do here.
    const Outcome hidden = callAcrossThreads(h, "setAllPetsHidden", {JSONValue(true)});
    ASSERT_TRUE(hidden.ok()) << hidden.reply;
    EXPECT_TRUE(hidden.result().is_null());
    // The shell is told first, then the library, then the runtime; the comparison fixes this
    // order.
    EXPECT_EQ(hidden.events, sourced({"shell.changed", "petLibrary.changed", "runtime.changed"}, "all_pets_hidden"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(true, JSONValue(true)));
    // On disk: a fresh store reads it back.
    EXPECT_EQ(DesktopLocalDeviceStateStore(stateFile).snapshot().appearanceOverrides.at("petsHidden"), JSONValue(true));

    // Only a JSON boolean counts; the text "true" stores nothing and hides nothing.
    for (const JSONValue& refused : {JSONValue("false"), JSONValue(0.0), JSONValue()}) {
        // The text, the number 0.0 and null would each pass for false under a loose reading.
        // Taking one as false would show the pets again when nobody asked for it.
        const Outcome outcome = callAcrossThreads(h, "setAllPetsHidden", {refused});
        EXPECT_EQ(outcome.code(), "invalid_params");
        EXPECT_EQ(outcome.message(), "Expected boolean input");
        EXPECT_TRUE(outcome.events.empty());
    }
    // No parameter at all is treated like a wrong one and does not fall back to some default.
    EXPECT_EQ(callAcrossThreads(h, "setAllPetsHidden").code(), "invalid_params");
    EXPECT_EQ(seen.size(), 1u);
    // The refused requests left the stored flag as it was, so the next start would still find the
    // pets hidden.
    EXPECT_EQ(store->snapshot().appearanceOverrides.at("petsHidden"), JSONValue(true));

    // Showing the pets again stores an explicit false; the key is not removed. The order is
    // checked once more through the pair that the closure noted.
    ASSERT_TRUE(callAcrossThreads(h, "setAllPetsHidden", {JSONValue(false)}).ok());
    EXPECT_EQ(seen.back(), std::make_pair(false, JSONValue(false)));
}

TEST(DesktopBridgeNativeMethodsTest, AFailedWriteLeavesThePetsAsTheyAreAndSendsNoEvents) {
    TempDirectory folder;
    // The store is created while the path is still free, so it starts out empty and the trouble
    // begins with the save.
    auto store = std::make_shared<DesktopLocalDeviceStateStore>(folder / "blocked" / "state.json");
    // The state file's folder turns out to be a plain file: the save cannot succeed.
    writeAtomically(folder / "blocked", "not a folder");
    BridgeHostHarness h;
    h.services.localDeviceStateStore = store;
    int changes = 0;
    h.commands().onSetAllPetsHidden = [&](bool) { ++changes; };
    h.build();

    const Outcome outcome = callAcrossThreads(h, "setAllPetsHidden", {JSONValue(true)});
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.events.empty());
    // The closure runs after a successful save and not otherwise. Were it called regardless, the
    // pets would vanish now and be back after a restart, while the page was told of a failure.
    EXPECT_EQ(changes, 0);
    // The failed change is not kept in memory either, so later reads agree with what is on disk.
    EXPECT_FALSE(store->snapshot().appearanceOverrides.contains("petsHidden"));
}

TEST(DesktopBridgeNativeMethodsTest, ReleaseCheckAndDownloadAnswerTheReleaseStatus) {
    BridgeHostHarness h;
    int checks = 0;
    h.commands().onCheckForReleaseUpdate = [&]() -> async::Task<DesktopReleaseStatus> {
        // Counts the checks, to show that one request from the page leads to one check.
        ++checks;
        co_return DesktopReleaseStatus{DesktopReleaseStatusState::available,
                                       "Update available",
                                       "1.5.0 is out",
                                       "1.5.0",
                                       false,
                                       "2026-12-15T10:00:00Z",
                                       std::nullopt};
    };
    h.commands().onDownloadReleaseUpdate = [&]() -> async::Task<DesktopReleaseStatus> {
        throw DesktopBridgeFailure("release_download_failed", "The package did not verify",
                                   parsed(R"({"version":"1.5.0"})"));
        // Not reached; as in the other throwing closures, it makes the lambda a coroutine so that
        // the failure travels inside the task.
        co_return DesktopReleaseStatus{};
    };
    h.build();

    const Outcome check = call(h, "checkForReleaseUpdate");
    // The status has no time at which a package became ready, and the reply leaves that key out
    // instead of sending null. The exact comparison would catch an added key.
    EXPECT_EQ(check.result(), json::parse(R"({"state":"available","title":"Update available",
        "message":"1.5.0 is out","version":"1.5.0","required":false,"checkedAt":"2026-12-15T10:00:00Z"})"));
    EXPECT_EQ(check.events, sourced({"shell.changed"}, "release_update_check"));
    EXPECT_EQ(checks, 1);

    const Outcome download = call(h, "downloadReleaseUpdate");
    EXPECT_EQ(download.reply.at("error"), json::parse(R"({"code":"release_download_failed",
        "message":"The package did not verify","details":{"version":"1.5.0"}})"));
    // A failed download does not announce a change of the shell, in contrast to the successful one
    // below.
    EXPECT_TRUE(download.events.empty());

    h.commands().onDownloadReleaseUpdate = []() -> async::Task<DesktopReleaseStatus> {
        co_return DesktopReleaseStatus{DesktopReleaseStatusState::ready,
                                       "Ready",
                                       "Restart to update",
                                       "1.5.0",
                                       true,
                                       std::nullopt,
                                       "2026-12-15T10:05:00Z"};
    };
    // The closure has been exchanged, so the host is built again and the next request goes to one
    // that was made with the new closure.
    h.build();
    const Outcome ready = call(h, "downloadReleaseUpdate");
    // The ready status carries the package's time and no time of a check, the reverse of the
    // status used for the check above.
    EXPECT_EQ(ready.result().at("packageReadyAt"), "2026-12-15T10:05:00Z");
    EXPECT_EQ(ready.events, sourced({"shell.changed"}, "release_update_download"));
}

// ---- login and account

TEST(DesktopBridgeNativeMethodsTest, TheLoginPromptFlagLivesInUserDefaultsAcrossRestarts) {
    TempDirectory folder;
    const fs::path file = folder / "defaults.json";
    {
        // The block ends the life of the first host and its user defaults before the file is
        // opened again, so what is read afterwards has to come from the file.
        BridgeHostHarness h;
        h.services.standardUserDefaults = std::make_shared<UserDefaults>(file);
        h.build();
        EXPECT_EQ(call(h, "getLoginPromptDismissed").result(), false);

        // This method wants a bare boolean as its first parameter. Nothing, the text "true", the
        // number 1.0 and an object with a dismissed key are all refused with the same message.
        for (const std::vector<JSONValue>& refused :
             {std::vector<JSONValue>{}, {JSONValue("true")}, {JSONValue(1.0)}, {parsed(R"({"dismissed":true})")}}) {
            const Outcome outcome = call(h, "setLoginPromptDismissed", refused);
            EXPECT_EQ(outcome.code(), "invalid_params");
            EXPECT_EQ(outcome.message(), "Expected boolean input");
        }
        // After the four refusals the flag is still false, so a refused value is not stored by the
        // way.
        EXPECT_EQ(call(h, "getLoginPromptDismissed").result(), false);

        const Outcome set = call(h, "setLoginPromptDismissed", {JSONValue(true)});
        ASSERT_TRUE(set.ok()) << set.reply;
        EXPECT_TRUE(set.result().is_null());
        // The reply is a plain null with no event; the page that dismissed the prompt already
        // knows.
        EXPECT_TRUE(set.events.empty());
        EXPECT_EQ(call(h, "getLoginPromptDismissed").result(), true);
    }
    // A new process reads the same file.
    UserDefaults reread(file);
    // Read with the key the account methods use and without a host, which pins the place of the
    // flag. Renaming the key would make installed copies forget the choice.
    EXPECT_EQ(reread.boolean(DesktopBridgeAccountMethods::loginPromptDismissedKey), true);
    BridgeHostHarness h;
    h.services.standardUserDefaults = std::make_shared<UserDefaults>(file);
    h.build();
    EXPECT_EQ(call(h, "getLoginPromptDismissed").result(), true);
}

constexpr const char* machineId = "4f1c2b9e8d7a41c6b3e2f1a0c9d8e7f6";

// The session store and cloud client as the application wires them, over the fake service.
class DesktopBridgeLoginTest : public ::testing::Test {
protected:
    // Builds the real chain from credentials file to cloud client but leaves the host unbuilt, so
    // that a test can first set routes or change services. Each test calls build() itself or
    // through signIn().
    void SetUp() override {
        fs::create_directories(folder / "machine" / "etc");
        // The hardware identity is read below this folder, so it does not depend on the computer
        // that runs the tests. The closing newline is there as in a real machine-id file.
        writeAtomically(folder / "machine" / "etc" / "machine-id", std::string(machineId) + "\n");
        const auto session = CurlHTTPSession::shared();
        // The client needs the store for its token, and the store needs the client to be made.
        // This box is created empty, handed to the client and filled with the store at the end of
        // SetUp.
        auto holder = std::make_shared<std::shared_ptr<DesktopAuthSessionStore>>();
        // The client asks the store for its token, as in the application.
        std::weak_ptr<std::shared_ptr<DesktopAuthSessionStore>> weakStore = holder;
        // The client keeps a weak pointer to the box. A strong one would close a ring, from the
        // store through its API and client to the box and back to the store, and none of them
        // would ever be freed.
        DesktopAPIClient client(server.baseURL(), session, session, session, plovtern::testing::patientSeconds(5.0),
                                DesktopAPIBackendMode::serverApiLocal,
                                [weakStore]() -> async::Task<std::optional<std::string>> {
                                    auto holder = weakStore.lock();
                                    // With the box gone or still empty there is no token, and the
                                    // request goes out without one. This also covers the time
                                    // before the store exists.
                                    if (!holder || !*holder) co_return std::nullopt;
                                    co_return co_await (*holder)->validAccessToken();
                                });
        const HardwareIdentity identity(folder / "machine");
        // The credentials are kept in a file bound to the hardware identity from above. The
        // identity is captured by value because the local variable ends with SetUp, while the
        // store asks for it later.
        auto credentials = std::make_shared<HardwareBoundFileDesktopCredentialStore>(
            folder / "Auth", nullptr, [identity] { return DesktopHardwareIdentity::ioPlatformUUID(identity); });
        defaults = std::make_shared<UserDefaults>(folder / "defaults.json");
        DesktopAuthSessionSources sources;
        // The clock stands still at 12:00. The access token in sessionReply ends at 13:00 on the
        // same day, so it has an hour left however slow the test is, and no refresh is called for.
        sources.now = [] { return *parseISO8601("2026-12-15T12:00:00Z"); };
        // No token comes from the environment, so the token that requests carry can just be the
        // one from the login.
        sources.environmentAccessToken = [] { return std::optional<std::string>(); };
        sources.appVersion = [] { return std::string("1.4.2"); };
        sources.osVersion = [] { return std::string("Linux 6.1.0"); };
        sources.deviceName = [] { return std::optional<std::string>("studio"); };
        sources.hardwareBindingHash = [identity] { return DesktopHardwareIdentity::hardwareBindingHash(identity); };
        // The client and the sources are moved in, so neither may be used in SetUp after this
        // statement. The store works on the harness's executor, which callAcrossThreads pumps.
        store = std::make_shared<DesktopAuthSessionStore>(
            std::make_shared<DesktopAPIClientAuthSessionAPI>(std::move(client)), credentials,
            std::make_shared<UserDefaultsDesktopAuthSessionMetadataStore>(defaults),
            std::string(desktopCredentialService(DesktopPersistenceScope::development)), h.executor,
            std::move(sources));
        *holder = store;
        // Keeps the box alive for the length of the test. Without it the box would go at the end
        // of SetUp, the client's weak pointer would find nothing, and a signed-in request would
        // lack its token.
        tokenHolder = holder;
        h.services.authSessionStore = store;
    }

    // The service's answer to a login. The access token is the part that varies, so a test can
    // tell which login a token came from. It is pasted into the JSON text as it is and must not
    // contain quotes or backslashes.
    static json sessionReply(const std::string& accessToken) {
        return json::parse(R"({"tokens":{"accessToken":")" + accessToken + R"(",
            "accessTokenExpiresAt":"2026-12-15T13:00:00Z","refreshToken":"rt-secret",
            "refreshTokenExpiresAt":"2027-01-15T12:00:00Z"},
            "session":{"userId":"u-1","sessionId":"s-1","deviceId":"d-1","devicePublicId":"mac_x","platform":"macos",
                       "appVersion":"1.4.2","expiresAt":"2027-01-15T12:00:00Z"},
            "accountCreated":true})");
    }

    // Signs in through the bridge, as the page would, and builds the host on the way. Routes for
    // further requests may be added afterwards, as the tests below do.
    void signIn() {
        server.route("POST", "/api/v1/desktop/auth/login/complete",
                     [](const auto&) { return FakeCloudServer::ok(sessionReply("at-1")); });
        h.build();
        // A failed ASSERT leaves this helper but not the test that called it, so the test would
        // carry on without a session; its first failure message is the one to read.
        ASSERT_TRUE(callAcrossThreads(h, "completeDesktopLogin", {parsed(R"({"code":"c-1"})")}).ok());
    }

    // Picks the recorded requests by path, whatever their method, in the order the server lists
    // them. An empty result is used to show that a refusal happened before the network.
    std::vector<testing::FakeRequest> requestsTo(const std::string& path) const {
        std::vector<testing::FakeRequest> matching;
        for (auto& request : server.requests()) {
            if (request.path == path) matching.push_back(request);
        }
        return matching;
    }

    // Members are destroyed in reverse order, so the server and the folder outlive the harness and
    // the stores that still use them. Keep these two first.
    FakeCloudServer server;
    TempDirectory folder;
    BridgeHostHarness h;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<DesktopAuthSessionStore> store;
    std::shared_ptr<std::shared_ptr<DesktopAuthSessionStore>> tokenHolder;
};

TEST_F(DesktopBridgeLoginTest, CompletingALoginAnswersTheSessionSummaryAndAnnouncesIt) {
    server.route("POST", "/api/v1/desktop/auth/login/complete",
                 [](const auto&) { return FakeCloudServer::ok(sessionReply("at-1")); });
    h.build();

    // The code is what the service needs; the additional state key does not get the request
    // refused.
    const Outcome outcome = callAcrossThreads(h, "completeDesktopLogin", {parsed(R"({"code":"c-1","state":"x"})")});
    ASSERT_TRUE(outcome.ok()) << outcome.reply;
    // The answer is made of the session and the accountCreated flag. The tokens section of the
    // service's reply must not appear, so the whole result is compared.
    EXPECT_EQ(outcome.result(), (json{{"session", sessionReply("at-1").at("session")}, {"accountCreated", true}}));
    // The page never sees a token.
    const std::string replyText = outcome.reply.dump();
    EXPECT_EQ(replyText.find("at-1"), std::string::npos);
    EXPECT_EQ(replyText.find("rt-secret"), std::string::npos);
    EXPECT_EQ(outcome.events, sourced({"shell.changed", "petLibrary.changed"}, "desktop_login_completed"));

    const auto sent = requestsTo("/api/v1/desktop/auth/login/complete");
    ASSERT_EQ(sent.size(), 1u);
    // The page's code reaches the service under the same key.
    EXPECT_EQ(json::parse(sent[0].body).at("code"), "c-1");
}

TEST_F(DesktopBridgeLoginTest, ARefusedLoginAnswersTheServicesFailureAndNoEvents) {
    server.route("POST", "/api/v1/desktop/auth/login/complete", [](const auto&) {
        return FakeCloudServer::failure(400, "login_code_expired", "The login code has expired");
    });
    h.build();

    // A request without parameters is turned down by the host. The empty list of requests two
    // lines on shows that the service was not troubled with it.
    const Outcome empty = callAcrossThreads(h, "completeDesktopLogin");
    EXPECT_EQ(empty.code(), "invalid_params");
    EXPECT_EQ(empty.message(), "Invalid desktop login completion input");
    EXPECT_TRUE(requestsTo("/api/v1/desktop/auth/login/complete").empty());

    const Outcome refused = callAcrossThreads(h, "completeDesktopLogin", {parsed(R"({"code":"old"})")});
    // The comparison covers the whole error: the service's code and message come through
    // unchanged, and no details are added.
    EXPECT_EQ(refused.reply.at("error"),
              json::parse(R"({"code":"login_code_expired","message":"The login code has expired"})"));
    EXPECT_TRUE(refused.events.empty());
}

TEST_F(DesktopBridgeLoginTest, ProvidersAndLoginStartGoOutWithoutAnyTokenEvenWhenSignedIn) {
    // A session has to exist first. Without a stored token the check for an absent Authorization
    // header would pass for the wrong reason.
    signIn();
    server.route("GET", "/api/v1/desktop/auth/login/providers", [](const auto&) {
        return FakeCloudServer::ok({{"providers", {"email", "github"}}});
    });
    // The route sends the received body back, so one result shows both what the service got and
    // that its answer returned whole.
    server.route("POST", "/api/v1/desktop/auth/login/start", [](const testing::FakeRequest& request) {
        return FakeCloudServer::ok({{"loginId", "l-1"}, {"echo", json::parse(request.body)}});
    });

    // The parameter is ignored: listing the providers takes no input.
    const Outcome providers = callAcrossThreads(h, "getDesktopLoginProviders", {JSONValue("ignored")});
    ASSERT_TRUE(providers.ok()) << providers.reply;
    EXPECT_EQ(providers.result(), json::parse(R"({"providers":["email","github"]})"));
    EXPECT_TRUE(providers.events.empty());

    const Outcome none = callAcrossThreads(h, "startDesktopLogin");
    EXPECT_EQ(none.code(), "invalid_params");
    EXPECT_EQ(none.message(), "Invalid desktop login start input");
    EXPECT_TRUE(requestsTo("/api/v1/desktop/auth/login/start").empty());

    // The body has a nested object and an array with a whole number and a fraction, which the host
    // must hand on without reshaping, dropping or converting a part of it.
    const char* body = R"({"provider":"email","email":"a@example.com","redirect":{"scheme":"yarrin","n":[1,2.5]}})";
    const Outcome started = callAcrossThreads(h, "startDesktopLogin", {parsed(body)});
    ASSERT_TRUE(started.ok()) << started.reply;
    EXPECT_EQ(started.result(), (json{{"loginId", "l-1"}, {"echo", json::parse(body)}}));
    EXPECT_TRUE(started.events.empty());

    const auto starts = requestsTo("/api/v1/desktop/auth/login/start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(json::parse(starts[0].body), json::parse(body));
    // Both requests of the sign-in flow are checked. The at(0) throws if the provider list had not
    // been asked of the service, so the loop cannot pass on a request that was not sent.
    for (const auto& request : {requestsTo("/api/v1/desktop/auth/login/providers").at(0), starts[0]}) {
        EXPECT_EQ(request.header("Authorization"), std::nullopt) << request.path;
    }

    // A service refusal passes through as it came.
    server.route("POST", "/api/v1/desktop/auth/login/start",
                 [](const auto&) { return FakeCloudServer::failure(429, "rate_limited", "Too many login attempts"); });
    // The path now has a second route, which takes the place of the first. The 429 shows up as the
    // service's own code, not as a general failure of the host.
    EXPECT_EQ(callAcrossThreads(h, "startDesktopLogin", {parsed(body)}).code(), "rate_limited");
}

TEST_F(DesktopBridgeLoginTest, LogoutAnswersTheStoresValueWithShellThenPetLibraryEvents) {
    // Gives the store the token "at-1", which the last expectation of this test looks for.
    signIn();
    server.route("POST", "/api/v1/desktop/auth/logout", [](const auto&) {
        return FakeCloudServer::ok({{"sessionId", "s-1"}, {"revoked", true}, {"revokedAt", "2026-12-15T12:00:01Z"}});
    });

    const Outcome outcome = callAcrossThreads(h, "logoutDesktopAuthSession");
    ASSERT_TRUE(outcome.ok()) << outcome.reply;
    // The host answers the service's document as it stands, with the time of revocation taken from
    // there and not from the test's fixed clock.
    EXPECT_EQ(outcome.result(),
              json::parse(R"({"sessionId":"s-1","revoked":true,"revokedAt":"2026-12-15T12:00:01Z"})"));
    EXPECT_EQ(outcome.events, sourced({"shell.changed", "petLibrary.changed"}, "auth_session_logged_out"));
    const auto logouts = requestsTo("/api/v1/desktop/auth/logout");
    ASSERT_EQ(logouts.size(), 1u);
    // Unlike the start of a login, the logout is sent with the session's token, so the token must
    // still be held when the request goes out and be dropped no earlier.
    EXPECT_EQ(logouts[0].header("Authorization"), "Bearer at-1");
}

TEST_F(DesktopBridgeLoginTest, InternalSessionsOnlyInTheLocalDevelopmentMode) {
    server.route("POST", "/api/v1/desktop/auth/device-bootstrap",
                 [](const auto&) { return FakeCloudServer::ok(sessionReply("at-boot")); });
    // The first host is built with allowsInternalAuthSession left at its default, which stands for
    // production. The route is already there, so the refusal cannot be blamed on the service.
    h.build();
    const Outcome production = callAcrossThreads(h, "createInternalAuthSession");
    EXPECT_EQ(production.code(), "invalid_request");
    EXPECT_TRUE(requestsTo("/api/v1/desktop/auth/device-bootstrap").empty());

    // The flag is a service setting like the others: it is changed first, and then a new host is
    // built.
    h.services.allowsInternalAuthSession = true;
    h.build();
    const Outcome created = callAcrossThreads(h, "createInternalAuthSession");
    ASSERT_TRUE(created.ok()) << created.reply;
    // The result has the same form as that of a completed login, but its events name another
    // source, so the page can tell the two apart.
    EXPECT_EQ(created.result(), (json{{"session", sessionReply("at-boot").at("session")}, {"accountCreated", true}}));
    EXPECT_EQ(created.events, sourced({"shell.changed", "petLibrary.changed"}, "auth_session_created"));

    // With the mode allowed but no session store, the answer turns into app_unavailable. Together
    // with the refusal above it shows that the mode is checked before the store.
    h.services.authSessionStore = nullptr;
    h.build();
    EXPECT_EQ(callAcrossThreads(h, "createInternalAuthSession").code(), "app_unavailable");
}

}  // namespace
}  // namespace plovtern
