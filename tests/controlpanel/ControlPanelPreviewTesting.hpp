#pragma once

// An installed pet in a real local cache folder, for the preview tests: action versions with real PNG frames
// and the runtime package that makes the pet available.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "animation/FrameFixtures.hpp"
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "support/LocalCacheTesting.hpp"

namespace plovtern::testing {

inline std::string tinyPNG(std::uint32_t side = 4) {
    RGBAImage image(side, side, 255);
    image.set(0, 0, 200, 10, 10, 255);
    return encodePNG(image);
}

// Versions of actions of one pet under `paths`, each frame a real PNG (named .png so its type is known).
struct InstalledPetFixture {
    ActionVersionCachePaths paths;
    std::string petId;

    void installVersion(const std::string& action, const std::string& version, int frameCount) const {
        const auto directory = paths.versionDirectory(petId, action, version);
        auto manifest = versionManifest(action, version, frameCount);
        manifest["frameFormat"] = "png-alpha";
        manifest["framePathPattern"] = "frames/frame_%04d.png";
        writeFile(directory / "manifest.json", manifest.dump());
        for (int frame = 1; frame <= frameCount; ++frame) {
            char name[32];
            std::snprintf(name, sizeof name, "frames/frame_%04d.png", frame);
            writeFile(directory / name, tinyPNG());
        }
    }

    // Installs the actions (id, version, frames) and writes the runtime package; answers the index.
    InstalledPetRuntimeIndex install(const std::vector<std::tuple<std::string, std::string, int>>& actions) const {
        DesktopPetInstallManifest manifest;
        for (const auto& [action, version, frames] : actions) {
            installVersion(action, version, frames);
            manifest.currentBindings[action] = version;
            manifest.requiredActions.emplace(action, ownVersion(action));
        }
        auto index = InstalledPetRuntimeIndexBuilder{paths, paths.policyProvider}.build(petId, manifest);
        InstalledPetRuntimePackageStore{paths, [] { return std::chrono::system_clock::now(); },
                                        &LocalJSONFileCache::shared(), paths.policyProvider}
            .write(index);
        return index;
    }
};

}  // namespace plovtern::testing
