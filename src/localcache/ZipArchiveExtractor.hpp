#pragma once

#include <filesystem>
#include <stop_token>

#include "localcache/ActionVersionInstalling.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

class ZipArchive;

// Checks a downloaded action archive against the policy's archive limits and entry path rule
// before anything is written, then extracts it. The archive is opened once, so what is extracted
// is what was checked. Keeps no state; blocks on the calling thread.
//
// Refusals are DesktopBridgeFailure values without details:
//   "archive_open_failed"         "Archive could not be opened"
//   "archive_entry_count_invalid" "Archive entry count exceeds supported limit"
//                                 "Archive total size exceeds supported limit"
//                                 "Archive entry count or total size is invalid"   (no entries)
//   "archive_entry_unsupported"   "Archive entry type is unsupported"   (symbolic link, device, ...)
//                                 "Archive entry is encrypted"
//                                 "Archive entry exceeds supported size"
//   "archive_entry_path_invalid"  "Archive entry path is unsafe or invalid"
// The size refusals also come from the extraction itself, which counts the bytes it writes: an
// archive that states small sizes and holds more is stopped at the limit. Other extraction
// failures (corrupt data, CRC-32 or size mismatch, a destination that refuses a write) are
// thrown as the platform's ZipArchiveError; a failed extraction may leave earlier entries behind.
class ZipArchiveExtractor final : public ActionVersionArchiveExtracting {
public:
    explicit ZipArchiveExtractor(DesktopPolicyProvider policyProvider = DesktopPolicyProvider::fallback());

    // destination must be an existing directory.
    void extractArchive(const std::filesystem::path& archiveURL, const std::filesystem::path& destination) override;
    // The same; a stop request ends the extraction between chunks with async::TaskCancelled.
    void extractArchive(const std::filesystem::path& archiveURL, const std::filesystem::path& destination,
                        std::stop_token stopToken) const;

    const DesktopPolicyProvider& policyProvider() const { return policyProvider_; }

private:
    void validateArchive(const ZipArchive& archive) const;

    DesktopPolicyProvider policyProvider_;
};

}  // namespace plovtern
