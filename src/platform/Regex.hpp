#pragma once

#include <string_view>

namespace plovtern {

// Regular expressions with ICU's syntax and semantics (the platform's).
// An invalid pattern matches nothing.

// True when the pattern matches somewhere in the text (unanchored search).
bool regexSearch(std::string_view pattern, std::string_view text);
// True when the pattern matches the whole text.
bool regexMatchesWhole(std::string_view pattern, std::string_view text);

}  // namespace plovtern
