#pragma once

// Ids read back out of desktop API request paths, one way for the cloud client and the control panel bridge:
// the query and fragment are cut off first, the id is one path segment before and after percent-decoding, and
// it decodes to UTF-8 text.

#include <optional>
#include <string>
#include <string_view>

namespace plovtern {

inline constexpr std::string_view desktopAPIPetsPathPrefix = "/api/v1/desktop/pets/";

// The path without its query and fragment: everything before the first "?" or "#".
std::string_view desktopAPIPathWithoutQuery(std::string_view path);

// RFC 3986 percent-decoding of one path segment: every "%" must start a two-hex-digit escape and the result
// must be UTF-8. Nothing otherwise. A decoded "/" is kept: use desktopAPIPathId for ids.
std::optional<std::string> percentDecodedPathSegment(std::string_view text);

// The percent-decoded id of "<prefix><id><tail>", read from the path without its query and fragment (see
// desktopAPIPathWithoutQuery). Nothing for any other path, an empty id, an id holding "/" before or after
// decoding (an escaped slash would smuggle a second segment into whatever path the id later becomes part of),
// a malformed escape or an id that is not UTF-8 once decoded.
std::optional<std::string> desktopAPIPathId(std::string_view path, std::string_view prefix, std::string_view tail);

// The pet id of "/api/v1/desktop/pets/<id>/<suffix>", or of "/api/v1/desktop/pets/<id>" for an empty suffix,
// read as desktopAPIPathId reads it.
std::optional<std::string> desktopAPIPathPetId(std::string_view path, std::string_view suffix);

}  // namespace plovtern
