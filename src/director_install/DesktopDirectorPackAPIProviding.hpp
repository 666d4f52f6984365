#pragma once

// The cloud service as director pack installation reaches it: the pet's pack projection, the signed
// download addresses of a pack version and of its objects, the download itself, the install receipts and
// the authenticated request the update check posts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DirectorPackAssetReference.hpp"
#include "director_install/DirectorPackInstallReceiptReporter.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

class DesktopDirectorPackAPIProviding : public DirectorPackInstallReceiptSending {
public:
    // GET /api/v1/desktop/pets/{petId}/director-pack: the projection's data.
    virtual async::Task<JSONValue> getDirectorPackProjection(std::string petId) const = 0;
    // The version's pack object download address (read with DirectorPackDownloadURLPayload::read).
    virtual async::Task<JSONValue> createDirectorPackDownloadUrl(std::string versionId) const = 0;
    // The download addresses of the named objects (read with DirectorPackAssetDownloadURLResultPayload::read).
    virtual async::Task<JSONValue> createDirectorPackAssetDownloadUrls(
        std::string versionId, std::vector<DirectorPackAssetReference> assets) const = 0;
    // Streams the reference into the destination and returns the complete file (see DesktopAPIClient).
    virtual async::Task<std::filesystem::path> downloadFile(std::string reference, std::filesystem::path destinationURL,
                                                            std::optional<std::int64_t> expectedSizeBytes,
                                                            std::string failureCode, std::string failureSubject,
                                                            bool allowRangeRetry, int transientRetryCount) const = 0;
    // One authenticated request: the reply envelope's data.
    virtual async::Task<JSONValue> apiRequest(std::string method, std::string path, std::optional<JSONValue> body,
                                              std::optional<std::string> accessTokenOverride) const = 0;
};

// The application's cloud client behind that interface.
class DesktopAPIClientDirectorPackAPI final : public DesktopDirectorPackAPIProviding {
public:
    explicit DesktopAPIClientDirectorPackAPI(DesktopAPIClient client) : client_(std::move(client)) {}

    async::Task<JSONValue> getDirectorPackProjection(std::string petId) const override {
        co_return co_await client_.getDirectorPackProjection(std::move(petId));
    }
    async::Task<JSONValue> createDirectorPackDownloadUrl(std::string versionId) const override {
        co_return co_await client_.createDirectorPackDownloadUrl(std::move(versionId));
    }
    async::Task<JSONValue> createDirectorPackAssetDownloadUrls(
        std::string versionId, std::vector<DirectorPackAssetReference> assets) const override {
        co_return co_await client_.createDirectorPackAssetDownloadUrls(std::move(versionId), std::move(assets));
    }
    async::Task<std::filesystem::path> downloadFile(std::string reference, std::filesystem::path destinationURL,
                                                    std::optional<std::int64_t> expectedSizeBytes,
                                                    std::string failureCode, std::string failureSubject,
                                                    bool allowRangeRetry, int transientRetryCount) const override {
        co_return co_await client_.downloadFile(std::move(reference), std::move(destinationURL), expectedSizeBytes,
                                                std::move(failureCode), std::move(failureSubject), allowRangeRetry,
                                                transientRetryCount);
    }
    async::Task<JSONValue> apiRequest(std::string method, std::string path, std::optional<JSONValue> body,
                                      std::optional<std::string> accessTokenOverride) const override {
        co_return co_await client_.apiRequest(std::move(method), std::move(path), std::move(body),
                                              std::move(accessTokenOverride));
    }
    // The reply is not used.
    async::Task<void> reportDirectorPackInstallReceipt(std::string versionId, JSONValue input) const override {
        co_await client_.reportDirectorPackInstallReceipt(std::move(versionId), std::move(input));
    }

    const DesktopAPIClient& client() const { return client_; }

private:
    DesktopAPIClient client_;
};

}  // namespace plovtern
