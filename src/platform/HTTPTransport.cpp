/*
 * Finds a header by name for requests and responses alike, through one linear search that ignores
 * case and returns a copy of the first match.
 */
#include "platform/HTTPTransport.hpp"

#include <algorithm>
#include <cctype>

namespace plovtern {

namespace {

std::optional<std::string> headerIn(const HTTPHeaders& headers, std::string_view name) {
    const auto sameName = [&](const std::pair<std::string, std::string>& header) {
        // The sizes must match first, since std::equal below reads as many characters of name as
        // the header has.
        return header.first.size() == name.size() &&
               std::equal(header.first.begin(), header.first.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    };
    const auto found = std::find_if(headers.begin(), headers.end(), sameName);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

}  // namespace

std::optional<std::string> HTTPRequest::header(std::string_view name) const { return headerIn(headers, name); }

std::optional<std::string> HTTPResponse::header(std::string_view name) const { return headerIn(headers, name); }

}  // namespace plovtern
