#pragma once

// The cloud service as the outbox sync worker sees it. Each call fails by throwing; the worker reads only the
// failure's description (and, for a batch, whether the service refused it for good).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/DesktopOutboxOperationRecord.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

class DesktopOutboxSyncing {
public:
    virtual ~DesktopOutboxSyncing() = default;

    // One batch: each record becomes one mutation whose client mutation id is its operationId. The reply
    // holds "receipts".
    virtual async::Task<JSONValue> syncOutboxOperations(std::vector<DesktopOutboxOperationRecord> operations) = 0;
    virtual async::Task<JSONValue> fetchDesktopSyncState(std::optional<std::int64_t> since) = 0;
    virtual async::Task<JSONValue> updateDesktopSyncCheckpoint(std::int64_t lastSeenServerSyncVersion,
                                                               std::string idempotencyKey) = 0;
};

}  // namespace plovtern
