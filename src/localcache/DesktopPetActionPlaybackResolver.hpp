#pragma once

#include <memory>
#include <optional>
#include <string>

#include "localcache/ActionVersionInstallResult.hpp"
#include "localcache/ActionVersionInstalling.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "platform/async/Async.hpp"

namespace plovtern {

// Turns an action id named by the runtime into an installed, playable version. nullopt means the
// manifest offers no version; every failure is the installer's, unchanged. Sets no playback fields.
struct DesktopPetActionPlaybackResolver {
    std::shared_ptr<ActionVersionInstalling> installer;

    // The preferred id's result, else (only when it yields none) the fallback's, else nullopt.
    async::Task<std::optional<ActionVersionInstallResult>> installPlayableAction(
        std::string petId, DesktopPetInstallManifest manifest, std::string preferredActionId,
        std::optional<std::string> fallbackActionId) const;
    // The result for manifest.initialActionId(); no fallback.
    async::Task<std::optional<ActionVersionInstallResult>> installInitialAction(
        std::string petId, DesktopPetInstallManifest manifest) const;
    // Installs the source's version and relabels the result as the derived action.
    async::Task<std::optional<ActionVersionInstallResult>> installDerivedAction(
        std::string petId, DesktopPetInstallManifest manifest, DesktopPetInstallManifestAction action) const;

private:
    async::Task<std::optional<ActionVersionInstallResult>> installAction(std::string petId,
                                                                         DesktopPetInstallManifest manifest,
                                                                         std::string actionId) const;
};

}  // namespace plovtern
