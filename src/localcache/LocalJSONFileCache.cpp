/*
 * Keeps decoded JSON values in memory, keyed by namespace and path, and serves one only while the
 * file's size and dates equal those stored with it. Every read goes through readCachedValue, which
 * locks once to look up and once to store, with the load in between. Two threads that miss
 * together may thus both load the file, and the later store replaces the earlier. A load that
 * throws stores nothing, so the next call tries again.
 */
#include "localcache/LocalJSONFileCache.hpp"

#include <system_error>
#include <utility>

#include "platform/FileSystem.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

LocalJSONFileSignature LocalJSONFileSignature::of(const std::filesystem::path& path) {
    const auto signature = fileSignature(path);
    if (!signature) {
        throw std::filesystem::filesystem_error("Cannot read file attributes", path,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    }
    LocalJSONFileSignature result;
    // Sizes beyond int64 do not occur for files we cache; treat them as unavailable.
    result.fileSize =
        signature->size > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(signature->size);
    result.creationTimeNanoseconds = signature->birthTimeNanoseconds;
    result.modificationTimeNanoseconds = signature->modificationTimeNanoseconds;
    return result;
}

LocalJSONFileCache& LocalJSONFileCache::shared() {
    // Built on the first call; the language makes that initialisation happen once even when
    // threads arrive together.
    static LocalJSONFileCache instance;
    return instance;
}

std::string LocalJSONFileCache::standardizedPath(const std::filesystem::path& file) {
    // Purely textual: "pets/./a.json" and "pets/b/../a.json" both become "pets/a.json". Links are
    // not resolved and a relative path is not made absolute, so one file reached by both spellings
    // has separate entries.
    return file.lexically_normal().string();
}

std::string LocalJSONFileCache::readWholeFile(const std::filesystem::path& file) { return readFile(file); }

JSONValue LocalJSONFileCache::readJSONObject(const std::filesystem::path& file) {
    auto value = readCachedValue(
        file, "json-object",
        [&]() -> std::any {
            auto value = readJSONText(readFile(file));
            // Checked inside the loader, so a file that is not an object is never stored.
            if (!value.object()) {
                throw DesktopBridgeFailure("cache_manifest_invalid", "Local cache manifest is not a JSON object");
            }
            return std::any(std::move(value));
        },
        typeid(JSONValue));
    return std::any_cast<JSONValue>(std::move(value));
}

std::any LocalJSONFileCache::readCachedValue(const std::filesystem::path& file, const std::string& nameSpace,
                                             const std::function<std::any()>& load, const std::type_info& type) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        throw DesktopBridgeFailure("cache_manifest_missing", "Local cache manifest is missing");
    }
    // Taken before the read: a file rewritten meanwhile is stored stale and read again next time.
    const auto signature = LocalJSONFileSignature::of(file);
    const auto path = standardizedPath(file);
    const auto key = nameSpace + ":" + path;
    {
        std::lock_guard guard(lock_);
        const auto found = valuesByKey_.find(key);
        // The type test protects the caller's any_cast, which would throw if the same key held a
        // value of another type.
        if (found != valuesByKey_.end() && found->second.signature == signature && found->second.value.type() == type) {
            return found->second.value;
        }
    }
    auto value = load();
    std::lock_guard guard(lock_);
    valuesByKey_.insert_or_assign(key, CachedValue{path, signature, value});
    return value;
}

void LocalJSONFileCache::invalidate(const std::filesystem::path& file) {
    const auto path = standardizedPath(file);
    std::lock_guard guard(lock_);
    // Compares the stored path rather than the key, because the key begins with the namespace and
    // one file may have an entry in several.
    std::erase_if(valuesByKey_, [&](const auto& entry) { return entry.second.path == path; });
}

void LocalJSONFileCache::invalidateUnder(const std::filesystem::path& directory) {
    const auto path = standardizedPath(directory);
    // The closing separator keeps siblings apart: for "/cache/p1" the prefix is "/cache/p1/",
    // which "/cache/p10/pet.json" does not start with.
    const auto prefix = !path.empty() && path.back() == '/' ? path : path + "/";
    // The directory itself may be keyed with or without its trailing separator.
    const auto bare = prefix.size() > 1 ? prefix.substr(0, prefix.size() - 1) : prefix;
    std::lock_guard guard(lock_);
    std::erase_if(valuesByKey_, [&](const auto& entry) {
        const auto& candidate = entry.second.path;
        return candidate == path || candidate == bare || candidate.starts_with(prefix);
    });
}

std::size_t LocalJSONFileCache::entryCount() const {
    std::lock_guard guard(lock_);
    return valuesByKey_.size();
}

}  // namespace plovtern
