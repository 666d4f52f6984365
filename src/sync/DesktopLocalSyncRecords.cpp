/*
 * Turns the text of the local sync file into a DesktopLocalSyncState and back, and holds the rules
 * that bring such a state into its normal form. Reading parses the text into a JSON value and
 * walks it with one decode function per kind of record; a required field that is missing, or one
 * of the wrong type, ends the whole reading with an exception, so no partly filled state comes
 * out. Writing streams the records straight into text, so the order of the calls is the order of
 * the keys. Neither direction normalizes: a decoded state can still hold sequence 0 or absent
 * syncScopes until normalized() has run on it.
 */
#include "sync/DesktopLocalSyncRecords.hpp"

#include "platform/JSONFields.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"

namespace plovtern {

namespace {

// Being [[noreturn]], it lets callers end a switch case or a value-returning function with it,
// with no break or return after it.
[[noreturn]] void fail(const std::string& what) { throw DesktopLocalSyncDecodingError(what); }

// The file's own words for each problem.
void syncFileFieldFailure(const JSONFieldProblem& problem) {
    const std::string key = "\"" + std::string(problem.key) + "\"";
    // Settled before the switch, so that the cases below deal with a field that is there but has
    // the wrong type.
    if (problem.kind == JSONFieldProblem::Kind::missing) fail("missing " + key);
    // Each case ends in fail(), which throws, so none falls through into the next and the function
    // never returns to the field reader that called it.
    switch (problem.expected) {
        case JSONFieldType::string:
        case JSONFieldType::stringArray:
            fail(key + " is not a string");
        case JSONFieldType::boolean:
            fail(key + " is not a boolean");
        case JSONFieldType::number:
            fail(key + " is not a number");
        case JSONFieldType::integer:
            // A whole number written as one but beyond 2^63 is out of range; any other number is not an integer.
            if (problem.value->exactUnsignedInteger()) fail(key + " is out of range");
            // Reached for a fraction such as 1.5 and for a value that is no number at all.
            fail(key + " is not an integer");
        case JSONFieldType::array:
            fail(key + " is not an array");
        default:
            fail(key + " is not an object");
    }
}

// Puts the field reader around an object and gives it syncFileFieldFailure, so that problems found
// later through the result are thrown in this file's words. The name in `what` goes into the
// message without quotes, unlike the field names above.
JSONFields requireObject(const JSONValue& value, const char* what) {
    if (const auto* object = value.object()) return JSONFields(*object, syncFileFieldFailure);
    fail(std::string(what) + " is not an object");
}

// Decodes a required array in its stored order. The key serves twice, to find the array and to
// name an element that is no object: a 5 inside "localJobs" gives "localJobs is not an object".
// One bad element fails the whole reading rather than being skipped, since dropping it here would
// lose a record at the next save.
template <typename T, typename Decode>
std::vector<T> decodeArray(const JSONFields& object, const char* key, Decode decode) {
    const auto& array = object.requiredArray(key);
    std::vector<T> records;
    records.reserve(array.size());
    for (const auto& element : array) records.push_back(decode(requireObject(element, key)));
    return records;
}

// Only scopeKey must be present; the other three stay absent when the file leaves them out, and
// writeScope then leaves them out again.
DesktopOutboxOperationScope decodeScope(const JSONFields& object) {
    DesktopOutboxOperationScope scope;
    scope.scopeKey = object.requiredString("scopeKey");
    scope.petId = object.optionalString("petId");
    scope.actionId = object.optionalString("actionId");
    scope.fieldPath = object.optionalStrings("fieldPath");
    return scope;
}

DesktopOutboxOperationRecord decodeOperation(const JSONFields& object) {
    DesktopOutboxOperationRecord record;
    record.operationId = object.requiredString("operationId");
    record.operationType = object.requiredString("operationType");
    record.petId = object.requiredString("petId");
    // Kept as the JSON value it is; its inner shape is not checked here, and writeOperation puts
    // it back the same way.
    record.payload = object.required("payload");
    record.mergePolicy = object.optionalString("mergePolicy").value_or(std::string(outboxMergeReplaceByScope));
    if (const auto* scope = object.optional("scope")) {
        record.scope = decodeScope(requireObject(*scope, "scope"));
    } else {
        // Without a stored scope the operation covers its whole pet: petId "p1" gives scopeKey
        // "p1" and petId "p1", with no action and no field path. This needs record.petId, so it
        // has to stay below the line that reads it.
        record.scope = DesktopOutboxOperationScope{record.petId, record.petId, std::nullopt, std::nullopt};
    }
    record.baseSyncVersion = object.optionalInteger("baseSyncVersion");
    record.createdAt = object.requiredString("createdAt");
    record.updatedAt = object.optionalString("updatedAt");
    record.retryCount = object.requiredInteger("retryCount");
    record.status = object.requiredString("status");
    record.latestError = object.optionalString("latestError");
    record.receiptStatus = object.optionalString("receiptStatus");
    record.receiptCode = object.optionalString("receiptCode");
    record.retryable = object.optionalBool("retryable");
    record.serverSyncVersion = object.optionalInteger("serverSyncVersion");
    record.nextRetryAt = object.optionalString("nextRetryAt");
    // Files written before operations carried a sequence are renumbered in list order by normalisation.
    record.sequence = object.optionalInteger("sequence").value_or(0);
    return record;
}

// The counterpart of writeLocalJob: a key added to one has to be added to the other, or the value
// is lost over a save and a load.
DesktopLocalJobRecord decodeLocalJob(const JSONFields& object) {
    DesktopLocalJobRecord record;
    record.jobId = object.requiredString("jobId");
    record.kind = object.requiredString("kind");
    record.status = object.requiredString("status");
    // Read as a number rather than an integer, so a fraction such as 12.5 is accepted. No range is
    // enforced here.
    record.progressPercent = object.requiredNumber("progressPercent");
    record.petId = object.optionalString("petId");
    record.actionId = object.optionalString("actionId");
    record.actionVersionId = object.optionalString("actionVersionId");
    record.createdAt = object.requiredString("createdAt");
    record.updatedAt = object.requiredString("updatedAt");
    record.finishedAt = object.optionalString("finishedAt");
    record.latestError = object.optionalString("latestError");
    record.retryable = object.optionalBool("retryable");
    return record;
}

// Both versions must be present once there is a checkpoint at all; the three times may be missing.
// How the two versions relate to each other is not checked.
DesktopSyncCheckpointProjection decodeCheckpoint(const JSONFields& object) {
    DesktopSyncCheckpointProjection checkpoint;
    checkpoint.serverSyncVersion = object.requiredInteger("serverSyncVersion");
    checkpoint.lastSeenServerSyncVersion = object.requiredInteger("lastSeenServerSyncVersion");
    checkpoint.updatedAt = object.optionalString("updatedAt");
    checkpoint.lastPulledAt = object.optionalString("lastPulledAt");
    checkpoint.lastConfirmedAt = object.optionalString("lastConfirmedAt");
    return checkpoint;
}

DesktopSyncScopeStateRecord decodeSyncScope(const JSONFields& object) {
    DesktopSyncScopeStateRecord record;
    record.scopeKey = object.requiredString("scopeKey");
    record.scopeType = object.requiredString("scopeType");
    record.syncVersion = object.requiredInteger("syncVersion");
    // Taken over as raw JSON, whatever kind of value the scope holds.
    record.current = object.required("current");
    record.updatedAt = object.requiredString("updatedAt");
    record.updatedByDeviceId = object.optionalString("updatedByDeviceId");
    return record;
}

// The document is written straight to text rather than through a value: a save rewrites the whole file on every
// change, and an outbox of thousands of operations made the intermediate value the bulk of its cost.
using DocumentWriter = JSONTextStreamWriter;

// Writes key and value together, or nothing at all for an absent value, never a null. The reader
// therefore finds the key missing and gets the empty optional back. The `write` callback must put
// out exactly one JSON value, because the key has already been written when it runs.
template <typename T, typename Write>
void optionalMember(DocumentWriter& writer, std::string_view name, const std::optional<T>& value, Write write) {
    if (!value) return;
    writer.key(name);
    write(*value);
}

// Each record's members below are in ascending key order.

void writeScope(DocumentWriter& w, const DesktopOutboxOperationScope& scope) {
    w.beginObject();
    optionalMember(w, "actionId", scope.actionId, [&](const auto& v) { w.string(v); });
    optionalMember(w, "fieldPath", scope.fieldPath, [&](const auto& v) { w.strings(v); });
    optionalMember(w, "petId", scope.petId, [&](const auto& v) { w.string(v); });
    w.stringMember("scopeKey", scope.scopeKey);
    w.endObject();
}

// Keys sort by byte value, so capitals come before small letters: "retryCount" stands before
// "retryable". A new member belongs at its sorted place, as nothing here sorts afterwards. The
// scope is written even when decodeOperation had to fill it in, so after one save the file carries
// it explicitly.
void writeOperation(DocumentWriter& w, const DesktopOutboxOperationRecord& record) {
    const auto text = [&](const auto& v) { w.string(v); };
    const auto integer = [&](const auto& v) { w.integer(v); };
    w.beginObject();
    optionalMember(w, "baseSyncVersion", record.baseSyncVersion, integer);
    w.stringMember("createdAt", record.createdAt);
    optionalMember(w, "latestError", record.latestError, text);
    w.stringMember("mergePolicy", record.mergePolicy);
    optionalMember(w, "nextRetryAt", record.nextRetryAt, text);
    w.stringMember("operationId", record.operationId);
    w.stringMember("operationType", record.operationType);
    w.key("payload");
    w.value(record.payload);
    w.stringMember("petId", record.petId);
    optionalMember(w, "receiptCode", record.receiptCode, text);
    optionalMember(w, "receiptStatus", record.receiptStatus, text);
    w.integerMember("retryCount", record.retryCount);
    optionalMember(w, "retryable", record.retryable, [&](bool v) { w.boolean(v); });
    w.key("scope");
    writeScope(w, record.scope);
    w.integerMember("sequence", record.sequence);
    optionalMember(w, "serverSyncVersion", record.serverSyncVersion, integer);
    w.stringMember("status", record.status);
    optionalMember(w, "updatedAt", record.updatedAt, text);
    w.endObject();
}

// The reading side is DesktopRemoteTaskRecord::fromFields, not a function beside this one; the
// keys here have to agree with it.
void writeRemoteTask(DocumentWriter& w, const DesktopRemoteTaskRecord& record) {
    const auto text = [&](const auto& v) { w.string(v); };
    w.beginObject();
    optionalMember(w, "actionIds", record.actionIds, [&](const auto& v) { w.strings(v); });
    w.stringMember("createdAt", record.createdAt);
    optionalMember(w, "finishedAt", record.finishedAt, text);
    w.stringMember("kind", record.kind);
    optionalMember(w, "lastEventId", record.lastEventId, text);
    optionalMember(w, "latestError", record.latestError, text);
    optionalMember(w, "petId", record.petId, text);
    w.key("progressPercent");
    // Must be finite: NaN or infinity makes the writer throw, and encodeDesktopLocalSyncState
    // turns that into a failed save.
    w.number(record.progressPercent);
    w.stringMember("status", record.status);
    w.stringMember("taskId", record.taskId);
    w.stringMember("updatedAt", record.updatedAt);
    w.endObject();
}

void writeLocalJob(DocumentWriter& w, const DesktopLocalJobRecord& record) {
    const auto text = [&](const auto& v) { w.string(v); };
    w.beginObject();
    optionalMember(w, "actionId", record.actionId, text);
    optionalMember(w, "actionVersionId", record.actionVersionId, text);
    w.stringMember("createdAt", record.createdAt);
    optionalMember(w, "finishedAt", record.finishedAt, text);
    w.stringMember("jobId", record.jobId);
    w.stringMember("kind", record.kind);
    optionalMember(w, "latestError", record.latestError, text);
    optionalMember(w, "petId", record.petId, text);
    w.key("progressPercent");
    w.number(record.progressPercent);
    optionalMember(w, "retryable", record.retryable, [&](bool v) { w.boolean(v); });
    w.stringMember("status", record.status);
    w.stringMember("updatedAt", record.updatedAt);
    w.endObject();
}

// Runs only when the state has a checkpoint; otherwise the caller leaves out the "syncCheckpoint"
// key as a whole.
void writeCheckpoint(DocumentWriter& w, const DesktopSyncCheckpointProjection& checkpoint) {
    const auto text = [&](const auto& v) { w.string(v); };
    w.beginObject();
    optionalMember(w, "lastConfirmedAt", checkpoint.lastConfirmedAt, text);
    optionalMember(w, "lastPulledAt", checkpoint.lastPulledAt, text);
    w.integerMember("lastSeenServerSyncVersion", checkpoint.lastSeenServerSyncVersion);
    w.integerMember("serverSyncVersion", checkpoint.serverSyncVersion);
    optionalMember(w, "updatedAt", checkpoint.updatedAt, text);
    w.endObject();
}

void writeSyncScope(DocumentWriter& w, const DesktopSyncScopeStateRecord& record) {
    w.beginObject();
    w.key("current");
    w.value(record.current);
    w.stringMember("scopeKey", record.scopeKey);
    w.stringMember("scopeType", record.scopeType);
    w.integerMember("syncVersion", record.syncVersion);
    w.stringMember("updatedAt", record.updatedAt);
    optionalMember(w, "updatedByDeviceId", record.updatedByDeviceId, [&](const auto& v) { w.string(v); });
    w.endObject();
}

// Shared by the four record lists, which keep their order. An empty list becomes an empty array
// rather than a missing key, which matters because the reader requires three of the four.
template <typename T, typename Write>
void writeArray(DocumentWriter& w, const std::vector<T>& records, Write write) {
    w.beginArray();
    for (const auto& record : records) {
        // Announces the next array item to the writer and has to come before the record's own
        // beginObject.
        w.element();
        write(w, record);
    }
    w.endArray();
}

}  // namespace

// Copies, then runs the overload for temporaries on the copy, so the rules exist once and the
// caller's state stays untouched.
DesktopLocalSyncState DesktopLocalSyncState::normalized() const& { return DesktopLocalSyncState(*this).normalized(); }

// Moves the state out instead of copying a possibly long outbox; the object it is called on must
// not be relied on afterwards. Running it on an already normalized state changes nothing.
DesktopLocalSyncState DesktopLocalSyncState::normalized() && {
    DesktopLocalSyncState state = std::move(*this);
    state.schemaVersion = 1;
    // Goes before the sequence check so that the check sees the list as it will be kept. The gap
    // this leaves is no problem: 1, 2, 3 without its second entry is 1, 3, which still rises and
    // is not renumbered.
    std::erase_if(state.outboxOperations, [](const auto& operation) { return operation.operationType == "delete_pet"; });
    // The list is in the order the changes were made; sequences that do not rise along it (a file from before
    // they existed, or one edited by hand) are rebuilt from that order.
    bool increasing = true;
    // Starting from 0 means the first sequence must be at least 1, so the 0 that decodeOperation
    // gives for a missing sequence always leads to renumbering.
    std::int64_t previous = 0;
    for (const auto& operation : state.outboxOperations) {
        if (operation.sequence <= previous) {
            increasing = false;
            break;
        }
        previous = operation.sequence;
    }
    // The whole list is renumbered, not just the part after the first break: 5, 7, 7 becomes 1, 2,
    // 3. A rising list such as 5, 7, 9 keeps its numbers.
    if (!increasing) {
        std::int64_t next = 1;
        for (auto& operation : state.outboxOperations) operation.sequence = next++;
    }
    // From here on syncScopes holds a value, possibly an empty list, and a save writes it as an
    // array.
    if (!state.syncScopes) state.syncScopes.emplace();
    // An empty id counts as no id, so the key is left out of the file instead of being stored as
    // an empty string.
    if (state.generationTaskStreamLastEventId && state.generationTaskStreamLastEventId->empty()) {
        state.generationTaskStreamLastEventId.reset();
    }
    return state;
}

// Throws DesktopLocalSyncDecodingError for text that is no JSON as well as for JSON of the wrong
// shape, so callers can treat both as one case.
DesktopLocalSyncState decodeDesktopLocalSyncState(std::string_view text) {
    JSONValue document;
    try {
        document = readJSONText(text);
    } catch (const std::exception& error) {
        // Other exceptions, such as running out of memory, say nothing about the file's content
        // and pass on unchanged.
        if (!isJSONError(error)) throw;
        fail(std::string("not JSON: ") + error.what());
    }
    const auto fields = requireObject(document, "document");
    DesktopLocalSyncState state;
    // Must be present and an integer, but its value is not compared with anything here;
    // normalized() later sets it to 1.
    state.schemaVersion = fields.requiredInteger("schemaVersion");
    state.outboxOperations =
        decodeArray<DesktopOutboxOperationRecord>(fields, "outboxOperations", decodeOperation);
    state.remoteTasks = decodeArray<DesktopRemoteTaskRecord>(fields, "remoteTasks", DesktopRemoteTaskRecord::fromFields);
    state.localJobs = decodeArray<DesktopLocalJobRecord>(fields, "localJobs", decodeLocalJob);
    if (const auto* checkpoint = fields.optional("syncCheckpoint")) {
        state.syncCheckpoint = decodeCheckpoint(requireObject(*checkpoint, "syncCheckpoint"));
    }
    // decodeArray insists on its key, so presence is tested first. A file without the key leaves
    // the optional empty.
    if (fields.optional("syncScopes")) {
        state.syncScopes = decodeArray<DesktopSyncScopeStateRecord>(fields, "syncScopes", decodeSyncScope);
    }
    state.generationTaskStreamLastEventId = fields.optionalString("generationTaskStreamLastEventId");
    return state;
}

std::string encodeDesktopLocalSyncState(const DesktopLocalSyncState& state) {
    // About what one outbox operation takes, so the text rarely moves while it grows.
    const std::size_t records = state.outboxOperations.size() + state.remoteTasks.size() + state.localJobs.size() +
                                (state.syncScopes ? state.syncScopes->size() : 0);
    // Only a starting capacity: 1,000 records reserve 1024 + 512,000 = 513,024, and a longer text
    // still fits by growing.
    DocumentWriter w(DocumentWriter::Layout::indented, 1024 + 512 * records);
    try {
        // The top-level keys follow the same ascending order as the records: "syncCheckpoint"
        // comes before "syncScopes" because "C" sorts before "S".
        w.beginObject();
        optionalMember(w, "generationTaskStreamLastEventId", state.generationTaskStreamLastEventId,
                       [&](const auto& v) { w.string(v); });
        w.key("localJobs");
        writeArray(w, state.localJobs, writeLocalJob);
        w.key("outboxOperations");
        writeArray(w, state.outboxOperations, writeOperation);
        w.key("remoteTasks");
        writeArray(w, state.remoteTasks, writeRemoteTask);
        w.integerMember("schemaVersion", state.schemaVersion);
        optionalMember(w, "syncCheckpoint", state.syncCheckpoint, [&](const auto& v) { writeCheckpoint(w, v); });
        optionalMember(w, "syncScopes", state.syncScopes, [&](const auto& v) { writeArray(w, v, writeSyncScope); });
        w.endObject();
    } catch (const JSONTextUnwritable& error) {
        // The words a failed save has always been logged with.
        throw std::domain_error(error.reason() == JSONTextUnwritable::Reason::notFinite
                                    ? "a number to be written is not finite"
                                    : "text to be written is not UTF-8");
    }
    // Taken after the closing brace and outside the try, so a failure above leaves no half-written
    // text for a caller to save. The newline added next is whitespace after the document, which
    // JSON allows.
    std::string text = w.take();
    text += '\n';
    return text;
}

}  // namespace plovtern
