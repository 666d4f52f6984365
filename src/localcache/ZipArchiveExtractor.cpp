/*
 * Unpacks an install archive after checking all its entries against the policy. extractArchive
 * opens the file, validateArchive goes through each entry's kind, path, encryption and stated
 * size, and only then does extraction begin. The limits are applied a second time while
 * extracting, because the first pass knows only the sizes the archive states. Refusals by these
 * checks leave as DesktopBridgeFailure with a code, while other extraction errors keep their own
 * type.
 */
#include "localcache/ZipArchiveExtractor.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/ZipArchive.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

[[noreturn]] void fail(const char* code, const char* message) { throw DesktopBridgeFailure(code, message); }

[[noreturn]] void failEntryTooLarge() { fail("archive_entry_unsupported", "Archive entry exceeds supported size"); }
[[noreturn]] void failTotalTooLarge() {
    fail("archive_entry_count_invalid", "Archive total size exceeds supported limit");
}

// Policy limits are signed; a negative one allows nothing.
std::uint64_t limit(std::int64_t value) { return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)); }

}  // namespace

ZipArchiveExtractor::ZipArchiveExtractor(DesktopPolicyProvider policyProvider)
    : policyProvider_(std::move(policyProvider)) {}

void ZipArchiveExtractor::extractArchive(const std::filesystem::path& archiveURL,
                                         const std::filesystem::path& destination) {
    // A default stop_token has no stop source behind it, so extraction started this way cannot be
    // cancelled.
    extractArchive(archiveURL, destination, std::stop_token{});
}

void ZipArchiveExtractor::extractArchive(const std::filesystem::path& archiveURL,
                                         const std::filesystem::path& destination, std::stop_token stopToken) const {
    std::optional<ZipArchive> archive;
    try {
        archive.emplace(ZipArchive::openForReading(archiveURL));
    } catch (const ZipArchiveError&) {
        fail("archive_open_failed", "Archive could not be opened");
    }
    // Has to precede extract: an archive refused here has had nothing written to the destination.
    validateArchive(*archive);

    const auto& limits = policyProvider_.policy.installSafety.archive;
    try {
        archive->extract(destination,
                         {limit(limits.maxEntries), limit(limits.maxEntryBytes), limit(limits.maxTotalBytes)},
                         std::move(stopToken));
    } catch (const ZipArchiveError& error) {
        // The stated sizes passed, yet the data is larger: the same refusal as an honest oversize.
        if (error.reason() == ZipArchiveError::Reason::entryTooLarge) failEntryTooLarge();
        if (error.reason() == ZipArchiveError::Reason::archiveTooLarge) failTotalTooLarge();
        // Rethrows the original error, so callers must also expect ZipArchiveError from this
        // method.
        throw;
    }
}

void ZipArchiveExtractor::validateArchive(const ZipArchive& archive) const {
    const auto& limits = policyProvider_.policy.installSafety.archive;
    const auto maxEntryBytes = limit(limits.maxEntryBytes);
    const auto maxTotalBytes = limit(limits.maxTotalBytes);

    std::int64_t entryCount = 0;
    std::uint64_t totalBytes = 0;
    // One set serves the whole archive and is passed to every path check, for files and folders
    // alike, so it must outlive the single entry.
    std::set<std::string> seenLowercasePaths;
    const auto archiveEntryCount = archive.entryCount();
    for (std::uint64_t index = 0; index < archiveEntryCount; ++index) {
        entryCount += 1;
        // Tested before the entry is read, so a huge archive stops early: with a limit of 2, the
        // third entry raises the count to 3 and fails. Folders count too.
        if (entryCount > limits.maxEntries)
            fail("archive_entry_count_invalid", "Archive entry count exceeds supported limit");

        ZipArchiveEntry entry;
        try {
            entry = archive.entry(index);
        } catch (const ZipArchiveError&) {
            fail("archive_open_failed", "Archive could not be opened");
        }

        if (entry.kind == ZipEntryKind::directory) {
            auto path = entry.path;
            // Folder "frames/" is checked as "frames", the form a file path would have.
            if (path.ends_with('/')) path.pop_back();
            policyProvider_.validateInstallArchiveEntryPath(path, seenLowercasePaths);
            continue;
        }
        // Whatever is neither a file nor a folder is refused.
        if (entry.kind != ZipEntryKind::file) fail("archive_entry_unsupported", "Archive entry type is unsupported");

        policyProvider_.validateInstallArchiveEntryPath(entry.path, seenLowercasePaths);
        // No password is ever given, so such an entry could only fail later, halfway through.
        if (entry.isEncrypted) fail("archive_entry_unsupported", "Archive entry is encrypted");
        if (entry.uncompressedSize > maxEntryBytes) failEntryTooLarge();
        // Cannot overflow: both terms are at most a policy limit below 2^63.
        totalBytes += entry.uncompressedSize;
        // With a limit of 100, stated sizes of 60 and 50 pass singly but fail here at 110.
        if (totalBytes > maxTotalBytes) failTotalTooLarge();
    }

    // The loop has already refused any excess, so what this catches is the empty archive, which
    // never enters it. An archive of folders alone has a count above 0 and passes.
    if (entryCount < 1 || entryCount > limits.maxEntries || totalBytes > maxTotalBytes) {
        fail("archive_entry_count_invalid", "Archive entry count or total size is invalid");
    }
}

}  // namespace plovtern
