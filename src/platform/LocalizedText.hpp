#pragma once

#include <string>
#include <string_view>

namespace plovtern {

// Text operations that follow the user's locale, as a file browser sorts names (ICU underneath).

// The file-browser order: locale-aware, case-insensitive, runs of digits compared by their value ("item 9"
// before "Item 10"). Negative, zero or positive like strcmp. Texts the order holds equal (they differ only in
// case, say) compare as zero.
int localizedStandardCompare(std::string_view a, std::string_view b);

// The text with its first character upper-cased by the full Unicode mapping ("ß" becomes "SS"); the rest is
// kept as it is. Malformed UTF-8 comes back unchanged.
std::string capitalizingFirstCharacter(std::string_view text);

}  // namespace plovtern
