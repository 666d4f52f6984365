#pragma once

// What a finished install leaves on disk, written directly: the pack version's directory (the pack object
// copy, the extracted manifest and assets, the installed action versions) and the shared object and extracted
// action stores. Lets the cache reuse and cleanup be exercised without running an install.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "director_install/DirectorPackInstaller.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "platform/JSONValue.hpp"
#include "platform/SHA256.hpp"

namespace plovtern::testing::directorinstall {

// Cache reuse and cleanup never reach the service; any call is a test fault.
class OfflineDirectorPackAPI final : public DesktopDirectorPackAPIProviding {
public:
    async::Task<JSONValue> getDirectorPackProjection(std::string) const override { throw offline(); }
    async::Task<JSONValue> createDirectorPackDownloadUrl(std::string) const override { throw offline(); }
    async::Task<JSONValue> createDirectorPackAssetDownloadUrls(std::string,
                                                               std::vector<DirectorPackAssetReference>) const override {
        throw offline();
    }
    async::Task<std::filesystem::path> downloadFile(std::string, std::filesystem::path, std::optional<std::int64_t>,
                                                    std::string, std::string, bool, int) const override {
        throw offline();
    }
    async::Task<JSONValue> apiRequest(std::string, std::string, std::optional<JSONValue>,
                                      std::optional<std::string>) const override {
        throw offline();
    }
    async::Task<void> reportDirectorPackInstallReceipt(std::string, JSONValue) const override { throw offline(); }

private:
    static std::logic_error offline() { return std::logic_error("the service is not reachable in this test"); }
};

class DiscardingReceiptReporter final : public DirectorPackInstallReceiptReporting {
public:
    async::Task<void> record(DirectorPackInstallReceiptRecord) override { co_return; }
    async::Task<void> flushPending() override { co_return; }
};

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

inline std::string bytesSHA256(const std::filesystem::path& file) { return lowercaseHex(sha256OfFile(file)); }

struct InstalledPackFiles {
    std::filesystem::path packDirectory;
    std::filesystem::path archive;       // packDirectory / director-pack.zip
    std::filesystem::path manifestFile;  // packDirectory / extracted / director-pack.json
    std::string packSHA256;
    std::map<std::string, std::filesystem::path> installedActions;  // action id -> installed version directory
    std::map<std::string, std::filesystem::path> sharedActions;     // action id -> shared extracted directory
    std::map<std::string, std::filesystem::path> objectFiles;       // digest -> object store file
};

// Lays the pack version out as the install pipeline leaves it. `manifestBytes` is the pack object (the
// manifest document); `objects` maps every object id the manifest names to its bytes.
inline InstalledPackFiles writeInstalledPack(const DirectorPackCachePaths& paths, const std::string& petId,
                                             const std::string& versionId, const std::string& manifestBytes,
                                             const std::map<std::string, std::string>& objects) {
    namespace fs = std::filesystem;
    const auto manifest = DirectorPackManifestPayload::read(*JSONValue::fromAny(nlohmann::json::parse(manifestBytes)));

    InstalledPackFiles files;
    files.packDirectory = paths.packDirectory(petId, versionId);
    const auto extracted = files.packDirectory / DirectorPackCachePaths::extractedDirectoryName;
    files.archive = files.packDirectory / DirectorPackCachePaths::packArchiveFileName;
    files.manifestFile = extracted / DirectorPackCachePaths::manifestFileName;
    writeBytes(files.archive, manifestBytes);
    writeBytes(files.manifestFile, manifestBytes);
    files.packSHA256 = bytesSHA256(files.archive);
    const auto packObject = paths.objectURL(files.packSHA256, "json");
    writeBytes(packObject, manifestBytes);
    files.objectFiles[files.packSHA256] = packObject;

    for (const auto& reference : DirectorPackInstaller::manifestAssetReferences(manifest)) {
        const auto& bytes = objects.at(reference.descriptor.objectId);
        writeBytes(extracted / reference.path, bytes);
        auto extension = fs::path(reference.path).extension().string();
        if (!extension.empty()) extension.erase(0, 1);
        const auto objectFile = paths.objectURL(reference.descriptor.sha256, extension);
        writeBytes(objectFile, bytes);
        files.objectFiles[reference.descriptor.sha256] = objectFile;
    }

    ZipArchiveExtractor extractor;
    for (const auto& action : manifest.actions) {
        const auto shared = paths.extractedActionDirectory(action.sha256);
        if (!fs::exists(shared)) {
            fs::create_directories(shared);
            extractor.extractArchive(extracted / action.artifact, shared);
        }
        const auto installed = extracted / DirectorPackCachePaths::installedActionsDirectoryName /
                               DirectorPackCachePaths::localActionComponent(action.actionId);
        fs::create_directories(installed.parent_path());
        fs::copy(shared, installed, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        files.installedActions[action.actionId] = installed;
        files.sharedActions[action.actionId] = shared;
    }
    return files;
}

}  // namespace plovtern::testing::directorinstall
