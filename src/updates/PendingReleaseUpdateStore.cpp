#include "updates/PendingReleaseUpdateStore.hpp"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/DoubleFormat.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/Log.hpp"
#include "platform/SHA256.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/PolicyDecoding.hpp"

namespace plovtern {

namespace {

void removeIfPresent(const std::filesystem::path& path) {
    if (existsAt(path)) std::filesystem::remove(path);
}

// The record is read from the parser's tree rather than a JSONValue: package sizes are whole byte counts up to
// 2^63, which a double would round above 2^53. It fails with the texts the policy document's reader uses.
class RecordReader {
public:
    explicit RecordReader(const nlohmann::json& json) : json_(json) {
        if (!json.is_object()) throw DecodingError("", "Expected an object but found " + typeName(json) + ".");
    }

    std::string text(const std::string& key) const {
        const auto& found = value(key);
        if (!found.is_string()) throw DecodingError(key, "Expected a string but found " + typeName(found) + ".");
        return found.get<std::string>();
    }

    bool boolean(const std::string& key) const {
        const auto& found = value(key);
        if (!found.is_boolean()) throw DecodingError(key, "Expected a boolean but found " + typeName(found) + ".");
        return found.get<bool>();
    }

    std::int64_t integer(const std::string& key) const {
        const auto& found = value(key);
        if (found.is_number_unsigned() && found.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw DecodingError(key, "Number does not fit in a 64-bit integer.");
        }
        if (found.is_number_integer()) return found.get<std::int64_t>();
        if (found.is_number_float()) {
            const double number = found.get<double>();
            // 2^63 itself is out of range; every double below it in magnitude converts exactly.
            if (std::trunc(number) == number && number >= -9223372036854775808.0 && number < 9223372036854775808.0) {
                return static_cast<std::int64_t>(number);
            }
            throw DecodingError(key, "Number " + formatDouble(number) + " is not an integer.");
        }
        throw DecodingError(key, "Expected an integer but found " + typeName(found) + ".");
    }

private:
    static std::string typeName(const nlohmann::json& value) {
        return value.is_number() ? "number" : value.type_name();
    }

    const nlohmann::json& value(const std::string& key) const {
        const auto found = json_.find(key);
        if (found == json_.end()) throw DecodingError(key, "No value associated with key.");
        if (found->is_null()) throw DecodingError(key, "Expected a value but found null.");
        return *found;
    }

    const nlohmann::json& json_;
};

}  // namespace

std::string PendingReleaseUpdate::encoded() const {
    JSONTextStreamWriter writer(JSONTextStreamWriter::Layout::indented);
    const auto integer = [&](std::string_view key, std::int64_t value) {
        writer.key(key);
        writer.integer(value);
    };
    writer.beginObject();
    writer.stringMember("build", build);
    writer.stringMember("channel", channel);
    writer.stringMember("minimumSupportedVersion", minimumSupportedVersion);
    writer.stringMember("packageFileName", packageFileName);
    writer.stringMember("packageSHA256", packageSHA256);
    integer("packageSizeBytes", packageSizeBytes);
    writer.stringMember("preparedAt", preparedAt);
    writer.stringMember("releasedAt", releasedAt);
    writer.key("required");
    writer.boolean(required);
    integer("schemaVersion", schemaVersion);
    writer.stringMember("version", version);
    writer.endObject();
    return writer.take();
}

PendingReleaseUpdate PendingReleaseUpdate::decode(std::string_view bytes) {
    const nlohmann::json json = parseJSON(bytes);
    const RecordReader reader(json);
    PendingReleaseUpdate record;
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
    std::string fileName = policyProvider.policy.updateHandoff.metadataFileName;
    return PendingReleaseUpdateStore{std::move(updatesDirectory), std::move(fileName), std::move(policyProvider)};
}

PendingReleaseUpdate PendingReleaseUpdateStore::save(const ReleaseUpdatePackageDownloadResult& downloaded,
                                                     bool required, std::string preparedAt) const {
    const std::string fileName = downloaded.packageURL.filename().string();
    policyProvider.validateReleasePackageFileName(fileName);

    const DesktopUpdateRelease& release = downloaded.release;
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
    if (record.schemaVersion != policyProvider.policy.updateHandoff.schemaVersion) {
        throw DesktopBridgeFailure("release_handoff_invalid", "Pending release update handoff is invalid");
    }
    policyProvider.validateReleasePackageFileName(record.packageFileName);
    if (!existsAt(packageURL(record))) {
        throw DesktopBridgeFailure("release_handoff_missing_package", "Pending release update package is missing");
    }
    return record;
}

void PendingReleaseUpdateStore::clear(const PendingReleaseUpdate& record) const {
    policyProvider.validateReleasePackageFileName(record.packageFileName);
    removeIfPresent(packageURL(record));
    removeIfPresent(metadataURL());
}

void PendingReleaseUpdateStore::clearMetadata() const { removeIfPresent(metadataURL()); }

void PendingReleaseUpdateStore::removeAbandonedTemporaries() const {
    sweepAbandonedAtomicTemporaries(metadataURL(), AtomicTemporaryName::hidden, "update handoff");
}

PendingReleasePackageVerification PendingReleaseUpdateStore::verifyPackage(const PendingReleaseUpdate& record) const {
    policyProvider.validateReleasePackageFileName(record.packageFileName);
    const auto url = packageURL(record);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(url));
    if (size != record.packageSizeBytes) return PendingReleasePackageVerification::sizeMismatch;
    if (lowercaseHex(sha256OfFile(url)) != record.packageSHA256) {
        return PendingReleasePackageVerification::checksumMismatch;
    }
    return PendingReleasePackageVerification::verified;
}

async::Task<PendingReleasePackageVerification> PendingReleaseUpdateStore::verifyPackage(
    PendingReleaseUpdate record, async::Executor& fileExecutor) const {
    const auto verify = [this, &record] { return verifyPackage(record); };
    co_return co_await async::runBlocking(fileExecutor, verify);
}

}  // namespace plovtern
