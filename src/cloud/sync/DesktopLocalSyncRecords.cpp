/*
 * Reads and writes the local sync document: queued operations, remote tasks, local jobs, a
 * checkpoint and per-scope states. Decoding parses the text into a tree and builds each record
 * through typed member readers, where one bad member fails the whole document. Encoding goes
 * through DocumentWriter, which streams indented JSON from the records and relies on each write
 * function giving its keys in ascending order. normalized() is a separate step between the two
 * that drops delete_pet operations, repairs sequence numbers and fills in missing scopes; neither
 * decoding nor encoding calls it.
 */
#include "cloud/sync/DesktopLocalSyncRecords.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace plovtern {

using json = nlohmann::json;

namespace {

// Problems found while decoding are reported through here as one exception type. Being noreturn,
// it lets asInteger end without a return value.
[[noreturn]] void fail(const std::string& what) { throw DesktopLocalSyncDecodingError(what); }

// Null counts as present here. The typed readers then refuse it as the wrong type, while payload
// and current hand it on to the JSONValue conversion.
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

// Returns its argument so that the check can be nested inside a decode call.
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

// Integers are accepted too, so 50 and 50.0 read as the same double.
double asDouble(const json& value, const char* key) {
    if (!value.is_number()) fail(std::string("\"") + key + "\" is not a number");
    return value.get<double>();
}

// An integer, or a float that holds one exactly; a fraction is not an integer.
std::int64_t asInteger(const json& value, const char* key) {
    if (value.is_number_integer()) {
        // A literal from 2^63 upwards is held as unsigned, and reading it as signed would wrap to
        // a negative number.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(std::string("\"") + key + "\" is out of range");
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The limit is 2^63 as a double. It is excluded above because it does not fit, and
        // included below because -2^63 does. Testing first matters, since an out-of-range cast is
        // undefined.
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
    // Elements are reported under the list's own key, so ["a", 3] in "actionIds" fails as
    // "actionIds" not being a string.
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

// The key must be there and hold an array, though an empty one is fine. Each element must be an
// object before decode sees it, and the records keep the order of the file, which normalized()
// relies on for operations.
template <typename T, typename Decode>
std::vector<T> decodeArray(const json& object, const char* key, Decode decode) {
    const json& array = requiredMember(object, key);
    if (!array.is_array()) fail(std::string("\"") + key + "\" is not an array");
    std::vector<T> records;
    records.reserve(array.size());
    for (const auto& element : array) records.push_back(decode(requireObject(element, key)));
    return records;
}

// Only the key is required. A scope given without petId stays without one; it is not filled in
// from the operation around it.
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
    // An operation without a policy gets the default by name, so the next save writes it out
    // explicitly.
    record.mergePolicy = optionalString(object, "mergePolicy").value_or(std::string(outboxMergeReplaceByScope));
    if (const json* scope = optionalMember(object, "scope")) {
        record.scope = decodeScope(requireObject(*scope, "scope"));
    } else {
        // Without a scope, or with a null one, the operation covers its whole pet: petId "cat"
        // gives the scope key "cat", the pet "cat", and no action or field path. petId must
        // already be decoded at this point.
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

// Kind, status and times are kept as plain text and not matched against known values, so an
// unfamiliar status survives loading and saving.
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

// The checkpoint itself may be absent from the document, but once there it needs both version
// numbers. The times stay optional.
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

// The document is written straight to text rather than through a parser tree: a save rewrites the whole file
// on every change, and an outbox of thousands of operations made the tree the bulk of its cost. The output is
// what nlohmann's dump(2) gives for the same document: two-space indent, keys in byte order, "/" as is.
class DocumentWriter {
public:
    // The size is only a hint for the reserve; a longer document still grows the string as needed.
    explicit DocumentWriter(std::size_t expectedSize) { out_.reserve(expectedSize); }
    // Moves the text out, so this is the last call on a writer.
    std::string take() { return std::move(out_); }

    // Each begin needs its matching end, because the end pops the flag that the begin pushed.
    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    // Members must be given in ascending key order.
    void key(std::string_view name) {
        // Places the comma, line break and indent before the name. The value must be written right
        // after, by exactly one call or one begin/end pair.
        next();
        string(name);
        out_ += ": ";
    }
    // Does for an array what key() does for an object, and must come before each value in it.
    void element() { next(); }

    void string(std::string_view text) {
        // Checked before the opening quote, so the loop below can pass bytes from 0x80 upwards
        // through unchanged.
        requireUTF8(text);
        out_ += '"';
        // Runs that need no escape are copied whole.
        std::size_t run = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            // For a"b, the quote at index 1 copies "a" and moves run to 2. The escape follows, and
            // the "b" is copied after the loop.
            out_.append(text.data() + run, i - run);
            run = i + 1;
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default: {
                    static constexpr char hex[] = "0123456789abcdef";
                    const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                    out_.append(escape, sizeof escape);
                }
            }
        }
        out_.append(text.data() + run, text.size() - run);
        out_ += '"';
    }

    void integer(std::int64_t value) {
        // The longest std::int64_t takes 20 characters, sign included. to_chars adds no
        // terminator, hence the append by range.
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        out_.append(buffer, end);
    }

    // A whole number is written without a fraction; JSON cannot hold the ones that are not finite.
    void number(double value) {
        if (!std::isfinite(value)) throw std::domain_error("a number to be written is not finite");
        // Up to 2^53 a double holds every whole number exactly, so the cast loses nothing and 50.0
        // is written as 50. Larger whole numbers take the general path below.
        if (std::trunc(value) == value && std::fabs(value) <= 9007199254740992.0) {
            integer(static_cast<std::int64_t>(value));
            return;
        }
        // to_chars gives the shortest text that reads back as the same double, such as 12.5. That
        // needs at most 24 characters, so the buffer cannot run out.
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        out_.append(buffer, end);
    }

    void boolean(bool value) { out_ += value ? "true" : "false"; }
    void null() { out_ += "null"; }

    void value(const JSONValue& value) {
        // The kind decides which accessor may be dereferenced. Arrays and objects come back
        // through this method, so each level of nesting uses a level of the call stack.
        switch (value.kind()) {
            case JSONValue::Kind::string: string(*value.string()); break;
            case JSONValue::Kind::number: number(*value.number()); break;
            case JSONValue::Kind::boolean: boolean(*value.boolean()); break;
            case JSONValue::Kind::null: null(); break;
            case JSONValue::Kind::array:
                beginArray();
                for (const auto& element : *value.array()) {
                    // The explicit this is needed because the loop variable and the parameter hide
                    // the methods of the same names.
                    this->element();
                    this->value(element);
                }
                endArray();
                break;
            case JSONValue::Kind::object:
                // std::map orders its keys bytewise, as the file wants.
                beginObject();
                for (const auto& [name, member] : *value.object()) {
                    key(name);
                    this->value(member);
                }
                endObject();
                break;
        }
    }

    void strings(const std::vector<std::string>& values) {
        beginArray();
        for (const auto& text : values) {
            element();
            string(text);
        }
        endArray();
    }

private:
    // The bracket goes where the writer already stands, after a key or an element's indent. The
    // pushed flag also deepens the indent for what follows.
    void open(char bracket) {
        out_ += bracket;
        empty_.push_back(true);
    }
    void close(char bracket) {
        const bool wasEmpty = empty_.back();
        // Popped before the line break, so that the closing bracket lines up with its parent's
        // level. An empty container skips the break and prints as {} or [].
        empty_.pop_back();
        if (!wasEmpty) newline();
        out_ += bracket;
    }
    void next() {
        // The comma comes before every item but the first, so none trails at the end. For two
        // elements the text runs: break, first, comma, break, second.
        if (!empty_.back()) out_ += ',';
        empty_.back() = false;
        newline();
    }
    void newline() {
        out_ += '\n';
        // The number of open containers is the depth, at two spaces each: a member of the root
        // object gets 2 and a record inside a root list gets 4.
        out_.append(2 * empty_.size(), ' ');
    }

    // Text that is not UTF-8 would make the file unreadable at the next start.
    static void requireUTF8(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            const auto lead = static_cast<unsigned char>(text[i]);
            if (lead < 0x80) {
                ++i;
                continue;
            }
            std::size_t length = 0;
            std::uint32_t minimum = 0;
            std::uint32_t code = 0;
            // The lead byte tells the length and supplies the first bits. minimum is the smallest
            // code point that needs that length, and is used below to refuse overlong forms.
            if ((lead & 0xE0) == 0xC0) {
                length = 2, minimum = 0x80, code = lead & 0x1F;
            } else if ((lead & 0xF0) == 0xE0) {
                length = 3, minimum = 0x800, code = lead & 0x0F;
            } else if ((lead & 0xF8) == 0xF0) {
                length = 4, minimum = 0x10000, code = lead & 0x07;
            } else {
                // Reached by a continuation byte with no lead before it, and by bytes from 0xF8
                // upwards.
                throw std::domain_error("text to be written is not UTF-8");
            }
            // Tested before the continuation bytes are read, so a sequence cut off at the end of
            // the text is not read past.
            if (i + length > text.size()) throw std::domain_error("text to be written is not UTF-8");
            for (std::size_t k = 1; k < length; ++k) {
                const auto continuation = static_cast<unsigned char>(text[i + k]);
                if ((continuation & 0xC0) != 0x80) throw std::domain_error("text to be written is not UTF-8");
                // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC,
                // the euro sign.
                code = (code << 6) | (continuation & 0x3F);
            }
            // C0 80 has the right bit pattern but decodes to 0, below its minimum of 0x80, and is
            // refused. So are surrogate halves and values beyond the Unicode range.
            if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                throw std::domain_error("text to be written is not UTF-8");
            }
            i += length;
        }
    }

    std::string out_;
    // One flag per open container, innermost last, true until its first item is written. The
    // stack's size doubles as the indent depth.
    std::vector<bool> empty_;
};

// An absent value writes neither key nor null. The reader of the same name treats a missing member
// as empty, so absence survives a save and a load.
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
    w.key("scopeKey");
    w.string(scope.scopeKey);
    w.endObject();
}

void writeOperation(DocumentWriter& w, const DesktopOutboxOperationRecord& record) {
    const auto text = [&](const auto& v) { w.string(v); };
    const auto integer = [&](const auto& v) { w.integer(v); };
    w.beginObject();
    optionalMember(w, "baseSyncVersion", record.baseSyncVersion, integer);
    w.key("createdAt");
    w.string(record.createdAt);
    optionalMember(w, "latestError", record.latestError, text);
    w.key("mergePolicy");
    w.string(record.mergePolicy);
    optionalMember(w, "nextRetryAt", record.nextRetryAt, text);
    w.key("operationId");
    w.string(record.operationId);
    w.key("operationType");
    w.string(record.operationType);
    w.key("payload");
    w.value(record.payload);
    w.key("petId");
    w.string(record.petId);
    optionalMember(w, "receiptCode", record.receiptCode, text);
    optionalMember(w, "receiptStatus", record.receiptStatus, text);
    // Order is by byte, so "retryCount" comes before "retryable": capital C sorts ahead of small
    // a. The writer does not check this, so a new member has to be put in its right place by hand.
    w.key("retryCount");
    w.integer(record.retryCount);
    optionalMember(w, "retryable", record.retryable, [&](bool v) { w.boolean(v); });
    // Written without a condition, so an operation that was read without a scope is saved with the
    // one derived from its pet.
    w.key("scope");
    writeScope(w, record.scope);
    w.key("sequence");
    w.integer(record.sequence);
    optionalMember(w, "serverSyncVersion", record.serverSyncVersion, integer);
    w.key("status");
    w.string(record.status);
    optionalMember(w, "updatedAt", record.updatedAt, text);
    w.endObject();
}

void writeRemoteTask(DocumentWriter& w, const DesktopRemoteTaskRecord& record) {
    const auto text = [&](const auto& v) { w.string(v); };
    w.beginObject();
    optionalMember(w, "actionIds", record.actionIds, [&](const auto& v) { w.strings(v); });
    w.key("createdAt");
    w.string(record.createdAt);
    optionalMember(w, "finishedAt", record.finishedAt, text);
    w.key("kind");
    w.string(record.kind);
    optionalMember(w, "lastEventId", record.lastEventId, text);
    optionalMember(w, "latestError", record.latestError, text);
    optionalMember(w, "petId", record.petId, text);
    w.key("progressPercent");
    // Throws if the number is not finite, which abandons the whole document and not just this
    // task.
    w.number(record.progressPercent);
    w.key("status");
    w.string(record.status);
    w.key("taskId");
    w.string(record.taskId);
    w.key("updatedAt");
    w.string(record.updatedAt);
    w.endObject();
}

void writeLocalJob(DocumentWriter& w, const DesktopLocalJobRecord& record) {
    const auto text = [&](const auto& v) { w.string(v); };
    w.beginObject();
    optionalMember(w, "actionId", record.actionId, text);
    optionalMember(w, "actionVersionId", record.actionVersionId, text);
    w.key("createdAt");
    w.string(record.createdAt);
    optionalMember(w, "finishedAt", record.finishedAt, text);
    w.key("jobId");
    w.string(record.jobId);
    w.key("kind");
    w.string(record.kind);
    optionalMember(w, "latestError", record.latestError, text);
    optionalMember(w, "petId", record.petId, text);
    w.key("progressPercent");
    w.number(record.progressPercent);
    optionalMember(w, "retryable", record.retryable, [&](bool v) { w.boolean(v); });
    w.key("status");
    w.string(record.status);
    w.key("updatedAt");
    w.string(record.updatedAt);
    w.endObject();
}

void writeCheckpoint(DocumentWriter& w, const DesktopSyncCheckpointProjection& checkpoint) {
    const auto text = [&](const auto& v) { w.string(v); };
    w.beginObject();
    optionalMember(w, "lastConfirmedAt", checkpoint.lastConfirmedAt, text);
    optionalMember(w, "lastPulledAt", checkpoint.lastPulledAt, text);
    w.key("lastSeenServerSyncVersion");
    w.integer(checkpoint.lastSeenServerSyncVersion);
    w.key("serverSyncVersion");
    w.integer(checkpoint.serverSyncVersion);
    optionalMember(w, "updatedAt", checkpoint.updatedAt, text);
    w.endObject();
}

void writeSyncScope(DocumentWriter& w, const DesktopSyncScopeStateRecord& record) {
    w.beginObject();
    // The value may be a deep tree of its own; it is indented from the depth the writer has
    // reached.
    w.key("current");
    w.value(record.current);
    w.key("scopeKey");
    w.string(record.scopeKey);
    w.key("scopeType");
    w.string(record.scopeType);
    w.key("syncVersion");
    w.integer(record.syncVersion);
    w.key("updatedAt");
    w.string(record.updatedAt);
    optionalMember(w, "updatedByDeviceId", record.updatedByDeviceId, [&](const auto& v) { w.string(v); });
    w.endObject();
}

// Each write function puts out exactly one object, and the element call before it sets the comma
// and indent. An empty list comes out as [].
template <typename T, typename Write>
void writeArray(DocumentWriter& w, const std::vector<T>& records, Write write) {
    w.beginArray();
    for (const auto& record : records) {
        w.element();
        write(w, record);
    }
    w.endArray();
}

}  // namespace

// Copies, then runs the rvalue overload on the copy, so the rules live in one place and this
// object stays unchanged.
DesktopLocalSyncState DesktopLocalSyncState::normalized() const& { return DesktopLocalSyncState(*this).normalized(); }

DesktopLocalSyncState DesktopLocalSyncState::normalized() && {
    // Takes over the contents to avoid copying a long outbox. The object it was called on should
    // not be read afterwards.
    DesktopLocalSyncState state = std::move(*this);
    state.schemaVersion = 1;
    // Done before the sequences are checked. A gap left by a removed operation is no problem: 1,
    // 2, 3 without its middle is 1, 3, which still rises.
    std::erase_if(state.outboxOperations, [](const auto& operation) { return operation.operationType == "delete_pet"; });
    // The list is in the order the changes were made; sequences that do not rise along it (a file from before
    // they existed, or one edited by hand) are rebuilt from that order.
    bool increasing = true;
    // Starting at 0 means that the first sequence must be at least 1. Operations read without one
    // hold 0 and so trigger the renumbering.
    std::int64_t previous = 0;
    for (const auto& operation : state.outboxOperations) {
        if (operation.sequence <= previous) {
            increasing = false;
            break;
        }
        previous = operation.sequence;
    }
    if (!increasing) {
        // All operations are renumbered, not only those out of step: 5, 5, 9 becomes 1, 2, 3,
        // while 4, 7, 9 already rises and is left alone.
        std::int64_t next = 1;
        for (auto& operation : state.outboxOperations) operation.sequence = next++;
    }
    // Absent becomes an empty list, so a normalised state is written with "syncScopes": [].
    if (!state.syncScopes) state.syncScopes.emplace();
    // An empty event id counts as none, and the member is then left out of the file.
    if (state.generationTaskStreamLastEventId && state.generationTaskStreamLastEventId->empty()) {
        state.generationTaskStreamLastEventId.reset();
    }
    return state;
}

// Returns the document as read, before any normalising. schemaVersion and the three record lists
// must be present; the checkpoint, the scopes and the event id may be missing or null.
DesktopLocalSyncState decodeDesktopLocalSyncState(std::string_view text) {
    json document;
    try {
        // Parsed in its own try so that broken syntax is reported as "not JSON", apart from
        // trouble with the content below.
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
        // Asked first because decodeArray insists on its key. Missing or null leaves the optional
        // unset, which differs from an empty list until normalized() is applied.
        if (optionalMember(document, "syncScopes")) {
            state.syncScopes = decodeArray<DesktopSyncScopeStateRecord>(document, "syncScopes", decodeSyncScope);
        }
        state.generationTaskStreamLastEventId = optionalString(document, "generationTaskStreamLastEventId");
        return state;
    } catch (const json::exception& error) {
        // Errors raised by nlohmann during conversion leave as the same exception type as the
        // checks above, so callers need not know the JSON library.
        fail(error.what());
    }
}

// Writes the state as given. Text that is not UTF-8, or a number that is not finite, throws
// std::domain_error and no partial text reaches the caller. The reserve counts 512 bytes a record:
// ten operations and two tasks make 1024 + 12 * 512 = 7168.
std::string encodeDesktopLocalSyncState(const DesktopLocalSyncState& state) {
    // About what one outbox operation takes, so the text rarely moves while it grows.
    DocumentWriter w(1024 + 512 * (state.outboxOperations.size() + state.remoteTasks.size() + state.localJobs.size() +
                                   (state.syncScopes ? state.syncScopes->size() : 0)));
    w.beginObject();
    optionalMember(w, "generationTaskStreamLastEventId", state.generationTaskStreamLastEventId,
                   [&](const auto& v) { w.string(v); });
    // The three lists are written even when empty, because decoding requires their keys. The key
    // order rule holds at this level too.
    w.key("localJobs");
    writeArray(w, state.localJobs, writeLocalJob);
    w.key("outboxOperations");
    writeArray(w, state.outboxOperations, writeOperation);
    w.key("remoteTasks");
    writeArray(w, state.remoteTasks, writeRemoteTask);
    w.key("schemaVersion");
    w.integer(state.schemaVersion);
    optionalMember(w, "syncCheckpoint", state.syncCheckpoint, [&](const auto& v) { writeCheckpoint(w, v); });
    optionalMember(w, "syncScopes", state.syncScopes, [&](const auto& v) { writeArray(w, v, writeSyncScope); });
    w.endObject();
    std::string text = w.take();
    // Added after the writer has finished, so the file ends with a line break; JSON parsers skip
    // it as white space.
    text += '\n';
    return text;
}

}  // namespace plovtern
