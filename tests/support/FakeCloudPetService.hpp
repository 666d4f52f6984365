#pragma once

// A cloud desktop service good enough to run the application against: a pet library made from the
// built-in pets, their install manifests and action version archives, the device session calls, the
// release status, the sync calls and the generation-task event stream, all on a FakeCloudServer.
// Every "/api/v1/desktop/..." route wants the service's bearer token, except the three session calls
// that hand it out (login completion, device bootstrap, refresh), which never carry one.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/FakeCloudServer.hpp"

namespace plovtern::testing {

class FakeCloudPetService {
public:
    // Prefix of every action version id of a cloud pet, so that none collides with the built-in pet it
    // was made from.
    static constexpr const char* versionIdPrefix = "cv_";
    static constexpr const char* eventStreamPath = "/api/v1/desktop/generation-tasks/events/stream";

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
