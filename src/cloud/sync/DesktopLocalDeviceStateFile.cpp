/*
 * Turns the device's local overrides into JSON text and back, and offers a normalising copy and a
 * snapshot of them. Reading parses the text, then checks member by member: absent or null members
 * keep their defaults, while a wrong type raises a DecodingError that carries the dotted path.
 * Writing builds a JSON tree, estimates the size of the text and prints into a buffer reserved for
 * it. Neither direction calls normalized(), so a caller who wants empty ids and malformed action
 * keys removed has to ask for that separately.
 */
#include "cloud/sync/DesktopLocalDeviceStateFile.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "platform/JSONParsing.hpp"
#include "policy/PolicyDecoding.hpp"

namespace plovtern {

namespace {

using Json = nlohmann::json;

// Being noreturn, this lets decodeInteger end in a call to it without a return value.
[[noreturn]] void typeMismatch(const std::string& key, const std::string& expected) {
    throw DecodingError(key, "Expected " + expected);
}

// The member, or nothing when it is absent or null.
const Json* presentMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// Searches arrays and objects to any depth and stops at the first infinite or NaN number. Texts,
// booleans and nulls fall through to true.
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

JSONValue decodeValue(const Json& json, const std::string& path) {
    auto value = JSONValue::fromAny(json);
    if (!value) throw DecodingError(path, "Unsupported JSON value");
    // A number too large for a double reads as infinity, which no JSON writer takes back.
    if (!isFiniteTree(*value)) throw DecodingError(path, "Number is not representable");
    return std::move(*value);
}

std::int64_t decodeInteger(const Json& json, const std::string& path) {
    if (json.is_number_integer()) {
        // nlohmann keeps a non-negative literal as unsigned, so 9223372036854775808 (2^63) arrives
        // here intact. Without this test the conversion below would turn it into a negative
        // number.
        if (json.is_number_unsigned() &&
            json.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            typeMismatch(path, "an integer");
        }
        return json.get<std::int64_t>();
    }
    if (json.is_number_float()) {
        // The bounds are checked before the cast because converting an out-of-range double to an
        // integer is undefined. The lower bound is included, since -2^63 fits, and the upper one
        // is not.
        const double number = json.get<double>();
        // 3.0 is the integer 3; 3.5 is no integer. 2^63 itself does not fit.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0) {
            return static_cast<std::int64_t>(number);
        }
    }
    typeMismatch(path, "an integer");
}

const Json& decodeObject(const Json& json, const std::string& path) {
    if (!json.is_object()) typeMismatch(path, "an object");
    return json;
}

// One element of another type rejects the whole list. Order, duplicates and empty texts are kept;
// orderedUniquePetIds is what drops the latter two.
std::vector<std::string> decodeTextList(const Json& json, const std::string& path) {
    if (!json.is_array()) typeMismatch(path, "a list");
    std::vector<std::string> texts;
    texts.reserve(json.size());
    for (const auto& element : json) {
        if (!element.is_string()) typeMismatch(path, "a list of texts");
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

std::map<std::string, std::string> decodeTextMap(const Json& json, const std::string& path) {
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : decodeObject(json, path).items()) {
        // The path gains the failing key, so a number stored under "cat" in
        // localAvailabilityByPetId is reported at "localAvailabilityByPetId.cat".
        if (!value.is_string()) typeMismatch(path + "." + key, "a text");
        map.emplace(key, value.get<std::string>());
    }
    return map;
}

std::map<std::string, bool> decodeBooleanMap(const Json& json, const std::string& path) {
    std::map<std::string, bool> map;
    for (const auto& [key, value] : decodeObject(json, path).items()) {
        if (!value.is_boolean()) typeMismatch(path + "." + key, "a boolean");
        map.emplace(key, value.get<bool>());
    }
    return map;
}

JSONValue::Object decodeValueMap(const Json& json, const std::string& path) {
    JSONValue::Object map;
    for (const auto& [key, value] : decodeObject(json, path).items()) {
        map.emplace(key, decodeValue(value, path + "." + key));
    }
    return map;
}

Json encodeValue(const JSONValue& value) {
    // nlohmann would print NaN or infinity as null and so change the value silently. Throwing here
    // stops the write instead.
    if (!isFiniteTree(value)) throw std::invalid_argument("Invalid number value (NaN or infinity) in JSON write");
    return value.foundationValue();
}

Json encodeValueMap(const JSONValue::Object& map) {
    auto json = Json::object();
    for (const auto& [key, value] : map) json[key] = encodeValue(value);
    return json;
}

// Declared ahead because the object overload below calls this one for its members, and this one
// calls back for nested objects.
std::size_t approximateSize(const JSONValue& value);

// Roughly the written size: indentation, quotes and separators at a guessed 16 bytes per member.
std::size_t approximateSize(const JSONValue::Object& object) {
    std::size_t size = 4;
    // For {"a": "hi"} this gives 4 + 1 + 16 + (2 + 2) = 25. The result only feeds a reserve, so a
    // wrong guess costs memory or a regrowth, never correctness.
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
    return 24;
}

std::size_t approximateSize(const std::string& text) { return text.size() + 2; }
std::size_t approximateSize(bool) { return 5; }

// The map's value type picks the approximateSize overload: text, boolean, JSON value or nested
// object. A map holding just "cat": true counts 32 + 3 + 16 + 5 = 56.
template <class Map>
std::size_t approximateMapSize(const Map& map) {
    std::size_t size = 32;
    for (const auto& [key, value] : map) size += key.size() + 16 + approximateSize(value);
    return size;
}

template <class Map>
Json encodeScalarMap(const Map& map) {
    auto json = Json::object();
    for (const auto& [key, value] : map) json[key] = value;
    return json;
}

}  // namespace

DesktopLocalDeviceState DesktopLocalDeviceState::empty() { return DesktopLocalDeviceState{}; }

std::vector<std::string> DesktopLocalDeviceState::orderedUniquePetIds(const std::vector<std::string>& ids) {
    std::vector<std::string> ordered;
    // The views point into ids, which outlives this set, so checking for duplicates copies no
    // text.
    std::set<std::string_view> seen;
    ordered.reserve(ids.size());
    for (const auto& id : ids) {
        // The first occurrence wins: "b", "", "a", "b" becomes "b", "a".
        if (id.empty() || !seen.insert(id).second) continue;
        ordered.push_back(id);
    }
    return ordered;
}

// Joins the parts unchecked, "cat" and "wave" giving "cat:wave". Both must be non-empty and free
// of colons, or isValidActionKey refuses the key and normalized() drops its entry.
std::string DesktopLocalDeviceState::actionKey(std::string_view petId, std::string_view actionId) {
    std::string key;
    key.reserve(petId.size() + 1 + actionId.size());
    key.append(petId).append(":").append(actionId);
    return key;
}

bool DesktopLocalDeviceState::isValidActionKey(std::string_view key) {
    const auto colon = key.find(':');
    // Refuses a key with no colon, with nothing before it (":wave") or with nothing after it
    // ("cat:"). The last line then refuses a second colon, as in "a:b:c", where the split would be
    // ambiguous.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == key.size()) return false;
    return key.find(':', colon + 1) == std::string_view::npos;
}

DesktopLocalDeviceState DesktopLocalDeviceState::normalized() const {
    // All edits go to this copy. The loop below still reads the object's own
    // petConfigOverridesByPetId, which is why clearing the copy's map first loses nothing.
    DesktopLocalDeviceState state = *this;

    state.petConfigOverridesByPetId.clear();
    for (const auto& [petId, fields] : petConfigOverridesByPetId) {
        if (petId.empty()) continue;
        JSONValue::Object kept;
        for (const auto& [name, value] : fields) {
            if (!name.empty()) kept.emplace(name, value);
        }
        // A pet left with no named field disappears: {"cat": {"": 1}} and {"cat": {}} both yield
        // no entry for "cat".
        if (!kept.empty()) state.petConfigOverridesByPetId.emplace(petId, std::move(kept));
    }

    if (state.selectedPetId && state.selectedPetId->empty()) state.selectedPetId.reset();
    // A list that ends up empty stays an empty list and does not become absent; encode writes the
    // two differently.
    if (state.activePetIds) state.activePetIds = orderedUniquePetIds(*state.activePetIds);

    std::erase_if(state.localAvailabilityByPetId,
                  [](const auto& entry) { return entry.first.empty() || entry.second.empty(); });
    // Only the key is judged here, because false is a real override and must survive, unlike an
    // empty text in the maps around it.
    std::erase_if(state.petPinnedOverridesByPetId, [](const auto& entry) { return entry.first.empty(); });
    std::erase_if(state.actionRuntimePreferenceOverridesByKey,
                  [](const auto& entry) { return !isValidActionKey(entry.first); });
    std::erase_if(state.actionBindingOverridesByKey,
                  [](const auto& entry) { return !isValidActionKey(entry.first) || entry.second.empty(); });
    // Set whatever version was read, so a normalised state carries version 1.
    state.schemaVersion = 1;
    return state;
}

// Fails as a whole: the first bad member throws and no partial state is returned. Members with
// unknown names are ignored, and encode does not bring them back.
DesktopLocalDeviceState DesktopLocalDeviceState::decode(std::string_view text) {
    Json root;
    try {
        root = parseJSON(text);
    } catch (const Json::exception& error) {
        // Syntax errors belong to no member, so their path is empty, as it is for a root that is
        // not an object.
        throw DecodingError("", std::string("The data is not valid JSON: ") + error.what());
    }
    if (!root.is_object()) typeMismatch("", "an object");

    DesktopLocalDeviceState state;
    // The number is stored as read and not compared with a supported version.
    if (const auto* value = presentMember(root, "schemaVersion"))
        state.schemaVersion = decodeInteger(*value, "schemaVersion");
    if (const auto* value = presentMember(root, "selectedPetId")) {
        if (!value->is_string()) typeMismatch("selectedPetId", "a text");
        state.selectedPetId = value->get<std::string>();
    }
    if (const auto* value = presentMember(root, "activePetIds"))
        state.activePetIds = decodeTextList(*value, "activePetIds");
    if (const auto* value = presentMember(root, "localAvailabilityByPetId")) {
        state.localAvailabilityByPetId = decodeTextMap(*value, "localAvailabilityByPetId");
    }
    if (const auto* value = presentMember(root, "appearanceOverrides")) {
        state.appearanceOverrides = decodeValueMap(*value, "appearanceOverrides");
    }
    if (const auto* value = presentMember(root, "behaviorOverrides")) {
        state.behaviorOverrides = decodeValueMap(*value, "behaviorOverrides");
    }
    if (const auto* value = presentMember(root, "petConfigOverridesByPetId")) {
        for (const auto& [petId, fields] : decodeObject(*value, "petConfigOverridesByPetId").items()) {
            // The pet id becomes part of the path, so an unusable value is reported as, say,
            // "petConfigOverridesByPetId.cat.size".
            state.petConfigOverridesByPetId.emplace(petId,
                                                    decodeValueMap(fields, "petConfigOverridesByPetId." + petId));
        }
    }
    if (const auto* value = presentMember(root, "petPinnedOverridesByPetId")) {
        state.petPinnedOverridesByPetId = decodeBooleanMap(*value, "petPinnedOverridesByPetId");
    }
    if (const auto* value = presentMember(root, "actionRuntimePreferenceOverridesByKey")) {
        state.actionRuntimePreferenceOverridesByKey =
            decodeBooleanMap(*value, "actionRuntimePreferenceOverridesByKey");
    }
    if (const auto* value = presentMember(root, "actionBindingOverridesByKey")) {
        state.actionBindingOverridesByKey = decodeTextMap(*value, "actionBindingOverridesByKey");
    }
    return state;
}

std::string DesktopLocalDeviceState::encode() const {
    // nlohmann's objects keep their keys sorted, which is the order the file wants at every level.
    auto root = Json::object();
    root["schemaVersion"] = schemaVersion;
    // An absent optional writes no member, while an empty activePetIds writes []. Decoding
    // therefore tells "no list" from "a list of none". The maps below are written even when empty,
    // as {}.
    if (selectedPetId) root["selectedPetId"] = *selectedPetId;
    if (activePetIds) root["activePetIds"] = *activePetIds;
    root["localAvailabilityByPetId"] = encodeScalarMap(localAvailabilityByPetId);
    root["appearanceOverrides"] = encodeValueMap(appearanceOverrides);
    root["behaviorOverrides"] = encodeValueMap(behaviorOverrides);
    auto configs = Json::object();
    for (const auto& [petId, fields] : petConfigOverridesByPetId) configs[petId] = encodeValueMap(fields);
    root["petConfigOverridesByPetId"] = std::move(configs);
    root["petPinnedOverridesByPetId"] = encodeScalarMap(petPinnedOverridesByPetId);
    root["actionRuntimePreferenceOverridesByKey"] = encodeScalarMap(actionRuntimePreferenceOverridesByKey);
    root["actionBindingOverridesByKey"] = encodeScalarMap(actionBindingOverridesByKey);
    // Written into a buffer sized up front: growing a string of a hundred kilobytes step by step costs more
    // than the writing itself (each step copies it into fresh pages).
    std::string text;
    // The fixed 256 leaves room for the member names and brackets at the top level. Each map then
    // adds its own estimate, and the two optionals add theirs below.
    std::size_t size = 256 + approximateMapSize(localAvailabilityByPetId) + approximateMapSize(appearanceOverrides) +
                       approximateMapSize(behaviorOverrides) + approximateMapSize(petConfigOverridesByPetId) +
                       approximateMapSize(petPinnedOverridesByPetId) +
                       approximateMapSize(actionRuntimePreferenceOverridesByKey) +
                       approximateMapSize(actionBindingOverridesByKey);
    if (selectedPetId) size += selectedPetId->size();
    if (activePetIds) {
        for (const auto& id : *activePetIds) size += id.size() + 8;
    }
    text.reserve(size);
    // The writer appends to text through the adapter, so text must outlive it. The strict handler
    // throws on a string that is not valid UTF-8 instead of replacing or skipping bytes.
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(text), ' ',
                                              Json::error_handler_t::strict);
    // The arguments ask for pretty printing, non-ASCII characters left unescaped, and an indent of
    // two spaces. No newline follows the closing brace.
    writer.dump(root, true, false, 2);
    return text;
}

DesktopLocalDeviceStateSnapshot DesktopLocalDeviceState::snapshot() const {
    // The values are matched by position, so this order must follow the snapshot's declaration.
    // schemaVersion is the one member left out.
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
