#pragma once

#include <cstddef>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace plovtern {

// The deepest nesting of arrays and objects the application reads, as in the behavior core. Deeper
// documents are refused: the code that walks a parsed tree (JSONValue, the writer, the property
// list and defaults converters) recurses once per level.
inline constexpr std::size_t maximumJSONNestingDepth = 128;

// nlohmann::json::parse for every JSON file the application reads. A document nested deeper than
// maxDepth is refused before any tree is built, with the nlohmann::json::parse_error malformed text
// gets, so each reader fails on it exactly as on a malformed file.
nlohmann::json parseJSON(std::string_view text, std::size_t maxDepth = maximumJSONNestingDepth);

// Throws that parse_error when text nests deeper than maxDepth; says nothing about the rest of it.
void checkJSONNestingDepth(std::string_view text, std::size_t maxDepth = maximumJSONNestingDepth);

// The parser's own type_error and out_of_range, for readers that check a parsed document's shape and fail as
// the parser's tree fails when asked for a missing key or the wrong type: what() is
// "[json.exception.type_error.<id>] <message>".
[[noreturn]] void throwJSONTypeError(int id, const std::string& message);
[[noreturn]] void throwJSONOutOfRange(int id, const std::string& message);
// The parser's parse_error at a byte position, for a reader that refuses a document the parser took.
[[noreturn]] void throwJSONParseError(int id, std::size_t byte, const std::string& message);

// Whether error is one of the parser's errors: malformed text, or a document of the wrong shape as above.
bool isJSONError(const std::exception& error);

}  // namespace plovtern
