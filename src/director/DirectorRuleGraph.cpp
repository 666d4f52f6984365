/*
 * Turns a parsed JSON rule document into a typed graph and answers lookups on it.
 * DirectorRuleGraph::read drives the work: it checks the outline, reads the entrypoints with their
 * triggers, then the sequences with their steps, and only then compares ids and references across
 * them. Steps and random branches are read by two helpers that call each other and pass along a
 * nesting count. A failed check throws, so a caller gets either a complete graph or none. No state
 * is kept between calls.
 */
#include "director/DirectorRuleGraph.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <set>
#include <utility>

#include "director/DirectorJSONReading.hpp"
#include "platform/Text.hpp"

namespace plovtern {

namespace {

using namespace DirectorJSONReading;

// The name lookups further down search only this array and the next one, so an enumerator left out
// here would have a name in toString but could not be read from a document.
constexpr std::array allInteractionKinds{DirectorPointerInteractionKind::catTease,
                                         DirectorPointerInteractionKind::proximity,
                                         DirectorPointerInteractionKind::dwell, DirectorPointerInteractionKind::motion};
constexpr std::array allZones{DirectorPointerZone::near, DirectorPointerZone::mid, DirectorPointerZone::far};

// Both ends of these limits are allowed: 200 entrypoints pass and 201 fail, and a random step with
// a single branch is refused. They bound the breadth of a document, while
// DirectorRuleStep::maximumRandomNesting bounds its depth.
constexpr std::size_t maximumEntrypoints = 200;
constexpr std::size_t maximumSequences = 200;
constexpr std::size_t maximumSequenceSteps = 500;
constexpr std::size_t minimumBranches = 2;
constexpr std::size_t maximumBranches = 16;
constexpr std::size_t maximumBranchSteps = 200;

// A JSON object with at least one key, as every object of the document must be.
const JSONValue::Object* nonEmptyObject(const JSONValue& json) {
    const auto* object = json.object();
    return object == nullptr || object->empty() ? nullptr : object;
}

// Null covers an absent key, a value that is no array and a size outside the closed range, so a
// caller reports all of them with one message.
const JSONValue::Array* arrayOfSize(const JSONValue::Object& object, const std::string& key, std::size_t lowest,
                                    std::size_t highest) {
    const auto* array = arrayAt(object, key);
    return array == nullptr || array->size() < lowest || array->size() > highest ? nullptr : array;
}

// "^[a-zA-Z0-9._:-]{1,120}$" over the whole text.
bool isRuleIdentifier(const std::string* text) {
    return text != nullptr && DirectorJSONReading::isIdentifier(*text, 120);
}
// "^[a-zA-Z0-9._:-]{1,160}$" over the whole text.
bool isKey(const std::string* text) { return text != nullptr && DirectorJSONReading::isIdentifier(*text, 160); }

// Whether the text has at most `limit` user-perceived characters (extended grapheme clusters).
bool hasAtMostCharacters(std::string_view text, std::size_t limit) {
    // Every character takes at least one byte.
    if (text.size() <= limit) return true;
    // The UText reads the UTF-8 bytes in place, so the text is not converted before counting. An
    // ICU failure below answers false, which makes the callers refuse the text instead of
    // accepting one that was never counted.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !utext || !characters) return false;
    characters->setText(utext.get(), status);
    if (U_FAILURE(status)) return false;
    std::size_t count = 0;
    // The iterator starts at the beginning of the text, so each boundary that next() returns ends
    // one character. Five letters of two bytes each against a limit of 5 miss the shortcut above
    // with their 10 bytes, yet pass here with a count of 5.
    for (auto boundary = characters->next(); boundary != icu::BreakIterator::DONE; boundary = characters->next()) {
        if (++count > limit) return false;
    }
    return true;
}

// An optional text key that a wrong JSON type leaves absent, but whose text must be one of the allowed ones.
std::optional<std::string> optionalChoice(const JSONValue::Object& object, const std::string& key,
                                          std::initializer_list<std::string_view> allowed, const char* message) {
    const auto* text = stringAt(object, key);
    if (text == nullptr) return std::nullopt;
    if (std::find(allowed.begin(), allowed.end(), *text) == allowed.end()) failSchema(message);
    return *text;
}

// A member that is missing or is no boolean gives the fallback without an error. The text "no"
// under "enabled" therefore leaves an entrypoint enabled, as its fallback is true.
bool booleanOr(const JSONValue::Object& object, const std::string& key, bool fallback) {
    const auto* member = memberAt(object, key);
    const auto* value = member ? member->boolean() : nullptr;
    return value ? *value : fallback;
}

// The readers of steps and branches carry how many random steps enclose them, so that a document nested past
// the limit is refused before the reader recurses any further.
DirectorRuleStep readStep(const JSONValue& json, std::size_t enclosingRandomSteps);

DirectorRuleRandomBranch readBranch(const JSONValue& json, std::size_t enclosingRandomSteps) {
    // This check comes before anything else is read, which is what ends the recursion. A step
    // directly in a sequence has count 0 and the branches of a random step there get 1, so random
    // steps nested 16 deep are read and a branch of the 17th is refused.
    if (enclosingRandomSteps > DirectorRuleStep::maximumRandomNesting) failSchema("Director random branch is invalid");
    const auto* object = nonEmptyObject(json);
    if (object == nullptr) failSchema("Director random branch is invalid");
    const auto weight = numberIn(memberAt(*object, "weight"), 0, 10000);
    const auto* steps = arrayOfSize(*object, "steps", 1, maximumBranchSteps);
    // The range of numberIn includes both ends, so a weight of 0 gets through it and has to be
    // refused here; 0.5 is accepted.
    if (!weight || *weight <= 0 || steps == nullptr) failSchema("Director random branch is invalid");
    DirectorRuleRandomBranch branch{.weight = *weight, .steps = {}};
    branch.steps.reserve(steps->size());
    // The steps keep the count of their branch, since only entering another random step makes the
    // nesting deeper.
    for (const auto& step : *steps) branch.steps.push_back(readStep(step, enclosingRandomSteps));
    return branch;
}

// The id must have 1 to 200 characters but need not match the identifier pattern, and it is not
// compared with any list of actions. Code that has to do so can collect the ids with
// DirectorRuleStep::actionIds.
DirectorRuleStep::PlayAction readPlayAction(const JSONValue::Object& object) {
    const auto* actionId = stringAt(object, "actionId");
    if (actionId == nullptr || actionId->empty() || !hasAtMostCharacters(*actionId, 200)) {
        failSchema("Director playAction step is invalid");
    }
    auto mirrorMode =
        optionalChoice(object, "mirrorMode", {"inherit", "disabled"}, "Director playAction mirror mode is invalid");
    auto playbackMode = optionalChoice(object, "playbackMode", {"loop", "oneshot", "hold", "oneshot_to_hold"},
                                       "Director playAction playback mode is invalid");
    return {.actionId = *actionId,
            .playbackMode = std::move(playbackMode),
            .waitForCompletion = booleanOr(object, "waitForCompletion", false),
            .mirrorMode = std::move(mirrorMode)};
}

// The "type" text picks the alternative of the variant. The four names handled here are tried
// first and the rest are looked up as host capabilities, so a capability that shared one of those
// names would not be reached.
DirectorRuleStep readStep(const JSONValue& json, std::size_t enclosingRandomSteps) {
    const auto* object = nonEmptyObject(json);
    const auto* type = object ? stringAt(*object, "type") : nullptr;
    if (type == nullptr) failSchema("Director rule step is invalid");

    if (*type == "playAction") return {readPlayAction(*object)};
    if (*type == "wait") {
        return {DirectorRuleStep::Wait{.durationMs = DirectorRuleEntrypoint::durationMs(
                                           memberAt(*object, "durationMs"), "Director wait step duration is invalid")}};
    }
    if (*type == "random") {
        const auto* branches = arrayOfSize(*object, "branches", minimumBranches, maximumBranches);
        if (branches == nullptr) failSchema("Director random step is invalid");
        DirectorRuleStep::Random random;
        random.branches.reserve(branches->size());
        // The added 1 stands for the random step just entered. Without it the count would stay the
        // same at every level and readBranch could not stop a deep document.
        for (const auto& branch : *branches) random.branches.push_back(readBranch(branch, enclosingRandomSteps + 1));
        return {std::move(random)};
    }
    if (*type == "setCooldown") {
        const auto* key = stringAt(*object, "key");
        if (!isKey(key)) failSchema("Director setCooldown step key is invalid");
        return {DirectorRuleStep::SetCooldown{
            .key = *key,
            .durationMs = DirectorRuleEntrypoint::durationMs(memberAt(*object, "durationMs"),
                                                             "Director setCooldown duration is invalid")}};
    }
    const auto kind = directorPackHostCapabilityKindFromString(*type);
    if (!kind) failSchema("Director rule step type is unsupported");
    auto payload = DirectorPackHostCapabilityPayload::read(*kind, *object);
    // The typed payload and a copy of the whole object are both kept, so two capability steps are
    // equal only when their raw objects match as well.
    return {DirectorRuleStep::HostCapability{.kind = *kind, .payload = std::move(payload), .rawPayload = *object}};
}

}  // namespace

// These names are also what the lookup from text compares with, so changing one changes which
// documents can be read. The return after the switch serves only a value outside the enumerators.
std::string_view toString(DirectorPointerInteractionKind kind) {
    switch (kind) {
        case DirectorPointerInteractionKind::catTease:
            return "catTease";
        case DirectorPointerInteractionKind::proximity:
            return "proximity";
        case DirectorPointerInteractionKind::dwell:
            return "dwell";
        case DirectorPointerInteractionKind::motion:
            return "motion";
    }
    return "proximity";
}

std::string_view toString(DirectorPointerZone zone) {
    switch (zone) {
        case DirectorPointerZone::near:
            return "near";
        case DirectorPointerZone::mid:
            return "mid";
        case DirectorPointerZone::far:
            return "far";
    }
    return "far";
}

// Comparing with toString gives both directions a single spelling: "catTease" is found, "cattease"
// gives nullopt.
std::optional<DirectorPointerInteractionKind> directorPointerInteractionKindFromString(std::string_view raw) {
    for (const auto kind : allInteractionKinds) {
        if (toString(kind) == raw) return kind;
    }
    return std::nullopt;
}

std::optional<DirectorPointerZone> directorPointerZoneFromString(std::string_view raw) {
    for (const auto zone : allZones) {
        if (toString(zone) == raw) return zone;
    }
    return std::nullopt;
}

// Only an absent member is optional: one that is present but wrong fails instead of being dropped.
// With the range 1 to 600000 used for minDwellMs, a value of 0 throws the message.
std::optional<std::int64_t> DirectorPointerRuleTrigger::optionalInt(const JSONValue* value, std::int64_t lowest,
                                                                    std::int64_t highest, const char* message) {
    if (value == nullptr) return std::nullopt;
    const auto whole = integerIn(value, lowest, highest);
    if (!whole) failSchema(message);
    return whole;
}

std::optional<double> DirectorPointerRuleTrigger::optionalDouble(const JSONValue* value, double lowest, double highest,
                                                                 const char* message) {
    if (value == nullptr) return std::nullopt;
    const auto number = numberIn(value, lowest, highest);
    if (!number) failSchema(message);
    return number;
}

// The interaction is needed for every pointer trigger. The other members may be absent, apart from
// the two that the checks at the end tie to dwell and motion.
DirectorPointerRuleTrigger DirectorPointerRuleTrigger::read(const JSONValue::Object& object) {
    const auto* interactionName = stringAt(object, "interaction");
    const auto interaction =
        interactionName ? directorPointerInteractionKindFromString(*interactionName) : std::nullopt;
    if (!interaction) failSchema("Director pointer trigger interaction is invalid");

    DirectorPointerRuleTrigger trigger;
    trigger.interaction = *interaction;
    // A zone that is not text counts as absent, but text that names no zone is an error.
    if (const auto* zoneName = stringAt(object, "zone")) {
        trigger.zone = directorPointerZoneFromString(*zoneName);
        if (!trigger.zone) failSchema("Director pointer trigger zone is invalid");
    }
    trigger.minDistancePx =
        optionalInt(memberAt(object, "minDistancePx"), 0, 100000, "Director pointer trigger minDistancePx is invalid");
    trigger.maxDistancePx =
        optionalInt(memberAt(object, "maxDistancePx"), 0, 100000, "Director pointer trigger maxDistancePx is invalid");
    // The limits are compared only when both are given, and they may be equal: 50 and 50 pass,
    // while a minimum of 50 with a maximum of 49 fails.
    if (trigger.minDistancePx && trigger.maxDistancePx && *trigger.maxDistancePx < *trigger.minDistancePx) {
        failSchema("Director pointer trigger distance range is invalid");
    }
    trigger.minDwellMs =
        optionalInt(memberAt(object, "minDwellMs"), 1, 600000, "Director pointer trigger minDwellMs is invalid");
    trigger.minSpeedPxPerSec = optionalDouble(memberAt(object, "minSpeedPxPerSec"), 0, 100000,
                                              "Director pointer trigger minSpeedPxPerSec is invalid");
    trigger.probability =
        optionalDouble(memberAt(object, "probability"), 0, 1, "Director pointer trigger probability is invalid");
    // The two checks from here on run after the members are read, so an out-of-range value has
    // already failed with its own message and only an absent one gets this far. Other kinds may
    // still carry minDwellMs or minSpeedPxPerSec.
    if (trigger.interaction == DirectorPointerInteractionKind::dwell && !trigger.minDwellMs) {
        failSchema("Director pointer dwell trigger requires minDwellMs");
    }
    if (trigger.interaction == DirectorPointerInteractionKind::motion && !trigger.minSpeedPxPerSec) {
        failSchema("Director pointer motion trigger requires minSpeedPxPerSec");
    }
    return trigger;
}

std::optional<double> DirectorRuleTrigger::optionalProbability(const JSONValue* value) {
    if (value == nullptr) return std::nullopt;
    const auto probability = numberIn(value, 0, 1);
    if (!probability) failSchema("Director trigger probability is invalid");
    return probability;
}

std::optional<std::string> DirectorRuleTrigger::optionalLabel(const JSONValue* value) {
    if (value == nullptr) return std::nullopt;
    const auto* text = value->string();
    if (text == nullptr) failSchema("Director manual trigger label is invalid");
    // Trimming comes before both checks, so a label of spaces alone is refused as empty, and 80
    // characters with spaces around them still fit. The trimmed text is what gets stored.
    auto label = trimmingWhitespaceAndNewlines(*text);
    if (label.empty() || !hasAtMostCharacters(label, 80)) failSchema("Director manual trigger label is invalid");
    return label;
}

// The "type" text decides which alternative is built, and each one reads only its own members. An
// unknown member is passed over without an error.
DirectorRuleTrigger DirectorRuleTrigger::read(const JSONValue& json) {
    const auto* object = nonEmptyObject(json);
    const auto* type = object ? stringAt(*object, "type") : nullptr;
    if (type == nullptr) failSchema("Director rule trigger is invalid");

    if (*type == "manual") {
        const auto* triggerId = stringAt(*object, "triggerId");
        if (!isRuleIdentifier(triggerId)) failSchema("Director manual trigger is invalid");
        return {Manual{.triggerId = *triggerId, .label = optionalLabel(memberAt(*object, "label"))}};
    }
    if (*type == "idle") {
        const auto minIdleMs = DirectorRuleEntrypoint::durationMs(memberAt(*object, "minIdleMs"),
                                                                  "Director idle trigger duration is invalid");
        return {Idle{.minIdleMs = minIdleMs, .probability = optionalProbability(memberAt(*object, "probability"))}};
    }
    if (*type == "timer") {
        const auto intervalMs = DirectorRuleEntrypoint::durationMs(memberAt(*object, "intervalMs"),
                                                                   "Director timer trigger interval is invalid");
        return {Timer{.intervalMs = intervalMs, .probability = optionalProbability(memberAt(*object, "probability"))}};
    }
    if (*type == "desktopEvent") {
        const auto* eventName = stringAt(*object, "eventName");
        if (!isRuleIdentifier(eventName)) failSchema("Director desktop event trigger is invalid");
        return {DesktopEvent{.eventName = *eventName}};
    }
    if (*type == "pointer") return {DirectorPointerRuleTrigger::read(*object)};
    // failSchema throws and does not come back, which is why no return follows it. The checks
    // above rely on the same thing when they use a pointer or optional right after testing it.
    failSchema("Director rule trigger type is unsupported");
}

// Passing the call on keeps the durations of triggers, steps and cooldowns under the same rule as
// those of host capabilities.
std::int64_t DirectorRuleEntrypoint::durationMs(const JSONValue* value, const char* message) {
    return DirectorPackHostCapabilityPayload::durationMs(value, message);
}

DirectorRuleEntrypoint DirectorRuleEntrypoint::read(const JSONValue& json) {
    const auto* object = nonEmptyObject(json);
    if (object == nullptr) failSchema("Director rule entrypoint is invalid");
    const auto* entrypointId = stringAt(*object, "entrypointId");
    const auto* trigger = memberAt(*object, "trigger");
    const auto* sequenceId = stringAt(*object, "sequenceId");
    const auto priority = integerIn(memberAt(*object, "priority"), 0, 10000);
    // One message covers the four required members. Priority is among them: leaving it out is an
    // error and does not fall back to the 0 of the struct.
    if (!isRuleIdentifier(entrypointId) || trigger == nullptr || !isRuleIdentifier(sequenceId) || !priority) {
        failSchema("Director rule entrypoint is invalid");
    }
    std::optional<std::string> cooldownKey;
    // The cooldown key and the cooldown time are read independently, so either may be present
    // without the other. A key that is not text counts as absent.
    if (const auto* key = stringAt(*object, "cooldownKey")) {
        if (!isKey(key)) failSchema("Director rule entrypoint cooldown key is invalid");
        cooldownKey = *key;
    }
    std::optional<std::int64_t> cooldownMs;
    if (const auto* value = memberAt(*object, "cooldownMs")) {
        cooldownMs = durationMs(value, "Director rule entrypoint cooldown is invalid");
    }
    // The trigger is read after the entrypoint's own members, so when both are wrong the failure
    // names the entrypoint.
    auto readTrigger = DirectorRuleTrigger::read(*trigger);
    return {.entrypointId = *entrypointId,
            .trigger = std::move(readTrigger),
            .sequenceId = *sequenceId,
            .priority = *priority,
            .cooldownKey = std::move(cooldownKey),
            .cooldownMs = cooldownMs,
            .enabled = booleanOr(*object, "enabled", true)};
}

// Defined here and not defaulted in the class, because DirectorRuleStep is only declared at that
// point in the header and comparing the vectors needs the complete type. Comparing nested random
// steps comes back to this operator.
bool DirectorRuleRandomBranch::operator==(const DirectorRuleRandomBranch& other) const {
    return weight == other.weight && steps == other.steps;
}

DirectorRuleRandomBranch DirectorRuleRandomBranch::read(const JSONValue& json) {
    // A branch read on its own sits in one random step.
    return readBranch(json, 1);
}

// Starts the count at 0, as for a step that stands directly in a sequence.
DirectorRuleStep DirectorRuleStep::read(const JSONValue& json) { return readStep(json, 0); }

std::string_view DirectorRuleStep::type() const {
    // The case numbers follow the order of the alternatives in the variant of DirectorRuleStep, so
    // reordering them or adding one means changing this switch too. The default expects
    // HostCapability, and std::get throws if the variant holds something else.
    switch (value.index()) {
        case 0:
            return "playAction";
        case 1:
            return "wait";
        case 2:
            return "random";
        case 3:
            return "setCooldown";
        default:
            return toString(std::get<HostCapability>(value).kind);
    }
}

std::vector<std::string> DirectorRuleStep::actionIds(const std::vector<DirectorRuleStep>& steps) {
    // Depth first with a stack of its own: a graph built in code may nest deeper than a read one.
    std::vector<std::string> ids;
    // Each entry is a list of steps and the index of the next one to visit. The top entry is the
    // list being walked, and the ones beneath it wait where they were left.
    std::vector<std::pair<const std::vector<DirectorRuleStep>*, std::size_t>> pending{{&steps, 0}};
    while (!pending.empty()) {
        auto& [list, next] = pending.back();
        if (next == list->size()) {
            pending.pop_back();
            continue;
        }
        // The index moves on before any branch is pushed, because growing the vector can
        // invalidate the references list and next. The step itself lies in the graph and stays
        // valid.
        const auto& step = (*list)[next++];
        if (const auto* play = std::get_if<PlayAction>(&step.value)) {
            ids.push_back(play->actionId);
        } else if (const auto* random = std::get_if<Random>(&step.value)) {
            // Branches go on in reverse so that the first is walked first.
            for (auto branch = random->branches.rbegin(); branch != random->branches.rend(); ++branch) {
                // For play A, random with branches (B) and (C), then play D, C goes on first and B
                // on top of it. B and C are walked before the outer list resumes, giving A, B, C,
                // D.
                pending.emplace_back(&branch->steps, 0);
            }
        }
    }
    return ids;
}

DirectorRuleSequence DirectorRuleSequence::read(const JSONValue& json) {
    const auto* object = nonEmptyObject(json);
    const auto* sequenceId = object ? stringAt(*object, "sequenceId") : nullptr;
    const auto* steps = object ? arrayOfSize(*object, "steps", 1, maximumSequenceSteps) : nullptr;
    // When the JSON is no object or an empty one, both lookups above are null, so this check
    // covers that case together with a bad id and a wrong number of steps.
    if (!isRuleIdentifier(sequenceId) || steps == nullptr) failSchema("Director rule sequence is invalid");
    DirectorRuleSequence sequence{.sequenceId = *sequenceId, .steps = {}};
    sequence.steps.reserve(steps->size());
    // Every step starts again at 0, so random steps side by side do not add up: two of them, each
    // nested 16 deep, are both accepted.
    for (const auto& step : *steps) sequence.steps.push_back(readStep(step, 0));
    return sequence;
}

DirectorRuleGraph DirectorRuleGraph::read(const JSONValue& json) {
    const auto* object = nonEmptyObject(json);
    const auto* schemaVersion = object ? stringAt(*object, "schemaVersion") : nullptr;
    const auto* entrypoints = object ? arrayAt(*object, "entrypoints") : nullptr;
    const auto* sequences = object ? arrayAt(*object, "sequences") : nullptr;
    if (schemaVersion == nullptr || entrypoints == nullptr || sequences == nullptr) {
        failSchema("Director rule graph is invalid");
    }
    // The outline check above only asks for the right JSON types. An empty entrypoints array
    // therefore gets past it and fails here, with the same message as an unsupported version.
    if (*schemaVersion != "director-rules.v1" || entrypoints->empty() || entrypoints->size() > maximumEntrypoints ||
        sequences->empty() || sequences->size() > maximumSequences) {
        failSchema("Director rule graph constants are unsupported");
    }
    DirectorRuleGraph graph{.schemaVersion = *schemaVersion, .entrypoints = {}, .sequences = {}, .metadata = {}};
    graph.entrypoints.reserve(entrypoints->size());
    for (const auto& entrypoint : *entrypoints) graph.entrypoints.push_back(DirectorRuleEntrypoint::read(entrypoint));
    graph.sequences.reserve(sequences->size());
    for (const auto& sequence : *sequences) graph.sequences.push_back(DirectorRuleSequence::read(sequence));

    // The sets hold views into the strings of the graph, so they can be filled only once both
    // vectors are complete; adding elements later could leave the views dangling. Entrypoints and
    // sequences have separate sets, so an entrypoint may share its id with a sequence.
    std::set<std::string_view> entrypointIds;
    for (const auto& entrypoint : graph.entrypoints) {
        if (!entrypointIds.insert(entrypoint.entrypointId).second) failSchema("Director rule graph ids must be unique");
    }
    std::set<std::string_view> sequenceIds;
    for (const auto& sequence : graph.sequences) {
        if (!sequenceIds.insert(sequence.sequenceId).second) failSchema("Director rule graph ids must be unique");
    }
    // References are checked last because entrypoints are read before the sequences they name. The
    // check goes one way only: a sequence that no entrypoint names is accepted.
    for (const auto& entrypoint : graph.entrypoints) {
        if (!sequenceIds.contains(entrypoint.sequenceId)) {
            failSchema("Director rule entrypoint must reference an existing sequence");
        }
    }
    // Metadata is copied without any check, so its content cannot make the graph fail.
    if (const auto* metadata = memberAt(*object, "metadata")) graph.metadata = *metadata;
    return graph;
}

// Searches in document order. The pointer leads into the graph's own vector, so it holds only as
// long as the graph lives and its sequences are not changed.
const DirectorRuleSequence* DirectorRuleGraph::sequence(std::string_view id) const {
    for (const auto& candidate : sequences) {
        if (candidate.sequenceId == id) return &candidate;
    }
    return nullptr;
}

// The same search over the entrypoints, with the same limit on how long the pointer holds.
// Disabled entrypoints are found too, so a caller that cares has to look at enabled.
const DirectorRuleEntrypoint* DirectorRuleGraph::entrypoint(std::string_view id) const {
    for (const auto& candidate : entrypoints) {
        if (candidate.entrypointId == id) return &candidate;
    }
    return nullptr;
}

}  // namespace plovtern
