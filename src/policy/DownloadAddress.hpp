#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "policy/DesktopPersistenceScope.hpp"

namespace plovtern {

// Whether a host names this machine. One rule for every address check of the application:
// - "localhost" in any case;
// - an IPv4 address of 127.0.0.0/8 written as four decimal numbers of at most three digits, none with a leading
//   zero ("127.0.0.1", "127.1.2.3");
// - the IPv6 loopback written "::1", with or without its brackets.
// Other spellings a resolver might also take for this machine ("127.1", "0x7f.0.0.1", "2130706433",
// "[0:0:0:0:0:0:0:1]", "localhost.") are not loopback here: they are refused rather than guessed at.
bool isLoopbackHost(std::string_view host);

// Whether plain http may carry requests to this host: only to this machine, and only in the development scope
// (a development build, or the local server mode); never in production, where it could carry tokens or data in
// the clear.
bool allowsPlainHTTP(std::string_view host, DesktopPersistenceScope scope);

// Whether a download may be fetched from this absolute address: https anywhere, plain http only where
// allowsPlainHTTP says. Addresses without a scheme or a host are refused.
bool isPermittedDownloadAddress(std::string_view url, DesktopPersistenceScope scope);

// The lower-cased scheme of an absolute address (text before the first ":", RFC 3986 scheme characters), or
// nothing.
std::optional<std::string> urlScheme(std::string_view text);

}  // namespace plovtern
