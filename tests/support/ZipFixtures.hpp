#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovtern::testing {

// One entry of a test archive, written with libzip.
struct ZipFixtureEntry {
    enum class Encryption { none, aes256, traditional };

    std::string name;  // stored as given: "frames/" is a directory, "../x" stays "../x"
    std::string bytes;
    // Unix mode (type and permission bits) for the external attributes; none leaves libzip's default.
    std::optional<std::uint32_t> unixMode = std::nullopt;
    Encryption encryption = Encryption::none;
    bool deflate = true;  // else stored
};

inline ZipFixtureEntry zipFile(std::string name, std::string bytes) { return {std::move(name), std::move(bytes)}; }
// Stored uncompressed, so its bytes lie in the archive as given.
inline ZipFixtureEntry storedZipFile(std::string name, std::string bytes) {
    return {std::move(name), std::move(bytes), std::nullopt, ZipFixtureEntry::Encryption::none, false};
}
inline ZipFixtureEntry zipDirectory(std::string name) { return {std::move(name), "", 040755}; }
inline ZipFixtureEntry zipSymbolicLink(std::string name, std::string target) {
    return {std::move(name), std::move(target), 0120777};
}

// Writes the entries, in order, as a new archive at path (replacing any file there).
void writeZip(const std::filesystem::path& path, const std::vector<ZipFixtureEntry>& entries);

// An archive with no entries: only the end-of-central-directory record.
std::string emptyZipBytes();

std::string readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, std::string_view bytes);

// Edits of an archive's bytes, for archives no honest writer makes. Each finds the entry by its
// stored name and throws std::runtime_error when it is not there.
//
// Sets the uncompressed size that both the local header and the central directory state.
void setStatedSize(std::string& zip, std::string_view entryName, std::uint32_t size);
// Offset of the entry's first data byte.
std::size_t dataOffset(const std::string& zip, std::string_view entryName);

// Every path below root (relative, sorted), skipping what lies below `except`.
std::vector<std::string> treeListing(const std::filesystem::path& root,
                                     const std::optional<std::filesystem::path>& except = std::nullopt);

}  // namespace plovtern::testing
