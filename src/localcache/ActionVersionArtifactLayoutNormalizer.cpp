#include "localcache/ActionVersionArtifactLayoutNormalizer.hpp"

#include <cmath>
#include <set>
#include <string>
#include <system_error>

#include "localcache/ActionVersionCachePaths.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/UUID.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

bool isRegularFileAt(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

// The manifest reader refuses absolute patterns and ".." segments; a NUL would still cut the
// path short at the system call, so frame paths are checked once more before any file work.
fs::path frameURL(const fs::path& directory, const ActionVersionManifestPayload& manifest, std::int64_t frameIndex) {
    const auto relative = manifest.framePath(frameIndex);
    const auto normal = fs::path(relative).lexically_normal();
    if (relative.find('\0') != std::string::npos || normal.is_absolute() || normal.empty() || *normal.begin() == "..") {
        throw DesktopBridgeFailure("cache_manifest_schema_invalid", "Frame path pattern is invalid");
    }
    return directory / relative;
}

std::string standardized(const fs::path& path) { return path.lexically_normal().string(); }

}  // namespace

void ActionVersionArtifactLayoutNormalizer::normalize(const fs::path& extractedDirectory,
                                                      const ActionVersionManifestPayload& sourceManifest,
                                                      const ActionVersionManifestPayload& expectedManifest,
                                                      const JSONValue& expectedManifestJSON) const {
    validateCompatibility(sourceManifest, expectedManifest);
    const auto mappings = frameMappings(extractedDirectory, sourceManifest, expectedManifest);
    normalizeFrames(mappings, extractedDirectory);

    const auto manifestURL =
        appendingPathComponent(extractedDirectory, policyProvider.policy.cache.actionVersionManifestFileName);
    writeAtomically(manifestURL, jsontext::indentedText(expectedManifestJSON));
    // The archive's own manifest may have been read through the cache moments ago, and a file
    // rewritten within the same clock tick can keep its size and dates.
    if (jsonFileCache) jsonFileCache->invalidate(manifestURL);

    // Geometry describes the frames as they were; the compiled-in name is the one the geometry
    // cache itself writes.
    const auto geometryURL =
        appendingPathComponent(extractedDirectory, DesktopPolicyProvider::fallback().policy.frameGeometry.fileName);
    if (existsAt(geometryURL)) fs::remove(geometryURL);
}

void ActionVersionArtifactLayoutNormalizer::validateCompatibility(
    const ActionVersionManifestPayload& sourceManifest, const ActionVersionManifestPayload& expectedManifest) {
    const auto& source = sourceManifest;
    const auto& expected = expectedManifest;
    if (source.actionId != expected.actionId || source.actionVersionId != expected.actionVersionId ||
        source.frameFormat != expected.frameFormat || source.frameSize != expected.frameSize ||
        source.frameCount != expected.frameCount || !(std::abs(source.fps - expected.fps) < 0.0001) ||
        source.loopType != expected.loopType) {
        throw DesktopBridgeFailure("artifact_manifest_mismatch", "Action manifest does not match descriptor");
    }
}

std::vector<ActionVersionArtifactLayoutNormalizer::FrameMapping> ActionVersionArtifactLayoutNormalizer::frameMappings(
    const fs::path& extractedDirectory, const ActionVersionManifestPayload& sourceManifest,
    const ActionVersionManifestPayload& expectedManifest) {
    std::vector<FrameMapping> mappings;
    mappings.reserve(static_cast<std::size_t>(std::max<std::int64_t>(expectedManifest.frameCount, 0)));
    for (std::int64_t frameIndex = 1; frameIndex <= expectedManifest.frameCount; ++frameIndex) {
        // framePath refuses an index outside either manifest's range.
        auto sourceURL = frameURL(extractedDirectory, sourceManifest, frameIndex);
        auto targetURL = frameURL(extractedDirectory, expectedManifest, frameIndex);
        if (!isRegularFileAt(sourceURL)) {
            throw DesktopBridgeFailure("frame_asset_missing", "Action frame asset is missing");
        }
        mappings.push_back({std::move(sourceURL), std::move(targetURL)});
    }
    return mappings;
}

void ActionVersionArtifactLayoutNormalizer::normalizeFrames(const std::vector<FrameMapping>& mappings,
                                                            const fs::path& extractedDirectory) {
    std::vector<const FrameMapping*> pending;
    for (const auto& mapping : mappings) {
        if (standardized(mapping.sourceURL) != standardized(mapping.targetURL)) pending.push_back(&mapping);
    }
    if (pending.empty()) return;

    const auto temporaryDirectory = extractedDirectory / (".frame-normalization-" + UUID::random().uuidString());
    fs::create_directories(temporaryDirectory);
    struct RemoveOnExit {
        const fs::path& directory;
        ~RemoveOnExit() {
            std::error_code ignored;
            fs::remove_all(directory, ignored);
        }
    } removeOnExit{temporaryDirectory};

    // Every pending frame is copied aside before the first move, so a target is only overwritten
    // once its old content (some other frame's source) is safe.
    for (std::size_t position = 0; position < pending.size(); ++position) {
        fs::copy_file(pending[position]->sourceURL, temporaryDirectory / std::to_string(position));
    }
    for (std::size_t position = 0; position < pending.size(); ++position) {
        const auto& target = pending[position]->targetURL;
        fs::create_directories(target.parent_path());
        if (existsAt(target)) fs::remove(target);
        fs::rename(temporaryDirectory / std::to_string(position), target);
    }

    std::set<std::string> targets;
    for (const auto& mapping : mappings) targets.insert(standardized(mapping.targetURL));
    for (const auto* mapping : pending) {
        if (!targets.count(standardized(mapping->sourceURL)) && existsAt(mapping->sourceURL)) {
            fs::remove(mapping->sourceURL);
        }
    }
}

}  // namespace plovtern
