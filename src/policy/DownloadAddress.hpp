#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plovtern {

// Whether a download may be fetched from this absolute address: https anywhere, plain http only to this
// machine (127.0.0.0/8, [::1], localhost; tests and the local server mode). Addresses without a scheme or a
// host are refused.
bool isPermittedDownloadAddress(std::string_view url);

// The lower-cased scheme of an absolute address (text before the first ":", RFC 3986 scheme characters), or
// nothing.
std::optional<std::string> urlScheme(std::string_view text);

}  // namespace plovtern
