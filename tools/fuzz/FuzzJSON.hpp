#pragma once

// The JSON document readers' targets share how they turn bytes into a value: as the application reads a file.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "FuzzSupport.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/JSONValue.hpp"

namespace plovtern::fuzz {

// None for bytes that are no JSON document, or one without a JSONValue counterpart.
inline std::optional<JSONValue> jsonOf(const std::uint8_t* data, std::size_t size) {
    try {
        return JSONValue::fromAny(parseJSON(bytesOf(data, size)));
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace plovtern::fuzz
