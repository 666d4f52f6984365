#pragma once

// Answers the preview scheme on the control panel's web view: takes the token out of the URL, asks the
// registry which file it stands for, reads the file off the main thread and answers with the whole file and
// headers that let the web view keep it for a year. Only files strictly inside the allowed roots are served.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/async/Executor.hpp"
#include "platform/desktop/WebView.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

class LocalPreviewRegistry;

inline constexpr const char* urlErrorDomain = "NSURLErrorDomain";
inline constexpr std::int64_t urlErrorFileDoesNotExist = -1100;
inline constexpr std::int64_t urlErrorCannotOpenFile = -3001;

class LocalPreviewService final : public std::enable_shared_from_this<LocalPreviewService> {
public:
    static constexpr const char* cacheControl = "private, max-age=31536000, immutable";

    // `mainExecutor` runs every answer; `fileReadExecutor` the reads (without one, a shared pool two wide).
    // `allowedRoots`: the folders whose files may be served (the local pet cache, the director cache, the
    // remote preview cache, where picked reference images are kept).
    static std::shared_ptr<LocalPreviewService> make(std::shared_ptr<LocalPreviewRegistry> registry,
                                                     DesktopPolicyProvider policyProvider,
                                                     std::shared_ptr<async::Executor> mainExecutor,
                                                     std::vector<std::filesystem::path> allowedRoots,
                                                     std::shared_ptr<async::Executor> fileReadExecutor = nullptr);

    // Registers the service for the policy's preview scheme; the web view holds it weakly.
    void install(WebView& webView);

    // The scheme handler's start and stop. Both on the main thread. A stopped request gets no callback.
    void start(std::shared_ptr<WebURLSchemeTask> task);
    void stop(const WebURLSchemeTask& task);

    // The token a preview URL carries.
    static std::optional<std::string> previewToken(const std::string& url);

    struct Private;
    LocalPreviewService(Private, std::shared_ptr<LocalPreviewRegistry> registry, DesktopPolicyProvider policyProvider,
                        std::shared_ptr<async::Executor> mainExecutor, std::vector<std::filesystem::path> allowedRoots,
                        std::shared_ptr<async::Executor> fileReadExecutor);

private:
    void serveFile(std::shared_ptr<WebURLSchemeTask> task, std::filesystem::path fileURL, std::string token,
                   std::string mimeType);
    // The file's bytes when it lies strictly inside an allowed root (links resolved and none followed on
    // the way); otherwise the error code to fail with.
    struct FileRead {
        std::optional<std::string> bytes;
        std::int64_t errorCode = 0;
    };
    FileRead readServableFile(const std::filesystem::path& fileURL) const;
    bool isActive(const void* id) const;
    bool deactivate(const void* id);

    std::shared_ptr<LocalPreviewRegistry> registry_;
    DesktopPolicyProvider policyProvider_;
    std::shared_ptr<async::Executor> mainExecutor_;
    std::vector<std::filesystem::path> allowedRoots_;  // resolved
    std::shared_ptr<async::Executor> fileReadExecutor_;
    mutable std::mutex lock_;
    std::set<const void*> activeIds_;
};

}  // namespace plovtern
