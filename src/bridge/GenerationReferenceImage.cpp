/*
 * Turns a picked picture into a checked private copy for upload, plus an optional preview.
 * readGenerationReferenceImage drives the work: it opens the file once, tells the type from the
 * leading bytes, checks size and pixel size through that same descriptor, copies the bytes, and
 * then has a thumbnail drawn from the copy. The checks come before anything is written, so a
 * refused file leaves nothing on disk. The folder functions share one static
 * ProcessTemporaryFolder, so naming, making and removing act on the same path.
 */
#include "bridge/GenerationReferenceImage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/FileSystem.hpp"
#include "platform/ImageEncoder.hpp"
#include "platform/ProcessTemporaryFolder.hpp"
#include "platform/Text.hpp"
#include "platform/UUID.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/LocalPreviewRegistry.hpp"

namespace plovtern {

namespace {

// Counted in Unicode characters, not bytes, so a kept extension can take more than 16 bytes in
// UTF-8.
constexpr std::size_t maximumExtensionLength = 16;
// Enough of a PNG or WebP file for its pixel size.
constexpr std::size_t headerProbeLength = 64;
// The preview decode refuses sources beyond these before any pixel is decoded.
const ImageDecodeLimits previewSourceLimits(16384, 16384ULL * 16384ULL / 2);

// Reads errno at the moment of the call, so it must directly follow the failed system call. Where
// no call failed, the caller sets errno first, as the checks for a non-folder and a non-file do.
[[noreturn]] void throwErrno(const std::string& what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Sole owner of a descriptor, closed on every way out, exceptions included. A negative number from
// a failed open may be held, so callers test get() before using it. Copying is off because two
// owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Up to `length` bytes from `offset`; fewer only at the end of the file.
std::string readAt(int fd, std::int64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        // pread takes its own offset and leaves the file position alone, so the header probes and
        // the later copy can share one descriptor in any order. A short read goes round again, and
        // an interrupted one is repeated.
        const ssize_t got = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "Could not read the image");
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// A folder for this process's files only; one that is already there is taken as it is (it can only be ours,
// inside our own private parent).
void makePrivateDirectory(const std::filesystem::path& path) {
    // mkdir makes one level only, so the parent must exist already.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat status {};
        // lstat does not follow links, so a symbolic link at this path is refused even when it
        // points to a folder.
        if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
        errno = ENOTDIR;
    }
    throwErrno("Could not make a temporary folder", path);
}

// The width and height in a JPEG's first frame header. Markers are walked one segment at a time; the scan
// stops at the first frame header, at the start of the scan data, or at anything that does not read.
std::optional<ImagePixelSize> jpegPixelSize(int fd) {
    std::int64_t offset = 2;  // after the start-of-image marker
    // The bound counts fill bytes and markers without a segment too, so a malformed file ends the
    // walk after 4096 steps at the latest.
    for (int segments = 0; segments < 4096; ++segments) {
        const std::string marker = readAt(fd, offset, 2);
        if (marker.size() < 2 || static_cast<unsigned char>(marker[0]) != 0xFF) return std::nullopt;
        const auto code = static_cast<unsigned char>(marker[1]);
        if (code == 0xFF) {  // fill byte
            offset += 1;
            continue;
        }
        offset += 2;
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;  // markers without a segment
        if (code == 0xD9 || code == 0xDA) return std::nullopt;         // end of image, start of scan
        const std::string lengthBytes = readAt(fd, offset, 2);
        if (lengthBytes.size() < 2) return std::nullopt;
        const int length = static_cast<unsigned char>(lengthBytes[0]) << 8 | static_cast<unsigned char>(lengthBytes[1]);
        // The length counts its own two bytes, so anything below 2 is malformed and could not move
        // the walk past this field.
        if (length < 2) return std::nullopt;
        // C4, C8 and CC lie inside the frame header range but mark other things (Huffman tables, a
        // reserved code, arithmetic coding conditions), so reading a size from them would give
        // nonsense.
        const bool frameHeader = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frameHeader) {
            const std::string frame = readAt(fd, offset + 2, 5);
            // 7 is the two length bytes plus the five read here: one of sample precision, two of
            // height, two of width.
            if (length < 7 || frame.size() < 5) return std::nullopt;
            const auto byte = [&frame](std::size_t index) {
                return static_cast<std::uint32_t>(static_cast<unsigned char>(frame[index]));
            };
            // Height comes before width in the file. The bytes 08 04 38 07 80 give width 0x0780 =
            // 1920 and height 0x0438 = 1080.
            const ImagePixelSize size{byte(3) << 8 | byte(4), byte(1) << 8 | byte(2)};
            if (size.width == 0 || size.height == 0) return std::nullopt;
            return size;
        }
        // The offset stands on the length field, which the length includes. A first segment at
        // offset 2 with length 16 has its length field at 4, so the next marker is at 20.
        offset += length;
    }
    return std::nullopt;
}

// The content type alone picks the reader, so it must come from the same file's bytes. For JPEG
// the start marker is skipped without a look. A type other than these three gives no size, and
// neither does a zero width or height.
std::optional<ImagePixelSize> pixelSizeOf(int fd, std::string_view contentType) {
    try {
        if (contentType == "image/jpeg") return jpegPixelSize(fd);
        if (contentType == "image/png" || contentType == "image/webp") {
            const ImageHeader header = ImageDecoder::readHeader(readAt(fd, 0, headerProbeLength));
            if (header.size.width == 0 || header.size.height == 0) return std::nullopt;
            return header.size;
        }
    } catch (const std::exception&) {
        // A header that does not read is no size.
    }
    return std::nullopt;
}

// Copies the whole open file to a new file at `target`; the byte count must stay what it was when the file
// was checked.
void copyOpenFile(int source, std::int64_t expectedSize, const std::filesystem::path& target) {
    // O_EXCL makes the open fail when something already has this name, so an existing file is
    // never overwritten. Mode 0600 keeps the copy to this user.
    const FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) throwErrno("Could not create the upload copy", target);
    std::array<char, 64 * 1024> buffer{};
    std::int64_t copied = 0;
    for (;;) {
        const ssize_t got = ::pread(source, buffer.data(), buffer.size(), static_cast<off_t>(copied));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwErrno("Could not read the picked image", target);
        if (got == 0) break;
        // write may take fewer bytes than offered, so the rest of the buffer is offered again
        // until all of it is out.
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(got - written));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) throwErrno("Could not write the upload copy", target);
            written += put;
        }
        copied += got;
        // Stops a file that keeps growing from being copied without end. With 100000 bytes
        // expected, reads of 65536 and 34464 match and the next read gives 0; one byte more makes
        // 100001, which ends the loop and fails the test below. A file that shrank fails there
        // too.
        if (copied > expectedSize) break;
    }
    if (copied != expectedSize) {
        throw std::runtime_error("The picked image changed while it was copied");
    }
}

}  // namespace

namespace {

// Built on first use, and C++ lets only one thread do it. When the temporary directory cannot be
// found the constructor arguments throw, the static stays unbuilt, and the next call tries again.
ProcessTemporaryFolder& temporaryFolder() {
    static ProcessTemporaryFolder folder(std::filesystem::temp_directory_path(),
                                         std::string(GenerationReferenceImage::temporaryRootPrefix));
    return folder;
}

}  // namespace

std::filesystem::path GenerationReferenceImage::temporaryRoot() { return temporaryFolder().path(); }

std::filesystem::path GenerationReferenceImage::makeTemporaryRoot() { return temporaryFolder().make(); }

void GenerationReferenceImage::removeTemporaryRoot() {
    try {
        temporaryFolder().remove();
    } catch (const std::exception&) {
        // Without a temporary directory nothing was ever made.
    }
}

std::vector<std::filesystem::path> GenerationReferenceImage::sweepAbandonedTemporaryRoots(
    const std::filesystem::path& parent) {
    return ProcessTemporaryFolder::sweepAbandoned(parent, temporaryRootPrefix);
}

std::string GenerationReferenceImage::referenceImageContentType(std::string_view bytes) {
    static constexpr std::string_view png = "\x89PNG\r\n\x1a\n";
    if (bytes.starts_with(png)) return "image/png";
    if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    // Bytes 4 to 7 hold the RIFF size, which differs from file to file, so they are skipped. This
    // is the longest signature, and the 16 bytes the caller reads cover its 12.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
    return "application/octet-stream";
}

std::optional<ImagePixelSize> GenerationReferenceImage::referenceImagePixelSize(const std::filesystem::path& file,
                                                                                std::string_view contentType) {
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    return pixelSizeOf(fd.get(), contentType);
}

std::string GenerationReferenceImage::sanitizedFileExtension(std::string_view extension) {
    const std::string lower = lowercased(extension);
    std::string kept;
    std::size_t count = 0;
    std::int32_t index = 0;
    const auto length = static_cast<std::int32_t>(lower.size());
    while (index < length && count < maximumExtensionLength) {
        const std::int32_t start = index;
        UChar32 character = 0;
        // Moves index past one character, or past a malformed sequence, for which the character is
        // negative. Malformed bytes are dropped and do not count towards the limit.
        U8_NEXT(lower.data(), index, length, character);
        if (character < 0) continue;
        if ((U_GET_GC_MASK(character) & (U_GC_L_MASK | U_GC_N_MASK)) == 0) continue;
        // Copies the character's original bytes, from start up to the moved index, so letters of
        // several bytes stay whole. "Jp-G" comes out as "jpg".
        kept.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(index - start));
        ++count;
    }
    return kept;
}

// The extension goes into the name as given, so it must have been through sanitizedFileExtension,
// which leaves no dot or slash in it.
std::string GenerationReferenceImage::uploadCopyFileName(std::string_view sanitizedExtension) {
    return UUID::random().lowercasedString() + "." +
           (sanitizedExtension.empty() ? std::string("image") : std::string(sanitizedExtension));
}

GenerationReferenceImageFile GenerationReferenceImage::readGenerationReferenceImage(
    const std::filesystem::path& pickedURL, const std::filesystem::path& copyURL,
    LocalPreviewRegistry* previewRegistry) {
    bool copyStarted = false;
    std::exception_ptr failure;
    try {
        // The checks and the copy all use this one descriptor, so a path that is renamed or
        // replaced meanwhile cannot bring in a different file.
        const FileDescriptor fd(::open(pickedURL.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) throwErrno("Could not open the picked image", pickedURL);
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) throwErrno("Could not examine the picked image", pickedURL);
        if (!S_ISREG(status.st_mode)) {
            // fstat succeeded, so errno says nothing useful yet; throwErrno needs a value to
            // report.
            errno = EISDIR;
            throwErrno("The picked item is not a file", pickedURL);
        }
        const std::int64_t sizeBytes = status.st_size;
        if (sizeBytes < 1) throw DesktopBridgeFailure("invalid_params", "Reference image is empty");

        // The type is what the bytes say, whatever the name claims.
        const std::string contentType = referenceImageContentType(readAt(fd.get(), 0, 16));
        if (contentType != "image/png" && contentType != "image/jpeg" && contentType != "image/webp") {
            throw DesktopBridgeFailure("invalid_params", "Unsupported reference image type",
                                       JSONValue(JSONValue::Object{{"contentType", JSONValue(contentType)}}));
        }
        // Exactly 26214400 bytes still pass. The type is tested earlier, so an oversized GIF is
        // reported as an unsupported type, not as too large.
        if (sizeBytes > maximumSizeBytes) throw DesktopBridgeFailure("invalid_params", "Reference image is too large");
        if (!pixelSizeOf(fd.get(), contentType)) {
            throw DesktopBridgeFailure("invalid_params", "Reference image is unreadable",
                                       JSONValue(JSONValue::Object{{"contentType", JSONValue(contentType)}}));
        }

        GenerationReferenceImageFile file;
        file.uploadURL = copyURL;
        file.sizeBytes = sizeBytes;
        file.fileName = pickedURL.filename().string();
        const std::string extension = pickedURL.extension().string();
        file.fileExtension = sanitizedFileExtension(extension.empty() ? extension : extension.substr(1));
        file.contentType = contentType;

        // The root comes first because makePrivateDirectory cannot make missing parents.
        makeTemporaryRoot();
        makePrivateDirectory(copyURL.parent_path());
        // Set before the copy begins, so that a half-written file is removed as well.
        copyStarted = true;
        copyOpenFile(fd.get(), sizeBytes, copyURL);
        file.previewUrl = makeGenerationReferencePreviewURL(copyURL, previewRegistry);
        return file;
    } catch (...) {
        failure = std::current_exception();
    }
    // The descriptors are closed by now. The error code overload keeps a failed removal from
    // replacing the failure that is to be reported.
    if (copyStarted) {
        std::error_code ignored;
        std::filesystem::remove(copyURL, ignored);
    }
    try {
        // Thrown again to sort it by type: a refusal keeps its own code and details, anything else
        // is wrapped as "native_error".
        std::rethrow_exception(failure);
    } catch (const DesktopBridgeFailure&) {
        throw;
    } catch (const std::exception& error) {
        throw DesktopBridgeFailure("native_error", std::string("Failed to read reference image: ") + error.what());
    } catch (...) {
        throw DesktopBridgeFailure("native_error", "Failed to read reference image: unknown error");
    }
}

std::optional<std::string> GenerationReferenceImage::makeGenerationReferencePreviewURL(
    const std::filesystem::path& sourceURL, LocalPreviewRegistry* previewRegistry) {
    if (previewRegistry == nullptr) return std::nullopt;
    // A preview is optional: a failure in here gives no address, and the upload copy stays usable.
    try {
        // Turned upright and shrunk in one go; JPEG has no alpha, so a transparent picture lands on white.
        const BitmapImage thumbnail =
            ImageDecoder::decodeFileThumbnail(sourceURL, previewSourceLimits, previewMaximumPixelSize);
        const std::string jpeg = ImageEncoder::encodeJPEG(thumbnail, previewJPEGQuality);
        makeTemporaryRoot();
        const std::filesystem::path directory = previewsDirectory();
        makePrivateDirectory(directory);
        const std::filesystem::path target = directory / (UUID::random().lowercasedString() + ".jpg");
        // Written before it is registered, so the address handed out belongs to a finished file.
        writeAtomically(target, jpeg);
        return previewRegistry->registerTemporaryPreview(target);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace plovtern
