#pragma once

#include <string>
#include <string_view>

namespace plovtern {

// ASCII punctuation a URL path may hold unescaped (letters and digits always may).
inline constexpr std::string_view urlPathAllowedPunctuation = "!$&'()*+,-./:;=@_~";

// Percent-encodes every byte of the UTF-8 text that is not an ASCII letter,
// digit or one of `allowedPunctuation`, as %XX with upper-case hex digits.
std::string percentEncode(std::string_view text, std::string_view allowedPunctuation);

}  // namespace plovtern
