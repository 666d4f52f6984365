/*
 * Turns the device's local pet settings into JSON text and back. Decoding parses the text, checks
 * the type of each known field and reports a problem as a DecodingError carrying the path of the
 * field. Encoding first checks that the numbers can be written, then estimates the size and writes
 * the keys in a fixed order. Neither direction cleans the data: dropping empty ids, malformed
 * action keys and duplicates is the separate step normalized(), which a caller has to ask for.
 */
#include "sync/DesktopLocalDeviceStateFile.hpp"

#include <cmath>
#include <set>
#include <stdexcept>

#include "platform/JSONFields.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "policy/PolicyDecoding.hpp"

namespace plovtern {

namespace {

[[noreturn]] void typeMismatch(const std::string& key, const std::string& expected) {
    throw DecodingError(key, "Expected " + expected);
}

// The default branch words the object case and would also take a field type added later, so a new
// type needs its own case to be described correctly.
std::string expectedText(JSONFieldType type) {
    switch (type) {
        case JSONFieldType::integer:
            return "an integer";
        case JSONFieldType::string:
            return "a text";
        case JSONFieldType::array:
            return "a list";
        case JSONFieldType::stringArray:
            return "a list of texts";
        case JSONFieldType::boolean:
            return "a boolean";
        default:
            return "an object";
    }
}

// Handed to JSONFields as its failure callback. It does not return, and it gives top-level fields
// the same error type and wording that the map decoders below produce for nested entries.
void deviceStateFieldFailure(const JSONFieldProblem& problem) {
    typeMismatch(std::string(problem.key), expectedText(problem.expected));
}

// Walks the whole tree and stops at the first NaN or infinity. Texts, booleans, null and empty
// containers hold no number and count as finite.
bool isFiniteTree(const JSONValue& value) {
    if (const auto* number = value.number()) return std::isfinite(*number);
    if (const auto* object = value.object()) {
        for (const auto& [key, element] : *object) {
            if (!isFiniteTree(element)) return false;
        }
    }
    if (const auto* array = value.array()) {
        for (const auto& element : *array) {
            if (!isFiniteTree(element)) return false;
        }
    }
    return true;
}

JSONValue decodeValue(const JSONValue& value, const std::string& path) {
    // A number too large for a double reads as infinity, which no JSON writer takes back.
    if (!isFiniteTree(value)) throw DecodingError(path, "Number is not representable");
    return value;
}

// The result refers into the given JSON value, so that value must outlive it. No return is needed
// after the mismatch call, which always throws.
const JSONValue::Object& decodeObject(const JSONValue& json, const std::string& path) {
    if (const auto* object = json.object()) return *object;
    typeMismatch(path, "an object");
}

std::map<std::string, std::string> decodeTextMap(const JSONValue& json, const std::string& path) {
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : decodeObject(json, path)) {
        const auto* text = value.string();
        // The path names the exact entry: a number stored under "cat" in localAvailabilityByPetId
        // is reported at "localAvailabilityByPetId.cat". One bad entry fails the whole decode; it
        // is not skipped.
        if (!text) typeMismatch(path + "." + key, "a text");
        map.emplace(key, *text);
    }
    return map;
}

std::map<std::string, bool> decodeBooleanMap(const JSONValue& json, const std::string& path) {
    std::map<std::string, bool> map;
    for (const auto& [key, value] : decodeObject(json, path)) {
        const auto* boolean = value.boolean();
        if (!boolean) typeMismatch(path + "." + key, "a boolean");
        map.emplace(key, *boolean);
    }
    return map;
}

JSONValue::Object decodeValueMap(const JSONValue& json, const std::string& path) {
    JSONValue::Object map;
    for (const auto& [key, value] : decodeObject(json, path)) map.emplace(key, decodeValue(value, path + "." + key));
    return map;
}

// The counterpart of decodeValue for writing. It throws invalid_argument, since here the bad
// number comes from the state in memory and not from a document.
void requireFinite(const JSONValue::Object& map) {
    for (const auto& [key, value] : map) {
        if (!isFiniteTree(value)) throw std::invalid_argument("Invalid number value (NaN or infinity) in JSON write");
    }
}

// Expects values that have already passed requireFinite, as encode() arranges before it creates
// the writer. The key is a view because pet ids are passed here as well as fixed names.
void writeValueMap(JSONTextStreamWriter& writer, std::string_view key, const JSONValue::Object& map) {
    writer.key(key);
    writer.beginObject();
    for (const auto& [name, value] : map) {
        writer.key(name);
        writer.value(value);
    }
    writer.endObject();
}

void writeTextMap(JSONTextStreamWriter& writer, const char* key, const std::map<std::string, std::string>& map) {
    writer.key(key);
    writer.beginObject();
    for (const auto& [name, text] : map) {
        writer.stringMember(name, text);
    }
    writer.endObject();
}

void writeBooleanMap(JSONTextStreamWriter& writer, const char* key, const std::map<std::string, bool>& map) {
    writer.key(key);
    writer.beginObject();
    for (const auto& [name, flag] : map) {
        writer.key(name);
        writer.boolean(flag);
    }
    writer.endObject();
}

// Declared ahead because the object and value overloads call each other.
std::size_t approximateSize(const JSONValue& value);

// Roughly the written size: indentation, quotes and separators at a guessed 16 bytes per member.
std::size_t approximateSize(const JSONValue::Object& object) {
    std::size_t size = 4;
    for (const auto& [key, presentMember] : object) size += key.size() + 16 + approximateSize(presentMember);
    return size;
}

std::size_t approximateSize(const JSONValue& value) {
    if (const auto* text = value.string()) return text->size() + 2;
    if (const auto* object = value.object()) return approximateSize(*object);
    if (const auto* array = value.array()) {
        std::size_t size = 4;
        for (const auto& element : *array) size += 16 + approximateSize(element);
        return size;
    }
    // Numbers, booleans and null inside a JSON value all share this flat estimate.
    return 24;
}

std::size_t approximateSize(const std::string& text) { return text.size() + 2; }
std::size_t approximateSize(bool) { return 5; }

template <class Map>
std::size_t approximateMapSize(const Map& map) {
    // For example, a text map holding only "cat" with the value "ready" counts 32 + 3 + 16 + 7 =
    // 58, the 7 being five letters and two quotes.
    std::size_t size = 32;
    for (const auto& [key, value] : map) size += key.size() + 16 + approximateSize(value);
    return size;
}

}  // namespace

DesktopLocalDeviceState DesktopLocalDeviceState::empty() { return DesktopLocalDeviceState{}; }

// Keeps the first occurrence of each id in the given order: "b", "", "a", "b" becomes "b", "a".
std::vector<std::string> DesktopLocalDeviceState::orderedUniquePetIds(const std::vector<std::string>& ids) {
    std::vector<std::string> ordered;
    // The views point into the caller's list, which does not change during the loop, so no id is
    // copied just to be compared.
    std::set<std::string_view> seen;
    ordered.reserve(ids.size());
    for (const auto& id : ids) {
        if (id.empty() || !seen.insert(id).second) continue;
        ordered.push_back(id);
    }
    return ordered;
}

// Joins without checking. A colon inside either id gives a key such as "a:b:c", which
// isValidActionKey refuses and normalized() therefore drops.
std::string DesktopLocalDeviceState::actionKey(std::string_view petId, std::string_view actionId) {
    std::string key;
    key.reserve(petId.size() + 1 + actionId.size());
    key.append(petId).append(":").append(actionId);
    return key;
}

// Accepts exactly one colon with text on both sides. "cat:wave" passes; ":wave" has its colon at
// 0, "cat:" has it at the last position (3 + 1 == 4), and "a:b:c" has a second one, so all three
// fail.
bool DesktopLocalDeviceState::isValidActionKey(std::string_view key) {
    const auto colon = key.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == key.size()) return false;
    return key.find(':', colon + 1) == std::string_view::npos;
}

// Works on a copy and leaves this object as it was. The appearance and behavior overrides pass
// through untouched.
DesktopLocalDeviceState DesktopLocalDeviceState::normalized() const {
    DesktopLocalDeviceState state = *this;

    // Only the copy is cleared; the loop below reads the original map of this object and rebuilds
    // the copy from it.
    state.petConfigOverridesByPetId.clear();
    for (const auto& [petId, fields] : petConfigOverridesByPetId) {
        if (petId.empty()) continue;
        JSONValue::Object kept;
        for (const auto& [name, value] : fields) {
            if (!name.empty()) kept.emplace(name, value);
        }
        // A pet left without any named field disappears entirely, so no empty override object is
        // kept for it.
        if (!kept.empty()) state.petConfigOverridesByPetId.emplace(petId, std::move(kept));
    }

    if (state.selectedPetId && state.selectedPetId->empty()) state.selectedPetId.reset();
    // An absent list stays absent, and a list that ends up empty stays present. The difference
    // survives encoding, which leaves out the key only for an absent list.
    if (state.activePetIds) state.activePetIds = orderedUniquePetIds(*state.activePetIds);

    std::erase_if(state.localAvailabilityByPetId,
                  [](const auto& entry) { return entry.first.empty() || entry.second.empty(); });
    // Only the id is tested: a stored false is a real override and has to stay.
    std::erase_if(state.petPinnedOverridesByPetId, [](const auto& entry) { return entry.first.empty(); });
    std::erase_if(state.actionRuntimePreferenceOverridesByKey,
                  [](const auto& entry) { return !isValidActionKey(entry.first); });
    std::erase_if(state.actionBindingOverridesByKey,
                  [](const auto& entry) { return !isValidActionKey(entry.first) || entry.second.empty(); });
    // Set whatever version was decoded, since the result follows the rules above.
    state.schemaVersion = 1;
    return state;
}

// Starts from a default state and overwrites only the fields found, so a missing key keeps its
// default. The version number is stored but not compared with anything.
DesktopLocalDeviceState DesktopLocalDeviceState::decode(std::string_view text) {
    JSONValue document;
    try {
        document = readJSONText(text);
    } catch (const std::exception& error) {
        // Only errors recognised as JSON errors become a DecodingError, with an empty path for the
        // whole document; any other exception goes on unchanged.
        if (!isJSONError(error)) throw;
        throw DecodingError("", std::string("The data is not valid JSON: ") + error.what());
    }
    const JSONFields root(decodeObject(document, ""), deviceStateFieldFailure);

    DesktopLocalDeviceState state;
    if (const auto version = root.optionalInteger("schemaVersion")) state.schemaVersion = *version;
    state.selectedPetId = root.optionalString("selectedPetId");
    state.activePetIds = root.optionalStrings("activePetIds");
    if (const auto* value = root.optional("localAvailabilityByPetId")) {
        state.localAvailabilityByPetId = decodeTextMap(*value, "localAvailabilityByPetId");
    }
    if (const auto* value = root.optional("appearanceOverrides")) {
        state.appearanceOverrides = decodeValueMap(*value, "appearanceOverrides");
    }
    if (const auto* value = root.optional("behaviorOverrides")) {
        state.behaviorOverrides = decodeValueMap(*value, "behaviorOverrides");
    }
    if (const auto* value = root.optional("petConfigOverridesByPetId")) {
        for (const auto& [petId, fields] : decodeObject(*value, "petConfigOverridesByPetId")) {
            // The pet id becomes part of the path, so a bad number is reported as
            // "petConfigOverridesByPetId.cat.scale" for a field "scale" of the pet "cat".
            state.petConfigOverridesByPetId.emplace(petId,
                                                    decodeValueMap(fields, "petConfigOverridesByPetId." + petId));
        }
    }
    if (const auto* value = root.optional("petPinnedOverridesByPetId")) {
        state.petPinnedOverridesByPetId = decodeBooleanMap(*value, "petPinnedOverridesByPetId");
    }
    if (const auto* value = root.optional("actionRuntimePreferenceOverridesByKey")) {
        state.actionRuntimePreferenceOverridesByKey =
            decodeBooleanMap(*value, "actionRuntimePreferenceOverridesByKey");
    }
    if (const auto* value = root.optional("actionBindingOverridesByKey")) {
        state.actionBindingOverridesByKey = decodeTextMap(*value, "actionBindingOverridesByKey");
    }
    return state;
}

std::string DesktopLocalDeviceState::encode() const {
    // Nothing is written when a number cannot be.
    requireFinite(appearanceOverrides);
    requireFinite(behaviorOverrides);
    // The remaining maps hold only texts and booleans, so these three checks cover all the numbers
    // that come from JSON values.
    for (const auto& [petId, fields] : petConfigOverridesByPetId) requireFinite(fields);
    // Written into a buffer sized up front: growing a string of a hundred kilobytes step by step costs more
    // than the writing itself (each step copies it into fresh pages).
    std::size_t size = 256 + approximateMapSize(localAvailabilityByPetId) + approximateMapSize(appearanceOverrides) +
                       approximateMapSize(behaviorOverrides) + approximateMapSize(petConfigOverridesByPetId) +
                       approximateMapSize(petPinnedOverridesByPetId) +
                       approximateMapSize(actionRuntimePreferenceOverridesByKey) +
                       approximateMapSize(actionBindingOverridesByKey);
    if (selectedPetId) size += selectedPetId->size();
    if (activePetIds) {
        for (const auto& id : *activePetIds) size += id.size() + 8;
    }
    // Keys in order at every level, as the file has always had them.
    JSONTextStreamWriter writer(JSONTextStreamWriter::Layout::indented, size);
    writer.beginObject();
    // The order of these calls is the order of the keys in the text, so a new field belongs at its
    // alphabetical place, and its size in the estimate above. Empty maps are still written, as
    // empty objects.
    writeTextMap(writer, "actionBindingOverridesByKey", actionBindingOverridesByKey);
    writeBooleanMap(writer, "actionRuntimePreferenceOverridesByKey", actionRuntimePreferenceOverridesByKey);
    if (activePetIds) {
        writer.key("activePetIds");
        writer.strings(*activePetIds);
    }
    writeValueMap(writer, "appearanceOverrides", appearanceOverrides);
    writeValueMap(writer, "behaviorOverrides", behaviorOverrides);
    writeTextMap(writer, "localAvailabilityByPetId", localAvailabilityByPetId);
    // The outer object is opened by hand because each pet adds an object of its own, keyed by its
    // id.
    writer.key("petConfigOverridesByPetId");
    writer.beginObject();
    for (const auto& [petId, fields] : petConfigOverridesByPetId) writeValueMap(writer, petId, fields);
    writer.endObject();
    writeBooleanMap(writer, "petPinnedOverridesByPetId", petPinnedOverridesByPetId);
    writer.integerMember("schemaVersion", schemaVersion);
    // Left out when nothing is selected, which decode() reads back as no selection.
    if (selectedPetId) {
        writer.stringMember("selectedPetId", *selectedPetId);
    }
    writer.endObject();
    return writer.take();
}

// The values are matched by position, so their order has to follow the snapshot type; swapping two
// of the same type, such as the two boolean maps, would still compile. The schema version is not
// passed on.
DesktopLocalDeviceStateSnapshot DesktopLocalDeviceState::snapshot() const {
    return DesktopLocalDeviceStateSnapshot{selectedPetId,
                                           activePetIds,
                                           localAvailabilityByPetId,
                                           appearanceOverrides,
                                           behaviorOverrides,
                                           petConfigOverridesByPetId,
                                           petPinnedOverridesByPetId,
                                           actionRuntimePreferenceOverridesByKey,
                                           actionBindingOverridesByKey};
}

}  // namespace plovtern
