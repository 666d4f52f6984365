#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "director/DirectorPackCloudPayloads.hpp"
#include "localcache/ActionVersionInstallResult.hpp"

namespace plovtern {

// A pet's director pack as installing or restoring it leaves it on disk. The manifest's folder is the pack's
// root: the manifest's paths are taken below it.
struct DirectorPackInstallResult {
    std::string petId;
    DesktopDirectorPackBindingPayload binding;
    std::filesystem::path packDirectory;
    std::filesystem::path manifestURL;                         // the pack's "director-pack.json"
    std::vector<ActionVersionInstallResult> installedActions;  // the pet's installed versions of the pack's actions
};

}  // namespace plovtern
