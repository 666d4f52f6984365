/*
 * Keeps the queue of local writes waiting for the server and renders it as JSON for status
 * reports. A write is enqueued as pending, claimed into syncing, then erased once synced or marked
 * failed, from where a later claim can pick it up again. Scope key and sequence tie operations
 * together: within a scope the highest sequence carries the current value, so older unsent ones
 * are discarded instead of sent late. A claim has to be settled by a mark method or put back by
 * resetSyncingOutboxOperationsToPending, since a syncing operation is not claimed again.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "sync/DesktopLocalSyncStore.hpp"
#include "platform/ISO8601.hpp"
#include "platform/UUID.hpp"

namespace plovtern {

namespace {

using Operations = std::vector<DesktopOutboxOperationRecord>;

// The newest sequence queued per scope key.
std::unordered_map<std::string, std::int64_t> newestSequenceByScope(const Operations& operations) {
    std::unordered_map<std::string, std::int64_t> newest;
    for (const auto& operation : operations) {
        // try_emplace inserts only when the scope is new, so later operations fall through to the
        // max: scope A at 3 and 7 gives 7, whichever comes first.
        auto [entry, inserted] = newest.try_emplace(operation.scope.scopeKey, operation.sequence);
        if (!inserted) entry->second = std::max(entry->second, operation.sequence);
    }
    return newest;
}

// Equal sequences do not count as superseded, so the newest operation of a scope survives a check
// against a map that includes itself. A scope absent from the map has nothing newer.
bool isSuperseded(const DesktopOutboxOperationRecord& operation,
                  const std::unordered_map<std::string, std::int64_t>& newest) {
    const auto found = newest.find(operation.scope.scopeKey);
    return found != newest.end() && found->second > operation.sequence;
}

// Gives end() for an unknown id, which the failure methods test before they dereference:
// removeOutboxOperations can delete an operation whose send is still running.
Operations::iterator findOperation(Operations& operations, const std::string& operationId) {
    return std::find_if(operations.begin(), operations.end(),
                        [&](const auto& operation) { return operation.operationId == operationId; });
}

// A refused or failed write for a scope that has a newer write queued is obsolete: the newer one carries the
// value, and sending the old one after it would undo it. Answers whether it was dropped.
bool dropIfSuperseded(Operations& operations, Operations::iterator operation) {
    const bool superseded = std::any_of(operations.begin(), operations.end(), [&](const auto& other) {
        return other.scope.scopeKey == operation->scope.scopeKey && other.sequence > operation->sequence;
    });
    // Erasing invalidates the iterator, so a caller that gets true must not touch the operation
    // again; both failure methods return at once.
    if (superseded) operations.erase(operation);
    return superseded;
}

// Wipes what an earlier server answer left behind. Unsetting retryable matters to the next claim,
// where only an explicit false holds a failed operation back.
void clearReceipt(DesktopOutboxOperationRecord& operation) {
    operation.receiptStatus.reset();
    operation.receiptCode.reset();
    operation.retryable.reset();
    operation.serverSyncVersion.reset();
}

}  // namespace

Operations DesktopLocalSyncStore::mergedOutboxOperations(Operations existing, DesktopOutboxOperationRecord incoming) {
    if (incoming.mergePolicy == outboxMergeReplaceByScope) {
        // A syncing operation stays even when its scope is replaced, because its send is under way
        // and its outcome is still looked up by id. With 4 failed and 5 syncing in the scope, an
        // incoming 6 leaves 5 and 6; should 5 then fail, dropIfSuperseded removes it.
        std::erase_if(existing, [&](const auto& operation) {
            return operation.status != outboxStatusSyncing && operation.scope.scopeKey == incoming.scope.scopeKey;
        });
    } else if (incoming.mergePolicy == outboxMergeDropIfSuperseded) {
        // Here the incoming operation gives way to one already pending or syncing in its scope. A
        // failed one does not block it: both stay queued, and the next claim discards the failed
        // one as the older.
        const bool queued = std::any_of(existing.begin(), existing.end(), [&](const auto& operation) {
            return operation.scope.scopeKey == incoming.scope.scopeKey && operation.status != outboxStatusFailed;
        });
        if (queued) return existing;
    }
    // Any other merge policy comes straight here and is appended without a look at the scope.
    // Adding at the end keeps the list in sequence order.
    existing.push_back(std::move(incoming));
    return existing;
}

// Builds a complete pending record and leaves it to mergedOutboxOperations whether that record
// replaces others, joins them or gives way to one already queued.
void DesktopLocalSyncStore::enqueueOutboxOperation(const std::string& operationType, const std::string& petId,
                                                   const JSONValue& payload, const DesktopOutboxOperationScope& scope,
                                                   const std::string& mergePolicy,
                                                   std::optional<std::int64_t> baseSyncVersion) {
    mutate([&](DesktopLocalSyncState& state) {
        const std::string now = nowText();
        DesktopOutboxOperationRecord record;
        record.operationId = "op_" + UUID::random().lowercasedString();
        record.operationType = operationType;
        record.petId = petId;
        record.payload = payload;
        record.scope = scope;
        record.mergePolicy = mergePolicy;
        record.baseSyncVersion = baseSyncVersion;
        // A version given by the caller wins. Otherwise the write is based on the version last
        // recorded for its scope, and it stays without one if that scope is not known yet.
        if (!record.baseSyncVersion && state.syncScopes) {
            const auto& scopes = *state.syncScopes;
            const auto known = std::find_if(scopes.begin(), scopes.end(),
                                            [&](const auto& stored) { return stored.scopeKey == scope.scopeKey; });
            if (known != scopes.end()) record.baseSyncVersion = known->syncVersion;
        }
        record.createdAt = now;
        record.updatedAt = now;
        record.retryCount = 0;
        record.status = outboxStatusPending;
        // The list is strictly increasing in sequence, so its last record holds the highest.
        record.sequence = state.outboxOperations.empty() ? 1 : state.outboxOperations.back().sequence + 1;
        // The sequence was taken before this merge, while the records about to be replaced were
        // still listed: with 4 and 5 queued and 5 being replaced, the new record gets 6, above the
        // one it replaces.
        state.outboxOperations = mergedOutboxOperations(std::move(state.outboxOperations), std::move(record));
        return true;
    });
}

// Takes out the pet's operations in whatever status, syncing included. A result arriving later for
// one of them finds no such id and leaves the queue as it is.
void DesktopLocalSyncStore::removeOutboxOperations(const std::string& petId) {
    mutate([&](DesktopLocalSyncState& state) {
        std::erase_if(state.outboxOperations, [&](const auto& operation) { return operation.petId == petId; });
        return true;
    });
}

// Moves up to limit due operations to syncing and returns copies of them, lowest sequence first.
// Obsolete operations are removed beforehand so that they cannot use up places in the limit.
std::vector<DesktopOutboxSyncClaim> DesktopLocalSyncStore::claimPendingOutboxOperations(std::int64_t limit) {
    std::vector<DesktopOutboxSyncClaim> claimed;
    mutate([&](DesktopLocalSyncState& state) {
        const std::string now = nowText();
        const auto nowTime = parseISO8601(now);
        // An unsent operation with a newer one of its scope behind it (left by a crash mid-send, or kept failed
        // beside a newer one) is obsolete: sending it would put the older value last.
        const auto newest = newestSequenceByScope(state.outboxOperations);
        // The map counts syncing operations too, so a pending 5 is dropped when 6 of its scope is
        // already being sent. Syncing ones are spared here because the mark methods settle them.
        const auto dropped = std::erase_if(state.outboxOperations, [&](const auto& operation) {
            return operation.status != outboxStatusSyncing && isSuperseded(operation, newest);
        });
        const auto isDue = [&](const DesktopOutboxOperationRecord& operation) {
            if (operation.status == outboxStatusPending) return true;
            if (operation.status != outboxStatusFailed) return false;
            // An unset retryable does not equal false, so a failure that came without a verdict on
            // retrying stays eligible.
            if (operation.retryable == false) return false;
            if (!operation.nextRetryAt || !nowTime) return true;
            const auto retryTime = parseISO8601(*operation.nextRetryAt);
            // A retry time that cannot be parsed counts as reached, so a bad stamp does not park
            // the operation for good.
            return !retryTime || *retryTime <= *nowTime;
        };
        // Clamped before the cast, since a negative limit would turn into a huge unsigned number
        // and claim everything that is due.
        const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
        std::unordered_set<std::string> kept;
        for (const auto& operation : state.outboxOperations) {
            if (kept.size() >= wanted) break;
            if (isDue(operation)) kept.insert(operation.operationId);
        }
        // Even with nothing to claim, dropped operations have to be saved. That includes a limit
        // of 0, which still clears out obsolete ones.
        if (kept.empty()) return dropped > 0;
        for (auto& operation : state.outboxOperations) {
            if (!kept.contains(operation.operationId)) continue;
            operation.status = outboxStatusSyncing;
            operation.updatedAt = now;
            operation.latestError.reset();
            clearReceipt(operation);
            operation.nextRetryAt.reset();
            // Copied after the changes above, so the claim already shows the syncing status.
            // Claiming does not raise retryCount; the failure methods do.
            claimed.push_back(DesktopOutboxSyncClaim{operation, operation.retryCount});
        }
        return true;
    });
    // A failed save has thrown by now, so nothing counts as claimed unless it was written.
    return claimed;
}

// Success erases the operation outright, so the queue holds no synced records. An unknown id is
// not an error.
void DesktopLocalSyncStore::markOutboxOperationSynced(const std::string& operationId) {
    mutate([&](DesktopLocalSyncState& state) {
        std::erase_if(state.outboxOperations,
                      [&](const auto& operation) { return operation.operationId == operationId; });
        return true;
    });
}

// Records a failure that has no receipt. As clearReceipt unsets retryable, nextRetryAt alone
// decides when the operation is due again; without one it is due at the next claim.
void DesktopLocalSyncStore::markOutboxOperationFailed(const std::string& operationId, const std::string& latestError,
                                                      const std::optional<std::string>& nextRetryAt) {
    mutate([&](DesktopLocalSyncState& state) {
        auto& operations = state.outboxOperations;
        const auto operation = findOperation(operations, operationId);
        if (operation == operations.end()) return false;
        // Comes before any field is written: a newer write in the scope makes a retry pointless,
        // so the operation is gone and true reports the removal as a change.
        if (dropIfSuperseded(operations, operation)) return true;
        operation->status = outboxStatusFailed;
        operation->retryCount += 1;
        operation->updatedAt = nowText();
        operation->latestError = latestError;
        operation->nextRetryAt = nextRetryAt;
        clearReceipt(*operation);
        return true;
    });
}

// Records a failure together with the receipt's details. Here retryable is set explicitly: with
// false the operation stays listed as failed but is not claimed, until a newer write of its scope
// displaces it or it is removed.
void DesktopLocalSyncStore::markOutboxOperationReceiptFailed(const std::string& operationId,
                                                             const std::string& receiptStatus,
                                                             const std::string& latestError,
                                                             const std::optional<std::string>& receiptCode,
                                                             bool retryable,
                                                             const std::optional<std::int64_t>& serverSyncVersion) {
    mutate([&](DesktopLocalSyncState& state) {
        auto& operations = state.outboxOperations;
        const auto operation = findOperation(operations, operationId);
        if (operation == operations.end()) return false;
        if (dropIfSuperseded(operations, operation)) return true;
        operation->status = outboxStatusFailed;
        operation->retryCount += 1;
        operation->updatedAt = nowText();
        operation->latestError = latestError;
        operation->receiptStatus = receiptStatus;
        operation->receiptCode = receiptCode;
        operation->retryable = retryable;
        operation->serverSyncVersion = serverSyncVersion;
        // No waiting time goes with a receipt, so a retryable operation is due again at the very
        // next claim.
        operation->nextRetryAt.reset();
        return true;
    });
}

// Puts unsettled claims back in the queue with retryCount untouched, so an interrupted send does
// not count as a failure. It must not run while sends are in progress: their operations would
// become claimable again and could go out twice.
void DesktopLocalSyncStore::resetSyncingOutboxOperationsToPending() {
    const auto anySyncing = [](const DesktopLocalSyncState& state) {
        return std::any_of(state.outboxOperations.begin(), state.outboxOperations.end(),
                           [](const auto& operation) { return operation.status == outboxStatusSyncing; });
    };
    mutateIf(anySyncing, [&](DesktopLocalSyncState& state) {
        const std::string now = nowText();
        bool changed = false;
        for (auto& operation : state.outboxOperations) {
            if (operation.status != outboxStatusSyncing) continue;
            operation.status = outboxStatusPending;
            operation.updatedAt = now;
            operation.nextRetryAt.reset();
            changed = true;
        }
        return changed;
    });
}

// Optional parts are left out rather than written as null, so a reader has to test for the key.
// operationJSON follows the same rule.
JSONValue DesktopLocalSyncStore::scopeJSON(const DesktopOutboxOperationScope& scope) {
    JSONValue::Object object{{"scopeKey", scope.scopeKey}};
    if (scope.petId) object.emplace("petId", *scope.petId);
    if (scope.actionId) object.emplace("actionId", *scope.actionId);
    if (scope.fieldPath) {
        JSONValue::Array path(scope.fieldPath->begin(), scope.fieldPath->end());
        object.emplace("fieldPath", std::move(path));
    }
    return JSONValue(std::move(object));
}

JSONValue DesktopLocalSyncStore::operationJSON(const DesktopOutboxOperationRecord& operation) {
    // Integers are cast to double because that is the type in which JSONValue holds its numbers.
    JSONValue::Object object{
        {"operationId", operation.operationId},
        {"operationType", operation.operationType},
        {"petId", operation.petId},
        {"payload", operation.payload},
        {"mergePolicy", operation.mergePolicy},
        {"scope", scopeJSON(operation.scope)},
        {"createdAt", operation.createdAt},
        {"retryCount", static_cast<double>(operation.retryCount)},
        {"status", operation.status},
    };
    if (operation.baseSyncVersion) {
        object.emplace("baseSyncVersion", static_cast<double>(*operation.baseSyncVersion));
    }
    if (operation.updatedAt) object.emplace("updatedAt", *operation.updatedAt);
    if (operation.latestError) object.emplace("latestError", *operation.latestError);
    if (operation.receiptStatus) object.emplace("receiptStatus", *operation.receiptStatus);
    if (operation.receiptCode) object.emplace("receiptCode", *operation.receiptCode);
    if (operation.retryable) object.emplace("retryable", *operation.retryable);
    if (operation.serverSyncVersion) {
        object.emplace("serverSyncVersion", static_cast<double>(*operation.serverSyncVersion));
    }
    if (operation.nextRetryAt) object.emplace("nextRetryAt", *operation.nextRetryAt);
    return JSONValue(std::move(object));
}

JSONValue DesktopLocalSyncStore::outboxStatusJSON(const Operations& operations,
                                                  const std::optional<DesktopSyncCheckpointProjection>& checkpoint,
                                                  const std::vector<DesktopSyncScopeStateRecord>& syncScopes) {
    std::int64_t pending = 0, syncing = 0, failed = 0, conflict = 0, rejected = 0, retryable = 0;
    const std::string* latestError = nullptr;
    JSONValue::Array list;
    list.reserve(operations.size());
    for (const auto& operation : operations) {
        // The three status counts exclude one another, while conflict and rejected come from the
        // receipt and overlap with failed. One failed operation with receipt status "conflict" and
        // retryable false adds 1 to failedCount and conflictCount and 0 to retryableCount.
        if (operation.status == outboxStatusPending) ++pending;
        if (operation.status == outboxStatusSyncing) ++syncing;
        if (operation.status == outboxStatusFailed) {
            ++failed;
            // Unset counts as retryable, in line with the claim, where only an explicit false
            // rules out a retry.
            if (operation.retryable.value_or(true)) ++retryable;
        }
        if (operation.receiptStatus == "conflict") ++conflict;
        if (operation.receiptStatus == "rejected") ++rejected;
        // The last error in list order wins, which need not be the latest in time. The pointer
        // leads into operations, which outlives its use below.
        if (operation.latestError) latestError = &*operation.latestError;
        list.push_back(operationJSON(operation));
    }
    JSONValue::Object status{
        {"pendingCount", static_cast<double>(pending)},   {"syncingCount", static_cast<double>(syncing)},
        {"failedCount", static_cast<double>(failed)},     {"conflictCount", static_cast<double>(conflict)},
        {"rejectedCount", static_cast<double>(rejected)}, {"retryableCount", static_cast<double>(retryable)},
        {"operations", std::move(list)},
    };
    if (latestError) status.emplace("latestError", *latestError);
    if (checkpoint) {
        status.emplace("serverSyncVersion", static_cast<double>(checkpoint->serverSyncVersion));
        status.emplace("lastSeenServerSyncVersion", static_cast<double>(checkpoint->lastSeenServerSyncVersion));
        // True while less has been seen than the server holds: 8 seen of 10 is pending, 10 of 10
        // is not.
        status.emplace("checkpointPending", checkpoint->lastSeenServerSyncVersion < checkpoint->serverSyncVersion);
        if (checkpoint->updatedAt) status.emplace("syncCheckpointUpdatedAt", *checkpoint->updatedAt);
        if (checkpoint->lastPulledAt) status.emplace("syncCheckpointLastPulledAt", *checkpoint->lastPulledAt);
        if (checkpoint->lastConfirmedAt) status.emplace("syncCheckpointLastConfirmedAt", *checkpoint->lastConfirmedAt);
    }
    // A count of zero is left out instead of being reported.
    if (!syncScopes.empty()) status.emplace("knownScopeCount", static_cast<double>(syncScopes.size()));
    return JSONValue(std::move(status));
}

}  // namespace plovtern
