#pragma once

// A cloud desktop service good enough to run the application against: a pet library made from the
// built-in pets, their install manifests and action version archives, the device session calls, the
// release check and status, the sync calls and the generation-task event stream, all on a FakeCloudServer.
// Every "/api/v1/desktop/..." route wants the service's bearer token, except the sign-in calls (the options,
// one provider by email code; starting a sign-in) and the three session calls that hand it out (login
// completion, device bootstrap, refresh), which never carry one. A sign-in started here finishes with the
// service's sign-in code, which stands in for the code a real service would send by email.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/FakeCloudServer.hpp"

namespace plovtern::testing {

// A release the service's release check announces; its package is served under `packagePath`.
struct FakeRelease {
    std::string version;
    std::string build;
    std::string channel = "stable";
    bool required = false;
    std::string packagePath;  // e.g. "/packages/Plovtern-1.4.2.dmg"
    std::string packageBytes;
    std::optional<std::int64_t> sizeBytes;  // none: the package's own size
    std::optional<std::string> sha256;      // none: the package's own digest, lowercase
    std::string minimumSupportedVersion = "1.0.0";
    std::string releasedAt = "2026-03-01T00:00:00.000Z";
};

class FakeCloudPetService {
public:
    // Prefix of every action version id of a cloud pet, so that none collides with the built-in pet it
    // was made from.
    static constexpr const char* versionIdPrefix = "cv_";
    static constexpr const char* eventStreamPath = "/api/v1/desktop/generation-tasks/events/stream";
    // The code that finishes every sign-in started with this service.
    static constexpr const char* signInCode = "246810";

    // `officialPetsDirectory` holds "bundled-official-pets.v1.json" and one folder per built-in pet;
    // the archives are written below `workDirectory` (created when missing).
    FakeCloudPetService(FakeCloudServer& server, std::filesystem::path officialPetsDirectory,
                        std::filesystem::path workDirectory, std::string accessToken);
    FakeCloudPetService(const FakeCloudPetService&) = delete;
    FakeCloudPetService& operator=(const FakeCloudPetService&) = delete;

    // A cloud pet made from the built-in pet `sourcePetId` under `petId`: every action version of it
    // becomes a ZIP archive served under "/files/<petId>/<versionId>.zip". Ids are letters, digits,
    // "_", "-" and "."; a taken or malformed id, or an unknown source pet, throws std::invalid_argument.
    void addPet(std::string petId, std::string sourcePetId, std::string displayName, bool active);

    // In the order added.
    std::vector<std::string> petIds() const;
    // The install manifest the service answers for the pet; throws std::out_of_range for an unknown one.
    nlohmann::json installManifest(const std::string& petId) const;
    // The sync mutations the service applied, in order, as they came.
    std::vector<nlohmann::json> appliedMutations() const;
    // The release check ("POST /api/v1/desktop/releases/check") announces `release` from now on and the
    // server serves its package; answers the release JSON it announces.
    nlohmann::json announceRelease(const FakeRelease& release);
    // The release check answers that no update is available (as it does until a release is announced).
    void announceNoUpdate();
    // The release check answers this data value as it is (for replies no real release makes).
    void answerReleaseCheck(nlohmann::json data);
    // The release statuses the service received, in order, as they came.
    std::vector<nlohmann::json> releaseStatuses() const;
    // The bodies of the release checks the service answered, in order.
    std::vector<nlohmann::json> releaseChecks() const;
    // Requests for archives so far (ranged retries count each).
    std::size_t artifactDownloadCount() const;
    const std::string& accessToken() const { return accessToken_; }
    // The generation-task event stream; it stays open until the server stops or a test closes it.
    const std::shared_ptr<FakeEventStream>& generationTaskEvents() const { return events_; }

private:
    struct State;

    FakeCloudServer& server_;
    std::filesystem::path officialPetsDirectory_;
    std::filesystem::path workDirectory_;
    std::string accessToken_;
    // Shared with the route handlers, which may still run on the server's threads after this is gone.
    std::shared_ptr<State> state_;
    std::shared_ptr<FakeEventStream> events_;
};

}  // namespace plovtern::testing
