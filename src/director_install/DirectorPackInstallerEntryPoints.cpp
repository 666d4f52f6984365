// The installer's entry points: restore from the cache, install the pet's active pack or a given binding,
// the cloud's update check, and the removal of a pet's packs.

#include "director_install/DirectorPackInstaller.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/ISO8601.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

// Rethrows the stored exception to inspect its type. Any other failure code or exception type
// gives false, so it still reaches the caller.
bool isFeatureDisabled(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DesktopBridgeFailure& failure) {
        return failure.code == "director_feature_disabled";
    } catch (...) {
        return false;
    }
}

}  // namespace

async::Task<std::optional<DirectorPackInstallResult>> DirectorPackInstaller::restoreActiveInstalledPackFromCache(
    std::string petId) const {
    // The local copy keeps the store alive while this coroutine is suspended.
    const auto stateStore = stateStore_;
    const auto index = co_await stateStore->snapshot();
    for (const auto& record : index.pets) {
        if (record.petId != petId) continue;
        // The record's status does not matter: a pet whose last update failed keeps its active pack.
        if (!record.activeVersionId) co_return std::nullopt;
        for (const auto& version : record.installedVersions) {
            // Only the active version is tried. If its files turn out damaged the answer is empty,
            // with no fallback to another installed version.
            if (version.versionId == *record.activeVersionId) co_return cachedInstallResult(petId, record, version);
        }
        // The record names an active version that is not among its installed ones, so there is
        // nothing to restore.
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

async::Task<std::optional<DirectorPackInstallResult>> DirectorPackInstaller::installActivePack(std::string petId) const {
    const auto api = api_;
    std::optional<JSONValue> json;
    // The failure is kept and judged after the handler, where a switched-off feature becomes an
    // empty result and everything else is rethrown unchanged.
    std::exception_ptr failure;
    try {
        json.emplace(co_await api->getDirectorPackProjection(petId));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The feature is off for this user: no pack, and nothing to report.
        if (isFeatureDisabled(failure)) co_return std::nullopt;
        std::rethrow_exception(failure);
    }

    const auto projection = DesktopDirectorPackProjectionPayload::read(*json);
    // An answer for another pet must not be installed under this one, so it fails before the
    // binding is looked at.
    if (projection.petId != petId) {
        throw DesktopBridgeFailure("cache_manifest_schema_invalid",
                                   "Director pack projection pet id does not match request");
    }
    // A missing binding and one with any status other than "active" both count as having no pack,
    // not as an error.
    if (!projection.binding || projection.binding->status != "active") co_return std::nullopt;
    auto installing = install(std::move(petId), *projection.binding);
    co_return co_await std::move(installing);
}

// Does no installing itself: it hands the coordinator a run keyed by pet and version, and waits
// for the result. A second call for the same pair while the first is running gets that run's
// outcome.
async::Task<DirectorPackInstallResult> DirectorPackInstaller::install(std::string petId,
                                                                      DesktopDirectorPackBindingPayload binding) const {
    const auto coordinator = installCoordinator_;
    const auto versionId = binding.versionId;
    // The run may outlive this call (its first caller can stop waiting), so it owns a copy of the installer.
    DirectorPackInstallCoordinator::Operation operation = [installer = *this, petId, binding]() {
        return installer.performInstall(petId, binding);
    };
    // petId is moved only now, after the operation has taken its own copy.
    auto run = coordinator->install(std::move(petId), versionId, std::move(operation));
    co_return co_await std::move(run);
}

async::Task<JSONValue> DirectorPackInstaller::checkUpdates() const {
    const auto stateStore = stateStore_;
    const auto index = co_await stateStore->snapshot();

    JSONValue::Array pets;
    for (const auto& record : index.pets) {
        // Stricter than the restore: a pet whose last update failed or is still under way is left
        // out, even though its active pack remains usable.
        if (record.status != "installed" || record.stage != "installed" || !record.activeVersionId) continue;
        for (const auto& version : record.installedVersions) {
            // A pet with "v1" and "v2" installed and "v2" active is reported once, with the digest
            // of "v2". If the active version is not listed, the pet is not reported.
            if (version.versionId != *record.activeVersionId) continue;
            pets.emplace_back(JSONValue::Object{{"petId", JSONValue(record.petId)},
                                                {"installedVersionId", JSONValue(version.versionId)},
                                                {"installedPackSha256", JSONValue(version.packSha256)}});
            break;
        }
    }

    // With nothing to ask about, the cloud is not called. The local answer has the same shape as
    // the cloud's, with this machine's clock as its time, so callers need no special case.
    if (pets.empty()) {
        co_return JSONValue(JSONValue::Object{
            {"updates", JSONValue(JSONValue::Array{})},
            {"generatedAt", JSONValue(formatISO8601(std::chrono::system_clock::now()))}});
    }

    const auto api = api_;
    std::optional<JSONValue> body(JSONValue(JSONValue::Object{{"pets", JSONValue(std::move(pets))}}));
    std::string method = "POST";
    std::string path = "/api/v1/desktop/director-packs/update-checks";
    std::optional<std::string> noTokenOverride;
    auto request = api->apiRequest(std::move(method), std::move(path), std::move(body), std::move(noTokenOverride));
    co_return co_await std::move(request);
}

// Files go first and the record last. If a deletion throws, the record is still there and the
// removal can be run again; directories already gone are skipped.
async::Task<void> DirectorPackInstaller::removeInstalledPack(std::string petId) const {
    const auto petDirectory = paths_.petDirectory(petId);
    if (fs::exists(fs::symlink_status(petDirectory))) fs::remove_all(petDirectory);

    const auto downloads = paths_.petDownloadsDirectory(petId);
    if (fs::exists(fs::symlink_status(downloads))) fs::remove_all(downloads);

    const auto stateStore = stateStore_;
    co_await stateStore->removePet(petId);
    // Must follow the removal of the record: the cleanup keeps what recorded packs need, so with
    // the record still present this pet's shared files would be retained.
    co_await cleanupUnreferencedSharedCaches();
}

}  // namespace plovtern
