#include "cloud/DesktopRemoteTaskRecord.hpp"

#include <nlohmann/json.hpp>

namespace plovtern {

using json = nlohmann::json;

namespace {

template <typename T>
void putOptional(json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

template <typename T>
std::optional<T> optionalMember(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return found->template get<T>();
}

std::string requiredString(const json& object, const char* key) { return object.at(key).get<std::string>(); }

}  // namespace

void to_json(json& object, const DesktopRemoteTaskRecord& record) {
    object = json::object();
    object["taskId"] = record.taskId;
    object["kind"] = record.kind;
    object["status"] = record.status;
    object["progressPercent"] = record.progressPercent;
    putOptional(object, "petId", record.petId);
    putOptional(object, "actionIds", record.actionIds);
    object["createdAt"] = record.createdAt;
    object["updatedAt"] = record.updatedAt;
    putOptional(object, "finishedAt", record.finishedAt);
    putOptional(object, "latestError", record.latestError);
    putOptional(object, "lastEventId", record.lastEventId);
}

void from_json(const json& object, DesktopRemoteTaskRecord& record) {
    if (!object.is_object()) throw json::type_error::create(302, "remote task record is not an object", &object);
    record.taskId = requiredString(object, "taskId");
    record.kind = requiredString(object, "kind");
    record.status = requiredString(object, "status");
    // nlohmann would read a bool as a number.
    const auto& progress = object.at("progressPercent");
    if (!progress.is_number()) throw json::type_error::create(302, "\"progressPercent\" is not a number", &progress);
    record.progressPercent = progress.get<double>();
    record.petId = optionalMember<std::string>(object, "petId");
    record.actionIds = optionalMember<std::vector<std::string>>(object, "actionIds");
    record.createdAt = requiredString(object, "createdAt");
    record.updatedAt = requiredString(object, "updatedAt");
    record.finishedAt = optionalMember<std::string>(object, "finishedAt");
    record.latestError = optionalMember<std::string>(object, "latestError");
    record.lastEventId = optionalMember<std::string>(object, "lastEventId");
}

}  // namespace plovtern
