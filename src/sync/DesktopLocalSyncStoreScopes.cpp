/*
 * Reads the sync data in server replies and folds it into the stored state without letting older
 * versions win. The helpers turn missing or wrongly typed members into empty results, and their
 * callers decide whether that discards one element or the whole reply. recordDesktopSyncState
 * takes in a pull and updates checkpoint and scopes, while recordDesktopSyncCheckpointConfirmation
 * touches the checkpoint alone. Both build a fresh checkpoint from the stored one inside mutate,
 * and carry over the time stamp that the other sets.
 */
#include <algorithm>
#include <cmath>
#include <map>

#include "sync/DesktopLocalSyncStore.hpp"

namespace plovtern {

namespace {

// Null means that value is no object or lacks the key; a member that is present but JSON null
// still gives a pointer. It leads into value and is good only as long as that lives.
const JSONValue* member(const JSONValue& value, const char* key) {
    const auto* object = value.object();
    if (!object) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
}

// A number truncated toward zero; one that is not finite or leaves the 64-bit range counts as missing.
std::optional<std::int64_t> integerMember(const JSONValue& value, const char* key) {
    const JSONValue* found = member(value, key);
    const double* number = found ? found->number() : nullptr;
    if (!number || !std::isfinite(*number)) return std::nullopt;
    const double truncated = std::trunc(*number);
    // A double holds both bounds exactly: -2^63 still fits the integer, 2^63 is one too many,
    // hence < on one side and >= on the other. Casting anything outside would be undefined
    // behaviour. Inside the range 41.9 gives 41 and -2.7 gives -2.
    if (truncated < -9.2233720368547758e18 || truncated >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(truncated);
}

std::optional<std::string> stringMember(const JSONValue& value, const char* key) {
    const JSONValue* found = member(value, key);
    if (const std::string* text = found ? found->string() : nullptr) return *text;
    return std::nullopt;
}

bool isNonEmptyObject(const JSONValue& value) { return value.object() && !value.object()->empty(); }

}  // namespace

// Without a usable lastSeenServerSyncVersion there is no checkpoint at all. The server version is
// the one passed in; the object is not searched for its own. The pulled and confirmed times are
// left for the callers to fill in.
std::optional<DesktopSyncCheckpointProjection> DesktopLocalSyncStore::syncCheckpoint(
    const JSONValue* value, std::int64_t fallbackServerSyncVersion) {
    if (!value || !isNonEmptyObject(*value)) return std::nullopt;
    const auto lastSeen = integerMember(*value, "lastSeenServerSyncVersion");
    if (!lastSeen) return std::nullopt;
    DesktopSyncCheckpointProjection checkpoint;
    checkpoint.serverSyncVersion = fallbackServerSyncVersion;
    checkpoint.lastSeenServerSyncVersion = *lastSeen;
    checkpoint.updatedAt = stringMember(*value, "updatedAt");
    return checkpoint;
}

std::vector<DesktopSyncScopeStateRecord> DesktopLocalSyncStore::syncScopes(const JSONValue* value) {
    std::vector<DesktopSyncScopeStateRecord> scopes;
    const auto* array = value ? value->array() : nullptr;
    if (!array) return scopes;
    for (const auto& element : *array) {
        if (!isNonEmptyObject(element)) continue;
        auto scopeKey = stringMember(element, "scopeKey");
        auto scopeType = stringMember(element, "scopeType");
        auto updatedAt = stringMember(element, "updatedAt");
        const auto syncVersion = integerMember(element, "syncVersion");
        const JSONValue* current = member(element, "current");
        // An incomplete element is skipped without losing the rest. current only has to be
        // present, so any JSON value passes, null included, while updatedByDeviceId may be
        // missing.
        if (!scopeKey || !scopeType || !updatedAt || !syncVersion || !current) continue;
        scopes.push_back(DesktopSyncScopeStateRecord{std::move(*scopeKey), std::move(*scopeType), *syncVersion,
                                                     *current, std::move(*updatedAt),
                                                     stringMember(element, "updatedByDeviceId")});
    }
    return scopes;
}

std::vector<DesktopSyncScopeStateRecord> DesktopLocalSyncStore::mergedSyncScopes(
    const std::vector<DesktopSyncScopeStateRecord>& existing,
    const std::vector<DesktopSyncScopeStateRecord>& incoming) {
    // A key stored twice (only a hand-edited file can hold that) collapses to its later record.
    std::map<std::string, DesktopSyncScopeStateRecord> index;
    for (const auto& record : existing) index.insert_or_assign(record.scopeKey, record);
    for (const auto& record : incoming) {
        const auto found = index.find(record.scopeKey);
        // Only a strictly older version is turned away, so a tie goes to the incoming record. With
        // 7 stored, an incoming 6 is ignored and another 7 replaces it.
        if (found != index.end() && record.syncVersion < found->second.syncVersion) continue;
        index.insert_or_assign(record.scopeKey, record);
    }
    std::vector<DesktopSyncScopeStateRecord> merged;
    merged.reserve(index.size());
    for (auto& [key, record] : index) merged.push_back(std::move(record));
    // Ordered by version, then by key. Keys are unique after the map, so the same set of records
    // comes out in the same order each time.
    std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
        if (a.syncVersion != b.syncVersion) return a.syncVersion < b.syncVersion;
        return a.scopeKey < b.scopeKey;
    });
    return merged;
}

// Returns the server version now stored, which can be higher than the one in the reply, or nothing
// if the reply has no usable version; in that case the state is not touched.
std::optional<std::int64_t> DesktopLocalSyncStore::recordDesktopSyncState(const JSONValue& reply) {
    if (!isNonEmptyObject(reply)) return std::nullopt;
    const auto replyVersion = integerMember(reply, "serverSyncVersion");
    if (!replyVersion) return std::nullopt;
    std::int64_t recorded = *replyVersion;
    mutate([&](DesktopLocalSyncState& state) {
        const auto incoming = syncCheckpoint(member(reply, "checkpoint"), *replyVersion);
        // A reference into the state, so everything needed from the old checkpoint has to be read
        // before the assignment at the end replaces it.
        const auto& stored = state.syncCheckpoint;
        DesktopSyncCheckpointProjection checkpoint;
        // A stale or reordered reply never moves the checkpoint backwards.
        checkpoint.serverSyncVersion = std::max(*replyVersion, stored ? stored->serverSyncVersion : *replyVersion);
        // The seen version and its time move together. With 10 stored, an incoming 9 leaves both
        // as they were, while 10 or 12 takes over; an incoming checkpoint without a time then
        // keeps the stored one.
        if (incoming && (!stored || incoming->lastSeenServerSyncVersion >= stored->lastSeenServerSyncVersion)) {
            checkpoint.lastSeenServerSyncVersion = incoming->lastSeenServerSyncVersion;
            checkpoint.updatedAt = incoming->updatedAt ? incoming->updatedAt : stored ? stored->updatedAt : std::nullopt;
        } else if (stored) {
            checkpoint.lastSeenServerSyncVersion = stored->lastSeenServerSyncVersion;
            checkpoint.updatedAt = stored->updatedAt;
        }
        // Stamped even for a stale reply, because a pull did take place.
        checkpoint.lastPulledAt = nowText();
        checkpoint.lastConfirmedAt = stored ? stored->lastConfirmedAt : std::nullopt;
        // Scopes are merged whether or not the reply carried a checkpoint, and are judged by their
        // own versions.
        state.syncScopes = mergedSyncScopes(state.syncScopes.value_or(std::vector<DesktopSyncScopeStateRecord>{}),
                                            syncScopes(member(reply, "scopes")));
        // Handed out through the captured variable. With 12 stored and a reply of 11, the caller
        // gets 12.
        recorded = checkpoint.serverSyncVersion;
        state.syncCheckpoint = std::move(checkpoint);
        return true;
    });
    return recorded;
}

// Unlike a pull, a confirmation without a usable checkpoint is ignored entirely, and these checks
// come before mutate so that such a reply changes nothing.
void DesktopLocalSyncStore::recordDesktopSyncCheckpointConfirmation(const JSONValue& reply) {
    if (!isNonEmptyObject(reply)) return;
    const auto replyVersion = integerMember(reply, "serverSyncVersion");
    if (!replyVersion) return;
    const auto confirmed = syncCheckpoint(member(reply, "checkpoint"), *replyVersion);
    if (!confirmed) return;
    mutate([&](DesktopLocalSyncState& state) {
        const auto& stored = state.syncCheckpoint;
        DesktopSyncCheckpointProjection checkpoint;
        checkpoint.serverSyncVersion = std::max(*replyVersion, stored ? stored->serverSyncVersion : *replyVersion);
        // A confirmation that arrives late does not lower the seen version: 20 stored against 18
        // confirmed stays 20. On a tie the confirmed values are used.
        if (stored && stored->lastSeenServerSyncVersion > confirmed->lastSeenServerSyncVersion) {
            checkpoint.lastSeenServerSyncVersion = stored->lastSeenServerSyncVersion;
            checkpoint.updatedAt = stored->updatedAt;
        } else {
            checkpoint.lastSeenServerSyncVersion = confirmed->lastSeenServerSyncVersion;
            checkpoint.updatedAt = confirmed->updatedAt;
        }
        checkpoint.lastPulledAt = stored ? stored->lastPulledAt : std::nullopt;
        // Marks the confirmation itself, even where the stored version was the higher one.
        checkpoint.lastConfirmedAt = nowText();
        state.syncCheckpoint = std::move(checkpoint);
        return true;
    });
}

}  // namespace plovtern
