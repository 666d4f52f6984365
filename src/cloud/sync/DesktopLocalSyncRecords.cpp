#include "cloud/sync/DesktopLocalSyncRecords.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace plovtern {

using json = nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& what) { throw DesktopLocalSyncDecodingError(what); }

const json& requiredMember(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) fail(std::string("missing \"") + key + "\"");
    return *found;
}

// Missing or null gives nothing; any other value must have the right type.
const json* optionalMember(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

const json& requireObject(const json& value, const char* what) {
    if (!value.is_object()) fail(std::string(what) + " is not an object");
    return value;
}

std::string asString(const json& value, const char* key) {
    if (!value.is_string()) fail(std::string("\"") + key + "\" is not a string");
    return value.get<std::string>();
}

bool asBool(const json& value, const char* key) {
    if (!value.is_boolean()) fail(std::string("\"") + key + "\" is not a boolean");
    return value.get<bool>();
}

double asDouble(const json& value, const char* key) {
    if (!value.is_number()) fail(std::string("\"") + key + "\" is not a number");
    return value.get<double>();
}

// An integer, or a float that holds one exactly; a fraction is not an integer.
std::int64_t asInteger(const json& value, const char* key) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(std::string("\"") + key + "\" is out of range");
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9.2233720368547758e18 &&
            number < 9.2233720368547758e18) {
            return static_cast<std::int64_t>(number);
        }
    }
    fail(std::string("\"") + key + "\" is not an integer");
}

std::vector<std::string> asStringArray(const json& value, const char* key) {
    if (!value.is_array()) fail(std::string("\"") + key + "\" is not an array");
    std::vector<std::string> strings;
    strings.reserve(value.size());
    for (const auto& element : value) strings.push_back(asString(element, key));
    return strings;
}

JSONValue asJSONValue(const json& value) {
    auto converted = JSONValue::fromAny(value);
    if (!converted) fail("unsupported JSON value");
    return std::move(*converted);
}

std::string requiredString(const json& object, const char* key) { return asString(requiredMember(object, key), key); }
std::int64_t requiredInteger(const json& object, const char* key) {
    return asInteger(requiredMember(object, key), key);
}
double requiredDouble(const json& object, const char* key) { return asDouble(requiredMember(object, key), key); }

std::optional<std::string> optionalString(const json& object, const char* key) {
    if (const json* value = optionalMember(object, key)) return asString(*value, key);
    return std::nullopt;
}
std::optional<std::int64_t> optionalInteger(const json& object, const char* key) {
    if (const json* value = optionalMember(object, key)) return asInteger(*value, key);
    return std::nullopt;
}
std::optional<bool> optionalBool(const json& object, const char* key) {
    if (const json* value = optionalMember(object, key)) return asBool(*value, key);
    return std::nullopt;
}
std::optional<std::vector<std::string>> optionalStringArray(const json& object, const char* key) {
    if (const json* value = optionalMember(object, key)) return asStringArray(*value, key);
    return std::nullopt;
}

template <typename T, typename Decode>
std::vector<T> decodeArray(const json& object, const char* key, Decode decode) {
    const json& array = requiredMember(object, key);
    if (!array.is_array()) fail(std::string("\"") + key + "\" is not an array");
    std::vector<T> records;
    records.reserve(array.size());
    for (const auto& element : array) records.push_back(decode(requireObject(element, key)));
    return records;
}

DesktopOutboxOperationScope decodeScope(const json& object) {
    DesktopOutboxOperationScope scope;
    scope.scopeKey = requiredString(object, "scopeKey");
    scope.petId = optionalString(object, "petId");
    scope.actionId = optionalString(object, "actionId");
    scope.fieldPath = optionalStringArray(object, "fieldPath");
    return scope;
}

DesktopOutboxOperationRecord decodeOperation(const json& object) {
    DesktopOutboxOperationRecord record;
    record.operationId = requiredString(object, "operationId");
    record.operationType = requiredString(object, "operationType");
    record.petId = requiredString(object, "petId");
    record.payload = asJSONValue(requiredMember(object, "payload"));
    record.mergePolicy = optionalString(object, "mergePolicy").value_or(std::string(outboxMergeReplaceByScope));
    if (const json* scope = optionalMember(object, "scope")) {
        record.scope = decodeScope(requireObject(*scope, "scope"));
    } else {
        record.scope = DesktopOutboxOperationScope{record.petId, record.petId, std::nullopt, std::nullopt};
    }
    record.baseSyncVersion = optionalInteger(object, "baseSyncVersion");
    record.createdAt = requiredString(object, "createdAt");
    record.updatedAt = optionalString(object, "updatedAt");
    record.retryCount = requiredInteger(object, "retryCount");
    record.status = requiredString(object, "status");
    record.latestError = optionalString(object, "latestError");
    record.receiptStatus = optionalString(object, "receiptStatus");
    record.receiptCode = optionalString(object, "receiptCode");
    record.retryable = optionalBool(object, "retryable");
    record.serverSyncVersion = optionalInteger(object, "serverSyncVersion");
    record.nextRetryAt = optionalString(object, "nextRetryAt");
    // Files written before operations carried a sequence are renumbered in list order by normalisation.
    record.sequence = optionalInteger(object, "sequence").value_or(0);
    return record;
}

DesktopRemoteTaskRecord decodeRemoteTask(const json& object) {
    DesktopRemoteTaskRecord record;
    record.taskId = requiredString(object, "taskId");
    record.kind = requiredString(object, "kind");
    record.status = requiredString(object, "status");
    record.progressPercent = requiredDouble(object, "progressPercent");
    record.petId = optionalString(object, "petId");
    record.actionIds = optionalStringArray(object, "actionIds");
    record.createdAt = requiredString(object, "createdAt");
    record.updatedAt = requiredString(object, "updatedAt");
    record.finishedAt = optionalString(object, "finishedAt");
    record.latestError = optionalString(object, "latestError");
    record.lastEventId = optionalString(object, "lastEventId");
    return record;
}

DesktopLocalJobRecord decodeLocalJob(const json& object) {
    DesktopLocalJobRecord record;
    record.jobId = requiredString(object, "jobId");
    record.kind = requiredString(object, "kind");
    record.status = requiredString(object, "status");
    record.progressPercent = requiredDouble(object, "progressPercent");
    record.petId = optionalString(object, "petId");
    record.actionId = optionalString(object, "actionId");
    record.actionVersionId = optionalString(object, "actionVersionId");
    record.createdAt = requiredString(object, "createdAt");
    record.updatedAt = requiredString(object, "updatedAt");
    record.finishedAt = optionalString(object, "finishedAt");
    record.latestError = optionalString(object, "latestError");
    record.retryable = optionalBool(object, "retryable");
    return record;
}

DesktopSyncCheckpointProjection decodeCheckpoint(const json& object) {
    DesktopSyncCheckpointProjection checkpoint;
    checkpoint.serverSyncVersion = requiredInteger(object, "serverSyncVersion");
    checkpoint.lastSeenServerSyncVersion = requiredInteger(object, "lastSeenServerSyncVersion");
    checkpoint.updatedAt = optionalString(object, "updatedAt");
    checkpoint.lastPulledAt = optionalString(object, "lastPulledAt");
    checkpoint.lastConfirmedAt = optionalString(object, "lastConfirmedAt");
    return checkpoint;
}

DesktopSyncScopeStateRecord decodeSyncScope(const json& object) {
    DesktopSyncScopeStateRecord record;
    record.scopeKey = requiredString(object, "scopeKey");
    record.scopeType = requiredString(object, "scopeType");
    record.syncVersion = requiredInteger(object, "syncVersion");
    record.current = asJSONValue(requiredMember(object, "current"));
    record.updatedAt = requiredString(object, "updatedAt");
    record.updatedByDeviceId = optionalString(object, "updatedByDeviceId");
    return record;
}

// A whole number is written without a fraction; JSON cannot hold the others that are not finite.
json numberJSON(double value) {
    if (!std::isfinite(value)) throw std::domain_error("a number to be written is not finite");
    if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0) {
        return json(static_cast<std::int64_t>(value));
    }
    return json(value);
}

// JSONValue writes a NaN as null; the file refuses it instead.
void requireFinite(const json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        throw std::domain_error("a number to be written is not finite");
    }
    if (value.is_structured()) {
        for (const auto& element : value) requireFinite(element);
    }
}

json valueJSON(const JSONValue& value) {
    if (const double* number = value.number(); number && !std::isfinite(*number)) {
        throw std::domain_error("a number to be written is not finite");
    }
    json converted = value.foundationValue();
    requireFinite(converted);
    return converted;
}

template <typename T>
void putOptional(json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

json encodeScope(const DesktopOutboxOperationScope& scope) {
    json object = json::object();
    object["scopeKey"] = scope.scopeKey;
    putOptional(object, "petId", scope.petId);
    putOptional(object, "actionId", scope.actionId);
    putOptional(object, "fieldPath", scope.fieldPath);
    return object;
}

json encodeOperation(const DesktopOutboxOperationRecord& record) {
    json object = json::object();
    object["operationId"] = record.operationId;
    object["operationType"] = record.operationType;
    object["petId"] = record.petId;
    object["payload"] = valueJSON(record.payload);
    object["mergePolicy"] = record.mergePolicy;
    object["scope"] = encodeScope(record.scope);
    putOptional(object, "baseSyncVersion", record.baseSyncVersion);
    object["createdAt"] = record.createdAt;
    putOptional(object, "updatedAt", record.updatedAt);
    object["retryCount"] = record.retryCount;
    object["status"] = record.status;
    putOptional(object, "latestError", record.latestError);
    putOptional(object, "receiptStatus", record.receiptStatus);
    putOptional(object, "receiptCode", record.receiptCode);
    putOptional(object, "retryable", record.retryable);
    putOptional(object, "serverSyncVersion", record.serverSyncVersion);
    putOptional(object, "nextRetryAt", record.nextRetryAt);
    object["sequence"] = record.sequence;
    return object;
}

json encodeRemoteTask(const DesktopRemoteTaskRecord& record) {
    json object = json::object();
    object["taskId"] = record.taskId;
    object["kind"] = record.kind;
    object["status"] = record.status;
    object["progressPercent"] = numberJSON(record.progressPercent);
    putOptional(object, "petId", record.petId);
    putOptional(object, "actionIds", record.actionIds);
    object["createdAt"] = record.createdAt;
    object["updatedAt"] = record.updatedAt;
    putOptional(object, "finishedAt", record.finishedAt);
    putOptional(object, "latestError", record.latestError);
    putOptional(object, "lastEventId", record.lastEventId);
    return object;
}

json encodeLocalJob(const DesktopLocalJobRecord& record) {
    json object = json::object();
    object["jobId"] = record.jobId;
    object["kind"] = record.kind;
    object["status"] = record.status;
    object["progressPercent"] = numberJSON(record.progressPercent);
    putOptional(object, "petId", record.petId);
    putOptional(object, "actionId", record.actionId);
    putOptional(object, "actionVersionId", record.actionVersionId);
    object["createdAt"] = record.createdAt;
    object["updatedAt"] = record.updatedAt;
    putOptional(object, "finishedAt", record.finishedAt);
    putOptional(object, "latestError", record.latestError);
    putOptional(object, "retryable", record.retryable);
    return object;
}

json encodeCheckpoint(const DesktopSyncCheckpointProjection& checkpoint) {
    json object = json::object();
    object["serverSyncVersion"] = checkpoint.serverSyncVersion;
    object["lastSeenServerSyncVersion"] = checkpoint.lastSeenServerSyncVersion;
    putOptional(object, "updatedAt", checkpoint.updatedAt);
    putOptional(object, "lastPulledAt", checkpoint.lastPulledAt);
    putOptional(object, "lastConfirmedAt", checkpoint.lastConfirmedAt);
    return object;
}

json encodeSyncScope(const DesktopSyncScopeStateRecord& record) {
    json object = json::object();
    object["scopeKey"] = record.scopeKey;
    object["scopeType"] = record.scopeType;
    object["syncVersion"] = record.syncVersion;
    object["current"] = valueJSON(record.current);
    object["updatedAt"] = record.updatedAt;
    putOptional(object, "updatedByDeviceId", record.updatedByDeviceId);
    return object;
}

template <typename T, typename Encode>
json encodeArray(const std::vector<T>& records, Encode encode) {
    json array = json::array();
    for (const auto& record : records) array.push_back(encode(record));
    return array;
}

}  // namespace

DesktopLocalSyncState DesktopLocalSyncState::normalized() const {
    DesktopLocalSyncState state;
    state.schemaVersion = 1;
    state.outboxOperations.reserve(outboxOperations.size());
    for (const auto& operation : outboxOperations) {
        if (operation.operationType != "delete_pet") state.outboxOperations.push_back(operation);
    }
    // The list is in the order the changes were made; sequences that do not rise along it (a file from before
    // they existed, or one edited by hand) are rebuilt from that order.
    bool increasing = true;
    std::int64_t previous = 0;
    for (const auto& operation : state.outboxOperations) {
        if (operation.sequence <= previous) {
            increasing = false;
            break;
        }
        previous = operation.sequence;
    }
    if (!increasing) {
        std::int64_t next = 1;
        for (auto& operation : state.outboxOperations) operation.sequence = next++;
    }
    state.remoteTasks = remoteTasks;
    state.localJobs = localJobs;
    state.syncCheckpoint = syncCheckpoint;
    state.syncScopes = syncScopes ? *syncScopes : std::vector<DesktopSyncScopeStateRecord>{};
    if (generationTaskStreamLastEventId && !generationTaskStreamLastEventId->empty()) {
        state.generationTaskStreamLastEventId = generationTaskStreamLastEventId;
    }
    return state;
}

DesktopLocalSyncState decodeDesktopLocalSyncState(std::string_view text) {
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& error) {
        fail(std::string("not JSON: ") + error.what());
    }
    requireObject(document, "document");
    try {
        DesktopLocalSyncState state;
        state.schemaVersion = requiredInteger(document, "schemaVersion");
        state.outboxOperations =
            decodeArray<DesktopOutboxOperationRecord>(document, "outboxOperations", decodeOperation);
        state.remoteTasks = decodeArray<DesktopRemoteTaskRecord>(document, "remoteTasks", decodeRemoteTask);
        state.localJobs = decodeArray<DesktopLocalJobRecord>(document, "localJobs", decodeLocalJob);
        if (const json* checkpoint = optionalMember(document, "syncCheckpoint")) {
            state.syncCheckpoint = decodeCheckpoint(requireObject(*checkpoint, "syncCheckpoint"));
        }
        if (optionalMember(document, "syncScopes")) {
            state.syncScopes = decodeArray<DesktopSyncScopeStateRecord>(document, "syncScopes", decodeSyncScope);
        }
        state.generationTaskStreamLastEventId = optionalString(document, "generationTaskStreamLastEventId");
        return state;
    } catch (const json::exception& error) {
        fail(error.what());
    }
}

std::string encodeDesktopLocalSyncState(const DesktopLocalSyncState& state) {
    json document = json::object();
    document["schemaVersion"] = state.schemaVersion;
    document["outboxOperations"] = encodeArray(state.outboxOperations, encodeOperation);
    document["remoteTasks"] = encodeArray(state.remoteTasks, encodeRemoteTask);
    document["localJobs"] = encodeArray(state.localJobs, encodeLocalJob);
    if (state.syncCheckpoint) document["syncCheckpoint"] = encodeCheckpoint(*state.syncCheckpoint);
    if (state.syncScopes) document["syncScopes"] = encodeArray(*state.syncScopes, encodeSyncScope);
    if (state.generationTaskStreamLastEventId) {
        document["generationTaskStreamLastEventId"] = *state.generationTaskStreamLastEventId;
    }
    // nlohmann's objects keep their keys sorted and never escape "/".
    std::string text = document.dump(2);
    text += '\n';
    return text;
}

}  // namespace plovtern
