/*
 * Sends bridge requests through a host built by the harness and checks where they are answered,
 * which reply and events the page gets, what is logged and which application commands follow. Each
 * test sets services, commands and the invoker's scripted answer first, then calls build(), and
 * after that handles requests. The invoker stands in for the API client and records its calls, so
 * an empty list proves a request was answered on the device. Follow-up work is observed through
 * callbacks that write into a shared list, and it is expected after a success but not after a
 * failure or a cancellation. The last tests call the host's static decisions directly, with no
 * host running.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "BridgeHostTesting.hpp"
#include "BridgeJSONTesting.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopLocalSyncStore.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "platform/FileSystem.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern::testing {
namespace {

using nlohmann::json;

// The application commands the follow-up work calls, recorded in call order.
struct FollowUps {
    // The callbacks outlive attach() and keep copies of this pointer, so they all write into the
    // one list the test reads. A single list for three commands is what makes their order visible.
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    void attach(BridgeHostHarness& h) const {
        // The pet id is part of the entry, so a prewarm of the wrong pet fails the comparison, not
        // just a missing one.
        h.commands().onPrewarmPetRuntime = [calls = calls](const std::string& petId) {
            calls->push_back("prewarm " + petId);
        };
        h.commands().onRefreshBehaviorSettings = [calls = calls] { calls->push_back("behavior"); };
        h.commands().onRefreshDesktopState = [calls = calls] { calls->push_back("desktop"); };
    }
};

// Keeps the lines about failed requests and drops the rest, in the order they were logged, so a
// test can compare them without regard to other output.
std::vector<std::string> failureLines(const CapturedLog& log) {
    std::vector<std::string> result;
    for (const auto& line : log.lines()) {
        if (line.starts_with("Plovtern control bridge request failed: ")) result.push_back(line);
    }
    return result;
}

// A template so that the error is thrown with its own type: the dispatcher answers a
// DesktopBridgeFailure with its code and a std::runtime_error with native_error. The error is
// captured by value, so every call to the invoker throws it anew.
template <class Error>
void invokerThrows(BridgeHostHarness& h, Error error) {
    h.invoker->answer = [error](DesktopBridgeRequest) -> async::Task<JSONValue> {
        throw error;
        // Not reached; its presence makes the lambda a coroutine, so the error comes out of the
        // awaited task and not out of the call.
        co_return JSONValue();
    };
}

// The host has no services here and the requests carry no parameters, so many of these methods
// fail. That does not matter: the test asks that the reply bears the request's id, that the API
// client is never called, and that no follow-up work runs. The reply's ok is left unchecked on
// purpose of breadth.
TEST(DesktopBridgeDispatcher, NativeMethodsNeverReachTheApiClient) {
    for (const std::string method :
         {"installDesktopPet", "getInstalledActionVersions", "startReleaseUpdateInstall", "prepareActionVersionPreview",
          "previewPetAction", "listDirectorManualTriggers", "triggerDirectorManualAction",
          "triggerPetCrossScreenTraverse", "checkDirectorPackUpdates", "uploadGenerationReferenceImage",
          "getNativeBehaviorSettings", "setNativeBehaviorSetting", "getLaunchAtLoginStatus", "openExternalUrl",
          "setAllPetsHidden", "reloadActivePets", "getLoginPromptDismissed"}) {
        SCOPED_TRACE(method);
        BridgeHostHarness h;
        FollowUps followUps;
        followUps.attach(h);
        h.build();
        CapturedLog log;  // most of them refuse the missing parameters
        const auto reply = h.handle(bridgeRequest(method, {}, "n1"));
        EXPECT_EQ(tree(reply.reply)["id"], "n1");
        EXPECT_TRUE(h.invoker->calls.empty());
        EXPECT_TRUE(followUps.calls->empty());
    }
}

// Installs with a director pack already active and a real device state store in a temporary
// folder. The reply takes its version, dpv_1, from the installer's pack, and the events are
// checked for both their order and their payload, which names the method.
TEST(DesktopBridgeDispatcher, InstallDesktopPetIsAnsweredNativelyWithItsPlannedEvents) {
    TempDirectory folder;
    BridgeHostHarness h;
    const auto director = std::make_shared<ScriptedDirectorPackInstaller>();
    director->activePack = ScriptedDirectorPackInstaller::pack("pet-1", "dpv_1", 0);
    h.services.directorPackInstaller = director;
    h.services.localDeviceStateStore = std::make_shared<DesktopLocalDeviceStateStore>(folder / "state.json");
    h.build();
    auto handle =
        async::spawn(*h.executor, h.host->handle(bridgeRequest("installDesktopPet", {value({{"petId", "pet-1"}})})));
    // The device state store answers from its own queue.
    while (!handle.isDone()) {
        // runUntilIdle returns as soon as nothing is ready, which can be before the store's own
        // thread has handed its answer back. The loop therefore drains, gives that thread a chance
        // to run, and looks again until the task is done.
        h.executor->runUntilIdle();
        std::this_thread::yield();
    }
    const auto reply = handle.result();
    EXPECT_EQ(tree(reply.reply)["ok"], true);
    EXPECT_EQ(tree(reply.reply)["result"]["directorPackVersionId"], "dpv_1");
    std::vector<std::string> names;
    for (const auto& event : reply.events) {
        names.push_back(event.name);
        EXPECT_EQ(tree(event.payload), (json{{"method", "installDesktopPet"}}));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"shell.changed", "petLibrary.changed", "download.changed"}));
}

// Both commands are set in both cases and answer alike, so the source in the event is what tells
// the two methods apart. The list of events is compared whole: one event, with the source as its
// payload and nothing else.
TEST(DesktopBridgeDispatcher, DirectorTriggersAnswerWithTheirRuntimeEvent) {
    struct Case {
        std::string method;
        json param;
        std::string source;
    };
    const std::vector<Case> cases = {
        {"triggerDirectorManualAction", {{"petId", "p1"}, {"triggerId", "wave"}}, "director_manual_trigger"},
        {"triggerPetCrossScreenTraverse", {{"petId", "p1"}}, "pet_cross_screen_traverse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        BridgeHostHarness h;
        h.commands().onTriggerDirectorManualAction = [](std::string, std::string) -> async::Task<JSONValue> {
            co_return JSONValue("fired");
        };
        h.commands().onTraversePetAcrossScreens = [](std::string, std::string) -> async::Task<JSONValue> {
            co_return JSONValue("fired");
        };
        h.build();
        const auto reply = h.handle(bridgeRequest(c.method, {value(c.param)}));
        EXPECT_EQ(tree(reply.reply)["result"], "fired");
        EXPECT_EQ(reply.events,
                  (std::vector<DesktopBridgeEvent>{
                      {"runtime.changed", JSONValue(JSONValue::Object{{"source", JSONValue(c.source)}})}}));
        EXPECT_TRUE(h.invoker->calls.empty());
    }
}

TEST(DesktopBridgeDispatcher, OutboxStatusWithASyncStoreIsTheStoresOwn) {
    TempDirectory folder;
    BridgeHostHarness h;
    // The store is built on the harness's executor and has to be in the services before build().
    h.services.localSyncStore = std::make_shared<DesktopLocalSyncStore>(folder / "sync.json", *h.executor);
    h.build();
    const auto reply = h.handle(bridgeRequest("getOutboxStatus", {}, "o"));
    EXPECT_TRUE(h.invoker->calls.empty());
    EXPECT_EQ(tree(reply.reply)["ok"], true);
    // Compared with the store's own snapshot instead of fixed numbers, so the test holds for
    // whatever a new store reports.
    EXPECT_EQ(tree(reply.reply)["result"], tree(h.services.localSyncStore->snapshot().outboxStatus));
    EXPECT_TRUE(reply.events.empty());
}

// The same method as above with no store attached: the request now goes to the invoker once, and
// the answer is passed on unchanged inside the usual envelope.
TEST(DesktopBridgeDispatcher, OutboxStatusWithoutASyncStoreComesFromTheApiClient) {
    BridgeHostHarness h;
    h.invoker->answer = [](DesktopBridgeRequest) -> async::Task<JSONValue> {
        co_return value(json{{"pendingCount", 0}, {"failedCount", 0}});
    };
    h.build();
    const auto reply = h.handle(bridgeRequest("getOutboxStatus", {}, "o"));
    ASSERT_EQ(h.invoker->calls.size(), 1u);
    EXPECT_EQ(h.invoker->calls[0].method, "getOutboxStatus");
    EXPECT_EQ(tree(reply.reply), (json{{"protocol", "desktop-bridge.v1"},
                                       {"id", "o"},
                                       {"ok", true},
                                       {"result", {{"pendingCount", 0}, {"failedCount", 0}}}}));
    EXPECT_TRUE(reply.events.empty());
}

// The full path of a cloud-answered change: parameters go to the API client as given, its answer
// becomes the result, and the planned events are added.
TEST(DesktopBridgeDispatcher, AnApiClientAnswerBecomesASuccessWithThePlannedEvents) {
    BridgeHostHarness h;
    // With this variable set, a successful request is logged too, which the last check relies on.
    // Without it a success leaves no line.
    h.services.environment = Environment({{"PLOVTERN_BRIDGE_DIAGNOSTICS", "1"}});
    h.invoker->answer = [](DesktopBridgeRequest) -> async::Task<JSONValue> {
        co_return value(json{{"petId", "p1"}, {"deleted", true}});
    };
    TempDirectory folder;
    // Deleting a version needs a local cache. Without one the request is refused before the API
    // client is asked, and there would be no answer to test.
    h.services.actionVersionCache =
        LocalActionVersionCache{ActionVersionCachePaths{folder / "cache", DesktopPolicyProvider::fallback()},
                                &LocalJSONFileCache::shared(), DesktopPolicyProvider::fallback()};
    h.build();
    CapturedLog log;

    const auto request = bridgeRequest(
        "deleteActionVersion", {value(json{{"petId", "p1"}, {"actionId", "a"}, {"actionVersionId", "v"}})}, "s");
    // The cache clean-up after the cloud's answer may run on another thread, so the reply is
    // awaited with the variant that allows for it.
    const auto reply = h.handleAcrossThreads(request);

    ASSERT_EQ(h.invoker->calls.size(), 1u);
    EXPECT_EQ(h.invoker->calls[0].params, request.params);
    EXPECT_EQ(tree(reply.reply), (json{{"protocol", "desktop-bridge.v1"},
                                       {"id", "s"},
                                       {"ok", true},
                                       {"result", {{"petId", "p1"}, {"deleted", true}}}}));
    std::vector<std::string> names;
    for (const auto& event : reply.events) names.push_back(event.name);
    EXPECT_EQ(names, (std::vector<std::string>{"petLibrary.changed", "runtime.changed"}));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Plovtern control bridge request succeeded: deleteActionVersion id=s"});
}

// Each row pairs a request with the exact list of commands expected after it. When a pet is
// prewarmed, that comes before the desktop refresh: activating p1 gives "prewarm p1", then
// "desktop", while deactivating it gives "desktop" alone. Rows with an empty list prove that a
// success by itself sets nothing off.
TEST(DesktopBridgeDispatcher, FollowUpWorkAfterASuccessfulChangeRunsInItsOrder) {
    struct Case {
        std::string method;
        std::vector<JSONValue> params;
        std::vector<std::string> calls;
        bool localData = false;  // the host keeps a local cache and a device state store
        // Rows that stop early take these defaults: no local data, and a request that succeeds.
        // The setPetActive row without parameters is the one that expects a failure.
        bool succeeds = true;
    };
    const std::vector<Case> cases = {
        {"setBehaviorSetting", {value(json{{"key", "doNotDisturb"}, {"value", true}})}, {"behavior"}, true},
        {"setAppearanceSetting", {value(json{{"key", "themeMode"}, {"value", "dark"}})}, {"desktop"}, true},
        {"setPetActive", {value(json{{"petId", "p1"}, {"active", true}})}, {"prewarm p1", "desktop"}, true},
        {"setPetActive", {value(json{{"petId", "p1"}, {"active", false}})}, {"desktop"}, true},
        // Unreadable parameters stop the request before the change: nothing follows.
        {"setPetActive", {}, {}, false, false},
        {"applyActionVersion",
         {value(json{{"petId", "p2"}, {"actionId", "a"}, {"actionVersionId", "v"}})},
         {"prewarm p2", "desktop"},
         true},
        {"deleteActionVersion",
         {value(json{{"petId", "p2"}, {"actionId", "a"}, {"actionVersionId", "v"}})},
         {"desktop"},
         true},
        {"removeLocalPetCache", {JSONValue("p3")}, {"desktop"}, true},
        // Answered on the device, so it needs the device state store and a valid change.
        {"cloudRequest",
         {value(
             json{{"method", "patch"}, {"path", "/api/v1/desktop/pets/p1/config"}, {"body", {{"displayName", "Mo"}}}})},
         {"desktop"},
         true},
        {"cloudRequest", {value(json{{"method", "DELETE"}, {"path", "/api/v1/desktop/pets/p1"}})}, {"desktop"}},
        {"cloudRequest", {value(json{{"method", "DELETE"}, {"path", "/api/v1/desktop/pets/p1/actions/a"}})}, {}},
        {"cloudRequest", {value(json{{"method", "GET"}, {"path", "/api/v1/desktop/pets/p1/config"}})}, {}},
        {"selectPet", {JSONValue("p1")}, {}, true},
        {"getRuntimeStatus", {}, {}},
    };
    // Every row gets its own host, list and folder, so nothing written for one request can be
    // found by the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + (c.params.empty() ? "" : tree(c.params[0]).dump()));
        BridgeHostHarness h;
        FollowUps followUps;
        followUps.attach(h);
        TempDirectory folder;
        // An activated pet finds its pack in the cache; an applied version installs at once.
        h.preparesNoPetActions();
        // Takes the place of the real installer so that applyActionVersion can finish without
        // fetching anything.
        h.services.actionVersionInstaller = std::make_shared<InstantActionVersionInstaller>();
        h.invoker->answer = [](DesktopBridgeRequest request) -> async::Task<JSONValue> {
            // Applying a version also reads the pet's install manifest from the cloud, so that one
            // method gets a usable manifest binding a to v. The others get their own method name
            // back, which is enough for a success.
            if (request.method == "getInstallManifest") co_return value(json{{"currentBindings", {{"a", "v"}}}});
            co_return JSONValue(JSONValue::Object{{"method", JSONValue(request.method)}});
        };
        if (c.localData) {
            // The applied version rewrites the pet's install manifest.
            std::filesystem::create_directories(folder / "cache" / "p2");
            // Starts with a bound to "u", a version other than the "v" being applied, so there is
            // an existing manifest with something to change. It is written in all rows with local
            // data, though just the row that applies a version to p2 needs it.
            writeAtomically(folder / "cache" / "p2" / "install-manifest.json", R"({"currentBindings":{"a":"u"}})");
            h.services.actionVersionCache =
                LocalActionVersionCache{ActionVersionCachePaths{folder / "cache", DesktopPolicyProvider::fallback()},
                                        &LocalJSONFileCache::shared(), DesktopPolicyProvider::fallback()};
            h.services.localDeviceStateStore = std::make_shared<DesktopLocalDeviceStateStore>(folder / "state.json");
        }
        h.build();
        // The device state store answers from its own queue, so rows with local data need the
        // variant that waits across threads. The others finish on the executor alone.
        const auto reply = c.localData ? h.handleAcrossThreads(bridgeRequest(c.method, c.params))
                                       : h.handle(bridgeRequest(c.method, c.params));
        EXPECT_EQ(tree(reply.reply)["ok"], c.succeeds);
        // Comparing the whole list catches a missing command, an extra one and a wrong order at
        // once.
        EXPECT_EQ(*followUps.calls, c.calls);
    }
}

// The same request that gives "prewarm p1" and "desktop" in the table above, now on a host whose
// API client fails. Telling the page or the application of a change that did not happen would
// leave them out of step with the cloud.
TEST(DesktopBridgeDispatcher, AFailedRequestRunsNoFollowUpWorkAndCarriesNoEvents) {
    BridgeHostHarness h;
    FollowUps followUps;
    followUps.attach(h);
    invokerThrows(h, DesktopBridgeFailure("network_unavailable", "The network is unavailable"));
    h.build();
    CapturedLog log;

    const auto reply = h.handle(bridgeRequest("setPetActive", {value(json{{"petId", "p1"}, {"active", true}})}));

    EXPECT_EQ(tree(reply.reply)["ok"], false);
    EXPECT_TRUE(reply.events.empty());  // setPetActive plans three on success
    EXPECT_TRUE(followUps.calls->empty());
}

// The dispatcher keeps no list of its own to refuse by: a method it does not answer natively is
// passed on, and the API client's failure comes back with its code and message. The log holds one
// line for it, not one from each layer.
TEST(DesktopBridgeDispatcher, AnUnknownMethodIsTheApiClientsFailureWithOneLogLine) {
    BridgeHostHarness h;
    invokerThrows(h, DesktopBridgeFailure("unknown_method", "Unknown bridge method: fooBar"));
    h.build();
    CapturedLog log;

    const auto reply = h.handle(bridgeRequest("fooBar", {}, "u1"));

    EXPECT_EQ(h.invoker->calls.size(), 1u);
    EXPECT_EQ(tree(reply.reply),
              (json{{"protocol", "desktop-bridge.v1"},
                    {"id", "u1"},
                    {"ok", false},
                    {"error", {{"code", "unknown_method"}, {"message", "Unknown bridge method: fooBar"}}}}));
    EXPECT_TRUE(reply.events.empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Plovtern control bridge request failed: fooBar id=u1 "
                                                    "code=unknown_method message=Unknown bridge method: fooBar"});
}

// Sends the same request each time and varies the error. The reply carries everything the failure
// holds, while the log line is kept to the code and message, or to the error text when there is no
// code.
TEST(DesktopBridgeDispatcher, ErrorsMapToFailureRepliesAndPlainLogLines) {
    struct Case {
        std::string name;
        std::function<void(BridgeHostHarness&)> arrange;
        json error;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"other error",
         [](BridgeHostHarness& h) { invokerThrows(h, std::runtime_error("The disk is full")); },
         {{"code", "native_error"}, {"message", "The disk is full"}},
         "Plovtern control bridge request failed: getActionVersions id=1 error=The disk is full"},
        {"failure with details",
         [](BridgeHostHarness& h) {
             // The details reach the page whole but must stay out of the log: the expected line
             // ends after "Too many pets", with no trace of "hidden".
             invokerThrows(h, DesktopBridgeFailure("quota_exceeded", "Too many pets",
                                                   value(json{{"limit", 3}, {"secretNote", "hidden"}})));
         },
         {{"code", "quota_exceeded"},
          {"message", "Too many pets"},
          {"details", {{"limit", 3}, {"secretNote", "hidden"}}}},
         "Plovtern control bridge request failed: getActionVersions id=1 code=quota_exceeded message=Too many pets"},
        {"failure with null details",
         [](BridgeHostHarness& h) { invokerThrows(h, DesktopBridgeFailure("gone", "Gone", JSONValue())); },
         {{"code", "gone"}, {"message", "Gone"}, {"details", nullptr}},
         "Plovtern control bridge request failed: getActionVersions id=1 code=gone message=Gone"},
        {"failure text with a line break",
         [](BridgeHostHarness& h) { invokerThrows(h, DesktopBridgeFailure("bad", "two\nlines")); },
         {{"code", "bad"}, {"message", "two\nlines"}},
         "Plovtern control bridge request failed: getActionVersions id=1 code=bad message=two\\nlines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHostHarness h;
        // The scripted error is put in place before build(), as in the other tests.
        c.arrange(h);
        h.build();
        CapturedLog log;
        const auto reply = h.handle(bridgeRequest("getActionVersions"));
        // Comparing the whole reply also tells absent details from null ones. A failure built
        // without details has no such key, and one built with a null value has the key with null
        // in it.
        EXPECT_EQ(tree(reply.reply),
                  (json{{"protocol", "desktop-bridge.v1"}, {"id", "1"}, {"ok", false}, {"error", c.error}}));
        EXPECT_TRUE(reply.events.empty());
        // The line break in "two\nlines" stays a real one in the reply but is written to the log
        // as a backslash and an n, so a message cannot spread over two log lines or pass for a
        // line of its own.
        EXPECT_EQ(failureLines(log), std::vector<std::string>{c.line});
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

// The page asks the same things on every opening: a failure that lasts (the cloud away) is logged once, again
// when it changes, and once more only after a request of that method succeeded in between.
TEST(DesktopBridgeDispatcher, ALastingFailureIsLoggedOnceUntilTheMethodSucceeds) {
    BridgeHostHarness h;
    std::string failure = "Could not resolve host: api.plovtern.app";
    // Captured by reference, so changing the text below changes the next answer without building a
    // new host. The host has to stay the same, since it is the one that remembers what was logged.
    // An empty text means success.
    h.invoker->answer = [&failure](DesktopBridgeRequest) -> async::Task<JSONValue> {
        if (!failure.empty()) throw std::runtime_error(failure);
        co_return JSONValue(JSONValue::Object{{"status", JSONValue(200.0)}, {"body", JSONValue(JSONValue::Object{})}});
    };
    h.build();
    CapturedLog log;
    // Three requests with the same error text and different ids give one line, for the first id.
    // The id therefore plays no part in deciding whether a failure is a repeat.
    for (const std::string id : {"getActionVersions-2", "getActionVersions-5", "getActionVersions-9"}) {
        h.handle(bridgeRequest("getActionVersions", {}, id));
    }
    // The error text is the same as before but the method is another one, so it is logged: what
    // was last logged is remembered for each method.
    h.handle(bridgeRequest("fooBar", {}, "a1"));
    // A new text for getActionVersions counts as news even though no request succeeded in between.
    failure = "Failed to connect to api.plovtern.app port 443";
    h.handle(bridgeRequest("getActionVersions", {}, "getActionVersions-12"));
    // The success makes the host forget the failure. The next request fails with the very text
    // logged for id 12 and is logged again, so seven requests leave four failure lines.
    failure.clear();
    h.handle(bridgeRequest("getActionVersions", {}, "getActionVersions-13"));
    failure = "Failed to connect to api.plovtern.app port 443";
    h.handle(bridgeRequest("getActionVersions", {}, "getActionVersions-14"));
    EXPECT_EQ(failureLines(log),
              (std::vector<std::string>{
                  "Plovtern control bridge request failed: getActionVersions id=getActionVersions-2 error=Could not "
                  "resolve host: api.plovtern.app",
                  "Plovtern control bridge request failed: fooBar id=a1 error=Could not resolve host: api.plovtern.app",
                  "Plovtern control bridge request failed: getActionVersions id=getActionVersions-12 error=Failed to "
                  "connect to api.plovtern.app port 443",
                  "Plovtern control bridge request failed: getActionVersions id=getActionVersions-14 error=Failed to "
                  "connect to api.plovtern.app port 443",
              }));
}

// Cancels a deletion while the API client is working, once where the wait can be broken off and
// once where it cannot. The page gets the same request_cancelled reply in both, with no events and
// no follow-up work. The difference lies on the device: the cached version is deleted only if the
// cloud's answer came in.
TEST(DesktopBridgeDispatcher, ARequestCancelledAroundTheApiClientAnswersCancelledAndSkipsFollowUps) {
    // Waiting on the answer, which stops at once; and waiting on work elsewhere that finishes regardless, so
    // the check after the call notices.
    for (const bool interruptible : {true, false}) {
        SCOPED_TRACE(interruptible ? "interruptible" : "finishes anyway");
        BridgeHostHarness h;
        FollowUps followUps;
        followUps.attach(h);
        h.services.environment = Environment({{"PLOVTERN_BRIDGE_DIAGNOSTICS", "1"}});
        // Runs nothing until the test tells it to, which lets the test cancel the request while
        // the work is surely still pending.
        auto elsewhere = std::make_shared<async::ManualExecutor>();
        h.invoker->answer = [interruptible, elsewhere](DesktopBridgeRequest) -> async::Task<JSONValue> {
            if (interruptible) {
                // The wait is never sat out: the cancellation ends it, and the invoker gives no
                // answer.
                co_await async::sleepFor(5.0);
            } else {
                auto work = [] { return 1; };
                co_await async::runBlocking(*elsewhere, std::move(work));
            }
            co_return JSONValue(JSONValue::Object{});
        };
        h.preparesNoPetActions();
        TempDirectory folder;
        h.services.actionVersionCache =
            LocalActionVersionCache{ActionVersionCachePaths{folder / "cache", DesktopPolicyProvider::fallback()},
                                    &LocalJSONFileCache::shared(), DesktopPolicyProvider::fallback()};
        // A cached copy of the version being deleted. Whether this folder still exists at the end
        // shows whether the local clean-up ran.
        const auto version = folder / "cache" / "p1" / "actions" / "a" / "v";
        std::filesystem::create_directories(version);
        writeAtomically(version / "manifest.json", "{}");
        h.build();
        CapturedLog log;

        // A change the cloud answers: the wait is on the API client.
        auto task = async::spawn(
            *h.executor,
            h.host->handle(bridgeRequest("deleteActionVersion",
                                         {value(json{{"petId", "p1"}, {"actionId", "a"}, {"actionVersionId", "v"}})})));
        // Brings the request to its wait inside the API client. Cancelling earlier would test a
        // request that was never sent, which the count of calls below rules out.
        h.executor->runUntilIdle();
        ASSERT_EQ(h.invoker->calls.size(), 1u);
        // The order matters: cancel first, then let the work elsewhere finish, then let the
        // request go on. The answer thus arrives at a request that is already cancelled, and the
        // check after the call has to notice it.
        task.cancel();
        elsewhere->runUntilIdle();
        h.executor->runUntilIdle();

        ASSERT_TRUE(task.isDone());
        const auto reply = task.result();
        EXPECT_EQ(tree(reply.reply),
                  (json{{"protocol", "desktop-bridge.v1"},
                        {"id", "1"},
                        {"ok", false},
                        {"error", {{"code", "request_cancelled"}, {"message", "Request was cancelled"}}}}));
        EXPECT_TRUE(reply.events.empty());
        EXPECT_TRUE(followUps.calls->empty());
        // A cancellation has its own kind of line and is logged neither as a failure nor as a
        // success, although success logging is switched on here.
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"Plovtern control bridge request cancelled: deleteActionVersion id=1"});
        // Once the cloud has answered, the device follows it even though the page no longer waits.
        EXPECT_EQ(std::filesystem::exists(version), interruptible);
    }
}

// The decision reads the path as written and compares whole segments: "configs" and "pet" are near
// misses that do not refresh. The query or fragment is cut off first, so "p1?next=/x" is one
// segment, while "p1/" with its closing slash is no longer the path of a pet.
TEST(DesktopBridgeDispatcher, RefreshDecisionReadsTheCloudRequestAsGiven) {
    struct Case {
        json param;
        bool refresh;
    };
    const std::vector<Case> cases = {
        {{{"method", "PATCH"}, {"path", "/api/v1/desktop/pets/p1/config"}}, true},
        {{{"method", "Patch"}, {"path", "/api/v1/desktop/pets/p1/config"}}, true},
        {{{"method", "PATCH"}, {"path", "/api/v1/desktop/pets/p1/configs"}}, false},
        {{{"method", "PATCH"}, {"path", "/api/v1/desktop/pet/p1/config"}}, false},
        {{{"method", "DELETE"}, {"path", "/api/v1/desktop/pets/p1"}}, true},
        {{{"method", "DELETE"}, {"path", "/api/v1/desktop/pets/p%2F1"}}, true},  // no decoding
        {{{"method", "DELETE"}, {"path", "/api/v1/desktop/pets/p1?force=1"}}, true},
        {{{"method", "DELETE"}, {"path", "/api/v1/desktop/pets/p1?next=/x"}}, true},
        {{{"method", "PATCH"}, {"path", "/api/v1/desktop/pets/p1/config#x"}}, true},
        {{{"method", "DELETE"}, {"path", "/api/v1/desktop/pets/"}}, false},
        {{{"method", "DELETE"}, {"path", "/api/v1/desktop/pets/p1/"}}, false},
        {{{"method", "POST"}, {"path", "/api/v1/desktop/pets/p1"}}, false},
        {{{"method", 1}, {"path", "/api/v1/desktop/pets/p1"}}, false},
        {{{"method", "DELETE"}}, false},
        {"DELETE /api/v1/desktop/pets/p1", false},
    };
    // A missing path, a number as the method and a bare string in place of the object all have to
    // give false, not an exception.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param.dump());
        EXPECT_EQ(DesktopBridgeHost::shouldRefreshNativeState(bridgeRequest("cloudRequest", {value(c.param)})),
                  c.refresh);
    }
    EXPECT_FALSE(DesktopBridgeHost::shouldRefreshNativeState(bridgeRequest("cloudRequest")));
    // Ignoring letter case applies to the cloud method inside the parameter. The bridge's own
    // method name with a capital S gets no refresh.
    EXPECT_FALSE(DesktopBridgeHost::shouldRefreshNativeState(bridgeRequest("SetPetActive")));
}

// Prewarming prepares a pet that is about to be shown, so the decision gives an id just for
// activating a pet or applying a version to it.
TEST(DesktopBridgeDispatcher, PrewarmDecisionNamesOnlyAnActivatedOrAppliedPet) {
    EXPECT_EQ(DesktopBridgeHost::petRuntimePrewarmPetId(
                  bridgeRequest("setPetActive", {value(json{{"petId", "p1"}, {"active", true}})})),
              "p1");
    EXPECT_EQ(DesktopBridgeHost::petRuntimePrewarmPetId(bridgeRequest(
                  "applyActionVersion", {value(json{{"petId", "p2"}, {"actionId", "a"}, {"actionVersionId", "v"}})})),
              "p2");
    // Near misses, each failing for a different reason: active is false, active is the text "yes"
    // and not a boolean, the parameter is a bare id instead of an object, and a method that does
    // not prewarm is given the very parameters that work for setPetActive.
    for (const auto& request : {bridgeRequest("setPetActive", {value(json{{"petId", "p1"}, {"active", false}})}),
                                bridgeRequest("setPetActive", {value(json{{"petId", "p1"}, {"active", "yes"}})}),
                                bridgeRequest("applyActionVersion", {JSONValue("p2")}),
                                bridgeRequest("selectPet", {value(json{{"petId", "p1"}, {"active", true}})})}) {
        SCOPED_TRACE(request.method);
        EXPECT_EQ(DesktopBridgeHost::petRuntimePrewarmPetId(request), std::nullopt);
    }
}

}  // namespace
}  // namespace plovtern::testing
