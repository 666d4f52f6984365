#pragma once

// A reference picture the user picked for the cloud's pet generation, made ready for upload: its type told by
// its bytes, its size and pixel size checked, a private copy in this process's temporary folder and, when it
// can be drawn here, a small preview the page can show at once.
//
// The temporary folders live in one per-process parent "plovtern-generation-<random>" (mode 0700) under the
// user's temporary directory, made when the first picture is copied, removed on quit, and swept by a later
// start when a crash left it; the copies and previews inside are never readable by other users.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ImageDecoder.hpp"

namespace plovtern {

class LocalPreviewRegistry;

// A picked image prepared for upload.
struct GenerationReferenceImageFile {
    std::filesystem::path uploadURL;  // the private temporary copy that is uploaded
    std::int64_t sizeBytes = 0;       // at least 1
    std::string fileName;             // the last path component, as the user named it
    std::string fileExtension;        // sanitised; may be empty
    std::string contentType;          // "image/png", "image/jpeg" or "image/webp"
    std::optional<std::string> previewUrl;

    bool operator==(const GenerationReferenceImageFile&) const = default;
};

struct GenerationReferenceImage {
    // The largest file accepted for upload.
    static constexpr std::int64_t maximumSizeBytes = 25 * 1024 * 1024;
    // The longest side of the preview.
    static constexpr std::uint32_t previewMaximumPixelSize = 720;
    // The preview's JPEG quality: a compression factor of 0.82.
    static constexpr int previewJPEGQuality = 82;
    static constexpr std::string_view uploadsDirectoryName = "PlovternGenerationUploads";
    static constexpr std::string_view previewsDirectoryName = "PlovternGenerationPreviews";

    static constexpr std::string_view temporaryRootPrefix = "plovtern-generation-";

    // This process's private parent folder in the user's temporary directory; naming it makes nothing.
    // Throws std::filesystem::filesystem_error when there is no temporary directory.
    static std::filesystem::path temporaryRoot();
    // Makes that folder when it is not there yet (thread-safe). Throws std::filesystem::filesystem_error.
    static std::filesystem::path makeTemporaryRoot();
    // On quit: the folder goes with every copy and preview in it.
    static void removeTemporaryRoot();
    // At start: the folders of earlier runs that ended without removing theirs; never a running one's.
    static std::vector<std::filesystem::path> sweepAbandonedTemporaryRoots(const std::filesystem::path& parent);
    static std::filesystem::path uploadsDirectory() { return temporaryRoot() / uploadsDirectoryName; }
    static std::filesystem::path previewsDirectory() { return temporaryRoot() / previewsDirectoryName; }

    // The MIME type the leading bytes of a file announce: "image/png", "image/jpeg", "image/webp", "image/gif",
    // else "application/octet-stream". The name of the file plays no part.
    static std::string referenceImageContentType(std::string_view leadingBytes);
    // The pixel size of a PNG, JPEG or WebP file read from its headers; nothing when they do not read.
    static std::optional<ImagePixelSize> referenceImagePixelSize(const std::filesystem::path& file,
                                                                 std::string_view contentType);
    // The extension lower-cased, only its letters and digits (of any script) kept, at most 16 of them.
    static std::string sanitizedFileExtension(std::string_view extension);
    // "<uuid>.<extension>", or "<uuid>.image" without an extension.
    static std::string uploadCopyFileName(std::string_view sanitizedExtension);

    // Checks the picked file and copies it to `copyURL` (in uploadsDirectory()), then makes the preview. The
    // copy is removed again when a later step fails. Failures are DesktopBridgeFailure values: the refusals
    // of the file as "invalid_params", any other failure as "native_error" "Failed to read reference image: ...".
    static GenerationReferenceImageFile readGenerationReferenceImage(const std::filesystem::path& pickedURL,
                                                                     const std::filesystem::path& copyURL,
                                                                     LocalPreviewRegistry* previewRegistry);

    // A JPEG preview "<uuid>.jpg" in previewsDirectory(), made from the whole first image turned upright by its
    // orientation, at most previewMaximumPixelSize pixels on the longer side (never enlarged), written
    // atomically and registered with the registry; nothing without a registry or on any failure.
    static std::optional<std::string> makeGenerationReferencePreviewURL(const std::filesystem::path& sourceURL,
                                                                        LocalPreviewRegistry* previewRegistry);
};

}  // namespace plovtern
