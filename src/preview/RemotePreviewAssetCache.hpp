#pragma once

// Cloud replies name images by URLs whose signing parameters change every time one is issued. The cache keeps
// such images on disk under a name derived from the URL without those parameters, so the page can show them
// through the local preview scheme (and offline). A lookup answers at once: the preview URL when the file is
// there, else nothing, after starting a background download for a later reply.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "preview/LocalPreviewRegistry.hpp"
#include "platform/HTTPTransport.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/SerialExecutor.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// Admits a fixed number of downloads at a time; the others wait in arrival order. A released permit passes
// straight to the first waiter.
class RemotePreviewDownloadLimiter {
public:
    explicit RemotePreviewDownloadLimiter(int permits) : availablePermits_(permits) {}

    // Runs `admitted` now when a permit is free, else when one is released to it.
    void acquire(std::function<void()> admitted);
    void release();

private:
    std::mutex mutex_;
    int availablePermits_;
    std::deque<std::function<void()>> waiters_;
};

class RemotePreviewAssetCache : public std::enable_shared_from_this<RemotePreviewAssetCache> {
public:
    static constexpr const char* directoryName = "remote-images";
    static constexpr const char* tokenPrefix = "remote-";
    static constexpr const char* temporaryExtension = "download";
    static constexpr int concurrentDownloads = 3;
    static constexpr double downloadTimeoutSeconds = 30;
    static constexpr std::int64_t defaultMaximumBodyBytes = 20'971'520;
    static constexpr std::int64_t defaultDirectorySizeLimitBytes = 536'870'912;
    static constexpr double defaultMaintenanceDelaySeconds = 0.25;
    static constexpr double touchIntervalSeconds = 60;

    struct Configuration {
        // The local pet cache root; the images live in its "remote-images" folder.
        std::filesystem::path localPetCacheRoot;
        DesktopPolicyProvider policyProvider;
        std::shared_ptr<HTTPDownloading> session;
        // Downloads and maintenance run here (a thread pool in the application).
        std::shared_ptr<async::Executor> utilityExecutor;
        // Plain http is refused unless this is set, and then only towards the loopback host (tests, the local
        // server mode).
        bool allowsLoopbackHTTP = false;
        std::int64_t maximumBodyBytes = defaultMaximumBodyBytes;
        std::int64_t directorySizeLimitBytes = defaultDirectorySizeLimitBytes;
        double maintenanceDelaySeconds = defaultMaintenanceDelaySeconds;
    };

    static std::shared_ptr<RemotePreviewAssetCache> make(Configuration configuration);

    RemotePreviewAssetCache(const RemotePreviewAssetCache&) = delete;
    RemotePreviewAssetCache& operator=(const RemotePreviewAssetCache&) = delete;

    // The preview URL of the image when it is cached (registering it), else nothing; a miss starts one
    // download per image unless one is already under way.
    std::optional<std::string> localURL(const std::string& imageURL,
                                        const std::shared_ptr<LocalPreviewRegistry>& registry);

    const std::filesystem::path& rootDirectory() const { return rootDirectory_; }

    // The URL without its fragment and its signing parameters, the remaining query items sorted; nothing when
    // the text is not an absolute URL.
    static std::optional<std::string> canonicalURLString(std::string_view url);
    // "remote-" and the SHA-256 of the canonical URL in lower-case hexadecimal.
    static std::string token(std::string_view canonicalURL);
    // The MIME type the first bytes of a body announce (PNG, JPEG, WebP, GIF); nothing for anything else.
    static std::optional<std::string> sniffedImageMimeType(std::string_view firstBytes);

    // Removes the least recently modified files until the folder is within its limit.
    void enforceLRULimit();

private:
    explicit RemotePreviewAssetCache(Configuration configuration);

    bool isCacheableRemoteImage(std::string_view url) const;
    void touchIfNeeded(const std::filesystem::path& file);
    void scheduleDownload(std::string remoteURL, std::string canonicalURL, std::filesystem::path file,
                          std::string token, std::shared_ptr<LocalPreviewRegistry> registry);
    static async::Task<void> runDownload(std::shared_ptr<RemotePreviewAssetCache> self, std::string remoteURL, std::string canonicalURL, std::filesystem::path file,
                                  std::string token, std::shared_ptr<LocalPreviewRegistry> registry);
    async::Task<RemotePreviewAssetRecord> download(std::string remoteURL, std::filesystem::path file,
                                                   std::string token);
    void scheduleLRUMaintenance();
    void runLRUMaintenance();

    Configuration configuration_;
    std::filesystem::path rootDirectory_;
    async::SerialExecutor maintenanceQueue_;
    RemotePreviewDownloadLimiter downloadLimiter_{concurrentDownloads};

    // Guards the fields below; nothing slow happens under it.
    std::mutex mutex_;
    std::set<std::string> inFlightCanonicalURLs_;
    std::map<std::string, double> lastTouchUptimeByPath_;
    bool isLRUMaintenanceScheduled_ = false;
    bool isLRUMaintenanceDirty_ = false;
};

}  // namespace plovtern
