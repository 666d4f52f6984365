#pragma once

// The local, API-shaped read models the cloud client answers from before (and instead of) the network: the
// local device state, sync scopes, built-in pets and what the local cache holds. The local sync subsystem
// implements it over its stores; the client only reads.

#include <optional>
#include <string>

#include "platform/JSONValue.hpp"

namespace plovtern {

class DesktopOfflineReadProjecting {
public:
    virtual ~DesktopOfflineReadProjecting() = default;

    // The pet library built from local data.
    virtual JSONValue petLibrary() = 0;
    // A locally available pet's configuration (local overrides applied); none when the pet is not local.
    virtual std::optional<JSONValue> petConfig(const std::string& petId) = 0;
    // A locally available pet's workspace; none when the pet is not local.
    virtual std::optional<JSONValue> petWorkspace(const std::string& petId) = 0;
    // A built-in pet's install manifest (seeding it first), else the local cache's copy when there is a
    // cache; none otherwise.
    virtual std::optional<JSONValue> installManifest(const std::string& petId) = 0;
    // The installed versions of one action of a pet, from the local cache.
    virtual JSONValue installedActionVersions(const std::string& petId, const std::string& actionId) = 0;
};

}  // namespace plovtern
