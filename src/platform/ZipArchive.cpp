/*
 * Reads ZIP archives through libzip and extracts them below a destination directory within given
 * limits. extract() takes the entries in index order: entry() reads the metadata, safeSegments()
 * checks and splits the path, openDirectories() walks to the parent, and an EntryReader delivers
 * chunks that are checked, checksummed and written. Failures are thrown as ZipArchiveError with a
 * reason, and a stop request as TaskCancelled. Owning types release descriptors and entry handles
 * while an exception passes. A file that fails midway is removed, but entries extracted before it
 * stay on disk.
 */
#include "platform/ZipArchive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/async/TaskCore.hpp"

namespace plovtern {

namespace {

using ZipReason = ZipArchiveError::Reason;

[[noreturn]] void fail(ZipReason reason, const std::string& message) { throw ZipArchiveError(reason, message); }

// Entry paths come from the archive: keep messages printable and short.
std::string printablePath(std::string_view path) {
    // Counted in bytes. A longer path shows its first 200 followed by dots, still inside the
    // quotes.
    constexpr std::size_t maxLength = 200;
    std::string text = "\"";
    for (const char c : path.substr(0, maxLength)) {
        const auto byte = static_cast<unsigned char>(c);
        text += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    if (path.size() > maxLength) text += "...";
    return text + "\"";
}

std::string systemError(int error) { return std::strerror(error); }

// Reads the archive's last libzip error; libzip keeps it until the next failing call.
std::string archiveError(zip_t* handle) { return zip_error_strerror(zip_get_error(handle)); }

// Shared by openEntry() and read(), since libzip can report a password problem on opening an entry
// and a bad checksum only while reading it.
ZipReason readFailureReason(int zipError) {
    switch (zipError) {
        case ZIP_ER_CRC:
            return ZipReason::checksumMismatch;
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD:
        case ZIP_ER_ENCRNOTSUPP:
            return ZipReason::encryptedEntry;
        default:
            return ZipReason::readFailed;
    }
}

// Table 0 is the usual byte-at-a-time table for the reflected CRC-32 polynomial. Table n holds the
// effect of a byte followed by n zero bytes, which lets updateCRC32() look up eight bytes
// separately and combine them with XOR.
constexpr std::array<std::array<std::uint32_t, 256>, 8> makeCRCTables() {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t value = 0; value < 256; ++value) {
        std::uint32_t crc = value;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        tables[0][value] = crc;
    }
    for (std::size_t value = 0; value < 256; ++value) {
        for (std::size_t table = 1; table < 8; ++table) {
            const auto previous = tables[table - 1][value];
            // Extends the previous table's entry by one more zero byte. It reads from tables[0],
            // so the loop above must have filled that one completely.
            tables[table][value] = (previous >> 8) ^ tables[0][previous & 0xffu];
        }
    }
    return tables;
}

// Computed at compile time, so the tables are ready before any code runs and need no locking.
constexpr auto crcTables = makeCRCTables();

// Builds the value from single bytes, so the pointer needs no alignment and the host's byte order
// does not matter: 78 56 34 12 gives 0x12345678.
std::uint32_t littleEndian32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Unix file types in the upper half of the external attributes, as Info-ZIP writes them.
ZipEntryKind entryKind(std::string_view path, zip_uint8_t hostSystem, zip_uint32_t externalAttributes) {
    // For other host systems the upper half is not read as a Unix mode. The type is then 0, and
    // only a trailing "/" tells a directory from a file.
    const bool unixHost = hostSystem == ZIP_OPSYS_UNIX || hostSystem == ZIP_OPSYS_OS_X;
    const auto type = unixHost ? (externalAttributes >> 16) & S_IFMT : 0u;
    // The type is judged before the trailing slash, so a link or device whose path ends in "/" is
    // not taken for a directory. Attributes of 0xA1FF0000 shift to 0xA1FF, and the mask leaves
    // 0xA000, a symbolic link.
    if (type == S_IFLNK) return ZipEntryKind::symbolicLink;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) return ZipEntryKind::other;
    if (path.ends_with('/') || type == S_IFDIR) return ZipEntryKind::directory;
    return ZipEntryKind::file;
}

// Owns one file descriptor, with -1 meaning none. Declaring the move operations removes the
// copying ones, so two objects cannot both close the same descriptor.
class ExtractionDescriptor {
public:
    ExtractionDescriptor() = default;
    explicit ExtractionDescriptor(int descriptor) : descriptor_(descriptor) {}
    ExtractionDescriptor(ExtractionDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    ExtractionDescriptor& operator=(ExtractionDescriptor&& other) noexcept {
        // Without this test, assigning an object to itself would close the descriptor it is meant
        // to keep.
        if (this != &other) {
            reset();
            descriptor_ = std::exchange(other.descriptor_, -1);
        }
        return *this;
    }
    ~ExtractionDescriptor() { reset(); }

    int get() const { return descriptor_; }
    bool isOpen() const { return descriptor_ >= 0; }
    // Closes now and reports the result, since close is where some file systems report write errors.
    int close() { return ::close(std::exchange(descriptor_, -1)); }

private:
    // Ignores the result of close, so code that must see late write errors calls close() itself.
    // That leaves -1 behind, and the destructor then does nothing.
    void reset() {
        if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
    }

    int descriptor_ = -1;
};

// The path's segments, after one trailing "/" of a directory. Refuses what could leave the
// destination or name it ambiguously.
std::vector<std::string> safeSegments(const ZipArchiveEntry& entry) {
    std::string_view path = entry.path;
    // Only one slash is dropped: "a/b/" becomes the segments "a" and "b", while "a//" keeps an
    // empty segment and is refused below. A lone "/" becomes empty and fails the next check.
    if (entry.kind == ZipEntryKind::directory && path.ends_with('/')) path.remove_suffix(1);
    if (path.empty() || path.front() == '/')
        fail(ZipReason::unsafePath, "ZIP entry path is unsafe: " + printablePath(entry.path));
    std::vector<std::string> segments;
    for (std::size_t start = 0;;) {
        const auto end = path.find('/', start);
        const auto segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Such a path is refused and not resolved: "a/../b" fails and is not turned into "b".
        if (segment.empty() || segment == "." || segment == "..") {
            fail(ZipReason::unsafePath, "ZIP entry path is unsafe: " + printablePath(entry.path));
        }
        segments.emplace_back(segment);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return segments;
}

// Opens (creating when missing) each directory of segments in turn below root, never following
// a symbolic link, and answers the last one.
ExtractionDescriptor openDirectories(int root, std::span<const std::string> segments, const ZipArchiveEntry& entry) {
    // Starts from a duplicate so that the loop can replace and close current while the caller's
    // root stays open for the next entry. With no segments, as for a file at the top level, the
    // duplicate itself is returned.
    ExtractionDescriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.isOpen()) {
        // errno is saved at once because building the message may change it.
        const int error = errno;
        fail(ZipReason::destinationFailed, "Cannot open the extraction destination: " + systemError(error));
    }
    for (const auto& segment : segments) {
        int opened = -1;
        // Twice at most: a directory made between our open and mkdir is fine.
        for (int attempt = 0; attempt < 2 && opened < 0; ++attempt) {
            // O_NOFOLLOW guards only the last component of a path. Opening one segment at a time,
            // relative to the directory before it, applies it to every level.
            opened = ::openat(current.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (opened >= 0 || errno != ENOENT) break;
            // EEXIST goes round to the second open. Other errors leave the loop with errno
            // untouched for the message below.
            if (::mkdirat(current.get(), segment.c_str(), 0755) != 0 && errno != EEXIST) break;
        }
        if (opened < 0) {
            const int error = errno;
            fail(ZipReason::destinationFailed,
                 "Cannot create directory for ZIP entry " + printablePath(entry.path) + ": " + systemError(error));
        }
        // The move assignment closes the parent directory, so a deep path does not pile up open
        // descriptors.
        current = ExtractionDescriptor(opened);
    }
    return current;
}

// write may take fewer bytes than it is given, so the loop goes on from where it stopped. A call
// interrupted by a signal before writing anything is simply repeated.
void writeAll(int descriptor, const std::byte* bytes, std::size_t count, const ZipArchiveEntry& entry) {
    while (count > 0) {
        const auto written = ::write(descriptor, bytes, count);
        if (written < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            fail(ZipReason::destinationFailed,
                 "Cannot write ZIP entry " + printablePath(entry.path) + ": " + systemError(error));
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

// extract() calls this before each entry and before each chunk, so a stop request waits for at
// most the chunk in progress.
void throwIfStopped(const std::stop_token& stopToken) {
    if (stopToken.stop_requested()) throw async::TaskCancelled{};
}

}  // namespace

ZipArchiveError::ZipArchiveError(Reason reason, const std::string& message)
    : std::runtime_error(message), reason_(reason) {}

std::string_view toString(ZipEntryKind kind) {
    switch (kind) {
        case ZipEntryKind::file:
            return "file";
        case ZipEntryKind::directory:
            return "directory";
        case ZipEntryKind::symbolicLink:
            return "symbolic link";
        case ZipEntryKind::other:
            return "other";
    }
    return "other";
}

// The inversions on entry and exit cancel between calls, so passing the last result back in
// continues the checksum. Starting from 0 and feeding chunks gives the same value as one call over
// all the bytes.
std::uint32_t updateCRC32(std::uint32_t crc, std::span<const std::byte> bytes) {
    const auto& t = crcTables;
    crc = ~crc;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t count = bytes.size();
    // Eight bytes per step (slicing-by-8); extraction checksums every byte it writes.
    for (; count >= 8; p += 8, count -= 8) {
        // The running value is mixed into the first four bytes only. The first byte has seven more
        // after it in the step and so uses table 7; the last has none and uses table 0.
        const auto low = crc ^ littleEndian32(p);
        const auto high = littleEndian32(p + 4);
        crc = t[7][low & 0xffu] ^ t[6][(low >> 8) & 0xffu] ^ t[5][(low >> 16) & 0xffu] ^ t[4][low >> 24] ^
              t[3][high & 0xffu] ^ t[2][(high >> 8) & 0xffu] ^ t[1][(high >> 16) & 0xffu] ^ t[0][high >> 24];
    }
    // Handles the up to seven bytes left over: of 20 bytes, two steps above take 16 and this loop
    // takes 4.
    for (; count > 0; ++p, --count) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xffu];
    return ~crc;
}

// ---------------------------------------------------------------------------------------------
// EntryReader

ZipArchive::EntryReader::EntryReader(zip_file* file, std::string path) : file_(file), path_(std::move(path)) {}

// The source is left with a null file, so its destructor closes nothing and a later read() on it
// reports a closed entry.
ZipArchive::EntryReader::EntryReader(EntryReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)) {}

ZipArchive::EntryReader& ZipArchive::EntryReader::operator=(EntryReader&& other) noexcept {
    if (this != &other) {
        // The entry held so far is closed first, or its handle would be lost when file_ is
        // overwritten.
        close();
        file_ = std::exchange(other.file_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

ZipArchive::EntryReader::~EntryReader() { close(); }

// file_ is cleared as it is handed to libzip, so calling this again, or destroying the reader
// afterwards, does not close twice.
void ZipArchive::EntryReader::close() noexcept {
    if (file_) zip_fclose(std::exchange(file_, nullptr));
}

std::size_t ZipArchive::EntryReader::read(std::span<std::byte> buffer) {
    if (!file_) fail(ZipReason::readFailed, "ZIP entry " + printablePath(path_) + " is closed");
    // 0 is also the answer at the end of the entry, so a caller that reads until 0 has to pass a
    // buffer of at least one byte.
    if (buffer.empty()) return 0;
    const auto count = zip_fread(file_, buffer.data(), buffer.size());
    if (count < 0) {
        auto* error = zip_file_get_error(file_);
        fail(readFailureReason(zip_error_code_zip(error)),
             "Cannot read ZIP entry " + printablePath(path_) + ": " + zip_error_strerror(error));
    }
    return static_cast<std::size_t>(count);
}

// ---------------------------------------------------------------------------------------------
// ZipArchive

void ZipArchive::Closer::operator()(zip* handle) const noexcept { zip_discard(handle); }

ZipArchive::ZipArchive(zip* handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
ZipArchive::ZipArchive(ZipArchive&& other) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept = default;
ZipArchive::~ZipArchive() = default;

ZipArchive ZipArchive::openForReading(const std::filesystem::path& path) {
    int errorCode = 0;
    auto* handle = zip_open(path.c_str(), ZIP_RDONLY, &errorCode);
    if (!handle) {
        // A failed zip_open leaves no handle to ask for the error, so its code is turned into text
        // through a temporary error object. The text is copied before zip_error_fini releases it.
        zip_error_t error;
        zip_error_init_with_code(&error, errorCode);
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        fail(ZipReason::openFailed, "Cannot open ZIP archive " + path.string() + ": " + reason);
    }
    return ZipArchive(handle, path);
}

std::uint64_t ZipArchive::entryCount() const {
    const auto count = zip_get_num_entries(handle_.get(), 0);
    // Without the test, the cast would turn a negative error result into an enormous count.
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

ZipArchiveEntry ZipArchive::entry(std::uint64_t index) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_uint8_t hostSystem = 0;
    zip_uint32_t externalAttributes = 0;
    // libzip sets a valid bit for each field it has filled in. An entry without a name is an error
    // here, while the numbers below fall back to 0.
    if (zip_stat_index(handle_.get(), index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) || !stat.name ||
        zip_file_get_external_attributes(handle_.get(), index, 0, &hostSystem, &externalAttributes) != 0) {
        fail(ZipReason::readFailed,
             "Cannot read ZIP entry " + std::to_string(index) + ": " + archiveError(handle_.get()));
    }
    ZipArchiveEntry entry;
    entry.index = index;
    entry.path = stat.name;
    entry.kind = entryKind(entry.path, hostSystem, externalAttributes);
    // An unknown size becomes 0, so extract() refuses such an entry as soon as it yields a byte.
    entry.uncompressedSize = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    entry.compressedSize = (stat.valid & ZIP_STAT_COMP_SIZE) ? stat.comp_size : 0;
    entry.isEncrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE;
    entry.crc32 = (stat.valid & ZIP_STAT_CRC) ? stat.crc : 0;
    return entry;
}

ZipArchive::EntryReader ZipArchive::openEntry(std::uint64_t index) const {
    auto* file = zip_fopen_index(handle_.get(), index, 0);
    // Taken before the name is looked up, which may overwrite it.
    const auto errorCode = zip_error_code_zip(zip_get_error(handle_.get()));
    const auto errorText = archiveError(handle_.get());
    const char* name = zip_get_name(handle_.get(), index, 0);
    // The index stands in for a missing name, so messages can still point to the entry.
    std::string path = name ? name : std::to_string(index);
    if (!file) {
        fail(readFailureReason(errorCode), "Cannot open ZIP entry " + printablePath(path) + ": " + errorText);
    }
    return EntryReader(file, std::move(path));
}

void ZipArchive::extract(const std::filesystem::path& destination, const ZipExtractionLimits& limits,
                         std::stop_token stopToken) const {
    // The directory must already exist. A symbolic link as its last component is followed here,
    // unlike links met below it.
    const ExtractionDescriptor root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.isOpen()) {
        const int error = errno;
        fail(ZipReason::destinationFailed,
             "Cannot open extraction destination " + destination.string() + ": " + systemError(error));
    }
    const auto count = entryCount();
    // Checked before the loop, so an archive with too many entries writes nothing.
    if (count > limits.maxEntries) {
        fail(ZipReason::tooManyEntries, "ZIP archive has " + std::to_string(count) +
                                            " entries, more than the limit of " + std::to_string(limits.maxEntries));
    }

    std::vector<std::byte> buffer(64 * 1024);
    std::uint64_t totalBytes = 0;
    for (std::uint64_t index = 0; index < count; ++index) {
        throwIfStopped(stopToken);
        const auto entry = this->entry(index);
        // An unsupported entry ends the whole extraction and is not skipped. The test comes before
        // anything is created for that entry.
        if (entry.kind == ZipEntryKind::symbolicLink || entry.kind == ZipEntryKind::other) {
            fail(ZipReason::unsupportedEntry, "ZIP entry " + printablePath(entry.path) + " has an unsupported type (" +
                                                  std::string(toString(entry.kind)) + ")");
        }
        const auto segments = safeSegments(entry);
        if (entry.kind == ZipEntryKind::directory) {
            // Called for its effect of creating the directories; the returned descriptor is closed
            // at once. Directories that already exist are accepted.
            openDirectories(root.get(), segments, entry);
            continue;
        }
        if (entry.isEncrypted)
            fail(ZipReason::encryptedEntry, "ZIP entry " + printablePath(entry.path) + " is encrypted");

        // For "a/b/c.txt" this opens "a" and then "b", leaving "c.txt" to be created below. The
        // subtraction cannot wrap because safeSegments() returns at least one segment or throws.
        const auto parent = openDirectories(root.get(), std::span(segments).first(segments.size() - 1), entry);
        const auto& name = segments.back();
        // O_EXCL makes an existing name an error, so a second entry with the same path, or a file
        // already in the destination, is not overwritten.
        ExtractionDescriptor output(
            ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!output.isOpen()) {
            const int error = errno;
            fail(ZipReason::destinationFailed,
                 "Cannot create ZIP entry " + printablePath(entry.path) + ": " + systemError(error));
        }
        // Starts only after the file has been created here, so the cleanup in the handler cannot
        // delete one that was there before.
        try {
            auto reader = openEntry(index);
            std::uint64_t entryBytes = 0;
            std::uint32_t crc = 0;
            for (;;) {
                throwIfStopped(stopToken);
                // Never asks for more than one byte past the stated size: an entry that inflates
                // beyond what it states is refused there, without inflating the rest.
                const auto wanted = std::min<std::uint64_t>(buffer.size(), entry.uncompressedSize - entryBytes + 1);
                // For an entry that states 100 bytes the first request is for 101. If 100 arrive,
                // the next request is for 1 and gets 0, which ends the loop.
                const auto chunk = reader.read(std::span(buffer).first(static_cast<std::size_t>(wanted)));
                if (chunk == 0) break;
                // Checked before the chunk is written, so no more than the limits ever reach the disk.
                if (chunk > limits.maxEntryBytes - entryBytes) {
                    fail(ZipReason::entryTooLarge, "ZIP entry " + printablePath(entry.path) + " holds more than " +
                                                       std::to_string(limits.maxEntryBytes) + " bytes");
                }
                // Compared by subtraction because a sum could overflow, whereas totalBytes never
                // exceeds the limit. With a limit of 1000 and 990 bytes written, a chunk of 10
                // passes and one of 11 is refused.
                if (chunk > limits.maxTotalBytes - totalBytes) {
                    fail(ZipReason::archiveTooLarge,
                         "ZIP archive holds more than " + std::to_string(limits.maxTotalBytes) + " bytes");
                }
                if (chunk > entry.uncompressedSize - entryBytes) {
                    fail(ZipReason::sizeMismatch, "ZIP entry " + printablePath(entry.path) + " holds more than the " +
                                                      std::to_string(entry.uncompressedSize) + " bytes it states");
                }
                crc = updateCRC32(crc, std::span(buffer).first(chunk));
                writeAll(output.get(), buffer.data(), chunk, entry);
                entryBytes += chunk;
                totalBytes += chunk;
            }
            // Longer entries were refused inside the loop, so a mismatch here means the data ended
            // early.
            if (entryBytes != entry.uncompressedSize) {
                fail(ZipReason::sizeMismatch, "ZIP entry " + printablePath(entry.path) + " holds " +
                                                  std::to_string(entryBytes) + " bytes, not the " +
                                                  std::to_string(entry.uncompressedSize) + " it states");
            }
            // An empty entry never reaches updateCRC32() and keeps 0, which is the CRC-32 of no
            // bytes.
            if (crc != entry.crc32) {
                fail(ZipReason::checksumMismatch, "ZIP entry " + printablePath(entry.path) + " fails its CRC-32 check");
            }
            // Closed inside the try, so an error reported only at this point also removes the
            // file.
            if (output.close() != 0) {
                const int error = errno;
                fail(ZipReason::destinationFailed,
                     "Cannot write ZIP entry " + printablePath(entry.path) + ": " + systemError(error));
            }
        } catch (...) {
            ::unlinkat(parent.get(), name.c_str(), 0);
            // Rethrows the exception unchanged, so the caller can still tell a cancellation from a
            // ZipArchiveError and read its reason.
            throw;
        }
    }
}

}  // namespace plovtern
