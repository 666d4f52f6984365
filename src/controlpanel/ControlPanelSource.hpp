#pragma once

// Where the control panel's web application is loaded from, decided once at start-up.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Environment.hpp"
#include "policy/DesktopPersistenceScope.hpp"

namespace plovtern {

// The page to open and, for a page on disk, the directory the page may read from. `readAccessURL` is present
// exactly when `url` is a file URL, and then names the directory that holds that file.
struct ControlPanelSource {
    std::string url;  // a network URL, or the file URL of the entry page
    std::optional<std::filesystem::path> readAccessURL;

    bool operator==(const ControlPanelSource&) const = default;

    // The file `url` names; none for a network URL.
    std::optional<std::filesystem::path> filePath() const;

    // A source for the page at an absolute (or current-directory relative) file path.
    static ControlPanelSource file(const std::filesystem::path& page);
};

// The text with its %XX escapes decoded; none for a malformed escape.
std::optional<std::string> percentDecodedURLText(std::string_view text);
// "file://" followed by the percent-encoded absolute path.
std::string fileURLOf(const std::filesystem::path& absolutePath);
// The local path of a "file" URL (host empty or "localhost", percent escapes decoded; query and fragment
// ignored); none for anything else or a malformed escape.
std::optional<std::filesystem::path> filePathOfFileURL(std::string_view url);

namespace ControlPanelSourceResolver {

inline constexpr std::string_view defaultDevelopmentURL = "http://127.0.0.1:22113/";
inline constexpr std::string_view explicitURLVariable = "YARRIN_CONTROL_UI_URL";
inline constexpr std::string_view distDirectoryVariable = "YARRIN_CONTROL_UI_DIST_DIR";
inline constexpr std::string_view bundledDirectoryName = "desktop-control-ui";
inline constexpr std::string_view entryPageName = "index.html";

// In the development scope, the first that yields a page: the explicit address, the built directory, the
// resource copy, the development address. In production only the resource copy counts: an environment
// variable must not be able to point a shipped application at another page (the page is handed the bridge),
// so without the resource copy there is no page at all.
std::optional<ControlPanelSource> resolve(const Environment& environment,
                                          const std::optional<std::filesystem::path>& resourceRoot,
                                          DesktopPersistenceScope scope);

}  // namespace ControlPanelSourceResolver

}  // namespace plovtern
