#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plovtern {

// Standard alphabet with "=" padding (RFC 4648 section 4), the form Foundation's
// base64EncodedString() gives and property lists store.
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Strict: padded input only, no whitespace, no stray characters, zero unused bits.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace plovtern
