#include "cloud/DesktopAPIClient.hpp"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "platform/Text.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters an already percent-encoded path or query may hold as they stand.
bool isURLCharacter(char c, bool query) {
    if (isAlpha(c) || isDigit(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '%':
            return true;
        case '?': return query;
        default: return false;
    }
}

// Percent signs must introduce two hexadecimal digits.
bool isEncoded(std::string_view text, bool query) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isURLCharacter(text[i], query)) return false;
        if (text[i] == '%') {
            if (i + 2 >= text.size()) return false;
            if (!std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::string DesktopAPIEndpoint::url(const std::string& baseURL, const std::string& path) {
    // scheme "://" authority, then whatever path, query or fragment the base carries (all dropped).
    const auto invalidBase = [] { return DesktopBridgeFailure("invalid_api_base_url", "Invalid desktop API base URL"); };
    const std::size_t schemeEnd = baseURL.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0 || !isAlpha(baseURL[0])) throw invalidBase();
    for (std::size_t i = 0; i < schemeEnd; ++i) {
        const char c = baseURL[i];
        if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) throw invalidBase();
    }
    const std::size_t authorityStart = schemeEnd + 3;
    const std::size_t authorityEnd = baseURL.find_first_of("/?#", authorityStart);
    const std::string authority =
        baseURL.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
    for (const char c : authority) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '"' || c == '<' || c == '>') throw invalidBase();
    }

    std::string full = path.empty() || path.front() != '/' ? "/" + path : path;
    const std::size_t question = full.find('?');
    const std::string_view pathPart = std::string_view(full).substr(0, question);
    const std::string_view queryPart =
        question == std::string::npos ? std::string_view() : std::string_view(full).substr(question + 1);
    if (!isEncoded(pathPart, false) || !isEncoded(queryPart, true)) {
        throw DesktopBridgeFailure("invalid_api_url", "Invalid desktop API URL: " + path);
    }
    return baseURL.substr(0, authorityStart) + authority + full;
}

DesktopAPIClient::DesktopAPIClient(std::string baseURL, std::shared_ptr<HTTPTransport> transport,
                                   std::shared_ptr<HTTPEventStreaming> eventStreamTransport,
                                   std::shared_ptr<HTTPDownloading> downloadTransport, double timeout,
                                   DesktopAPIBackendMode backendMode, AccessTokenProvider accessTokenProvider,
                                   AccessTokenInvalidator accessTokenInvalidator,
                                   std::shared_ptr<BundledOfficialPetProvider> bundledOfficialPetProvider,
                                   std::shared_ptr<DesktopOfflineReadProjecting> offlineReadProjection)
    : baseURL_(std::move(baseURL)),
      transport_(std::move(transport)),
      eventStreamTransport_(std::move(eventStreamTransport)),
      downloadTransport_(std::move(downloadTransport)),
      timeout_(timeout),
      backendMode_(backendMode),
      accessTokenProvider_(std::move(accessTokenProvider)),
      accessTokenInvalidator_(std::move(accessTokenInvalidator)),
      bundledOfficialPetProvider_(std::move(bundledOfficialPetProvider)),
      offlineReadProjection_(std::move(offlineReadProjection)) {}

DesktopAPIClient::AccessTokenProvider DesktopAPIClient::environmentAccessTokenProvider(DesktopPersistenceScope scope) {
    return [scope]() -> async::Task<std::optional<std::string>> {
        if (scope != DesktopPersistenceScope::development) co_return std::nullopt;
        // Read on every call, so a token set while the process runs is seen.
        const char* token = std::getenv("YARRIN_DESKTOP_ACCESS_TOKEN");
        if (token == nullptr) co_return std::nullopt;
        co_return trimmingWhitespaceAndNewlines(token);
    };
}

DesktopAPIClient::AccessTokenInvalidator DesktopAPIClient::noAccessTokenInvalidator() {
    return []() -> async::Task<void> { co_return; };
}

}  // namespace plovtern

namespace plovtern {

void DesktopAPIClient::authorizeAPIRequest(HTTPRequest& request, const std::optional<std::string>& accessToken) {
    if (!accessToken || accessToken->empty()) return;
    request.headers.emplace_back("Authorization", "Bearer " + *accessToken);
}

}  // namespace plovtern
