#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "policy/DesktopPersistenceScope.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// Where every installed pet, action and action version lives below the cache root.
// Pure path arithmetic: nothing here touches the disk except the root's parent creation.
struct ActionVersionCachePaths {
    std::filesystem::path rootDirectory;
    DesktopPolicyProvider policyProvider;

    // root / pet / actions / action; each id passes safeCacheComponent first (throws its failure).
    std::filesystem::path actionDirectory(const std::string& petId, const std::string& actionId) const;
    // root / pet.
    std::filesystem::path petDirectory(const std::string& petId) const;
    // actionDirectory / version.
    std::filesystem::path versionDirectory(const std::string& petId, const std::string& actionId,
                                           const std::string& versionId) const;

    // applicationSupport / "Plovtern" / "Production"|"Development" / "DesktopCache". Creates the
    // application support folder when missing (not the root itself); nullopt when that fails.
    static std::optional<std::filesystem::path> cacheRoot(const std::filesystem::path& applicationSupportDirectory,
                                                          const DesktopPolicyProvider& policyProvider,
                                                          DesktopPersistenceScope scope);
    // The same for this process: the XDG data folder, the main bundle and the process environment.
    static std::optional<std::filesystem::path> currentCacheRoot(const DesktopPolicyProvider& policyProvider);
};

// base / name, where a policy name is appended as it stands: a leading "/" never makes it absolute.
std::filesystem::path appendingPathComponent(const std::filesystem::path& base, const std::string& name);

}  // namespace plovtern
