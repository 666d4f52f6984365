#pragma once

#include <optional>
#include <string>

#include "localcache/DesktopPetInstallManifest.hpp"

namespace plovtern::testing {

// An install-manifest action bound to a version of its own.
inline DesktopPetInstallManifestAction ownVersion(const std::string& id,
                                                  std::optional<std::string> version = std::nullopt) {
    return {id, DesktopPetInstallManifestAction::AssetKind::actionVersionZip, std::move(version), std::nullopt,
            std::nullopt, std::nullopt};
}

// An install-manifest action drawn as the mirror of another.
inline DesktopPetInstallManifestAction derivedFrom(const std::string& id, std::optional<std::string> source,
                                                   std::optional<std::string> sourceVersion = std::nullopt) {
    return {id,
            DesktopPetInstallManifestAction::AssetKind::derivedTransform,
            std::nullopt,
            std::move(source),
            std::move(sourceVersion),
            std::string("mirror_horizontal")};
}

}  // namespace plovtern::testing
