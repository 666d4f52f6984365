/*
 * Refuses JSON text nested too deep before nlohmann::json builds a tree from it, and throws or
 * recognizes that library's own exceptions. parseJSON scans the brackets first and only then
 * parses, so a caller sees the library's exception types on either path. No state is kept between
 * calls.
 */
#include "platform/JSONParsing.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace plovtern {

void checkJSONNestingDepth(std::string_view text, std::size_t maxDepth) {
    // Brackets outside strings are the only nesting; whether they balance is the parser's business.
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char character = text[index];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (character == '\\') {
                escaped = true;
            } else if (character == '"') {
                inString = false;
            }
            continue;
        }
        switch (character) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                // With a limit of 2, [[1]] reaches depth 2 and passes, while [[[ throws at its
                // third bracket with byte position 3, since the parser's positions count from 1.
                if (++depth > maxDepth) {
                    throw nlohmann::json::parse_error::create(
                        101, index + 1,
                        "syntax error while parsing value - nesting deeper than " + std::to_string(maxDepth) +
                            " levels",
                        nullptr);
                }
                break;
            case ']':
            case '}':
                // Stopping at zero keeps stray closing brackets from wrapping the unsigned counter
                // around, so they are left for the parser to report.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
}

void throwJSONTypeError(int id, const std::string& message) {
    throw nlohmann::json::type_error::create(id, message, nullptr);
}

void throwJSONOutOfRange(int id, const std::string& message) {
    throw nlohmann::json::out_of_range::create(id, message, nullptr);
}

void throwJSONParseError(int id, std::size_t byte, const std::string& message) {
    throw nlohmann::json::parse_error::create(id, byte, message, nullptr);
}

bool isJSONError(const std::exception& error) {
    // This base class covers all three exception types thrown above.
    return dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr;
}

nlohmann::json parseJSON(std::string_view text, std::size_t maxDepth) {
    checkJSONNestingDepth(text, maxDepth);
    return nlohmann::json::parse(text.begin(), text.end());
}

}  // namespace plovtern
