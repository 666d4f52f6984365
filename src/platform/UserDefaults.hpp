#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JSONValue.hpp"

namespace plovtern {

class StandardDirectories;

// Typed key/value settings kept in one JSON file: a pretty-printed object with sorted keys,
// bytes stored as {"$data": "<base64>"}. Every change rewrites the file atomically.
//
// Getters convert the way Foundation does where that cannot surprise: integer() truncates a
// stored double, doubleValue() widens a stored integer, boolean() accepts numbers (non-zero) and
// the strings YES/true/1 and NO/false/0 in any case, integer()/doubleValue() parse numeric strings,
// string() gives a number's text. Anything else that does not match gives nullopt.
//
// Thread-safe. Two instances on one file do not merge: the last one to write wins.
class UserDefaults {
public:
    // Loads the file now. A missing file is an empty store; an unreadable or malformed one is
    // logged and moved aside to "<file>.corrupt", or the first free "<file>.corrupt.N" (an earlier
    // copy is never replaced), and the store starts empty. Temporaries that saves cut short by a
    // crash left beside the file are removed first.
    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();

    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // <configHome>/Plovtern/<suiteName>.json
    static std::filesystem::path standardFile(const StandardDirectories& directories, std::string_view suiteName);

    const std::filesystem::path& file() const { return file_; }

    bool contains(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::vector<std::uint8_t>> data(std::string_view key) const;
    std::optional<std::vector<std::string>> stringArray(std::string_view key) const;

    void set(std::string_view key, std::string value);
    void set(std::string_view key, std::string_view value);
    void set(std::string_view key, const char* value);
    // Throws std::invalid_argument for NaN and infinities, which JSON cannot hold.
    void set(std::string_view key, double value);
    void set(std::string_view key, std::int64_t value);
    void set(std::string_view key, int value);
    void set(std::string_view key, bool value);
    void set(std::string_view key, const std::vector<std::string>& value);
    void setData(std::string_view key, std::span<const std::uint8_t> bytes);
    void remove(std::string_view key);

    // Drops what is in memory and reads the file again (another instance may have written it).
    void reload();

private:
    // A copy of the stored value, so conversions run without the lock.
    std::optional<JSONValue> stored(std::string_view key) const;
    void store(std::string_view key, JSONValue value);
    // Takes the serialised snapshot from a mutation and writes it unless a newer one got there first.
    void persist(std::uint64_t generation, const std::string& text);

    std::filesystem::path file_;

    mutable std::mutex mutex_;
    JSONValue::Object values_;  // guarded by mutex_
    std::uint64_t generation_ = 0;            // guarded by mutex_

    std::mutex writeMutex_;
    std::uint64_t writtenGeneration_ = 0;  // guarded by writeMutex_
};

}  // namespace plovtern
