#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "localcache/ActionVersionCachePaths.hpp"
#include "localcache/InstalledPetRuntimeIndex.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "platform/JSONValue.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// The content of a pet's runtime package file: a snapshot of its runtime index with every location
// relative to the pet directory, so a pet can start from disk without deriving the index again.
struct InstalledPetRuntimePackagePayload {
    struct Animation {
        std::string actionId;
        std::string actionVersionId;
        std::optional<std::string> sourceActionId;
        std::optional<std::string> sourceActionVersionId;
        std::optional<std::string> renderTransform;
        std::string actionVersionDirectory;   // relative to the pet directory, "/"-separated
        std::vector<std::string> framePaths;  // relative to the pet directory, in play order
        std::int64_t frameCount = 0;
        double fps = 0;
        std::string loopType;

        bool operator==(const Animation&) const = default;
    };

    std::int64_t schemaVersion = 1;
    std::string petId;
    std::string generatedAt;
    std::optional<std::string> initialActionId;
    std::vector<std::string> actionOrder;
    std::map<std::string, Animation> animations;

    // Throws "runtime_package_path_invalid" when a location lies outside petDirectory or is it.
    static InstalledPetRuntimePackagePayload fromIndex(const InstalledPetRuntimeIndex& index,
                                                       const std::filesystem::path& petDirectory,
                                                       std::string generatedAt,
                                                       const DesktopPolicyProvider& policyProvider);

    // Rebuilds the index against the disk: every path is checked for safety, every frame must
    // exist, every version manifest is read and validated again.
    InstalledPetRuntimeIndex runtimeIndex(const std::filesystem::path& petDirectory, LocalJSONFileCache& jsonFileCache,
                                          const DesktopPolicyProvider& policyProvider) const;

    // The file's content. Optional keys are left out when absent and read null as absent; unknown keys are
    // ignored; a missing required key or a wrong type throws the parser's out_of_range or type_error.
    static InstalledPetRuntimePackagePayload fromJSON(const JSONValue& json);
    // The file's bytes: indented, keys in order.
    std::string jsonText() const;

    bool operator==(const InstalledPetRuntimePackagePayload&) const = default;
};

// Writes and reads a pet's runtime package ("pet.json" by default) in its cache directory.
struct InstalledPetRuntimePackageStore {
    ActionVersionCachePaths paths;
    std::function<std::chrono::system_clock::time_point()> dateProvider = [] {
        return std::chrono::system_clock::now();
    };
    LocalJSONFileCache* jsonFileCache = &LocalJSONFileCache::shared();  // shared, never owned
    DesktopPolicyProvider policyProvider;

    // Writes the package atomically and answers its location. A failure leaves an older file as it was.
    std::filesystem::path write(const InstalledPetRuntimeIndex& index) const;
    // Throws "cache_manifest_missing" when there is no file, and the decoding errors.
    InstalledPetRuntimePackagePayload readPayload(const std::string& petId) const;
    // Throws "runtime_package_invalid" when the file names another pet, and every rebuild failure.
    InstalledPetRuntimeIndex readIndex(const std::string& petId) const;

private:
    std::filesystem::path packageURL(const std::string& petId) const;
};

}  // namespace plovtern
