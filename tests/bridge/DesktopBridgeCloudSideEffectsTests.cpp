// The native work around cloud changes, called as the page calls it: through the dispatcher, the cloud's
// success played by the scripted invoker, with the pet's real local data in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "BridgeHostTesting.hpp"
#include "BridgeLocalDataTesting.hpp"
#include "support/CapturedLog.hpp"

namespace plovtern::testing {
namespace {

using nlohmann::json;

JSONValue value(const json& tree) { return *JSONValue::fromAny(tree); }
json tree(const JSONValue& value) { return value.foundationValue(); }

DesktopBridgeRequest cloudRequest(const std::string& method, const std::string& path) {
    return bridgeRequest("cloudRequest", {value(json{{"method", method}, {"path", path}})});
}

struct Refreshes {
    std::shared_ptr<int> count = std::make_shared<int>(0);
    void attach(BridgeHostHarness& h) const {
        h.services.commands.onDesktopStateChanged = [count = count] { ++*count; };
    }
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool queuedFor(const BridgeLocalData& data, const std::string& petId) {
    const auto operations = data.outboxOperations();
    return std::any_of(operations.begin(), operations.end(), [&](const std::string& operation) {
        return operation.find(" " + petId + " ") != std::string::npos;
    });
}

bool knownToDeviceState(const BridgeLocalData& data, const std::string& petId) {
    const auto state = data.deviceState->snapshot();
    return state.localAvailabilityByPetId.contains(petId) ||
           (state.activePetIds && contains(*state.activePetIds, petId));
}

// Cloud pets with everything local: cached files, device state, queued operations and previews.
void seedPets(BridgeLocalData& data, const std::vector<std::string>& petIds) {
    for (const auto& petId : petIds) {
        const bool cacheable = petId != "a b" && petId != "..";
        if (cacheable) data.writeCachedPet(petId);
        data.deviceState->setLocalAvailability(petId, "installed");
        data.deviceState->setPetActive(petId, true);
        data.queueOutboxOperation(petId);
        data.rememberPreview(petId);
    }
}

TEST(DesktopBridgeCloudSideEffects, ACloudPetDeletionRemovesExactlyThatPetsLocalData) {
    struct Case {
        std::string method;
        std::string path;
        bool withCache;
        std::optional<std::string> removedPetId;
        bool refreshes;
    };
    const std::vector<Case> cases = {
        {"DELETE", "/api/v1/desktop/pets/p1", true, "p1", true},
        {"delete", "/api/v1/desktop/pets/p1", true, "p1", true},
        {"DELETE", "/api/v1/desktop/pets/p1/actions/a1", true, std::nullopt, false},
        {"DELETE", "/api/v1/desktop/pets/", true, std::nullopt, false},
        {"PATCH", "/api/v1/desktop/pets/p1", true, std::nullopt, false},
        // The predicate does not decode: a malformed escape still refreshes, but names no pet to clean.
        {"DELETE", "/api/v1/desktop/pets/%zz", true, std::nullopt, true},
        // Decoded ids that no cache can hold, on a host without an action version cache.
        {"DELETE", "/api/v1/desktop/pets/a%20b", false, "a b", true},
        {"DELETE", "/api/v1/desktop/pets/p1?hard=1", false, "p1?hard=1", true},
    };
    const std::vector<std::string> pets = {"p1", "p2", "a b"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        BridgeHostHarness h;
        BridgeLocalData data;
        data.attach(h, {.cache = c.withCache});
        Refreshes refreshes;
        refreshes.attach(h);
        h.build();
        seedPets(data, pets);

        const auto reply = h.handleAcrossThreads(cloudRequest(c.method, c.path));
        h.executor->runUntilIdle();  // the injector's queue

        ASSERT_EQ(tree(reply.reply)["ok"], true) << tree(reply.reply);
        EXPECT_EQ(h.invoker->calls.size(), 1u);
        EXPECT_EQ(*refreshes.count, c.refreshes ? 1 : 0);
        EXPECT_EQ(*data.director->removed,
                  c.removedPetId ? std::vector<std::string>{*c.removedPetId} : std::vector<std::string>{});
        for (const auto& petId : pets) {
            SCOPED_TRACE(petId);
            const bool removed = petId == c.removedPetId;
            EXPECT_EQ(knownToDeviceState(data, petId), !removed);
            EXPECT_EQ(queuedFor(data, petId), !removed);
            EXPECT_EQ(data.previewRemembered(petId), !removed);
            if (petId != "a b") {
                EXPECT_EQ(data.hasCachedPet(petId), !(removed && c.withCache));
            }
        }
    }
}

TEST(DesktopBridgeCloudSideEffects, AnIdNoCacheCanHoldIsRefusedBeforeAnythingIsRemoved) {
    for (const std::string path : {"/api/v1/desktop/pets/a%20b", "/api/v1/desktop/pets/%2E%2E"}) {
        SCOPED_TRACE(path);
        BridgeHostHarness h;
        BridgeLocalData data;
        data.attach(h, {});
        Refreshes refreshes;
        refreshes.attach(h);
        h.build();
        seedPets(data, {"p1", "a b", ".."});
        CapturedLog log;

        const auto reply = h.handleAcrossThreads(cloudRequest("DELETE", path));
        h.executor->runUntilIdle();

        // The cloud has deleted the pet; the reply says the local clean-up did not happen.
        EXPECT_EQ(h.invoker->calls.size(), 1u);
        EXPECT_EQ(tree(reply.reply)["ok"], false);
        EXPECT_EQ(tree(reply.reply)["error"]["code"], "invalid_cache_component");
        EXPECT_EQ(*refreshes.count, 0);
        EXPECT_TRUE(data.director->removed->empty());
        EXPECT_TRUE(data.hasCachedPet("p1"));
        for (const std::string petId : {"p1", "a b", ".."}) {
            EXPECT_TRUE(knownToDeviceState(data, petId));
            EXPECT_TRUE(queuedFor(data, petId));
        }
    }
}

TEST(DesktopBridgeCloudSideEffects, APetDeletionOnAHostWithoutLocalServicesSucceeds) {
    BridgeHostHarness h;
    Refreshes refreshes;
    refreshes.attach(h);
    h.build();
    const auto reply = h.handle(cloudRequest("DELETE", "/api/v1/desktop/pets/p1"));
    EXPECT_EQ(tree(reply.reply)["ok"], true);
    EXPECT_EQ(*refreshes.count, 1);
}

TEST(DesktopBridgeCloudSideEffects, DeletingAnActionVersionRemovesOnlyThatVersion) {
    BridgeHostHarness h;
    BridgeLocalData data;
    data.attach(h, {});
    Refreshes refreshes;
    refreshes.attach(h);
    h.build();
    data.writeCachedPet("p1", "v1");
    data.writeCachedPet("p1", "v2");
    data.rememberPreview("p1");

    const auto reply = h.handle(bridgeRequest(
        "deleteActionVersion", {value(json{{"petId", "p1"}, {"actionId", "a1"}, {"actionVersionId", "v1"}})}));
    h.executor->runUntilIdle();

    ASSERT_EQ(tree(reply.reply)["ok"], true) << tree(reply.reply);
    EXPECT_FALSE(data.hasCachedVersion("p1", "v1"));
    EXPECT_TRUE(data.hasCachedVersion("p1", "v2"));
    EXPECT_FALSE(data.previewRemembered("p1"));
    EXPECT_EQ(*refreshes.count, 1);
}

TEST(DesktopBridgeCloudSideEffects, ActionVersionDeletionFailuresAfterTheCloudSucceeded) {
    struct Case {
        bool withCache;
        json params;
        std::string code;
        std::string message;
    };
    const json valid = {{"petId", "p1"}, {"actionId", "a1"}, {"actionVersionId", "v1"}};
    const std::vector<Case> cases = {
        {false, valid, "cache_unavailable", "Local cache is unavailable"},
        {true,
         {{"petId", "p1"}, {"actionId", "a1"}, {"actionVersionId", ""}},
         "invalid_params",
         "Invalid action version delete input"},
        {true, {{"petId", "p1"}, {"actionId", "a1"}}, "invalid_params", "Invalid action version delete input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        BridgeHostHarness h;
        BridgeLocalData data;
        data.attach(h, {.cache = c.withCache});
        Refreshes refreshes;
        refreshes.attach(h);
        h.build();
        data.writeCachedPet("p1", "v1");
        CapturedLog log;

        const auto reply = h.handle(bridgeRequest("deleteActionVersion", {value(c.params)}));

        EXPECT_EQ(h.invoker->calls.size(), 1u);
        EXPECT_EQ(tree(reply.reply)["error"], (json{{"code", c.code}, {"message", c.message}}));
        EXPECT_TRUE(data.hasCachedVersion("p1", "v1"));
        EXPECT_EQ(*refreshes.count, 0);
    }
}

TEST(DesktopBridgeCloudSideEffects, AnUnreadableAppliedVersionIsRefusedBeforeTheChange) {
    BridgeHostHarness h;
    h.build();
    CapturedLog log;
    const auto reply =
        h.handle(bridgeRequest("applyActionVersion", {value(json{{"petId", "p1"}, {"actionId", "a1"}})}));
    EXPECT_EQ(tree(reply.reply)["error"],
              (json{{"code", "invalid_params"}, {"message", "Invalid action version input"}}));
    EXPECT_TRUE(h.invoker->calls.empty());
}

TEST(DesktopBridgeCloudSideEffects, WhichCloudRequestsRefreshTheDesktop) {
    struct Case {
        JSONValue parameter;
        bool config;
        bool deletion;
    };
    const auto request = [](const char* method, const char* path) {
        return value(json{{"method", method}, {"path", path}});
    };
    const std::vector<Case> cases = {
        {request("PATCH", "/api/v1/desktop/pets/p1/config"), true, false},
        {request("patch", "/api/v1/desktop/pets/p1/config"), true, false},
        {request("PATCH", "/api/v1/desktop/pets/p1/pinned"), false, false},
        {request("PUT", "/api/v1/desktop/pets/p1/config"), false, false},
        {request("PATCH", "/api/v1/desktop/config"), false, false},
        {request("DELETE", "/api/v1/desktop/pets/p1"), false, true},
        {request("Delete", "/api/v1/desktop/pets/%zz"), false, true},
        {request("DELETE", "/api/v1/desktop/pets/p1/actions/a1"), false, false},
        {request("DELETE", "/api/v1/desktop/pets/"), false, false},
        {request("GET", "/api/v1/desktop/pets/p1"), false, false},
        {value(json{{"method", 1}, {"path", "/api/v1/desktop/pets/p1"}}), false, false},
        {value(json{{"method", "DELETE"}}), false, false},
        {JSONValue("DELETE /api/v1/desktop/pets/p1"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tree(c.parameter).dump());
        const auto cloud = bridgeRequest("cloudRequest", {c.parameter});
        EXPECT_EQ(DesktopBridgeHost::isPetConfigMutation(cloud), c.config);
        EXPECT_EQ(DesktopBridgeHost::isPetDeleteMutation(cloud), c.deletion);
        EXPECT_EQ(DesktopBridgeHost::shouldRefreshNativeState(cloud), c.config || c.deletion);
    }
    EXPECT_FALSE(DesktopBridgeHost::isPetDeleteMutation(bridgeRequest("cloudRequest")));
}

TEST(DesktopBridgeCloudSideEffects, ThePetIdOfACloudPetDeletion) {
    struct Case {
        std::string method;
        std::string path;
        std::optional<std::string> petId;
    };
    const std::vector<Case> cases = {
        {"DELETE", "/api/v1/desktop/pets/p1", "p1"},          {"delete", "/api/v1/desktop/pets/p1", "p1"},
        {"DELETE", "/api/v1/desktop/pets/a%20b", "a b"},      {"DELETE", "/api/v1/desktop/pets/p1?hard=1", "p1?hard=1"},
        {"DELETE", "/api/v1/desktop/pets/%zz", std::nullopt}, {"DELETE", "/api/v1/desktop/pets/%FF", std::nullopt},
        {"DELETE", "/api/v1/desktop/pets/", std::nullopt},    {"DELETE", "/api/v1/desktop/pets/p1/", std::nullopt},
        {"DELETE", "/api/v1/desktop/petsp1", std::nullopt},   {"PATCH", "/api/v1/desktop/pets/p1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const auto input = CloudRequestBridgeInput::from(cloudRequest(c.method, c.path));
        ASSERT_TRUE(input);
        EXPECT_EQ(input->petDeletePetId(), c.petId);
    }
}

}  // namespace
}  // namespace plovtern::testing
