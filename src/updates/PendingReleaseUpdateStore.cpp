/*
 * Keeps one JSON record on disk that lets a later run find and recheck a package downloaded
 * earlier. Saving takes the file name from the downloaded path and the size and digest from the
 * download result. Loading decodes the bytes and refuses a record whose schema, file name or
 * package file does not hold up; verification then compares the package's bytes with the record. A
 * name read from a record passes the policy's check before the package is looked up, hashed or
 * deleted. The methods change no member, so what they share is the files.
 */
#include "updates/PendingReleaseUpdateStore.hpp"

#include <cstdint>
#include <utility>

#include "platform/FileSystem.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/Log.hpp"
#include "platform/SHA256.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/PolicyDecoding.hpp"

namespace plovtern {

namespace {

void removeIfPresent(const std::filesystem::path& path) {
    // An absent file counts as done, so clearing can be repeated after a partial clear; other
    // removal errors throw.
    if (existsAt(path)) std::filesystem::remove(path);
}

}  // namespace

// The order of these calls is the order of the keys in the file, so a new field goes in at its
// alphabetical place and also needs a line in decode.
std::string PendingReleaseUpdate::encoded() const {
    JSONTextStreamWriter writer(JSONTextStreamWriter::Layout::indented);
    writer.beginObject();
    writer.stringMember("build", build);
    writer.stringMember("channel", channel);
    writer.stringMember("minimumSupportedVersion", minimumSupportedVersion);
    writer.stringMember("packageFileName", packageFileName);
    writer.stringMember("packageSHA256", packageSHA256);
    writer.integerMember("packageSizeBytes", packageSizeBytes);
    writer.stringMember("preparedAt", preparedAt);
    writer.stringMember("releasedAt", releasedAt);
    writer.key("required");
    writer.boolean(required);
    writer.integerMember("schemaVersion", schemaVersion);
    writer.stringMember("version", version);
    writer.endObject();
    return writer.take();
}

PendingReleaseUpdate PendingReleaseUpdate::decode(std::string_view bytes) {
    // Read as the policy document is, with its texts; package sizes are whole byte counts, exact up to 2^63.
    const JSONValue json = readJSONText(bytes);
    const policy::PolicyReader reader(json, "");
    PendingReleaseUpdate record;
    // Only read here; load compares it with the policy. A record of another schema that also lacks
    // a key therefore fails in decoding, before the version is looked at.
    record.schemaVersion = reader.integer("schemaVersion");
    record.version = reader.text("version");
    record.build = reader.text("build");
    record.channel = reader.text("channel");
    record.minimumSupportedVersion = reader.text("minimumSupportedVersion");
    record.releasedAt = reader.text("releasedAt");
    record.required = reader.boolean("required");
    record.packageFileName = reader.text("packageFileName");
    record.packageSizeBytes = reader.integer("packageSizeBytes");
    record.packageSHA256 = reader.text("packageSHA256");
    record.preparedAt = reader.text("preparedAt");
    return record;
}

PendingReleaseUpdateStore PendingReleaseUpdateStore::make(std::filesystem::path updatesDirectory,
                                                          DesktopPolicyProvider policyProvider) {
    // Copied out first, because the next statement moves policyProvider away.
    std::string fileName = policyProvider.policy.updateHandoff.metadataFileName;
    return PendingReleaseUpdateStore{std::move(updatesDirectory), std::move(fileName), std::move(policyProvider)};
}

PendingReleaseUpdate PendingReleaseUpdateStore::save(const ReleaseUpdatePackageDownloadResult& downloaded,
                                                     bool required, std::string preparedAt) const {
    // Only the last component is recorded: "updates/a.dmg" becomes "a.dmg". Later calls join it to
    // updatesDirectory, so a package lying elsewhere would be reported missing by load.
    const std::string fileName = downloaded.packageURL.filename().string();
    // Checked before the disk is touched, so a refused name leaves an earlier record as it was.
    policyProvider.validateReleasePackageFileName(fileName);

    const DesktopUpdateRelease& release = downloaded.release;
    // Filled by position: the values must follow the field order of the struct. Neighbouring
    // fields are strings, so a swapped pair would still compile.
    PendingReleaseUpdate record{policyProvider.policy.updateHandoff.schemaVersion,
                                release.version,
                                release.build,
                                release.channel,
                                release.minimumSupportedVersion,
                                release.releasedAt,
                                required,
                                fileName,
                                downloaded.sizeBytes,
                                downloaded.sha256,
                                std::move(preparedAt)};
    std::filesystem::create_directories(updatesDirectory);
    // A hidden ".<name>.<UUID>.tmp" sibling renamed over the record: readers see the old record or the new one.
    writeAtomically(metadataURL(), record.encoded(), AtomicTemporaryName::hidden);
    return record;
}

std::optional<PendingReleaseUpdate> PendingReleaseUpdateStore::load() const {
    const auto bytes = readFileIfExists(metadataURL());
    if (!bytes) return std::nullopt;
    PendingReleaseUpdate record = PendingReleaseUpdate::decode(*bytes);
    // Equality, not a minimum: with the policy at 2, records of 1 and of 3 are both refused.
    if (record.schemaVersion != policyProvider.policy.updateHandoff.schemaVersion) {
        throw DesktopBridgeFailure("release_handoff_invalid", "Pending release update handoff is invalid");
    }
    policyProvider.validateReleasePackageFileName(record.packageFileName);
    // Tests presence only; a truncated package passes here and is caught by verifyPackage.
    if (!existsAt(packageURL(record))) {
        throw DesktopBridgeFailure("release_handoff_missing_package", "Pending release update package is missing");
    }
    return record;
}

void PendingReleaseUpdateStore::clear(const PendingReleaseUpdate& record) const {
    policyProvider.validateReleasePackageFileName(record.packageFileName);
    // The package goes first because the record is what names it; the other order could strand a
    // package that nothing points to.
    removeIfPresent(packageURL(record));
    removeIfPresent(metadataURL());
}

void PendingReleaseUpdateStore::clearMetadata() const { removeIfPresent(metadataURL()); }

void PendingReleaseUpdateStore::removeAbandonedTemporaries() const {
    // The naming style must match the one save passes to writeAtomically, or the sweep would look
    // for different names.
    sweepAbandonedAtomicTemporaries(metadataURL(), AtomicTemporaryName::hidden, "update handoff");
}

PendingReleasePackageVerification PendingReleaseUpdateStore::verifyPackage(const PendingReleaseUpdate& record) const {
    policyProvider.validateReleasePackageFileName(record.packageFileName);
    const auto url = packageURL(record);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(url));
    // The cheap test spares the hashing: with 1000 bytes recorded and 999 on disk, the answer
    // comes without reading the contents.
    if (size != record.packageSizeBytes) return PendingReleasePackageVerification::sizeMismatch;
    if (lowercaseHex(sha256OfFile(url)) != record.packageSHA256) {
        return PendingReleasePackageVerification::checksumMismatch;
    }
    return PendingReleasePackageVerification::verified;
}

async::Task<PendingReleasePackageVerification> PendingReleaseUpdateStore::verifyPackage(
    PendingReleaseUpdate record, async::Executor& fileExecutor) const {
    // The record is a by-value parameter, so the reference stays valid in the coroutine frame
    // while the work is awaited. The store is captured as a bare pointer and must outlive the
    // task.
    const auto verify = [this, &record] { return verifyPackage(record); };
    co_return co_await async::runBlocking(fileExecutor, verify);
}

}  // namespace plovtern
