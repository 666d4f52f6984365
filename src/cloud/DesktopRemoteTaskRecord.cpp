/*
 * Converts remote task records from and to JSON. Reading runs from fromJSON() to fromFields(),
 * with recordFieldFailure() turning a missing or mistyped field into an exception; writing goes
 * through json(). Both directions must use the same keys, or a written record could not be read
 * back.
 */
#include "cloud/DesktopRemoteTaskRecord.hpp"

#include "platform/JSONFields.hpp"
#include "platform/JSONParsing.hpp"

namespace plovtern {

namespace {

// The words the record has always failed with: the parser tree's own for a missing key or a wrong type.
void recordFieldFailure(const JSONFieldProblem& problem) {
    if (problem.kind == JSONFieldProblem::Kind::missing) {
        throwJSONOutOfRange(403, "key '" + std::string(problem.key) + "' not found");
    }
    // The message names the field outright because "progressPercent" is the only number
    // fromFields() reads. Another numeric field would need its own wording.
    if (problem.expected == JSONFieldType::number) throwJSONTypeError(302, "\"progressPercent\" is not a number");
    const char* expected = problem.expected == JSONFieldType::array ? "array" : "string";
    throwJSONTypeError(302, std::string("type must be ") + expected + ", but is " + jsonTypeName(*problem.value));
}

void putOptional(JSONValue::Object& object, const char* key, const std::optional<std::string>& value) {
    if (value) object.emplace(key, *value);
}

}  // namespace

DesktopRemoteTaskRecord DesktopRemoteTaskRecord::fromJSON(const JSONValue& json) {
    const auto* object = json.object();
    if (!object) throwJSONTypeError(302, "remote task record is not an object");
    return fromFields(JSONFields(*object, recordFieldFailure));
}

DesktopRemoteTaskRecord DesktopRemoteTaskRecord::fromFields(const JSONFields& fields) {
    DesktopRemoteTaskRecord record;
    // Fields are checked in this order, so with several bad ones the first decides the error.
    record.taskId = fields.requiredString("taskId");
    record.kind = fields.requiredString("kind");
    record.status = fields.requiredString("status");
    record.progressPercent = fields.requiredNumber("progressPercent");
    record.petId = fields.optionalString("petId");
    record.actionIds = fields.optionalStrings("actionIds");
    record.createdAt = fields.requiredString("createdAt");
    record.updatedAt = fields.requiredString("updatedAt");
    record.finishedAt = fields.optionalString("finishedAt");
    record.latestError = fields.optionalString("latestError");
    record.lastEventId = fields.optionalString("lastEventId");
    return record;
}

JSONValue DesktopRemoteTaskRecord::json() const {
    JSONValue::Object object{{"taskId", taskId},       {"kind", kind},
                             {"status", status},       {"progressPercent", progressPercent},
                             {"createdAt", createdAt}, {"updatedAt", updatedAt}};
    // Absent optionals are left out instead of being written as null.
    putOptional(object, "petId", petId);
    // An empty list is written as an empty array, which keeps it distinct from an absent one.
    if (actionIds) object.emplace("actionIds", JSONValue::Array(actionIds->begin(), actionIds->end()));
    putOptional(object, "finishedAt", finishedAt);
    putOptional(object, "latestError", latestError);
    putOptional(object, "lastEventId", lastEventId);
    return JSONValue(std::move(object));
}

}  // namespace plovtern
