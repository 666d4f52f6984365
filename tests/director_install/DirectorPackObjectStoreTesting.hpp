/*
 * Lets tests run a real installer with no network. A test hands bytes to the harness, which writes
 * them to disk and registers the file and its descriptor with the fake API; the API then answers
 * address requests from those descriptors and copies the file to the path a download names.
 * Harness and installer are given the same API object, so a test can read the recorded requests or
 * set a reply rewrite after the installer is built. The free functions build matching inputs:
 * descriptors and manifest actions whose size and digest are computed from the bytes, plus action
 * archives and a binding.
 */
#pragma once

// A director pack installer over a temporary cache root and a cloud that serves objects from files on disk,
// for the object store, asset and action tests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "director_install/DirectorPackInstaller.hpp"
#include "platform/Crypto.hpp"
#include "platform/FileSystem.hpp"
#include "platform/SHA256.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"
#include "support/ZipFixtures.hpp"

namespace plovtern::testing::objectstore {

inline std::string sha256Hex(const std::string& bytes) {
    return lowercaseHex(sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// Size and digest come from the bytes, so a descriptor is consistent by construction: "0123456789"
// gives sizeBytes 10. To get a mismatch, a test puts different bytes in the file than it passed
// here. The default object key has no dot, so it offers no file extension.
inline DirectorPackObjectDescriptorPayload descriptorOf(const std::string& objectId, const std::string& bytes,
                                                        const std::string& contentType = "application/json",
                                                        const std::string& objectKey = "packs/object") {
    return {.objectId = objectId,
            .provider = "r2",
            .bucket = "director",
            .objectKey = objectKey,
            .contentType = contentType,
            .sizeBytes = static_cast<std::int64_t>(bytes.size()),
            .sha256 = sha256Hex(bytes)};
}

// The cloud: every object it knows is a file on disk, offered under "http://127.0.0.1/objects/<objectId>".
// Replies can be rewritten per test; every request is recorded.
class FakeDirectorPackAPI final : public DesktopDirectorPackAPIProviding {
public:
    // Holds the path and not the bytes. The file is read at download time, so changing it after
    // registration makes the cloud deliver bytes that differ from the descriptor.
    struct ServedObject {
        DirectorPackObjectDescriptorPayload descriptor;
        std::filesystem::path file;
    };

    // objectIds of each asset address request, in order.
    mutable std::vector<std::vector<std::string>> assetRequests;
    // References in the order they were asked for, including those whose download then fails.
    // Mutable, like the list above, because the overridden methods that append to it are const.
    mutable std::vector<std::string> downloads;
    // Rewrites the reply to one asset address request (the JSON about to be sent).
    std::function<void(nlohmann::json&, const std::vector<DirectorPackAssetReference>&)> rewriteReply;

    // Keyed by object id: serving the same id again replaces the earlier descriptor and file.
    void serve(const DirectorPackObjectDescriptorPayload& descriptor, const std::filesystem::path& file) {
        objects_[descriptor.objectId] = {descriptor, file};
    }

    async::Task<JSONValue> getDirectorPackProjection(std::string) const override {
        throw std::logic_error("not used");
        // Unreachable, but the co_return makes this function a coroutine. Without it the exception
        // would leave the call itself instead of going through the task. The same holds for the
        // other methods that throw this way.
        co_return JSONValue();
    }
    async::Task<JSONValue> createDirectorPackDownloadUrl(std::string) const override {
        throw std::logic_error("not used");
        co_return JSONValue();
    }
    async::Task<JSONValue> createDirectorPackAssetDownloadUrls(
        std::string versionId, std::vector<DirectorPackAssetReference> assets) const override {
        std::vector<std::string> ids;
        nlohmann::json listed = nlohmann::json::array();
        for (const auto& asset : assets) {
            ids.push_back(asset.objectId);
            const auto found = objects_.find(asset.objectId);
            // An unknown object is left out of the reply without an error, so the caller gets
            // fewer assets than it asked for. Its id is still in the recorded request.
            if (found == objects_.end()) continue;
            const auto& descriptor = found->second.descriptor;
            listed.push_back({{"objectId", descriptor.objectId},
                              {"downloadUrl", "http://127.0.0.1/objects/" + descriptor.objectId},
                              {"expiresAt", "2026-12-15T05:00:00Z"},
                              {"contentType", descriptor.contentType},
                              {"sizeBytes", descriptor.sizeBytes},
                              {"sha256", descriptor.sha256}});
        }
        assetRequests.push_back(ids);
        nlohmann::json reply = {{"versionId", versionId}, {"assets", listed}};
        // Runs last, on the complete reply, so a test can drop, alter or add any field, including
        // versionId. It also receives the assets as requested, which lets it treat one request
        // differently from another.
        if (rewriteReply) rewriteReply(reply, assets);
        co_return *JSONValue::fromAny(reply);
    }
    async::Task<std::filesystem::path> downloadFile(std::string reference, std::filesystem::path destinationURL,
                                                    std::optional<std::int64_t>, std::string failureCode,
                                                    std::string failureSubject, bool, int) const override {
        downloads.push_back(reference);
        const std::string prefix = "http://127.0.0.1/objects/";
        const auto found = objects_.find(reference.substr(prefix.size()));
        // An unknown address fails with the code and subject the caller passed in, so a test sees
        // the failure that belongs to the calling step.
        if (reference.rfind(prefix, 0) != 0 || found == objects_.end()) {
            throw DesktopBridgeFailure(failureCode, failureSubject + " download failed");
        }
        std::filesystem::create_directories(destinationURL.parent_path());
        // Overwriting keeps a repeated download to the same path from failing on the file that is
        // already there.
        std::filesystem::copy_file(found->second.file, destinationURL,
                                   std::filesystem::copy_options::overwrite_existing);
        co_return destinationURL;
    }
    async::Task<JSONValue> apiRequest(std::string, std::string, std::optional<JSONValue>,
                                      std::optional<std::string>) const override {
        throw std::logic_error("not used");
        co_return JSONValue();
    }
    // Accepts the receipt and drops it; nothing is added to the recorded requests.
    async::Task<void> reportDirectorPackInstallReceipt(std::string, JSONValue) const override { co_return; }

private:
    std::map<std::string, ServedObject> objects_;
};

// Completes both calls at once and keeps nothing, so receipts play no part in these tests.
class NoReceipts final : public DirectorPackInstallReceiptReporting {
public:
    async::Task<void> record(DirectorPackInstallReceiptRecord) override { co_return; }
    async::Task<void> flushPending() override { co_return; }
};

// An installer whose cache root and staging root lie in one temporary folder.
struct ObjectStoreHarness {
    // Declared first because members are initialized in order: makeInstaller() reads both temp and
    // api. The folder is also destroyed last, after the installer that works in it.
    TempDirectory temp;
    std::shared_ptr<FakeDirectorPackAPI> api = std::make_shared<FakeDirectorPackAPI>();
    DirectorPackInstaller installer = makeInstaller();

    std::filesystem::path root() const { return temp / "director-packs"; }
    // Computed here independently of the installer. It has to equal the place the installer picks
    // when no staging root is configured.
    std::filesystem::path stagingRoot() const { return root() / ".staging"; }

    // Writes bytes as a served object and answers its descriptor.
    DirectorPackObjectDescriptorPayload served(const std::string& objectId, const std::string& bytes,
                                               const std::string& contentType = "application/json") {
        const auto descriptor = descriptorOf(objectId, bytes, contentType);
        // Lies beside the cache root, not in it, so served files don't show up in listing().
        const auto file = temp / "cloud" / objectId;
        writeFile(file, bytes);
        api->serve(descriptor, file);
        return descriptor;
    }

    // The files below a folder of the root (relative, sorted); empty when it does not exist.
    std::vector<std::string> listing(const std::filesystem::path& relative) const {
        if (!std::filesystem::exists(root() / relative)) return {};
        return treeListing(root() / relative);
    }

private:
    DirectorPackInstaller makeInstaller() {
        DirectorPackInstaller::Parts parts;
        parts.api = api;
        // Must be the same folder as root(), or the harness would look for files where the
        // installer doesn't put them.
        parts.paths = DirectorPackCachePaths{temp / "director-packs", DesktopPolicyProvider::fallback()};
        parts.receiptReporter = std::make_shared<NoReceipts>();
        return DirectorPackInstaller(std::move(parts));
    }
};

// The bytes of an action version archive: its manifest and `frameCount` frames, plus any extra entries.
inline std::string actionArchiveBytes(const TempDirectory& temp, const std::string& actionId,
                                      const std::string& actionVersionId, int frameCount = 2,
                                      std::vector<ZipFixtureEntry> extra = {}) {
    std::vector<ZipFixtureEntry> entries{zipFile("manifest.json", versionManifest(actionId, actionVersionId, frameCount).dump())};
    for (int frame = 1; frame <= frameCount; ++frame) {
        char name[64];
        // Frames count from 1 and are padded to four digits: frame 2 becomes
        // "frames/frame_0002.webp" and holds the text "frame2".
        std::snprintf(name, sizeof name, "frames/frame_%04d.webp", frame);
        entries.push_back(zipFile(name, "frame" + std::to_string(frame)));
    }
    // Extras come after the regular entries, so the manifest is always the first entry of the
    // archive.
    for (auto& entry : extra) entries.push_back(std::move(entry));
    // A fixed name, removed again below, so successive calls can share one temporary folder.
    const auto file = temp / "archive-build.zip";
    writeZip(file, entries);
    auto bytes = readBytes(file);
    std::filesystem::remove(file);
    return bytes;
}

// A manifest action for an archive's bytes, matching versionManifest's fps and loop type.
inline DirectorPackManifestActionPayload packAction(const std::string& actionId, const std::string& archiveBytes,
                                                    std::int64_t frameCount = 2) {
    // Size and digest appear twice, on the action and on its object, and both are taken from the
    // same bytes. The default frame count of 2 matches that of actionArchiveBytes; a test that
    // changes one has to change the other to keep manifest and archive in agreement.
    DirectorPackManifestActionPayload action;
    action.actionId = actionId;
    action.artifact = "actions/" + actionId + "/action-version.zip";
    action.artifactObject = descriptorOf("obj-" + actionId, archiveBytes, "application/zip");
    action.playbackMode = "loop";
    action.fps = 12;
    action.frameCount = frameCount;
    action.sizeBytes = static_cast<std::int64_t>(archiveBytes.size());
    action.sha256 = action.artifactObject.sha256;
    return action;
}

inline DesktopDirectorPackBindingPayload bindingFor(const std::string& versionId = "ver-1") {
    DesktopDirectorPackBindingPayload binding;
    binding.bindingId = "binding-1";
    binding.status = "active";
    binding.packId = "pack-1";
    binding.versionId = versionId;
    return binding;
}

// The inode number of a file, to tell a hard link from a copy.
inline ino_t inodeOf(const std::filesystem::path& path) {
    struct stat info {};
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
    // After a failed stat the zeroed struct yields inode 0.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

}  // namespace plovtern::testing::objectstore
