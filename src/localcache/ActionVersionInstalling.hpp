#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "localcache/ActionVersionInstallResult.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Async.hpp"

namespace plovtern {

// The seams between the action version installer and the code that installs, feeds or fetches
// for it, so that each side can be built and tested without the other.

// Makes one version of one action of one pet present in the local cache and answers it, or throws.
class ActionVersionInstalling {
public:
    virtual ~ActionVersionInstalling() = default;
    virtual async::Task<ActionVersionInstallResult> install(std::string petId, std::string actionId,
                                                            std::string actionVersionId) = 0;

    // Held while a pet's files are removed: no install of the pet starts as long as the answer lives (one asked
    // for ends cancelled), and the task ends once every install of the pet that was running has been cancelled
    // and has ended, so none of them writes into the pet's folder afterwards. An installer whose installs all
    // run inside their callers' tasks has nothing to hold.
    virtual async::Task<std::shared_ptr<void>> holdPetInstalls(std::string petId) {
        (void)petId;
        co_return nullptr;
    }
};

// Called on the installing task, from any thread; an empty function asks for no reports.
using ActionVersionInstallProgressHandler = std::function<void(const ActionVersionInstallProgress&)>;

// An installer that can also report what it is doing.
class ActionVersionProgressInstalling : public ActionVersionInstalling {
public:
    using ActionVersionInstalling::install;
    virtual async::Task<ActionVersionInstallResult> install(std::string petId, std::string actionId,
                                                            std::string actionVersionId,
                                                            ActionVersionInstallProgressHandler onProgress) = 0;
};

// Stores a pet's install manifest in the local cache. Throws on failure.
class InstallManifestCaching {
public:
    virtual ~InstallManifestCaching() = default;
    virtual void cacheInstallManifest(const std::string& petId, const JSONValue& json) = 0;
};

// What the installer asks of the cloud service: the descriptor of a version's archive and the
// download of that archive.
class ActionVersionArtifactProviding {
public:
    virtual ~ActionVersionArtifactProviding() = default;
    // The artifact descriptor object. Throws the client's DesktopBridgeFailure values.
    virtual async::Task<JSONValue> getActionVersionArtifact(std::string petId, std::string actionId,
                                                            std::string actionVersionId) = 0;
    // Downloads reference to destinationURL and answers where the file is. A body longer than
    // expectedSizeBytes is refused with "artifact_size_mismatch"; transfer failures carry failureCode.
    virtual async::Task<std::filesystem::path> downloadFile(std::string reference, std::filesystem::path destinationURL,
                                                            std::optional<std::int64_t> expectedSizeBytes,
                                                            std::string failureCode, std::string failureSubject,
                                                            bool allowRangeRetry, int transientRetryCount) = 0;
};

// Checks one downloaded archive and extracts it into an existing directory. Throws on refusal.
class ActionVersionArchiveExtracting {
public:
    virtual ~ActionVersionArchiveExtracting() = default;
    virtual void extractArchive(const std::filesystem::path& archiveURL, const std::filesystem::path& destination) = 0;
};

}  // namespace plovtern
