// Changes the control panel makes that the device answers itself: through the dispatcher, over the real device
// state store, sync store, cache files and preview injector in a temporary folder, and a real auth session store
// whose cloud is the fake service on 127.0.0.1 (never called: the session is what the store remembers).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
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
#include "support/FakeCloudServer.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using nlohmann::json;
using plovtern::testing::BridgeHostHarness;
using plovtern::testing::BridgeLocalData;
using plovtern::testing::bridgeRequest;
using plovtern::testing::coreResources;
using plovtern::testing::FakeCloudServer;
using plovtern::testing::InstantActionVersionInstaller;
using plovtern::testing::TempDirectory;
using plovtern::testing::tree;
using plovtern::testing::value;
namespace fs = std::filesystem;

namespace {

// The fake cloud library lists this id beside p1 and p2, yet the tests expect it to stay on the
// device: selecting it, switching it on or applying a version queues nothing, even when signed in.
const std::string builtInPet = "pet_official_quarne";

// Names are kept in the order the reply holds them, so comparing the result with a list checks
// order, repeats and extra events at once. Each payload must also carry a string "method"; a
// missing one is reported without stopping the test.
std::vector<std::string> eventNames(const DesktopBridgeReply& reply) {
    std::vector<std::string> names;
    for (const auto& event : reply.events) {
        names.push_back(event.name);
        EXPECT_TRUE(tree(event.payload)["method"].is_string());
    }
    return names;
}

// A host with the local data of a temporary folder, a cloud library of three pets, and a cloud session or not.
struct MutationHost {
    // The body runs after the members are constructed, so `folder` already exists here. `metadata`
    // is created once and shared: build() writes the remembered session through it, and
    // makeSessionStore() hands the same object to the session store.
    MutationHost() {
        fs::create_directories(folder / "machine" / "etc");
        writeAtomically(folder / "machine" / "etc" / "machine-id", "4f1c2b9e8d7a41c6b3e2f1a0c9d8e7f6\n");
        defaults = std::make_shared<UserDefaults>(folder / "defaults.json");
        metadata = std::make_shared<UserDefaultsDesktopAuthSessionMetadataStore>(defaults);
    }

    // Takes the harness because the store has to run on the same executor as the host under test.
    // Its files go under `folder`, apart from the local data in `data.folder`.
    std::shared_ptr<DesktopAuthSessionStore> makeSessionStore(BridgeHostHarness& harness) {
        return plovtern::testing::makeBridgeAuthSessionStore(server.baseURL(), folder.path(), metadata,
                                                             harness.executor);
    }

    // Builds the host; with `signedIn` the session store remembers a session.
    void build(bool signedIn, BridgeLocalData::Services with = {}) {
        // The session goes into the metadata before the session store is made, so the store starts
        // with it already there. Without it, the signed-in rows would queue nothing and fail.
        if (signedIn) {
            DesktopAuthSessionStore::PersistedSession remembered;
            remembered.refreshTokenExpiresAt = "2027-01-15T12:00:00Z";
            // The key is the development scope's credential service name followed by ".session",
            // and it has to match the one the session store looks up. The scope passed to the pet
            // provider further down is a separate setting.
            metadata->setData(std::string(desktopCredentialService(DesktopPersistenceScope::development)) + ".session",
                              DesktopAuthSessionStore::encodePersistedSession(remembered));
        }
        // Services are filled in first and h.build() comes last, so the host is built with the
        // full set. `with` lets a test leave a service out, as the test without a device state
        // store does.
        h.services.authSessionStore = makeSessionStore(h);
        data.attach(h, with);
        // An activated pet finds its pack in the cache; nothing is downloaded.
        data.director->cachedPack = plovtern::testing::ScriptedDirectorPackInstaller::pack("cached", "dpv_cached", 0);
        h.services.actionVersionInstaller = std::make_shared<InstantActionVersionInstaller>();
        h.services.bundledOfficialPetProvider = std::make_shared<BundledOfficialPetProvider>(
            coreResources(), data.cache, DesktopPolicyProvider::fallback(), DesktopPersistenceScope::production);
        // The request is taken by value so that the coroutine owns it for as long as it runs. The
        // lambda captures `this`, so a MutationHost has to stay at one address once build() has
        // run; the tests create it in place and do not move it.
        h.invoker->answer = [this](DesktopBridgeRequest request) -> async::Task<JSONValue> {
            // Answered apart from the rest and not recorded, so an install manifest read does not
            // count in libraryRequestIds.
            if (request.method == "getInstallManifest") {
                co_return value(json{{"currentBindings", {{"idle", "v1"}}}});
            }
            // Whatever is not a manifest read lands here, whichever method was asked for. A test
            // that expects exactly one id therefore also proves that no other kind of cloud read
            // went out.
            libraryRequestIds.push_back(request.id);
            // The pets carry only their ids, and the answer has no "selectedPetId". A selection
            // seen in a library reply must therefore come from the device state.
            co_return value(
                json{{"pets", json::array({{{"petId", "p1"}}, {{"petId", "p2"}}, {{"petId", builtInPet}}})}});
        };
        // Must stay last: the services and the invoker's answer are all set above it.
        h.build();
    }

    // A pet whose "idle" action has the versions v1 (bound) and v2 in the cache.
    void writeInstalledPet(const std::string& petId) const {
        // Needs only the cache paths in `data`, so it may run before build(), as the tests do.
        // Both versions are complete on disk, which lets applyActionVersion switch from v1 to v2
        // without a download.
        for (const std::string version : {"v1", "v2"}) {
            const auto directory = data.cache.paths.versionDirectory(petId, "idle", version);
            plovtern::testing::writeFile(directory / "manifest.json",
                                         plovtern::testing::versionManifest("idle", version, 1).dump());
            plovtern::testing::writeFile(directory / "frames" / "frame_0001.webp", "frame1");
        }
        // Binding and required action both name v1. After v2 is applied, the test expects
        // "currentBindings" in this same file to read {"idle": "v2"}.
        plovtern::testing::writeFile(
            data.cache.paths.petDirectory(petId) / "install-manifest.json",
            json{{"schemaVersion", 1},
                 {"currentBindings", {{"idle", "v1"}}},
                 {"requiredActions", {{"idle", {{"assetKind", "action_version_zip"}, {"actionVersionId", "v1"}}}}}}
                .dump());
    }

    // Every request from the page has the id "r1". The library reads expected behind it carry
    // generated ids, so the two can be told apart.
    DesktopBridgeReply handle(const std::string& method, std::vector<JSONValue> params) {
        return h.handleAcrossThreads(bridgeRequest(method, std::move(params), "r1"));
    }

    // Members are destroyed in reverse order, so the fake server and the folder outlive the host
    // and the stores that use them. Keep them first.
    FakeCloudServer server;
    TempDirectory folder;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<UserDefaultsDesktopAuthSessionMetadataStore> metadata;
    BridgeHostHarness h;
    BridgeLocalData data;
    // Ids of the cloud calls other than manifest reads, in the order they arrived.
    std::vector<std::string> libraryRequestIds;
};

// An operation is queued only when there is a session and the pet is not built in; each of the
// last two rows drops one of these conditions. The selection itself is stored in all four rows.
TEST(DesktopBridgeLocalMutations, SelectingAPetStoresItQueuesItWithASessionAndAnswersTheCurrentPet) {
    struct Row {
        std::string name;
        bool signedIn;
        // The pet may arrive as a bare string or as an object with "petId"; the first two rows
        // expect the same outcome for both forms.
        JSONValue param;
        std::string petId;
        // Expected outbox entries as text: the kind of operation, the pet id, then the payload as
        // JSON.
        std::vector<std::string> operations;
    };
    const std::vector<Row> rows = {
        {"the id, signed in", true, JSONValue("p2"), "p2", {R"(select_pet p2 {"selectedPetId":"p2"})"}},
        {"an object, signed in", true, value(json{{"petId", "p2"}}), "p2", {R"(select_pet p2 {"selectedPetId":"p2"})"}},
        {"signed out", false, JSONValue("p2"), "p2", {}},
        {"a built-in pet, signed in", true, JSONValue(builtInPet), builtInPet, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new host for each row, so no selection or queued operation carries over from the row
        // before.
        MutationHost fresh;
        fresh.build(row.signedIn);
        const auto reply = fresh.handle("selectPet", {row.param});
        ASSERT_EQ(tree(reply.reply)["ok"], true) << tree(reply.reply).dump();
        EXPECT_EQ(tree(reply.reply)["result"]["petId"], row.petId);
        EXPECT_EQ(eventNames(reply), std::vector<std::string>{"petLibrary.changed"});
        EXPECT_EQ(fresh.data.deviceState->snapshot().selectedPetId, row.petId);
        EXPECT_EQ(fresh.data.outboxOperations(), row.operations);
        // Checked before the repeated selection below, so the count covers the first call alone.
        // The assertion also guards the index in the next two lines.
        ASSERT_EQ(fresh.libraryRequestIds.size(), 1u);
        EXPECT_TRUE(fresh.libraryRequestIds[0].starts_with("native-select-pet-library-"));
        // The prefix has 26 characters, so the whole id must have 62. Only the length of the
        // generated part is checked, not its form.
        EXPECT_EQ(fresh.libraryRequestIds[0].size(), std::string("native-select-pet-library-").size() + 36);

        // The same selection again changes nothing and queues nothing more, and still answers the pet.
        const auto again = fresh.handle("selectPet", {row.param});
        // For the first row the outbox must still hold one select_pet entry, not two, while the
        // page still gets its answer and its event.
        EXPECT_EQ(tree(again.reply)["result"]["petId"], row.petId);
        EXPECT_EQ(eventNames(again), std::vector<std::string>{"petLibrary.changed"});
        EXPECT_EQ(fresh.data.outboxOperations(), row.operations);
    }
}

// Switching p1 on in a fresh, signed-in state queues two operations in a fixed order: select_pet
// first, then set_active_pets with the whole active list rather than only the change.
TEST(DesktopBridgeLocalMutations, SwitchingAPetOnOrOffStoresItQueuesTheActiveListAndAnswersTheLibrary) {
    struct Row {
        std::string name;
        bool signedIn;
        std::string petId;
        bool active;
        // The last row switches off a pet that was not on: the list stays empty and nothing is
        // queued although there is a session, but the reply and its three events are the same as
        // for a real change.
        std::vector<std::string> expectedActive;
        std::vector<std::string> operations;
    };
    const std::vector<Row> rows = {
        {"a cloud pet on, signed in",
         true,
         "p1",
         true,
         {"p1"},
         {R"(select_pet p1 {"selectedPetId":"p1"})", R"(set_active_pets p1 {"activePetIds":["p1"]})"}},
        {"a cloud pet on, signed out", false, "p1", true, {"p1"}, {}},
        {"a built-in pet on, signed in", true, builtInPet, true, {builtInPet}, {}},
        {"a pet that is not active, off", true, "p1", false, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MutationHost fresh;
        fresh.build(row.signedIn);
        const auto reply = fresh.handle("setPetActive", {value(json{{"petId", row.petId}, {"active", row.active}})});
        ASSERT_EQ(tree(reply.reply)["ok"], true) << tree(reply.reply).dump();
        EXPECT_TRUE(tree(reply.reply)["result"]["pets"].is_array());
        // Activation announces more than a selection does: the shell and the runtime are told as
        // well as the library, and the order is part of the check.
        EXPECT_EQ(eventNames(reply),
                  (std::vector<std::string>{"shell.changed", "petLibrary.changed", "runtime.changed"}));
        // A list that was not set and an empty list count as the same here, so the row that ends
        // with no active pet passes with either.
        EXPECT_EQ(fresh.data.deviceState->snapshot().activePetIds.value_or(std::vector<std::string>{}),
                  row.expectedActive);
        EXPECT_EQ(fresh.data.outboxOperations(), row.operations);
        ASSERT_EQ(fresh.libraryRequestIds.size(), 1u);
        // The prefix differs from the one selectPet uses, so a library read can be traced to the
        // change that caused it.
        EXPECT_TRUE(fresh.libraryRequestIds[0].starts_with("native-set-active-pet-library-"));
    }
}

// The selection is stored before it is queued: when the queue cannot be written the page hears the failure, yet
// the device keeps the new selection and the next read shows it.
TEST(DesktopBridgeLocalMutations, ASelectionStaysStoredWhenItCannotBeQueued) {
    MutationHost host;
    // Both the session and a cloud pet are needed to reach the failure. Signed out, the selection
    // would not be queued and the blocked sync file would not matter.
    host.build(true);
    // A folder where the sync file belongs: the store cannot put its new file in place.
    fs::create_directories(host.data.folder / "desktop-local-sync.v1.json" / "occupied");

    const auto reply = host.handle("selectPet", {JSONValue("p2")});
    // A failed call carries no events, so the page learns of the stored selection only by reading
    // again, as the library request below does.
    EXPECT_EQ(tree(reply.reply)["ok"], false) << tree(reply.reply).dump();
    EXPECT_TRUE(reply.events.empty());
    EXPECT_EQ(host.data.deviceState->snapshot().selectedPetId, "p2");

    const auto library = host.handle("getPetLibrary", {});
    ASSERT_EQ(tree(library.reply)["ok"], true) << tree(library.reply).dump();
    // The fake cloud's library names no selected pet, so "p2" can only have been added from the
    // device state.
    EXPECT_EQ(tree(library.reply)["result"]["selectedPetId"], "p2");
}

// The local result is the same in all three rows; only the sync status and the number of queued
// operations change. "pending" goes with one queued operation, "local_only" with none.
TEST(DesktopBridgeLocalMutations, ApplyingAVersionBindsItLocallyAndIsPendingOnlyWithASession) {
    struct Row {
        std::string name;
        bool signedIn;
        std::string petId;
        std::string syncStatus;
        std::size_t operations;
    };
    const std::vector<Row> rows = {
        {"a cloud pet, signed in", true, "p1", "pending", 1},
        {"a cloud pet, signed out", false, "p1", "local_only", 0},
        {"a built-in pet, signed in", true, builtInPet, "local_only", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MutationHost fresh;
        // The pet has to be on disk before the version is applied, since v2 comes from the cache.
        fresh.writeInstalledPet(row.petId);
        fresh.build(row.signedIn);
        // Puts a remembered preview in place, so that the last check of the loop shows applying a
        // version clears it. Without this line that check would prove nothing.
        fresh.data.rememberPreview(row.petId);

        const auto reply = fresh.handle(
            "applyActionVersion", {value(json{{"petId", row.petId}, {"actionId", "idle"}, {"actionVersionId", "v2"}})});
        ASSERT_EQ(tree(reply.reply)["ok"], true) << tree(reply.reply).dump();
        // The whole object is compared, so a missing, extra or renamed field fails as well as a
        // wrong value.
        EXPECT_EQ(tree(reply.reply)["result"], (json{{"petId", row.petId},
                                                     {"actionId", "idle"},
                                                     {"currentActionVersionId", "v2"},
                                                     {"localApplied", true},
                                                     {"syncStatus", row.syncStatus}}));
        EXPECT_EQ(eventNames(reply), (std::vector<std::string>{"petLibrary.changed", "runtime.changed"}));
        // Read back from disk, because the binding is kept in two places: the pet's install
        // manifest and the override in the device state, checked next.
        const auto manifest = json::parse(readFile(fresh.data.cacheRoot / row.petId / "install-manifest.json"));
        EXPECT_EQ(manifest["currentBindings"], (json{{"idle", "v2"}}));
        // Overrides are keyed by pet id, a colon and the action id, for example "p1:idle". at()
        // throws when the key is absent, which fails the test.
        EXPECT_EQ(fresh.data.deviceState->snapshot().actionBindingOverridesByKey.at(row.petId + ":idle"), "v2");
        EXPECT_EQ(fresh.data.outboxOperations().size(), row.operations);
        EXPECT_FALSE(fresh.data.previewRemembered(row.petId));
    }
}

// Every file and folder under the root, with each file's content.
std::map<std::string, std::string> filesUnder(const fs::path& root) {
    // A map sorts by relative path, so two listings compare equal whatever order the file system
    // returns its entries in.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        // Folders get a fixed marker instead of content, so even an empty folder that is created
        // or removed changes the result.
        files[name] = entry.is_regular_file() ? readFile(entry.path()) : "<folder>";
    }
    return files;
}

// An id the page makes up is refused where it enters: the device state, the cache and the outbox stay as they
// were, no file is written or removed, and no read goes out for it.
TEST(DesktopBridgeLocalMutations, IdsThatCouldLeaveAFolderAreRefusedBeforeAnythingIsStoredOrTouched) {
    MutationHost host;
    host.writeInstalledPet("p1");
    host.build(true);
    // Set on the store directly, not through the dispatcher, so the outbox stays empty. It gives
    // the rows that switch a pet off an active pet that a wrongly accepted id could disturb.
    host.data.deviceState->setPetActive("p1", true);
    // Both records are taken after the setup above; taken earlier, the setup itself would look
    // like a change.
    const auto state = host.data.deviceState->snapshot();
    const auto files = filesUnder(host.data.folder.path());

    // The explicit length of 4 keeps the zero byte and the "x" after it; without it the string
    // would end at "p1", the valid, installed pet. The last id is one character over the accepted
    // maximum.
    const std::vector<std::string> badIds = {"..",
                                             "../../../../etc",
                                             "../escaped",
                                             "a/b",
                                             "a\\b",
                                             "",
                                             std::string("p1\0x", 4),
                                             std::string(maximumAcceptedIdLength + 1, 'p')};
    for (const auto& id : badIds) {
        struct Row {
            std::string method;
            JSONValue param;
            std::string message;
        };
        const std::string applyMessage = "Invalid action version input";
        // In the applyActionVersion rows the bad id takes each of the three places in turn while
        // the other two stay valid, so the refusal can only come from that one field.
        const std::vector<Row> rows = {
            {"setPetActive", value(json{{"petId", id}, {"active", true}}), "Invalid pet active input"},
            {"setPetActive", value(json{{"petId", id}, {"active", false}}), "Invalid pet active input"},
            {"selectPet", JSONValue(id), "Invalid pet selection input"},
            {"selectPet", value(json{{"petId", id}}), "Invalid pet selection input"},
            {"applyActionVersion", value(json{{"petId", id}, {"actionId", "idle"}, {"actionVersionId", "v2"}}),
             applyMessage},
            {"applyActionVersion", value(json{{"petId", "p1"}, {"actionId", id}, {"actionVersionId", "v2"}}),
             applyMessage},
            {"applyActionVersion", value(json{{"petId", "p1"}, {"actionId", "idle"}, {"actionVersionId", id}}),
             applyMessage},
            {"removeLocalPetCache", JSONValue(id), "Invalid pet selection input"},
            {"getPetWorkspace", JSONValue(id), "Invalid pet workspace input"},
        };
        // One host serves all 72 calls, 8 ids by 9 rows. Since nothing may change, the first
        // records stay valid throughout, and a change that slips through makes the later calls
        // fail too.
        for (const auto& row : rows) {
            SCOPED_TRACE(row.method + " " + tree(row.param).dump());
            const auto reply = host.handle(row.method, {row.param});
            // The exact message is compared. removeLocalPetCache shares its wording with
            // selectPet, while getPetWorkspace has its own.
            EXPECT_EQ(tree(reply.reply)["error"], (json{{"code", "invalid_params"}, {"message", row.message}}));
            EXPECT_TRUE(reply.events.empty());
            EXPECT_EQ(host.data.deviceState->snapshot(), state);
            EXPECT_EQ(filesUnder(host.data.folder.path()), files);
            EXPECT_FALSE(fs::exists(host.data.folder / "escaped"));
            EXPECT_TRUE(host.data.outboxOperations().empty());
            // A valid selectPet reads the library from the cloud, so an empty call list shows that
            // the refusal comes before that read.
            EXPECT_TRUE(host.h.invoker->calls.empty());
        }
    }
}

// A pet id is a folder right in the cache roots: one naming an entry a root keeps for itself, or a hidden one, is
// refused as any other bad pet id, and never becomes the selection or an active pet.
TEST(DesktopBridgeLocalMutations, PetIdsNamingACacheRootsOwnEntryAreRefusedBeforeAnythingIsStored) {
    MutationHost host;
    host.writeInstalledPet("p1");
    host.build(true);
    host.data.deviceState->setPetActive("p1", true);
    const auto state = host.data.deviceState->snapshot();
    const auto files = filesUnder(host.data.folder.path());

    // These ids are short and hold no separators, so the rules tested above would let them
    // through. "Objects" differs from "objects" only in case: on a file system that ignores case,
    // both name the same folder.
    for (const std::string id : {".staging", "director-packs", "install-state.v1.json", "objects", "extracted-actions",
                                 "remote-images", "Objects", ".hidden"}) {
        const std::vector<std::pair<std::string, JSONValue>> rows = {
            {"setPetActive", value(json{{"petId", id}, {"active", true}})},
            {"selectPet", JSONValue(id)},
            {"selectPet", value(json{{"petId", id}})},
            {"removeLocalPetCache", value(json{{"petId", id}})},
            {"getPetWorkspace", JSONValue(id)},
        };
        for (const auto& [method, param] : rows) {
            SCOPED_TRACE(method + " " + tree(param).dump());
            const auto reply = host.handle(method, {param});
            // Only the code is compared here; the exact messages are covered by the test above.
            EXPECT_EQ(tree(reply.reply)["error"]["code"], "invalid_params");
            EXPECT_TRUE(reply.events.empty());
            EXPECT_EQ(host.data.deviceState->snapshot(), state);
            EXPECT_EQ(filesUnder(host.data.folder.path()), files);
            EXPECT_TRUE(host.data.outboxOperations().empty());
            EXPECT_TRUE(host.h.invoker->calls.empty());
        }
    }
}

// A value is accepted only with the right key, type and range. Refused values have to leave the
// key absent from the stored overrides instead of being corrected or clamped.
TEST(DesktopBridgeLocalMutations, SettingsAreStoredOnlyForKeysAndValuesTheApplicationReads) {
    struct Row {
        std::string method;
        // Key and value are raw JSON so that rows can send wrong types: a number as the string
        // "2", or 1 where a boolean is needed.
        json key;
        json value;
        bool accepted;
    };
    // Keys belong to one method: "alwaysOnTop" with true or false is an appearance setting and is
    // refused as a behaviour setting. Names are matched with their case, so "dark" passes and
    // "Dark" does not. The range rows sit just beside the edges: 0.3 is stored as a scale, 0.29 is
    // refused.
    const std::vector<Row> rows = {
        {"setAppearanceSetting", "alwaysOnTop", false, true},
        {"setAppearanceSetting", "petsHidden", true, true},
        {"setAppearanceSetting", "spaceVisibility", "current_space", true},
        {"setAppearanceSetting", "fullscreenBehavior", "edge_peek", true},
        {"setAppearanceSetting", "spaceVisibility", "all_spaces", true},
        {"setAppearanceSetting", "fullscreenBehavior", "show", true},
        {"setAppearanceSetting", "fullscreenBehavior", "hide", true},
        // The theme and accent: the system's appearance or a fixed one, and the system's accent colours.
        {"setAppearanceSetting", "themeMode", "dark", true},
        {"setAppearanceSetting", "themeMode", "light", true},
        {"setAppearanceSetting", "themeMode", "system", true},
        {"setAppearanceSetting", "accentColor", "green", true},
        {"setAppearanceSetting", "accentColor", "blue", true},
        {"setAppearanceSetting", "accentColor", "graphite", true},
        // Scale and opacity within the policy's display ranges, [0.3, 2] and [0.2, 1], edges included.
        {"setAppearanceSetting", "scale", 1.5, true},
        {"setAppearanceSetting", "scale", 0.3, true},
        {"setAppearanceSetting", "scale", 2, true},
        {"setAppearanceSetting", "opacity", 0.2, true},
        {"setAppearanceSetting", "opacity", 1, true},
        {"setAppearanceSetting", "opacity", 1.01, false},
        {"setAppearanceSetting", "opacity", 0.19, false},
        {"setAppearanceSetting", "opacity", 0, false},
        {"setAppearanceSetting", "opacity", -1, false},
        {"setAppearanceSetting", "scale", 0, false},
        {"setAppearanceSetting", "scale", 0.29, false},
        {"setAppearanceSetting", "scale", 2.01, false},
        {"setAppearanceSetting", "scale", 1e9, false},
        {"setAppearanceSetting", "scale", -1.5, false},
        {"setAppearanceSetting", "scale", "2", false},
        {"setAppearanceSetting", "opacity", true, false},
        {"setAppearanceSetting", "alwaysOnTop", "true", false},
        {"setAppearanceSetting", "spaceVisibility", "everywhere", false},
        {"setAppearanceSetting", "spaceVisibility", "", false},
        {"setAppearanceSetting", "fullscreenBehavior", nullptr, false},
        {"setAppearanceSetting", "fullscreenBehavior", "Show", false},
        {"setAppearanceSetting", "themeMode", "", false},
        {"setAppearanceSetting", "themeMode", "Dark", false},
        {"setAppearanceSetting", "themeMode", "sepia", false},
        {"setAppearanceSetting", "themeMode", std::string(100000, 'd'), false},
        {"setAppearanceSetting", "themeMode", json::array({"dark"}), false},
        {"setAppearanceSetting", "accentColor", "chartreuse", false},
        {"setAppearanceSetting", "accentColor", "#00ff00", false},
        {"setAppearanceSetting", "accentColor", "", false},
        {"setAppearanceSetting", "accentColor", 3, false},
        {"setAppearanceSetting", "mouseReaction", true, false},
        {"setAppearanceSetting", "__proto__", true, false},
        {"setBehaviorSetting", "doNotDisturb", true, true},
        {"setBehaviorSetting", "clickThrough", false, true},
        {"setBehaviorSetting", "edgePeekAutoTrigger", true, true},
        {"setBehaviorSetting", "doNotDisturb", 1, false},
        {"setBehaviorSetting", "gravityMode", nullptr, false},
        {"setBehaviorSetting", "alwaysOnTop", true, false},
        {"setBehaviorSetting", "activityLevel", "lively", false},
    };
    for (const auto& row : rows) {
        // The value is cut to 40 characters because one row sends a string of 100,000.
        SCOPED_TRACE(row.method + " " + row.key.dump() + " " + row.value.dump().substr(0, 40));
        // A new host for each row matters for the refused ones: "themeMode" stored by an earlier
        // accepted row would otherwise still be there when its absence is checked.
        MutationHost fresh;
        fresh.build(true);
        const auto reply = fresh.handle(row.method, {value(json{{"key", row.key}, {"value", row.value}})});
        const auto snapshot = fresh.data.deviceState->snapshot();
        // This refers into the local `snapshot`, which therefore has to stay a named variable for
        // the rest of the loop body.
        const auto& stored =
            row.method == "setAppearanceSetting" ? snapshot.appearanceOverrides : snapshot.behaviorOverrides;
        if (row.accepted) {
            ASSERT_EQ(tree(reply.reply)["ok"], true) << tree(reply.reply).dump();
            EXPECT_TRUE(tree(reply.reply)["result"].is_null());
            EXPECT_EQ(eventNames(reply), std::vector<std::string>{"settings.changed"});
            // Asserted first because at() on the next line throws for a missing key.
            ASSERT_TRUE(stored.contains(row.key.get<std::string>()));
            // JSON numbers compare by value across integer and floating types, so a scale sent as
            // 2 matches whether it is kept as 2 or 2.0.
            EXPECT_EQ(tree(stored.at(row.key.get<std::string>())), row.value);
        } else {
            EXPECT_EQ(tree(reply.reply)["error"]["code"], "invalid_params");
            EXPECT_FALSE(tree(reply.reply)["error"]["message"].get<std::string>().empty());
            EXPECT_TRUE(reply.events.empty());
            EXPECT_FALSE(stored.contains(row.key.get<std::string>()));
        }
        EXPECT_TRUE(fresh.data.outboxOperations().empty());  // settings stay on this device
    }
}

TEST(DesktopBridgeLocalMutations, WithoutADeviceStateStoreChangesFailAndTheCacheRemovalStillAnswers) {
    struct Row {
        std::string method;
        JSONValue param;
        std::string code;
        std::string message;
    };
    // The last two rows show the order of the checks: an empty id is reported as invalid_params
    // even though the store is missing too, so input is examined before the store is looked for.
    const std::vector<Row> rows = {
        {"selectPet", JSONValue("p1"), "app_unavailable", "Local device state store is unavailable"},
        {"setPetActive", value(json{{"petId", "p1"}, {"active", true}}), "app_unavailable",
         "Local device state store is unavailable"},
        {"setAppearanceSetting", value(json{{"key", "themeMode"}, {"value", "dark"}}), "app_unavailable",
         "Local device state store is unavailable"},
        {"setBehaviorSetting", value(json{{"key", "doNotDisturb"}, {"value", true}}), "app_unavailable",
         "Local device state store is unavailable"},
        {"selectPet", JSONValue(""), "invalid_params", "Invalid pet selection input"},
        {"selectPet", value(json{{"petId", ""}}), "invalid_params", "Invalid pet selection input"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + " " + tree(row.param).dump());
        MutationHost fresh;
        fresh.build(true, {.deviceState = false});
        const auto reply = fresh.handle(row.method, {row.param});
        EXPECT_EQ(tree(reply.reply)["error"], (json{{"code", row.code}, {"message", row.message}}));
        // The failure comes before the library read, so a change that was not stored is not
        // answered with a library either.
        EXPECT_TRUE(fresh.libraryRequestIds.empty());
        EXPECT_TRUE(fresh.data.outboxOperations().empty());
    }
    // The removal itself ran before; its answer needs no store.
    MutationHost fresh;
    fresh.build(true, {.deviceState = false});
    // Calls the local handler directly instead of going through the dispatcher, so only the answer
    // to the removal is tested.
    auto answering = fresh.h.host->handlers().localMutations->handleLocalMutation(
        bridgeRequest("removeLocalPetCache", {JSONValue("p1")}, "r1"));
    // Runs the task on the harness's executor. The result is optional and must be checked before
    // it is dereferenced below.
    const auto answered = plovtern::testing::runToCompletion(*fresh.h.executor, std::move(answering));
    ASSERT_TRUE(answered.has_value());
    const auto& removal = *answered;
    EXPECT_EQ(tree(removal.reply)["ok"], true);
    EXPECT_TRUE(tree(removal.reply)["result"].is_null());
    // The only change in these tests that also announces "download.changed"; the order of the four
    // names is checked as well.
    EXPECT_EQ(eventNames(removal),
              (std::vector<std::string>{"shell.changed", "petLibrary.changed", "download.changed", "runtime.changed"}));
}

TEST(DesktopBridgeLocalMutations, OtherMethodsAreLeftToTheCloudAndChangeNothing) {
    MutationHost fresh;
    fresh.build(true);
    const auto before = fresh.data.deviceState->snapshot();
    // The fake cloud answers this method with its pet library, as it does any method but the
    // manifest read. The test therefore checks only that the call succeeded and went out once, not
    // what it returned.
    const auto reply = fresh.handle("getRuntimeStatus", {});
    EXPECT_EQ(tree(reply.reply)["ok"], true);
    EXPECT_EQ(fresh.h.invoker->calls.size(), 1u);
    EXPECT_EQ(fresh.data.deviceState->snapshot(), before);
    EXPECT_TRUE(fresh.data.outboxOperations().empty());
}

}  // namespace
