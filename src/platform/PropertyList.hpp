#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace plovtern {

// Property lists (Info.plist, launch-agent files) as JSON trees.
//
// Reading maps dict to object, array to array, string, boolean, integer (int64, or uint64 above
// its range), real to double, date to ISO 8601 text ("...Z", with milliseconds when the date has
// a fraction) and data to base64 text. Writing maps object to dict (keys sorted), array, string,
// boolean, integer, real, and JSON binary values to data; null cannot be written.
class PropertyList {
public:
    // XML or binary, told apart by the content. Throws std::runtime_error on malformed input.
    static nlohmann::json read(std::string_view bytes);
    // As read(); the error names the file. Failing to read the file throws filesystem_error.
    static nlohmann::json readFile(const std::filesystem::path& path);

    // An XML property list document. Throws std::invalid_argument for null values.
    static std::string toXML(const nlohmann::json& value);
};

}  // namespace plovtern
