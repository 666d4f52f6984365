// Removing a pet's local copy through the dispatcher, with the real built-in pet provider, action version
// cache, device state and sync stores in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "BridgeHostTesting.hpp"
#include "BridgeLocalDataTesting.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "platform/FileSystem.hpp"
#include "support/CapturedLog.hpp"

namespace plovtern::testing {
namespace {

using nlohmann::json;

JSONValue value(const json& tree) { return *JSONValue::fromAny(tree); }
json tree(const JSONValue& value) { return value.foundationValue(); }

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
        h.services.commands.onDesktopStateChanged = [count = refreshes] { ++*count; };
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

}  // namespace
}  // namespace plovtern::testing
