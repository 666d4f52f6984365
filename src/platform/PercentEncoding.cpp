/*
 * Escapes text for URLs one byte at a time, so a multi-byte UTF-8 character becomes several
 * escapes: é, bytes C3 A9, gives %C3%A9.
 */
#include "platform/PercentEncoding.hpp"

namespace plovtern {

std::string percentEncode(std::string_view text, std::string_view allowedPunctuation) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        // Unsigned, because a negative char would shift to an index outside the hex table.
        const auto byte = static_cast<unsigned char>(c);
        const bool alphanumeric = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                  (byte >= '0' && byte <= '9');
        if (alphanumeric || (byte < 0x80 && allowedPunctuation.find(c) != std::string_view::npos)) {
            result.push_back(c);
        } else {
            result.push_back('%');
            result.push_back(hex[byte >> 4]);
            result.push_back(hex[byte & 0x0F]);
        }
    }
    return result;
}

}  // namespace plovtern
