// The start-up decisions of the application delegate that touch nothing but their arguments: which API base
// URL the cloud client talks to, whether the built-in pets must be made active again, and where release
// packages and the local cache live.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "app/StartupSupport.hpp"
#include "localcache/ActionVersionCachePaths.hpp"
#include "policy/DownloadAddress.hpp"

namespace plovtern {

namespace {

constexpr std::string_view desktopAPIBaseURLVariable = "YARRIN_DESKTOP_API_BASE_URL";
constexpr std::string_view desktopAPIBaseURLInfoKey = "PlovternDesktopAPIBaseURL";

// The two parts of a base URL the checks look at, both lower-cased; the host without brackets and with
// percent escapes decoded, as the cloud client's resolver would see it.
struct BaseURLParts {
    std::string scheme;
    std::string host;
};

std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Text that may appear in a URL at all: anything else (spaces, controls, non-ASCII) makes it no URL.
bool isURLCharacter(char c) {
    return isUnreserved(c) || isSubDelimiter(c) || std::string_view(":/?#[]@%").find(c) != std::string_view::npos;
}

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Decodes %XX escapes; none when an escape is cut short or not hexadecimal.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
        result += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    return result;
}

// scheme "://" [user-info "@"] host [":" port] [path, query, fragment]. None for text that is no absolute URL;
// a URL without an authority ("https:path") parses with an empty host.
std::optional<BaseURLParts> parseBaseURL(std::string_view text) {
    if (!std::all_of(text.begin(), text.end(), isURLCharacter)) return std::nullopt;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    const auto scheme = text.substr(0, colon);
    const bool schemeIsValid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
    if (!schemeIsValid) return std::nullopt;
    BaseURLParts parts{.scheme = asciiLowercased(scheme), .host = {}};

    auto rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return parts;
    rest.remove_prefix(2);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // The host follows the last '@': "https://localhost@example.com" talks to example.com.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const bool literalIsValid =
            std::all_of(host.begin(), host.end(), [](char c) { return isHexDigit(c) || c == ':' || c == '.'; });
        if (!literalIsValid) return std::nullopt;
        const auto after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return std::nullopt;
        port = after.empty() ? after : after.substr(1);
    } else {
        const auto portColon = authority.rfind(':');
        host = authority.substr(0, portColon);
        port = portColon == std::string_view::npos ? std::string_view() : authority.substr(portColon + 1);
        const bool nameIsValid = std::all_of(host.begin(), host.end(),
                                             [](char c) { return isUnreserved(c) || isSubDelimiter(c) || c == '%'; });
        if (!nameIsValid) return std::nullopt;
    }
    if (!std::all_of(port.begin(), port.end(), isDigit)) return std::nullopt;
    const auto decodedHost = percentDecoded(host);
    if (!decodedHost) return std::nullopt;
    parts.host = asciiLowercased(*decodedHost);
    return parts;
}

// The base URL override, when it is an absolute URL that names a host; it is taken as written, untrimmed.
std::optional<std::pair<std::string, BaseURLParts>> baseURLOverride(const Environment& environment) {
    auto text = environment.value(desktopAPIBaseURLVariable);
    if (!text) return std::nullopt;
    auto parts = parseBaseURL(*text);
    if (!parts || parts->host.empty()) return std::nullopt;
    return std::pair{std::move(*text), std::move(*parts)};
}

}  // namespace

bool isProductionDesktopAPIBaseURL(std::string_view url) {
    // A URL without a host is no endpoint at all, so it never counts as production.
    const auto parts = parseBaseURL(url);
    return parts && parts->scheme == "https" && !parts->host.empty() && !isLoopbackHost(parts->host);
}

std::string desktopAPIBaseURL(DesktopAPIBackendMode apiMode, const Environment& environment,
                              const std::optional<Bundle>& mainBundle) {
    const auto override = baseURLOverride(environment);
    if (apiMode == DesktopAPIBackendMode::serverApiLocal) {
        if (!override) return localDevelopmentBaseURL;
        // Whatever the scope, a stray variable must not send tokens or data in clear text off this machine.
        const auto& [text, parts] = *override;
        const bool acceptable = parts.scheme == "https" || (parts.scheme == "http" && isLoopbackHost(parts.host));
        return acceptable ? text : localDevelopmentBaseURL;
    }
    if (override && isProductionDesktopAPIBaseURL(override->first)) return override->first;
    if (mainBundle) {
        if (auto info = mainBundle->infoString(desktopAPIBaseURLInfoKey);
            info && isProductionDesktopAPIBaseURL(*info)) {
            return *info;
        }
    }
    return productionBaseURL;
}

bool shouldRestoreBundledOfficialPetActivation(const std::optional<std::vector<std::string>>& activePetIds,
                                               const std::optional<std::string>& selectedPetId) {
    if (!activePetIds) return true;
    if (std::find(activePetIds->begin(), activePetIds->end(), officialPetMarkerId) != activePetIds->end()) return true;
    if (!selectedPetId) return false;
    return *selectedPetId == officialPetMarkerId;
}

std::optional<std::filesystem::path> releaseUpdatesDirectory(
    const std::optional<std::filesystem::path>& applicationSupportDirectory, DesktopPersistenceScope scope) {
    if (!applicationSupportDirectory) return std::nullopt;
    // A fixed folder name, not the policy's cache folder: release packages outlive any policy change.
    return *applicationSupportDirectory / "Plovtern" / std::string(folderName(scope)) / "ReleaseUpdates";
}

std::optional<std::filesystem::path> scopedCacheRoot(const std::filesystem::path& applicationSupportDirectory,
                                                     const DesktopPolicyProvider& policyProvider,
                                                     DesktopPersistenceScope scope) {
    if (applicationSupportDirectory.empty()) return std::nullopt;
    const auto& cache = policyProvider.policy.cache;
    auto combined = appendingPathComponent(applicationSupportDirectory, cache.applicationSupportDirectoryName);
    combined = appendingPathComponent(combined, cache.desktopCacheDirectoryName);
    // The scope folder goes in front of the last component, as every other local cache reader places it;
    // a trailing separator names no component of its own.
    while (!combined.has_filename() && combined.has_relative_path()) combined = combined.parent_path();
    return combined.parent_path() / std::string(folderName(scope)) / combined.filename();
}

}  // namespace plovtern
