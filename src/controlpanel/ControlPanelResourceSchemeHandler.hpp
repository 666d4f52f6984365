#pragma once

// Serves the control panel's web application from disk under its own URL scheme, so the page never gets the
// file system's reach: yarrin-control://app/<path> maps to a file strictly inside one root directory, and
// everything else (another host, dot segments, a link that leaves the root, a directory) is answered as a
// missing file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controlpanel/ControlPanelSource.hpp"
#include "platform/desktop/WebView.hpp"

namespace plovtern {

class ControlPanelResourceSchemeHandler {
public:
    static constexpr std::string_view scheme = "yarrin-control";
    static constexpr std::string_view host = "app";
    static constexpr std::string_view fallbackContentType = "application/octet-stream";
    // The one error every refused or failed request ends with, so the page cannot tell a refused path from a
    // missing file.
    static constexpr std::string_view errorDomain = "NSURLErrorDomain";
    static constexpr std::int64_t fileDoesNotExistErrorCode = -1100;

    // The root is made absolute and standardized and its symbolic links are resolved, once; a missing root
    // only shows as failed requests.
    explicit ControlPanelResourceSchemeHandler(const std::filesystem::path& root);

    const std::filesystem::path& rootURL() const { return root_; }
    const std::string& rootPathPrefix() const { return rootPathPrefix_; }

    // The web URL a file strictly inside the root is served under; none for anything else, the root included.
    std::optional<std::string> webURL(const std::filesystem::path& file) const;
    // The same for a "file" URL.
    std::optional<std::string> webURLForFileURL(std::string_view fileURL) const;
    // The resolved file a web URL names, or none when the URL is refused. Query and fragment play no part.
    std::optional<std::filesystem::path> fileURL(std::string_view webURL) const;

    // For a file-based source whose page lies inside its read-access directory: a handler for that directory,
    // registered on the web view for the scheme. Otherwise none, and nothing is registered.
    static std::shared_ptr<ControlPanelResourceSchemeHandler> install(const ControlPanelSource& source,
                                                                      WebView& webView);

    // Answers one request completely: 200 with the whole file, or the file-does-not-exist error.
    void handleRequest(const std::shared_ptr<WebURLSchemeTask>& task) const;

    // The content type served for a file name, by its extension.
    static std::string contentType(const std::filesystem::path& file);

private:
    std::optional<std::string> relativePath(const std::filesystem::path& file) const;

    std::filesystem::path root_;
    std::string rootPathPrefix_;
};

}  // namespace plovtern
