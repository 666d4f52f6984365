/*
 * Builds inputs for tests: install-manifest actions, files on disk and an action version manifest
 * as JSON. The two action helpers fill the same fields in opposite ways, one giving a version and
 * no source, the other a source and no version.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "localcache/DesktopPetInstallManifest.hpp"

namespace plovtern::testing {

// An install-manifest action bound to a version of its own.
inline DesktopPetInstallManifestAction ownVersion(const std::string& id,
                                                  std::optional<std::string> version = std::nullopt) {
    // The three empty fields at the end are the source, its version and the transform, which
    // derivedFrom fills instead.
    return {id, DesktopPetInstallManifestAction::AssetKind::actionVersionZip, std::move(version), std::nullopt,
            std::nullopt, std::nullopt};
}

// An install-manifest action drawn as the mirror of another.
inline DesktopPetInstallManifestAction derivedFrom(const std::string& id, std::optional<std::string> source,
                                                   std::optional<std::string> sourceVersion = std::nullopt) {
    // A null `source` passes through as it is, so a test can also build a derived action that
    // names none.
    return {id,
            DesktopPetInstallManifestAction::AssetKind::derivedTransform,
            std::nullopt,
            std::move(source),
            std::move(sourceVersion),
            std::string("mirror_horizontal")};
}

// Writes a fixture file, creating its folders.
inline void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// A valid action version manifest with `frameCount` frames at "frames/frame_%04d.webp".
inline nlohmann::json versionManifest(const std::string& actionId, const std::string& versionId, int frameCount) {
    // Pairs led by a string become object members, while {64, 64} becomes an array. The pattern
    // pads to four digits: frame 7 is "frames/frame_0007.webp".
    return {{"artifactSchemaVersion", "action-version.frame2d.v1"},
            {"rendererKind", "frame2d"},
            {"rendererVersion", "2.3-beta"},
            {"petSchemaVersion", "pet.frame2d.v1"},
            {"runtimeProtocolVersion", "runtime-protocol.v1"},
            {"actionId", actionId},
            {"actionVersionId", versionId},
            {"frameFormat", "webp-alpha"},
            {"frameSize", {64, 64}},
            {"frameCount", frameCount},
            {"fps", 12},
            {"loopType", "loop"},
            {"framePathPattern", "frames/frame_%04d.webp"}};
}

}  // namespace plovtern::testing
