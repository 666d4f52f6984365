/*
 * Cuts an id out of a request path by peeling off what is known around it: query and fragment
 * first, then prefix and tail, and the rest is percent-decoded. A step that does not fit yields
 * nullopt instead of throwing, so callers get a whole decoded id or nothing.
 */
#include "cloud/DesktopAPIPathIds.hpp"

#include <cstddef>

#include "platform/Text.hpp"

namespace plovtern {

namespace {

// Returns 0 to 15, or -1 for anything else, which the decoder takes as a broken escape.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// With neither mark present the search gives npos, and substr then keeps the whole path.
std::string_view desktopAPIPathWithoutQuery(std::string_view path) { return path.substr(0, path.find_first_of("?#")); }

std::optional<std::string> percentDecodedPathSegment(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '%') {
            decoded.push_back(text[index]);
            continue;
        }
        // Keeps both digit reads in range: in "a%4" the escape starts at 1 and only 3 - 1 = 2
        // characters remain.
        if (text.size() - index < 3) return std::nullopt;
        const int high = hexDigitValue(text[index + 1]);
        const int low = hexDigitValue(text[index + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, a slash.
        decoded.push_back(static_cast<char>(high * 16 + low));
        index += 2;
    }
    // Escapes that spell no UTF-8 text make no id either (the id ends up in JSON text).
    if (!isValidUTF8(decoded)) return std::nullopt;
    return decoded;
}

std::optional<std::string> desktopAPIPathId(std::string_view path, std::string_view prefix, std::string_view tail) {
    const std::string_view bare = desktopAPIPathWithoutQuery(path);
    if (!bare.starts_with(prefix) || !bare.ends_with(tail)) return std::nullopt;
    // Nothing between the prefix and the tail, or the two overlap: no id.
    if (bare.size() <= prefix.size() + tail.size()) return std::nullopt;
    const std::string_view id = bare.substr(prefix.size(), bare.size() - prefix.size() - tail.size());
    if (id.find('/') != std::string_view::npos) return std::nullopt;
    auto decoded = percentDecodedPathSegment(id);
    // An escaped slash passes the check above and shows only now.
    if (decoded && decoded->find('/') != std::string::npos) return std::nullopt;
    return decoded;
}

std::optional<std::string> desktopAPIPathPetId(std::string_view path, std::string_view suffix) {
    if (suffix.empty()) return desktopAPIPathId(path, desktopAPIPetsPathPrefix, "");
    return desktopAPIPathId(path, desktopAPIPetsPathPrefix, "/" + std::string(suffix));
}

}  // namespace plovtern
