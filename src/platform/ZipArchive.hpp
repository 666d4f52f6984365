#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

// libzip's handles; only ZipArchive.cpp sees their definitions.
struct zip;
struct zip_file;

namespace plovtern {

class ZipArchiveError : public std::runtime_error {
public:
    enum class Reason {
        openFailed,         // missing, unreadable, or not a ZIP archive
        readFailed,         // corrupt or truncated entry data, unsupported compression
        unsupportedEntry,   // a symbolic link, device or other entry that is neither file nor directory
        encryptedEntry,     // encrypted data; no password is ever supplied
        unsafePath,         // a path that is empty, absolute, or has an empty, "." or ".." segment
        tooManyEntries,     // more entries than the caller allows
        entryTooLarge,      // an entry produced more bytes than the caller allows per entry
        archiveTooLarge,    // the entries together produced more bytes than the caller allows
        checksumMismatch,   // CRC-32 of the data differs from the one the archive states
        sizeMismatch,       // the data's length differs from the size the archive states
        destinationFailed,  // the destination refused a write: an existing item, a symbolic link, no room
    };

    ZipArchiveError(Reason reason, const std::string& message);

    Reason reason() const noexcept { return reason_; }

private:
    Reason reason_;
};

enum class ZipEntryKind { file, directory, symbolicLink, other };

// "file", "directory", "symbolic link", "other".
std::string_view toString(ZipEntryKind kind);

// One entry as the archive's central directory describes it. Nothing here is checked against
// the data: sizes and checksum are what the archive claims.
struct ZipArchiveEntry {
    std::uint64_t index = 0;
    std::string path;  // as stored; names not marked UTF-8 that are not valid UTF-8 are read as CP437
    ZipEntryKind kind = ZipEntryKind::file;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t compressedSize = 0;
    bool isEncrypted = false;
    std::uint32_t crc32 = 0;

    bool operator==(const ZipArchiveEntry&) const = default;
};

// Bounds on what one extraction may write. Bytes are counted as they are written, never taken
// from the sizes the archive states.
struct ZipExtractionLimits {
    std::uint64_t maxEntries = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t maxEntryBytes = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t maxTotalBytes = std::numeric_limits<std::uint64_t>::max();
};

// CRC-32 (ISO-HDLC, the one ZIP uses) continued over bytes; start with 0.
std::uint32_t updateCRC32(std::uint32_t crc, std::span<const std::byte> bytes);

// A ZIP archive opened read-only. One thread at a time; move-only.
class ZipArchive {
public:
    // The decompressed data of one entry, read front to back. Must not outlive its archive.
    class EntryReader {
    public:
        EntryReader(EntryReader&& other) noexcept;
        EntryReader& operator=(EntryReader&& other) noexcept;
        ~EntryReader();

        // Fills up to buffer.size() bytes and answers how many; 0 at the end. The archive's own
        // CRC-32 and size are compared when the end is reached, so a mismatch throws
        // checksumMismatch or readFailed there rather than answering 0.
        std::size_t read(std::span<std::byte> buffer);

    private:
        friend class ZipArchive;
        EntryReader(zip_file* file, std::string path);
        void close() noexcept;

        zip_file* file_ = nullptr;
        std::string path_;
    };

    // Throws ZipArchiveError openFailed.
    static ZipArchive openForReading(const std::filesystem::path& path);

    ZipArchive(ZipArchive&& other) noexcept;
    ZipArchive& operator=(ZipArchive&& other) noexcept;
    ~ZipArchive();

    std::uint64_t entryCount() const;
    // index < entryCount(), in archive order. Throws ZipArchiveError readFailed.
    ZipArchiveEntry entry(std::uint64_t index) const;
    // Throws encryptedEntry for encrypted data, readFailed otherwise.
    EntryReader openEntry(std::uint64_t index) const;

    // Writes every entry, in archive order, below destination, which must be an existing
    // directory. Directories are created as needed (0755); files are created new (0644) and never
    // replace an existing item. No step of the way follows a symbolic link, so nothing lands
    // outside destination. Symbolic links, other special entries, encrypted entries and unsafe
    // paths are refused when reached. Every file's written bytes must match the archive's CRC-32
    // and size; a file is refused as soon as its data runs past its stated size, so no more than
    // that size is ever written. A stop request is honoured between chunks with async::TaskCancelled.
    //
    // On failure the entry being written is removed; entries written before it stay.
    void extract(const std::filesystem::path& destination, const ZipExtractionLimits& limits,
                 std::stop_token stopToken = {}) const;

    const std::filesystem::path& path() const { return path_; }

private:
    struct Closer {
        void operator()(zip* handle) const noexcept;
    };

    ZipArchive(zip* handle, std::filesystem::path path);

    std::unique_ptr<zip, Closer> handle_;
    std::filesystem::path path_;
};

}  // namespace plovtern
