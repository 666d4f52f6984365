#pragma once

// Fetches an announced release package into the release-updates directory and keeps it only when its bytes
// have exactly the size and SHA-256 the release announces.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/async/Executor.hpp"
#include "platform/async/Task.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "updates/DesktopReleaseContract.hpp"
#include "updates/DesktopReleasePackageDownloading.hpp"

namespace plovtern {

// A downloaded and verified package.
struct ReleaseUpdatePackageDownloadResult {
    DesktopUpdateRelease release;
    std::filesystem::path packageURL;  // the updates directory joined with the package file name
    std::int64_t sizeBytes = 0;        // bytes received, equal to the release's
    std::string sha256;                // 64 lowercase hexadecimal digits
    bool operator==(const ReleaseUpdatePackageDownloadResult&) const = default;
};

// Keeps no state between calls.
struct ReleaseUpdatePackageDownloader {
    // Awaited for each report: bytes received so far (never below 0 nor above the total) and the total.
    using Progress = std::function<async::Task<void>(std::int64_t received, std::int64_t total)>;

    std::shared_ptr<const DesktopReleasePackageDownloading> downloader;
    std::filesystem::path updatesDirectory;
    DesktopPolicyProvider policyProvider;
    // Where the file work and the hashing run: a background pool, never the main executor.
    std::shared_ptr<async::Executor> fileExecutor;

    // Streams the package into a hidden ".download" sibling, checks its size and then its SHA-256 (exact,
    // case-sensitive) against the release, validates the file name with the policy and puts the file in place,
    // replacing an earlier package of that name. Throws DesktopBridgeFailure "release_download_failed" (and the
    // client's own failures), "release_size_mismatch", "release_checksum_mismatch",
    // "release_package_filename_invalid", or the file system's error. Whatever ends it early, cancellation
    // included, the temporary file is deleted; a package is never left in place unverified.
    async::Task<ReleaseUpdatePackageDownloadResult> download(DesktopUpdateRelease release, Progress onProgress) const;

    // The last path component of the release's address (without query or fragment), else "Plovtern-" + version
    // + ".dmg"; not yet validated.
    static std::string packageFileName(const DesktopUpdateRelease& release);
};

}  // namespace plovtern
