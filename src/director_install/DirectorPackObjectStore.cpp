// The shared object store (one verified file per digest), the staging locations and the promotion of a
// finished pack directory.

#include <system_error>

#include "director_install/DirectorPackInstaller.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Log.hpp"
#include "platform/Text.hpp"
#include "platform/UUID.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

// A rename, or a copy and delete when the two places lie on different volumes.
void moveItem(const fs::path& source, const fs::path& destination) {
    // The error code overload lets the one recoverable failure be told apart from the rest without
    // catching an exception.
    std::error_code renameError;
    fs::rename(source, destination, renameError);
    if (!renameError) return;
    // Only a move between volumes is worth retrying as a copy. Other errors, such as a denied
    // permission, are passed on with both paths.
    if (renameError != std::errc::cross_device_link) {
        throw fs::filesystem_error("cannot move item", source, destination, renameError);
    }
    try {
        // Symbolic links are copied as links; following them would pull in content from outside
        // the tree.
        fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } catch (...) {
        std::error_code ignored;
        // A half-made copy must not pass for a finished one. The source is still whole at this
        // point, because it is deleted only after the copy succeeds.
        fs::remove_all(destination, ignored);
        throw;
    }
    fs::remove_all(source);
}

// The extension of the key's last component read as a file path, case kept; empty when it has none.
std::string keyPathExtension(const std::string& objectKey) {
    // Trailing slashes go first, so "packs/clip.WEBM/" is read as "clip.WEBM" and yields "WEBM".
    std::string key = objectKey;
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    const auto slash = key.find_last_of('/');
    const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    // A leading dot marks a hidden name, not an extension: ".cache" gives empty, as does "clip"
    // without a dot. "clip." also ends up empty, through the substr below.
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

}  // namespace

// The content type wins over the object key, and the first matching part decides, so "image/jpeg"
// gives "jpg" whatever the key says. Lookup and storing both build the object's path from this
// result; changing the mapping can make objects already stored unreachable.
std::string DirectorPackInstaller::objectFileExtension(const DirectorPackObjectDescriptorPayload& descriptor) {
    const auto type = lowercased(descriptor.contentType);
    const auto contains = [&type](std::string_view part) { return type.find(part) != std::string::npos; };
    if (contains("json")) return "json";
    if (contains("zip")) return "zip";
    if (contains("webp")) return "webp";
    if (contains("png")) return "png";
    if (contains("jpeg") || contains("jpg")) return "jpg";
    auto extension = keyPathExtension(descriptor.objectKey);
    return extension.empty() ? "bin" : extension;
}

// Returns a path only after checking size and digest on this very call, so each hit costs a full
// read of the file. A damaged file is removed and reported as absent, which leads callers to fetch
// it again.
std::optional<fs::path> DirectorPackInstaller::validCachedObjectURL(
    const DirectorPackObjectDescriptorPayload& descriptor) const {
    const auto file = paths_.objectURL(descriptor.sha256, objectFileExtension(descriptor));
    const DirectorPackDigestLock lock(descriptor.sha256);
    if (!existsAt(file)) return std::nullopt;
    if (fileSize(file) != descriptor.sizeBytes || !verifySHA256(file, descriptor.sha256)) {
        log("Plovtern Director shared cache removed a damaged object " + file.filename().string());
        removeIgnoringErrors(file);
        return std::nullopt;
    }
    return file;
}

fs::path DirectorPackInstaller::storeCachedObject(const fs::path& source,
                                                  const DirectorPackObjectDescriptorPayload& descriptor) const {
    // Held for the whole fill, so no other install or cleanup clears the place in between.
    const DirectorPackDigestLock lock(descriptor.sha256);
    if (auto stored = validCachedObjectURL(descriptor)) return *stored;

    const auto object = paths_.objectURL(descriptor.sha256, objectFileExtension(descriptor));
    // The temporary sits in the object's own directory, so the final rename stays on one volume
    // and no reader sees a partly written object under the final name.
    const auto temporary =
        object.parent_path() / ("." + object.filename().string() + "." + UUID::random().uuidString() + ".tmp");
    fs::create_directories(object.parent_path());
    removeIgnoringErrors(temporary);

    // Whatever goes wrong below, no temporary is left next to the stored objects.
    struct TemporaryGuard {
        const fs::path& path;
        ~TemporaryGuard() { removeIgnoringErrors(path); }
    } guard{temporary};

    materializeFile(source, temporary);
    // The file made from the source is checked, not the source, because this is the one that will
    // be kept under the digest.
    if (fileSize(temporary) != descriptor.sizeBytes) {
        throw DesktopBridgeFailure("artifact_size_mismatch", "Director pack asset size does not match manifest");
    }
    if (!verifySHA256(temporary, descriptor.sha256)) {
        throw DesktopBridgeFailure("artifact_checksum_mismatch", "Director pack asset checksum does not match manifest");
    }
    // Looks once more before replacing anything: a valid object that has appeared meanwhile is
    // kept and the guard drops the temporary.
    if (auto stored = validCachedObjectURL(descriptor)) return *stored;
    if (existsAt(object)) fs::remove_all(object);
    fs::rename(temporary, object);
    return object;
}

// Moves a finished tree into place in two steps. The move into a hidden sibling may be a slow copy
// between volumes, but it happens while the destination is untouched; the last step is then a
// rename or swap within one parent directory. For "packs/v1" the sibling is "packs/.v1-", a UUID
// and ".installing".
void DirectorPackInstaller::promoteInstalledDirectory(const fs::path& staging, const fs::path& destination) {
    const auto parent = destination.parent_path();
    const auto name = destination.filename().string();
    const auto installing = parent / ("." + name + "-" + UUID::random().uuidString() + ".installing");
    fs::create_directories(parent);
    moveItem(staging, installing);
    try {
        if (existsAt(destination)) {
            // One step where the file system can swap; the old tree then lies at `installing`.
            const auto aside = parent / ("." + name + "-" + UUID::random().uuidString() + ".replaced");
            exchangeDirectories(installing, destination, aside);
            // The new tree is already in place, so failing to delete the old one must not turn a
            // finished install into an error; it is only logged. Both names are cleared because
            // the old tree may lie at either.
            std::error_code ignored;
            fs::remove_all(installing, ignored);
            fs::remove_all(aside, ignored);
            if (existsAt(installing)) {
                log("Plovtern Director install could not remove the replaced directory " + installing.string());
            }
        } else {
            fs::rename(installing, destination);
        }
    } catch (...) {
        // The staging tree is of no use after a failed promotion; what was at the destination stays.
        removeIgnoringErrors(installing);
        throw;
    }
}

// The fresh UUID keeps two installs of the same version out of each other's staging directory.
fs::path DirectorPackInstaller::makeStagingPackDirectory(const std::string& versionId) const {
    auto directory = DirectorPackCachePaths::stagingDirectory(stagingRoot(), versionId, UUID::random().uuidString());
    fs::create_directories(directory);
    return directory;
}

// Creates only the parent directory and hands back an unused name; the file itself comes from the
// download.
fs::path DirectorPackInstaller::makeTemporarySharedCacheFileURL(
    const DirectorPackObjectDescriptorPayload& descriptor) const {
    fs::create_directories(stagingRoot() / "objects");
    return DirectorPackCachePaths::stagingObjectURL(stagingRoot(), descriptor.objectId, UUID::random().uuidString(),
                                                    objectFileExtension(descriptor));
}

// The returned directory does not exist yet. The caller makes it with create_directory, which
// creates a single level and so depends on the parent made here.
fs::path DirectorPackInstaller::makeTemporaryExtractedActionDirectory(
    const DirectorPackManifestActionPayload& action) const {
    fs::create_directories(stagingRoot() / "extracted-actions");
    return DirectorPackCachePaths::stagingExtractedActionDirectory(stagingRoot(), action.sha256,
                                                                   UUID::random().uuidString());
}

}  // namespace plovtern
