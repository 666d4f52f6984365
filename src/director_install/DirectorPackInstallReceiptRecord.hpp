#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "director/DirectorPackCloudPayloads.hpp"
#include "platform/JSONValue.hpp"

namespace plovtern {

// One install receipt waiting in the queue file to be posted to the cloud service.
struct DirectorPackInstallReceiptRecord {
    std::string localId;  // the queue identity; the idempotency key of the input
    std::string versionId;
    JSONValue input;  // the body posted to the version's receipts endpoint
    std::int64_t retryCount = 0;
    std::optional<std::string> nextRetryAt;  // ISO 8601; absent means due now
    std::optional<std::string> latestError;
    std::string createdAt;
    std::string updatedAt;

    bool operator==(const DirectorPackInstallReceiptRecord&) const = default;

    // An object with one member per field; absent optionals are left out.
    JSONValue json() const;
    // Nothing when the value is not an object, a required member is missing or has the wrong type, or an
    // optional one is there with the wrong type (null counts as absent). Other members are ignored.
    static std::optional<DirectorPackInstallReceiptRecord> fromJSON(const JSONValue& value);
};

// Builds the receipt the installer hands over at each stage of an install.
struct DirectorPackInstallReceiptFactory {
    static constexpr std::size_t maximumErrorMessageLength = 1000;  // in characters (grapheme clusters)

    // A new record: its local id is the input's idempotency key, "director-install:<versionId>:<attemptId>:
    // <status>"; no retries yet; created and updated now. A "failed" status carries "errorCode" and
    // "errorMessage" from `error` ("native_error" and "unknown" when there is none). `clientVersion` defaults
    // to the main bundle's short version, else "0.1.0".
    static DirectorPackInstallReceiptRecord make(
        const DesktopDirectorPackBindingPayload& binding, const std::string& status, const std::string& attemptId,
        const std::string& stage, bool cacheHit, const std::exception_ptr& error = nullptr,
        const JSONValue::Object& metadata = {}, std::optional<std::string> clientVersion = std::nullopt,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    // The binding's identity, the stage and the cache hit, with the caller's metadata laid over them.
    static JSONValue::Object receiptMetadata(const DesktopDirectorPackBindingPayload& binding, const std::string& stage,
                                             bool cacheHit, const JSONValue::Object& metadata = {});

    // The main bundle's "CFBundleShortVersionString", else "0.1.0".
    static std::string defaultClientVersion();
};

// The first `count` user-perceived characters of the text (invalid UTF-8 replaced first).
std::string prefixOfCharacters(const std::string& text, std::size_t count);

}  // namespace plovtern
