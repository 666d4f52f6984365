#pragma once

// One queued local change as the outbox sync worker hands it to the cloud client. The local sync subsystem
// owns the outbox; these are the fields the client sends.

#include <cstdint>
#include <optional>
#include <string>

#include "policy/JSONValue.hpp"

namespace plovtern {

struct DesktopOutboxOperationScope {
    std::string scopeKey;

    bool operator==(const DesktopOutboxOperationScope&) const = default;
};

struct DesktopOutboxOperationRecord {
    std::string operationId;
    std::string operationType;
    std::string petId;  // may be empty
    JSONValue payload;
    DesktopOutboxOperationScope scope;
    std::optional<std::int64_t> baseSyncVersion;
    std::string createdAt;

    bool operator==(const DesktopOutboxOperationRecord&) const = default;
};

}  // namespace plovtern
