// The bridge host's outbox operations and the applied version written into the local cache, over the real sync
// and device state stores and cache files in a temporary folder, and a real auth session store whose cloud is the
// fake service on 127.0.0.1 (never called here: the session test is answered from what the store remembers).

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
#include <vector>

#include "BridgeHostTesting.hpp"
#include "BridgeJSONTesting.hpp"
#include "BridgeLocalDataTesting.hpp"
#include "BridgeSessionTesting.hpp"
#include "bridge/DesktopBridgeHost.hpp"
#include "bridge/DesktopBridgeLocalMutations.hpp"
#include "bridge/DesktopBridgeOutbox.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAuthSessionAPI.hpp"
#include "cloud/DesktopAuthSessionMetadataStoring.hpp"
#include "cloud/DesktopAuthSessionStore.hpp"
#include "cloud/DesktopCredentialStoring.hpp"
#include "cloud/DesktopHardwareIdentity.hpp"
#include "cloud/HardwareBoundFileDesktopCredentialStore.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/FileSystem.hpp"
#include "platform/HardwareIdentity.hpp"
#include "platform/UserDefaults.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using plovtern::testing::BridgeHostHarness;
using plovtern::testing::BridgeLocalData;
using plovtern::testing::failureOf;
using plovtern::testing::FakeCloudServer;
using plovtern::testing::TempDirectory;
using plovtern::testing::value;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Runs a host call to its end on the harness's executor while store work finishes on other threads. Gives up
// after a generous wait, so a call that never ends fails the test instead of hanging it.
template <class T>
T finish(BridgeHostHarness& h, async::Task<T> task) {
    // The task runs on the executor that the loop below pumps, so this thread drives the call
    // itself and must not block waiting for the handle.
    auto handle = async::spawn(*h.executor, std::move(task));
    // The deadline is fixed once, before the loop, so it covers the whole call and not each pass.
    // A steady clock keeps it unaffected by changes to the wall clock.
    const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(30);
    while (true) {
        h.executor->runUntilIdle();
        // A failure of the host call has to come out of here, since callers wrap this function in
        // EXPECT_ANY_THROW or failureOf. The same line serves tasks of void, because returning a
        // void expression is allowed in a template.
        if (handle.isDone()) return handle.result();
        // Looked at after isDone, so a call that ends in the last pass still returns its result
        // instead of being reported as stuck.
        if (std::chrono::steady_clock::now() > deadline) throw std::logic_error("the call did not finish");
        // Store work goes on in other threads and the executor can be idle meanwhile; the short
        // sleep gives them time without spinning a core.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// What a test expects of one queued operation; the pet is the row's pet, the merge rule always the same.
struct ExpectedOperation {
    std::string type;
    // Compared as a JSON value, so the order of the keys written in a row does not matter, while a
    // null member and a missing member differ.
    json payload;
    std::string scopeKey;
    // Empty for a change to the pet as a whole. It is compared as an optional, so an action id of
    // empty text would not match it.
    std::optional<std::string> actionId;
    // Compared as a vector, so the order counts: a profile change of personality and displayName
    // is expected as displayName, personality.
    std::vector<std::string> fieldPath;
};

// The operations waiting in the outbox, in order. Claims them, so it is the last look of a test.
std::vector<DesktopOutboxOperationRecord> queued(const BridgeLocalData& data) {
    std::vector<DesktopOutboxOperationRecord> operations;
    // Just the operation is moved out of each claim; the rest of the claim is dropped with the
    // returned list, as the tests look at the operation record alone.
    for (auto& claim : data.sync->claimPendingOutboxOperations(100)) operations.push_back(std::move(claim.operation));
    return operations;
}

// Compares position by position, so the order in the outbox is part of what a test expects. The
// pet id is checked twice, on the operation and inside its scope, as the record holds it in both
// places.
void expectOperations(const std::vector<DesktopOutboxOperationRecord>& operations, const std::string& petId,
                      const std::vector<ExpectedOperation>& expected) {
    // A fatal check, because the loop indexes both lists by the expected size. It returns from
    // this function only; the calling test goes on with its next row.
    ASSERT_EQ(operations.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Names the operation type in a failure message, which tells the two operations of one
        // config change apart.
        SCOPED_TRACE(expected[i].type);
        const auto& operation = operations[i];
        EXPECT_EQ(operation.operationType, expected[i].type);
        EXPECT_EQ(operation.petId, petId);
        EXPECT_EQ(operation.payload.foundationValue(), expected[i].payload);
        EXPECT_EQ(operation.scope.scopeKey, expected[i].scopeKey);
        EXPECT_EQ(operation.scope.petId, petId);
        EXPECT_EQ(operation.scope.actionId, expected[i].actionId);
        EXPECT_EQ(operation.scope.fieldPath, expected[i].fieldPath);
        EXPECT_EQ(operation.mergePolicy, "replace_by_scope");
        // Every operation these tests queue is expected to carry no base version, not a zero.
        EXPECT_EQ(operation.baseSyncVersion, std::nullopt);
    }
}

// Builds a config change as the handler takes it: the two parts apart, and values holding the
// members of both. Both arguments must be JSON objects, with json::object() for an empty part,
// because the result of object() is dereferenced directly.
PetConfigPatch patch(const json& profile, const json& display) {
    PetConfigPatch result;
    result.profile = *value(profile).object();
    result.display = *value(display).object();
    // The profile goes in first and emplace never overwrites, so a key present in both parts would
    // keep its profile value in values.
    for (const auto& [key, entry] : result.profile) result.values.emplace(key, entry);
    for (const auto& [key, entry] : result.display) result.values.emplace(key, entry);
    return result;
}

using HostCall = std::function<async::Task<void>(DesktopBridgeHost&)>;

// Returns the call instead of making it, so a table row can hold it and run it later on a host
// made for that row. The arguments are captured by value, since the row outlives them.
HostCall pinned(std::string petId, bool on) {
    return [petId, on](DesktopBridgeHost& host) { return host.handlers().outbox->enqueuePetPinnedOutbox(petId, on); };
}
// A single call that can queue up to two operations, one for the profile part and one for the
// display part, as the rows of the first test show.
HostCall config(std::string petId, PetConfigPatch change) {
    return [petId, change](DesktopBridgeHost& host) {
        return host.handlers().outbox->enqueuePetConfigOutbox(petId, change);
    };
}
HostCall runtimePreference(std::string petId, std::string actionId, bool enabled) {
    // The input is built inside the closure, and the row keeps the closure until call() has run
    // the task to its end, so the input outlives the task.
    return [input = ActionRuntimePreferenceBridgeInput{petId, actionId, enabled}](DesktopBridgeHost& host) {
        return host.handlers().outbox->enqueueActionRuntimePreferenceOutbox(input);
    };
}
HostCall applyVersion(std::string petId, std::string actionId, std::string versionId) {
    // Takes the same binding type as persistLocalActionBinding in the later tests, but here it
    // goes to the outbox handler and touches no manifest.
    return [binding = ActionVersionBridgeBinding{petId, actionId, versionId}](DesktopBridgeHost& host) {
        return host.handlers().outbox->enqueueApplyActionVersionOutbox(binding);
    };
}

// One host over local data of its own. Making a new one gives a test an empty outbox and a fresh
// folder, so rows cannot see each other's operations.
struct OutboxHost {
    BridgeHostHarness h;
    BridgeLocalData data;

    // By default the local services are attached; passing .sync = false leaves the sync store out,
    // which is how a test gets a host without an outbox.
    explicit OutboxHost(BridgeLocalData::Services with = {}) {
        // attach must come before build: the services are placed in the harness first, and the
        // host is then made from what the harness holds.
        data.attach(h, with);
        h.build();
    }
    // Waits for the call to end and lets its failure through, so calls made one after another
    // reach the outbox in that order.
    void call(const HostCall& hostCall) { finish(h, hostCall(*h.host)); }
};

// Pins down how a change becomes operations. A config change is split by part, profile before
// display: a null birthday with opacity 0.5 and alwaysOnTop false gives one operation with scope
// key pet.p1.profile and one with pet.p1.display, whose field path lists alwaysOnTop before
// opacity. A change with nothing in either part queues nothing.
TEST(DesktopBridgeOutbox, EachChangeQueuesItsOperationWithItsScopeAndPayload) {
    struct Row {
        std::string name;
        // Run in order on one host, so a row can show what a later call does to an operation
        // queued by an earlier one.
        std::vector<HostCall> calls;
        std::vector<ExpectedOperation> expected;
    };
    // In the last row five calls leave three operations. Pinned true, wave true and jump true are
    // queued; pinned false then removes the first and goes to the end, and wave false does the
    // same to the second. What stays is jump true, pinned false, wave false: a replacement takes a
    // new place in the queue and does not inherit the old one.
    const std::vector<Row> rows = {
        {"pinned",
         {pinned("p1", true)},
         {{"set_pet_pinned", {{"pinned", true}}, "pet.p1.pinned", std::nullopt, {"pinned"}}}},
        {"unpinned",
         {pinned("p1", false)},
         {{"set_pet_pinned", {{"pinned", false}}, "pet.p1.pinned", std::nullopt, {"pinned"}}}},
        {"config: scale only",
         {config("p1", patch(json::object(), {{"scale", 1.5}}))},
         {{"update_pet_display", {{"scale", 1.5}}, "pet.p1.display", std::nullopt, {"scale"}}}},
        {"config: personality and display name",
         {config("p1", patch({{"personality", "calm"}, {"displayName", "Quarne"}}, json::object()))},
         {{"update_pet_profile",
           {{"displayName", "Quarne"}, {"personality", "calm"}},
           "pet.p1.profile",
           std::nullopt,
           {"displayName", "personality"}}}},
        {"config: both parts, profile first, a null birthday kept",
         {config("p1", patch({{"birthday", nullptr}}, {{"opacity", 0.5}, {"alwaysOnTop", false}}))},
         {{"update_pet_profile", {{"birthday", nullptr}}, "pet.p1.profile", std::nullopt, {"birthday"}},
          {"update_pet_display",
           {{"alwaysOnTop", false}, {"opacity", 0.5}},
           "pet.p1.display",
           std::nullopt,
           {"alwaysOnTop", "opacity"}}}},
        {"config: nothing in either part", {config("p1", PetConfigPatch{})}, {}},
        {"runtime preference",
         {runtimePreference("p1", "wave", false)},
         {{"set_action_runtime_preference",
           {{"actionId", "wave"}, {"enabled", false}},
           "pet.p1.action.wave.runtimePreference",
           "wave",
           {"actions", "wave", "runtimeEnabled"}}}},
        {"applied version",
         {applyVersion("p1", "wave", "av_2")},
         {{"apply_action_version",
           {{"actionId", "wave"}, {"actionVersionId", "av_2"}},
           "pet.p1.action.wave.currentVersion",
           "wave",
           {"actions", "wave", "currentActionVersionId"}}}},
        // The older unsent value of a field is dropped; other fields and actions stay.
        {"later changes of a field replace the earlier ones",
         {pinned("p1", true), runtimePreference("p1", "wave", true), runtimePreference("p1", "jump", true),
          pinned("p1", false), runtimePreference("p1", "wave", false)},
         {{"set_action_runtime_preference",
           {{"actionId", "jump"}, {"enabled", true}},
           "pet.p1.action.jump.runtimePreference",
           "jump",
           {"actions", "jump", "runtimeEnabled"}},
          {"set_pet_pinned", {{"pinned", false}}, "pet.p1.pinned", std::nullopt, {"pinned"}},
          {"set_action_runtime_preference",
           {{"actionId", "wave"}, {"enabled", false}},
           "pet.p1.action.wave.runtimePreference",
           "wave",
           {"actions", "wave", "runtimeEnabled"}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A host for each row, because an operation left by the row before would be replaced by or
        // counted with the new ones.
        OutboxHost host;
        for (const auto& hostCall : row.calls) host.call(hostCall);
        expectOperations(queued(host.data), "p1", row.expected);
    }
}

// Without a sync store the handlers still exist and end normally; they just have nowhere to queue.
// A caller therefore need not ask first whether an outbox is there.
TEST(DesktopBridgeOutbox, WithoutASyncStoreEveryChangeStaysOnTheDevice) {
    OutboxHost host({.sync = false});
    // The config change fills both parts, so both of its operations have to cope with the missing
    // store.
    for (const auto& hostCall : {pinned("p1", true), config("p1", patch({{"personality", "calm"}}, {{"scale", 1.0}})),
                                 runtimePreference("p1", "wave", true), applyVersion("p1", "wave", "av_2")}) {
        EXPECT_NO_THROW(host.call(hostCall));
    }
    EXPECT_TRUE(host.data.outboxOperations().empty());
    // The empty list alone could also come from a store that saved an empty outbox; the missing
    // file shows that nothing was written to disk.
    EXPECT_FALSE(fs::exists(host.data.folder / "desktop-local-sync.v1.json"));
}

// A change whose operation cannot be saved must be reported as failed to whoever made it, since
// otherwise it would be lost without notice.
TEST(DesktopBridgeOutbox, AFailingSaveFailsTheChangeAndLeavesNoTemporaryFile) {
    OutboxHost host;
    // A folder where the sync file belongs: the store cannot put its new file in place.
    fs::create_directories(host.data.folder / "desktop-local-sync.v1.json" / "occupied");
    // The four calls share one host on purpose: a failed save must not leave the store in a state
    // where the next change appears to succeed.
    for (const auto& hostCall : {pinned("p1", true), config("p1", patch(json::object(), {{"scale", 1.0}})),
                                 runtimePreference("p1", "wave", true), applyVersion("p1", "wave", "av_2")}) {
        EXPECT_ANY_THROW(host.call(hostCall));
    }
    // Walks every folder below the data folder, the blocking one included, and looks for .tmp
    // anywhere in a name, so a suffix added after it is found as well.
    for (const auto& entry : fs::recursive_directory_iterator(host.data.folder.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

// The dot separates the parts of a scope key, so a dot inside an id is written %2E and a percent
// sign %25. Without this, pet a.action.b with action c and pet a with action b.action.c would both
// read pet.a.action.b.action.c.runtimePreference. Escaping the percent sign keeps pet a.b, written
// a%2Eb, apart from a pet really called a%2Eb, written a%252Eb.
TEST(DesktopBridgeOutbox, ScopeKeysKeepPlainIdsAndTellDottedIdsApart) {
    struct Row {
        std::string petId;
        // Decides which function is tested: with an action the key comes from petActionScopeKey,
        // without one from petScopeKey.
        std::optional<std::string> actionId;
        std::string field;
        std::string key;
    };
    const std::vector<Row> rows = {
        {"pet_cloud_quarne", std::nullopt, "pinned", "pet.pet_cloud_quarne.pinned"},
        {"p-1_x", std::nullopt, "profile", "pet.p-1_x.profile"},
        {"p1", "idle_breathe", "runtimePreference", "pet.p1.action.idle_breathe.runtimePreference"},
        {"p1", "idle_breathe", "currentVersion", "pet.p1.action.idle_breathe.currentVersion"},
        {"a.action.b", "c", "runtimePreference", "pet.a%2Eaction%2Eb.action.c.runtimePreference"},
        {"a", "b.action.c", "runtimePreference", "pet.a.action.b%2Eaction%2Ec.runtimePreference"},
        {"a.b", std::nullopt, "pinned", "pet.a%2Eb.pinned"},
        {"a%2Eb", std::nullopt, "pinned", "pet.a%252Eb.pinned"},
        {"50%", std::nullopt, "display", "pet.50%25.display"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.petId + " " + row.actionId.value_or("-"));
        const std::string key = row.actionId
                                    ? DesktopBridgeOutbox::petActionScopeKey(row.petId, *row.actionId, row.field)
                                    : DesktopBridgeOutbox::petScopeKey(row.petId, row.field);
        EXPECT_EQ(key, row.key);
    }

    // Pets and actions whose dotted keys would read alike keep their own operations in the outbox.
    OutboxHost host;
    // All four calls go to one host. Had two keys been equal, the later change would have replaced
    // the earlier and fewer than four operations would be left.
    host.call(runtimePreference("a.action.b", "c", true));
    host.call(runtimePreference("a", "b.action.c", false));
    host.call(pinned("a.b", true));
    host.call(pinned("a%2Eb", false));
    const auto operations = queued(host.data);
    // Fatal, because the lines below index the list up to 3.
    ASSERT_EQ(operations.size(), 4u);
    EXPECT_EQ(operations[0].petId, "a.action.b");
    EXPECT_EQ(operations[1].petId, "a");
    // The payload and the pet id carry the ids as given; the escaped form belongs to the scope key
    // alone.
    EXPECT_EQ(operations[1].payload.foundationValue(), (json{{"actionId", "b.action.c"}, {"enabled", false}}));
    EXPECT_EQ(operations[2].petId, "a.b");
    EXPECT_EQ(operations[3].petId, "a%2Eb");
}

// A real auth session store over the fake service, built from what its user defaults hold, as at start-up.
class DesktopBridgeOutboxSessionTest : public ::testing::Test {
protected:
    // Puts a machine-id file in the test's own folder before any store is made, and opens one user
    // defaults file. The test writes through metadata and the stores read through the same object,
    // which is how a remembered session is set up without signing in.
    void SetUp() override {
        fs::create_directories(folder / "machine" / "etc");
        writeAtomically(folder / "machine" / "etc" / "machine-id", "4f1c2b9e8d7a41c6b3e2f1a0c9d8e7f6\n");
        defaults = std::make_shared<UserDefaults>(folder / "defaults.json");
        metadata = std::make_shared<UserDefaultsDesktopAuthSessionMetadataStore>(defaults);
    }

    // Each call makes a new store over the same folder and metadata, so a second call stands for a
    // restart. The store gets the harness's executor, so its tasks make progress when finish pumps
    // that same harness.
    std::shared_ptr<DesktopAuthSessionStore> makeStore(BridgeHostHarness& h) {
        return plovtern::testing::makeBridgeAuthSessionStore(server.baseURL(), folder.path(), metadata, h.executor);
    }

    // The prefix of the metadata keys; the tests append .session and .signedOut to it. The scope
    // has to be the one the stores are made with, or they would not find what a test has written.
    static std::string service() { return std::string(desktopCredentialService(DesktopPersistenceScope::development)); }

    FakeCloudServer server;
    TempDirectory folder;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<UserDefaultsDesktopAuthSessionMetadataStore> metadata;
};

// The answer is yes only if three things hold: the host has a session store, the metadata
// remembers a device session or a refresh token's expiry, and the signed-out flag is not set. The
// last row shows that the flag wins over a remembered session.
TEST_F(DesktopBridgeOutboxSessionTest, ChangesGoToTheCloudOnlyWhileASessionIsKnownAndTheUserHasNotSignedOut) {
    // Remembers an expiry and no device session; withDevice below is the reverse. Either one alone
    // is enough for a session to count as known.
    DesktopAuthSessionStore::PersistedSession refreshOnly;
    refreshOnly.refreshTokenExpiresAt = "2027-01-15T12:00:00Z";
    DesktopAuthSessionStore::PersistedSession withDevice;
    withDevice.session = DesktopAuthDeviceSession{
        "u-1", "s-1", "d-1", "mac_x", "macos", "1.4.2", std::nullopt, std::nullopt, "2027-01-15T12:00:00Z"};
    struct Row {
        std::string name;
        bool withStore;
        // None leaves the key absent, as on a first start.
        std::optional<DesktopAuthSessionStore::PersistedSession> stored;
        bool signedOut;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"no session store", false, std::nullopt, false, false},
        {"nothing remembered", true, std::nullopt, false, false},
        {"a refresh token's expiry", true, refreshOnly, false, true},
        {"a device session", true, withDevice, false, true},
        {"a session, but signed out", true, refreshOnly, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share the fixture's metadata, so both keys are cleared first; otherwise a
        // session written for one row would still be there for the next.
        metadata->remove(service() + ".session");
        metadata->remove(service() + ".signedOut");
        if (row.stored)
            metadata->setData(service() + ".session", DesktopAuthSessionStore::encodePersistedSession(*row.stored));
        // The flag is stored as the text true, not as a boolean.
        if (row.signedOut) metadata->setString(service() + ".signedOut", "true");
        BridgeHostHarness h;
        // Made only now, after the metadata has been written, because the store takes up what it
        // finds there when it is made.
        if (row.withStore) h.services.authSessionStore = makeStore(h);
        h.build();
        EXPECT_EQ(finish(h, h.host->handlers().outbox->shouldEnqueueCloudOutbox()), row.expected);
    }
}

// Follows one sign-out through a running host and a restarted one, then shows that marking a pet
// as installed queues its operations even so. That handler does not depend on the answer of
// shouldEnqueueCloudOutbox.
TEST_F(DesktopBridgeOutboxSessionTest, SigningOutStopsTheBridgeChangesButNotTheInstallMark) {
    DesktopAuthSessionStore::PersistedSession remembered;
    remembered.refreshTokenExpiresAt = "2027-01-15T12:00:00Z";
    metadata->setData(service() + ".session", DesktopAuthSessionStore::encodePersistedSession(remembered));
    BridgeHostHarness h;
    BridgeLocalData data;
    data.attach(h, {});
    // Kept in a local as well, because the test must clear the very store the host asks.
    const auto store = makeStore(h);
    h.services.authSessionStore = store;
    h.build();
    // Establishes a yes first, so that the no below can only come from signing out.
    ASSERT_TRUE(finish(h, h.host->handlers().outbox->shouldEnqueueCloudOutbox()));

    finish(h, store->clear());
    EXPECT_FALSE(finish(h, h.host->handlers().outbox->shouldEnqueueCloudOutbox()));
    // A store made afresh reads the signed-out flag.
    BridgeHostHarness later;
    later.services.authSessionStore = makeStore(later);
    later.build();
    EXPECT_FALSE(finish(later, later.host->handlers().outbox->shouldEnqueueCloudOutbox()));

    // Queues two operations after the sign-out, the selection first and then the list of active
    // pets; the comparison below fixes that order too.
    finish(h, h.host->handlers().outbox->markPetInstalledLocally("pet_cloud_quarne"));
    EXPECT_EQ(data.outboxOperations(),
              (std::vector<std::string>{R"(select_pet pet_cloud_quarne {"selectedPetId":"pet_cloud_quarne"})",
                                        R"(set_active_pets pet_cloud_quarne {"activePetIds":["pet_cloud_quarne"]})"}));
}

// ---- the applied version in the install manifest and the runtime package

const std::string pet = "p1";

// A pet whose "idle" action has the versions v1 and v2 on disk and a broken "vbad", with "walk_left" drawn as
// its mirror, and a manifest member of its own that must survive every rewrite; and a host over its cache.
struct BindingPet {
    BridgeHostHarness h;
    BridgeLocalData data;

    // Attaches the services but leaves build() to the test, so a test can change the policy or
    // remove a service before the host is made. Calling persist without build() first would find
    // no host.
    BindingPet() {
        writeVersion("idle", "v1");
        writeVersion("idle", "v2");
        // The folder and its manifest exist but the manifest is an empty object, so binding this
        // version gets as far as reading it and fails there.
        plovtern::testing::writeFile(data.cache.paths.versionDirectory(pet, "idle", "vbad") / "manifest.json", "{}");
        // walk_left has no entry in currentBindings; it names idle as its source and so follows
        // whatever version idle is bound to.
        writeManifest(json{{"schemaVersion", 1},
                           {"note", "kept"},
                           {"currentBindings", {{"idle", "v1"}}},
                           {"requiredActions",
                            {{"idle", {{"assetKind", "action_version_zip"}, {"actionVersionId", "v1"}}},
                             {"walk_left",
                              {{"assetKind", "derived_transform"},
                               {"sourceActionId", "idle"},
                               {"transform", "mirror_horizontal"}}}}}});
        data.attach(h, {});
    }

    // Writes a complete version. The 2 given to versionManifest goes with the two frame files
    // written below, so change them together.
    void writeVersion(const std::string& actionId, const std::string& versionId) const {
        const auto directory = data.cache.paths.versionDirectory(pet, actionId, versionId);
        plovtern::testing::writeFile(directory / "manifest.json",
                                     plovtern::testing::versionManifest(actionId, versionId, 2).dump());
        plovtern::testing::writeFile(directory / "frames" / "frame_0001.webp", "frame1");
        plovtern::testing::writeFile(directory / "frames" / "frame_0002.webp", "frame2");
    }
    void writeManifest(const json& manifest) const { BridgeLocalData::put(manifestFile(), manifest.dump()); }
    fs::path manifestFile() const { return data.cache.paths.petDirectory(pet) / "install-manifest.json"; }
    fs::path packageFile() const { return data.cache.paths.petDirectory(pet) / "pet.json"; }
    // Parsed from disk at every call, so a test sees what was really saved and not something the
    // host still holds in memory.
    json manifest() const { return json::parse(readFile(manifestFile())); }

    // The runtime package's animations as "<action> <version> <source> <version directory>".
    std::vector<std::string> packageAnimations() const {
        // Reads the package through the store that reads installed packages, so a file that is
        // valid JSON but not a readable package fails here.
        const InstalledPetRuntimePackageStore store{.paths = data.cache.paths, .policyProvider = data.policy};
        std::vector<std::string> animations;
        for (const auto& [id, animation] : store.readPayload(pet).animations) {
            // A dash stands for an action with no source, so idle reads idle v2 - actions/idle/v2,
            // while the mirrored walk_left names idle and shares its directory.
            animations.push_back(id + " " + animation.actionVersionId + " " + animation.sourceActionId.value_or("-") +
                                 " " + animation.actionVersionDirectory);
        }
        return animations;
    }

    // Applies a version through the local mutations handler and waits for it to end. A failure
    // comes out as an exception, which the failure tests below rely on.
    void persist(const std::string& actionId, const std::string& versionId) {
        finish(h, h.host->handlers().localMutations->persistLocalActionBinding(
                      ActionVersionBridgeBinding{pet, actionId, versionId}));
    }

    void expectNoTemporaryFiles() const {
        for (const auto& entry : fs::recursive_directory_iterator(data.cache.paths.petDirectory(pet))) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
        }
    }
};

// The rows run one after another on the same pet, so each starts from the binding the last one
// left: v2, v2 again through the derived action, then back to v1. Applying to walk_left writes no
// entry for walk_left itself.
TEST(DesktopBridgeLocalActionBinding, TheAppliedVersionIsBoundAndPlayedFromTheRebuiltPackage) {
    struct Row {
        std::string actionId;
        std::string versionId;
        json bindings;
        std::vector<std::string> animations;
    };
    const std::vector<Row> rows = {
        {"idle", "v2", {{"idle", "v2"}}, {"idle v2 - actions/idle/v2", "walk_left v2 idle actions/idle/v2"}},
        // A derived action rebinds the action it is drawn from.
        {"walk_left", "v2", {{"idle", "v2"}}, {"idle v2 - actions/idle/v2", "walk_left v2 idle actions/idle/v2"}},
        {"idle", "v1", {{"idle", "v1"}}, {"idle v1 - actions/idle/v1", "walk_left v1 idle actions/idle/v1"}},
    };
    BindingPet p;
    p.h.build();
    // Taken before the first change. Each row expects this manifest with currentBindings replaced
    // and nothing else, so the note is kept and requiredActions still names v1 for idle even while
    // v2 is bound.
    const json original = p.manifest();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.actionId + " " + row.versionId);
        p.persist(row.actionId, row.versionId);
        json expected = original;
        expected["currentBindings"] = row.bindings;
        EXPECT_EQ(p.manifest(), expected);
        EXPECT_EQ(p.packageAnimations(), row.animations);
        p.expectNoTemporaryFiles();
    }

    // The version already bound: the same manifest and the same package, but for the time it was made.
    const std::string manifestBytes = readFile(p.manifestFile());
    // The last row left idle at v1, so the call below applies the version that is already bound.
    json package = json::parse(readFile(p.packageFile()));
    p.persist("idle", "v1");
    // Compared byte for byte, which is stricter than equal JSON: the layout and the order of the
    // members must not change either.
    EXPECT_EQ(readFile(p.manifestFile()), manifestBytes);
    json rewritten = json::parse(readFile(p.packageFile()));
    package.erase("generatedAt");
    // Dropped from both sides, as the second package is made later than the first and may carry
    // another time.
    rewritten.erase("generatedAt");
    EXPECT_EQ(rewritten, package);
}

TEST(DesktopBridgeLocalActionBinding, TheBindingGoesUnderTheMemberManifestsAreReadFrom) {
    // A live policy naming another member: readers take the built-in policy's name, so the binding goes there.
    BindingPet p;
    // Changed before build(), so the host is made with the policy that names the other member.
    p.h.services.desktopPolicyProvider.policy.manifestCompatibility.installManifest.currentBindingsFieldName =
        "bindings";
    p.h.build();
    p.persist("idle", "v2");
    const json written = p.manifest();
    EXPECT_EQ(written.at("currentBindings"), (json{{"idle", "v2"}}));
    // Writing the binding under both names would satisfy the check above, so the absence of the
    // other name is checked too.
    EXPECT_FALSE(written.contains("bindings"));
    EXPECT_EQ(p.packageAnimations(),
              (std::vector<std::string>{"idle v2 - actions/idle/v2", "walk_left v2 idle actions/idle/v2"}));
}

// Each row breaks one thing and then compares both files with their earlier contents. The order
// this protects is: check the cache and the manifest, build the index, and only then write.
TEST(DesktopBridgeLocalActionBinding, AFailureBeforeTheWritesLeavesTheManifestAndThePackageAsTheyWere) {
    struct Row {
        std::string name;
        // Run after a first successful persist, so there is a real package whose survival can be
        // checked.
        std::function<void(BindingPet&)> arrange;
        std::string versionId;
        std::optional<std::string> code;  // none: whatever the broken version's files fail with
    };
    const std::vector<Row> rows = {
        {"no action version cache", [](BindingPet& p) { p.h.services.actionVersionCache.reset(); }, "v2",
         "cache_unavailable"},
        {"no install manifest", [](BindingPet& p) { fs::remove(p.manifestFile()); }, "v2", "cache_manifest_missing"},
        {"no bindings member",
         [](BindingPet& p) {
             p.writeManifest({{"requiredActions", json::object()}});
         },
         "v2", "install_manifest_invalid"},
        {"a bindings member that is no object",
         [](BindingPet& p) {
             p.writeManifest({{"currentBindings", "idle"}});
         },
         "v2", "install_manifest_invalid"},
        // The index is built before anything is written: the old manifest keeps its old package.
        {"an index that cannot be built", [](BindingPet&) {}, "vbad", std::nullopt},
    };
    // A new pet for each row, since the rows remove or overwrite files.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BindingPet p;
        p.h.build();
        p.persist("idle", "v1");  // the package of the bound version, as the install left it
        row.arrange(p);
        // Built a second time because a service removed by arrange is only missing from a host
        // made afterwards.
        p.h.build();
        // One row has deleted the manifest. There this holds nothing, and the comparison below
        // then requires that the failed call did not create one.
        const auto manifestBefore = readFileIfExists(p.manifestFile());
        const std::string packageBefore = readFile(p.packageFile());

        if (row.code) {
            // A row with a code must fail with a DesktopBridgeFailure; the broken version may fail
            // with any exception, so it gets the looser check.
            const DesktopBridgeFailure failure = failureOf([&] { p.persist("idle", row.versionId); });
            EXPECT_EQ(failure.code, *row.code);
        } else {
            EXPECT_ANY_THROW(p.persist("idle", row.versionId));
        }
        EXPECT_EQ(readFileIfExists(p.manifestFile()), manifestBefore);
        EXPECT_EQ(readFile(p.packageFile()), packageBefore);
        p.expectNoTemporaryFiles();
    }
}

// Shows the state when the second of the two writes fails: the call reports the failure, but the
// manifest already names v2. Whoever changes the order of the writes changes this result.
TEST(DesktopBridgeLocalActionBinding, APackageThatCannotBeWrittenFailsAndLeavesNoTemporaryFile) {
    BindingPet p;
    p.h.build();
    // A folder where the package belongs: the new file cannot be put in place.
    fs::create_directories(p.packageFile() / "occupied");
    EXPECT_ANY_THROW(p.persist("idle", "v2"));
    // The obstacle must still be a folder: the failed write may not clear it away to make room.
    EXPECT_TRUE(fs::is_directory(p.packageFile()));
    // The manifest went first and stays written.
    EXPECT_EQ(p.manifest().at("currentBindings"), (json{{"idle", "v2"}}));
    p.expectNoTemporaryFiles();
}

}  // namespace
