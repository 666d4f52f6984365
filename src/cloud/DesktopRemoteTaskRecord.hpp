#pragma once

// The local mirror of one cloud generation task, as the local sync store keeps it.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace plovtern {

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

    bool operator==(const DesktopRemoteTaskRecord&) const = default;
};

// JSON under the field names: optional members are left out when absent, and read null as absent; unknown keys
// are ignored; a missing required member or a wrong type throws nlohmann's error.
void to_json(nlohmann::json& json, const DesktopRemoteTaskRecord& record);
void from_json(const nlohmann::json& json, DesktopRemoteTaskRecord& record);

}  // namespace plovtern
