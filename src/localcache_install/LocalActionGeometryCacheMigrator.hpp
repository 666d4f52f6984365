#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "animation/DesktopRenderPerformanceProfile.hpp"
#include "localcache/ActionVersionInstallResult.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Task.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

struct LocalActionGeometryCacheMigrationResult {
    std::string petId;
    std::string actionId;
    std::string actionVersionId;
    bool didGenerateCache = false;  // false: the geometry file already there was valid and kept

    bool operator==(const LocalActionGeometryCacheMigrationResult&) const = default;
};

// Decides whether an installed action version has a valid frame-geometry file and writes one
// where it has not (versions installed before the file existed, changed manifests, damaged files,
// files of another pet). Keeps nothing in memory; copies are interchangeable.
class LocalActionGeometryCacheMigrator {
public:
    // Preparations decode on `utilityExecutor`, by default a process-wide background pool: the
    // frames of a version several at once, as many as `performanceProfile` affords (its processor
    // count, and its decoded-track budget for the frames' pixels in flight).
    LocalActionGeometryCacheMigrator(
        LocalActionVersionCache cache, DesktopPolicyProvider policyProvider,
        std::shared_ptr<async::Executor> utilityExecutor = sharedUtilityExecutor(),
        DesktopRenderPerformanceProfile performanceProfile = DesktopRenderPerformanceProfile::detected());

    // Blocking checks on the caller's thread; they never decode a frame and never throw.
    bool isGeometryPrepared(const std::string& petId, const std::string& actionId,
                            const std::string& actionVersionId) const;
    bool hasInstalledActionVersion(const std::string& petId, const std::string& actionId,
                                   const std::string& actionVersionId) const;

    // nullopt, touching nothing, when the version's manifest is not there. Throws the cache's
    // path failures and whatever the preparation throws.
    async::Task<std::optional<LocalActionGeometryCacheMigrationResult>> prepareInstalledActionIfAvailable(
        const std::string& petId, const std::string& actionId, const std::string& actionVersionId) const;

    // Keeps a valid geometry file, else decodes every frame and replaces the file. The work runs
    // on the utility executor and is not stopped by the caller's cancellation: started work writes
    // its file and the caller still gets the answer. Throws the loader's, decoder's, geometry
    // cache's and file system's failures; nothing is written on failure.
    async::Task<LocalActionGeometryCacheMigrationResult> prepareActionGeometry(
        const std::string& petId, const std::string& actionId, const std::string& actionVersionId,
        const std::filesystem::path& actionVersionDirectory, const std::filesystem::path& manifestURL) const;

    const LocalActionVersionCache& cache() const { return cache_; }
    const DesktopPolicyProvider& policyProvider() const { return policyProvider_; }

    // "Plovtern.LocalActionGeometryCacheMigrator", as wide as the detected profile's processor count
    // (two at least); created on first use.
    static std::shared_ptr<async::Executor> sharedUtilityExecutor();

private:
    struct VersionLocation {
        std::filesystem::path versionDirectory;
        std::filesystem::path manifestURL;
    };
    // Throws "invalid_cache_component" for an id that is no safe path component.
    VersionLocation locate(const std::string& petId, const std::string& actionId,
                           const std::string& actionVersionId) const;
    std::filesystem::path geometryFileURL(const std::filesystem::path& versionDirectory) const;
    // The install result through which a version's frame sequence is loaded.
    static ActionVersionInstallResult probeInstallResult(const std::string& petId, const std::string& actionId,
                                                         const std::string& actionVersionId,
                                                         const std::filesystem::path& versionDirectory,
                                                         const std::filesystem::path& manifestURL);
    // Takes its own copies: the task may outlive the migrator and the caller's arguments.
    static async::Task<std::optional<LocalActionGeometryCacheMigrationResult>> prepareIfInstalled(
        LocalActionGeometryCacheMigrator self, std::string petId, std::string actionId, std::string actionVersionId);
    // The blocking body of a preparation.
    LocalActionGeometryCacheMigrationResult prepareNow(const std::string& petId, const std::string& actionId,
                                                       const std::string& actionVersionId,
                                                       const std::filesystem::path& versionDirectory,
                                                       const std::filesystem::path& manifestURL) const;

    LocalActionVersionCache cache_;
    DesktopPolicyProvider policyProvider_;
    std::shared_ptr<async::Executor> utilityExecutor_;
    DesktopRenderPerformanceProfile performanceProfile_;
};

}  // namespace plovtern
