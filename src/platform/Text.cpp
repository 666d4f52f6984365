/*
 * Text helpers that work on UTF-8 held in byte strings, with ICU supplying decoding, character
 * categories and case mapping. Trimming and path mapping step through the bytes and copy slices of
 * the input, while lower-casing and repair go through a UTF-16 UnicodeString and back. Validation
 * walks the text with utf8SequenceLength and needs no ICU, so replacingInvalidUTF8 uses it to skip
 * the round trip for well-formed input. The functions share no state.
 */
#include "platform/Text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace plovtern {

namespace {

// Tab, line feed and next line are tested by value because Unicode files them under control
// characters, not under the separators checked below.
bool isWhitespaceOrNewline(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        // Decoding moves a copy, so start stays on the first byte of the character that ends the
        // trim. Ill-formed bytes make c negative; they stop the trim and are kept.
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        start = next;
    }
    int32_t end = length;
    // For a text of blanks only, start already equals length, so this loop does not run and the
    // result is empty.
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string replacingInvalidUTF8(std::string_view text) {
    if (isValidUTF8(text)) return std::string(text);
    std::string result;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toUTF8String(result);
    return result;
}

std::string lowercased(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

bool isValidUTF8(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        if (static_cast<unsigned char>(text[index]) < 0x80) {
            ++index;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, index);
        if (length == 0) return false;
        index += length;
    }
    return true;
}

std::size_t utf8SequenceLength(std::string_view text, std::size_t index) {
    const auto byteAt = [&](std::size_t offset) -> unsigned {
        // 0x100 lies outside every range tested below, so a sequence cut short by the end of the
        // text fails like one with a wrong byte.
        return index + offset < text.size() ? static_cast<unsigned char>(text[index + offset]) : 0x100u;
    };
    const auto continuation = [](unsigned byte) { return byte >= 0x80 && byte <= 0xBF; };
    // The bounds of the second byte exclude overlong forms, surrogates and values past U+10FFFF.
    const unsigned lead = byteAt(0);
    // C0 and C1 could only begin overlong forms, so they match no branch and give 0. E2 82 AC
    // gives 3, while ED A0 80, a surrogate, gives 0.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(byteAt(1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned high = lead == 0xED ? 0x9F : 0xBF;
        const unsigned second = byteAt(1);
        return second >= low && second <= high && continuation(byteAt(2)) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
        const unsigned second = byteAt(1);
        return second >= low && second <= high && continuation(byteAt(2)) && continuation(byteAt(3)) ? 4 : 0;
    }
    return 0;
}

std::string safePathComponent(std::string_view text) {
    std::string mapped;
    mapped.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        const auto start = offset;
        UChar32 scalar = 0;
        U8_NEXT(bytes, offset, length, scalar);
        const bool kept = scalar == '.' || scalar == '_' || scalar == '-' ||
                          (scalar >= 0 && (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0);
        if (kept) {
            mapped.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
        } else {
            mapped += '_';
        }
    }
    return mapped.empty() ? "_" : mapped;
}

}  // namespace plovtern
