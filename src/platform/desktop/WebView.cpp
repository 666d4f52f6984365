/*
 * Derives an origin by cutting the URL's text; a port is kept as written, so an explicit default
 * port makes a different origin.
 */
#include "platform/desktop/WebView.hpp"

#include <cctype>

namespace plovtern {

std::string webOriginOf(const std::string& url) {
    const auto separator = url.find("://");
    if (separator == std::string::npos || separator == 0) return {};
    const auto hostStart = separator + 3;
    const auto hostEnd = url.find_first_of("/?#", hostStart);
    const std::string authority = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    if (authority.empty() || authority.find('@') != std::string::npos) return {};
    std::string origin = url.substr(0, separator);
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // unsigned char.
    for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string host = authority;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin + "://" + host;
}

}  // namespace plovtern
