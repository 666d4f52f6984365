// Any bytes as the behavior core's reply, read by the runtime host's one-pass reader. It must read what the
// application's JSON reader reads, to the same value, and fail where that reader fails, with its words. A value
// read back must be written by the host's own writer exactly as the parser tree's writer writes it, or be
// refused by both.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "FuzzSupport.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/JSONValue.hpp"

namespace {

struct Outcome {
    std::optional<plovtern::JSONValue> value;
    std::string error;
};

Outcome treeRead(std::string_view text) {
    try {
        return {plovtern::JSONValue::fromAny(plovtern::parseJSON(text)), {}};
    } catch (const nlohmann::json::exception& error) {
        return {std::nullopt, error.what()};
    }
}

Outcome hostRead(std::string_view text) {
    try {
        return {plovtern::readJSONText(text), {}};
    } catch (const nlohmann::json::exception& error) {
        return {std::nullopt, error.what()};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    const std::string_view text = fuzz::bytesOf(data, size);
    const Outcome expected = treeRead(text);
    const Outcome actual = hostRead(text);
    if (expected.error != actual.error || expected.value != actual.value) fuzz::contractBroken();
    if (!actual.value) return 0;

    std::optional<std::string> written;
    try {
        written = jsontext::text(*actual.value);
    } catch (const JSONTextUnwritable&) {
    }
    std::optional<std::string> treeWritten;
    try {
        treeWritten = actual.value->foundationValue().dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::type_error&) {
    }
    if (written != treeWritten) fuzz::contractBroken();
    return 0;
}
