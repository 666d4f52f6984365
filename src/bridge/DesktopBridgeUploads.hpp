#pragma once

// The generation reference image: picked by the user, checked, and sent to the cloud's signed upload
// (DesktopBridgeUploadMethods.cpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bridge/DesktopBridgeContext.hpp"

namespace plovtern {

class DesktopBridgeCloudCalls;

class DesktopBridgeUploads {
public:
    DesktopBridgeUploads(std::shared_ptr<DesktopBridgeContext> context, std::shared_ptr<DesktopBridgeCloudCalls> cloud);

    async::Task<JSONValue> uploadGenerationReferenceImage(DesktopBridgeRequest request);

private:
    // The image the user picked in the open panel; nothing when cancelled or without a panel.
    async::Task<std::optional<std::filesystem::path>> chooseGenerationReferenceImageURL();
    // Sends the file to the signed upload descriptor's URL (https; plain http only to this machine).
    async::Task<void> putSignedUpload(std::filesystem::path fileURL, std::int64_t sizeBytes, JSONValue upload,
                                      std::string contentType);
    // Queues the removal of a temporary file on the file-I/O queue; returns at once, and a failure is dropped.
    void removeTemporaryFileInBackground(std::filesystem::path file);

    std::shared_ptr<DesktopBridgeContext> context_;
    const DesktopBridgeHostServices& services_;
    std::shared_ptr<DesktopBridgeCloudCalls> cloud_;
};

}  // namespace plovtern
