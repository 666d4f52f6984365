#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "director/DirectorPackCloudPayloads.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

// One installed pack version of a pet, as last confirmed.
struct DirectorPackInstalledVersionRecord {
    std::string versionId;
    std::string bindingId;
    std::string projectId;
    std::string packId;
    std::int64_t versionNo = 0;
    std::optional<std::int64_t> packSizeBytes;
    std::string packSha256;
    std::optional<std::string> manifestSha256;
    std::string installedAt;
    std::string lastVerifiedAt;

    bool operator==(const DirectorPackInstalledVersionRecord&) const = default;
};

// What the installer last did for one pet, and the version it keeps active.
struct DirectorPackInstallStateRecord {
    std::string petId;
    std::string bindingId;
    std::string projectId;
    std::string packId;
    std::optional<std::string> activeVersionId;
    std::string desiredVersionId;
    std::optional<std::string> previousVersionId;
    std::string status;
    std::string stage;
    std::string packSha256;
    std::optional<std::string> manifestSha256;
    std::optional<std::string> latestErrorCode;
    std::optional<std::string> latestErrorMessage;
    std::optional<std::string> installedAt;
    std::string updatedAt;
    std::vector<DirectorPackInstalledVersionRecord> installedVersions;

    bool operator==(const DirectorPackInstallStateRecord&) const = default;
};

// The whole install state file: one record per pet, most recently updated first.
struct DirectorPackInstallStateIndex {
    std::int64_t schemaVersion = 1;
    std::vector<DirectorPackInstallStateRecord> pets;

    bool operator==(const DirectorPackInstallStateIndex&) const = default;

    // Every required key present with its JSON type; optional keys absent or null; unknown keys ignored.
    // Throws DirectorPackInstallStateDecodingError (bad JSON included).
    static DirectorPackInstallStateIndex decode(std::string_view bytes);
    // Pretty-printed, keys sorted, "/" not escaped; absent optionals are left out, never null.
    std::string encoded() const;
};

class DirectorPackInstallStateDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The install state as the installer, its entry points and the cache cleanup hold it.
class DirectorPackInstallStateStoring {
public:
    virtual ~DirectorPackInstallStateStoring() = default;

    // The mark operations never fail: a load or save failure is logged and the state is left as it was.
    virtual async::Task<void> markDiscovered(std::string petId, DesktopDirectorPackBindingPayload binding) = 0;
    virtual async::Task<void> markStage(std::string petId, DesktopDirectorPackBindingPayload binding,
                                        std::string status, std::string stage) = 0;
    virtual async::Task<void> markInstalled(std::string petId, DesktopDirectorPackBindingPayload binding) = 0;
    virtual async::Task<void> markFailed(std::string petId, DesktopDirectorPackBindingPayload binding,
                                         std::string stage, std::exception_ptr error) = 0;
    // Throws a load or save failure.
    virtual async::Task<void> removePet(std::string petId) = 0;
    // Throws a load failure.
    virtual async::Task<DirectorPackInstallStateIndex> snapshot() = 0;
    // Whether the file was found undecodable and the state carried on from an empty index, in this run or an
    // earlier one. Records may have been lost then, so nothing may delete shared pack files on the strength of
    // this state until the cleanup has shown that it names every installed pack again.
    virtual async::Task<bool> recoveredEmpty() = 0;
    // The cleanup has shown that: forgets the recovery. Throws when that cannot be recorded.
    virtual async::Task<void> clearRecoveredEmpty() = 0;
};

// The install state file's one owner in this process. Keeps no copy in memory: every operation loads the
// file, and changes write the whole index to a hidden temporary sibling that then replaces the file in one
// step. An actor: operations run one at a time, each load, change and save finishing before the next starts,
// whatever thread or task calls it.
//
// A file that does not decode is first copied to "<file>.corrupt" and logged, and the recovery is recorded in
// "<file>.recovered" beside it; only then may the next save replace it. When either cannot be written the load
// fails, so the damaged file is never silently lost, nor the fact that the state was rebuilt from nothing.
// The record outlives restarts until clearRecoveredEmpty. A missing file is an empty state only where no pack
// files remain (nothing in the shared object or extracted action stores, no pack folder): a file gone while
// packs remain is a recovery like a damaged one, recorded and logged the same way, without a copy. Each is
// judged once while it lasts: reading the same damage, or the file still missing, again sets nothing aside,
// records and logs nothing more, until a save or a file that decodes ends it.
class DirectorPackInstallStateStore final : public DirectorPackInstallStateStoring {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::size_t maximumErrorMessageCharacters = 1000;
    static constexpr std::string_view recoveredMarkerSuffix = ".recovered";

    // Nothing is read or created here. `clock` gives the time stamps (the system clock by default).
    explicit DirectorPackInstallStateStore(std::filesystem::path fileURL, Clock clock = {});

    const std::filesystem::path& fileURL() const { return fileURL_; }
    // fileURL + ".recovered": present while a recovery from a damaged file is not yet known to be complete.
    std::filesystem::path recoveredMarkerURL() const;

    async::Task<void> markDiscovered(std::string petId, DesktopDirectorPackBindingPayload binding) override;
    async::Task<void> markStage(std::string petId, DesktopDirectorPackBindingPayload binding, std::string status,
                                std::string stage) override;
    async::Task<void> markInstalled(std::string petId, DesktopDirectorPackBindingPayload binding) override;
    async::Task<void> markFailed(std::string petId, DesktopDirectorPackBindingPayload binding, std::string stage,
                                 std::exception_ptr error) override;
    async::Task<void> removePet(std::string petId) override;
    async::Task<DirectorPackInstallStateIndex> snapshot() override;
    async::Task<bool> recoveredEmpty() override;
    async::Task<void> clearRecoveredEmpty() override;

    // The same operations for a caller that is not a task; they take the actor's turn on the calling thread.
    void markDiscoveredNow(const std::string& petId, const DesktopDirectorPackBindingPayload& binding);
    void markStageNow(const std::string& petId, const DesktopDirectorPackBindingPayload& binding,
                      const std::string& status, const std::string& stage);
    void markInstalledNow(const std::string& petId, const DesktopDirectorPackBindingPayload& binding);
    void markFailedNow(const std::string& petId, const DesktopDirectorPackBindingPayload& binding,
                       const std::string& stage, const std::exception_ptr& error);
    void removePetNow(const std::string& petId);
    DirectorPackInstallStateIndex snapshotNow();
    bool recoveredEmptyNow() const;
    void clearRecoveredEmptyNow();

    // The code and message a failure is recorded with: a DesktopBridgeFailure's own, else "native_error" and
    // the error's description. The message is cut to its first 1000 user-perceived characters.
    static std::pair<std::string, std::string> recordedError(const std::exception_ptr& error);

private:
    using Mutation = std::function<void(DirectorPackInstallStateRecord&, const std::string& now)>;

    DirectorPackInstallStateIndex loadIndex();
    void saveIndex(const DirectorPackInstallStateIndex& index);
    // Writes the recovery record, naming the damaged file's copy where there is one; throws when it cannot.
    void recordRecovery(const std::optional<std::filesystem::path>& corruptCopy) const;
    // Whether the folder of the file holds pack files: entries in the shared stores or a pack folder. A folder
    // that cannot be listed counts as holding some.
    bool packFilesRemain() const;
    void update(const std::string& petId, const DesktopDirectorPackBindingPayload& binding, const std::string& status,
                const std::string& stage, const Mutation& mutate);

    std::filesystem::path fileURL_;
    Clock clock_;
    // The actor: one operation at a time, held across its load, change and save.
    mutable std::mutex turn_;
    // Set on recovery in this run: holds even should the record on disk go missing.
    bool recoveredEmpty_ = false;
    // The first load of a run removes the temporaries that saves cut short by a crash left beside the file.
    bool abandonedTemporariesSwept_ = false;
    // The unusable file the last load found and dealt with: missing, or these damaged bytes.
    struct UnusableFile {
        std::optional<std::string> damagedBytes;
    };
    std::optional<UnusableFile> judgedUnusableFile_;
};

}  // namespace plovtern
