#pragma once

// The hand-off record of a downloaded, verified release package, kept beside the package in the
// release-updates directory until the update is installed or the record is discarded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/Executor.hpp"
#include "platform/async/Task.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "updates/ReleaseUpdatePackageDownloader.hpp"

namespace plovtern {

// Encoded as one JSON object whose keys are the field names; every key is required when read.
struct PendingReleaseUpdate {
    std::int64_t schemaVersion = 0;
    std::string version;
    std::string build;
    std::string channel;
    std::string minimumSupportedVersion;
    std::string releasedAt;
    bool required = false;
    std::string packageFileName;  // a name inside the release-updates directory, never a path
    std::int64_t packageSizeBytes = 0;
    std::string packageSHA256;  // 64 lowercase hexadecimal digits
    std::string preparedAt;

    // Pretty-printed with sorted keys.
    std::string encoded() const;
    // Throws the parser's error for text that is not JSON and DecodingError for a missing key or a wrong type.
    static PendingReleaseUpdate decode(std::string_view bytes);
    bool operator==(const PendingReleaseUpdate&) const = default;
};

// How a recorded package compares with its record.
enum class PendingReleasePackageVerification { verified, sizeMismatch, checksumMismatch };

// All operations are synchronous file work: run them on a background executor, not the main one.
struct PendingReleaseUpdateStore {
    std::filesystem::path updatesDirectory;
    std::string metadataFileName;  // the policy's hand-off file name
    DesktopPolicyProvider policyProvider;

    // The store of `updatesDirectory` with the policy's hand-off file name.
    static PendingReleaseUpdateStore make(std::filesystem::path updatesDirectory, DesktopPolicyProvider policyProvider);

    std::filesystem::path metadataURL() const { return updatesDirectory / metadataFileName; }
    std::filesystem::path packageURL(const PendingReleaseUpdate& record) const {
        return updatesDirectory / record.packageFileName;
    }

    // Records the downloaded package (its file name validated by the policy) and answers the record. The
    // record is written whole or not at all; a failed save leaves the previous record in place.
    PendingReleaseUpdate save(const ReleaseUpdatePackageDownloadResult& downloaded, bool required,
                              std::string preparedAt) const;
    // Nothing when there is no record file. Throws "release_handoff_invalid" for another schema version,
    // "release_package_filename_invalid", "release_handoff_missing_package", or the read and decoding errors.
    // Does not read the package: see verifyPackage.
    std::optional<PendingReleaseUpdate> load() const;
    // Deletes the package the record names and then the record file; a package that cannot be removed keeps
    // the record. An invalid file name deletes nothing.
    void clear(const PendingReleaseUpdate& record) const;
    // Deletes the record file only.
    void clearMetadata() const;
    // Removes (and logs) the temporaries that saves cut short by a crash left beside the record file. Meant
    // for the start of a run, before anything saves a record (a save under way is too young to be taken all
    // the same).
    void removeAbandonedTemporaries() const;

    // Compares the recorded package's byte count and then its SHA-256 (streamed, exact and case-sensitive)
    // with the record. Blocking: it reads the whole package. Throws "release_package_filename_invalid" or the
    // file system's error when the package cannot be read.
    PendingReleasePackageVerification verifyPackage(const PendingReleaseUpdate& record) const;
    // The same on `fileExecutor`, so the package is never hashed on the caller's (main) executor.
    async::Task<PendingReleasePackageVerification> verifyPackage(PendingReleaseUpdate record,
                                                                 async::Executor& fileExecutor) const;
};

}  // namespace plovtern
