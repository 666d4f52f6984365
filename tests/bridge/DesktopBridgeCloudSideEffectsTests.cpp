// The native work around cloud changes, called as the page calls it: through the dispatcher, the cloud's
// success played by the scripted invoker, with the pet's real local data in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "BridgeHostTesting.hpp"
#include "BridgeJSONTesting.hpp"
#include "BridgeLocalDataTesting.hpp"
#include "bridge/DesktopBridgeCloudCalls.hpp"
#include "support/CapturedLog.hpp"

namespace plovtern::testing {
namespace {

using nlohmann::json;

// Wraps the method and path in the one object parameter a cloudRequest carries. The id matters to
// the log checks below: with the default, a kept clean-up is logged as "cloudRequest id=1".
DesktopBridgeRequest cloudRequest(const std::string& method, const std::string& path, const std::string& id = "1") {
    return bridgeRequest("cloudRequest", {value(json{{"method", method}, {"path", path}})}, id);
}

struct Refreshes {
    // Held by shared pointer because the callback keeps its own copy of the pointer. The test and
    // the host's commands then count in the same integer, and attach can stay const. The tests
    // attach it before build().
    std::shared_ptr<int> count = std::make_shared<int>(0);
    void attach(BridgeHostHarness& h) const {
        h.commands().onRefreshDesktopState = [count = count] { ++*count; };
    }
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Looks for the id as text with a space on both sides, so "p1" is not found in an operation for
// "p10", and "a b" is matched as a whole. An id at the very start or end of an operation's text
// would not be found.
bool queuedFor(const BridgeLocalData& data, const std::string& petId) {
    const auto operations = data.outboxOperations();
    return std::any_of(operations.begin(), operations.end(), [&](const std::string& operation) {
        return operation.find(" " + petId + " ") != std::string::npos;
    });
}

// True when the device state holds either trace of the pet: an availability entry or a place among
// the active pets. EXPECT_FALSE on it therefore proves both are gone, while EXPECT_TRUE proves
// that at least one is left. The set of active pets is optional, so it is tested before it is
// read.
bool knownToDeviceState(const BridgeLocalData& data, const std::string& petId) {
    const auto state = data.deviceState->snapshot();
    return state.localAvailabilityByPetId.contains(petId) ||
           (state.activePetIds && contains(*state.activePetIds, petId));
}

// Cloud pets with everything local: cached files, device state, queued operations and previews.
void seedPets(BridgeLocalData& data, const std::vector<std::string>& petIds) {
    for (const auto& petId : petIds) {
        // These two ids cannot name a cache folder: the refusal test below gets
        // invalid_cache_component for both. They still get device state, a queued operation and a
        // preview, so a test can tell whether those were touched. Checks of cached files have to
        // leave them out.
        const bool cacheable = petId != "a b" && petId != "..";
        if (cacheable) data.writeCachedPet(petId);
        data.deviceState->setLocalAvailability(petId, "installed");
        data.deviceState->setPetActive(petId, true);
        data.queueOutboxOperation(petId);
        data.rememberPreview(petId);
    }
}

// Runs each request against freshly seeded pets and checks every pet, not just the one deleted, so
// a clean-up that removes too much fails as surely as one that removes too little. Removal and
// refresh are expected separately: "%zz" refreshes the desktop yet cleans nothing, while a
// deletion under "/actions/a1" does neither.
TEST(DesktopBridgeCloudSideEffects, ACloudPetDeletionRemovesExactlyThatPetsLocalData) {
    struct Case {
        std::string method;
        std::string path;
        bool withCache;
        // Empty when the request must leave all local data alone. Otherwise it is the decoded id:
        // "p%31" is expected to clean "p1".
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
        // Nor does an escaped slash name a pet: the id is one segment once decoded too.
        {"DELETE", "/api/v1/desktop/pets/p%2F1", true, std::nullopt, true},
        {"DELETE", "/api/v1/desktop/pets/p%31", true, "p1", true},
        {"DELETE", "/api/v1/desktop/pets/p%31", false, "p1", true},
        // A query or a fragment is no part of the id: the pet's local copy goes.
        {"DELETE", "/api/v1/desktop/pets/p1?force=1", true, "p1", true},
        {"DELETE", "/api/v1/desktop/pets/p2?hard=1&next=/x", true, "p2", true},
        {"DELETE", "/api/v1/desktop/pets/p1#details", true, "p1", true},
        {"DELETE", "/api/v1/desktop/pets/p1/?force=1", true, std::nullopt, false},
    };
    // "p1" and "p2" are the targets. "a b" is a bystander in all these cases and has no cached
    // files.
    const std::vector<std::string> pets = {"p1", "p2", "a b"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        BridgeHostHarness h;
        BridgeLocalData data;
        // Naming just the cache leaves the other services at their defaults, so the director store
        // and the device state are attached even in the case without a cache.
        data.attach(h, {.cache = c.withCache});
        Refreshes refreshes;
        refreshes.attach(h);
        h.build();
        seedPets(data, pets);

        const auto reply = h.handleAcrossThreads(cloudRequest(c.method, c.path));
        // The reply can be there before the queued work has run. Draining the executor first keeps
        // the checks below from reading half-finished local data.
        h.executor->runUntilIdle();  // the injector's queue

        ASSERT_EQ(tree(reply.reply)["ok"], true) << tree(reply.reply);
        EXPECT_EQ(h.invoker->calls.size(), 1u);
        EXPECT_EQ(*refreshes.count, c.refreshes ? 1 : 0);
        // Compares the whole list the director store was asked to remove, so a second removal of
        // the same pet fails the test just as a wrong id does.
        EXPECT_EQ(*data.director->removed,
                  c.removedPetId ? std::vector<std::string>{*c.removedPetId} : std::vector<std::string>{});
        for (const auto& petId : pets) {
            SCOPED_TRACE(petId);
            // Comparing a string with an empty optional gives false. When removedPetId is empty,
            // no pet counts as removed and the loop expects all of them to be intact.
            const bool removed = petId == c.removedPetId;
            EXPECT_EQ(knownToDeviceState(data, petId), !removed);
            EXPECT_EQ(queuedFor(data, petId), !removed);
            EXPECT_EQ(data.previewRemembered(petId), !removed);
            if (petId != "a b") {
                // The cached files are written even when the host gets no cache, and then nothing
                // can remove them. For "p%31" without a cache, p1 is removed from the device
                // state, but its files stay: !(true && false) is true.
                EXPECT_EQ(data.hasCachedPet(petId), !(removed && c.withCache));
            }
        }
    }
}

// The check runs on the decoded id: "a%20b" becomes "a b" and "%2E%2E" becomes "..". The refusal
// has to come before the cloud call, because a deletion in the cloud cannot be taken back when the
// local step turns out to be impossible.
TEST(DesktopBridgeCloudSideEffects, AnIdNoCacheCanHoldIsRefusedBeforeTheCloudIsAsked) {
    struct Case {
        std::string path;
        // Empty braces keep the default services. The last cases take away one store at a time to
        // show that the remaining one is enough to refuse the id.
        BridgeLocalData::Services services;
    };
    const std::vector<Case> cases = {
        {"/api/v1/desktop/pets/a%20b", {}},
        {"/api/v1/desktop/pets/%2E%2E", {}},
        {"/api/v1/desktop/pets/a%20b?force=1", {}},
        // Ids naming an entry a cache root keeps for itself: removing that pet's folders would remove the entry.
        {"/api/v1/desktop/pets/director-packs", {}},
        {"/api/v1/desktop/pets/install-state.v1.json", {.cache = false}},
        {"/api/v1/desktop/pets/objects", {.cache = false}},
        {"/api/v1/desktop/pets/.staging", {}},
        // Either store that names a folder by the pet's id refuses it.
        {"/api/v1/desktop/pets/a%20b", {.cache = false}},
        {"/api/v1/desktop/pets/a%20b", {.director = false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.services.cache ? "" : " without cache") +
                     (c.services.director ? "" : " without director"));
        BridgeHostHarness h;
        BridgeLocalData data;
        data.attach(h, c.services);
        Refreshes refreshes;
        refreshes.attach(h);
        h.build();
        // Seeds the awkward ids as well, so the checks at the end can prove that the refusal left
        // their device state and queued operations in place.
        seedPets(data, {"p1", "a b", ".."});
        CapturedLog log;

        const auto reply = h.handleAcrossThreads(cloudRequest("DELETE", c.path));
        h.executor->runUntilIdle();

        // The cloud is never asked: once it had deleted the pet, the device could not follow.
        EXPECT_TRUE(h.invoker->calls.empty());
        EXPECT_EQ(tree(reply.reply)["ok"], false);
        // The code is the same whichever store refuses and for whatever reason, be it a space, a
        // parent folder or a reserved entry name.
        EXPECT_EQ(tree(reply.reply)["error"]["code"], "invalid_cache_component");
        EXPECT_EQ(*refreshes.count, 0);
        EXPECT_TRUE(data.director->removed->empty());
        EXPECT_TRUE(data.hasCachedPet("p1"));
        // The ids are plain literals turned into strings one by one; "a b" is one id with a space
        // in it, not two. No cached files are looked for here, since two of the three never had
        // any.
        for (const std::string petId : {"p1", "a b", ".."}) {
            EXPECT_TRUE(knownToDeviceState(data, petId));
            EXPECT_TRUE(queuedFor(data, petId));
        }
    }
}

// Counterpart of the refusal above. With neither a cache nor a director store, no folder is named
// by the id, so "a b" is acceptable: the deletion goes through and clears its device state and
// queued operation. The query is cut off before decoding matters, so "a%20b?force=1" still names
// "a b".
TEST(DesktopBridgeCloudSideEffects, AnIdNoStoreNamesAFolderByIsCleanedOnAHostWithoutThem) {
    BridgeHostHarness h;
    BridgeLocalData data;
    data.attach(h, {.cache = false, .director = false});
    h.build();
    seedPets(data, {"p1", "a b"});

    const auto reply = h.handleAcrossThreads(cloudRequest("DELETE", "/api/v1/desktop/pets/a%20b?force=1"));
    h.executor->runUntilIdle();

    ASSERT_EQ(tree(reply.reply)["ok"], true) << tree(reply.reply);
    EXPECT_FALSE(knownToDeviceState(data, "a b"));
    EXPECT_FALSE(queuedFor(data, "a b"));
    EXPECT_TRUE(knownToDeviceState(data, "p1"));
    EXPECT_TRUE(queuedFor(data, "p1"));
}

// No local data is attached, so there is nothing to clean. The missing stores must not turn the
// cloud's success into a failure, and the desktop still refreshes once. A plain handle() is enough
// because no store has to answer from another thread.
TEST(DesktopBridgeCloudSideEffects, APetDeletionOnAHostWithoutLocalServicesSucceeds) {
    BridgeHostHarness h;
    Refreshes refreshes;
    refreshes.attach(h);
    h.build();
    const auto reply = h.handle(cloudRequest("DELETE", "/api/v1/desktop/pets/p1"));
    EXPECT_EQ(tree(reply.reply)["ok"], true);
    EXPECT_EQ(*refreshes.count, 1);
}

// Two versions of the same pet are cached, so a clean-up that removed the pet's whole folder would
// fail on v2. The remembered preview is kept per pet rather than per version, so it is dropped
// although v2 stays.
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
    // This change arrives as its own bridge method and not as a cloudRequest, yet it refreshes the
    // desktop once, like the deletion of a pet.
    EXPECT_EQ(*refreshes.count, 1);
}

// All these requests end before the invoker is called, either because there is no cache to delete
// from or because the parameters cannot be used. An id that cannot name a folder is reported here
// as invalid_params, unlike the invalid_cache_component of a pet deletion.
TEST(DesktopBridgeCloudSideEffects, AnActionVersionDeletionTheDeviceCouldNotFollowIsRefusedBeforeTheCloudIsAsked) {
    struct Case {
        bool withCache;
        json params;
        std::string code;
        std::string message;
    };
    const json valid = {{"petId", "p1"}, {"actionId", "a1"}, {"actionVersionId", "v1"}};
    const std::string invalid = "Invalid action version delete input";
    // One valid input without a cache, then one fault at a time: an empty version id, a missing
    // one, a number, a list in place of an object, and finally each of the three ids in turn
    // holding something no folder may be named by ("..", "a 1", "v/1").
    const std::vector<Case> cases = {
        {false, valid, "cache_unavailable", "Local cache is unavailable"},
        {true, {{"petId", "p1"}, {"actionId", "a1"}, {"actionVersionId", ""}}, "invalid_params", invalid},
        {true, {{"petId", "p1"}, {"actionId", "a1"}}, "invalid_params", invalid},
        {true, {{"petId", "p1"}, {"actionId", "a1"}, {"actionVersionId", 1}}, "invalid_params", invalid},
        {true, json::array({"p1", "a1", "v1"}), "invalid_params", invalid},
        {true, {{"petId", ".."}, {"actionId", "a1"}, {"actionVersionId", "v1"}}, "invalid_params", invalid},
        {true, {{"petId", "p1"}, {"actionId", "a 1"}, {"actionVersionId", "v1"}}, "invalid_params", invalid},
        {true, {{"petId", "p1"}, {"actionId", "a1"}, {"actionVersionId", "v/1"}}, "invalid_params", invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        BridgeHostHarness h;
        BridgeLocalData data;
        data.attach(h, {.cache = c.withCache});
        Refreshes refreshes;
        refreshes.attach(h);
        h.build();
        // Written even when the host gets no cache, so the check that v1 survived means something
        // in every case.
        data.writeCachedPet("p1", "v1");
        CapturedLog log;

        const auto reply = h.handle(bridgeRequest("deleteActionVersion", {value(c.params)}));

        EXPECT_TRUE(h.invoker->calls.empty());
        // The whole error object is compared, so an added member such as details would fail too.
        EXPECT_EQ(tree(reply.reply)["error"], (json{{"code", c.code}, {"message", c.message}}));
        EXPECT_TRUE(data.hasCachedVersion("p1", "v1"));
        EXPECT_EQ(*refreshes.count, 0);
    }
}

// Follows one clean-up through three cloud calls: it fails after the deletion, fails again after a
// read, and finishes after a second read. Two things must hold throughout: the page is told the
// cloud's result, never the local failure, and the unfinished work is neither lost nor doubled.
TEST(DesktopBridgeCloudSideEffects, ACleanUpThatFailsAfterTheCloudSucceededIsLoggedAndRunsAgainAfterTheNextCloudCall) {
    BridgeHostHarness h;
    BridgeLocalData data;
    data.attach(h, {});
    Refreshes refreshes;
    refreshes.attach(h);
    h.build();
    seedPets(data, {"p1", "p2"});
    // Makes the director store's removal throw until it is reset. That step lies between the
    // cached files and the device state, which is why the checks below find the first gone and the
    // second still there.
    data.director->removeFailure = DesktopBridgeFailure("director_store_busy", "The director store is busy");
    CapturedLog log;

    const auto reply = h.handleAcrossThreads(cloudRequest("DELETE", "/api/v1/desktop/pets/p1"));
    h.executor->runUntilIdle();

    // The cloud has deleted the pet: the page hears so, with the change's events and refresh.
    EXPECT_EQ(h.invoker->calls.size(), 1u);
    ASSERT_EQ(tree(reply.reply)["ok"], true) << tree(reply.reply);
    // The refresh is not held back by the failed clean-up, since the cloud's state has changed
    // either way.
    EXPECT_EQ(*refreshes.count, 1);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Plovtern control bridge local clean-up failed after the cloud succeeded: "
                                       "cloudRequest id=1 code=director_store_busy message=The director store is "
                                       "busy; it runs again after the next cloud call"});
    // The clean-up stopped at the failing step: the cached files are gone, the device state is not yet.
    EXPECT_FALSE(data.hasCachedPet("p1"));
    EXPECT_TRUE(knownToDeviceState(data, "p1"));
    EXPECT_TRUE(queuedFor(data, "p1"));
    EXPECT_EQ(h.host->handlers().cloudCalls->unfinishedLocalCleanUpCount(), 1u);

    // Still failing at the next cloud call: kept once, and logged again.
    const auto read = h.handleAcrossThreads(cloudRequest("GET", "/api/v1/desktop/pet-library", "2"));
    h.executor->runUntilIdle();
    EXPECT_EQ(tree(read.reply)["ok"], true);
    EXPECT_EQ(h.host->handlers().cloudCalls->unfinishedLocalCleanUpCount(), 1u);
    EXPECT_TRUE(knownToDeviceState(data, "p1"));
    EXPECT_EQ(log.lines().size(), 2u);

    // The cause is gone: the next cloud call, whatever it is, finishes it.
    data.director->removeFailure.reset();
    const auto again = h.handleAcrossThreads(cloudRequest("GET", "/api/v1/desktop/pet-library", "3"));
    h.executor->runUntilIdle();

    EXPECT_EQ(tree(again.reply)["ok"], true);
    EXPECT_EQ(h.host->handlers().cloudCalls->unfinishedLocalCleanUpCount(), 0u);
    EXPECT_FALSE(knownToDeviceState(data, "p1"));
    EXPECT_FALSE(queuedFor(data, "p1"));
    // The preview belongs to the steps after the director store, so it too goes on the try that
    // succeeds.
    EXPECT_FALSE(data.previewRemembered("p1"));
    EXPECT_TRUE(knownToDeviceState(data, "p2"));
    EXPECT_TRUE(queuedFor(data, "p2"));
    // p1 is listed once although its removal was tried three times: the two failing tries left no
    // entry.
    EXPECT_EQ(*data.director->removed, (std::vector<std::string>{"p1"}));
    EXPECT_EQ(log.lines().size(), 3u);
    // The line names the deletion that left the work behind, id=1, and not the read with id=3 that
    // set it off. That makes three lines in all: two failures and this one.
    EXPECT_TRUE(log.contains("Plovtern control bridge local clean-up done on a later try: cloudRequest id=1"));
}

// Shows two rules of the kept clean-ups: the same one is not stored twice, and older work goes
// before the new request's own.
TEST(DesktopBridgeCloudSideEffects, AFailedCleanUpIsKeptOnceAndRunsBeforeTheNextDeletionsOwn) {
    BridgeHostHarness h;
    BridgeLocalData data;
    data.attach(h, {});
    h.build();
    seedPets(data, {"p1", "p2", "p3"});
    data.director->removeFailure = DesktopBridgeFailure("director_store_busy", "The director store is busy");
    CapturedLog log;

    // The same deletion twice, both failing locally: one clean-up is kept.
    for (const std::string id : {"1", "2"}) {
        const auto reply = h.handleAcrossThreads(cloudRequest("DELETE", "/api/v1/desktop/pets/p1", id));
        EXPECT_EQ(tree(reply.reply)["ok"], true);
    }
    EXPECT_EQ(h.host->handlers().cloudCalls->unfinishedLocalCleanUpCount(), 1u);

    data.director->removeFailure.reset();
    const auto reply = h.handleAcrossThreads(cloudRequest("DELETE", "/api/v1/desktop/pets/p2", "3"));
    h.executor->runUntilIdle();

    EXPECT_EQ(tree(reply.reply)["ok"], true);
    EXPECT_EQ(h.host->handlers().cloudCalls->unfinishedLocalCleanUpCount(), 0u);
    // The order is the point here: p1's kept clean-up runs first, then p2's own, both set off by
    // the one request for p2. p3 was never deleted and has to stay.
    EXPECT_EQ(*data.director->removed, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_FALSE(knownToDeviceState(data, "p1"));
    EXPECT_FALSE(knownToDeviceState(data, "p2"));
    EXPECT_TRUE(knownToDeviceState(data, "p3"));
}

TEST(DesktopBridgeCloudSideEffects, AFailedCloudCallLeavesTheKeptCleanUpsForLater) {
    BridgeHostHarness h;
    BridgeLocalData data;
    data.attach(h, {});
    h.build();
    seedPets(data, {"p1"});
    data.director->removeFailure = DesktopBridgeFailure("director_store_busy", "The director store is busy");
    CapturedLog log;
    (void)h.handleAcrossThreads(cloudRequest("DELETE", "/api/v1/desktop/pets/p1"));
    // The obstacle is removed before the failing call, so a retry would now succeed. If p1 is
    // still known afterwards, no retry has finished.
    data.director->removeFailure.reset();

    h.invoker->answer = [](DesktopBridgeRequest) -> async::Task<JSONValue> {
        throw DesktopBridgeFailure("network_unavailable", "The network is unavailable");
        // Never reached, but the co_return makes the lambda a coroutine. Without it, the exception
        // would leave the call itself instead of coming out of the awaited task, as a failing
        // network call does.
        co_return JSONValue();
    };
    const auto reply = h.handleAcrossThreads(cloudRequest("GET", "/api/v1/desktop/pet-library", "2"));

    EXPECT_EQ(tree(reply.reply)["ok"], false);
    // Kept clean-ups wait for a cloud call that succeeds. This one failed, so the count stays at
    // one and p1's device state is untouched.
    EXPECT_EQ(h.host->handlers().cloudCalls->unfinishedLocalCleanUpCount(), 1u);
    EXPECT_TRUE(knownToDeviceState(data, "p1"));
}

// The version id is missing. Applying it would change the cloud before the device could tell which
// version to install, so the request ends with the invoker uncalled.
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

// Checks the two predicates and the decision built on them, without a host. The refresh follows
// exactly when one of them holds. Letter case of the method is ignored and a query or fragment is
// cut off: "?next=/x" adds no segment, while "pets/?id=p1" leaves an empty id and is no deletion.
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
        {request("PATCH", "/api/v1/desktop/pets/p1/config?fresh=1"), true, false},
        {request("DELETE", "/api/v1/desktop/pets/p1"), false, true},
        {request("DELETE", "/api/v1/desktop/pets/p1?force=1"), false, true},
        {request("DELETE", "/api/v1/desktop/pets/p1?next=/x"), false, true},
        {request("DELETE", "/api/v1/desktop/pets/p1#x"), false, true},
        {request("DELETE", "/api/v1/desktop/pets/?id=p1"), false, false},
        {request("Delete", "/api/v1/desktop/pets/%zz"), false, true},
        {request("DELETE", "/api/v1/desktop/pets/p1/actions/a1"), false, false},
        {request("DELETE", "/api/v1/desktop/pets/"), false, false},
        {request("GET", "/api/v1/desktop/pets/p1"), false, false},
        {value(json{{"method", 1}, {"path", "/api/v1/desktop/pets/p1"}}), false, false},
        {value(json{{"method", "DELETE"}}), false, false},
        {JSONValue("DELETE /api/v1/desktop/pets/p1"), false, false},
    };
    for (const auto& c : cases) {
        // The last cases hold a number as the method, no path, or a plain string as the parameter.
        // The predicates must answer false for them rather than throw, because they run on
        // whatever the page sent.
        SCOPED_TRACE(tree(c.parameter).dump());
        const auto cloud = bridgeRequest("cloudRequest", {c.parameter});
        EXPECT_EQ(DesktopBridgeCloudCalls::isPetConfigMutation(cloud), c.config);
        EXPECT_EQ(DesktopBridgeCloudCalls::isPetDeleteMutation(cloud), c.deletion);
        EXPECT_EQ(DesktopBridgeHost::shouldRefreshNativeState(cloud), c.config || c.deletion);
    }
    // A request with no parameter at all is answered false as well, so the predicate has to check
    // before it reads the first one.
    EXPECT_FALSE(DesktopBridgeCloudCalls::isPetDeleteMutation(bridgeRequest("cloudRequest")));
}

// Where the predicate above takes the path as written, this decodes the id and is stricter.
// "a%20b" gives "a b", but "a%2Fb" would decode to two segments, "%zz" is no escape and "%FF" is
// no valid UTF-8, so these give no id and no local data is touched.
TEST(DesktopBridgeCloudSideEffects, ThePetIdOfACloudPetDeletion) {
    struct Case {
        std::string method;
        std::string path;
        std::optional<std::string> petId;
    };
    const std::vector<Case> cases = {
        {"DELETE", "/api/v1/desktop/pets/p1", "p1"},          {"delete", "/api/v1/desktop/pets/p1", "p1"},
        {"DELETE", "/api/v1/desktop/pets/a%20b", "a b"},      {"DELETE", "/api/v1/desktop/pets/p1?hard=1", "p1"},
        {"DELETE", "/api/v1/desktop/pets/p1#x", "p1"},        {"DELETE", "/api/v1/desktop/pets/p1?next=/x", "p1"},
        {"DELETE", "/api/v1/desktop/pets/a%2Fb", std::nullopt},
        {"DELETE", "/api/v1/desktop/pets/?id=p1", std::nullopt},
        {"DELETE", "/api/v1/desktop/pets/%zz", std::nullopt}, {"DELETE", "/api/v1/desktop/pets/%FF", std::nullopt},
        {"DELETE", "/api/v1/desktop/pets/", std::nullopt},    {"DELETE", "/api/v1/desktop/pets/p1/", std::nullopt},
        {"DELETE", "/api/v1/desktop/petsp1", std::nullopt},   {"PATCH", "/api/v1/desktop/pets/p1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const auto input = CloudRequestBridgeInput::from(cloudRequest(c.method, c.path));
        // from() gives nothing for a request it cannot read, so this stops the test before the
        // pointer-like access below. All the cases here are well formed, the PATCH included; it is
        // petDeletePetId() that turns that one away.
        ASSERT_TRUE(input);
        EXPECT_EQ(input->petDeletePetId(), c.petId);
    }
}

}  // namespace
}  // namespace plovtern::testing
