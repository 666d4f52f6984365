/*
 * Turns the runtime's requests and decisions from JSON into structs and back. Each enum is tied to
 * a vocabulary of wire texts in which a text's position is the enum's numeric value, so the
 * readers and the as_str overloads share one table per enum. A request is parsed to a document,
 * then read member by member through nested struct readers, with the memory map handed to the
 * memory module. A decision leaves either as a JSON value tree or as text written straight to an
 * output, and the two routes must keep the same members. Optional members are left out when unset,
 * while a decision without a request writes null.
 */
#include "runtime_core/model.hpp"

#include "runtime_core/arena.hpp"
#include "runtime_core/memory.hpp"

namespace plovtern_runtime {

namespace {

// Linear search for an exact, case-sensitive match; the position found becomes the enum value. The
// cast is right only while the enumerators count up from 0 in vocabulary order. With the state
// vocabulary, "focused" sits at position 2 and so gives the state numbered 2; a text that isn't
// listed gives nothing.
template <class E>
std::optional<E> exactly(const json::Vocabulary& vocabulary, std::string_view text) {
    for (std::size_t i = 0; i < vocabulary.texts.size(); ++i) {
        if (vocabulary.texts[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

// The order of the texts is part of the contract with the enum: "idle" is 0 and
// "system_bar_locomotion" is 14. Putting a new text in the middle without the matching enumerator
// would shift the meaning of all the later ones. The table is a function static, built on the
// first call and kept for the life of the program, so the returned reference stays valid; the
// vocabularies below work the same way.
const json::Vocabulary& runtimeStateVocabulary() {
    static const json::Vocabulary v{{"idle", "ambient", "focused", "playing", "reacting", "dragging", "hiding",
                                     "resting", "recovering", "do_not_disturb", "working", "reporting", "locomotion",
                                     "window_top_locomotion", "system_bar_locomotion"}};
    return v;
}

const json::Vocabulary& runtimeEventTypeVocabulary() {
    static const json::Vocabulary v{{"drag.start", "drag.move", "drop", "ambient.tick", "focus.tick", "pointer.close",
                                     "pointer.swat", "pointer.toy_wand", "click.head", "click.body",
                                     "locomotion.stroll", "locomotion.window_top_stroll",
                                     "locomotion.system_bar_stroll", "playback.finished", "movement.finished"}};
    return v;
}

const json::Vocabulary& rendererKindVocabulary() {
    static const json::Vocabulary v{{"frame2d"}};
    return v;
}

const json::Vocabulary& runtimePlaybackModeVocabulary() {
    static const json::Vocabulary v{{"loop", "oneshot", "hold", "oneshot_to_hold"}};
    return v;
}

const json::Vocabulary& runtimeChannelVocabulary() {
    static const json::Vocabulary v{{"base", "reaction"}};
    return v;
}

const json::Vocabulary& runtimeEffectTypeVocabulary() {
    static const json::Vocabulary v{{"wait", "recordMemory", "moveWindow", "setState", "returnToState"}};
    return v;
}

const json::Vocabulary& runtimeRequestTypeVocabulary() {
    static const json::Vocabulary v{{"playAction"}};
    return v;
}

// The way back from enum to wire text, through the same tables the readers use, so a value written
// here reads back as the same enumerator.
std::string_view as_str(RuntimeState state) { return json::textOf(runtimeStateVocabulary(), state); }
std::string_view as_str(RuntimeEventType type) { return json::textOf(runtimeEventTypeVocabulary(), type); }
std::string_view as_str(RendererKind kind) { return json::textOf(rendererKindVocabulary(), kind); }
std::string_view as_str(RuntimePlaybackMode mode) { return json::textOf(runtimePlaybackModeVocabulary(), mode); }
std::string_view as_str(RuntimeChannel channel) { return json::textOf(runtimeChannelVocabulary(), channel); }
std::string_view as_str(RuntimeEffectType type) { return json::textOf(runtimeEffectTypeVocabulary(), type); }
std::string_view as_str(RuntimeRequestType type) { return json::textOf(runtimeRequestTypeVocabulary(), type); }

// For plain text that may not be a state at all: an unknown text is an ordinary empty result here,
// while readRuntimeState works on a parsed node of a document.
std::optional<RuntimeState> runtime_state_try_from(std::string_view text) {
    return exactly<RuntimeState>(runtimeStateVocabulary(), text);
}

std::optional<RuntimeEventType> runtime_event_type_try_from(std::string_view text) {
    return exactly<RuntimeEventType>(runtimeEventTypeVocabulary(), text);
}

// Manifest spellings are looser than the wire vocabulary, so this doesn't go through exactly.
// Hyphens become underscores first, and "short-loop" matches as "short_loop". Case is not folded:
// "Loop" matches nothing and falls through to Oneshot, as do a missing text and an unknown one.
RuntimePlaybackMode playback_mode_from_manifest(const std::optional<std::string>& text) {
    if (!text) return RuntimePlaybackMode::Oneshot;
    std::string normalized = *text;
    for (char& c : normalized) {
        if (c == '-') c = '_';
    }
    if (normalized == "loop" || normalized == "short_loop" || normalized == "seamless_loop" ||
        normalized == "responsive_loop") {
        return RuntimePlaybackMode::Loop;
    }
    // "oneshot_to_hold" becomes plain Hold here, although the wire vocabulary lists it as a mode
    // of its own, which readRuntimePlaybackMode keeps apart.
    if (normalized == "hold" || normalized == "holdable" || normalized == "oneshot_to_hold" ||
        normalized == "one_shot_or_hold") {
        return RuntimePlaybackMode::Hold;
    }
    return RuntimePlaybackMode::Oneshot;
}

// readVariant gives a position in the vocabulary, and the cast relies on the same enum order as
// exactly does. The three readers below follow this pattern.
RuntimeState readRuntimeState(const json::Document& document, const json::Node& node) {
    return static_cast<RuntimeState>(json::readVariant(document, node, runtimeStateVocabulary()));
}

RuntimeEventType readRuntimeEventType(const json::Document& document, const json::Node& node) {
    return static_cast<RuntimeEventType>(json::readVariant(document, node, runtimeEventTypeVocabulary()));
}

RendererKind readRendererKind(const json::Document& document, const json::Node& node) {
    return static_cast<RendererKind>(json::readVariant(document, node, rendererKindVocabulary()));
}

RuntimePlaybackMode readRuntimePlaybackMode(const json::Document& document, const json::Node& node) {
    return static_cast<RuntimePlaybackMode>(json::readVariant(document, node, runtimePlaybackModeVocabulary()));
}

// ---------------------------------------------------------------- reading the request

namespace {

// A text or null; null reads as none.
std::optional<std::string> readOptionalString(const json::Document& document, const json::Node& node) {
    if (node.kind == json::Node::Kind::null) return std::nullopt;
    return json::readString(document, node);
}

// Capability names to booleans; a repeated name keeps its last value.
std::map<std::string, bool> readCapabilities(const json::Document& document, const json::Node& node) {
    if (node.kind != json::Node::Kind::object) json::invalidType(document, node, "a map");
    std::map<std::string, bool> capabilities;
    for (const auto& member : node.members) {
        // Assigning through operator[] is what lets a later duplicate win; emplace would keep the
        // first value instead.
        capabilities[std::string(member.key)] = json::readBool(document, member.value);
    }
    return capabilities;
}

// The handlers are registered first and write into the local event by reference; read() then goes
// through the members, and the require calls come last because they ask which members were met.
// The payload may be absent, the other two may not.
RuntimeEvent readRuntimeEvent(const json::Document& document, const json::Node& node) {
    RuntimeEvent event;
    json::StructReader reader(document, node, "struct RuntimeEvent");
    reader.on("type", [&](const json::Node& value) { event.type = readRuntimeEventType(document, value); })
        .on("payload",
            [&](const json::Node& value) {
                // A null payload counts as no payload, which differs from an empty object: {}
                // gives a payload that is present and has no entries.
                if (value.kind == json::Node::Kind::null) {
                    event.payload.reset();
                } else {
                    event.payload = json::readMap(document, value);
                }
            })
        .on("occurredAt", [&](const json::Node& value) { event.occurredAt = json::readString(document, value); });
    reader.read();
    reader.require("type");
    reader.require("occurredAt");
    return event;
}

// All four members are required, so a host with nothing to report still has to send empty lists
// and an empty capabilities object.
RuntimeCapabilityReport readRuntimeCapabilityReport(const json::Document& document, const json::Node& node) {
    RuntimeCapabilityReport report;
    json::StructReader reader(document, node, "struct RuntimeCapabilityReport");
    reader.on("rendererKind", [&](const json::Node& value) { report.rendererKind = readRendererKind(document, value); })
        .on("availableActions",
            [&](const json::Node& value) { report.availableActions = json::readStrings(document, value); })
        .on("unavailableActions",
            [&](const json::Node& value) { report.unavailableActions = json::readStrings(document, value); })
        .on("capabilities", [&](const json::Node& value) { report.capabilities = readCapabilities(document, value); });
    reader.read();
    reader.require("rendererKind");
    reader.require("availableActions");
    reader.require("unavailableActions");
    reader.require("capabilities");
    return report;
}

// Ties the nested readers together. Only state, event and capabilityReport are required;
// currentActionId, signals and memory keep their defaults when absent. `carry` matters to the
// memory map alone and decides whether its two long lists are built or stay as read.
RuntimeInput readRuntimeInput(const json::Document& document, const json::Node& node, bool carry) {
    RuntimeInput input;
    json::StructReader reader(document, node, "struct RuntimeInput");
    reader.on("state", [&](const json::Node& value) { input.state = readRuntimeState(document, value); })
        .on("currentActionId",
            [&](const json::Node& value) { input.currentActionId = readOptionalString(document, value); })
        .on("event", [&](const json::Node& value) { input.event = readRuntimeEvent(document, value); })
        .on("signals", [&](const json::Node& value) { input.signals = json::readMap(document, value); })
        .on("memory", [&](const json::Node& value) { input.memory = memory::read_memory(document, value, carry); })
        .on("capabilityReport",
            [&](const json::Node& value) { input.capabilityReport = readRuntimeCapabilityReport(document, value); });
    reader.read();
    reader.require("state");
    reader.require("event");
    reader.require("capabilityReport");
    return input;
}

}  // namespace

// Passes false for `carry` because the document is local and ends with this call: lists left as
// read would refer to nodes that may be gone once the input is returned.
RuntimeInput read_runtime_input(std::string_view text) {
    const json::Document document = json::Document::parseInPlace(text);
    return readRuntimeInput(document, document.root(), false);
}

// Outside an arena scope this behaves like read_runtime_input. Inside one, the returned input can
// still refer to the text and to the arena's nodes, so both must outlast it until the decision has
// been written.
RuntimeInput read_runtime_input_in_place(std::string_view text) {
    // Inside a scope the nodes live in the arena, past the document itself.
    const bool carry = arena::current() != nullptr;
    const json::Document document = json::Document::parseInPlace(text);
    return readRuntimeInput(document, document.root(), carry);
}

// ---------------------------------------------------------------- writing the decision

namespace {

json::Value textValue(std::string_view text) { return json::Value(std::string(text)); }

json::Value stringsValue(const std::vector<std::string>& texts) {
    json::Value::Array array;
    array.reserve(texts.size());
    for (const auto& text : texts) array.emplace_back(text);
    return json::Value(std::move(array));
}

// An unset optional leaves its key out altogether instead of writing null, so a reader of the
// output must test for the key's presence.
void putIfSet(json::Value::Object& object, const char* key, const std::optional<std::string>& text) {
    if (text) object.emplace(key, *text);
}

void putIfSet(json::Value::Object& object, const char* key, const std::optional<double>& number) {
    if (number) object.emplace(key, json::Value::floating(*number));
}

}  // namespace

// The three numbers are stored as floats even when whole, unlike the numbers memory::number_value
// makes, which turn whole values into integers.
json::Value movement_to_value(const RuntimeMovementEffect& movement) {
    json::Value::Object object;
    object.emplace("directionX", json::Value::floating(movement.directionX));
    object.emplace("distance", json::Value::floating(movement.distance));
    object.emplace("duration", json::Value::floating(movement.duration));
    putIfSet(object, "surface", movement.surface);
    putIfSet(object, "easing", movement.easing);
    return json::Value(std::move(object));
}

// Only "type" is always present; which of the other members appear depends on what the effect has
// set.
json::Value effect_to_value(const RuntimeEffect& effect) {
    json::Value::Object object;
    object.emplace("type", textValue(as_str(effect.type)));
    putIfSet(object, "key", effect.key);
    putIfSet(object, "value", effect.value);
    putIfSet(object, "seconds", effect.seconds);
    if (effect.movement) object.emplace("movement", movement_to_value(*effect.movement));
    return json::Value(std::move(object));
}

json::Value play_request_to_value(const RuntimePlayRequest& request) {
    // Members appended in key order.
    json::Value::Object object;
    // Room for the most members a request can have: nine fixed and five optional. A new member
    // needs this raised, and its append placed where its key sorts, as resumeCheckpoint comes
    // before resumeDeadlineSeconds and both before returnPolicy.
    object.reserve(14);
    object.append("actionId", request.actionId);
    object.append("channel", textValue(as_str(request.channel)));
    if (request.durationSeconds) object.append("durationSeconds", json::Value::floating(*request.durationSeconds));
    object.append("fallbackAction", request.fallbackAction);
    object.append("interruptible", request.interruptible);
    if (request.minimumDurationSeconds) {
        object.append("minimumDurationSeconds", json::Value::floating(*request.minimumDurationSeconds));
    }
    object.append("playbackMode", textValue(as_str(request.playbackMode)));
    object.append("priority", json::Value::unsignedInteger(request.priority));
    object.append("reason", request.reason);
    if (request.resumeCheckpoint) object.append("resumeCheckpoint", *request.resumeCheckpoint);
    if (request.resumeDeadlineSeconds) {
        object.append("resumeDeadlineSeconds", json::Value::floating(*request.resumeDeadlineSeconds));
    }
    if (request.returnPolicy) object.append("returnPolicy", *request.returnPolicy);
    object.append("state", textValue(as_str(request.state)));
    object.append("type", textValue(as_str(request.type)));
    return json::Value(std::move(object));
}

json::Value debug_to_value(const RuntimeDebug& debug) {
    // Members appended in key order.
    json::Value::Object object;
    object.reserve(3);
    object.append("capabilityMissing", stringsValue(debug.capabilityMissing));
    if (debug.selectedNodeId) object.append("selectedNodeId", *debug.selectedNodeId);
    object.append("suppressedReasons", stringsValue(debug.suppressedReasons));
    return json::Value(std::move(object));
}

// Copies the decision and hands the temporary to the overload below, so the caller's decision
// stays intact. The explicit copy is also what picks the rvalue overload; passing `decision`
// itself would call this function again without end.
json::Value decision_to_value(const RuntimeDecision& decision) { return decision_to_value(RuntimeDecision(decision)); }

// Takes the memory writes out of the decision, so the caller must not count on them afterwards;
// the other members are only read.
json::Value decision_to_value(RuntimeDecision&& decision) {
    json::Value::Object object;
    object.emplace("request", decision.request ? play_request_to_value(*decision.request) : json::Value());
    object.emplace("nextState", textValue(as_str(decision.nextState)));
    // The writes can be large (recent action and event lists); move rather than copy them.
    object.emplace("memoryWrites", std::move(decision.memoryWrites));
    json::Value::Array effects;
    effects.reserve(decision.effects.size());
    for (const auto& effect : decision.effects) effects.push_back(effect_to_value(effect));
    object.emplace("effects", std::move(effects));
    object.emplace("debug", debug_to_value(decision.debug));
    return json::Value(std::move(object));
}

std::string write_decision(const RuntimeDecision& decision) {
    std::string out;
    write_decision(out, decision);
    return out;
}

namespace {

// Writes the text without first building the whole decision as a tree, so the memory writes go out
// directly from the decision with no copy or move. The keys are spelled out by hand: a member
// added to decision_to_value must be added here too, at its sorted place. A template because it
// serves both std::string and json::Buffer.
template <class Out>
void writeDecisionTo(Out& out, const RuntimeDecision& decision) {
    // The members in key order, as decision_to_value's object writes them.
    out += R"({"debug":)";
    json::write(out, debug_to_value(decision.debug));
    out += R"(,"effects":[)";
    for (std::size_t i = 0; i < decision.effects.size(); ++i) {
        // The comma goes before each effect but the first, so three effects get two commas and no
        // effects give [].
        if (i) out.push_back(',');
        json::write(out, effect_to_value(decision.effects[i]));
    }
    out += R"(],"memoryWrites":)";
    json::write(out, decision.memoryWrites);
    out += R"(,"nextState":)";
    json::writeString(out, as_str(decision.nextState));
    out += R"(,"request":)";
    if (decision.request) {
        json::write(out, play_request_to_value(*decision.request));
    } else {
        out += "null";
    }
    out.push_back('}');
}

}  // namespace

// Appends to `out` without clearing it, so what the caller has already written stays in front; the
// same holds for the buffer overload.
void write_decision(std::string& out, const RuntimeDecision& decision) { writeDecisionTo(out, decision); }

void write_decision(json::Buffer& out, const RuntimeDecision& decision) { writeDecisionTo(out, decision); }

}  // namespace plovtern_runtime
