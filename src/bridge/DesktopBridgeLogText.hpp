#pragma once

// Text the page controls (request ids, method names, console messages) on its way into a log line: control
// characters are written as escapes, so one message can never pass for two entries or rewrite the terminal.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace plovtern::bridgelog {

// The longest page message a diagnostic line carries, in bytes of the original text.
inline constexpr std::size_t diagnosticMessageLimit = 2000;

// \n, \r and \t as backslash escapes; the other C0 controls, DEL and the C1 controls as \u00XX.
inline std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto hex = [&out](unsigned code) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", code);
        out += buffer;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            hex(byte);
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F in UTF-8 (NEL among them, which some readers take for a line break).
            hex(static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

// At most `limit` bytes of the text, cut before a UTF-8 continuation byte, then "…"; shorter text unchanged.
inline std::string capped(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace plovtern::bridgelog
