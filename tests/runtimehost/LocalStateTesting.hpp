#pragma once

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/LocalCacheTesting.hpp"

namespace plovtern::testing {

// A complete installed version under a pet folder: its manifest and every frame file.
inline void writeInstalledVersion(const std::filesystem::path& petDirectory, const std::string& action,
                                  const std::string& version, int frames = 2) {
    const auto directory = petDirectory / "actions" / action / version;
    writeFile(directory / "manifest.json", versionManifest(action, version, frames).dump());
    for (int frame = 1; frame <= frames; ++frame) {
        char name[32];
        std::snprintf(name, sizeof name, "frames/frame_%04d.webp", frame);
        writeFile(directory / name, "frame");
    }
}

// An install manifest binding each action to "<action>_v1".
inline nlohmann::json installManifestBinding(const std::vector<std::string>& actions) {
    nlohmann::json bindings = nlohmann::json::object();
    for (const auto& action : actions) bindings[action] = action + "_v1";
    return {{"currentBindings", bindings}, {"requiredActions", nlohmann::json::object()}};
}

}  // namespace plovtern::testing
