#pragma once

// The JSON document readers' targets share how they turn bytes into a value: as the application reads a file.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "FuzzSupport.hpp"
#include "platform/JSONTextReader.hpp"

namespace plovtern::fuzz {

// None for bytes that are no JSON document or nest deeper than documents may.
inline std::optional<JSONValue> jsonOf(const std::uint8_t* data, std::size_t size) {
    try {
        return readJSONText(bytesOf(data, size));
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace plovtern::fuzz
