#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "localcache/BundledOfficialPetProvider.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern {

// The local part of the desktop API client, until the cloud client exists: it answers the runtime
// host from the built-in pets and the local cache, builds the production snapshot and reports
// decisions without any network. Immutable after construction, so it may be called from any thread. Held
// by shared_ptr.
class LocalRuntimeHostAPIClient final : public RuntimeHostAPIClient,
                                        public std::enable_shared_from_this<LocalRuntimeHostAPIClient> {
public:
    // Every source may be missing. appVersion is the snapshot's "appVersion" (the main bundle's short
    // version, else "0.1.0", when not given).
    LocalRuntimeHostAPIClient(std::shared_ptr<BundledOfficialPetProvider> bundledOfficialPets,
                              std::optional<LocalActionVersionCache> cache,
                              std::shared_ptr<PetLibraryProviding> offlineReadProjection = nullptr,
                              std::optional<std::string> appVersion = std::nullopt);

    // {"accepted": true, "currentActionId": the played action or null, "state": the next state}, read
    // back as the service's reply would be.
    async::Task<RuntimeDecisionReportResult> reportRuntimeDecision(RuntimeDecisionReportInput input) override;
    // A built-in pet's manifest (seeding it first), else the cached one; otherwise it fails with
    // "install_manifest_unavailable", since there is no cloud to ask yet.
    async::Task<JSONValue> getInstallManifest(std::string petId) override;
    // The offline projection's library, else the built-in pets', else the empty library: what the cloud
    // client answers when it has no token or no network.
    async::Task<JSONValue> getPetLibrary() override;
    // A visible built-in pet's configuration (seeding it first); otherwise "invalid_params".
    async::Task<JSONValue> getPetConfig(std::string petId) override;
    // Artifacts come only from the cloud: both fail with "artifact_unavailable".
    async::Task<JSONValue> getActionVersionArtifact(std::string petId, std::string actionId,
                                                    std::string actionVersionId) override;
    async::Task<std::filesystem::path> downloadFile(std::string reference, std::filesystem::path destinationURL,
                                                    std::optional<std::int64_t> expectedSizeBytes,
                                                    std::string failureCode, std::string failureSubject,
                                                    bool allowRangeRetry, int transientRetryCount) override;
    JSONValue productionSnapshot(const JSONValue& petLibrary) const override;
    JSONValue emptyPetLibrary() const override;
    std::shared_ptr<PetLibraryProviding> offlineReadProjection() const override;
    std::shared_ptr<PetLibraryProviding> bundledOfficialPetProvider() const override;

    // The records the snapshot is built from.
    static JSONValue defaultRuntimeStatus();
    static JSONObject defaultRuntimeStatusesByPetId(const JSONValue& petLibrary);
    static JSONValue defaultLocalSettings();
    static JSONValue defaultDownloadStatus();
    static JSONValue defaultOutboxStatus();
    static JSONValue defaultLocalCache(const JSONValue& petLibrary);
    static JSONValue defaultReleaseStatus();
    JSONValue productionShellState(const JSONValue& petLibrary) const override;

private:
    std::shared_ptr<BundledOfficialPetProvider> bundledOfficialPets_;
    std::optional<LocalActionVersionCache> cache_;
    std::shared_ptr<PetLibraryProviding> offlineReadProjection_;
    std::shared_ptr<PetLibraryProviding> bundledLibrary_;  // wraps bundledOfficialPets_
    std::string appVersion_;
};


}  // namespace plovtern
