// The native pet install of the bridge host and the install manifest it works from, against the real stack: the
// cloud client over libcurl to the fake cloud service on 127.0.0.1, the real action version installer and its
// coordinator over a local cache in a temporary folder, and the real device state and sync stores.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BridgeCoreResourcesTesting.hpp"
#include "BridgeHostTesting.hpp"
#include "BridgeJSONTesting.hpp"
#include "bridge/DesktopBridgeInstalls.hpp"
#include "bridge/DesktopBridgeLocalReads.hpp"
#include "bridge/DesktopBridgeOutbox.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "localcache_install/ActionVersionInstallCoordinator.hpp"
#include "localcache_install/ActionVersionInstaller.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "platform/Text.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"
#include "support/CapturedLog.hpp"
#include "support/FakeCloudPetService.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopLocalSyncStore.hpp"

using namespace plovtern;
using plovtern::testing::BridgeHostHarness;
using plovtern::testing::BridgeReplyOutcome;
using plovtern::testing::bridgeRequest;
using plovtern::testing::CapturedLog;
using plovtern::testing::coreResources;
using plovtern::testing::FakeCloudPetService;
using plovtern::testing::FakeCloudServer;
using plovtern::testing::FakeReply;
using plovtern::testing::FakeRequest;
using plovtern::testing::FakeRouteOptions;
using plovtern::testing::officialPetsBuilt;
using plovtern::testing::officialPetsDirectory;
using plovtern::testing::RecordingScriptEvaluator;
using plovtern::testing::recordOfScript;
using plovtern::testing::ScriptedDirectorPackInstaller;
using plovtern::testing::TempDirectory;
using plovtern::testing::tree;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The fake service is set up with this token, the client presents it and the gated manifest route
// is given it, so all three have to use the same value.
const std::string token = "install-token-5";
// The service offers this pet under its own id but with the files of the built-in pet below. The
// two ids must differ, since built-in pets are treated differently when changes are queued for
// synchronisation.
const std::string cloudPet = "pet_cloud_quarne";
const std::string sourcePet = "pet_official_quarne";

// The pet id goes in an object as the first parameter. It is not checked here, so a test can also
// send an empty one.
DesktopBridgeRequest installRequest(const std::string& petId) {
    return bridgeRequest("installDesktopPet", {JSONValue(JSONValue::Object{{"petId", JSONValue(petId)}})});
}

// Runs the task on the manual executor while its work finishes on other threads (the HTTP session, the install
// pool, the device state store's queue) and comes back by posting; then runs what is left.
template <class T>
async::TaskHandle<T> runAcrossThreads(async::ManualExecutor& executor, async::Task<T> task) {
    auto handle = async::spawn(executor, std::move(task));
    // Only there to end a hang: a call that never finishes becomes an exception instead of
    // blocking the whole run.
    const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(60);
    while (true) {
        // Coroutines resumed through this executor run on the test's thread; the other threads
        // only post to it. An idle executor therefore does not mean a finished call, and the loop
        // polls each millisecond until the handle is done.
        executor.runUntilIdle();
        if (handle.isDone()) break;
        if (std::chrono::steady_clock::now() > deadline) throw std::logic_error("the call did not finish");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    executor.runUntilIdle();
    return handle;
}

// The value of a finished call, or the failure it ended with: a DesktopBridgeFailure's fields, or for any other
// error "native_error" and its text, as the bridge core would answer it.
struct Outcome {
    // After a call exactly one of these two is expected to be set: the value on success, the
    // failure otherwise.
    std::optional<json> value;
    std::optional<DesktopBridgeFailure> failure;

    template <class T>
    static Outcome of(const async::TaskHandle<T>& handle) {
        Outcome outcome;
        try {
            // A void result has nothing to convert, so success is recorded as a JSON null. The
            // optional is then still engaged, and tests can ask for a value in the same way for
            // every call.
            if constexpr (std::is_void_v<T>) {
                handle.result();
                outcome.value = json();
            } else {
                outcome.value = tree(handle.result());
            }
        } catch (const DesktopBridgeFailure& failure) {
            // Tried before the general handler so that a bridge failure keeps its code, message
            // and details; the handler below reduces any other error to its text.
            outcome.failure = failure;
        } catch (const std::exception& error) {
            outcome.failure = DesktopBridgeFailure("native_error", error.what());
            outcome.native = true;
        }
        return outcome;
    }
    // The same as the page is told it, from the dispatcher's reply.
    static Outcome of(const DesktopBridgeReply& reply) {
        // A reply carries its failure as data, so nothing is thrown here and the native flag keeps
        // its default of false.
        const auto told = BridgeReplyOutcome::of(reply);
        Outcome outcome;
        if (told.result) outcome.value = tree(*told.result);
        outcome.failure = told.failure;
        return outcome;
    }
    // Empty on success, so a test can compare codes without first looking whether there was a
    // failure.
    std::string code() const { return failure ? failure->code : ""; }
    // The code with its details, for a failure that was not expected.
    std::string described() const {
        if (!failure) return "";
        // Puts the details after the code as JSON text, for example "pet_install_incomplete"
        // followed by its action counts.
        return failure->details ? failure->code + " " + failure->details->foundationValue().dump() : failure->code;
    }

    bool native = false;  // the call failed with an error other than a DesktopBridgeFailure
};

// The client as the installer sees it.
class ClientArtifacts final : public ActionVersionArtifactProviding {
public:
    explicit ClientArtifacts(std::shared_ptr<const DesktopAPIClient> api) : api_(std::move(api)) {}

    async::Task<JSONValue> getActionVersionArtifact(std::string petId, std::string actionId,
                                                    std::string actionVersionId) override {
        // The local copy puts a reference to the client into the coroutine's frame, so the client
        // outlives the suspended call even if this adapter is released meanwhile.
        const auto api = api_;
        co_return co_await api->getActionVersionArtifact(std::move(petId), std::move(actionId),
                                                         std::move(actionVersionId));
    }
    async::Task<fs::path> downloadFile(std::string reference, fs::path destinationURL,
                                       std::optional<std::int64_t> expectedSizeBytes, std::string failureCode,
                                       std::string failureSubject, bool allowRangeRetry,
                                       int transientRetryCount) override {
        const auto api = api_;
        co_return co_await api->downloadFile(std::move(reference), std::move(destinationURL), expectedSizeBytes,
                                             std::move(failureCode), std::move(failureSubject), allowRangeRetry,
                                             transientRetryCount);
    }

private:
    std::shared_ptr<const DesktopAPIClient> api_;
};

// The real installer behind it; it keeps the progress handler the prewarm hands it, so that a test can deliver a
// report after the install has ended, as a slow installing thread would.
class StragglingInstaller final : public ActionVersionProgressInstalling {
public:
    // Takes any installer, so the coordinator of the stack can be wrapped and still do the real
    // work.
    explicit StragglingInstaller(std::shared_ptr<ActionVersionInstalling> installer)
        : installer_(std::move(installer)) {}

    async::Task<ActionVersionInstallResult> install(std::string petId, std::string actionId,
                                                    std::string actionVersionId) override {
        const auto installer = installer_;
        co_return co_await installer->install(std::move(petId), std::move(actionId), std::move(actionVersionId));
    }
    async::Task<ActionVersionInstallResult> install(std::string petId, std::string actionId,
                                                    std::string actionVersionId,
                                                    ActionVersionInstallProgressHandler onProgress) override {
        {
            // The lock covers only the assignment and ends with the inner scope. Holding a mutex
            // over the co_await below could mean releasing it on another thread than the one that
            // took it.
            std::lock_guard guard(lock_);
            // Each install overwrites the last handler, so handler() gives the most recent one.
            handler_ = std::move(onProgress);
        }
        const auto installer = installer_;
        // Forwards to the overload without progress, so the wrapped installer reports nothing
        // while it runs. The only report that reaches the kept handler is the one a test delivers
        // itself.
        co_return co_await installer->install(std::move(petId), std::move(actionId), std::move(actionVersionId));
    }

    ActionVersionInstallProgressHandler handler() const {
        // Returns a copy made under the lock, which lets the caller invoke the handler without
        // holding it.
        std::lock_guard guard(lock_);
        return handler_;
    }

private:
    std::shared_ptr<ActionVersionInstalling> installer_;
    mutable std::mutex lock_;
    ActionVersionInstallProgressHandler handler_;
};

// Forwards to the harness's recorder and notes the install job's status as each "download.changed" goes out.
class JobWatchingEvaluator final : public DesktopBridgeScriptEvaluating {
public:
    JobWatchingEvaluator(std::shared_ptr<RecordingScriptEvaluator> recorder,
                         std::shared_ptr<DesktopLocalSyncStore> store)
        : recorder_(std::move(recorder)), store_(std::move(store)) {}

    void evaluateBridgeScript(const std::string& script) override {
        // Forwarded first and for every script. This evaluator takes the recorder's place at the
        // host, so without the call the harness's records would stay empty.
        recorder_->evaluateBridgeScript(script);
        const auto record = recordOfScript(script);
        // Without a sync store there is no job to look at, and the list of statuses simply stays
        // empty.
        if (!store_ || !record || record->value("event", "") != "download.changed") return;
        const auto jobs = store_->snapshot().localJobs;
        // An event that went out before any job existed is noted as an empty string. That keeps
        // one entry for each event, so the list can be compared index by index with the events.
        statuses.push_back(jobs.empty() ? "" : jobs.front().status);
    }

    std::vector<std::string> statuses;

private:
    std::shared_ptr<RecordingScriptEvaluator> recorder_;
    std::shared_ptr<DesktopLocalSyncStore> store_;
};

// The host with everything the application gives it for an install, over a fresh temporary folder and service.
struct InstallStack {
    InstallStack() {
        service = std::make_unique<FakeCloudPetService>(server, officialPetsDirectory(), work / "service", token);
        service->addPet(cloudPet, sourcePet, "Cloud Quarne", true);
        api = client(server.baseURL());
        // The coordinator, the host's services and the test's own checks share one cache, so what
        // the installer writes is what the host and the test read back.
        coordinator = std::make_shared<ActionVersionInstallCoordinator>(
            ActionVersionInstaller(std::make_shared<ClientArtifacts>(api), cache,
                                   std::make_shared<ZipArchiveExtractor>(), backgroundExecutor),
            backgroundExecutor);
        syncStore = std::make_shared<DesktopLocalSyncStore>(syncFile, *h.executor);
        // The cloud client answers whatever the host hands on to it, unless a test answers first.
        h.invoker->answer = [this](DesktopBridgeRequest request) -> async::Task<JSONValue> {
            // Looked up at each call, so a test may set the answer after construction. Only the
            // manifest request is replaced; every other method still goes to the cloud client.
            if (manifestAnswer && request.method == "getInstallManifest") co_return *manifestAnswer;
            // Reads the member at call time, which lets goOffline() take effect after
            // construction, and holds a reference of its own while the call is suspended.
            const auto client = api;
            co_return co_await client->invoke(std::move(request));
        };
        // The coordinator fills two roles, installer and manifest cache, so both see the same
        // running installs. A test that replaces or clears one of these services has to do so
        // before build().
        h.services.actionVersionInstaller = coordinator;
        h.services.actionVersionCache = cache;
        h.services.installManifestCache = coordinator;
        h.services.localSyncStore = syncStore;
        h.services.localDeviceStateStore = deviceState;
        h.commands().onPrewarmPetRuntime = [this](const std::string& petId) { prewarmed.push_back(petId); };
        h.commands().onRefreshDesktopState = [this] { ++desktopStateChanges; };
    }

    static std::shared_ptr<const DesktopAPIClient> client(const std::string& baseURL) {
        const auto session = CurlHTTPSession::shared();
        return std::make_shared<const DesktopAPIClient>(
            baseURL, session, session, session, plovtern::testing::patientSeconds(5.0),
            DesktopAPIBackendMode::serverApiLocal,
            []() -> async::Task<std::optional<std::string>> { co_return std::string(token); },
            DesktopAPIClient::noAccessTokenInvalidator(), nullptr, nullptr, DesktopPersistenceScope::development);
    }

    // The client of a service that has gone: nothing listens on its port any more.
    void goOffline() {
        const std::string gone = [] {
            FakeCloudServer closed;
            return closed.baseURL();
        }();
        // Only calls through the invoker see the change. The installer's adapter took its
        // reference to the first client at construction, so going offline here stops an install at
        // its manifest.
        api = client(gone);
    }

    void build() {
        h.build();
        // Reads the sync store from the services as they are now, so a store that a test has
        // cleared is also missing for the watcher.
        watcher = std::make_shared<JobWatchingEvaluator>(h.evaluator, h.services.localSyncStore);
        // Replaces the harness's evaluator. The host treats an evaluator that has gone away as
        // none, so the watcher member has to keep this one alive for the life of the stack.
        h.host->setScriptEvaluator(watcher);
    }

    template <class T>
    Outcome run(async::Task<T> task) {
        // For calls made directly on the handlers, which report failure by throwing; the exception
        // is turned into an outcome instead of ending the test.
        return Outcome::of(runAcrossThreads(*h.executor, std::move(task)));
    }
    Outcome install(const std::string& petId = cloudPet) {
        // Goes through the host's own entry point, so the outcome is what the page would be told
        // and includes the jobs and events the dispatcher and handlers produce on the way.
        return Outcome::of(runAcrossThreads(*h.executor, h.host->handle(installRequest(petId))).result());
    }

    // The payloads of every "download.changed" event so far, in order.
    std::vector<json> downloadEvents() const {
        std::vector<json> payloads;
        for (const auto& record : h.records()) {
            // Replies have no "event" field; the empty default makes them fall through here
            // instead of throwing.
            if (record.value("event", "") == "download.changed") payloads.push_back(record["payload"]);
        }
        return payloads;
    }
    std::vector<std::string> eventStates() const {
        std::vector<std::string> states;
        for (const auto& payload : downloadEvents()) states.push_back(payload["state"].get<std::string>());
        return states;
    }
    std::vector<DesktopLocalJobRecord> jobs() const { return syncStore->snapshot().localJobs; }
    // The outbox as the sync store wrote it.
    json outbox() const {
        // No file means that nothing was ever queued, which counts as an empty outbox.
        if (!fs::exists(syncFile)) return json::array();
        // Parsed from the file and not taken from a snapshot, so the tests check what would
        // survive a restart.
        return json::parse(readFile(syncFile)).value("outboxOperations", json::array());
    }
    DesktopLocalDeviceStateSnapshot deviceStateSnapshot() const { return deviceState->snapshot(); }

    // The action ids the prewarm installs for the service's manifest of the pet.
    std::vector<std::string> installableActionIds(const std::string& petId = cloudPet) const {
        // Worked out from the manifest the service really serves, so the expected counts follow
        // the pets as built and need no fixed number.
        const auto manifest = DesktopPetInstallManifest::fromJSON(*JSONValue::fromAny(service->installManifest(petId)),
                                                                  DesktopPolicyProvider::fallback());
        std::vector<std::string> ids;
        // Leaves out derived transforms, then takes an action if it is bound in currentBindings or
        // names a version itself. The ids keep the order of requiredActions, and the failure list
        // of an install is compared with them by index.
        for (const auto& [actionId, action] : manifest.requiredActions) {
            if (action.assetKind == DesktopPetInstallManifestAction::AssetKind::derivedTransform) continue;
            if (manifest.currentBindings.contains(actionId) || action.actionVersionId) ids.push_back(actionId);
        }
        return ids;
    }
    // The service's manifest with every bound version renamed to one the service does not serve.
    json manifestOfMissingVersions() const {
        json manifest = service->installManifest(cloudPet);
        // A version id can come from the bindings or from the action itself, so both places are
        // renamed with the same pattern: the version of "idle" becomes "cv_missing_idle". If one
        // were left alone, that action might still install.
        for (auto& [actionId, versionId] : manifest["currentBindings"].items()) {
            versionId = "cv_missing_" + actionId;
        }
        if (manifest.contains("requiredActions") && manifest["requiredActions"].is_object()) {
            // Only entries that already name a version are changed. Adding the field elsewhere
            // would make an action installable that was not before, and the failure counts would
            // no longer match.
            for (auto& [actionId, action] : manifest["requiredActions"].items()) {
                if (action.is_object() && action.contains("actionVersionId")) {
                    action["actionVersionId"] = "cv_missing_" + actionId;
                }
            }
        }
        return manifest;
    }
    bool runtimePackageWritten(const std::string& petId = cloudPet) const {
        try {
            const InstalledPetRuntimePackageStore store{
                .paths = cache.paths, .jsonFileCache = &jsonCache, .policyProvider = DesktopPolicyProvider::fallback()};
            // Reading the index throws when there is none. Any error counts as not written, so a
            // damaged index gives false as well.
            return store.readIndex(petId).petId == petId;
        } catch (const std::exception&) {
            return false;
        }
    }

    // Members are destroyed in reverse order. The folder comes first so that it goes last, after
    // the server, the pool and the stores that use it, and because the cache and the file paths
    // below are initialised from it.
    TempDirectory work;
    FakeCloudServer server;
    std::unique_ptr<FakeCloudPetService> service;
    async::ThreadPool background{"bridge-install-test", 2};
    // Not owning: the pool is owned here, outside its own work.
    std::shared_ptr<async::Executor> backgroundExecutor{std::shared_ptr<void>(), &background};
    // Mutable because the const check for the runtime package hands out a non-const pointer to it.
    mutable LocalJSONFileCache jsonCache;
    LocalActionVersionCache cache{ActionVersionCachePaths{work / "DesktopCache", DesktopPolicyProvider::fallback()},
                                  &jsonCache, DesktopPolicyProvider::fallback()};
    std::shared_ptr<const DesktopAPIClient> api;
    std::shared_ptr<ActionVersionInstallCoordinator> coordinator;
    // While this is unset, the service's own manifest is used.
    std::optional<JSONValue> manifestAnswer;
    fs::path syncFile = work / "sync" / "desktop-local-sync.v1.json";
    // Held by the stack as well as by the services, so a test can still read the state after
    // taking the store away from the host.
    std::shared_ptr<DesktopLocalDeviceStateStore> deviceState =
        std::make_shared<DesktopLocalDeviceStateStore>(work / "state" / "desktop-local-state.json");
    // Both members record the calls the host makes back into the application: the pets whose
    // runtime it asks to prepare, and how often it asks for the desktop state to be refreshed.
    std::vector<std::string> prewarmed;
    int desktopStateChanges = 0;
    // Declared before the sync store, which works on the harness's executor, so that the executor
    // is still there when the store is destroyed.
    BridgeHostHarness h;
    std::shared_ptr<DesktopLocalSyncStore> syncStore;
    std::shared_ptr<JobWatchingEvaluator> watcher;
};

// The complete payload of an event without an error. Tests compare with it exactly, and a failed
// event is built by adding the three error fields to it.
json progressEvent(const std::string& petId, const std::string& state, double percent) {
    return {{"kind", "pet.install"}, {"petId", petId}, {"state", state}, {"progressPercent", percent}};
}

class DesktopBridgeInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake service takes its archives from the built-in pets, so without them these tests
        // are skipped, not failed.
        if (!officialPetsBuilt()) GTEST_SKIP() << "the built-in pets are not built at " << officialPetsDirectory();
    }
};

// ---- the install manifest

TEST_F(DesktopBridgeInstallTest, TheManifestIsFetchedAndCachedOrReadBackWhenTheCloudCannotAnswer) {
    struct Case {
        const char* name;
        bool offline;
        bool cachedBefore;
        bool cacheUnwritable;
        bool fetchSucceeds;
        bool loadSucceeds;
        bool loadGivesTheCachedCopy;
    };
    // The second row tells the two calls apart: offline with a cached copy, the fetch fails while
    // the load falls back. The last row shows that a fetch which cannot be cached fails as a
    // whole, although the cloud answered.
    const Case cases[] = {
        {"online", false, false, false, true, true, false},
        {"offline with a cached manifest", true, true, false, false, true, true},
        {"offline without one", true, false, false, false, false, false},
        {"a cache that cannot be written", false, false, true, false, false, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        InstallStack s;
        const json remote = s.service->installManifest(cloudPet);
        // The marker makes the cached copy differ from the service's manifest; with equal contents
        // the test could not tell which of the two was returned.
        const JSONValue cached(JSONValue::Object{{"petId", JSONValue(cloudPet)}, {"marker", JSONValue("cached")}});
        if (row.cachedBefore) s.cache.writeInstallManifest(cloudPet, cached);
        // Puts a plain file where the cache folder should be, so nothing can be created beneath
        // it.
        if (row.cacheUnwritable) writeAtomically(s.work / "DesktopCache", "not a folder");
        if (row.offline) s.goOffline();
        s.build();

        // The fetch comes first, so the front entry of the recorded calls belongs to it. Where it
        // fails it must leave no manifest behind, or the load after it would find one in the row
        // that expects none.
        const Outcome fetched = s.run(s.h.host->handlers().installs->fetchAndCacheInstallManifest(cloudPet));
        const Outcome loaded = s.run(s.h.host->handlers().installs->loadInstallManifestPreferRemote(cloudPet));

        // The synthetic request the client got.
        ASSERT_FALSE(s.h.invoker->calls.empty());
        const auto& request = s.h.invoker->calls.front();
        EXPECT_EQ(request.method, "getInstallManifest");
        // Only the prefix is fixed; the rest of the id differs from request to request.
        EXPECT_TRUE(request.id.starts_with("native-get-install-manifest-")) << request.id;
        // The parameter is the bare id string, unlike an install request, which wraps it in an
        // object.
        EXPECT_EQ(request.params, std::vector<JSONValue>{JSONValue(cloudPet)});

        EXPECT_EQ(fetched.value.has_value(), row.fetchSucceeds);
        if (row.fetchSucceeds) {
            EXPECT_EQ(*fetched.value, remote);
            // Cached as received.
            EXPECT_EQ(tree(s.cache.readInstallManifest(cloudPet)), remote);
        }
        ASSERT_EQ(loaded.value.has_value(), row.loadSucceeds);
        if (row.loadSucceeds) {
            EXPECT_EQ(*loaded.value, row.loadGivesTheCachedCopy ? tree(cached) : remote);
        }
        if (row.offline && !row.loadSucceeds) {
            // The cloud's error, not the missing cache file's.
            ASSERT_TRUE(fetched.failure && loaded.failure);
            EXPECT_EQ(loaded.code(), fetched.code());
            // The network library says how long the attempt took; that differs between two attempts.
            const auto untimed = [](const std::string& message) {
                return std::regex_replace(message, std::regex(" after [0-9]+ ms"), "");
            };
            EXPECT_EQ(untimed(loaded.failure->message), untimed(fetched.failure->message));
            EXPECT_NE(loaded.code(), "cache_manifest_missing");
        }
        if (row.cacheUnwritable) {
            // The cloud answered, but nothing was returned.
            EXPECT_NE(fetched.code(), "cache_manifest_missing");
            // At least one request reached the service, which places the failure after the answer,
            // at the write.
            EXPECT_GE(s.server.requests().size(), 1u);
        }
    }
}

// ---- the install mark and its outbox operations

TEST_F(DesktopBridgeInstallTest, TheInstallMarkMakesThePetInstalledActiveAndSelectedAndQueuesWhatChanged) {
    const std::string builtIn = sourcePet;
    struct Case {
        const char* name;
        std::string petId;
        // Prepares the device state before the host is built; null leaves it empty.
        std::function<void(DesktopLocalDeviceStateStore&)> before;
        bool withSyncStore;
        std::vector<std::string> expectedActive;
        json expectedOperations;  // [type, payload] pairs in order
    };
    // The local state and the queue are checked apart. In the second row both pets are active on
    // the device, with the newly marked one first, but the queued list names only the cloud pet. A
    // built-in pet, or a pet whose state does not change, queues nothing.
    const Case cases[] = {
        {"a new cloud pet",
         cloudPet,
         nullptr,
         true,
         {cloudPet},
         json::array({json::array({"select_pet", {{"selectedPetId", cloudPet}}}),
                      json::array({"set_active_pets", {{"activePetIds", {cloudPet}}}})})},
        {"a cloud pet next to an active built-in pet: the built-in pet is not synchronised",
         cloudPet,
         [&](DesktopLocalDeviceStateStore& state) { state.setPetActive(builtIn, true); },
         true,
         {cloudPet, builtIn},
         json::array({json::array({"select_pet", {{"selectedPetId", cloudPet}}}),
                      json::array({"set_active_pets", {{"activePetIds", {cloudPet}}}})})},
        {"a built-in pet", builtIn, nullptr, true, {builtIn}, json::array()},
        {"a pet already active and selected",
         cloudPet,
         [](DesktopLocalDeviceStateStore& state) {
             // Nothing selects the pet explicitly: activating it also leaves it selected, as the
             // empty queue of this row requires.
             state.setLocalAvailability(cloudPet, "installed");
             state.setPetActive(cloudPet, true);
         },
         true,
         {cloudPet},
         json::array()},
        {"no sync store", cloudPet, nullptr, false, {cloudPet}, json::array()},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        InstallStack s;
        if (row.before) row.before(*s.deviceState);
        // The local state must still change without the store. No sync file is ever written then,
        // so the outbox reads as empty.
        if (!row.withSyncStore) s.h.services.localSyncStore = nullptr;
        s.h.services.bundledOfficialPetProvider = std::make_shared<BundledOfficialPetProvider>(
            coreResources(), s.cache, DesktopPolicyProvider::fallback(), DesktopPersistenceScope::production);
        s.build();

        const Outcome marked = s.run(s.h.host->handlers().outbox->markPetInstalledLocally(row.petId));
        ASSERT_TRUE(marked.value) << marked.code();

        const auto state = s.deviceStateSnapshot();
        EXPECT_EQ(state.localAvailabilityByPetId.at(row.petId), "installed");
        EXPECT_EQ(state.activePetIds, row.expectedActive);
        EXPECT_EQ(state.selectedPetId, row.petId);
        const json outbox = s.outbox();
        ASSERT_EQ(outbox.size(), row.expectedOperations.size()) << outbox.dump(2);
        for (std::size_t i = 0; i < outbox.size(); ++i) {
            const json& operation = outbox[i];
            const std::string type = row.expectedOperations[i][0];
            EXPECT_EQ(operation["operationType"], type);
            EXPECT_EQ(operation["petId"], row.petId);
            EXPECT_EQ(operation["payload"], row.expectedOperations[i][1]);
            EXPECT_EQ(operation["mergePolicy"], "replace_by_scope");
            // The scope follows from the operation: "select_pet" gives "desktop.selectedPetId",
            // and "set_active_pets" gives "desktop.activePetIds".
            const std::string field = type == "select_pet" ? "selectedPetId" : "activePetIds";
            EXPECT_EQ(operation["scope"]["scopeKey"], "desktop." + field);
            EXPECT_EQ(operation["scope"]["petId"], row.petId);
            EXPECT_EQ(operation["scope"]["fieldPath"], json::array({field}));
            EXPECT_FALSE(operation["scope"].contains("actionId"));
        }
    }

    // Without a device state store nothing can be marked.
    InstallStack s;
    s.h.services.localDeviceStateStore = nullptr;
    s.build();
    const Outcome refused = s.run(s.h.host->handlers().outbox->markPetInstalledLocally(cloudPet));
    EXPECT_EQ(refused.code(), "app_unavailable");
    EXPECT_EQ(refused.failure->message, "Local device state store is unavailable");
    // The call has to refuse before it queues anything. An operation left behind here would
    // announce a change the device never made.
    EXPECT_TRUE(s.outbox().empty());
}

// ---- the install

TEST_F(DesktopBridgeInstallTest, ACloudPetInstallsFromItsArchivesWithProgressAJobARuntimePackageAndTheInstallMark) {
    InstallStack s;
    s.build();
    const auto actions = s.installableActionIds();
    // With no installable action, the count checks below would hold without anything having been
    // installed.
    ASSERT_FALSE(actions.empty());

    const Outcome installed = s.install();
    ASSERT_TRUE(installed.value) << installed.code() << " " << (installed.failure ? installed.failure->message : "");
    EXPECT_EQ(*installed.value, (json{{"petId", cloudPet},
                                      {"state", "ready"},
                                      {"installedActionCount", actions.size()},
                                      {"skippedActionCount", 0},
                                      {"migratedActionCount", 0},
                                      {"failedActionCount", 0},
                                      {"progressPercent", 100}}));
    EXPECT_EQ(s.service->artifactDownloadCount(), actions.size()) << "each archive once";

    // "downloading" at 0, the prewarm's own states on the way, "ready" at 100, nothing after it.
    const auto events = s.downloadEvents();
    // The first, the last and at least one report in between, so the loop below has something to
    // check.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), progressEvent(cloudPet, "downloading", 0));
    EXPECT_EQ(events.back(), progressEvent(cloudPet, "ready", 100));
    double last = 0;
    // Leaves out the first and the last event: of five events it looks at indices 1, 2 and 3. The
    // percentage may stay the same from one report to the next but must not fall.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        SCOPED_TRACE(events[i].dump());
        EXPECT_EQ(events[i]["state"], "preparing");
        EXPECT_EQ(events[i]["kind"], "pet.install");
        EXPECT_EQ(events[i]["petId"], cloudPet);
        const double percent = events[i]["progressPercent"].get<double>();
        EXPECT_GE(percent, last);
        EXPECT_LE(percent, 100);
        last = percent;
    }
    // The job as each event went out: the mapped prewarm state in between.
    std::vector<std::string> expectedStatuses(events.size(), "installing");
    expectedStatuses.front() = "downloading";
    expectedStatuses.back() = "ready";
    // The watcher reads the store at the moment an event goes out, so this also fixes the order:
    // the job is updated first and the page is told afterwards.
    EXPECT_EQ(s.watcher->statuses, expectedStatuses);

    const auto jobs = s.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    const auto& job = jobs.front();
    EXPECT_TRUE(job.jobId.starts_with("job_"));
    // Four characters for "job_" and 36 for a UUID in its usual text form.
    EXPECT_EQ(job.jobId.size(), 4u + 36u);
    EXPECT_EQ(job.jobId, lowercased(job.jobId));
    EXPECT_EQ(job.kind, "pet_install");
    EXPECT_EQ(job.status, "ready");
    EXPECT_EQ(job.progressPercent, 100);
    EXPECT_EQ(job.petId, cloudPet);
    EXPECT_FALSE(job.actionId || job.actionVersionId || job.latestError);
    EXPECT_TRUE(job.finishedAt);
    EXPECT_EQ(job.retryable, true);
    EXPECT_TRUE(parseISO8601(job.createdAt)) << job.createdAt;
    EXPECT_EQ(job.createdAt.find('.'), std::string::npos) << "whole seconds";

    EXPECT_TRUE(s.runtimePackageWritten());
    EXPECT_EQ(tree(s.cache.readInstallManifest(cloudPet)), s.service->installManifest(cloudPet));
    const auto state = s.deviceStateSnapshot();
    EXPECT_EQ(state.localAvailabilityByPetId.at(cloudPet), "installed");
    EXPECT_EQ(state.activePetIds, std::vector<std::string>{cloudPet});
    EXPECT_EQ(state.selectedPetId, cloudPet);
    const json outbox = s.outbox();
    // The selection is queued before the list of active pets, and nothing else is queued for the
    // install.
    ASSERT_EQ(outbox.size(), 2u);
    EXPECT_EQ(outbox[0]["operationType"], "select_pet");
    EXPECT_EQ(outbox[1]["operationType"], "set_active_pets");
    EXPECT_EQ(s.prewarmed, std::vector<std::string>{cloudPet});
    EXPECT_EQ(s.desktopStateChanges, 1);

    // Again: every action is there already, nothing is downloaded, and a second job is recorded.
    const Outcome again = s.install();
    ASSERT_TRUE(again.value);
    EXPECT_EQ((*again.value)["installedActionCount"], 0);
    // A present action may be counted as skipped or as migrated, so only the sum of the two is
    // fixed.
    EXPECT_EQ((*again.value)["skippedActionCount"].get<std::size_t>() +
                  (*again.value)["migratedActionCount"].get<std::size_t>(),
              actions.size());
    // The counter runs over both installs, so an unchanged value means that the second one fetched
    // no archive.
    EXPECT_EQ(s.service->artifactDownloadCount(), actions.size());
    EXPECT_EQ(s.jobs().size(), 2u);
    EXPECT_EQ(s.jobs().front().status, "ready");
}

// A pet recorded as installed whose files went missing: the page is told so, and once the pet is installed again
// it hears at once that they are back, not what the previews remembered of the pet before the install.
TEST_F(DesktopBridgeInstallTest, AReinstalledPetIsNoLongerShownWithItsFilesMissing) {
    InstallStack s;
    const auto& policy = DesktopPolicyProvider::fallback();
    // Built over the cache paths and JSON cache of the stack, so that it judges the pet by the
    // same files the installer will write.
    s.h.services.previewInjector = std::make_shared<DesktopPreviewPayloadInjector>(
        DesktopPreviewPayloadInjector::Services{std::make_shared<LocalPreviewRegistry>(policy),
                                                LocalPetAvailabilityAuthority{s.cache.paths, &s.jsonCache, policy},
                                                std::make_shared<LocalPreviewSummaryStore>(), nullptr, std::nullopt,
                                                nullptr},
        s.h.executor);
    s.build();
    // The record says installed although no file was ever written, which is the state of a pet
    // whose files have been lost.
    s.deviceState->setLocalAvailability(cloudPet, "installed");
    // Sends a library of one bare pet through the step that adds the local state, and returns the
    // pet as the page would receive it.
    const auto petAsThePageSeesIt = [&s] {
        const JSONValue::Object library{
            {"pets", JSONValue(JSONValue::Array{JSONValue(JSONValue::Object{{"petId", JSONValue(cloudPet)}})})}};
        const auto overlaid = plovtern::testing::runToCompletion(
            *s.h.executor, s.h.host->handlers().localReads->applyLocalDeviceState(library));
        return tree(overlaid.at("pets").array()->front());
    };
    // This first look is part of the set-up as well: it gives the previews the chance to remember
    // the pet as missing, which is what could wrongly show up after the install.
    EXPECT_EQ(petAsThePageSeesIt(),
              (json{{"petId", cloudPet}, {"localAvailability", "installed"}, {"localFilesMissing", true}}));

    const Outcome installed = s.install();
    ASSERT_TRUE(installed.value) << installed.code();
    s.h.executor->runUntilIdle();
    // The whole object is compared, so the missing-files field has to be gone, not merely false.
    EXPECT_EQ(petAsThePageSeesIt(), (json{{"petId", cloudPet}, {"localAvailability", "installed"}}));
}

TEST_F(DesktopBridgeInstallTest, AnActiveDirectorPackIsInstalledInsteadOfTheActionVersions) {
    InstallStack s;
    const auto director = std::make_shared<ScriptedDirectorPackInstaller>();
    // The 3 comes back as installedActionCount and "dpv_42" as the pack version in the reply.
    director->activePack = ScriptedDirectorPackInstaller::pack(cloudPet, "dpv_42", 3);
    s.h.services.directorPackInstaller = director;
    s.build();

    const Outcome installed = s.install();
    ASSERT_TRUE(installed.value) << installed.code();
    EXPECT_EQ(*installed.value, (json{{"petId", cloudPet},
                                      {"state", "ready"},
                                      {"installedActionCount", 3},
                                      {"skippedActionCount", 0},
                                      {"migratedActionCount", 0},
                                      {"failedActionCount", 0},
                                      {"directorPackInstalled", true},
                                      {"directorPackVersionId", "dpv_42"},
                                      {"progressPercent", 100}}));
    // Just the two ends. The states in between come from the prewarm of action versions, which
    // does not run here.
    EXPECT_EQ(s.downloadEvents(),
              (std::vector<json>{progressEvent(cloudPet, "downloading", 0), progressEvent(cloudPet, "ready", 100)}));
    EXPECT_EQ(s.watcher->statuses, (std::vector<std::string>{"downloading", "ready"}));
    // No manifest, no action version.
    EXPECT_TRUE(s.h.invoker->calls.empty());
    EXPECT_EQ(s.service->artifactDownloadCount(), 0u);
    EXPECT_FALSE(s.runtimePackageWritten());
    EXPECT_EQ(s.jobs().front().status, "ready");
    EXPECT_EQ(s.deviceStateSnapshot().localAvailabilityByPetId.at(cloudPet), "installed");
    EXPECT_EQ(s.deviceStateSnapshot().selectedPetId, cloudPet);
    EXPECT_EQ(s.prewarmed, std::vector<std::string>{cloudPet});
    EXPECT_EQ(s.desktopStateChanges, 1);
    // Restoring a cached pack belongs to the failure path; after a successful install it must not
    // be tried.
    EXPECT_EQ(director->restoreCalls, 0);
}

TEST_F(DesktopBridgeInstallTest, AFailedDirectorPackLeavesThePetCloudOnlyUnlessACachedPackCanBeRestored) {
    struct Case {
        const char* name;
        bool cachedPack;
        bool deviceStateStore;
        std::string expectedAvailability;  // "" for none recorded
        json expectedOperations;
        bool logged;
    };
    // With a cached pack the pet stays installed and nothing is queued. Without one it falls back
    // to "cloud_only" and leaves the active pets, which queues an empty list. Without a device
    // state store that clean-up fails too, and this is only logged.
    const Case cases[] = {
        {"a cached pack", true, true, "installed", json::array(), false},
        {"no cached pack", false, true, "cloud_only",
         json::array({json::array({"set_active_pets", {{"activePetIds", json::array()}}})}), false},
        {"no cached pack and no device state store", false, false, "", json::array(), true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        InstallStack s;
        // Installed and shown before.
        s.deviceState->setLocalAvailability(cloudPet, "installed");
        // The pet has to be active beforehand; otherwise taking it off the active list would
        // change nothing, and the second row would have no operation to find.
        s.deviceState->setPetActive(cloudPet, true);
        const auto director = std::make_shared<ScriptedDirectorPackInstaller>();
        // The error carries details so that the test can follow them unchanged into the reply and
        // into the failed event.
        director->installFailure =
            DesktopBridgeFailure("director_pack_download_failed", "Director pack download failed",
                                 JSONValue(JSONValue::Object{{"attempts", JSONValue(3)}}));
        if (row.cachedPack) director->cachedPack = ScriptedDirectorPackInstaller::pack(cloudPet, "dpv_1", 2);
        s.h.services.directorPackInstaller = director;
        if (!row.deviceStateStore) s.h.services.localDeviceStateStore = nullptr;
        s.build();

        const Outcome failed = s.install();
        ASSERT_TRUE(failed.failure);
        EXPECT_EQ(failed.code(), "director_pack_download_failed");
        EXPECT_EQ(failed.failure->message, "Director pack download failed");
        EXPECT_EQ(failed.failure->details, JSONValue(JSONValue::Object{{"attempts", JSONValue(3)}}));
        // A failed event also reports 100 percent: the figure says that the install has ended, not
        // that it succeeded.
        json failedEvent = progressEvent(cloudPet, "failed", 100);
        failedEvent["errorCode"] = "director_pack_download_failed";
        failedEvent["errorMessage"] = "Director pack download failed";
        failedEvent["errorDetails"] = {{"attempts", 3}};
        EXPECT_EQ(s.downloadEvents(), (std::vector<json>{progressEvent(cloudPet, "downloading", 0), failedEvent}));
        EXPECT_EQ(s.jobs().front().status, "failed");
        EXPECT_EQ(s.jobs().front().latestError, "Director pack download failed");
        // One attempt in each row, including those without a cached pack, so the restore is what
        // finds out whether there is one.
        EXPECT_EQ(director->restoreCalls, 1);
        // No fall-back to the action versions.
        EXPECT_TRUE(s.h.invoker->calls.empty());
        EXPECT_EQ(s.service->artifactDownloadCount(), 0u);

        const auto state = s.deviceStateSnapshot();
        // In the last row the host has no store, but the stack still holds it, and the "installed"
        // from the set-up must be untouched there.
        EXPECT_EQ(state.localAvailabilityByPetId.at(cloudPet),
                  row.deviceStateStore ? row.expectedAvailability : "installed");
        const json outbox = s.outbox();
        ASSERT_EQ(outbox.size(), row.expectedOperations.size()) << outbox.dump(2);
        for (std::size_t i = 0; i < outbox.size(); ++i) {
            EXPECT_EQ(outbox[i]["operationType"], row.expectedOperations[i][0]);
            EXPECT_EQ(outbox[i]["payload"], row.expectedOperations[i][1]);
            EXPECT_EQ(outbox[i]["petId"], cloudPet);
        }
        // Compared with the flag in both directions, so the line must also be absent in the first
        // two rows. The install itself still ends with the director pack's error, not with the one
        // from the clean-up.
        EXPECT_EQ(log.contains("Plovtern failed to clear local Director install availability for " + cloudPet +
                               ": app_unavailable"),
                  row.logged);
    }
}

TEST_F(DesktopBridgeInstallTest, FailuresEndTheJobAndTellThePageOrStopBeforeAnythingStarted) {
    struct Case {
        const char* name;
        // Runs before build(), so it can replace services and answers before the host takes them
        // over.
        std::function<void(InstallStack&)> configure;
        std::string petId;
        std::string code;  // "" for success
        std::string message;
        std::vector<std::string> states;       // of the "download.changed" events; "*" for any prewarm states
        std::optional<std::string> jobStatus;  // nothing: no job was recorded
        // Extra checks for one row, run after the common ones; null where those are enough.
        std::function<void(InstallStack&, const Outcome&)> check;
    };
    // The empty pet id is refused before anything starts, so it leaves no event and no job. The
    // other failures happen after the start and therefore end with a "failed" event and a failed
    // job.
    const Case cases[] = {
        {"an empty pet id",
         nullptr,
         "",
         "invalid_params",
         "Invalid pet install input",
         {},
         std::nullopt,
         [](InstallStack& s, const Outcome&) { EXPECT_TRUE(s.h.invoker->calls.empty()); }},
        {"no action installer",
         [](InstallStack& s) { s.h.services.actionVersionInstaller = nullptr; },
         cloudPet,
         "cache_unavailable",
         "Local cache is unavailable",
         {"downloading", "failed"},
         "failed",
         [](InstallStack& s, const Outcome&) { EXPECT_TRUE(s.h.invoker->calls.empty()); }},
        {"no local cache",
         [](InstallStack& s) { s.h.services.actionVersionCache.reset(); },
         cloudPet,
         "cache_unavailable",
         "Local cache is unavailable",
         {"downloading", "failed"},
         "failed",
         nullptr},
        {"every action fails",
         [](InstallStack& s) { s.manifestAnswer = *JSONValue::fromAny(s.manifestOfMissingVersions()); },
         cloudPet,
         "pet_install_incomplete",
         "Pet install did not finish",
         {"downloading", "*", "failed"},
         "failed",
         [](InstallStack& s, const Outcome& outcome) {
             const auto actions = s.installableActionIds();
             const json details = outcome.failure->details->foundationValue();
             EXPECT_EQ(details["installedActionCount"], 0);
             EXPECT_EQ(details["skippedActionCount"], 0);
             EXPECT_EQ(details["migratedActionCount"], 0);
             EXPECT_EQ(details["failedActionCount"], actions.size());
             // Stops here on a wrong count, because the loop below indexes the list.
             ASSERT_EQ(details["failures"].size(), actions.size());
             // The failures are expected in the order of the manifest's actions, each with the
             // version that could not be fetched, for example "idle" with "cv_missing_idle".
             for (std::size_t i = 0; i < actions.size(); ++i) {
                 EXPECT_EQ(details["failures"][i]["actionId"], actions[i]);
                 EXPECT_EQ(details["failures"][i]["actionVersionId"], "cv_missing_" + actions[i]);
                 EXPECT_FALSE(details["failures"][i]["code"].get<std::string>().empty());
             }
             const json failed = s.downloadEvents().back();
             EXPECT_EQ(failed["progressPercent"], 100);
             EXPECT_EQ(failed["errorCode"], "pet_install_incomplete");
             EXPECT_EQ(failed["errorMessage"], "Pet install did not finish");
             // The page gets the same details in the event as in the reply.
             EXPECT_EQ(failed["errorDetails"], details);
             EXPECT_FALSE(s.runtimePackageWritten());
             EXPECT_TRUE(s.deviceStateSnapshot().localAvailabilityByPetId.empty());
         }},
        {"nothing installable",
         [](InstallStack& s) {
             // No bindings and no required actions, so zero actions fail. That still has to end as
             // an incomplete install and not as a success with nothing done.
             s.manifestAnswer = JSONValue(JSONValue::Object{{"petId", JSONValue(cloudPet)},
                                                            {"currentBindings", JSONValue(JSONValue::Object{})}});
         },
         cloudPet,
         "pet_install_incomplete",
         "Pet install manifest has no installable actions",
         {"downloading", "failed"},
         "failed",
         [](InstallStack& s, const Outcome& outcome) {
             EXPECT_EQ(outcome.failure->message.size(), 47u);
             // An exact comparison, so there is no "failures" list when no action was attempted.
             EXPECT_EQ(outcome.failure->details->foundationValue(), (json{{"installedActionCount", 0},
                                                                          {"skippedActionCount", 0},
                                                                          {"migratedActionCount", 0},
                                                                          {"failedActionCount", 0}}));
             EXPECT_FALSE(s.runtimePackageWritten());
         }},
        {"the cloud cannot be reached",
         [](InstallStack& s) { s.goOffline(); },
         cloudPet,
         "*",
         "*",
         {"downloading", "failed"},
         "failed",
         nullptr},
        {"no device state store",
         [](InstallStack& s) { s.h.services.localDeviceStateStore = nullptr; },
         cloudPet,
         "app_unavailable",
         "Local device state store is unavailable",
         {"downloading", "*", "failed"},
         "failed",
         [](InstallStack& s, const Outcome&) {
             // What was installed stays installed.
             EXPECT_TRUE(s.runtimePackageWritten());
             // The install mark comes after the actions and the runtime package, so its failure
             // leaves those in place. The two callbacks into the application come later still and
             // are not reached.
             EXPECT_TRUE(s.prewarmed.empty());
             EXPECT_EQ(s.desktopStateChanges, 0);
         }},
        {"no sync store",
         [](InstallStack& s) { s.h.services.localSyncStore = nullptr; },
         cloudPet,
         "",
         "",
         {"downloading", "*", "ready"},
         std::nullopt,
         [](InstallStack& s, const Outcome& outcome) {
             EXPECT_EQ((*outcome.value)["installedActionCount"], s.installableActionIds().size());
             EXPECT_EQ((*outcome.value)["state"], "ready");
             EXPECT_TRUE(s.runtimePackageWritten());
             EXPECT_EQ(s.deviceStateSnapshot().selectedPetId, cloudPet);
             // The stack's own sync store exists, but the host was not given it, so nothing may
             // have been written to its file.
             EXPECT_FALSE(fs::exists(s.syncFile));
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        InstallStack s;
        if (row.configure) row.configure(s);
        s.build();

        const Outcome outcome = s.install(row.petId);
        if (row.code.empty()) {
            ASSERT_TRUE(outcome.value) << outcome.described();
        } else {
            ASSERT_TRUE(outcome.failure);
            // The star stands for any code; the comparison of the event with the outcome further
            // down still applies.
            if (row.code != "*") {
                EXPECT_EQ(outcome.code(), row.code);
            }
            if (row.message != "*") {
                EXPECT_EQ(outcome.failure->message, row.message);
            }
        }

        // The event states, with any run of prewarm states standing for "*".
        std::vector<std::string> states;
        // Folds a run of prewarm states into one star: "downloading", "preparing", "preparing",
        // "ready" becomes "downloading", "*", "ready". How many reports come in between depends on
        // the pet and is not fixed.
        for (const auto& state : s.eventStates()) {
            const bool prewarm = state != "downloading" && state != "ready" && state != "failed";
            if (prewarm && !states.empty() && states.back() == "*") continue;
            states.push_back(prewarm ? "*" : state);
        }
        EXPECT_EQ(states, row.states);
        if (!row.states.empty() && row.states.back() == "failed") {
            const json failed = s.downloadEvents().back();
            EXPECT_EQ(failed["progressPercent"], 100);
            EXPECT_EQ(failed["errorCode"], outcome.code());
            EXPECT_EQ(failed["errorMessage"], outcome.failure->message);
        }

        // Asks the host's services and not the stack, whose own pointer is set in every row.
        // Without a store at the host there are no jobs to read, and that row checks for itself
        // that the sync file is absent.
        const auto jobs = s.h.services.localSyncStore ? s.jobs() : std::vector<DesktopLocalJobRecord>{};
        if (row.jobStatus) {
            ASSERT_EQ(jobs.size(), 1u);
            EXPECT_EQ(jobs.front().status, *row.jobStatus);
            if (*row.jobStatus == "failed") {
                EXPECT_EQ(jobs.front().progressPercent, 100);
                EXPECT_EQ(jobs.front().latestError, outcome.failure->message);
                EXPECT_TRUE(jobs.front().finishedAt);
            } else {
                EXPECT_FALSE(jobs.front().finishedAt);
            }
        } else {
            EXPECT_TRUE(jobs.empty());
        }
        if (row.check) row.check(s, outcome);
    }
}

// A progress report that comes after the install has ended leaves the finished job and the page as they were.
TEST_F(DesktopBridgeInstallTest, AReportAfterTheInstallEndedChangesNeitherTheFinishedJobNorThePage) {
    struct Case {
        const char* name;
        bool everyActionFails;
        std::string lateState;
        std::string terminal;
    };
    const Case cases[] = {
        {"a download report after ready", false, "downloading", "ready"},
        {"a preparing report after ready", false, "preparing", "ready"},
        {"a download report after failed", true, "downloading", "failed"},
        {"a preparing report after failed", true, "preparing", "failed"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        InstallStack s;
        // Wraps the real coordinator, so the install does its actual work and only the handler is
        // kept aside.
        const auto straggling = std::make_shared<StragglingInstaller>(s.coordinator);
        s.h.services.actionVersionInstaller = straggling;
        if (row.everyActionFails) s.manifestAnswer = *JSONValue::fromAny(s.manifestOfMissingVersions());
        s.build();

        const Outcome outcome = s.install();
        ASSERT_EQ(outcome.value.has_value(), !row.everyActionFails) << outcome.described();
        // Taken once the install is over, as the state that the late report must leave untouched.
        const auto eventsAtTheEnd = s.downloadEvents();
        ASSERT_EQ(eventsAtTheEnd.back()["state"], row.terminal);
        const auto handler = straggling->handler();
        // Also shows that the install went through the overload with a progress handler; otherwise
        // there would be nothing to deliver late.
        ASSERT_TRUE(handler);

        // From an installing thread, as a late report would come.
        std::thread late([&] { handler({cloudPet, "idle", "cv_late", row.lateState}); });
        // Joined before the executor runs, so whatever the report posted is already queued. The
        // other way round the executor could go idle first, and the test would pass without the
        // report having been handled.
        late.join();
        s.h.executor->runUntilIdle();

        // Compared in full, so neither an extra event nor a change to an earlier one would go
        // unnoticed.
        EXPECT_EQ(s.downloadEvents(), eventsAtTheEnd);
        ASSERT_EQ(s.jobs().size(), 1u);
        EXPECT_EQ(s.jobs().front().status, row.terminal);
        // A failed job stands at 100 as well, so a late report that moved the progress back would
        // show in all four rows.
        EXPECT_EQ(s.jobs().front().progressPercent, 100);
    }
}

// A request cancelled while the install runs answers nothing more to the page, and its job ends "cancelled"
// rather than staying a download that looks to be running.
TEST_F(DesktopBridgeInstallTest, ACancelledInstallEndsItsJobAsCancelled) {
    InstallStack s;
    s.build();
    // Spawned directly and not through the helper, because the test needs the handle while the
    // install is still running.
    auto handle = async::spawn(*s.h.executor, s.h.host->handle(installRequest(cloudPet)));
    const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(60);
    // Stops at the first event, when the job has been recorded but the install is still under way.
    // It also stops if the call ends early or time runs out, and the assertion below tells the
    // early end apart.
    while (s.downloadEvents().empty() && !handle.isDone() && std::chrono::steady_clock::now() < deadline) {
        s.h.executor->runUntilIdle();
    }
    ASSERT_FALSE(handle.isDone()) << "the install ended before it could be cancelled";
    handle.cancel();
    // Cancelling does not finish the call at once: work on other threads may still have to come
    // back through the executor, so this keeps running it until the handle is done.
    while (!handle.isDone() && std::chrono::steady_clock::now() < deadline) {
        s.h.executor->runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(handle.isDone());
    s.h.executor->runUntilIdle();

    EXPECT_EQ(Outcome::of(handle.result()).code(), "request_cancelled");
    // Only the event from before the cancel: neither "failed" nor "ready" follows, so the end of
    // the install is visible in the job alone.
    EXPECT_EQ(s.eventStates(), std::vector<std::string>{"downloading"});
    ASSERT_EQ(s.jobs().size(), 1u);
    EXPECT_EQ(s.jobs().front().status, "cancelled");
    EXPECT_TRUE(s.jobs().front().finishedAt.has_value());
    // A cancelled install must not leave the pet marked as installed.
    EXPECT_TRUE(s.deviceStateSnapshot().localAvailabilityByPetId.empty());
}

// ---- a removal while the pet's files are restored

// Holds every request of the gated routes at the service until the test opens it; counts what arrived.
class ServiceGate {
public:
    // The route answers `reply(request)` once the gate is open.
    void gate(FakeCloudServer& server, const std::string& path, plovtern::testing::FakeHandler reply,
              FakeRouteOptions options = {}) {
        server.route(
            "GET", path,
            [this, reply = std::move(reply)](const FakeRequest& request) {
                std::unique_lock lock(mutex_);
                // Counted before the wait, so arrived() already sees a request that is still held.
                ++arrived_;
                changed_.notify_all();
                // The gate stays open once opened, so later requests pass without waiting. The
                // reinstall at the end of the removal test relies on that.
                changed_.wait(lock, [this] { return open_; });
                // Released before the reply is made, so a large archive does not hold up the other
                // requests or a test that asks for the count.
                lock.unlock();
                return reply(request);
            },
            std::move(options));
    }
    void open() {
        std::lock_guard lock(mutex_);
        // Set under the lock, so a request that has just found the gate shut cannot miss the
        // notification.
        open_ = true;
        changed_.notify_all();
    }
    std::size_t arrived() const {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    // A held request keeps the server from stopping.
    ~ServiceGate() { open(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t arrived_ = 0;
    bool open_ = false;
};

TEST_F(DesktopBridgeInstallTest, ARemovalEndsTheRestoreFirstAndNothingIsWrittenAfterIt) {
    // Names the answer the service keeps back, which fixes how far the restore has come when the
    // removal arrives.
    enum class Held { manifest, archives, nothing };
    struct Case {
        const char* name;
        Held held;             // what the service holds back until the removal has answered
        bool installSucceeds;  // else it ends cancelled, neither failed nor finished
    };
    const Case cases[] = {
        {"before the restore wrote anything: its manifest is on its way", Held::manifest, false},
        {"mid-way: the manifest is written, the archives are on their way", Held::archives, false},
        {"after the restore finished", Held::nothing, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        InstallStack s;
        // The pet is on the device but its files are gone: the page offers to reinstall it, and to remove it.
        s.deviceState->setLocalAvailability(cloudPet, "installed");
        s.deviceState->setPetActive(cloudPet, true);
        ServiceGate gate;
        const json manifest = s.service->installManifest(cloudPet);
        // The gated route answers with the same manifest the service would give, so only the
        // timing changes and not the content.
        if (row.held == Held::manifest) {
            gate.gate(
                s.server, "/api/v1/desktop/pets/" + cloudPet + "/install-manifest",
                [manifest](const FakeRequest&) { return FakeCloudServer::ok(manifest); }, FakeRouteOptions{token});
        }
        if (row.held == Held::archives) {
            // Each archive is held, since it is not known which one the installer asks for first.
            // Other files in the folder are not archives and keep their normal route.
            for (const auto& archive : fs::directory_iterator(s.work / "service" / cloudPet)) {
                if (archive.path().extension() != ".zip") continue;
                // The archive is read now and kept in the lambda, so the reply after opening does
                // not depend on the file.
                gate.gate(s.server, "/files/" + cloudPet + "/" + archive.path().filename().string(),
                          [bytes = readFile(archive.path())](const FakeRequest& request) {
                              return FakeCloudServer::fileReply(request, bytes);
                          });
            }
        }
        s.build();
        const auto petFolder = s.cache.paths.petDirectory(cloudPet);
        auto& executor = *s.h.executor;
        // One deadline for all the waits of a row, so a removal and an install that wait for each
        // other end as an error.
        const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(15);
        // Runs the host's executor until the condition holds, then once more for what is left. If
        // time runs out, the error lists the paths the service saw, which shows the step where the
        // install stopped.
        const auto runUntil = [&](const std::function<bool()>& done) {
            while (!done()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    std::string seen;
                    for (const auto& request : s.server.requests()) seen += " " + request.path;
                    throw std::logic_error("waited in vain; the service saw" + seen);
                }
                executor.runUntilIdle();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            executor.runUntilIdle();
        };

        const auto install = async::spawn(executor, s.h.host->handle(installRequest(cloudPet)));
        if (row.held == Held::nothing) {
            runUntil([&] { return install.isDone(); });
            // The files are there before the removal starts, so their absence afterwards is the
            // removal's work.
            ASSERT_TRUE(fs::exists(petFolder));
        } else {
            // One held request is enough to know that the install has come to the intended point
            // and cannot get past it.
            runUntil([&] { return gate.arrived() > 0; });
            // Confirms the stage: the manifest file exists when the archives are held, and does
            // not exist yet when the manifest itself is.
            ASSERT_EQ(fs::exists(petFolder / DesktopPolicyProvider::fallback().policy.cache.installManifestFileName),
                      row.held == Held::archives);
        }

        // Started while the install is still in flight in the first two rows, and after its end in
        // the third.
        const auto removal = async::spawn(
            executor, s.h.host->handle(bridgeRequest("removeLocalPetCache",
                                                     {JSONValue(JSONValue::Object{{"petId", JSONValue(cloudPet)}})})));
        // The gate is still shut here, so the removal has to end the install without waiting for
        // the held answers. If it waited for them, this would run into the deadline.
        runUntil([&] { return removal.isDone(); });
        // The held requests are answered only now: whatever the restore still had to do would happen from here on.
        gate.open();
        runUntil([&] { return install.isDone(); });
        // Whatever the installer still ran for the pet has ended (uncancelled) before anything is looked at.
        runAcrossThreads(executor, s.coordinator->petInstallsEnded(cloudPet)).result();

        const Outcome removed = Outcome::of(removal.result());
        EXPECT_TRUE(removed.value) << removed.described();
        const Outcome installed = Outcome::of(install.result());
        // Only the install that had finished before the removal keeps its success. The interrupted
        // ones answer as cancelled, not as failed.
        if (row.installSucceeds) {
            EXPECT_TRUE(installed.value) << installed.described();
        } else {
            EXPECT_EQ(installed.code(), "request_cancelled") << installed.described();
        }
        // Nothing of the pet is left: no manifest, no frames, no runtime package, no empty folder.
        EXPECT_FALSE(fs::exists(petFolder)) << [&] {
            std::string found;
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(petFolder, error); !error && it != fs::end(it); ++it) {
                found += " " + it->path().lexically_relative(petFolder).string();
            }
            return found;
        }();
        EXPECT_FALSE(s.runtimePackageWritten());
        const auto state = s.deviceStateSnapshot();
        EXPECT_EQ(state.localAvailabilityByPetId.at(cloudPet), "cloud_only");
        // An absent list and an empty one are both accepted, since either means that no pet is
        // active.
        EXPECT_EQ(state.activePetIds.value_or(std::vector<std::string>{}), std::vector<std::string>{});
        // A removal holds the pet's installs only while it runs: the pet can be installed again.
        const Outcome again = s.install();
        EXPECT_TRUE(again.value) << again.described();
        EXPECT_TRUE(s.runtimePackageWritten());
    }
}

TEST(DesktopBridgeInstallJobStatus, PrewarmStatesMapToJobStatuses) {
    // Four states keep their name and everything else becomes "installing". "Ready" shows that the
    // comparison is case-sensitive, and the empty string that a missing state does not look like
    // an end.
    const std::pair<const char*, const char*> cases[] = {
        {"downloading", "downloading"}, {"verifying", "verifying"}, {"ready", "ready"}, {"failed", "failed"},
        {"preparing", "installing"},    {"Ready", "installing"},    {"", "installing"},
    };
    for (const auto& [state, status] : cases)
        EXPECT_EQ(DesktopBridgeInstalls::localInstallJobStatus(state), status) << state;
}

}  // namespace
