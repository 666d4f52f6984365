// Removing a pet's local copy through the dispatcher, with the real built-in pet provider, action version
// cache, device state and sync stores in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BridgeHostTesting.hpp"
#include "BridgeJSONTesting.hpp"
#include "BridgeLocalDataTesting.hpp"
#include "director_install/DirectorPackInstallStateStore.hpp"
#include "director_install/DirectorPackInstallFixture.hpp"
#include "director_install/InstalledDirectorPackLayout.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "platform/FileSystem.hpp"
#include "support/CapturedLog.hpp"

namespace plovtern::testing {
namespace {

using nlohmann::json;

// A host over the pet's local data, with the built-in pets "o1" and "bad id" (an id no cache can hold) and
// the cloud pets "p1" and "p2", all installed and active, "p1" selected.
struct RemovalHost {
    BridgeHostHarness h;
    BridgeLocalData data;
    std::shared_ptr<int> refreshes = std::make_shared<int>(0);

    explicit RemovalHost(BridgeLocalData::Services with = {}, bool withProvider = true) {
        data.attach(h, with);
        if (withProvider) {
            const auto resources = data.folder / "resources";
            const json index = {{"schemaVersion", 1},
                                {"pets",
                                 {{{"petId", "o1"},
                                   {"displayName", "Official"},
                                   {"resourcePath", "o1"},
                                   {"bundleVersion", 1},
                                   {"sortOrder", 1}},
                                  {{"petId", "bad id"},
                                   {"displayName", "Broken"},
                                   {"resourcePath", "broken"},
                                   {"bundleVersion", 1},
                                   {"sortOrder", 2}}}}};
            BridgeLocalData::put(resources / BundledOfficialPetProvider::indexFileName, index.dump());
            h.services.bundledOfficialPetProvider = std::make_shared<BundledOfficialPetProvider>(
                resources, data.cache, data.policy, DesktopPersistenceScope::production);
        }
        h.commands().onRefreshDesktopState = [count = refreshes] { ++*count; };
        h.build();
        for (const std::string petId : {"o1", "p2", "p1"}) {
            data.writeCachedPet(petId);
            data.rememberPreview(petId);
        }
        for (const std::string petId : {"o1", "bad id", "p2", "p1"}) {
            data.deviceState->setLocalAvailability(petId, "installed");
            data.deviceState->setPetActive(petId, true);
        }
    }

    DesktopBridgeReply remove(std::vector<JSONValue> params) {
        auto reply = h.handleAcrossThreads(bridgeRequest("removeLocalPetCache", std::move(params)));
        h.executor->runUntilIdle();  // the preview injector's queue
        return reply;
    }

    std::vector<std::string> activePets() const {
        return data.deviceState->snapshot().activePetIds.value_or(std::vector<std::string>{});
    }
    std::optional<std::string> availability(const std::string& petId) const {
        const auto state = data.deviceState->snapshot();
        const auto found = state.localAvailabilityByPetId.find(petId);
        if (found == state.localAvailabilityByPetId.end()) return std::nullopt;
        return found->second;
    }
};

TEST(DesktopBridgeLocalRemoval, ABuiltInPetIsForgottenWithoutAnOutboxOperation) {
    RemovalHost host;
    const auto reply = host.remove({value(json{{"petId", "o1"}})});

    ASSERT_EQ(tree(reply.reply)["ok"], true) << tree(reply.reply);
    // The device answers: nothing reaches the cloud, the reply is null with the removal's four events.
    EXPECT_TRUE(host.h.invoker->calls.empty());
    EXPECT_TRUE(tree(reply.reply)["result"].is_null());
    std::vector<std::string> events;
    for (const auto& event : reply.events) events.push_back(event.name);
    EXPECT_EQ(events, (std::vector<std::string>{"shell.changed", "petLibrary.changed", "download.changed",
                                                "runtime.changed"}));
    EXPECT_FALSE(host.data.hasCachedPet("o1"));
    EXPECT_FALSE(host.availability("o1"));
    EXPECT_EQ(host.activePets(), (std::vector<std::string>{"p1", "p2", "bad id"}));
    EXPECT_TRUE(host.data.outboxOperations().empty());
    EXPECT_TRUE(host.data.director->removed->empty());  // a built-in pet has no director pack of its own
    EXPECT_FALSE(host.data.previewRemembered("o1"));
    EXPECT_TRUE(host.data.previewRemembered("p1"));
    EXPECT_TRUE(host.data.hasCachedPet("p1"));
    EXPECT_EQ(*host.refreshes, 1);
    // The provider no longer lists it.
    const auto visible = host.h.services.bundledOfficialPetProvider->visiblePetIds();
    EXPECT_EQ(visible, std::vector<std::string>{"bad id"});
}

TEST(DesktopBridgeLocalRemoval, ACloudPetStaysKnownAsCloudOnlyAndLeavesTheActivePets) {
    struct Case {
        std::string name;
        BridgeLocalData::Services with;
        bool withProvider;
        bool cacheRemoved;
        std::vector<std::string> packsRemoved;
    };
    const std::vector<Case> cases = {
        {"every service", {}, true, true, {"p1"}},
        {"no built-in pets", {}, false, true, {"p1"}},
        {"director packs only", {.cache = false}, true, false, {"p1"}},
        {"action version cache only", {.director = false}, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemovalHost host(c.with, c.withProvider);
        const auto reply = host.remove({JSONValue("p1")});

        ASSERT_EQ(tree(reply.reply)["ok"], true) << tree(reply.reply);
        EXPECT_EQ(host.data.hasCachedPet("p1"), !c.cacheRemoved);
        EXPECT_TRUE(host.data.hasCachedPet("p2"));
        EXPECT_EQ(*host.data.director->removed, c.packsRemoved);
        EXPECT_EQ(host.availability("p1"), "cloud_only");
        EXPECT_EQ(host.activePets(), (std::vector<std::string>{"p2", "bad id", "o1"}));
        // Known built-in pets never reach the cloud's active list.
        const std::string expectedActive =
            c.withProvider ? R"({"activePetIds":["p2"]})" : R"({"activePetIds":["p2","bad id","o1"]})";
        EXPECT_EQ(host.data.outboxOperations(), std::vector<std::string>{"set_active_pets p1 " + expectedActive});
        EXPECT_FALSE(host.data.previewRemembered("p1"));
        EXPECT_TRUE(host.data.previewRemembered("p2"));
        EXPECT_EQ(*host.refreshes, 1);
    }
}

// The device state is what says the pet is gone: without a store to record that, no file goes.
TEST(DesktopBridgeLocalRemoval, WithoutADeviceStateStoreNothingIsRemovedAndTheRequestFails) {
    for (const std::string petId : {"p1", "o1"}) {
        SCOPED_TRACE(petId);
        RemovalHost host({.deviceState = false});
        CapturedLog log;
        const auto reply = host.remove({JSONValue(petId)});

        EXPECT_EQ(tree(reply.reply)["error"],
                  (json{{"code", "app_unavailable"}, {"message", "Local device state store is unavailable"}}));
        EXPECT_TRUE(reply.events.empty());
        EXPECT_TRUE(host.data.hasCachedPet(petId));
        EXPECT_TRUE(host.data.director->removed->empty());
        EXPECT_TRUE(host.data.previewRemembered(petId));
        EXPECT_TRUE(host.data.outboxOperations().empty());
        EXPECT_EQ(*host.refreshes, 0);
        const auto visible = host.h.services.bundledOfficialPetProvider->visiblePetIds();
        EXPECT_EQ(visible, (std::vector<std::string>{"o1", "bad id"}));
    }
}

// A device state that cannot be saved fails the removal before any file goes: the pet's files, its director pack,
// the stored state and the outbox are all as they were, and removing again once the state can be saved works.
TEST(DesktopBridgeLocalRemoval, AStateThatCannotBeSavedLeavesThePetsFilesAndTheStateAsTheyWere) {
    for (const std::string petId : {"p1", "o1"}) {
        SCOPED_TRACE(petId);
        RemovalHost host;
        const auto stateFile = host.data.deviceState->fileURL();
        const std::string savedState = readFile(stateFile);
        const auto before = host.data.deviceState->snapshot();
        // A folder where the state file is: the store cannot put its new file in place, whoever runs the test.
        std::filesystem::remove(stateFile);
        std::filesystem::create_directories(stateFile / "occupied");
        CapturedLog log;
        const auto reply = host.remove({JSONValue(petId)});

        EXPECT_EQ(tree(reply.reply)["ok"], false) << tree(reply.reply);
        EXPECT_TRUE(reply.events.empty());
        EXPECT_TRUE(host.data.hasCachedPet(petId));
        EXPECT_TRUE(host.data.hasCachedVersion(petId, "v1"));
        EXPECT_TRUE(host.data.director->removed->empty());
        EXPECT_EQ(host.data.deviceState->snapshot(), before);
        EXPECT_TRUE(host.data.outboxOperations().empty());
        EXPECT_TRUE(host.data.previewRemembered(petId));
        EXPECT_EQ(*host.refreshes, 0);
        const auto visible = host.h.services.bundledOfficialPetProvider->visiblePetIds();
        EXPECT_EQ(visible, (std::vector<std::string>{"o1", "bad id"}));

        std::filesystem::remove_all(stateFile);
        BridgeLocalData::put(stateFile, savedState);
        const auto again = host.remove({JSONValue(petId)});
        ASSERT_EQ(tree(again.reply)["ok"], true) << tree(again.reply);
        EXPECT_FALSE(host.data.hasCachedPet(petId));
        EXPECT_NE(host.data.deviceState->snapshot(), before);
    }
}

TEST(DesktopBridgeLocalRemoval, RefusalsBeforeAnythingIsRemoved) {
    struct Case {
        std::string name;
        BridgeLocalData::Services with;
        std::vector<JSONValue> params;
        std::string code;
        std::string message;
    };
    const std::string invalid = "Invalid pet selection input";
    const std::string unavailable = "Local cache is unavailable";
    const std::vector<Case> cases = {
        {"no parameter", {}, {}, "invalid_params", invalid},
        {"empty id", {}, {JSONValue("")}, "invalid_params", invalid},
        {"empty id field", {}, {value(json{{"petId", ""}})}, "invalid_params", invalid},
        {"number", {}, {JSONValue(5.0)}, "invalid_params", invalid},
        {"neither cache, valid id",
         {.cache = false, .director = false},
         {JSONValue("p1")},
         "cache_unavailable",
         unavailable},
        {"neither cache, no parameter", {.cache = false, .director = false}, {}, "cache_unavailable", unavailable},
        // The provider lists the pet but no cache could hold the id: the id rule refuses it first.
        {"an id no cache can hold", {}, {JSONValue("bad id")}, "invalid_params", invalid},
        {"climbing", {}, {JSONValue("../../../../etc")}, "invalid_params", invalid},
        {"climbing in the object", {}, {value(json{{"petId", ".."}})}, "invalid_params", invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemovalHost host(c.with);
        const auto before = host.data.deviceState->snapshot();
        CapturedLog log;
        const auto reply = host.remove(c.params);

        EXPECT_EQ(tree(reply.reply)["error"], (json{{"code", c.code}, {"message", c.message}}));
        EXPECT_EQ(host.data.deviceState->snapshot(), before);
        EXPECT_TRUE(host.data.hasCachedPet("p1"));
        EXPECT_TRUE(host.data.hasCachedPet("o1"));
        EXPECT_TRUE(host.data.director->removed->empty());
        EXPECT_TRUE(host.data.outboxOperations().empty());
        EXPECT_EQ(*host.refreshes, 0);
    }
}

// The director pack root where the application keeps it, in the local cache root beside the pets' folders, with
// packs laid out as finished installs leave them, and a real installer over it.
struct InstalledDirectorPacks {
    DirectorPackCachePaths paths;
    directorinstall::SigningKey key;
    std::shared_ptr<DirectorPackInstallStateStore> store =
        std::make_shared<DirectorPackInstallStateStore>(paths.stateFileURL());
    std::shared_ptr<DirectorPackInstaller> installer = [this] {
        DirectorPackInstaller::Parts parts;
        parts.api = std::make_shared<directorinstall::OfflineDirectorPackAPI>();
        parts.paths = paths;
        parts.receiptReporter = std::make_shared<directorinstall::DiscardingReceiptReporter>();
        parts.signatureVerifier = directorinstall::sharedVerifierTrusting(key);
        parts.stateStore = store;
        return std::make_shared<DirectorPackInstaller>(std::move(parts));
    }();

    explicit InstalledDirectorPacks(const std::filesystem::path& localCacheRoot)
        : paths{localCacheRoot / "director-packs", DesktopPolicyProvider::fallback()} {}

    // The pet's record comes first, then its files, as an install does.
    directorinstall::InstalledPackFiles install(const std::string& petId) {
        directorinstall::PackRecipe recipe;
        recipe.petId = petId;
        const auto pack = directorinstall::buildPack(key, recipe);
        store->markDiscoveredNow(petId, pack.bindingPayload());
        auto files =
            directorinstall::writeInstalledPack(paths, petId, recipe.versionId, pack.manifestBytes, pack.objects);
        store->markInstalledNow(petId, pack.bindingPayload());
        return files;
    }
};

// Every file and folder below `root` with what each file holds.
std::map<std::string, std::string> treeBelow(const std::filesystem::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto name = entry.path().lexically_relative(root).string();
        entries[name] = entry.is_regular_file() ? readFile(entry.path()) : std::string("(folder)");
    }
    return entries;
}

// An id naming an entry a cache root keeps for itself is refused like any other bad id, before anything happens:
// removing "install-state.v1.json" or "objects" once took every pet's director pack with it. A real id removes
// that pet's folders and leaves the other pet's pack, its files and its record as they were.
TEST(DesktopBridgeLocalRemoval, RemovingOnePetReachesNothingButThatPetsFolders) {
    BridgeHostHarness h;
    BridgeLocalData data;
    data.attach(h, {.director = false});
    InstalledDirectorPacks packs(data.cacheRoot);
    h.services.directorPackInstaller = packs.installer;
    h.build();
    for (const std::string petId : {"p2", "p1"}) {
        data.writeCachedPet(petId);
        data.deviceState->setLocalAvailability(petId, "installed");
        data.deviceState->setPetActive(petId, true);
    }
    const auto other = packs.install("p2");
    const auto removed = packs.install("p1");
    BridgeLocalData::put(data.cacheRoot / "remote-images" / "preview.png", "image");
    const auto treeBefore = treeBelow(data.cacheRoot);
    const auto stateBefore = data.deviceState->snapshot();
    const auto recordsBefore = packs.store->snapshotNow().pets;
    ASSERT_EQ(recordsBefore.size(), 2u);

    for (const auto& petId : cacheRootEntryNames()) {
        for (const auto& params :
             {std::vector<JSONValue>{value(json{{"petId", petId}})}, std::vector<JSONValue>{JSONValue(petId)}}) {
            SCOPED_TRACE(petId);
            CapturedLog log;
            auto request = bridgeRequest("removeLocalPetCache", params);
            const auto reply = h.handleAcrossThreads(std::move(request));
            h.executor->runUntilIdle();

            EXPECT_EQ(tree(reply.reply)["error"],
                      (json{{"code", "invalid_params"}, {"message", "Invalid pet selection input"}}));
            EXPECT_TRUE(reply.events.empty());
            EXPECT_EQ(treeBelow(data.cacheRoot), treeBefore);
            EXPECT_EQ(data.deviceState->snapshot(), stateBefore);
            EXPECT_TRUE(data.outboxOperations().empty());
        }
    }

    const auto reply = h.handleAcrossThreads(bridgeRequest("removeLocalPetCache", {value(json{{"petId", "p1"}})}));
    h.executor->runUntilIdle();

    ASSERT_EQ(tree(reply.reply)["ok"], true) << tree(reply.reply);
    EXPECT_FALSE(data.hasCachedPet("p1"));
    EXPECT_FALSE(std::filesystem::exists(packs.paths.petDirectory("p1")));
    EXPECT_TRUE(data.hasCachedVersion("p2", "v1"));
    const auto pets = packs.store->snapshotNow().pets;
    ASSERT_EQ(pets.size(), 1u);
    EXPECT_EQ(pets[0], recordsBefore[recordsBefore[0].petId == "p2" ? 0 : 1]);
    // What may go: the removed pet's two folders, its record, and the shared files only its pack named.
    std::set<std::string> mayGo;
    const auto relative = [&](const std::filesystem::path& path) {
        return path.lexically_relative(data.cacheRoot).string();
    };
    for (const auto& [digest, file] : removed.objectFiles) {
        if (!other.objectFiles.contains(digest)) mayGo.insert(relative(file));
    }
    for (const auto& [action, directory] : removed.sharedActions) mayGo.insert(relative(directory));
    for (const auto& [action, directory] : other.sharedActions) mayGo.erase(relative(directory));
    for (const auto& [name, content] : treeBefore) {
        const bool ofRemovedPet =
            name == "p1" || name.starts_with("p1/") || name == "director-packs/p1" ||
            name.starts_with("director-packs/p1/") || name == relative(packs.paths.stateFileURL()) ||
            std::any_of(mayGo.begin(), mayGo.end(),
                        [&path = name](const std::string& gone) { return path == gone || path.starts_with(gone + "/"); });
        if (ofRemovedPet) continue;
        const auto path = data.cacheRoot / name;
        EXPECT_TRUE(std::filesystem::exists(path)) << name;
        if (std::filesystem::is_regular_file(path)) {
            EXPECT_EQ(readFile(path), content) << name;
        }
    }
    EXPECT_TRUE(std::filesystem::exists(other.manifestFile));
    for (const auto& [digest, file] : other.objectFiles) EXPECT_TRUE(std::filesystem::exists(file)) << digest;
    for (const auto& [action, directory] : other.sharedActions) EXPECT_TRUE(std::filesystem::exists(directory));
}

}  // namespace
}  // namespace plovtern::testing
