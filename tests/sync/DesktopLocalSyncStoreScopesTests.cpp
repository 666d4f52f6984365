/*
 * Checks how server replies are merged into the stored scopes and the sync checkpoint. A pull goes
 * through recordDesktopSyncState, which updates both, and a confirmation goes through
 * recordDesktopSyncCheckpointConfirmation, which touches the checkpoint. Malformed parts of a
 * reply are skipped and versions do not go backwards. Results are read from snapshots, from
 * syncCheckpoint() and from the JSON file.
 */
#include <gtest/gtest.h>

#include "DesktopLocalSyncStoreTesting.hpp"

namespace plovtern::testing {
namespace {

using json = nlohmann::json;
using Object = JSONValue::Object;
using Array = JSONValue::Array;

// Builds a scope entry with the fields a valid one needs. Tests that want a rejected entry write
// the object out by hand with a field missing or of the wrong type.
JSONValue scope(const char* key, double version, JSONValue current = JSONValue("v")) {
    return JSONValue(Object{{"scopeKey", key},
                            {"scopeType", "desktop"},
                            {"syncVersion", version},
                            {"current", std::move(current)},
                            {"updatedAt", "2026-01-01T00:00:00Z"}});
}

class DesktopLocalSyncStoreScopesTest : public DesktopLocalSyncStoreTest {
public:
    void SetUp() override { open(); }

    // Gives "key@version" strings in the order the snapshot lists the scopes, for example "a@5",
    // so one comparison checks content and sorting together.
    std::vector<std::string> scopeKeysAndVersions() const {
        std::vector<std::string> result;
        for (const auto& record : store->snapshot().syncScopes) {
            result.push_back(record.scopeKey + "@" + std::to_string(record.syncVersion));
        }
        return result;
    }
};

// The replies are null, an empty object, an array, a version given as a string, and a checkpoint
// without a server version. Each is ignored by both calls, and the store does not even create its
// file.
TEST_F(DesktopLocalSyncStoreScopesTest, RepliesWithoutANumberVersionRecordNothing) {
    for (const JSONValue& reply : {JSONValue(), JSONValue(Object{}), JSONValue(Array{}),
                                   JSONValue(Object{{"serverSyncVersion", "12"}}),
                                   JSONValue(Object{{"checkpoint", Object{{"lastSeenServerSyncVersion", 1}}}})}) {
        EXPECT_FALSE(store->recordDesktopSyncState(reply));
        store->recordDesktopSyncCheckpointConfirmation(reply);
    }
    EXPECT_FALSE(existsAt(file()));
    // A confirmation needs a checkpoint with a number version.
    store->recordDesktopSyncCheckpointConfirmation(JSONValue(Object{{"serverSyncVersion", 3}}));
    store->recordDesktopSyncCheckpointConfirmation(
        JSONValue(Object{{"serverSyncVersion", 3}, {"checkpoint", Object{{"lastSeenServerSyncVersion", "3"}}}}));
    EXPECT_FALSE(existsAt(file()));
}

// Of the nine entries five are kept. The ones without current, with a string version, that are no
// object, or that are empty are dropped one by one without rejecting the reply. The rest are
// sorted by version and then by key, which puts activePetIds before selectedPetId at version 1.
TEST_F(DesktopLocalSyncStoreScopesTest, TheFirstPullSetsTheCheckpointAndOrdersValidScopes) {
    const JSONValue reply(Object{
        {"serverSyncVersion", 12.9},
        {"scopes", Array{scope("pet.p.pinned", 3), scope("desktop.selectedPetId", 1, JSONValue()),
                         scope("desktop.activePetIds", 1), scope("pet.p.display", 2),
                         JSONValue(Object{{"scopeKey", "no.current"}, {"scopeType", "t"}, {"syncVersion", 1},
                                          {"updatedAt", "u"}}),
                         JSONValue(Object{{"scopeKey", "device.number"}, {"scopeType", "t"}, {"syncVersion", 4},
                                          {"current", 1}, {"updatedAt", "u"}, {"updatedByDeviceId", 7}}),
                         JSONValue(Object{{"scopeKey", "bad.version"}, {"scopeType", "t"}, {"syncVersion", "4"},
                                          {"current", 1}, {"updatedAt", "u"}}),
                         JSONValue("not an object"), JSONValue(Object{})}},
    });
    // A fractional version is truncated, so 12.9 is recorded and returned as 12.
    EXPECT_EQ(store->recordDesktopSyncState(reply), 12);
    EXPECT_EQ(scopeKeysAndVersions(), (std::vector<std::string>{"desktop.activePetIds@1", "desktop.selectedPetId@1",
                                                                "pet.p.display@2", "pet.p.pinned@3",
                                                                "device.number@4"}));
    const auto scopes = store->snapshot().syncScopes;
    EXPECT_TRUE(scopes[1].current.isNull()) << "a null current is a value";
    // A device id of the wrong type costs only that optional field; the scope itself is kept.
    EXPECT_FALSE(scopes[4].updatedByDeviceId);

    const auto checkpoint = fileJSON()["syncCheckpoint"];
    // The reply had no checkpoint, so the last seen version starts at 0. The pull time is still
    // set, from the store's clock.
    EXPECT_EQ(checkpoint, json({{"serverSyncVersion", 12},
                                {"lastSeenServerSyncVersion", 0},
                                {"lastPulledAt", "2026-12-14T10:00:00Z"}}));
    EXPECT_EQ(fileJSON()["syncScopes"][1]["current"], nullptr);
}

// Scope a is offered version 4 against a stored 5 and keeps "five". Scope b is offered 2 against 2
// and takes the new value. The list sorts by version, so b comes first although a was sent first.
TEST_F(DesktopLocalSyncStoreScopesTest, AnOlderScopeVersionNeverReplacesTheStoredOne) {
    store->recordDesktopSyncState(JSONValue(Object{{"serverSyncVersion", 5},
                                                   {"scopes", Array{scope("a", 5, "five"), scope("b", 2, "two")}}}));
    store->recordDesktopSyncState(
        JSONValue(Object{{"serverSyncVersion", 6}, {"scopes", Array{scope("a", 4, "four"), scope("b", 2, "again")}}}));
    auto scopes = store->snapshot().syncScopes;
    EXPECT_EQ(scopeKeysAndVersions(), (std::vector<std::string>{"b@2", "a@5"}));
    EXPECT_EQ(scopes[1].current, JSONValue("five"));
    EXPECT_EQ(scopes[0].current, JSONValue("again")) << "an equal version replaces";

    // Scopes missing from a reply stay; the checkpoint still moves.
    store->recordDesktopSyncState(JSONValue(Object{{"serverSyncVersion", 7}, {"scopes", "nope"}}));
    EXPECT_EQ(scopeKeysAndVersions(), (std::vector<std::string>{"b@2", "a@5"}));
    EXPECT_EQ(store->syncCheckpoint()->serverSyncVersion, 7);
}

// A pull sets lastPulledAt and a confirmation sets lastConfirmedAt, and neither erases the other's
// time. The clock reads 10:00:00 at the first pull, 10:00:10 at the confirmation and 10:00:20 at
// the second pull, which makes the source of each time visible.
TEST_F(DesktopLocalSyncStoreScopesTest, PullAndConfirmationEachKeepTheOthersTimes) {
    store->recordDesktopSyncState(JSONValue(Object{
        {"serverSyncVersion", 10},
        {"checkpoint", Object{{"lastSeenServerSyncVersion", 8}, {"updatedAt", "srv-1"}}}}));
    now += std::chrono::seconds(10);
    store->recordDesktopSyncCheckpointConfirmation(JSONValue(Object{
        {"serverSyncVersion", 10}, {"checkpoint", Object{{"lastSeenServerSyncVersion", 10}, {"updatedAt", "srv-2"}}}}));
    // This is a copy, so it has to be read again after each further call.
    auto checkpoint = *store->syncCheckpoint();
    EXPECT_EQ(checkpoint.lastSeenServerSyncVersion, 10);
    EXPECT_EQ(checkpoint.updatedAt, "srv-2");
    EXPECT_EQ(checkpoint.lastPulledAt, "2026-12-14T10:00:00Z");
    EXPECT_EQ(checkpoint.lastConfirmedAt, "2026-12-14T10:00:10Z");

    // A pull whose checkpoint has no time keeps the stored one; a checkpoint without a number is no checkpoint.
    now += std::chrono::seconds(10);
    store->recordDesktopSyncState(
        JSONValue(Object{{"serverSyncVersion", 11}, {"checkpoint", Object{{"lastSeenServerSyncVersion", 11}}}}));
    checkpoint = *store->syncCheckpoint();
    EXPECT_EQ(checkpoint.lastSeenServerSyncVersion, 11);
    EXPECT_EQ(checkpoint.updatedAt, "srv-2");
    EXPECT_EQ(checkpoint.lastConfirmedAt, "2026-12-14T10:00:10Z");
    EXPECT_EQ(checkpoint.lastPulledAt, "2026-12-14T10:00:20Z");
    // Without a numeric version the checkpoint object is ignored as a whole, so its "ignored" time
    // must not appear.
    store->recordDesktopSyncState(
        JSONValue(Object{{"serverSyncVersion", 12}, {"checkpoint", Object{{"updatedAt", "ignored"}}}}));
    EXPECT_EQ(store->syncCheckpoint()->lastSeenServerSyncVersion, 11);
    EXPECT_EQ(store->syncCheckpoint()->updatedAt, "srv-2");

    // A confirmation without a time clears it.
    store->recordDesktopSyncCheckpointConfirmation(
        JSONValue(Object{{"serverSyncVersion", 12}, {"checkpoint", Object{{"lastSeenServerSyncVersion", 12}}}}));
    // This differs from a pull, which keeps the stored time when the reply brings none.
    EXPECT_FALSE(store->syncCheckpoint()->updatedAt);
    EXPECT_EQ(store->syncCheckpoint()->lastPulledAt, "2026-12-14T10:00:20Z");
}

// A stale or reordered reply must not take the device back to an older version.
TEST_F(DesktopLocalSyncStoreScopesTest, TheCheckpointNeverMovesBackwards) {
    EXPECT_FALSE(store->storedLastSeenServerSyncVersion());
    store->recordDesktopSyncState(JSONValue(
        Object{{"serverSyncVersion", 20}, {"checkpoint", Object{{"lastSeenServerSyncVersion", 18}, {"updatedAt", "a"}}}}));
    // The return value is the stored version after merging, 20, not the reply's 15. The older
    // checkpoint (12 against 18) is skipped together with its time, so version and updatedAt
    // always belong together.
    EXPECT_EQ(store->recordDesktopSyncState(JSONValue(Object{
                  {"serverSyncVersion", 15},
                  {"checkpoint", Object{{"lastSeenServerSyncVersion", 12}, {"updatedAt", "old"}}}})),
              20);
    auto checkpoint = *store->syncCheckpoint();
    EXPECT_EQ(checkpoint.serverSyncVersion, 20);
    EXPECT_EQ(checkpoint.lastSeenServerSyncVersion, 18);
    EXPECT_EQ(checkpoint.updatedAt, "a");

    // Version 14 is below the stored 20 and 18, so a late confirmation changes neither number, nor
    // the time "a".
    store->recordDesktopSyncCheckpointConfirmation(JSONValue(
        Object{{"serverSyncVersion", 14}, {"checkpoint", Object{{"lastSeenServerSyncVersion", 14}, {"updatedAt", "b"}}}}));
    checkpoint = *store->syncCheckpoint();
    EXPECT_EQ(checkpoint.serverSyncVersion, 20);
    EXPECT_EQ(checkpoint.lastSeenServerSyncVersion, 18);
    EXPECT_EQ(checkpoint.updatedAt, "a");
    EXPECT_TRUE(checkpoint.lastConfirmedAt) << "the confirmation is still recorded";
    EXPECT_EQ(store->storedLastSeenServerSyncVersion(), 18);

    // Reopening shows that the higher version was written to the file and not just held in memory.
    open();
    EXPECT_EQ(store->syncCheckpoint()->serverSyncVersion, 20);
}

}  // namespace
}  // namespace plovtern::testing
