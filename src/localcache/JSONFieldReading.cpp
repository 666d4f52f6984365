/*
 * Reads the members of a cache record by handing its object to JSONFields together with fail,
 * which turns a missing key into the parser's out_of_range error and any other problem it is given
 * into a type_error.
 */
#include "localcache/JSONFieldReading.hpp"

#include <string>

#include "platform/JSONParsing.hpp"

namespace plovtern::jsonfield {

namespace {

std::string expectedText(JSONFieldType type) {
    switch (type) {
        case JSONFieldType::string:
            return "string";
        case JSONFieldType::number:
            return "number";
        case JSONFieldType::integer:
            return "a 64-bit integer";
        case JSONFieldType::boolean:
            return "boolean";
        case JSONFieldType::object:
            return "object";
        case JSONFieldType::array:
            return "array";
        case JSONFieldType::stringArray:
            return "array of strings";
        case JSONFieldType::any:
            // Falls out of the switch to the general word below, as a value outside the
            // enumeration would.
            break;
    }
    return "value";
}

void fail(const JSONFieldProblem& problem) {
    const std::string key(problem.key);
    // This call has to leave by exception, since the next line would otherwise report the missing
    // key as a wrong type.
    if (problem.kind == JSONFieldProblem::Kind::missing) throwJSONOutOfRange(403, "key '" + key + "' not found");
    throwJSONTypeError(302, "type of \"" + key + "\" must be " + expectedText(problem.expected));
}

}  // namespace

JSONFields cacheRecordFields(const JSONValue& record, std::string_view firstKey) {
    if (const auto* object = record.object()) return JSONFields(*object, fail);
    throwJSONTypeError(302, "type of \"" + std::string(firstKey) + "\" must be inside an object");
}

}  // namespace plovtern::jsonfield
