#include "localcache/BundledOfficialPetProvider.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "localcache/JSONFieldReading.hpp"
#include "platform/Bundle.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/Log.hpp"
#include "platform/StandardDirectories.hpp"
#include "policy/DesktopBridgeFailure.hpp"

#ifndef PLOVTERN_SOURCE_ROOT
#define PLOVTERN_SOURCE_ROOT ""
#endif

namespace plovtern {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t indexSchemaVersion = 1;
// Every timestamp of a built-in pet's summary.
constexpr const char* builtInTimestamp = "2026-06-06T00:00:00.000Z";

// --- File helpers ---

bool isHiddenName(const fs::path& path) {
    const auto name = path.filename().string();
    return !name.empty() && name.front() == '.';
}

// A link or special file in a built-in pet: copying it could reach outside the resources.
DesktopBridgeFailure unsupportedEntry(const std::string& entryPath) {
    return DesktopBridgeFailure("install_manifest_invalid", "Bundled official pet entry is unsupported",
                                JSONValue(JSONValue::Object{{"path", JSONValue(entryPath)}}));
}

std::vector<fs::path> sortedEntries(const fs::path& directory) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(directory)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Copies a built-in pet's tree with directories and regular files only: no link is followed or
// copied, and any other kind of entry fails the copy. `copied` runs after each file.
void copyBuiltInTree(const fs::path& source, const fs::path& destination, const std::function<void()>& copied) {
    const auto status = fs::symlink_status(source);
    if (!fs::exists(status)) {
        throw fs::filesystem_error("Bundled official pet directory is missing", source,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (!fs::is_directory(status)) throw unsupportedEntry(".");
    fs::create_directory(destination);
    // The iterator never descends into a linked directory; links are refused below anyway.
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        const auto entryStatus = it->symlink_status();
        const auto relative = it->path().lexically_relative(source);
        const auto target = destination / relative;
        if (fs::is_directory(entryStatus)) {
            fs::create_directory(target);
        } else if (fs::is_regular_file(entryStatus)) {
            fs::copy_file(it->path(), target);
            copied();
        } else {
            throw unsupportedEntry(relative.generic_string());
        }
    }
}

// Inside a new copy from before its swap until the preserved items have left the old copy: found
// in the live directory, it says that the work directory holds the old copy.
constexpr const char* reseedingMarkerFileName = ".bundled-official-pet.reseeding";

// Beside the live pet directory, one name per pet, so that the next start finds what an
// interrupted reseed left. The new copy is built in the work directory and swapped with the live
// one; the old copy then waits there until what it preserves has moved over.
fs::path reseedWorkDirectory(const fs::path& root, const std::string& safePetId) {
    return root / ("." + safePetId + "-official.reseeding");
}
// Only where the file system cannot exchange two directories: the old copy steps aside here first.
fs::path reseedAsideDirectory(const fs::path& root, const std::string& safePetId) {
    return root / ("." + safePetId + "-official.previous");
}

bool isDirectory(const fs::path& path) { return fs::is_directory(fs::symlink_status(path)); }

// Why a stored file that reads does not decode; nothing when it decodes, and nothing when it cannot
// be read now or has gone, since neither says anything about its bytes.
std::optional<std::string> decodingFailure(const std::function<void()>& decode) {
    try {
        decode();
    } catch (const fs::filesystem_error&) {
    } catch (const DesktopBridgeFailure& failure) {
        if (failure.code != "cache_manifest_missing") return failure.errorDescription();
    } catch (const std::exception& error) {
        if (!isJSONError(error)) throw;
        return std::string(error.what());
    }
    return std::nullopt;
}

struct Move {
    fs::path from;
    fs::path to;
};

void moveItem(const fs::path& from, const fs::path& to, std::vector<Move>& moves) {
    fs::rename(from, to);
    moves.push_back({from, to});
}

// Whether the name is that of a damaged file's copy kept beside the install manifest or the runtime
// package ("<name>.corrupt", "<name>.corrupt.2", ...).
bool isKeptDamagedCopyName(const std::string& name, const policy::Cache& names) {
    for (const auto* kept : {&names.installManifestFileName, &names.petRuntimeManifestFileName}) {
        if (!kept->empty() && name.starts_with(*kept + ".corrupt")) return true;
    }
    return false;
}

// Puts what the user gathered in the old copy into the live one: the runtime memory, the copies of
// damaged files set aside before a repair, and every installed version directory the live copy
// lacks. Each item is one rename, so an item is always whole in one of the two places and running
// this again after a kill picks up the rest.
void movePreservedItems(const fs::path& oldCopy, const fs::path& petDirectory, const policy::Cache& names,
                        std::vector<Move>& moves, const std::function<void(std::string_view)>& reachedStep) {
    if (!isDirectory(oldCopy)) return;

    const auto memory = oldCopy / BundledOfficialPetProvider::runtimeMemoryFileName;
    if (existsAt(memory)) {
        const auto target = petDirectory / BundledOfficialPetProvider::runtimeMemoryFileName;
        fs::remove_all(target);  // the user's memory wins over anything the copy brought
        moveItem(memory, target, moves);
        reachedStep("movedMemory");
    }

    for (const auto& entry : sortedEntries(oldCopy)) {
        if (!fs::is_regular_file(fs::symlink_status(entry)) ||
            !isKeptDamagedCopyName(entry.filename().string(), names)) {
            continue;
        }
        const auto target = petDirectory / entry.filename();
        fs::remove_all(target);  // a kept copy is the only one of its bytes
        moveItem(entry, target, moves);
    }

    const auto oldActions = appendingPathComponent(oldCopy, names.actionsDirectoryName);
    if (!isDirectory(oldActions)) return;
    const auto newActions = appendingPathComponent(petDirectory, names.actionsDirectoryName);
    for (const auto& action : sortedEntries(oldActions)) {
        if (isHiddenName(action) || !isDirectory(action)) continue;
        for (const auto& version : sortedEntries(action)) {
            // Hidden entries are leftovers of interrupted promotions, not installed versions.
            if (isHiddenName(version) || !isDirectory(version)) continue;
            const auto target = newActions / action.filename() / version.filename();
            if (existsAt(target)) continue;  // the built-in copy brings this version itself
            fs::create_directories(target.parent_path());
            moveItem(version, target, moves);
            reachedStep("movedVersion");
        }
    }
}

// Best effort: puts moved items back where they came from, newest move first. False when one
// could not be put back.
bool moveBack(std::vector<Move>& moves) {
    bool complete = true;
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        std::error_code error;
        fs::rename(it->to, it->from, error);
        if (error) complete = false;
    }
    moves.clear();
    return complete;
}

}  // namespace

std::shared_ptr<BundledOfficialPetProvider> BundledOfficialPetProvider::live(
    std::optional<fs::path> resourceRootURL, const DesktopPolicyProvider& policyProvider) {
    if (!resourceRootURL) return nullptr;
    const auto environment = Environment::process();
    const auto scope = DesktopPersistenceScopes::current(Bundle::main(), environment);
    std::optional<fs::path> root;
    try {
        const StandardDirectories directories(environment);
        root = ActionVersionCachePaths::cacheRoot(directories.applicationSupport(), policyProvider, scope);
    } catch (const std::exception&) {
        return nullptr;  // no home folder, so no application support folder either
    }
    if (!root) return nullptr;
    LocalActionVersionCache cache{ActionVersionCachePaths{*root, policyProvider}, &LocalJSONFileCache::shared(),
                                  policyProvider};
    return std::make_shared<BundledOfficialPetProvider>(std::move(*resourceRootURL), std::move(cache), policyProvider,
                                                        scope);
}

BundledOfficialPetProvider::BundledOfficialPetProvider(fs::path resourceRootURL, LocalActionVersionCache cache,
                                                       DesktopPolicyProvider policyProvider,
                                                       DesktopPersistenceScope persistenceScope,
                                                       DateProvider dateProvider)
    : resourceRootURL_(std::move(resourceRootURL)),
      cache_(std::move(cache)),
      indexBuilder_{cache_.paths, policyProvider},
      runtimePackageStore_{cache_.paths, dateProvider, cache_.jsonFileCache, policyProvider},
      policyProvider_(std::move(policyProvider)),
      persistenceScope_(persistenceScope),
      dateProvider_(std::move(dateProvider)) {}

fs::path BundledOfficialPetProvider::sharedOfficialPetsURL() {
    const fs::path sourceRoot = PLOVTERN_SOURCE_ROOT;
    if (sourceRoot.empty()) return {};
    return sourceRoot / "packages" / "official-pets" / "OfficialPets";
}

// --- Locating and reading the index ---

std::vector<fs::path> BundledOfficialPetProvider::officialPetsDirectoryCandidates() const {
    std::vector<fs::path> candidates{resourceRootURL_ / "OfficialPets", resourceRootURL_};
    // A working copy's pets are only ever used by development builds.
    if (persistenceScope_ == DesktopPersistenceScope::development) {
        std::error_code error;
        const auto workingDirectory = fs::current_path(error);
        if (!error) candidates.push_back(workingDirectory / "packages" / "official-pets" / "OfficialPets");
        if (auto shared = sharedOfficialPetsURL(); !shared.empty()) candidates.push_back(std::move(shared));
    }
    return candidates;
}

fs::path BundledOfficialPetProvider::officialPetsDirectory() const {
    const auto candidates = officialPetsDirectoryCandidates();
    for (const auto& candidate : candidates) {
        if (existsAt(candidate / indexFileName)) return candidate;
    }
    // The read that follows fails and names the place where the index belongs.
    return candidates.front();
}

std::vector<BundledOfficialPetProvider::PetDefinition> BundledOfficialPetProvider::allDefinitions(
    const fs::path& officialDirectory) const {
    const auto document = readJSONText(readFile(officialDirectory / indexFileName));
    const auto fields = jsonfield::cacheRecordFields(document, "schemaVersion");
    const auto schemaVersion = fields.requiredInteger("schemaVersion");
    const auto& pets = fields.requiredArray("pets");
    std::vector<PetDefinition> definitions;
    definitions.reserve(pets.size());
    for (const auto& pet : pets) {
        const auto petFields = jsonfield::cacheRecordFields(pet, "petId");
        PetDefinition definition;
        definition.petId = petFields.requiredString("petId");
        definition.displayName = petFields.requiredString("displayName");
        definition.resourcePath = petFields.requiredString("resourcePath");
        definition.bundleVersion = petFields.requiredInteger("bundleVersion");
        definition.sortOrder = petFields.requiredInteger("sortOrder");
        definition.defaultScale = petFields.optionalNumber("defaultScale");
        definitions.push_back(std::move(definition));
    }
    if (schemaVersion != indexSchemaVersion) {
        throw DesktopBridgeFailure("install_manifest_invalid", "Bundled official pet index is invalid");
    }
    std::erase_if(definitions, [](const PetDefinition& definition) {
        return definition.petId.empty() || definition.displayName.empty() || definition.resourcePath.empty();
    });
    // Byte order of UTF-8 text is code point order.
    std::stable_sort(definitions.begin(), definitions.end(), [](const PetDefinition& lhs, const PetDefinition& rhs) {
        if (lhs.sortOrder != rhs.sortOrder) return lhs.sortOrder < rhs.sortOrder;
        return lhs.petId < rhs.petId;
    });
    return definitions;
}

std::vector<BundledOfficialPetProvider::PetDefinition> BundledOfficialPetProvider::visibleDefinitions(
    const fs::path& officialDirectory) const {
    std::set<std::string> removed;
    {
        std::lock_guard guard(lock_);
        removed = removedPetIds_;
    }
    auto definitions = allDefinitions(officialDirectory);
    std::erase_if(definitions, [&](const PetDefinition& definition) { return removed.contains(definition.petId); });
    return definitions;
}

std::optional<BundledOfficialPetProvider::PetDefinition> BundledOfficialPetProvider::visibleDefinition(
    const fs::path& officialDirectory, const std::string& petId) const {
    for (auto& definition : visibleDefinitions(officialDirectory)) {
        if (definition.petId == petId) return std::move(definition);
    }
    return std::nullopt;
}

// --- Seeding ---

std::shared_ptr<std::mutex> BundledOfficialPetProvider::seedLock(const std::string& petId) {
    std::lock_guard guard(lock_);
    auto& slot = seedLocks_[petId];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

BundledOfficialPetProvider::SeedOutcome BundledOfficialPetProvider::ensureSeeded(const fs::path& officialDirectory,
                                                                                 const PetDefinition& definition) {
    const auto petLock = seedLock(definition.petId);
    // Held across the up-to-date test and the copy, so two seedings of one pet never interleave.
    std::lock_guard seeding(*petLock);
    const auto key = std::make_pair(definition.petId, definition.bundleVersion);
    {
        std::lock_guard guard(lock_);
        // Hidden while this call waited: do not bring the directory back.
        if (removedPetIds_.contains(definition.petId)) return {SeedState::hidden, nullptr};
        if (const auto found = seedFailures_.find(key); found != seedFailures_.end()) {
            return {SeedState::failed, found->second.failure};
        }
    }
    try {
        seed(officialDirectory, definition);
        return {SeedState::ready, nullptr};
    } catch (...) {
        auto failure = std::current_exception();
        std::lock_guard guard(lock_);
        seedFailures_.insert_or_assign(key, SeedFailure{failure, false});
        return {SeedState::failed, std::move(failure)};
    }
}

void BundledOfficialPetProvider::logSkipped(const PetDefinition& definition, const std::exception_ptr& failure,
                                            bool remembered) {
    if (remembered) {
        std::lock_guard guard(lock_);
        const auto found = seedFailures_.find({definition.petId, definition.bundleVersion});
        if (found != seedFailures_.end()) {
            if (found->second.logged) return;
            found->second.logged = true;
        }
    }
    log("Plovtern skipped bundled official pet " + definition.petId + ": " + failureDescription(failure));
}

bool BundledOfficialPetProvider::seedForListing(const fs::path& officialDirectory, const PetDefinition& definition) {
    const auto outcome = ensureSeeded(officialDirectory, definition);
    if (outcome.state == SeedState::failed) logSkipped(definition, outcome.failure, /*remembered=*/true);
    return outcome.state == SeedState::ready;
}

std::optional<BundledOfficialPetProvider::PetDefinition> BundledOfficialPetProvider::seededDefinition(
    const std::string& petId) {
    const auto officialDirectory = officialPetsDirectory();
    auto definition = visibleDefinition(officialDirectory, petId);
    if (!definition) return std::nullopt;
    const auto outcome = ensureSeeded(officialDirectory, *definition);
    if (outcome.state == SeedState::hidden) return std::nullopt;
    if (outcome.state == SeedState::failed) std::rethrow_exception(outcome.failure);
    return definition;
}

bool BundledOfficialPetProvider::isUpToDate(const fs::path& petDirectory, const std::string& version) const {
    const auto& names = policyProvider_.policy.cache;
    std::error_code error;
    if (!fs::exists(petDirectory, error) ||
        !fs::exists(appendingPathComponent(petDirectory, names.installManifestFileName), error) ||
        !fs::exists(appendingPathComponent(petDirectory, names.petRuntimeManifestFileName), error)) {
        return false;
    }
    try {
        return readFile(petDirectory / seedMarkerFileName) == version;
    } catch (const std::exception&) {
        return false;  // a marker that cannot be read is a different one
    }
}

void BundledOfficialPetProvider::seed(const fs::path& officialDirectory, const PetDefinition& definition) const {
    const auto& safePetId = policyProvider_.safeCacheComponent(definition.petId);
    // resourcePath is joined below the built-in pets directory only when it cannot leave it.
    std::set<std::string> seenPaths;
    policyProvider_.validateInstallArchiveEntryPath(definition.resourcePath, seenPaths);

    const auto petDirectory = cache_.paths.rootDirectory / safePetId;
    const auto version = std::to_string(definition.bundleVersion);
    // Before the up-to-date test: an interrupted reseed may have left the user's items beside the pet.
    finishInterruptedReseed(safePetId);
    std::vector<std::string> repairs;
    if (isUpToDate(petDirectory, version)) {
        // The bundle is this pet's source, so a damaged stored file is repaired from it.
        repairs = setDamagedFilesAside(definition.petId, petDirectory);
        if (repairs.empty()) return;
    }

    // No component on the way to the pet may be a link either.
    fs::path source = officialDirectory;
    for (const auto& component : fs::path(definition.resourcePath)) {
        source /= component;
        if (fs::is_symlink(fs::symlink_status(source))) throw unsupportedEntry(definition.resourcePath);
    }

    fs::create_directories(cache_.paths.rootDirectory);
    replacePetDirectory(source, safePetId);

    const auto manifest =
        DesktopPetInstallManifest::fromJSON(cache_.readInstallManifest(definition.petId), policyProvider_);
    runtimePackageStore_.write(indexBuilder_.build(definition.petId, manifest));
    // Last, so a seeding that failed or was cut short is done again.
    writeAtomically(petDirectory / seedMarkerFileName, version);
    for (const auto& repair : repairs) {
        log("Plovtern restored bundled official pet " + definition.petId + " from the bundle: " + repair);
    }
}

std::vector<std::string> BundledOfficialPetProvider::setDamagedFilesAside(const std::string& petId,
                                                                          const fs::path& petDirectory) const {
    const auto& names = policyProvider_.policy.cache;
    const std::pair<const std::string*, std::function<void()>> files[] = {
        {&names.installManifestFileName,
         [&] { (void)DesktopPetInstallManifest::fromJSON(cache_.readInstallManifest(petId), policyProvider_); }},
        {&names.petRuntimeManifestFileName, [&] { (void)runtimePackageStore_.readPayload(petId); }},
    };
    std::vector<std::string> repairs;
    for (const auto& [name, decode] : files) {
        const auto failure = decodingFailure(decode);
        if (!failure) continue;
        const auto file = appendingPathComponent(petDirectory, *name);
        std::string repair = *name + " was damaged (" + *failure + ")";
        // Gone since the decode: nothing left to keep, and the copy replaces it all the same.
        if (const auto bytes = readFileIfExists(file)) {
            const auto copy = keepCorruptStoreFileAside(file, *bytes);
            if (copy.failure) {
                throw std::runtime_error(repair + " and could not be copied aside: " + *copy.failure);
            }
            repair += "; kept at " + copy.aside.string();
        }
        repairs.push_back(std::move(repair));
    }
    return repairs;
}

// Builds the new pet directory beside the old one and swaps it in; only then do the preserved
// items move over, so the live directory is never emptied and a kill at any point leaves what
// finishInterruptedReseed completes. A failure puts the old directory back as it was.
void BundledOfficialPetProvider::replacePetDirectory(const fs::path& source, const std::string& safePetId) const {
    const auto& root = cache_.paths.rootDirectory;
    const auto petDirectory = root / safePetId;
    const auto work = reseedWorkDirectory(root, safePetId);
    const auto aside = reseedAsideDirectory(root, safePetId);
    const auto reachedStep = [this](std::string_view step) {
        if (reseedStepHook_) reseedStepHook_(step);
    };

    try {
        copyBuiltInTree(source, work, [&] { reachedStep("copying"); });
        // A marker shipped with the resources must not make a half-done seeding look complete.
        fs::remove_all(work / seedMarkerFileName);
        writeAtomically(work / reseedingMarkerFileName, "");
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(work, ignored);
        throw;
    }
    reachedStep("staged");

    const bool replacing = existsAt(petDirectory);
    try {
        if (replacing) {
            exchangeDirectories(work, petDirectory, aside);
        } else {
            fs::rename(work, petDirectory);
        }
    } catch (...) {
        std::error_code ignored;
        if (!existsAt(aside)) fs::remove_all(work, ignored);
        throw;
    }
    reachedStep("swapped");

    std::vector<Move> moves;
    try {
        movePreservedItems(work, petDirectory, policyProvider_.policy.cache, moves, reachedStep);
    } catch (...) {
        // Everything back into the old copy, and the old copy back into place. Should anything stay
        // behind, both copies stay as they are for the next start to finish.
        std::error_code ignored;
        if (moveBack(moves)) {
            try {
                exchangeDirectories(work, petDirectory, aside);
                fs::remove_all(work, ignored);
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    fs::remove_all(work);
    reachedStep("removedOldCopy");
    fs::remove(petDirectory / reseedingMarkerFileName);
    reachedStep("replaced");

    // Nothing parsed from the replaced directory may be served again.
    cache_.jsonFileCache->invalidateUnder(petDirectory);
    if (cache_.jsonFileCache != &LocalJSONFileCache::shared())
        LocalJSONFileCache::shared().invalidateUnder(petDirectory);
}

// What a reseed that was cut short left beside the live directory: before the swap a new copy
// (removed), after it the old copy (its preserved items move over, then it goes).
void BundledOfficialPetProvider::finishInterruptedReseed(const std::string& safePetId) const {
    const auto& root = cache_.paths.rootDirectory;
    const auto petDirectory = root / safePetId;
    const auto work = reseedWorkDirectory(root, safePetId);
    const auto aside = reseedAsideDirectory(root, safePetId);
    if (isDirectory(aside)) {
        if (!existsAt(petDirectory)) {
            fs::rename(aside, petDirectory);  // the new copy never went in
        } else if (!existsAt(work)) {
            fs::rename(aside, work);  // it did: the old copy takes the place the exchange gives it
        }
    }
    if (!existsAt(work)) {
        if (existsAt(petDirectory / reseedingMarkerFileName)) fs::remove(petDirectory / reseedingMarkerFileName);
        return;
    }
    if (existsAt(petDirectory / reseedingMarkerFileName)) {
        std::vector<Move> moves;
        movePreservedItems(work, petDirectory, policyProvider_.policy.cache, moves, [](std::string_view) {});
        fs::remove_all(work);
        fs::remove(petDirectory / reseedingMarkerFileName);
        cache_.jsonFileCache->invalidateUnder(petDirectory);
        if (cache_.jsonFileCache != &LocalJSONFileCache::shared())
            LocalJSONFileCache::shared().invalidateUnder(petDirectory);
    } else {
        fs::remove_all(work);
    }
}

void BundledOfficialPetProvider::setReseedStepHookForTesting(std::function<void(std::string_view step)> hook) {
    reseedStepHook_ = std::move(hook);
}

void BundledOfficialPetProvider::seedIfNeeded() {
    const auto officialDirectory = officialPetsDirectory();
    for (const auto& definition : visibleDefinitions(officialDirectory)) {
        (void)seedForListing(officialDirectory, definition);
    }
}

// --- Reads ---

std::vector<std::string> BundledOfficialPetProvider::visiblePetIds() const {
    std::vector<std::string> ids;
    for (auto& definition : visibleDefinitions(officialPetsDirectory())) ids.push_back(std::move(definition.petId));
    return ids;
}

std::vector<JSONValue> BundledOfficialPetProvider::seededSummaries(const fs::path& officialDirectory) {
    std::vector<JSONValue> summaries;
    for (const auto& definition : visibleDefinitions(officialDirectory)) {
        if (!seedForListing(officialDirectory, definition)) continue;
        try {
            summaries.push_back(petSummary(definition));
        } catch (...) {
            // Seeded, yet unreadable now: skipped like a failed seeding, but tried again next time.
            logSkipped(definition, std::current_exception(), /*remembered=*/false);
        }
    }
    return summaries;
}

JSONValue BundledOfficialPetProvider::petSummary(const PetDefinition& definition) const {
    const auto manifest =
        DesktopPetInstallManifest::fromJSON(cache_.readInstallManifest(definition.petId), policyProvider_);
    const auto index = indexBuilder_.build(definition.petId, manifest);
    return JSONValue(JSONValue::Object{
        {"petId", definition.petId},
        {"name", definition.displayName},
        {"status", "ready"},
        {"localAvailability", "installed"},
        {"rendererKind", "frame2d"},
        {"pinned", false},
        {"idlePreviewFrameUrls", JSONValue::Array{}},
        {"idlePreviewFps", nullptr},
        {"boundActionCount", static_cast<double>(index.actionOrder.size())},
        {"requiredActionCount", static_cast<double>(manifest.sortedActionIds().size())},
        {"createdAt", builtInTimestamp},
        {"updatedAt", builtInTimestamp},
    });
}

JSONValue BundledOfficialPetProvider::petLibrary() {
    const auto summaries = seededSummaries(officialPetsDirectory());
    JSONValue::Array ids;
    for (const auto& summary : summaries) ids.push_back(summary.object()->at("petId"));
    JSONValue selected = ids.empty() ? JSONValue(nullptr) : ids.front();
    return JSONValue(JSONValue::Object{
        {"activePetIds", std::move(ids)},
        {"selectedPetId", std::move(selected)},
        {"pets", JSONValue::Array(summaries.begin(), summaries.end())},
    });
}

std::vector<std::string> BundledOfficialPetProvider::orderedUnique(const std::vector<std::string>& ids) {
    std::vector<std::string> result;
    std::set<std::string> seen;
    for (const auto& id : ids) {
        if (id.empty() || !seen.insert(id).second) continue;
        result.push_back(id);
    }
    return result;
}

JSONValue BundledOfficialPetProvider::merging(const JSONValue& library) {
    const auto* input = library.object();
    if (!input) return library;
    const auto summaries = seededSummaries(officialPetsDirectory());
    if (summaries.empty()) return library;

    const auto stringMember = [](const JSONValue& entry, const char* key) -> const std::string* {
        const auto* object = entry.object();
        if (!object) return nullptr;
        const auto found = object->find(key);
        return found == object->end() ? nullptr : found->second.string();
    };
    const auto member = [&](const char* key) -> const JSONValue* {
        const auto found = input->find(key);
        return found == input->end() ? nullptr : &found->second;
    };

    JSONValue::Array pets;
    if (const auto* cloudPets = member("pets"); cloudPets && cloudPets->array()) pets = *cloudPets->array();
    std::set<std::string> known;
    for (const auto& entry : pets) {
        if (const auto* petId = stringMember(entry, "petId")) known.insert(*petId);
    }
    std::vector<std::string> officialIds;
    for (const auto& summary : summaries) {
        const auto& petId = *stringMember(summary, "petId");
        officialIds.push_back(petId);
        // A pet the cloud lists already keeps the cloud's entry.
        if (known.insert(petId).second) pets.push_back(summary);
    }
    std::set<std::string> listed;
    for (const auto& entry : pets) {
        if (const auto* petId = stringMember(entry, "petId")) listed.insert(*petId);
    }

    std::vector<std::string> candidates;
    if (const auto* active = member("activePetIds"); active && active->array()) {
        for (const auto& element : *active->array()) {
            if (const auto* id = element.string()) candidates.push_back(*id);
        }
    }
    if (candidates.empty()) candidates = officialIds;
    std::erase_if(candidates, [&](const std::string& id) { return !listed.contains(id); });
    const auto activeIds = orderedUnique(candidates);

    JSONValue selected(nullptr);
    const auto* cloudSelected = member("selectedPetId");
    if (cloudSelected && cloudSelected->string() && listed.contains(*cloudSelected->string())) {
        selected = *cloudSelected;
    } else if (!activeIds.empty()) {
        selected = activeIds.front();
    } else if (!officialIds.empty()) {
        selected = officialIds.front();
    }

    auto result = *input;
    result["pets"] = std::move(pets);
    result["activePetIds"] = JSONValue::Array(activeIds.begin(), activeIds.end());
    result["selectedPetId"] = std::move(selected);
    return JSONValue(std::move(result));
}

JSONValue BundledOfficialPetProvider::actionSummary(const std::string& actionId,
                                                    const DesktopPetInstallManifest& manifest,
                                                    const InstalledPetRuntimeIndex& index) const {
    const auto runtimeAction = index.action(actionId);
    const auto bound = manifest.requiredActions.find(actionId);
    const DesktopPetInstallManifestAction* boundAction =
        bound == manifest.requiredActions.end() ? nullptr : &bound->second;

    JSONValue::Object summary{
        {"actionId", actionId},
        {"displayName", actionId},
        {"status", runtimeAction ? "ready" : "missing"},
        {"currentActionVersionId", runtimeAction ? JSONValue(runtimeAction->actionVersionId) : JSONValue(nullptr)},
        {"availableVersionCount", runtimeAction ? 1 : 0},
        {"frameCount",
         runtimeAction ? JSONValue(static_cast<double>(runtimeAction->manifest.frameCount)) : JSONValue(nullptr)},
        {"fps", runtimeAction ? JSONValue(runtimeAction->manifest.fps) : JSONValue(nullptr)},
        {"previewFrameUrls", JSONValue::Array{}},
        {"previewFps", runtimeAction ? JSONValue(runtimeAction->manifest.fps) : JSONValue(nullptr)},
        {"updatedAt", nullptr},
        {"regenerable", false},
        {"runtimeEnabled", true},
        {"runtimeToggleable", actionId != policyProvider_.policy.nativeActionIds.idleLoop},
    };
    if (boundAction && boundAction->sourceActionId) summary["sourceActionId"] = *boundAction->sourceActionId;
    auto sourceVersion = boundAction ? boundAction->sourceActionVersionId : std::nullopt;
    if (!sourceVersion && runtimeAction) sourceVersion = runtimeAction->sourceActionVersionId;
    if (sourceVersion) summary["sourceActionVersionId"] = *sourceVersion;
    auto transform = boundAction ? boundAction->transform : std::nullopt;
    if (!transform && runtimeAction) transform = runtimeAction->renderTransform;
    if (transform) summary["previewRenderTransform"] = *transform;
    return JSONValue(std::move(summary));
}

std::optional<JSONValue> BundledOfficialPetProvider::petWorkspace(const std::string& petId) {
    const auto definition = seededDefinition(petId);
    if (!definition) return std::nullopt;
    const auto manifest = DesktopPetInstallManifest::fromJSON(cache_.readInstallManifest(petId), policyProvider_);
    const auto index = indexBuilder_.build(petId, manifest);
    JSONValue::Array actions;
    for (const auto& actionId : manifest.sortedActionIds()) actions.push_back(actionSummary(actionId, manifest, index));
    return JSONValue(JSONValue::Object{
        {"petId", petId},
        {"actions", std::move(actions)},
        {"config", petConfig(*definition)},
    });
}

double BundledOfficialPetProvider::defaultScale(const PetDefinition& definition) const {
    const auto& display = policyProvider_.policy.display;
    if (definition.defaultScale && std::isfinite(*definition.defaultScale) && display.scaleRange.size() == 2 &&
        *definition.defaultScale >= display.scaleRange[0] && *definition.defaultScale <= display.scaleRange[1]) {
        return *definition.defaultScale;
    }
    return display.defaultScale;
}

JSONValue BundledOfficialPetProvider::petConfig(const PetDefinition& definition) const {
    return JSONValue(JSONValue::Object{
        {"petId", definition.petId},
        {"displayName", definition.displayName},
        {"personality", "温柔"},
        {"birthday", nullptr},
        {"scale", defaultScale(definition)},
        {"opacity", 1.0},
        {"alwaysOnTop", false},
        {"updatedAt", formatISO8601(dateProvider_())},
    });
}

std::optional<JSONValue> BundledOfficialPetProvider::petConfig(const std::string& petId) {
    const auto definition = seededDefinition(petId);
    if (!definition) return std::nullopt;
    return petConfig(*definition);
}

std::optional<JSONValue> BundledOfficialPetProvider::installManifest(const std::string& petId) {
    if (!seededDefinition(petId)) return std::nullopt;
    return cache_.readInstallManifest(petId);
}

bool BundledOfficialPetProvider::contains(const std::string& petId) const {
    try {
        const auto definitions = allDefinitions(officialPetsDirectory());
        return std::any_of(definitions.begin(), definitions.end(),
                           [&](const PetDefinition& definition) { return definition.petId == petId; });
    } catch (const std::exception&) {
        return false;
    }
}

bool BundledOfficialPetProvider::removeLocalPet(const std::string& petId) {
    std::vector<PetDefinition> definitions;
    try {
        definitions = allDefinitions(officialPetsDirectory());
    } catch (const std::exception&) {
        return false;
    }
    if (std::none_of(definitions.begin(), definitions.end(),
                     [&](const PetDefinition& definition) { return definition.petId == petId; })) {
        return false;
    }
    {
        std::lock_guard guard(lock_);
        removedPetIds_.insert(petId);
    }
    // Waits for a seeding of this pet in progress, so the directory does not come back after.
    const auto petLock = seedLock(petId);
    std::lock_guard seeding(*petLock);
    cache_.removePetCache(petId);
    // And whatever an interrupted reseed of it left beside it.
    const auto& safePetId = policyProvider_.safeCacheComponent(petId);
    fs::remove_all(reseedWorkDirectory(cache_.paths.rootDirectory, safePetId));
    fs::remove_all(reseedAsideDirectory(cache_.paths.rootDirectory, safePetId));
    return true;
}

}  // namespace plovtern
