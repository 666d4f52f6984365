#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/AppTesting.hpp"
#include "app/CloudAppTesting.hpp"
#include "app/CloudRuntimeHostAPIClient.hpp"
#include "cloud/HardwareBoundFileDesktopCredentialStore.hpp"
// Xlib's Status macro, from the desktop tests in the same batch, must not reach the signing keys' Status.
#pragma push_macro("Status")
#undef Status
#include "director_install/DirectorPackInstaller.hpp"
#pragma pop_macro("Status")
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/StartupSupport.hpp"
#include "director_install/DirectorPackInstallReceiptFixtures.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "platform/async/ManualExecutor.hpp"
#include "platform/async/Spawn.hpp"
#include "support/FakeCloudPetService.hpp"
#include "support/FakeCloudServer.hpp"

namespace plovtern {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string service = CloudLaunch::service;

std::vector<std::string> libraryPetIds(const JSONValue& library) {
    std::vector<std::string> ids;
    for (const auto& pet : *library.object()->at("pets").array()) ids.push_back(*pet.object()->at("petId").string());
    return ids;
}

TEST(MacAppDelegateCloud, LaunchBuildsTheCloudClientWithItsDeviceSession) {
    CloudLaunch launch;
    const auto delegate = launch.launch();
    ASSERT_NE(DelegateAccess::services(*delegate).desktopAPIClient, nullptr);
    ASSERT_NE(DelegateAccess::services(*delegate).authSessionStore, nullptr);
    EXPECT_EQ(DelegateAccess::services(*delegate).desktopAPIClient->baseURL(), launch.baseURL);
    EXPECT_EQ(DelegateAccess::services(*delegate).desktopAPIClient->timeout(), 5.0);
    EXPECT_NE(std::dynamic_pointer_cast<CloudRuntimeHostAPIClient>(DelegateAccess::services(*delegate).apiClient),
              nullptr);
    EXPECT_EQ(DelegateAccess::services(*delegate).authSessionStore->service(), service);
    ASSERT_TRUE(launch.settleUntil([&] { return visiblePetIds(*delegate).size() == 2; }));
    launch.h.quit(delegate);
}

// Signed out, the built-in pets come up from local data and nothing at all goes to the service.
TEST(MacAppDelegateCloud, SignedOutTheBuiltInPetsShowWithoutAnyRequest) {
    CloudLaunch launch;
    const auto delegate = launch.launch();
    ASSERT_TRUE(launch.settleUntil([&] { return visiblePetIds(*delegate).size() == 2; }));
    EXPECT_EQ(visiblePetIds(*delegate), (std::vector<std::string>{vomel, quarne}));
    EXPECT_EQ(launch.server.requestCount(), 0u);
    launch.h.quit(delegate);
}

// A device signed in on an earlier run shows its built-in pets from local data. Its sync worker refreshes the
// session with the stored refresh token, pulls the sync state with the new access token and confirms the
// checkpoint; a pet chosen on another device comes in with the state's scopes, and the library (read from local
// data only) lists it. The rotated refresh token is kept.
TEST(MacAppDelegateCloud, ASignedInDeviceRefreshesItsSessionAndTakesInThePetsSyncedFromElsewhere) {
    CloudLaunch launch;
    launch.signedInEarlier("rt-1");
    launch.withSyncStore();
    launch.server.route("POST", "/api/v1/desktop/auth/refresh", [](const FakeRequest&) {
        return FakeCloudServer::ok(CloudLaunch::sessionReply("at-2", "rt-2"));
    });
    launch.server.route(
        "GET", "/api/v1/desktop/sync/state",
        [](const FakeRequest&) {
            return FakeCloudServer::ok(
                {{"serverSyncVersion", 3},
                 {"checkpoint", {{"lastSeenServerSyncVersion", 0}, {"updatedAt", nullptr}}},
                 {"scopes",
                  {{{"scopeKey", "pet.pet_cloud_1.profile"},
                    {"scopeType", "pet_profile"},
                    {"syncVersion", 3},
                    {"current", {{"displayName", "Cloud One"}}},
                    {"updatedAt", "2026-12-01T10:00:00Z"},
                    {"updatedByDeviceId", "d-2"}}}}});
        },
        FakeRouteOptions{"at-2"});
    std::atomic<int> confirmed = 0;
    launch.server.route(
        "PUT", "/api/v1/desktop/sync/checkpoint",
        [&confirmed](const FakeRequest& request) {
            confirmed = nlohmann::json::parse(request.body).value("lastSeenServerSyncVersion", -1);
            return FakeCloudServer::ok({{"serverSyncVersion", 3},
                                        {"checkpoint", {{"lastSeenServerSyncVersion", 3}, {"updatedAt", nullptr}}}});
        },
        FakeRouteOptions{"at-2"});

    const auto delegate = launch.launch();
    ASSERT_TRUE(launch.settleUntil([&] { return visiblePetIds(*delegate).size() == 2; }));
    EXPECT_EQ(visiblePetIds(*delegate), (std::vector<std::string>{vomel, quarne}));
    ASSERT_TRUE(launch.settleUntil([&] { return confirmed == 3; })) << "the checkpoint was never confirmed";

    // The library as the shell's client reads it: local data, with the synced pet and the built-in pets.
    JSONValue library;
    async::spawn(*launch.h.slots.window.main,
                 [](std::shared_ptr<RuntimeHostAPIClient> client, JSONValue* out) -> async::Task<void> {
                     *out = co_await client->getPetLibrary();
                 }(DelegateAccess::services(*delegate).apiClient, &library));
    ASSERT_TRUE(launch.settleUntil([&] { return library.object() != nullptr; }));
    const auto ids = libraryPetIds(library);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "pet_cloud_1"), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), vomel), ids.end());

    const auto requests = launch.server.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/api/v1/desktop/auth/refresh");
    EXPECT_EQ(nlohmann::json::parse(requests[0].body).value("refreshToken", ""), "rt-1");
    EXPECT_FALSE(requests[0].header("Authorization")) << "the refresh carries no bearer token";
    // One refresh serves every request after it, and no library read goes to the service.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_NE(requests[i].path, "/api/v1/desktop/auth/refresh");
        EXPECT_NE(requests[i].path, "/api/v1/desktop/pet-library");
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer at-2") << requests[i].path;
    }
    EXPECT_EQ(launch.credentials()->read(service, DesktopAuthSessionStore::refreshTokenAccount), "rt-2");
    launch.h.quit(delegate);
}

// With the service unreachable, a signed-in device still shows its pets from local data and keeps its session
// for the next try.
TEST(MacAppDelegateCloud, OfflineASignedInDeviceShowsItsPetsAndKeepsItsSession) {
    CloudLaunch launch;
    launch.signedInEarlier("rt-1");
    {
        FakeCloudServer closed;  // a port that nothing listens on once it is gone
        launch.baseURL = closed.baseURL();
    }
    const auto delegate = launch.launch();
    ASSERT_TRUE(launch.settleUntil([&] { return visiblePetIds(*delegate).size() == 2; }));
    EXPECT_EQ(visiblePetIds(*delegate), (std::vector<std::string>{vomel, quarne}));
    EXPECT_EQ(launch.credentials()->read(service, DesktopAuthSessionStore::refreshTokenAccount), "rt-1");
    launch.h.quit(delegate);
}

// Receipts an earlier run queued and could not deliver go out at launch, before any pet asks the director pack
// installer for anything; the installer keeps its install state in the root of the scoped director cache.
TEST(MacAppDelegateCloud, LaunchBuildsTheDirectorPackInstallerAndSendsTheReceiptsLeftFromAnEarlierRun) {
    CloudLaunch launch;
    const EnvironmentToken token("dev-token-53");
    const std::string receiptsPath = "/api/v1/desktop/director-packs/dv_1/install-receipts";
    launch.server.route("POST", receiptsPath, [](const FakeRequest&) { return FakeCloudServer::ok({{"accepted", true}}); },
                        FakeRouteOptions{"dev-token-53"});

    // The earlier run: the service refused the receipt, which waits in the queue file for its retry, long due now.
    const auto receiptsFile = launch.h.dataHome() / "Plovtern" / "Development" / "director-install-receipts.v1.json";
    {
        class Refusing final : public DirectorPackInstallReceiptSending {
        public:
            async::Task<void> reportDirectorPackInstallReceipt(std::string, JSONValue) const override {
                throw DesktopBridgeFailure("service_unavailable", "Receipts are paused");
                co_return;
            }
        };
        async::ManualExecutor executor;
        DirectorPackInstallReceiptReporter earlier(
            std::make_shared<Refusing>(), receiptsFile,
            std::shared_ptr<async::Executor>(std::shared_ptr<void>(), &executor),
            [] { return *parseISO8601("2020-01-01T00:00:00Z"); });
        auto recording = async::spawn(executor, earlier.record(DirectorPackInstallReceiptFactory::make(
                                                    receiptBinding(), "installed", "attempt-1", "installed", false)));
        executor.runUntilIdle();
        ASSERT_TRUE(recording.isDone());
    }
    ASSERT_NE(readFile(receiptsFile).find("attempt-1"), std::string::npos);

    const auto delegate = launch.launch();
    ASSERT_NE(DelegateAccess::services(*delegate).directorPackInstaller, nullptr);
    const auto& root = DelegateAccess::services(*delegate).directorPackInstaller->paths().rootDirectory;
    EXPECT_EQ(root.parent_path().parent_path(), launch.h.dataHome() / "Plovtern" / "Development");
    const auto stateStore = std::dynamic_pointer_cast<DirectorPackInstallStateStore>(
        DelegateAccess::services(*delegate).directorPackInstaller->stateStore());
    ASSERT_NE(stateStore, nullptr);
    EXPECT_EQ(stateStore->fileURL(), root / "install-state.v1.json");

    ASSERT_TRUE(launch.settleUntil([&] {
        const auto requests = launch.server.requests();
        return std::any_of(requests.begin(), requests.end(), [&](const FakeRequest& request) {
            return request.path == receiptsPath && request.body.find("attempt-1") != std::string::npos;
        });
    })) << "the queued receipt was not sent at launch";
    EXPECT_TRUE(launch.settleUntil([&] { return readFile(receiptsFile).find("attempt-1") == std::string::npos; }))
        << "the delivered receipt stayed queued";
    launch.h.quit(delegate);
}

// A pet the device chose and began to install earlier, on the account of `token`: only its install manifest is in
// the local cache.
std::unique_ptr<FakeCloudPetService> chooseACloudPetWithOnlyItsManifest(CloudLaunch& launch, const std::string& token) {
    auto service = std::make_unique<FakeCloudPetService>(
        launch.server, *DesktopResourceBundle::resourceURL(Bundle(builtBundle()), std::nullopt) / "OfficialPets",
        launch.h.home / "service", token);
    service->addPet("pet_cloud_quarne", quarne, "Cloud Quarne", true);
    DesktopLocalDeviceStateSnapshot chosen;
    chosen.activePetIds = std::vector<std::string>{"pet_cloud_quarne"};
    chosen.selectedPetId = "pet_cloud_quarne";
    chosen.localAvailabilityByPetId["pet_cloud_quarne"] = "installed";
    launch.h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>(chosen);
    const auto& policy = DesktopPolicyProvider::fallback();
    const auto cacheRoot = scopedCacheRoot(launch.h.dataHome(), policy, DesktopPersistenceScope::development);
    EXPECT_TRUE(cacheRoot);
    if (cacheRoot)
        LocalActionVersionCache{ActionVersionCachePaths{*cacheRoot, policy}, &LocalJSONFileCache::shared(), policy}
            .writeInstallManifest("pet_cloud_quarne", *JSONValue::fromAny(service->installManifest("pet_cloud_quarne")));
    return service;
}

// Such a pet: every action version is downloaded through the cloud client and installed, then the pet shows and
// plays what the behavior core decides.
TEST(MacAppDelegateCloud, AnActiveCloudPetIsDownloadedInstalledAndShown) {
    CloudLaunch launch;
    const EnvironmentToken token("dev-token-51");
    const auto service = chooseACloudPetWithOnlyItsManifest(launch, "dev-token-51");

    const auto delegate = launch.launch();
    const bool shown = launch.settleUntil([&] { return launch.h.log.contains("Plovtern pets shown: pet_cloud_quarne"); }, 60);
    if (!shown) {
        for (const auto& line : launch.h.log.lines()) ADD_FAILURE() << line;
    }
    ASSERT_TRUE(shown) << "the cloud pet never showed";
    const auto required = service->installManifest("pet_cloud_quarne").at("requiredActions").size();
    EXPECT_GE(service->artifactDownloadCount(), 1u);
    EXPECT_LE(service->artifactDownloadCount(), required);
    EXPECT_EQ(visiblePetIds(*delegate), std::vector<std::string>{"pet_cloud_quarne"});
    for (const auto& line : launch.h.log.lines()) EXPECT_EQ(line.find("dev-token-51"), std::string::npos) << line;
    launch.h.quit(delegate);
}

// The same start with the control panel there, as the application has it: the panel's preview stack says the
// pet's files are not here, so its window stays out while they download (no empty window), then shows with its
// first frame.
TEST(MacAppDelegateCloud, AnActiveCloudPetWithoutItsFilesShowsNoEmptyWindowWhileTheyDownload) {
    CloudLaunch launch;
    const EnvironmentToken token("dev-token-54");
    const auto service = chooseACloudPetWithOnlyItsManifest(launch, "dev-token-54");
    const auto panel = std::make_shared<RecordingControlPanel>();
    launch.extend = [panel](MacAppDelegateContext& context) { context.makeControlPanel = [panel](auto&&...) { return panel; }; };

    const auto delegate = launch.launch();
    bool emptyWindowShown = false;
    const bool shown = launch.settleUntil([&] {
        const auto& slots = DelegateAccess::petSlots(*delegate).byPetId();
        if (const auto found = slots.find("pet_cloud_quarne"); found != slots.end()) {
            const auto& controller = found->second->controller();
            emptyWindowShown |= controller.window().isVisible() && !controller.framePlayer().visibleActionId();
        }
        return launch.h.log.contains("Plovtern pets shown: pet_cloud_quarne");
    }, 60);
    if (!shown) {
        for (const auto& line : launch.h.log.lines()) ADD_FAILURE() << line;
    }
    ASSERT_TRUE(shown) << "the cloud pet never showed";
    EXPECT_TRUE(launch.h.log.contains("Plovtern pet files missing: pet_cloud_quarne"));
    EXPECT_FALSE(emptyWindowShown) << "an empty window stood for the pet while its files downloaded";
    EXPECT_EQ(visiblePetIds(*delegate), std::vector<std::string>{"pet_cloud_quarne"});
    launch.h.quit(delegate);
}

// With the sync store and a signed-in device: the outbox worker sends a change queued before the start to the
// service and empties the outbox, and the generation-task stream mirrors a task into the store and tells the
// control panel. A quit stops both.
TEST(MacAppDelegateCloud, TheSyncWorkersSendTheOutboxAndFollowTheTaskStream) {
    CloudLaunch launch;
    const EnvironmentToken token("dev-token-52");
    FakeCloudPetService service(launch.server,
                                *DesktopResourceBundle::resourceURL(Bundle(builtBundle()), std::nullopt) / "OfficialPets",
                                launch.h.home / "service", "dev-token-52");
    auto panel = std::make_shared<RecordingControlPanel>();
    {
        DesktopLocalSyncStore store(launch.syncFile, *launch.h.slots.background);
        store.enqueueOutboxOperation("select_pet", "", JSONValue(JSONValue::Object{{"petId", JSONValue(quarne)}}),
                                     DesktopOutboxOperationScope{"desktop.selectedPetId"}, "replace_by_scope",
                                     std::nullopt);
    }
    launch.withSyncStore([panel](MacAppDelegateContext& context) { context.makeControlPanel = [panel](auto&&...) { return panel; }; });
    const auto delegate = launch.launch();
    ASSERT_NE(DelegateAccess::services(*delegate).outboxSyncWorker, nullptr);
    ASSERT_NE(DelegateAccess::services(*delegate).generationTaskStreamCoordinator, nullptr);

    const auto pendingOperations = [&] {
        const auto snapshot = launch.syncStore->snapshot();
        const auto* status = snapshot.outboxStatus.object();
        return status ? status->at("pendingCount") : JSONValue();
    };
    EXPECT_TRUE(launch.settleUntil([&] { return pendingOperations() == JSONValue(0.0); })) << "the outbox kept its change";
    EXPECT_TRUE(launch.settleUntil([&] { return panel->count("shell.changed", "outbox_sync") > 0; }));
    const auto requests = launch.server.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const FakeRequest& request) {
        return request.path == "/api/v1/desktop/sync/mutations" && request.body.find("select_pet") != std::string::npos;
    }));

    ASSERT_TRUE(service.generationTaskEvents()->waitForConnections(1, 20)) << "the task stream never connected";
    service.generationTaskEvents()->send(
        "41", "generation.task.changed", R"({"task":{"taskId":"task-9","status":"running","intent":"new_pet"}})");
    ASSERT_TRUE(launch.settleUntil([&] { return panel->count("generationTask.changed", "generation_task_sse") > 0; }));
    const auto tasks = launch.syncStore->remoteTasksSnapshot();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].taskId, "task-9");

    launch.h.quit(delegate);
    EXPECT_EQ(DelegateAccess::services(*delegate).outboxSyncWorker, nullptr);
    EXPECT_EQ(DelegateAccess::services(*delegate).generationTaskStreamCoordinator, nullptr);
}

}  // namespace
}  // namespace plovtern
