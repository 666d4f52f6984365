#pragma once

// The local mirror of one cloud generation task, as the local sync store keeps it.

#include <optional>
#include <string>
#include <vector>

#include "platform/JSONValue.hpp"

namespace plovtern {

class JSONFields;

struct DesktopRemoteTaskRecord {
    std::string taskId{};
    std::string kind{};
    std::string status{};
    double progressPercent = 0;
    std::optional<std::string> petId{};
    std::optional<std::vector<std::string>> actionIds{};
    std::string createdAt{};
    std::string updatedAt{};
    std::optional<std::string> finishedAt{};
    std::optional<std::string> latestError{};
    std::optional<std::string> lastEventId{};

    // JSON under the field names: optional members are left out when absent, and read null as absent; unknown
    // keys are ignored; a missing required member or a wrong type throws the parser's out_of_range or type_error.
    static DesktopRemoteTaskRecord fromJSON(const JSONValue& json);
    // The members read from an object whose readers fail in the words of the file that holds it.
    static DesktopRemoteTaskRecord fromFields(const JSONFields& fields);
    JSONValue json() const;

    bool operator==(const DesktopRemoteTaskRecord&) const = default;
};

}  // namespace plovtern
