#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "platform/JSONValue.hpp"
#include "policy/DesktopPersistenceScope.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// Turns the official pets that ship in the application's resources into ordinary cached pets
// (seeding: a copy of each pet's directory in the local cache, with its runtime package and a
// version marker), and answers the pet library, workspace, config and install manifest reads for
// them without any network. One instance lives for the whole process and is shared.
//
// Thread-safe. Seedings of one pet are serialised; a pet whose seeding failed is skipped by the
// list reads (one log line) and not copied again until its bundle version changes. A seeded copy
// whose install manifest or runtime package no longer decodes is copied again from the bundle, the
// damaged file kept aside (one log line).
class BundledOfficialPetProvider final {
public:
    using DateProvider = std::function<std::chrono::system_clock::time_point()>;

    static constexpr const char* indexFileName = "bundled-official-pets.v1.json";
    static constexpr const char* seedMarkerFileName = ".bundled-official-pet.version";
    // Kept by the runtime host in the pet directory; a reseed never drops it.
    static constexpr const char* runtimeMemoryFileName = "runtime-memory.v1.json";

    // Over the local cache of this process (XDG data folder, current persistence scope). None
    // without a resource root or without an application support folder.
    static std::shared_ptr<BundledOfficialPetProvider> live(std::optional<std::filesystem::path> resourceRootURL,
                                                            const DesktopPolicyProvider& policyProvider);

    // persistenceScope decides whether the development-only directory candidates (the working
    // directory's and the source tree's copy) are looked at; dateProvider stamps the config's
    // updatedAt and the runtime packages.
    BundledOfficialPetProvider(
        std::filesystem::path resourceRootURL, LocalActionVersionCache cache, DesktopPolicyProvider policyProvider,
        DesktopPersistenceScope persistenceScope,
        DateProvider dateProvider = [] { return std::chrono::system_clock::now(); });

    BundledOfficialPetProvider(const BundledOfficialPetProvider&) = delete;
    BundledOfficialPetProvider& operator=(const BundledOfficialPetProvider&) = delete;

    // The local cache the pets are seeded into.
    const LocalActionVersionCache& cache() const { return cache_; }

    // The built-in pets directory of the source tree, fixed when the application was built.
    static std::filesystem::path sharedOfficialPetsURL();

    // Seeds every visible built-in pet in list order. Throws only when the index cannot be read;
    // a pet that fails is logged once and skipped.
    void seedIfNeeded();
    // Ids of the visible built-in pets in list order; throws when the index cannot be read.
    std::vector<std::string> visiblePetIds() const;
    // {"activePetIds", "selectedPetId", "pets"} of the visible built-in pets, seeded first.
    JSONValue petLibrary();
    // A pet library from the cloud with the built-in pets added; anything but an object is
    // returned unchanged.
    JSONValue merging(const JSONValue& library);
    // None when no visible built-in pet has the id; throws when its seeding fails.
    std::optional<JSONValue> petWorkspace(const std::string& petId);
    std::optional<JSONValue> petConfig(const std::string& petId);
    std::optional<JSONValue> installManifest(const std::string& petId);
    // Whether the index lists the id, hidden pets included; false when the index cannot be read.
    bool contains(const std::string& petId) const;
    // Hides a listed pet until the process ends and deletes its cache directory. False when the
    // index cannot be read or does not list the id; the removal's failure is thrown.
    bool removeLocalPet(const std::string& petId);

    // Called at each step of a reseed that replaces a pet directory, with the step's name
    // ("copying" after each file, "staged", "swapped", "movedMemory", "movedVersion",
    // "removedOldCopy", "replaced"), so a test can take the files as a kill there leaves them.
    // Set before any seeding.
    void setReseedStepHookForTesting(std::function<void(std::string_view step)> hook);

private:
    struct PetDefinition {
        std::string petId;
        std::string displayName;
        std::string resourcePath;
        std::int64_t bundleVersion = 0;
        std::int64_t sortOrder = 0;
        std::optional<double> defaultScale;
    };

    enum class SeedState { ready, hidden, failed };
    struct SeedOutcome {
        SeedState state = SeedState::ready;
        std::exception_ptr failure;
    };

    struct SeedFailure {
        std::exception_ptr failure;
        bool logged = false;
    };

    std::filesystem::path officialPetsDirectory() const;
    std::vector<std::filesystem::path> officialPetsDirectoryCandidates() const;
    std::vector<PetDefinition> allDefinitions(const std::filesystem::path& officialDirectory) const;
    std::vector<PetDefinition> visibleDefinitions(const std::filesystem::path& officialDirectory) const;
    std::optional<PetDefinition> visibleDefinition(const std::filesystem::path& officialDirectory,
                                                   const std::string& petId) const;

    // Up-to-date test and seeding under the pet's own lock, answered from the failure memory
    // when this version already failed.
    SeedOutcome ensureSeeded(const std::filesystem::path& officialDirectory, const PetDefinition& definition);
    // For the list reads: true when the pet is ready; a failure is logged the first time.
    bool seedForListing(const std::filesystem::path& officialDirectory, const PetDefinition& definition);
    // Single-pet reads: the definition when the pet is visible and ready; rethrows a failure.
    std::optional<PetDefinition> seededDefinition(const std::string& petId);
    void seed(const std::filesystem::path& officialDirectory, const PetDefinition& definition) const;
    bool isUpToDate(const std::filesystem::path& petDirectory, const std::string& version) const;
    // The install manifest and runtime package of an up-to-date copy that are there but do not
    // decode: each one's bytes are copied aside beside it ("<name>.corrupt"; the reseed that repairs
    // the pet carries the copy over). A file that cannot be read now is left for its readers to
    // report. Answers a line on each damaged file; throws when a copy cannot be made, so the pet
    // stays as it is.
    std::vector<std::string> setDamagedFilesAside(const std::string& petId,
                                                  const std::filesystem::path& petDirectory) const;
    void replacePetDirectory(const std::filesystem::path& source, const std::string& safePetId) const;
    void finishInterruptedReseed(const std::string& safePetId) const;
    std::shared_ptr<std::mutex> seedLock(const std::string& petId);
    void logSkipped(const PetDefinition& definition, const std::exception_ptr& failure, bool remembered);

    // Summaries of the seeded visible pets, in list order; pets that fail are skipped.
    std::vector<JSONValue> seededSummaries(const std::filesystem::path& officialDirectory);
    JSONValue petSummary(const PetDefinition& definition) const;
    JSONValue actionSummary(const std::string& actionId, const DesktopPetInstallManifest& manifest,
                            const InstalledPetRuntimeIndex& index) const;
    JSONValue petConfig(const PetDefinition& definition) const;
    double defaultScale(const PetDefinition& definition) const;
    static std::vector<std::string> orderedUnique(const std::vector<std::string>& ids);

    std::filesystem::path resourceRootURL_;
    LocalActionVersionCache cache_;
    InstalledPetRuntimeIndexBuilder indexBuilder_;
    InstalledPetRuntimePackageStore runtimePackageStore_;
    DesktopPolicyProvider policyProvider_;
    DesktopPersistenceScope persistenceScope_;
    DateProvider dateProvider_;
    std::function<void(std::string_view)> reseedStepHook_;

    // Guards the three maps below; never held during file work.
    mutable std::mutex lock_;
    std::set<std::string> removedPetIds_;
    std::map<std::pair<std::string, std::int64_t>, SeedFailure> seedFailures_;
    std::map<std::string, std::shared_ptr<std::mutex>> seedLocks_;
};

}  // namespace plovtern
