/*
 * Writes zip archives through libzip, then finds and patches header fields in their raw bytes.
 * writeZip produces a file, readBytes loads it into a string, setStatedSize and dataOffset work on
 * that string, and writeBytes stores the result. Both of the string functions locate an entry
 * through headersOf, which walks the central directory from the end record. Failures surface as
 * exceptions.
 */
#include "support/ZipFixtures.hpp"

#include <zip.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace plovtern::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view centralHeaderSignature{"PK\x01\x02", 4};
constexpr std::string_view endOfCentralDirectorySignature{"PK\x05\x06", 4};
constexpr std::size_t endOfCentralDirectorySize = 22;
constexpr std::size_t centralHeaderSize = 46;
constexpr std::size_t localHeaderSize = 30;

// Zip numbers are little-endian: the bytes 34 12 read as 0x1234. The unsigned char cast keeps
// bytes from 0x80 up from being sign-extended, and at() throws past the end.
std::uint32_t read16(const std::string& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(offset))) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(offset + 1))) << 8;
}

std::uint32_t read32(const std::string& bytes, std::size_t offset) {
    return read16(bytes, offset) | read16(bytes, offset + 2) << 16;
}

void write32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(offset + static_cast<std::size_t>(i)) = static_cast<char>(value >> (8 * i));
}

// Offsets of an entry's two headers, counted from the start of the archive.
struct EntryHeaders {
    std::size_t central = 0;
    std::size_t local = 0;
};

// Returns the first entry with exactly this name, and throws when there is none.
EntryHeaders headersOf(const std::string& zip, std::string_view entryName) {
    // Searched from the back, since the end record closes the archive and entry data may hold the
    // same four bytes.
    const auto end = zip.rfind(endOfCentralDirectorySignature);
    if (end == std::string::npos || zip.size() < end + endOfCentralDirectorySize) {
        throw std::runtime_error("no end of central directory");
    }
    const auto count = read16(zip, end + 10);
    std::size_t offset = read32(zip, end + 16);
    for (std::uint32_t entry = 0; entry < count; ++entry) {
        if (zip.compare(offset, 4, centralHeaderSignature) != 0) throw std::runtime_error("bad central header");
        const auto nameLength = read16(zip, offset + 28);
        if (zip.compare(offset + centralHeaderSize, nameLength, entryName) == 0 && nameLength == entryName.size()) {
            return {offset, read32(zip, offset + 42)};
        }
        // A central record is its fixed part, then name, extra field and comment: a 9-byte name
        // with neither of the others moves on 46 + 9 = 55 bytes.
        offset += centralHeaderSize + nameLength + read16(zip, offset + 30) + read16(zip, offset + 32);
    }
    throw std::runtime_error("no entry named " + std::string(entryName));
}

}  // namespace

void writeZip(const fs::path& path, const std::vector<ZipFixtureEntry>& entries) {
    int errorCode = 0;
    // Any throw below discards the archive, so nothing is written.
    std::unique_ptr<zip_t, void (*)(zip_t*)> archive(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &errorCode),
                                                     zip_discard);
    if (!archive) throw std::runtime_error("zip_open failed: " + std::to_string(errorCode));
    const auto failure = [&](const std::string& what) {
        return std::runtime_error(what + ": " + zip_strerror(archive.get()));
    };
    for (const auto& entry : entries) {
        // The last argument, 0, leaves the bytes with the caller. libzip reads them only in
        // zip_close, so `entries` must stay unchanged until then.
        auto* source = zip_source_buffer(archive.get(), entry.bytes.data(), entry.bytes.size(), 0);
        if (!source) throw failure("zip_source_buffer");
        const auto index = zip_file_add(archive.get(), entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        // The archive owns the source once it is added; only after a failed add is it ours to
        // free.
        if (index < 0) {
            zip_source_free(source);
            throw failure("zip_file_add " + entry.name);
        }
        const auto item = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive.get(), item, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
            throw failure("zip_set_file_compression");
        }
        // The Unix mode belongs in the upper 16 bits of the attributes: 0100644 (0x81A4) becomes
        // 0x81A40000.
        if (entry.unixMode &&
            zip_file_set_external_attributes(archive.get(), item, 0, ZIP_OPSYS_UNIX, *entry.unixMode << 16) != 0) {
            throw failure("zip_file_set_external_attributes");
        }
        if (entry.encryption != ZipFixtureEntry::Encryption::none) {
            const auto method =
                entry.encryption == ZipFixtureEntry::Encryption::aes256 ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE;
            if (zip_file_set_encryption(archive.get(), item, method, "fixture-password") != 0) {
                throw failure("zip_file_set_encryption");
            }
        }
    }
    // A failed close leaves the archive open, so its error can still be read and the deleter still
    // has to run.
    if (zip_close(archive.get()) != 0) throw failure("zip_close");
    archive.release();  // zip_close freed it
}

// An end record alone: the zeros after the signature state no entries, no directory and no
// comment.
std::string emptyZipBytes() {
    std::string bytes(endOfCentralDirectorySize, '\0');
    bytes.replace(0, 4, endOfCentralDirectorySignature);
    return bytes;
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Changes the uncompressed size in both headers, at 24 in the central one and 22 in the local one.
// The data, its checksum and its compressed size stay as they were.
void setStatedSize(std::string& zip, std::string_view entryName, std::uint32_t size) {
    const auto headers = headersOf(zip, entryName);
    write32(zip, headers.central + 24, size);
    write32(zip, headers.local + 22, size);
}

// Name and extra lengths come from the local header, whose extra field may differ from the central
// one. With the header at 0, a 5-byte name and no extra field, data starts at 35.
std::size_t dataOffset(const std::string& zip, std::string_view entryName) {
    const auto local = headersOf(zip, entryName).local;
    return local + localHeaderSize + read16(zip, local + 26) + read16(zip, local + 28);
}

std::vector<std::string> treeListing(const fs::path& root, const std::optional<fs::path>& except) {
    std::vector<std::string> listing;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        listing.push_back(it->path().lexically_relative(root).string());
        // `except` itself is listed, but nothing below it. The paths are compared as written, so
        // it has to be spelled starting with `root`.
        if (except && it->path() == *except) it.disable_recursion_pending();
    }
    // Directory order is unspecified; sorting makes two listings comparable.
    std::sort(listing.begin(), listing.end());
    return listing;
}

}  // namespace plovtern::testing
