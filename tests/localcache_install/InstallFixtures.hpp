#pragma once

// What the install tests share: real action archives (libzip, real WebP frames), their
// descriptors, and an artifact provider that serves them the way the cloud client would.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "animation/FrameFixtures.hpp"
#include "localcache/ActionVersionInstalling.hpp"
#include "localcache/ActionVersionManifestPayload.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/ZipFixtures.hpp"

namespace plovtern::testing {

inline std::string sha256Hex(const std::filesystem::path& file) {
    const auto bytes = readBytes(file);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Small frames with something opaque on each, so that every frame has a hit-test mask.
inline std::vector<RGBAImage> sampleFrames(int count = 3, std::uint32_t width = 16, std::uint32_t height = 12) {
    std::vector<RGBAImage> frames;
    for (int i = 0; i < count; ++i) {
        frames.push_back(RGBAImage(width, height).fill(static_cast<std::uint32_t>(i) % (width - 4), 2, 4, 4));
    }
    return frames;
}

// The frame naming that descriptors promise; archives may name their frames otherwise.
inline const std::string descriptorFramePattern = "frames/frame_%04d.webp";

struct ActionArchive {
    std::filesystem::path file;
    std::int64_t sizeBytes = 0;
    std::string sha256;
    nlohmann::json manifest;  // the descriptor's manifest: frames named by descriptorFramePattern
};

// An action version archive: its own manifest naming the frames by `archiveFramePattern`, the
// frames, and any extra entries after them.
inline ActionArchive writeActionArchive(const std::filesystem::path& file, const std::string& actionId,
                                        const std::string& versionId,
                                        const std::vector<RGBAImage>& frames = sampleFrames(),
                                        const std::vector<ZipFixtureEntry>& extraEntries = {},
                                        const std::string& archiveFramePattern = "art/pose_%03d.webp") {
    auto manifest = versionManifest(actionId, versionId, static_cast<int>(frames.size()));
    manifest["frameSize"] = {frames.front().width, frames.front().height};
    auto archiveManifest = manifest;
    archiveManifest["framePathPattern"] = archiveFramePattern;

    // Frame names by the manifest's own rule ("%03d" exporters count from 0).
    const auto naming =
        ActionVersionManifestPayload::fromJSON(*JSONValue::fromAny(archiveManifest), DesktopPolicyProvider::fallback());
    std::vector<ZipFixtureEntry> entries{zipFile("manifest.json", archiveManifest.dump(2))};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        entries.push_back(zipFile(naming.framePath(static_cast<std::int64_t>(i + 1)), encodeLosslessWebP(frames[i])));
    }
    entries.insert(entries.end(), extraEntries.begin(), extraEntries.end());
    std::filesystem::create_directories(file.parent_path());
    writeZip(file, entries);
    return {file, static_cast<std::int64_t>(std::filesystem::file_size(file)), sha256Hex(file), manifest};
}

inline nlohmann::json descriptorFor(const std::string& petId, const std::string& actionId, const std::string& versionId,
                                    const ActionArchive& archive, const std::string& downloadUrl) {
    return {{"petId", petId},
            {"actionId", actionId},
            {"actionVersionId", versionId},
            {"sizeBytes", archive.sizeBytes},
            {"sha256", archive.sha256},
            {"downloadUrl", downloadUrl},
            {"manifest", archive.manifest}};
}

// Serves descriptors by request and archives by download address, counting what it is asked.
// Thread-safe.
class FakeArtifactProvider final : public ActionVersionArtifactProviding {
public:
    struct DownloadCall {
        std::string reference;
        std::filesystem::path destination;
        std::optional<std::int64_t> expectedSizeBytes;
        std::string failureCode;
        std::string failureSubject;
        bool allowRangeRetry = false;
        int transientRetryCount = 0;
    };

    // Virtual seconds a download takes (its executor's clock); 0 finishes at once.
    double downloadSeconds = 0;
    // Like a client that resumes with a Range request: a file already at the destination is
    // kept and only the bytes beyond its length are fetched.
    bool resumesExistingFiles = false;

    void serve(const std::string& petId, const std::string& actionId, const std::string& versionId,
               nlohmann::json descriptor, const std::filesystem::path& archive) {
        std::lock_guard guard(lock_);
        archives_[descriptor.value("downloadUrl", "")] = archive;
        descriptors_[key(petId, actionId, versionId)] = std::move(descriptor);
    }
    // Serves `archive` under a descriptor made for it.
    std::string serveArchive(const std::string& petId, const std::string& actionId, const std::string& versionId,
                             const ActionArchive& archive) {
        const auto url = "https://cdn.example/" + petId + "/" + actionId + "/" + versionId + ".zip";
        serve(petId, actionId, versionId, descriptorFor(petId, actionId, versionId, archive, url), archive.file);
        return url;
    }

    int descriptorRequests() const {
        std::lock_guard guard(lock_);
        return descriptorRequests_;
    }
    std::vector<DownloadCall> downloads() const {
        std::lock_guard guard(lock_);
        return downloads_;
    }
    int maxConcurrentDownloads() const {
        std::lock_guard guard(lock_);
        return maxConcurrentDownloads_;
    }

    async::Task<JSONValue> getActionVersionArtifact(std::string petId, std::string actionId,
                                                    std::string actionVersionId) override {
        nlohmann::json descriptor;
        {
            std::lock_guard guard(lock_);
            descriptorRequests_ += 1;
            const auto found = descriptors_.find(key(petId, actionId, actionVersionId));
            if (found == descriptors_.end()) throw DesktopBridgeFailure("not_found", "No such artifact");
            descriptor = found->second;
        }
        co_return *JSONValue::fromAny(descriptor);
    }

    async::Task<std::filesystem::path> downloadFile(std::string reference, std::filesystem::path destinationURL,
                                                    std::optional<std::int64_t> expectedSizeBytes,
                                                    std::string failureCode, std::string failureSubject,
                                                    bool allowRangeRetry, int transientRetryCount) override {
        std::filesystem::path source;
        {
            std::lock_guard guard(lock_);
            downloads_.push_back({reference, destinationURL, expectedSizeBytes, failureCode, failureSubject,
                                  allowRangeRetry, transientRetryCount});
            active_ += 1;
            maxConcurrentDownloads_ = std::max(maxConcurrentDownloads_, active_);
            const auto found = archives_.find(reference);
            if (found != archives_.end()) source = found->second;
        }
        struct Leave {
            FakeArtifactProvider* provider;
            ~Leave() {
                std::lock_guard guard(provider->lock_);
                provider->active_ -= 1;
            }
        } leave{this};
        if (downloadSeconds > 0) co_await async::sleepFor(downloadSeconds);
        if (source.empty()) throw DesktopBridgeFailure(failureCode, failureSubject + " download failed");

        const auto bytes = readBytes(source);
        std::size_t kept = 0;
        if (resumesExistingFiles && std::filesystem::exists(destinationURL)) {
            kept = std::min<std::size_t>(std::filesystem::file_size(destinationURL), bytes.size());
        }
        std::ofstream out(destinationURL, std::ios::binary | (kept > 0 ? std::ios::app : std::ios::trunc));
        out.write(bytes.data() + kept, static_cast<std::streamsize>(bytes.size() - kept));
        if (!out) throw DesktopBridgeFailure(failureCode, failureSubject + " could not be written");
        co_return destinationURL;
    }

private:
    static std::string key(const std::string& petId, const std::string& actionId, const std::string& versionId) {
        return petId + "\n" + actionId + "\n" + versionId;
    }

    mutable std::mutex lock_;
    std::map<std::string, nlohmann::json> descriptors_;
    std::map<std::string, std::filesystem::path> archives_;
    int descriptorRequests_ = 0;
    std::vector<DownloadCall> downloads_;
    int active_ = 0;
    int maxConcurrentDownloads_ = 0;
};

// A service's handle on an executor that the test owns. A pool must never be released by one of its
// own threads (the last task frame to let go of it would join itself), so tests keep their pools on
// the stack, where they are joined last.
inline std::shared_ptr<async::Executor> borrowed(async::Executor& executor) {
    return std::shared_ptr<async::Executor>(std::shared_ptr<void>(), &executor);
}

// The code of the DesktopBridgeFailure the call throws; "" when it throws none.
template <class F>
std::string failureCodeOf(F&& body) {
    try {
        body();
    } catch (const DesktopBridgeFailure& failure) {
        return failure.code;
    }
    return "";
}

}  // namespace plovtern::testing
