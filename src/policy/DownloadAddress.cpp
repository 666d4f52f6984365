/*
 * Decides from the text of an address alone, without resolving names, whether a download may go
 * there. isPermittedDownloadAddress takes the scheme and the host apart separately and needs both;
 * https then passes for any host, while http goes on to the loopback and scope checks. Scheme and
 * host come back lower-cased, so the comparisons that follow are exact. The functions share no
 * state and can be called in any order.
 */
#include "policy/DownloadAddress.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace plovtern {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return result;
}

// Four decimal numbers of at most three digits without leading zeros, the first 127, none above 255.
bool isLoopbackIPv4(std::string_view host) {
    int octets = 0;
    std::size_t start = 0;
    // With `<=`, an empty last part is still examined: "127.0.0.1." has size 10, its last dot
    // leaves start at 10, and the empty part is refused. An empty host fails the same way.
    while (start <= host.size()) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const std::string_view part = host.substr(start, dot - start);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) return false;
        if (part.size() > 1 && part.front() == '0') return false;
        // The checks above leave one to three digits, so stoi can neither throw nor overflow.
        const int value = std::stoi(std::string(part));
        if (value > 255 || (octets == 0 && value != 127)) return false;
        ++octets;
        start = dot + 1;
    }
    return octets == 4;
}

// The host of "scheme://[userinfo@]host[:port]/...", lower-cased; nothing when there is no authority.
std::optional<std::string> hostOf(std::string_view url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const std::size_t authorityStart = schemeEnd + 3;
    // A query or fragment can follow the host directly, so "/", "?" and "#" each end the
    // authority; an "@" after them is not taken for userinfo.
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay part of the host, which is why isLoopbackHost also compares with
        // "[::1]".
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        const std::size_t colon = std::min(authority.find(':'), authority.size());
        host = authority.substr(0, colon);
        rest = authority.substr(colon);
    }
    // Only a port may follow the host, so "[::1]x" is refused. A bare ":" passes, because all_of
    // holds for an empty range.
    if (!rest.empty() && (rest.front() != ':' || !std::all_of(rest.begin() + 1, rest.end(), isDigit)))
        return std::nullopt;
    if (host.empty()) return std::nullopt;
    return asciiLowercased(host);
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    const std::string name = asciiLowercased(host);
    return name == "localhost" || name == "::1" || name == "[::1]" || isLoopbackIPv4(name);
}

bool allowsPlainHTTP(std::string_view host, DesktopPersistenceScope scope) {
    return scope == DesktopPersistenceScope::development && isLoopbackHost(host);
}

std::optional<std::string> urlScheme(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    return asciiLowercased(text.substr(0, colon));
}

bool isPermittedDownloadAddress(std::string_view url, DesktopPersistenceScope scope) {
    const auto scheme = urlScheme(url);
    const auto host = hostOf(url);
    if (!scheme || !host) return false;
    return *scheme == "https" || (*scheme == "http" && allowsPlainHTTP(*host, scope));
}

}  // namespace plovtern
