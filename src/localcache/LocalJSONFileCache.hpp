#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "platform/JSONTextReader.hpp"
#include "platform/JSONValue.hpp"

namespace plovtern {

// Size and the two file dates, enough to tell that a cached parse is stale.
struct LocalJSONFileSignature {
    std::int64_t fileSize = 0;
    std::int64_t creationTimeNanoseconds = 0;
    std::int64_t modificationTimeNanoseconds = 0;

    // Throws std::filesystem::filesystem_error when the file cannot be examined.
    static LocalJSONFileSignature of(const std::filesystem::path& path);

    friend bool operator==(const LocalJSONFileSignature&, const LocalJSONFileSignature&) = default;
};

// Memoises the parse of small JSON files that are read far more often than they change. An entry
// is served while the file's signature matches; writers call invalidate after they change a file.
// Thread-safe; the lock is never held while a file is read or parsed.
class LocalJSONFileCache {
public:
    LocalJSONFileCache() = default;
    LocalJSONFileCache(const LocalJSONFileCache&) = delete;
    LocalJSONFileCache& operator=(const LocalJSONFileCache&) = delete;

    // The process-wide instance.
    static LocalJSONFileCache& shared();

    // Always an object. Throws DesktopBridgeFailure "cache_manifest_missing" / "cache_manifest_invalid",
    // or the read (std::filesystem::filesystem_error) and parse (the parser's parse_error, also for
    // nesting deeper than maximumJSONNestingDepth) errors.
    JSONValue readJSONObject(const std::filesystem::path& file);

    // decoder turns the file's bytes into a T; one namespace per decoded type.
    template <class T, class Decoder>
    T readDecodable(const std::filesystem::path& file, Decoder decoder) {
        auto value = readCachedValue(
            file, std::string("decodable:") + typeid(T).name(),
            [&]() -> std::any { return std::any(T(decoder(readWholeFile(file)))); }, typeid(T));
        return std::any_cast<T>(std::move(value));
    }
    // Decodes the file's JSON value with T::fromJSON, or gives the value itself.
    template <class T>
    T readDecodable(const std::filesystem::path& file) {
        return readDecodable<T>(file, [](const std::string& bytes) {
            if constexpr (std::is_same_v<T, JSONValue>) {
                return readJSONText(bytes);
            } else {
                return T::fromJSON(readJSONText(bytes));
            }
        });
    }

    // Drops every entry of the file, in every namespace.
    void invalidate(const std::filesystem::path& file);
    // Drops the entries of the directory itself and of everything below it.
    void invalidateUnder(const std::filesystem::path& directory);

    // Number of memoised entries, for diagnostics and tests.
    std::size_t entryCount() const;

    // The key path: "." and ".." segments resolved lexically.
    static std::string standardizedPath(const std::filesystem::path& file);

private:
    struct CachedValue {
        std::string path;
        LocalJSONFileSignature signature;
        std::any value;
    };

    static std::string readWholeFile(const std::filesystem::path& file);
    std::any readCachedValue(const std::filesystem::path& file, const std::string& nameSpace,
                             const std::function<std::any()>& load, const std::type_info& type);

    mutable std::mutex lock_;
    std::map<std::string, CachedValue> valuesByKey_;
};

}  // namespace plovtern
