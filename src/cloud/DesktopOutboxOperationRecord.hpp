#pragma once

// One queued local change. The local sync store owns the outbox and keeps every field; the cloud client sends
// the first group (id, type, pet, payload, scope key, base version, creation time).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/JSONValue.hpp"

namespace plovtern {

// The synced value an operation overwrites. Only scopeKey takes part in merging.
struct DesktopOutboxOperationScope {
    std::string scopeKey{};
    std::optional<std::string> petId{};
    std::optional<std::string> actionId{};
    // Path of the changed field inside the scope's value.
    std::optional<std::vector<std::string>> fieldPath{};

    bool operator==(const DesktopOutboxOperationScope&) const = default;
};

struct DesktopOutboxOperationRecord {
    std::string operationId{};
    std::string operationType{};
    std::string petId{};  // may be empty
    JSONValue payload{};
    DesktopOutboxOperationScope scope{};
    std::optional<std::int64_t> baseSyncVersion{};
    std::string createdAt{};

    // The queue's own bookkeeping.
    std::string mergePolicy = "replace_by_scope";
    std::optional<std::string> updatedAt{};
    std::int64_t retryCount = 0;
    std::string status = "pending";  // "pending", "syncing" or "failed"
    std::optional<std::string> latestError{};
    std::optional<std::string> receiptStatus{};  // "conflict" or "rejected" after a refusal
    std::optional<std::string> receiptCode{};
    std::optional<bool> retryable{};
    std::optional<std::int64_t> serverSyncVersion{};
    std::optional<std::string> nextRetryAt{};
    // Position in the order the changes were made, strictly increasing along the outbox. Of two operations on one
    // scope the one with the greater sequence is the newer write, whatever order their results come back in.
    std::int64_t sequence = 0;

    bool operator==(const DesktopOutboxOperationRecord&) const = default;
};

}  // namespace plovtern
