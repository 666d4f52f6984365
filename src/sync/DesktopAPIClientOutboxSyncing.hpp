/*
 * Lets code written against the outbox syncing interface run on a cloud API client, by forwarding
 * its calls.
 */
#pragma once

// The cloud API client as the outbox sync worker's service.

#include <memory>

#include "cloud/DesktopAPIClient.hpp"
#include "sync/DesktopOutboxSyncing.hpp"

namespace plovtern {

class DesktopAPIClientOutboxSyncing final : public DesktopOutboxSyncing {
public:
    explicit DesktopAPIClientOutboxSyncing(std::shared_ptr<const DesktopAPIClient> client);

    async::Task<JSONValue> syncOutboxOperations(std::vector<DesktopOutboxOperationRecord> operations) override;
    async::Task<JSONValue> fetchDesktopSyncState(std::optional<std::int64_t> since) override;
    async::Task<JSONValue> updateDesktopSyncCheckpoint(std::int64_t lastSeenServerSyncVersion,
                                                       std::string idempotencyKey) override;

private:
    // Shared with the coroutines in flight, which copy it, and not null after construction because
    // the constructor throws on an empty pointer.
    std::shared_ptr<const DesktopAPIClient> client_;
};

}  // namespace plovtern
