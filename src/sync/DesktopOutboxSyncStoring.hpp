#pragma once

// What the outbox sync worker needs of the local sync store: claiming due outbox operations, recording what
// became of each, and the sync state and checkpoint the service reports. Every call runs synchronously on the
// store's own queue and blocks its caller until the change is saved (or found unnecessary); a failed save is
// thrown and leaves the store as it was.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/DesktopOutboxOperationRecord.hpp"
#include "platform/JSONValue.hpp"

namespace plovtern {

// A claimed operation: what the cloud client sends, plus how often it failed before (the backoff reads it).
struct DesktopOutboxSyncClaim {
    DesktopOutboxOperationRecord operation;
    std::int64_t retryCount = 0;

    bool operator==(const DesktopOutboxSyncClaim&) const = default;
};

class DesktopOutboxSyncStoring {
public:
    virtual ~DesktopOutboxSyncStoring() = default;

    // Operations a previous process left "syncing" go back to "pending".
    virtual void resetSyncingOutboxOperationsToPending() = 0;
    // Marks up to `limit` due operations "syncing", in outbox order, and returns them; none when limit <= 0.
    virtual std::vector<DesktopOutboxSyncClaim> claimPendingOutboxOperations(std::int64_t limit) = 0;
    // Removes the operation (the service accepted it).
    virtual void markOutboxOperationSynced(const std::string& operationId) = 0;
    // "failed", one more retry; sendable again at `nextRetryAt`, or at once when absent.
    virtual void markOutboxOperationFailed(const std::string& operationId, const std::string& latestError,
                                           const std::optional<std::string>& nextRetryAt) = 0;
    // "failed" by the service's refusal; claimed again only when `retryable`.
    virtual void markOutboxOperationReceiptFailed(const std::string& operationId, const std::string& receiptStatus,
                                                  const std::string& latestError,
                                                  const std::optional<std::string>& receiptCode, bool retryable,
                                                  const std::optional<std::int64_t>& serverSyncVersion) = 0;
    // Records a sync state reply; the server sync version it carries, or none (then nothing was written).
    virtual std::optional<std::int64_t> recordDesktopSyncState(const JSONValue& reply) = 0;
    // Records a checkpoint confirmation reply; a reply of the wrong shape writes nothing.
    virtual void recordDesktopSyncCheckpointConfirmation(const JSONValue& reply) = 0;
    // The stored checkpoint's last seen server sync version, read under the state lock; none while no
    // checkpoint is stored.
    virtual std::optional<std::int64_t> storedLastSeenServerSyncVersion() const = 0;
};

}  // namespace plovtern
