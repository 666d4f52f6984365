/*
 * Turns loosely typed JSON into the checked values the runtime host works with, and turns outgoing
 * events and decision requests back into JSON. Every reader follows one pattern: look members up
 * through small helpers that give null for anything missing or of the wrong type, test the
 * required ones together, then copy into a local result. A failed test throws a
 * DesktopBridgeFailure whose code names the part, so a caller receives a complete value or none. A
 * decision is read from the top down, handing its request, effects and debug data to their own
 * readers, whose failures pass through unchanged.
 */
#include "runtimehost/RuntimeHostModels.hpp"

#include <cmath>
#include <utility>

#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// Points into the object, so the result holds only while that object lives and keeps the entry. A
// key that is present with JSON null gives a pointer to a null value, not nullptr; callers that
// treat the two differently rely on this.
const JSONValue* member(const JSONObject& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

// A missing key and a value that is not text both give nullptr, so one null test in a reader
// covers both. An empty text still counts as present.
const std::string* textMember(const JSONObject& object, const std::string& key) {
    const JSONValue* value = member(object, key);
    return value != nullptr ? value->string() : nullptr;
}

const double* numberMember(const JSONObject& object, const std::string& key) {
    const JSONValue* value = member(object, key);
    return value != nullptr ? value->number() : nullptr;
}

// Copies the text out, so the result may outlive the JSON. A member of the wrong type reads as
// absent here: an optional "surface" holding 5 becomes nullopt and does not fail the read.
std::optional<std::string> optionalText(const JSONObject& object, const std::string& key) {
    const std::string* text = textMember(object, key);
    return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<double> optionalNumber(const JSONObject& object, const std::string& key) {
    const double* number = numberMember(object, key);
    return number != nullptr ? std::optional<double>(*number) : std::nullopt;
}

// A whole number that fits int64 exactly; 2^63 itself does not.
std::optional<std::int64_t> wholeInt64(double value) {
    // Drops infinities, NaN and fractions: 3.0 goes on, 2.5 does not.
    if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
    // The range is tested before the cast because converting a double outside int64 is undefined
    // behavior. Both bounds are powers of two and so exact as doubles. The lower one is itself a
    // valid int64 and is accepted; the largest int64, 2^63 - 1, has no exact double, so the upper
    // test is against 2^63 with >=.
    if (value < -9223372036854775808.0 || value >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace

// The views refer to string literals and stay valid for the whole run. With no default case, a
// compiler that warns about unhandled enumerators can point out a kind added without a name.
std::string_view toString(RuntimeEventKind kind) {
    switch (kind) {
        case RuntimeEventKind::ambientTick:
            return "ambient.tick";
        case RuntimeEventKind::clickHead:
            return "click.head";
        case RuntimeEventKind::dragStart:
            return "drag.start";
        case RuntimeEventKind::drop:
            return "drop";
        case RuntimeEventKind::pointerClose:
            return "pointer.close";
        case RuntimeEventKind::pointerSwat:
            return "pointer.swat";
        case RuntimeEventKind::pointerToyWand:
            return "pointer.toy_wand";
        case RuntimeEventKind::locomotionStroll:
            return "locomotion.stroll";
        case RuntimeEventKind::locomotionWindowTopStroll:
            return "locomotion.window_top_stroll";
        case RuntimeEventKind::locomotionSystemBarStroll:
            return "locomotion.system_bar_stroll";
        case RuntimeEventKind::playbackFinished:
            return "playback.finished";
        case RuntimeEventKind::movementFinished:
            return "movement.finished";
    }
    // Reached only for a value that matches no case above.
    return "ambient.tick";
}

// Finds the kind by comparing against toString for each one, so the names are written in one place
// and the two directions cannot drift apart. The match is exact, case included.
std::optional<RuntimeEventKind> runtimeEventKindFromString(std::string_view text) {
    // Depends on the enumerators being consecutive, with ambientTick first and movementFinished
    // last. "drop" has the value 3 and is found on the fourth pass; a kind declared after
    // movementFinished would not be found until this bound moves with it.
    for (int raw = static_cast<int>(RuntimeEventKind::ambientTick);
         raw <= static_cast<int>(RuntimeEventKind::movementFinished); ++raw) {
        const auto kind = static_cast<RuntimeEventKind>(raw);
        if (toString(kind) == text) return kind;
    }
    return std::nullopt;
}

RuntimeEventInput::RuntimeEventInput(RuntimeEventKind kind, JSONObject payload, std::string occurredAt)
    : type(toString(kind)), payload(std::move(payload)), occurredAt(std::move(occurredAt)) {}

JSONValue RuntimeEventInput::jsonValue() const {
    JSONObject object{{"type", JSONValue(type)}, {"occurredAt", JSONValue(occurredAt)}};
    // An empty payload is left out altogether, so a reader sees no "payload" member, not an empty
    // object.
    if (!payload.empty()) object.emplace("payload", JSONValue(payload));
    return JSONValue(std::move(object));
}

// Writes `memory` itself and does not look at memoryText. When the input was prepared for a
// provider that writes the memory from the text, `memory` may hold only a part, and so does this
// result.
JSONValue RuntimeDecisionInput::jsonValue() const {
    return JSONValue(JSONObject{
        {"state", JSONValue(state)},
        {"currentActionId", currentActionId ? JSONValue(*currentActionId) : JSONValue()},
        {"event", event.jsonValue()},
        {"signals", JSONValue(signals)},
        {"memory", JSONValue(memory)},
        {"capabilityReport", capabilityReport},
    });
}

// Written out by hand because a defaulted comparison would include memoryText, and shared pointers
// compare by address: two equal requests with separately built texts would differ.
bool RuntimeDecisionInput::operator==(const RuntimeDecisionInput& other) const {
    return state == other.state && currentActionId == other.currentActionId && event == other.event &&
           signals == other.signals && memory == other.memory && capabilityReport == other.capabilityReport;
}

// All or nothing: ["a", 1] gives nullopt, not a shortened list. An empty array is valid and gives
// an empty vector, which callers can tell from nullopt.
std::optional<std::vector<std::string>> stringArray(const JSONValue* value) {
    if (value == nullptr || value->array() == nullptr) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(value->array()->size());
    for (const auto& element : *value->array()) {
        if (element.string() == nullptr) return std::nullopt;
        texts.push_back(*element.string());
    }
    return texts;
}

// ---- Runtime snapshot ----

DesktopRuntimeSnapshotPayload DesktopRuntimeSnapshotPayload::read(const JSONValue& json,
                                                                  const std::optional<std::string>& petId,
                                                                  const DesktopPolicyProvider& policyProvider) {
    const auto invalid = [] { return DesktopBridgeFailure("runtime_snapshot_invalid", "Runtime snapshot is invalid"); };
    const JSONObject* snapshot = json.object();
    if (snapshot == nullptr) throw invalid();

    // The pet is the caller's choice, else the snapshot's "selectedPetId", else the first active
    // one. A "selectedPetId" of null counts as absent and falls through to the active pets. The
    // caller's id is not compared with the active list.
    std::optional<std::string> selected = petId;
    if (!selected) selected = optionalText(*snapshot, "selectedPetId");
    if (!selected) selected = firstActivePetId(json);
    if (!selected) throw invalid();

    const JSONValue* status = runtimeStatus(json, *selected);
    if (status == nullptr) throw invalid();
    // runtimeStatus returns only objects, so this dereference needs no test of its own. The
    // reference and the pointers below point into json.
    const JSONObject& statusObject = *status->object();
    const std::string* state = textMember(statusObject, "state");
    const JSONValue* capabilityReport = member(statusObject, "capabilityReport");
    if (state == nullptr || capabilityReport == nullptr || capabilityReport->object() == nullptr) throw invalid();

    DesktopRuntimeSnapshotPayload payload;
    // Moved from only now, after the status lookup above has used the id.
    payload.selectedPetId = std::move(*selected);
    payload.state = *state;
    payload.currentActionId = optionalText(statusObject, "currentActionId");
    payload.capabilityReport = *capabilityReport;
    // Derived from the whole snapshot, not from the selected pet's status.
    payload.runtimeSignals = policyProvider.runtimeBehaviorSignals(*snapshot);
    return payload;
}

std::optional<std::string> DesktopRuntimeSnapshotPayload::firstActivePetId(const JSONValue& snapshot) {
    const JSONObject* object = snapshot.object();
    if (object == nullptr) return std::nullopt;
    const JSONValue* active = member(*object, "activePetIds");
    if (active == nullptr || active->array() == nullptr) return std::nullopt;
    // Elements that are not texts are skipped, unlike in stringArray: [null, "a"] gives "a".
    for (const auto& element : *active->array()) {
        if (element.string() != nullptr) return *element.string();
    }
    return std::nullopt;
}

// Prefers the pet's own entry and falls back to the single "runtimeStatus" when the map is missing
// or empty, lacks the pet, or holds something other than an object for it. The fallback is taken
// whichever pet was asked for. The result points into the snapshot and must not outlive it.
const JSONValue* DesktopRuntimeSnapshotPayload::runtimeStatus(const JSONValue& snapshot, const std::string& petId) {
    const JSONObject* object = snapshot.object();
    if (object == nullptr) return nullptr;
    if (const JSONValue* byPet = member(*object, "runtimeStatusesByPetId");
        byPet != nullptr && byPet->object() != nullptr && !byPet->object()->empty()) {
        const JSONValue* status = member(*byPet->object(), petId);
        if (status != nullptr && status->object() != nullptr) return status;
    }
    const JSONValue* single = member(*object, "runtimeStatus");
    return single != nullptr && single->object() != nullptr ? single : nullptr;
}

// ---- Contract sets ----

const std::set<std::string>& RuntimeContract::channels() {
    // Built on the first call, with initialization that C++ makes thread-safe, and kept until the
    // program ends, so callers may hold the reference.
    static const std::set<std::string> all{"base", "reaction"};
    return all;
}

const std::set<std::string>& RuntimeContract::playbackModes() {
    static const std::set<std::string> all{"loop", "oneshot", "hold", "oneshot_to_hold"};
    return all;
}

const std::set<std::string>& RuntimeContract::effects() {
    static const std::set<std::string> all{"wait", "recordMemory", "moveWindow", "setState", "returnToState"};
    return all;
}

// ---- Decision readers ----

RuntimePlayRequest readRuntimePlayRequest(const JSONValue& json) {
    const auto invalid = [] {
        return DesktopBridgeFailure("runtime_play_request_invalid", "Runtime play request is invalid");
    };
    const JSONObject* object = json.object();
    if (object == nullptr) throw invalid();
    const std::string* type = textMember(*object, "type");
    const std::string* channel = textMember(*object, "channel");
    const std::string* actionId = textMember(*object, "actionId");
    const std::string* fallbackAction = textMember(*object, "fallbackAction");
    const std::string* playbackMode = textMember(*object, "playbackMode");
    const std::string* state = textMember(*object, "state");
    const std::string* reason = textMember(*object, "reason");
    const double* priority = numberMember(*object, "priority");
    const JSONValue* interruptible = member(*object, "interruptible");
    // These nine members are required. Only presence and type are tested here, so an empty
    // actionId passes.
    if (type == nullptr || channel == nullptr || actionId == nullptr || fallbackAction == nullptr ||
        playbackMode == nullptr || state == nullptr || reason == nullptr || priority == nullptr ||
        interruptible == nullptr || interruptible->boolean() == nullptr) {
        throw invalid();
    }
    if (*type != "playAction" || !RuntimeContract::channels().contains(*channel) ||
        !RuntimeContract::playbackModes().contains(*playbackMode)) {
        throw invalid();
    }
    // JSON numbers arrive as doubles, while the priority is a whole number: 10.0 becomes 10, and
    // 1.5 fails the request instead of being rounded.
    const auto wholePriority = wholeInt64(*priority);
    if (!wholePriority) throw invalid();

    RuntimePlayRequest request;
    request.type = *type;
    request.channel = *channel;
    request.actionId = *actionId;
    request.fallbackAction = *fallbackAction;
    request.playbackMode = *playbackMode;
    request.priority = *wholePriority;
    request.interruptible = *interruptible->boolean();
    request.state = *state;
    request.reason = *reason;
    // From here on members are optional, and one of the wrong type is dropped, not rejected. The
    // durations are taken as given, with no range check.
    request.returnPolicy = optionalText(*object, "returnPolicy");
    request.resumeCheckpoint = optionalText(*object, "resumeCheckpoint");
    request.resumeDeadlineSeconds = optionalNumber(*object, "resumeDeadlineSeconds");
    request.minimumDurationSeconds = optionalNumber(*object, "minimumDurationSeconds");
    request.durationSeconds = optionalNumber(*object, "durationSeconds");
    return request;
}

RuntimeMovementEffect readRuntimeMovementEffect(const JSONValue& json) {
    const JSONObject* object = json.object();
    const double* directionX = object != nullptr ? numberMember(*object, "directionX") : nullptr;
    const double* distance = object != nullptr ? numberMember(*object, "distance") : nullptr;
    const double* duration = object != nullptr ? numberMember(*object, "duration") : nullptr;
    // When json is not an object all three pointers are null, so this one test also guards the
    // later uses of object.
    if (directionX == nullptr || distance == nullptr || duration == nullptr) {
        throw DesktopBridgeFailure("runtime_movement_effect_invalid", "Runtime movement effect is invalid");
    }
    RuntimeMovementEffect movement;
    movement.directionX = *directionX;
    movement.distance = *distance;
    movement.duration = *duration;
    movement.surface = optionalText(*object, "surface");
    movement.easing = optionalText(*object, "easing");
    return movement;
}

RuntimeEffect readRuntimeEffect(const JSONValue& json) {
    const JSONObject* object = json.object();
    const std::string* type = object != nullptr ? textMember(*object, "type") : nullptr;
    if (type == nullptr || !RuntimeContract::effects().contains(*type)) {
        throw DesktopBridgeFailure("runtime_effect_invalid", "Runtime effect is invalid");
    }
    RuntimeEffect effect;
    effect.type = *type;
    // No field is required by the effect's type: a "wait" without "seconds" reads successfully
    // with `seconds` unset, so whoever carries out the effect must handle that.
    effect.key = optionalText(*object, "key");
    effect.value = optionalText(*object, "value");
    effect.seconds = optionalNumber(*object, "seconds");
    // A present movement is read whatever it holds: null is a broken movement, not none.
    if (const JSONValue* movement = member(*object, "movement")) effect.movement = readRuntimeMovementEffect(*movement);
    return effect;
}

// Takes a pointer so that the result of a member lookup can be passed straight in, absent or not.
RuntimeDecisionDebug RuntimeDecisionDebug::read(const JSONValue* json) {
    const auto invalid = [] {
        return DesktopBridgeFailure("runtime_decision_invalid", "Runtime decision debug data is invalid");
    };
    if (json == nullptr || json->object() == nullptr) throw invalid();
    const JSONObject& object = *json->object();
    auto suppressedReasons = stringArray(member(object, "suppressedReasons"));
    auto capabilityMissing = stringArray(member(object, "capabilityMissing"));
    // Both lists must be present even when there is nothing to list; an empty array satisfies
    // this.
    if (!suppressedReasons || !capabilityMissing) throw invalid();
    RuntimeDecisionDebug debug;
    debug.selectedNodeId = optionalText(object, "selectedNodeId");
    debug.suppressedReasons = std::move(*suppressedReasons);
    debug.capabilityMissing = std::move(*capabilityMissing);
    return debug;
}

RuntimeDecision RuntimeDecision::read(const JSONValue& json) {
    const JSONObject* object = json.object();
    const std::string* nextState = object != nullptr ? textMember(*object, "nextState") : nullptr;
    const JSONValue* memoryWrites = object != nullptr ? member(*object, "memoryWrites") : nullptr;
    const JSONValue* effects = object != nullptr ? member(*object, "effects") : nullptr;
    if (nextState == nullptr || memoryWrites == nullptr || memoryWrites->object() == nullptr || effects == nullptr ||
        effects->array() == nullptr) {
        throw DesktopBridgeFailure("runtime_decision_invalid", "Runtime decision is invalid");
    }

    RuntimeDecision decision;
    // Null and absent both mean that there is nothing to play. Any other value must be a complete
    // play request, or the whole decision fails.
    if (const JSONValue* request = member(*object, "request"); request != nullptr && !request->isNull()) {
        decision.request = readRuntimePlayRequest(*request);
    }
    decision.nextState = *nextState;
    decision.memoryWrites = *memoryWrites->object();
    decision.effects.reserve(effects->array()->size());
    // Keeps the order of the array. A single bad effect throws and discards the decision built so
    // far.
    for (const auto& effect : *effects->array()) decision.effects.push_back(readRuntimeEffect(effect));
    decision.debug = RuntimeDecisionDebug::read(member(*object, "debug"));
    return decision;
}

// Detaches the memory writes, runs the const overload on what remains, then puts them into the
// result, so a large object is not copied. If that overload throws, the caller's value has already
// lost its writes.
RuntimeDecision RuntimeDecision::read(JSONValue&& json) {
    JSONObject writes;
    // The value is the caller's to give up, so its members may be moved out of it.
    if (auto* object = const_cast<JSONObject*>(json.object())) {
        const auto found = object->find("memoryWrites");
        if (found != object->end()) {
            if (auto* taken = const_cast<JSONObject*>(found->second.object())) {
                // An exchange, not a plain move: a moved-from map is only in some valid state,
                // while this leaves a definite empty object for the const overload to copy
                // cheaply.
                writes = std::exchange(*taken, JSONObject{});
            }
        }
    }
    // Still an object where it was one, so the checks come out as for the value as it was.
    RuntimeDecision decision = read(static_cast<const JSONValue&>(json));
    // Overwrites the empty object the const overload copied. A "memoryWrites" that was missing or
    // not an object has thrown before this point.
    decision.memoryWrites = std::move(writes);
    return decision;
}

RuntimeDecisionReportResult RuntimeDecisionReportResult::read(const JSONValue& json) {
    const JSONObject* object = json.object();
    const JSONValue* accepted = object != nullptr ? member(*object, "accepted") : nullptr;
    const std::string* state = object != nullptr ? textMember(*object, "state") : nullptr;
    // Tests that "accepted" is a boolean, not that it is true: a refused report is a valid answer
    // and comes back with accepted false.
    if (accepted == nullptr || accepted->boolean() == nullptr || state == nullptr) {
        throw DesktopBridgeFailure("runtime_report_invalid", "Runtime report response is invalid");
    }
    RuntimeDecisionReportResult result;
    result.accepted = *accepted->boolean();
    result.currentActionId = optionalText(*object, "currentActionId");
    result.state = *state;
    return result;
}

}  // namespace plovtern
