#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plovtern {

// Unicode-aware text helpers over ICU. Invalid UTF-8 is handled as U+FFFD.

// Drops leading and trailing white space and line breaks (Unicode separators,
// tab, line feed through carriage return, next line).
std::string trimmingWhitespaceAndNewlines(std::string_view text);
// Full Unicode lower-casing, independent of the user's locale.
std::string lowercased(std::string_view text);
// Well-formed UTF-8: no stray or missing continuation bytes, overlong forms, surrogates or
// code points past U+10FFFF.
bool isValidUTF8(std::string_view text);
// The length of the well-formed UTF-8 sequence that starts at text[index] with a byte above 0x7F, or 0 when it
// is not one (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or cut short).
std::size_t utf8SequenceLength(std::string_view text, std::size_t index);
// The text with every ill-formed UTF-8 sequence (its longest valid prefix) replaced by U+FFFD.
std::string replacingInvalidUTF8(std::string_view text);

// The text as one safe path component: letters, marks, digits, ".", "_" and "-" kept, every other character (and
// every byte of malformed UTF-8) one "_"; "_" for an empty text.
std::string safePathComponent(std::string_view text);

}  // namespace plovtern
