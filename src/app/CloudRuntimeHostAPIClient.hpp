#pragma once

#include <memory>

#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAuthSessionStore.hpp"
#include "cloud/DesktopOfflineReadProjecting.hpp"
#include "runtimehost/LocalRuntimeHostAPIClient.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern {

// The offline read projection's library as the runtime host and the shell read it: answered from local data on
// the caller's task.
class OfflineReadProjectionPetLibrary final : public PetLibraryProviding {
public:
    explicit OfflineReadProjectionPetLibrary(std::shared_ptr<DesktopOfflineReadProjecting> projection)
        : projection_(std::move(projection)) {}
    async::Task<JSONValue> petLibrary() override;

private:
    std::shared_ptr<DesktopOfflineReadProjecting> projection_;
};

// The main desktop API client as the runtime host and the shell see it: pet reads, install manifests and action
// version artifacts go through the cloud client (local first, as it does them); decision reports, the shell state
// and the snapshot are answered on the device. The session store that gives the client its token is kept with
// it. Immutable after construction; held by shared_ptr.
class CloudRuntimeHostAPIClient final : public RuntimeHostAPIClient {
public:
    // `local` answers decision reports on the device and names the local pet library sources.
    CloudRuntimeHostAPIClient(std::shared_ptr<const DesktopAPIClient> client,
                              std::shared_ptr<DesktopAuthSessionStore> authSessionStore,
                              std::shared_ptr<LocalRuntimeHostAPIClient> local);

    const std::shared_ptr<const DesktopAPIClient>& desktopAPIClient() const { return client_; }
    const std::shared_ptr<DesktopAuthSessionStore>& authSessionStore() const { return authSessionStore_; }

    async::Task<RuntimeDecisionReportResult> reportRuntimeDecision(RuntimeDecisionReportInput input) override;
    async::Task<JSONValue> getPetLibrary() override;
    async::Task<JSONValue> getPetConfig(std::string petId) override;
    async::Task<JSONValue> getInstallManifest(std::string petId) override;
    async::Task<JSONValue> getActionVersionArtifact(std::string petId, std::string actionId,
                                                    std::string actionVersionId) override;
    async::Task<std::filesystem::path> downloadFile(std::string reference, std::filesystem::path destinationURL,
                                                    std::optional<std::int64_t> expectedSizeBytes,
                                                    std::string failureCode, std::string failureSubject,
                                                    bool allowRangeRetry, int transientRetryCount) override;
    JSONValue productionShellState(const JSONValue& petLibrary) const override;
    JSONValue productionSnapshot(const JSONValue& petLibrary) const override;
    JSONValue emptyPetLibrary() const override;
    std::shared_ptr<PetLibraryProviding> offlineReadProjection() const override;
    std::shared_ptr<PetLibraryProviding> bundledOfficialPetProvider() const override;

private:
    std::shared_ptr<const DesktopAPIClient> client_;
    std::shared_ptr<DesktopAuthSessionStore> authSessionStore_;
    std::shared_ptr<LocalRuntimeHostAPIClient> local_;
};

}  // namespace plovtern
