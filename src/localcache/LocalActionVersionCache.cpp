/*
 * Manages the installed action versions on disk: it lists the playable ones, removes versions or
 * whole pets, reads and writes a pet's install manifest, and sweeps away what interrupted work
 * left. Changes reach the disk first and the JSON file cache second, so a later read does not get
 * a parse of something already replaced or removed. The listing does not go by folder names alone:
 * a version needs a manifest that agrees with its place and frames that load. The sweep recognises
 * leftovers by name, so it has to run before this process starts work that creates such names.
 */
#include "localcache/LocalActionVersionCache.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/Log.hpp"
#include "platform/SHA256.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

// The listing and the size count both skip dot names, which also keeps work folders such as
// ".walk-<UUID>.replaced" out of them.
bool isHidden(const fs::path& entry) {
    const auto name = entry.filename().string();
    return !name.empty() && name.front() == '.';
}

std::string asciiLowercased(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX" in upper-case hex, Y one of 8, 9, A, B: what
// UUID::random().uuidString() gives.
bool isRandomUUIDString(std::string_view text) {
    // The exact length makes the fixed positions 14 and 19 below valid to read.
    if (text.size() != 36) return false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (index == 8 || index == 13 || index == 18 || index == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    // Position 14 is the first character of the third group and position 19 the first of the
    // fourth. Lower-case letters were already refused in the loop, so only the upper-case spelling
    // can match.
    return text[14] == '4' && std::string_view("89AB").find(text[19]) != std::string_view::npos;
}

constexpr std::size_t uuidLength = 36;

// name = prefix + separator + UUID + suffix, with a prefix of at least one character.
bool hasUUIDName(std::string_view name, std::string_view prefix, char separator, std::string_view suffix) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    // The two ones stand for a character of the name proper and the separator. For
    // ".walk-<UUID>.replaced" the size is 1+4+1+36+9 = 51 against a minimum of 48, so the UUID
    // starts at 51-9-36 = 6 and the separator is at 5. Without this test the unsigned subtraction
    // below could wrap on a short name.
    if (name.size() < prefix.size() + 1 + 1 + uuidLength + suffix.size()) return false;
    const auto uuidStart = name.size() - suffix.size() - uuidLength;
    return name[uuidStart - 1] == separator && isRandomUUIDString(name.substr(uuidStart, uuidLength));
}

// Removes `folder` and every folder below it that holds nothing but empty folders, deepest first, adding each to
// `removed`. Links are never followed nor removed.
void removeEmptyFoldersBelow(const fs::path& folder, std::vector<fs::path>& removed) {
    std::error_code error;
    // Also reached for the top folder when it is missing or is a link; both end here, as
    // symlink_status reports on the link itself.
    if (!fs::is_directory(fs::symlink_status(folder, error))) return;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        if (fs::is_directory(it->symlink_status(error))) removeEmptyFoldersBelow(it->path(), removed);
    }
    // fs::remove deletes a directory only when it is empty. A folder that still holds a file or a
    // link therefore stays, and so does each folder above it, with no check of the contents needed
    // here.
    if (fs::remove(folder, error)) removed.push_back(folder);
}

}  // namespace

// Walks the whole tree once without throwing on file system errors: an error of the walk ends it
// early, and what was removed until then is still dropped from the JSON cache and returned. Files
// are judged by the shared rule for atomic temporaries, folders by name and then, unless this
// process is alone, by age.
std::vector<fs::path> LocalActionVersionCache::removeLeftoversOfInterruptedWork(OtherCacheWriters others) const {
    const auto& root = paths.rootDirectory;
    const auto& staging = policyProvider.policy.installSafety.staging;
    std::vector<std::string_view> folderSuffixes{".replaced"};
    // An empty suffix must stay out of the list, since every name ends with it and any
    // ".<name>-<UUID>" folder would then be taken for a leftover.
    if (!staging.promotionTemporarySuffix.empty()) folderSuffixes.push_back(staging.promotionTemporarySuffix);
    // With no staging folder name the path stays empty, which switches off both the staging match
    // and the clearing of download folders below.
    const auto stagingRoot = staging.directoryName.empty() ? fs::path{} : root / staging.directoryName;
    constexpr std::string_view store = "local pet cache";
    const bool alone = others == OtherCacheWriters::none;

    std::vector<fs::path> removed;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(root, error))) return removed;
    // The iterator never follows a link to a folder.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // This refers to the iterator's current entry, so it may be used only until the next
        // increment; removed takes a copy.
        const auto& path = it->path();
        const auto status = it->symlink_status(error);
        if (error) break;
        if (fs::is_regular_file(status)) {
            // By the rule of every store's own sweep: a temporary is left until no save can still be writing it,
            // which with no other writer is none.
            const auto minimumAge = alone ? std::nullopt : std::optional(abandonedAtomicTemporaryAge);
            if (sweepAbandonedAtomicTemporary(path, store, minimumAge)) removed.push_back(path);
            continue;
        }
        if (!fs::is_directory(status)) continue;
        const auto name = path.filename().string();
        // Dotted names with a known suffix count at any depth, but a plain "<version>-<UUID>"
        // counts only directly inside the staging folder. Elsewhere such a name could belong to
        // real content, so widening the second test would put that at risk.
        const bool workFolder =
            std::any_of(folderSuffixes.begin(), folderSuffixes.end(),
                        [&](std::string_view suffix) { return hasUUIDName(name, ".", '-', suffix); }) ||
            (!stagingRoot.empty() && path.parent_path() == stagingRoot && hasUUIDName(name, "", '-', ""));
        if (!workFolder) continue;
        // Whatever lies inside is the work's own, kept or removed with it.
        it.disable_recursion_pending();
        // One that changed lately may still be another process's work in flight (a copy still quitting).
        if (!alone && !unchangedFor(path, abandonedAtomicTemporaryAge)) continue;
        std::error_code removeError;
        fs::remove_all(path, removeError);
        // A folder that could not be removed completely is neither logged nor reported, and the
        // sweep goes on with the next entry.
        if (removeError) continue;
        removed.push_back(path);
        log("Plovtern " + std::string(store) + " removed the folder of interrupted work: " + name);
    }
    // Empty download folders hold nothing to resume; a kept download keeps its folders.
    if (alone && !stagingRoot.empty()) removeEmptyFoldersBelow(stagingRoot / "downloads", removed);
    // A null cache is accepted here, and the removals then stand without any invalidation.
    if (jsonFileCache) {
        for (const auto& path : removed) jsonFileCache->invalidateUnder(path);
    }
    return removed;
}

fs::path LocalActionVersionCache::installManifestURL(const std::string& petId) const {
    const auto& safePetId = policyProvider.safeCacheComponent(petId);
    return appendingPathComponent(paths.rootDirectory / safePetId,
                                  policyProvider.policy.cache.installManifestFileName);
}

JSONValue LocalActionVersionCache::readInstallManifest(const std::string& petId) const {
    return jsonFileCache->readJSONObject(installManifestURL(petId));
}

void LocalActionVersionCache::writeInstallManifest(const std::string& petId, const JSONValue& json) const {
    const auto target = installManifestURL(petId);
    fs::create_directories(target.parent_path());
    const auto bytes = jsontext::indentedText(json);
    writeAtomically(target, bytes);
    // Done after the new file is in place; dropped earlier, the old parse could be stored again by
    // a reader that came in between.
    jsonFileCache->invalidate(target);
}

void LocalActionVersionCache::removeDirectory(const fs::path& directory) const {
    // A missing directory returns before the cache is touched, so removing the same thing twice is
    // harmless.
    if (!existsAt(directory)) return;
    fs::remove_all(directory);
    jsonFileCache->invalidateUnder(directory);
}

void LocalActionVersionCache::removePetCache(const std::string& petId) const {
    // Never one of the root's own entries: the director pack root among them holds every pet's packs.
    const auto& safePetId = policyProvider.safePetCacheComponent(petId);
    removeDirectory(paths.rootDirectory / safePetId);
}

// Removes just the version's own folder. The action folder stays even when this was its last
// version, and the pet's install manifest is not updated.
void LocalActionVersionCache::removeActionVersionCache(const std::string& petId, const std::string& actionId,
                                                       const std::string& actionVersionId) const {
    const auto actionDirectory = paths.actionDirectory(petId, actionId);
    removeDirectory(actionDirectory / policyProvider.safeCacheComponent(actionVersionId));
}

// Works in two passes: the first gathers folders and their dates and lets file system errors
// through, the second drops each candidate whose manifest or frames fail to load. One broken
// version therefore does not hide the others.
std::vector<InstalledLocalActionVersion> LocalActionVersionCache::listInstalledActionVersions(
    const std::string& petId, const std::string& actionId) const {
    const auto actionDirectory = paths.actionDirectory(petId, actionId);
    std::vector<InstalledLocalActionVersion> versions;
    if (!existsAt(actionDirectory)) return versions;

    struct Entry {
        fs::path path;
        bool isDirectory = false;
        std::chrono::system_clock::time_point modifiedAt{};
    };
    // Attributes are gathered before any manifest is read, so a failure leaves no partial list.
    std::vector<Entry> entries;
    for (const auto& item : fs::directory_iterator(actionDirectory)) {
        if (isHidden(item.path())) continue;
        Entry entry{item.path()};
        // Taken from the entry itself, so a link to a version folder does not count as a directory
        // and is passed over below.
        entry.isDirectory = fs::is_directory(item.symlink_status());
        if (entry.isDirectory) {
            entry.modifiedAt = std::chrono::file_clock::to_sys(fs::last_write_time(item.path()));
        }
        entries.push_back(std::move(entry));
    }

    const auto& manifestName = policyProvider.policy.cache.actionVersionManifestFileName;
    for (const auto& entry : entries) {
        if (!entry.isDirectory) continue;
        std::optional<ActionVersionManifestPayload> manifest;
        try {
            const auto json = jsonFileCache->readJSONObject(appendingPathComponent(entry.path, manifestName));
            manifest = ActionVersionManifestPayload::fromJSON(json, policyProvider);
        } catch (const std::exception&) {
            continue;  // not an installed version
        }
        // A copied or renamed folder is left out: one named "v2" whose manifest says "v1" fails
        // here, as does a manifest that names another action.
        if (manifest->actionId != actionId || entry.path.filename().string() != manifest->actionVersionId) continue;
        try {
            // Only proves the version playable; the frames themselves are not kept.
            (void)loadInstalledActionVersionFrames(entry.path, policyProvider);
        } catch (const std::exception&) {
            continue;
        }
        const auto size = std::max<std::int64_t>(directorySize(entry.path), 1);
        // A braced list is evaluated from left to right, so actionVersionId is copied before the
        // manifest is moved from. Putting the move first would leave the id to be read from a
        // moved-from object.
        versions.push_back({actionId, manifest->actionVersionId, std::move(*manifest), size, entry.modifiedAt});
    }

    // Newest first; equal dates are ordered by id, descending as text, so "v9" comes before "v10".
    std::stable_sort(versions.begin(), versions.end(), [](const auto& lhs, const auto& rhs) {
        if (lhs.createdAt != rhs.createdAt) return lhs.createdAt > rhs.createdAt;
        return lhs.actionVersionId > rhs.actionVersionId;
    });
    return versions;
}

// Adds up regular files without throwing. A directory that cannot be opened counts as 0, which the
// listing raises to 1, and a file whose status or size cannot be read is left out of the sum.
std::int64_t LocalActionVersionCache::directorySize(const fs::path& directory) {
    std::error_code error;
    fs::recursive_directory_iterator it(directory, error);
    if (error) return 0;
    std::int64_t total = 0;
    for (const fs::recursive_directory_iterator end; it != end;) {
        const auto& item = *it;
        if (isHidden(item.path())) {
            // Without this the walk would go into a hidden folder and count the files in it that
            // have no dot of their own.
            it.disable_recursion_pending();
        } else {
            std::error_code statusError;
            const auto status = item.symlink_status(statusError);
            if (!statusError && fs::is_regular_file(status)) {
                std::error_code sizeError;
                const auto size = item.file_size(sizeError);
                if (!sizeError) total += static_cast<std::int64_t>(size);
            }
        }
        it.increment(error);
        if (error) break;  // the walk cannot go on; what was counted stands
    }
    return total;
}

bool LocalActionVersionCache::verifySHA256(const fs::path& fileURL, const std::string& expectedHex) {
    // The computed digest is already in lower case, so only the expected text needs folding. Text
    // of another length or with other characters simply compares unequal.
    return lowercaseHex(sha256OfFile(fileURL)) == asciiLowercased(expectedHex);
}


}  // namespace plovtern
