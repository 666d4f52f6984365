/*
 * Routes each runtime host call to where it is answered. Pet reads, manifests, artifacts and
 * downloads await the shared cloud client; decision reports, the shell state, the snapshot and the
 * empty library come from static functions of DesktopAPIClient and need no client object; the
 * offline projection and the bundled provider are asked of the local client. No method here
 * retries, caches or catches.
 */
#include "app/CloudRuntimeHostAPIClient.hpp"

#include <utility>

namespace plovtern {

async::Task<JSONValue> OfflineReadProjectionPetLibrary::petLibrary() {
    // The copy lives in the coroutine frame, so the projection outlasts the call even if this
    // object is released meanwhile. The body has no co_await and runs through without suspending.
    const auto projection = projection_;
    co_return projection->petLibrary();
}

// Every call keeps its own reference to the client: a call's task refers to the client it was started on.

CloudRuntimeHostAPIClient::CloudRuntimeHostAPIClient(std::shared_ptr<const DesktopAPIClient> client,
                                                     std::shared_ptr<DesktopAuthSessionStore> authSessionStore,
                                                     std::shared_ptr<LocalRuntimeHostAPIClient> local)
    : client_(std::move(client)), authSessionStore_(std::move(authSessionStore)), local_(std::move(local)) {}

// Passes on only the played action's id and the decision's next state; no member is read.
async::Task<RuntimeDecisionReportResult> CloudRuntimeHostAPIClient::reportRuntimeDecision(
    RuntimeDecisionReportInput input) {
    co_return RuntimeDecisionReportResult::read(
        DesktopAPIClient::reportRuntimeDecision(input.playedActionId, input.decision.nextState));
}

async::Task<JSONValue> CloudRuntimeHostAPIClient::getPetLibrary() {
    const auto client = client_;
    co_return co_await client->getPetLibrary();
}

// Taken by value, the id lives in the coroutine frame, so the caller's string may be gone before
// the task resumes. It is used once, hence the move.
async::Task<JSONValue> CloudRuntimeHostAPIClient::getPetConfig(std::string petId) {
    const auto client = client_;
    co_return co_await client->getPetConfig(std::move(petId));
}

async::Task<JSONValue> CloudRuntimeHostAPIClient::getInstallManifest(std::string petId) {
    const auto client = client_;
    co_return co_await client->getInstallManifest(std::move(petId));
}

async::Task<JSONValue> CloudRuntimeHostAPIClient::getActionVersionArtifact(std::string petId, std::string actionId,
                                                                          std::string actionVersionId) {
    const auto client = client_;
    co_return co_await client->getActionVersionArtifact(std::move(petId), std::move(actionId),
                                                        std::move(actionVersionId));
}

// Size, failure texts and retry settings go through unchanged; an absent expected size stays
// absent.
async::Task<std::filesystem::path> CloudRuntimeHostAPIClient::downloadFile(
    std::string reference, std::filesystem::path destinationURL, std::optional<std::int64_t> expectedSizeBytes,
    std::string failureCode, std::string failureSubject, bool allowRangeRetry, int transientRetryCount) {
    const auto client = client_;
    co_return co_await client->downloadFile(std::move(reference), std::move(destinationURL), expectedSizeBytes,
                                            std::move(failureCode), std::move(failureSubject), allowRangeRetry,
                                            transientRetryCount);
}

// Derived from the library handed in, without a fetch.
JSONValue CloudRuntimeHostAPIClient::productionShellState(const JSONValue& petLibrary) const {
    return DesktopAPIClient::productionShellState(petLibrary);
}

JSONValue CloudRuntimeHostAPIClient::productionSnapshot(const JSONValue& petLibrary) const {
    return DesktopAPIClient::productionSnapshot(petLibrary);
}

JSONValue CloudRuntimeHostAPIClient::emptyPetLibrary() const { return DesktopAPIClient::emptyPetLibrary(); }

std::shared_ptr<PetLibraryProviding> CloudRuntimeHostAPIClient::offlineReadProjection() const {
    return local_->offlineReadProjection();
}

std::shared_ptr<PetLibraryProviding> CloudRuntimeHostAPIClient::bundledOfficialPetProvider() const {
    return local_->bundledOfficialPetProvider();
}

}  // namespace plovtern
