/*
 * Turns JSON text into three runtime structures, a director manifest, a behavior graph and a
 * continuation manifest, and supplies built-in values for the toy wand and sleepiness sections. A
 * public read function parses the text into a Document, then passes its nodes down a tree of small
 * readers, roughly one per JSON object shape. Inside such a reader, a StructReader first gets a
 * handler per field name, then read() runs, and require() checks the mandatory names last.
 * Handlers write by reference into a local result, which is returned after those checks. Enum
 * fields go through fixed vocabularies whose order mirrors the enumerators, while conditions are
 * recognised by their shape.
 */
#include "runtime_core/registry_documents.hpp"

#include <utility>

namespace plovtern_runtime {

using json::Document;
using json::Node;
using json::StructReader;

// ---------------------------------------------------------------- vocabularies

namespace {

// Casts the text's place in the vocabulary straight to E, so the text at place n must belong to
// the enumerator with value n. For example, "reaction" sits at place 1 of the channel list and
// becomes the enumerator whose value is 1.
template <class E>
E readEnum(const Document& document, const Node& node, const json::Vocabulary& vocabulary) {
    return static_cast<E>(json::readVariant(document, node, vocabulary));
}

}  // namespace

// The place in the list carries the meaning: "play" is 0 and "return" is 8. A new node type has to
// go to the same place in the enum and in this list, otherwise the types after it are read and
// printed as their neighbours.
const json::Vocabulary& behaviorNodeTypeVocabulary() {
    // A function-local static is built on the first call and lives until the program ends, so the
    // returned reference stays valid for callers that keep it.
    static const json::Vocabulary v{
        {"play", "selector", "sequence", "parallel", "wait", "recordMemory", "moveWindow", "setState", "return"}};
    return v;
}

// Maps "maxScore" to 0 and "weightedRandom" to 1. Node reading accepts null for this field as
// well, but that case is handled before the vocabulary is consulted.
const json::Vocabulary& behaviorSelectionModeVocabulary() {
    static const json::Vocabulary v{{"maxScore", "weightedRandom"}};
    return v;
}

// Shared by reading and printing, so "base" stays 0 and "reaction" stays 1 in both directions.
const json::Vocabulary& behaviorChannelVocabulary() {
    static const json::Vocabulary v{{"base", "reaction"}};
    return v;
}

// A single entry still goes through the vocabulary, so the field is read by the same path as the
// larger enums and a second side needs just one more text here and one more enumerator.
const json::Vocabulary& toyWandFallbackSideVocabulary() {
    static const json::Vocabulary v{{"opposite"}};
    return v;
}

// Holds one text, which maps to enumerator value 0. The selector reader requires the type field
// even though there is one choice.
const json::Vocabulary& continuationSelectorTypeVocabulary() {
    static const json::Vocabulary v{{"randomCandidate"}};
    return v;
}

// The order has to be kept exactly: "<=" is at 2 and comes before "<" at 3. matchOperator casts
// the index it finds to the enum, so swapping these two texts would silently swap the comparisons.
const json::Vocabulary& behaviorConditionOperatorVocabulary() {
    static const json::Vocabulary v{{">", ">=", "<=", "<", "==", "!=", "exists"}};
    return v;
}

// The as_str overloads are the reverse of readEnum: they look an enumerator up in the vocabulary
// that also served for reading, so a value is printed with the spelling the JSON uses.
std::string_view as_str(BehaviorNodeType type) { return json::textOf(behaviorNodeTypeVocabulary(), type); }
std::string_view as_str(BehaviorSelectionMode mode) { return json::textOf(behaviorSelectionModeVocabulary(), mode); }
std::string_view as_str(BehaviorChannel channel) { return json::textOf(behaviorChannelVocabulary(), channel); }
std::string_view as_str(ToyWandFallbackSide side) { return json::textOf(toyWandFallbackSideVocabulary(), side); }
std::string_view as_str(ContinuationSelectorType type) {
    return json::textOf(continuationSelectorTypeVocabulary(), type);
}
// Conditions are read by matchOperator instead of readEnum, but both directions use the one
// operator vocabulary, so the spellings cannot drift apart.
std::string_view as_str(BehaviorConditionOperator op) {
    return json::textOf(behaviorConditionOperatorVocabulary(), op);
}

// ---------------------------------------------------------------- defaults

ToyWandActions ToyWandActions::defaults() {
    // Filled by position: first the swat pair, then the pounce pair, each as left then right. The
    // four names are plain strings, so a swapped pair would still compile.
    return ToyWandActions{{"toy_swat_left", "toy_swat_right"},
                          {"toy_pounce_left", "toy_pounce_right"},
                          ToyWandFallbackSide::Opposite};
}

// Provides the memory key names used when no others are configured.
SleepinessMemoryKeys SleepinessMemoryKeys::defaults() {
    // Six strings in a row are assigned by position, in the order in which
    // readSleepinessMemoryKeys lists the fields. A new member in the middle of the struct would
    // shift the later keys without a type error.
    return SleepinessMemoryKeys{"drive.sleepiness.value",
                                "drive.sleepiness.updatedAt",
                                "drive.sleepiness",
                                "drive.sleepiness.nextSleepAllowedAt",
                                "drive.sleepiness.lastSleepInterruptedAt",
                                "drive.sleep_yawn"};
}

// Each entry is a sleepiness range followed by an output range, the same two pairs that
// readSleepinessCurveSegment reads from JSON.
SleepinessCurvePolicy SleepinessCurvePolicy::defaults() {
    // Neighbouring segments share their bound, such as 68 to 75 followed by 75 to 85, so a curve
    // has no gap inside its span. The first and third curves cover 68 to 100, while the second
    // starts lower, at 45. An edit to one bound needs the matching edit in the segment next to it.
    return SleepinessCurvePolicy{
        {{{68, 75}, {0.01, 0.03}}, {{75, 85}, {0.04, 0.08}}, {{85, 95}, {0.1, 0.18}}, {{95, 100}, {0.22, 0.3}}},
        {{{45, 60}, {0.01, 0.03}}, {{60, 75}, {0.05, 0.1}}, {{75, 100}, {0.1, 0.18}}},
        {{{68, 75}, {8, 15}}, {{75, 85}, {15, 28}}, {{85, 95}, {25, 45}}, {{95, 100}, {40, 70}}},
    };
}

// Builds the five playback entries one by one. The two using enum declarations bring names such as
// Resting and Loop into scope, which keeps the positional lists short.
SleepinessPlaybackSet SleepinessPlaybackSet::defaults() {
    using enum RuntimeState;
    using enum RuntimePlaybackMode;
    SleepinessPlaybackSet set;
    // The values follow the field order used in readSleepinessPlaybackPolicy: node id, reason,
    // action candidates, fallback action, state, playback mode, return policy, memory family,
    // priority, interruptible. This entry therefore loops in the Resting state with priority 2.
    set.sleep = {"sleep_policy_enter_sleep", "Sleepiness sleep", {"sleep_breathe"}, "sleep", Resting, Loop,
                 "hold", "resting", 2, true};
    // Several strings stand next to each other here, so "idle" appears once as the fallback action
    // and once as the return policy; their positions alone tell them apart.
    set.yawn = {"sleep_policy_yawn", "Drowsy yawn", {"yawn", "idle_breathe"}, "idle", Ambient, Oneshot,
                "idle", "rest_recovery", 3, true};
    set.naturalWake = {"sleep_policy_natural_wake", "Natural wake", {"stretch", "idle_breathe"}, "idle", Ambient,
                       Oneshot, "idle", "rest_recovery", 4, true};
    // This entry wraps an ordinary playback policy in play and adds the data for alternative
    // candidate orders next to it.
    set.interruptedWake.play = {"sleep_policy_interrupted_wake", "Interrupted wake",
                                {"stretch", "yawn", "idle_breathe"}, "idle", Ambient, Oneshot, "idle",
                                "rest_recovery", 5, true};
    // Selects a sample by index, counted from zero as the std::size_t type suggests, so 1 is not
    // the first sample.
    set.interruptedWake.candidateOrderSampleIndex = 1;
    // Both entries hold the same three actions and differ just in which of "yawn" and "stretch"
    // comes first. The first carries the bound 0.5; the second has no bound, the same state a JSON
    // entry gets from a null sampleLessThan.
    set.interruptedWake.candidateOrders = {{0.5, {"yawn", "stretch", "idle_breathe"}},
                                           {std::nullopt, {"stretch", "yawn", "idle_breathe"}}};
    // Differs from the other four entries in that it cannot be interrupted, and it has the highest
    // priority of the set, 8 against 2 to 5.
    set.dragWake = {"sleep_policy_drag_wake", "Drag wake", {"drag_react", "idle_breathe"}, "hop", Dragging, Loop,
                    "hold", "interaction", 8, false};
    return set;
}

// Gathers the complete built-in drive policy, calling the nested defaults() functions for the
// memory keys, the curves and the playback set so that those values are kept in one place.
SleepinessDrivePolicy SleepinessDrivePolicy::defaults() {
    using enum RuntimeEventType;
    SleepinessDrivePolicy policy;
    policy.memoryKeys = SleepinessMemoryKeys::defaults();
    policy.fullscreenEdgePeekSignalKey = "desktop.fullscreenEdgePeek.active";
    policy.restingActionId = "sleep_breathe";
    // "sleep_breathe" is also the resting action and the sole candidate of the sleep playback
    // entry, and "sleep" is that entry's fallback. Renaming either action means changing it in
    // these places together.
    policy.sleepFinishedActionIds = {"sleep_breathe", "sleep"};
    // Four doubles assigned by position, so their order has to follow the struct declaration.
    policy.value = {50, 0, 100, 3600};
    // Events are paired with signed amounts, from -1 for PointerClose to -6 for PointerToyWand.
    // The drag and drop events are listed with 0, which keeps them present in the table instead of
    // leaving them out.
    policy.interactionDeltas = {{ClickHead, -3},   {ClickBody, -2},     {PointerClose, -1}, {PointerSwat, -4},
                                {PointerToyWand, -6}, {DragStart, 0}, {DragMove, 0},      {Drop, 0}};
    policy.curves = SleepinessCurvePolicy::defaults();
    policy.playback = SleepinessPlaybackSet::defaults();
    return policy;
}

// ---------------------------------------------------------------- field readers

namespace {

// The opt readers share one pattern: null becomes an empty optional before the strict reader sees
// it, and anything else must still have the right type. A key given as null thus ends up empty
// instead of raising a type error.
std::optional<std::string> optString(const Document& d, const Node& n) {
    if (n.kind == Node::Kind::null) return std::nullopt;
    return json::readString(d, n);
}

// Keeps "not given" apart from 0, which a plain double could not do: null yields an empty optional
// and 0 yields one that holds 0.
std::optional<double> optF64(const Document& d, const Node& n) {
    if (n.kind == Node::Kind::null) return std::nullopt;
    return json::readF64(d, n);
}

// Applies the same null rule to unsigned values such as priorities; the numeric checks are left to
// readU32.
std::optional<std::uint32_t> optU32(const Document& d, const Node& n) {
    if (n.kind == Node::Kind::null) return std::nullopt;
    return json::readU32(d, n);
}

// Has three outcomes, empty, false and true. Callers that need just two add value_or, as readRule
// does for afterMovement.
std::optional<bool> optBool(const Document& d, const Node& n) {
    if (n.kind == Node::Kind::null) return std::nullopt;
    return json::readBool(d, n);
}

// Null and an empty array stay distinct: null gives an empty optional, while [] goes on to
// readStrings as a real list. Use stringsOrEmpty for fields where that difference does not matter.
std::optional<std::vector<std::string>> optStrings(const Document& d, const Node& n) {
    if (n.kind == Node::Kind::null) return std::nullopt;
    return json::readStrings(d, n);
}

// A list whose absence means an empty list: null reads as empty too.
std::vector<std::string> stringsOrEmpty(const Document& d, const Node& n) {
    // The kind test has to come first, because it keeps null away from readStrings, which is meant
    // for a real list.
    if (n.kind == Node::Kind::null) return {};
    return json::readStrings(d, n);
}

// Works like stringsOrEmpty for lists of objects. The element callback turns one array node into
// one T and carries the Document itself, since it receives just the node.
template <class T, class F>
std::vector<T> seqOrEmpty(const Document& d, const Node& n, F&& element) {
    if (n.kind == Node::Kind::null) return {};
    return json::readSeq<T>(d, n, std::forward<F>(element));
}

// Adds the null rule to a reader that lacks it. T may also be an enum: selectionMode and channel
// are read this way, since readEnum expects a text.
template <class T, class F>
std::optional<T> optStruct(const Node& n, F&& read) {
    if (n.kind == Node::Kind::null) return std::nullopt;
    return read(n);
}

// A pair is an array of exactly two numbers.
std::array<double, 2> readPair(const Document& d, const Node& n) {
    // Tests the kind before the elements are touched, so an object or a number is reported as a
    // type error and not as a wrong length.
    if (n.kind != Node::Kind::array) json::invalidType(d, n, "a tuple of size 2");
    // The length has to be known before elements[0] and elements[1] are indexed, so the code below
    // relies on fail not returning. For [68] the message reads "invalid length 1, expected a tuple
    // of size 2".
    if (n.elements.size() != 2) {
        d.fail("invalid length " + std::to_string(n.elements.size()) + ", expected a tuple of size 2", n.end);
    }
    return {json::readF64(d, n.elements[0]), json::readF64(d, n.elements[1])};
}

// ---------------------------------------------------------------- conditions
// A condition element is tried against each form without failing; only the
// element as a whole reports, with the one untagged message.

constexpr std::string_view untaggedConditionMessage =
    "data did not match any variant of untagged enum BehaviorCondition";

// Accepts an operator in two spellings, as a plain string such as ">=" or as an object with one
// null member such as {">=": null}. An empty result means "no match" and leaves it to the caller
// to try the next form.
std::optional<BehaviorConditionOperator> matchOperator(const Node& n) {
    const auto& texts = behaviorConditionOperatorVocabulary().texts;
    // Points at whichever text was found, in the node or in its member key, so nothing is copied
    // before the lookup. It stays null if neither spelling fits.
    const std::string_view* text = nullptr;
    if (n.kind == Node::Kind::string) {
        text = &n.text;
    } else if (n.kind == Node::Kind::object && n.members.size() == 1 &&
               n.members.front().value.kind == Node::Kind::null) {
        text = &n.members.front().key;
    }
    if (!text) return std::nullopt;
    // The index of the matching text becomes the enumerator. "exists" is found at index 6, the
    // last place in the vocabulary.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == *text) return static_cast<BehaviorConditionOperator>(i);
    }
    return std::nullopt;
}

// The signal and memory forms share their shape; `subjectKey` names the subject.
struct ComparisonMatch {
    std::string subject;
    BehaviorConditionOperator op;
    // Empty if the key is missing or null. A number is required otherwise, so a quoted "5" makes
    // the whole form fail.
    std::optional<double> value;
    // Holds text where value holds a number. The matcher accepts both fields, one of them or
    // neither, so {"signal": "x", "op": "exists"} is complete.
    std::optional<std::string> threshold;
};

// Collects the known members in one pass and checks their types afterwards, so the order of keys
// in the object does not matter. It takes no Document and so cannot report anything; an empty
// result just says that this form does not fit.
std::optional<ComparisonMatch> matchComparison(const Node& n, std::string_view subjectKey) {
    if (n.kind != Node::Kind::object) return std::nullopt;
    const Node* subject = nullptr;
    const Node* op = nullptr;
    const Node* value = nullptr;
    const Node* threshold = nullptr;
    for (const auto& member : n.members) {
        // The address of one of the four local pointers, which lets the repeat check and the store
        // below be written once for them all.
        const Node** slot = nullptr;
        if (member.key == subjectKey) {
            slot = &subject;
        } else if (member.key == "op") {
            slot = &op;
        } else if (member.key == "value") {
            slot = &value;
        } else if (member.key == "threshold") {
            slot = &threshold;
        } else {
            // Unknown keys are passed over instead of failing the match, so extra members do not
            // stop an object from being read as a comparison.
            continue;
        }
        if (*slot) return std::nullopt;  // repeated key
        *slot = &member.value;
    }
    // Subject and operator are mandatory, and the subject has to be a string. This also makes the
    // signal form fail on a memory condition, which has no "signal" key, so that the next form
    // gets its turn.
    if (!subject || subject->kind != Node::Kind::string || !op) return std::nullopt;
    // Exists is just a starting value for op; it is overwritten with the parsed operator before
    // the match is returned.
    ComparisonMatch match{std::string(subject->text), BehaviorConditionOperator::Exists, std::nullopt, std::nullopt};
    auto parsedOp = matchOperator(*op);
    if (!parsedOp) return std::nullopt;
    match.op = *parsedOp;
    // An explicit null counts as absent here and for the threshold below, just as in the opt
    // readers.
    if (value && value->kind != Node::Kind::null) {
        if (!value->isNumber()) return std::nullopt;
        match.value = value->asDouble();
    }
    if (threshold && threshold->kind != Node::Kind::null) {
        if (threshold->kind != Node::Kind::string) return std::nullopt;
        match.threshold = threshold->text;
    }
    return match;
}

// Follows the rules of matchComparison with a single key: other keys are skipped, a repeated key
// or a value that is not a string means no match.
std::optional<CapabilityCondition> matchCapability(const Node& n) {
    if (n.kind != Node::Kind::object) return std::nullopt;
    const Node* capability = nullptr;
    for (const auto& member : n.members) {
        if (member.key != "capability") continue;
        if (capability) return std::nullopt;
        capability = &member.value;
    }
    if (!capability || capability->kind != Node::Kind::string) return std::nullopt;
    return CapabilityCondition{std::string(capability->text)};
}

// Declared ahead because groups hold conditions and a condition can itself be a group, so
// matchConditionList, matchGroup and matchCondition call one another in a circle.
std::optional<BehaviorCondition> matchCondition(const Node& n);

// A list position of a group: null is absent; anything but an array fails.
bool matchConditionList(const Node& n, std::optional<std::vector<BehaviorCondition>>& out) {
    // Success without touching out, so the group's list stays empty as an optional. An empty array
    // takes the path below instead and stores a list with no elements.
    if (n.kind == Node::Kind::null) return true;
    if (n.kind != Node::Kind::array) return false;
    // Collected in a local first and moved to out at the end, so a bad element halfway through
    // does not leave a partly filled list behind.
    std::vector<BehaviorCondition> list;
    list.reserve(n.elements.size());
    for (const auto& element : n.elements) {
        auto condition = matchCondition(element);
        if (!condition) return false;
        list.push_back(std::move(*condition));
    }
    out = std::move(list);
    return true;
}

// Reads the nested form of a group, either as an object with "all" and "any" or as an array with
// those two lists by position. The outermost group goes through readBehaviorConditionGroup, which
// can report errors where this one can only decline.
std::optional<BehaviorConditionGroup> matchGroup(const Node& n) {
    BehaviorConditionGroup group;
    if (n.kind == Node::Kind::object) {
        bool sawAll = false;
        bool sawAny = false;
        for (const auto& member : n.members) {
            bool* seen = member.key == "all" ? &sawAll : member.key == "any" ? &sawAny : nullptr;
            // Skipping other keys means that an object with neither "all" nor "any" still matches,
            // as a group with both lists empty. matchCondition therefore has to try the group form
            // last.
            if (!seen) continue;
            // A second "all" or "any" rejects the group, so one list cannot quietly overwrite
            // another.
            if (*seen) return std::nullopt;
            *seen = true;
            // Both branches of the conditional name existing members, so it yields a reference and
            // the list is written directly into the group.
            if (!matchConditionList(member.value, member.key == "all" ? group.all : group.any)) return std::nullopt;
        }
        return group;
    }
    if (n.kind == Node::Kind::array) {
        // The array form may be shorter than two. [] gives two absent lists, [[...]] fills just
        // all, and [null, [...]] leaves all absent and fills any.
        if (n.elements.size() > 2) return std::nullopt;
        if (!n.elements.empty() && !matchConditionList(n.elements[0], group.all)) return std::nullopt;
        if (n.elements.size() == 2 && !matchConditionList(n.elements[1], group.any)) return std::nullopt;
        return group;
    }
    return std::nullopt;
}

// Tries the forms in a fixed order and takes the first that fits, so an object with complete
// signal and memory parts becomes a signal condition. The group has to stay last because it
// accepts nearly any object: tried earlier, {"capability": "x"} would turn into an empty group.
std::optional<BehaviorCondition> matchCondition(const Node& n) {
    if (auto signal = matchComparison(n, "signal")) {
        // The subject and threshold strings are moved out of the match, which is discarded right
        // after.
        return BehaviorCondition{SignalCondition{std::move(signal->subject), signal->op, signal->value,
                                                 std::move(signal->threshold)}};
    }
    if (auto memory = matchComparison(n, "memory")) {
        return BehaviorCondition{MemoryCondition{std::move(memory->subject), memory->op, memory->value,
                                                 std::move(memory->threshold)}};
    }
    if (auto capability = matchCapability(n)) return BehaviorCondition{std::move(*capability)};
    if (auto group = matchGroup(n)) return BehaviorCondition{std::move(*group)};
    return std::nullopt;
}

// Used for the lists of an outermost group. Each element goes through readBehaviorCondition, so a
// bad one is reported at its own position. A list nested deeper is matched silently instead, and a
// bad entry there makes the enclosing outermost element fail as a whole.
std::optional<std::vector<BehaviorCondition>> readConditionList(const Document& d, const Node& n) {
    if (n.kind == Node::Kind::null) return std::nullopt;
    return json::readSeq<BehaviorCondition>(d, n, [&](const Node& e) { return readBehaviorCondition(d, e); });
}

}  // namespace

// The point where silent matching turns into an error, with one message whichever form came
// closest.
BehaviorCondition readBehaviorCondition(const Document& document, const Node& node) {
    auto condition = matchCondition(node);
    // The dereference on the next line needs a value, so this relies on fail leaving the function
    // when there is no match.
    if (!condition) document.fail(std::string(untaggedConditionMessage), node.end);
    return std::move(*condition);
}

// Null gives no group at all, while {} gives a group whose two lists are absent. Because null is
// handled here, the node and rule readers call it directly without optStruct.
std::optional<BehaviorConditionGroup> readBehaviorConditionGroup(const Document& document, const Node& node) {
    if (node.kind == Node::Kind::null) return std::nullopt;
    BehaviorConditionGroup group;
    if (node.kind == Node::Kind::array) {
        // At most two places exist, all and any, and shorter arrays are fine. For an array of
        // three the message starts with "invalid length 3".
        if (node.elements.size() > 2) {
            document.fail("invalid length " + std::to_string(node.elements.size()) +
                              ", expected struct BehaviorConditionGroup with at most 2 elements",
                          node.end);
        }
        if (!node.elements.empty()) group.all = readConditionList(document, node.elements[0]);
        if (node.elements.size() == 2) group.any = readConditionList(document, node.elements[1]);
        return group;
    }
    // Neither key is required, so no require() call follows and a missing list stays absent.
    StructReader reader(document, node, "struct BehaviorConditionGroup");
    reader.on("all", [&](const Node& n) { group.all = readConditionList(document, n); })
        .on("any", [&](const Node& n) { group.any = readConditionList(document, n); })
        .read();
    return group;
}

// ---------------------------------------------------------------- director manifest

namespace {

ThresholdSet readThresholdSet(const Document& d, const Node& n) {
    // The members are walked directly instead of through a StructReader, so the kind has to be
    // checked here first.
    if (n.kind != Node::Kind::object) json::invalidType(d, n, "a map");
    ThresholdSet set;
    // The names are free-form, so any key is accepted as long as its value reads as a number.
    // Assignment through the index operator means that a name given twice keeps its later value.
    for (const auto& member : n.members) set[std::string(member.key)] = json::readF64(d, member.value);
    return set;
}

// The four lists remain optionals and none is required, so {} is a valid rule, and a list given as
// [] can still be told apart from one that was left out.
CapabilityRule readCapabilityRule(const Document& d, const Node& n) {
    CapabilityRule rule;
    StructReader reader(d, n, "struct CapabilityRule");
    reader.on("requiredActions", [&](const Node& v) { rule.requiredActions = optStrings(d, v); })
        .on("requiredActionsAny", [&](const Node& v) { rule.requiredActionsAny = optStrings(d, v); })
        .on("requiresCapabilities", [&](const Node& v) { rule.requiresCapabilities = optStrings(d, v); })
        .on("requiresCapabilitiesAny", [&](const Node& v) { rule.requiresCapabilitiesAny = optStrings(d, v); })
        .read();
    return rule;
}

// Both sides are mandatory; an object with just "left" fails at the require calls instead of
// leaving an empty action name for the right.
ToyWandSideActions readToyWandSideActions(const Document& d, const Node& n) {
    ToyWandSideActions actions;
    StructReader reader(d, n, "struct ToyWandSideActions");
    reader.on("left", [&](const Node& v) { actions.left = json::readString(d, v); })
        .on("right", [&](const Node& v) { actions.right = json::readString(d, v); })
        .read();
    reader.require("left");
    reader.require("right");
    return actions;
}

// Starts from an empty value and not from ToyWandActions::defaults(), so a section present in the
// JSON has to be complete. Missing parts are reported and not filled in from the built-in names.
ToyWandActions readToyWandActions(const Document& d, const Node& n) {
    ToyWandActions actions;
    StructReader reader(d, n, "struct ToyWandActions");
    reader.on("swat", [&](const Node& v) { actions.swat = readToyWandSideActions(d, v); })
        .on("pounce", [&](const Node& v) { actions.pounce = readToyWandSideActions(d, v); })
        .on("fallbackSide",
            [&](const Node& v) {
                actions.fallbackSide = readEnum<ToyWandFallbackSide>(d, v, toyWandFallbackSideVocabulary());
            })
        .read();
    reader.require("swat");
    reader.require("pounce");
    reader.require("fallbackSide");
    return actions;
}

// One table of names and member pointers drives both the registration and the required check, so a
// key added to it is covered by both.
SleepinessMemoryKeys readSleepinessMemoryKeys(const Document& d, const Node& n) {
    SleepinessMemoryKeys keys;
    StructReader reader(d, n, "struct SleepinessMemoryKeys");
    const std::pair<std::string_view, std::string*> fields[] = {
        {"value", &keys.value},
        {"updatedAt", &keys.updatedAt},
        {"legacyNormalizedValue", &keys.legacyNormalizedValue},
        {"nextSleepAllowedAt", &keys.nextSleepAllowedAt},
        {"lastSleepInterruptedAt", &keys.lastSleepInterruptedAt},
        {"yawnMarker", &keys.yawnMarker},
    };
    for (const auto& field : fields) {
        // The pointer is copied into the handler, so each handler writes its own member and does
        // not depend on the loop variable. The pointers lead into keys, which lives until after
        // read() has run.
        reader.on(field.first, [&d, target = field.second](const Node& v) { *target = json::readString(d, v); });
    }
    reader.read();
    // Runs after read(), because which keys are present is known only once the object has been
    // walked.
    for (const auto& field : fields) reader.require(field.first);
    return keys;
}

// Uses the same table technique as the memory keys, for doubles. The JSON name "default" is a C++
// keyword, hence the different member name defaultValue.
SleepinessValuePolicy readSleepinessValuePolicy(const Document& d, const Node& n) {
    SleepinessValuePolicy policy;
    StructReader reader(d, n, "struct SleepinessValuePolicy");
    const std::pair<std::string_view, double*> fields[] = {
        {"default", &policy.defaultValue},
        {"minimum", &policy.minimum},
        {"maximum", &policy.maximum},
        {"elapsedCapSeconds", &policy.elapsedCapSeconds},
    };
    for (const auto& field : fields) {
        reader.on(field.first, [&d, target = field.second](const Node& v) { *target = json::readF64(d, v); });
    }
    reader.read();
    for (const auto& field : fields) reader.require(field.first);
    return policy;
}

// The event name is resolved by the runtime's own event reader, and the delta may be negative, as
// most of the built-in ones are.
SleepinessInteractionDelta readSleepinessInteractionDelta(const Document& d, const Node& n) {
    SleepinessInteractionDelta delta;
    StructReader reader(d, n, "struct SleepinessInteractionDelta");
    reader.on("event", [&](const Node& v) { delta.event = readRuntimeEventType(d, v); })
        .on("delta", [&](const Node& v) { delta.delta = json::readF64(d, v); })
        .read();
    reader.require("event");
    reader.require("delta");
    return delta;
}

// Both ranges go through readPair, so each must hold exactly two numbers, as in
// {"sleepinessRange": [68, 75], "outputRange": [0.01, 0.03]}.
SleepinessCurveSegment readSleepinessCurveSegment(const Document& d, const Node& n) {
    SleepinessCurveSegment segment;
    StructReader reader(d, n, "struct SleepinessCurveSegment");
    reader.on("sleepinessRange", [&](const Node& v) { segment.sleepinessRange = readPair(d, v); })
        .on("outputRange", [&](const Node& v) { segment.outputRange = readPair(d, v); })
        .read();
    reader.require("sleepinessRange");
    reader.require("outputRange");
    return segment;
}

// Shared by the three curves. Segments keep the order of the array, and null gets no special
// treatment here, unlike in seqOrEmpty.
std::vector<SleepinessCurveSegment> readCurve(const Document& d, const Node& n) {
    return json::readSeq<SleepinessCurveSegment>(d, n,
                                                 [&](const Node& e) { return readSleepinessCurveSegment(d, e); });
}

// The three curves are required together, so a JSON file cannot replace one of them and keep the
// built-in others.
SleepinessCurvePolicy readSleepinessCurvePolicy(const Document& d, const Node& n) {
    SleepinessCurvePolicy curves;
    StructReader reader(d, n, "struct SleepinessCurvePolicy");
    reader.on("sleepEnterProbabilityPerMinute",
              [&](const Node& v) { curves.sleepEnterProbabilityPerMinute = readCurve(d, v); })
        .on("yawnProbabilityPerMinute", [&](const Node& v) { curves.yawnProbabilityPerMinute = readCurve(d, v); })
        .on("sleepDurationMinutes", [&](const Node& v) { curves.sleepDurationMinutes = readCurve(d, v); })
        .read();
    reader.require("sleepEnterProbabilityPerMinute");
    reader.require("yawnProbabilityPerMinute");
    reader.require("sleepDurationMinutes");
    return curves;
}

// Reads one complete playback entry. State and playback mode become enums here, whereas a behavior
// node keeps its fields of the same names as text.
SleepinessPlaybackPolicy readSleepinessPlaybackPolicy(const Document& d, const Node& n) {
    SleepinessPlaybackPolicy policy;
    StructReader reader(d, n, "struct SleepinessPlaybackPolicy");
    reader.on("nodeId", [&](const Node& v) { policy.nodeId = json::readString(d, v); })
        .on("reason", [&](const Node& v) { policy.reason = json::readString(d, v); })
        .on("actionCandidates", [&](const Node& v) { policy.actionCandidates = json::readStrings(d, v); })
        .on("fallbackAction", [&](const Node& v) { policy.fallbackAction = json::readString(d, v); })
        .on("state", [&](const Node& v) { policy.state = readRuntimeState(d, v); })
        .on("playbackMode", [&](const Node& v) { policy.playbackMode = readRuntimePlaybackMode(d, v); })
        .on("returnPolicy", [&](const Node& v) { policy.returnPolicy = json::readString(d, v); })
        .on("memoryFamily", [&](const Node& v) { policy.memoryFamily = json::readString(d, v); })
        .on("priority", [&](const Node& v) { policy.priority = json::readU32(d, v); })
        .on("interruptible", [&](const Node& v) { policy.interruptible = json::readBool(d, v); })
        .read();
    // The names are written a second time for the required check and have to match those given to
    // on() letter for letter. A new mandatory field needs an entry in both places.
    for (auto key : {"nodeId", "reason", "actionCandidates", "fallbackAction", "state", "playbackMode",
                     "returnPolicy", "memoryFamily", "priority", "interruptible"}) {
        reader.require(key);
    }
    return policy;
}

// The bound is the sole field that may be missing or null, which marks an order without an upper
// limit; the candidates are always needed.
SleepinessCandidateOrder readSleepinessCandidateOrder(const Document& d, const Node& n) {
    SleepinessCandidateOrder order;
    StructReader reader(d, n, "struct SleepinessCandidateOrder");
    reader.on("sampleLessThan", [&](const Node& v) { order.sampleLessThan = optF64(d, v); })
        .on("actionCandidates", [&](const Node& v) { order.actionCandidates = json::readStrings(d, v); })
        .read();
    reader.require("actionCandidates");
    return order;
}

// Wraps a full playback entry, so "play" has to satisfy the ten required fields of
// readSleepinessPlaybackPolicy on top of the two checked here.
SleepinessInterruptedWakePlaybackPolicy readSleepinessInterruptedWake(const Document& d, const Node& n) {
    SleepinessInterruptedWakePlaybackPolicy policy;
    StructReader reader(d, n, "struct SleepinessInterruptedWakePlaybackPolicy");
    reader.on("play", [&](const Node& v) { policy.play = readSleepinessPlaybackPolicy(d, v); })
        .on("candidateOrderSampleIndex",
            [&](const Node& v) { policy.candidateOrderSampleIndex = static_cast<std::size_t>(json::readU64(d, v)); })
        .on("candidateOrders",
            [&](const Node& v) {
                policy.candidateOrders = json::readSeq<SleepinessCandidateOrder>(
                    d, v, [&](const Node& e) { return readSleepinessCandidateOrder(d, e); });
            })
        .read();
    reader.require("play");
    reader.require("candidateOrderSampleIndex");
    reader.require("candidateOrders");
    return policy;
}

// Four of the five entries share one reader; interruptedWake has its own because it carries
// candidate orders as well.
SleepinessPlaybackSet readSleepinessPlaybackSet(const Document& d, const Node& n) {
    SleepinessPlaybackSet set;
    StructReader reader(d, n, "struct SleepinessPlaybackSet");
    reader.on("sleep", [&](const Node& v) { set.sleep = readSleepinessPlaybackPolicy(d, v); })
        .on("yawn", [&](const Node& v) { set.yawn = readSleepinessPlaybackPolicy(d, v); })
        .on("naturalWake", [&](const Node& v) { set.naturalWake = readSleepinessPlaybackPolicy(d, v); })
        .on("interruptedWake", [&](const Node& v) { set.interruptedWake = readSleepinessInterruptedWake(d, v); })
        .on("dragWake", [&](const Node& v) { set.dragWake = readSleepinessPlaybackPolicy(d, v); })
        .read();
    for (auto key : {"sleep", "yawn", "naturalWake", "interruptedWake", "dragWake"}) reader.require(key);
    return set;
}

// Descends into the nested readers for keys, values, deltas, curves and playback. All eight fields
// are required, so a sleepinessDrive section replaces the built-in policy as a whole.
SleepinessDrivePolicy readSleepinessDrivePolicy(const Document& d, const Node& n) {
    SleepinessDrivePolicy policy;
    StructReader reader(d, n, "struct SleepinessDrivePolicy");
    reader.on("memoryKeys", [&](const Node& v) { policy.memoryKeys = readSleepinessMemoryKeys(d, v); })
        .on("fullscreenEdgePeekSignalKey",
            [&](const Node& v) { policy.fullscreenEdgePeekSignalKey = json::readString(d, v); })
        .on("restingActionId", [&](const Node& v) { policy.restingActionId = json::readString(d, v); })
        .on("sleepFinishedActionIds", [&](const Node& v) { policy.sleepFinishedActionIds = json::readStrings(d, v); })
        .on("value", [&](const Node& v) { policy.value = readSleepinessValuePolicy(d, v); })
        .on("interactionDeltas",
            [&](const Node& v) {
                policy.interactionDeltas = json::readSeq<SleepinessInteractionDelta>(
                    d, v, [&](const Node& e) { return readSleepinessInteractionDelta(d, e); });
            })
        .on("curves", [&](const Node& v) { policy.curves = readSleepinessCurvePolicy(d, v); })
        .on("playback", [&](const Node& v) { policy.playback = readSleepinessPlaybackSet(d, v); })
        .read();
    for (auto key : {"memoryKeys", "fullscreenEdgePeekSignalKey", "restingActionId", "sleepFinishedActionIds",
                     "value", "interactionDeltas", "curves", "playback"}) {
        reader.require(key);
    }
    return policy;
}

}  // namespace

// Parses the text, fills a default-constructed manifest and returns it by value. Only "thresholds"
// is mandatory; a section that is left out keeps whatever the default-constructed manifest holds
// for it.
RuntimeDirectorManifest read_director_manifest(std::string_view text) {
    // The document has to outlive the reading below, since the handlers work on its nodes. The
    // manifest copies map keys into strings of its own.
    const auto document = Document::parseInPlace(text);
    const Document& d = document;
    RuntimeDirectorManifest manifest;
    StructReader reader(d, d.root(), "struct RuntimeDirectorManifest");
    reader
        .on("thresholds",
            [&](const Node& v) {
                if (v.kind != Node::Kind::object) json::invalidType(d, v, "a map");
                // Empties the map before filling it, so the result holds just the sets from the
                // JSON and nothing the manifest may have started with.
                manifest.thresholds.clear();
                for (const auto& member : v.members) {
                    // Two levels of maps: the outer key names a set, and readThresholdSet reads
                    // the named numbers inside it.
                    manifest.thresholds[std::string(member.key)] = readThresholdSet(d, member.value);
                }
            })
        .on("capabilities",
            [&](const Node& v) {
                // The kind check precedes the clear and the loop, so a value that is not an object
                // is reported before the map is changed.
                if (v.kind != Node::Kind::object) json::invalidType(d, v, "a map");
                manifest.capabilities.clear();
                for (const auto& member : v.members) {
                    manifest.capabilities[std::string(member.key)] = readCapabilityRule(d, member.value);
                }
            })
        .on("toyWandActions", [&](const Node& v) { manifest.toyWandActions = readToyWandActions(d, v); })
        .on("sleepinessDrive", [&](const Node& v) { manifest.sleepinessDrive = readSleepinessDrivePolicy(d, v); })
        .read();
    reader.require("thresholds");
    return manifest;
}

// ---------------------------------------------------------------- behavior graphs

namespace {

// Used by behavior nodes and by continuation rules. Both lists are required, but either may be an
// empty array.
BehaviorSideCandidates readSideCandidates(const Document& d, const Node& n) {
    BehaviorSideCandidates sides;
    StructReader reader(d, n, "struct BehaviorSideCandidates");
    reader.on("signal", [&](const Node& v) { sides.signal = json::readString(d, v); })
        .on("left", [&](const Node& v) { sides.left = json::readStrings(d, v); })
        .on("right", [&](const Node& v) { sides.right = json::readStrings(d, v); })
        .read();
    reader.require("signal");
    reader.require("left");
    reader.require("right");
    return sides;
}

// The curve is optional and kept as text, so an unknown curve name is not rejected at this stage.
BehaviorUtilityTerm readUtilityTerm(const Document& d, const Node& n) {
    BehaviorUtilityTerm term;
    StructReader reader(d, n, "struct BehaviorUtilityTerm");
    reader.on("signal", [&](const Node& v) { term.signal = json::readString(d, v); })
        .on("weight", [&](const Node& v) { term.weight = json::readF64(d, v); })
        .on("curve", [&](const Node& v) { term.curve = optString(d, v); })
        .read();
    reader.require("signal");
    reader.require("weight");
    return term;
}

// The threshold and the list of terms belong together, so both are required once a utility object
// is given; the utility as a whole may be absent on the node.
BehaviorUtility readUtility(const Document& d, const Node& n) {
    BehaviorUtility utility;
    StructReader reader(d, n, "struct BehaviorUtility");
    reader.on("threshold", [&](const Node& v) { utility.threshold = json::readF64(d, v); })
        .on("terms",
            [&](const Node& v) {
                utility.terms =
                    json::readSeq<BehaviorUtilityTerm>(d, v, [&](const Node& e) { return readUtilityTerm(d, e); });
            })
        .read();
    reader.require("threshold");
    reader.require("terms");
    return utility;
}

// Offers a signal name and a fixed number side by side for distance and duration. Nothing is
// required, so {} reads as a movement with no settings, and which of the two sources applies is
// not decided here.
BehaviorMovement readMovement(const Document& d, const Node& n) {
    BehaviorMovement movement;
    StructReader reader(d, n, "struct BehaviorMovement");
    reader.on("directionSignal", [&](const Node& v) { movement.directionSignal = optString(d, v); })
        .on("distanceSignal", [&](const Node& v) { movement.distanceSignal = optString(d, v); })
        .on("durationSignal", [&](const Node& v) { movement.durationSignal = optString(d, v); })
        .on("distance", [&](const Node& v) { movement.distance = optF64(d, v); })
        .on("durationSeconds", [&](const Node& v) { movement.durationSeconds = optF64(d, v); })
        .on("surface", [&](const Node& v) { movement.surface = optString(d, v); })
        .on("easing", [&](const Node& v) { movement.easing = optString(d, v); })
        .read();
    return movement;
}

// The amount is the one required field. The rest describe what the adjustment refers to and stay
// empty when not given, so the reader accepts an amount with no signal, memory or families.
ScoreAdjustment readScoreAdjustment(const Document& d, const Node& n) {
    ScoreAdjustment adjustment;
    StructReader reader(d, n, "struct ScoreAdjustment");
    reader.on("signal", [&](const Node& v) { adjustment.signal = optString(d, v); })
        .on("memory", [&](const Node& v) { adjustment.memory = optString(d, v); })
        .on("recentFamilies", [&](const Node& v) { adjustment.recentFamilies = optStrings(d, v); })
        .on("windowSeconds", [&](const Node& v) { adjustment.windowSeconds = optF64(d, v); })
        .on("at", [&](const Node& v) { adjustment.at = optF64(d, v); })
        .on("until", [&](const Node& v) { adjustment.until = optF64(d, v); })
        .on("amount", [&](const Node& v) { adjustment.amount = json::readF64(d, v); })
        .on("curve", [&](const Node& v) { adjustment.curve = optString(d, v); })
        .read();
    reader.require("amount");
    return adjustment;
}

// Calls itself for children, so a node tree of any shape is read depth first and a nested node
// obeys the same rules as a top-level one. Only id, event and type are required; the many other
// fields depend on the node type, and that dependency is not checked here.
BehaviorNode readBehaviorNode(const Document& d, const Node& n) {
    BehaviorNode node;
    StructReader reader(d, n, "struct BehaviorNode");
    reader.on("id", [&](const Node& v) { node.id = json::readString(d, v); })
        .on("event", [&](const Node& v) { node.event = json::readString(d, v); })
        .on("type", [&](const Node& v) { node.type = readEnum<BehaviorNodeType>(d, v, behaviorNodeTypeVocabulary()); })
        .on("selectionMode",
            [&](const Node& v) {
                // Null is filtered out before the vocabulary lookup, so it means "no mode given".
                // The type field above has no such filter and has to hold a known text.
                node.selectionMode = optStruct<BehaviorSelectionMode>(v, [&](const Node& x) {
                    return readEnum<BehaviorSelectionMode>(d, x, behaviorSelectionModeVocabulary());
                });
            })
        .on("channel",
            [&](const Node& v) {
                // Follows the pattern of selectionMode: absent or null leaves the channel empty,
                // and any other value has to be one of the channel texts.
                node.channel = optStruct<BehaviorChannel>(
                    v, [&](const Node& x) { return readEnum<BehaviorChannel>(d, x, behaviorChannelVocabulary()); });
            })
        .on("state", [&](const Node& v) { node.state = optString(d, v); })
        .on("score", [&](const Node& v) { node.score = optF64(d, v); })
        .on("probability", [&](const Node& v) { node.probability = optF64(d, v); })
        .on("probabilitySignal", [&](const Node& v) { node.probabilitySignal = optString(d, v); })
        .on("probabilityThreshold", [&](const Node& v) { node.probabilityThreshold = optString(d, v); })
        .on("conditions", [&](const Node& v) { node.conditions = readBehaviorConditionGroup(d, v); })
        .on("allowedStates", [&](const Node& v) { node.allowedStates = optStrings(d, v); })
        .on("friendlyActions", [&](const Node& v) { node.friendlyActions = optStrings(d, v); })
        .on("suppressedStates", [&](const Node& v) { node.suppressedStates = stringsOrEmpty(d, v); })
        .on("restingActions", [&](const Node& v) { node.restingActions = stringsOrEmpty(d, v); })
        .on("actionCandidates", [&](const Node& v) { node.actionCandidates = stringsOrEmpty(d, v); })
        .on("sideCandidates",
            [&](const Node& v) {
                // optStruct covers null just for the object itself; once an object is given, its
                // signal, left and right are required.
                node.sideCandidates =
                    optStruct<BehaviorSideCandidates>(v, [&](const Node& x) { return readSideCandidates(d, x); });
            })
        .on("fallbackAction", [&](const Node& v) { node.fallbackAction = optString(d, v); })
        .on("playbackMode", [&](const Node& v) { node.playbackMode = optString(d, v); })
        .on("priority", [&](const Node& v) { node.priority = optU32(d, v); })
        .on("cooldownSeconds", [&](const Node& v) { node.cooldownSeconds = optF64(d, v); })
        .on("interruptible", [&](const Node& v) { node.interruptible = optBool(d, v); })
        .on("returnPolicy", [&](const Node& v) { node.returnPolicy = optString(d, v); })
        .on("resumeCheckpoint", [&](const Node& v) { node.resumeCheckpoint = optString(d, v); })
        .on("resumeDeadlineSeconds", [&](const Node& v) { node.resumeDeadlineSeconds = optF64(d, v); })
        .on("minDurationSeconds", [&](const Node& v) { node.minDurationSeconds = optF64(d, v); })
        .on("maxDurationSeconds", [&](const Node& v) { node.maxDurationSeconds = optF64(d, v); })
        .on("randomizeDuration", [&](const Node& v) { node.randomizeDuration = optBool(d, v); })
        .on("memoryFamily", [&](const Node& v) { node.memoryFamily = optString(d, v); })
        .on("scoreAdjustments",
            [&](const Node& v) {
                // Null gives an empty list, so code that walks the adjustments needs no separate
                // test for "not given". The children list below follows the same rule.
                node.scoreAdjustments =
                    seqOrEmpty<ScoreAdjustment>(d, v, [&](const Node& e) { return readScoreAdjustment(d, e); });
            })
        .on("memoryKey", [&](const Node& v) { node.memoryKey = optString(d, v); })
        .on("movement",
            [&](const Node& v) {
                node.movement = optStruct<BehaviorMovement>(v, [&](const Node& x) { return readMovement(d, x); });
            })
        .on("waitSeconds", [&](const Node& v) { node.waitSeconds = optF64(d, v); })
        .on("utility",
            [&](const Node& v) {
                node.utility = optStruct<BehaviorUtility>(v, [&](const Node& x) { return readUtility(d, x); });
            })
        .on("status", [&](const Node& v) { node.status = optString(d, v); })
        .on("children",
            [&](const Node& v) {
                // The recursive call passes the same Document along, so an error deep in the tree
                // is reported against the same source text.
                node.children = seqOrEmpty<BehaviorNode>(d, v, [&](const Node& e) { return readBehaviorNode(d, e); });
            })
        .read();
    reader.require("id");
    reader.require("event");
    reader.require("type");
    return node;
}

}  // namespace

// Entry point for one graph. Id and nodes are both required, and the nodes form a list whose
// members may carry subtrees of their own through children.
BehaviorGraph read_behavior_graph(std::string_view text) {
    const auto document = Document::parseInPlace(text);
    const Document& d = document;
    BehaviorGraph graph;
    StructReader reader(d, d.root(), "struct BehaviorGraph");
    reader.on("id", [&](const Node& v) { graph.id = json::readString(d, v); })
        .on("nodes",
            [&](const Node& v) {
                // Read without the null shortcut used for children: at the top level the list is
                // mandatory, so null is handed to readSeq like any other value.
                graph.nodes = json::readSeq<BehaviorNode>(d, v, [&](const Node& e) { return readBehaviorNode(d, e); });
            })
        .read();
    reader.require("id");
    reader.require("nodes");
    return graph;
}

// ---------------------------------------------------------------- continuation manifest

namespace {

// Just the action is mandatory. Fallback, memory family and status are kept as optionals, so code
// that uses a candidate can tell when it brings none of its own.
ContinuationSelectorCandidate readSelectorCandidate(const Document& d, const Node& n) {
    ContinuationSelectorCandidate candidate;
    StructReader reader(d, n, "struct ContinuationSelectorCandidate");
    reader.on("action", [&](const Node& v) { candidate.action = json::readString(d, v); })
        .on("fallbackAction", [&](const Node& v) { candidate.fallbackAction = optString(d, v); })
        .on("memoryFamily", [&](const Node& v) { candidate.memoryFamily = optString(d, v); })
        .on("status", [&](const Node& v) { candidate.status = optString(d, v); })
        .read();
    reader.require("action");
    return candidate;
}

// Type and candidates are required, while the cooldown has a fallback value.
ContinuationSelector readSelector(const Document& d, const Node& n) {
    ContinuationSelector selector;
    StructReader reader(d, n, "struct ContinuationSelector");
    reader
        .on("type",
            [&](const Node& v) {
                selector.type = readEnum<ContinuationSelectorType>(d, v, continuationSelectorTypeVocabulary());
            })
        .on("perActionCooldownSeconds",
            [&](const Node& v) { selector.perActionCooldownSeconds = optF64(d, v).value_or(0.0); })
        .on("candidates",
            [&](const Node& v) {
                selector.candidates = json::readSeq<ContinuationSelectorCandidate>(
                    d, v, [&](const Node& e) { return readSelectorCandidate(d, e); });
            })
        .read();
    reader.require("type");
    reader.require("candidates");
    return selector;
}

// Nothing is required, so {} is a valid playback. State and playback mode stay text here, as in
// behavior nodes, and are not compared with a vocabulary.
ContinuationPlayback readPlayback(const Document& d, const Node& n) {
    ContinuationPlayback play;
    StructReader reader(d, n, "struct ContinuationPlayback");
    reader.on("actionCandidates", [&](const Node& v) { play.actionCandidates = stringsOrEmpty(d, v); })
        .on("fallbackAction", [&](const Node& v) { play.fallbackAction = optString(d, v); })
        .on("playbackMode", [&](const Node& v) { play.playbackMode = optString(d, v); })
        .on("shouldReturnToIdle", [&](const Node& v) { play.shouldReturnToIdle = optBool(d, v); })
        .on("state", [&](const Node& v) { play.state = optString(d, v); })
        .on("returnPolicy", [&](const Node& v) { play.returnPolicy = optString(d, v); })
        .on("priority", [&](const Node& v) { play.priority = optU32(d, v); })
        .on("interruptible", [&](const Node& v) { play.interruptible = optBool(d, v); })
        .on("memoryFamily", [&](const Node& v) { play.memoryFamily = optString(d, v); })
        .on("status", [&](const Node& v) { play.status = optString(d, v); })
        .on("resumeCheckpoint", [&](const Node& v) { play.resumeCheckpoint = optString(d, v); })
        .on("resumeDeadlineSeconds", [&](const Node& v) { play.resumeDeadlineSeconds = optF64(d, v); })
        .read();
    return play;
}

// The effect type is kept as a free string with no vocabulary behind it, so an unknown type passes
// the reader.
ContinuationEffect readEffect(const Document& d, const Node& n) {
    ContinuationEffect effect;
    StructReader reader(d, n, "struct ContinuationEffect");
    reader.on("type", [&](const Node& v) { effect.type = json::readString(d, v); })
        .on("memoryKey", [&](const Node& v) { effect.memoryKey = optString(d, v); })
        .read();
    reader.require("type");
    return effect;
}

// Reuses the side candidate and condition readers of the behavior graph, so both file kinds follow
// the same syntax for these parts. Id and play are required; the rest narrows the rule or adds to
// it.
ContinuationRule readRule(const Document& d, const Node& n) {
    ContinuationRule rule;
    StructReader reader(d, n, "struct ContinuationRule");
    reader.on("id", [&](const Node& v) { rule.id = json::readString(d, v); })
        .on("afterActions", [&](const Node& v) { rule.afterActions = optStrings(d, v); })
        .on("afterMovement", [&](const Node& v) { rule.afterMovement = optBool(d, v).value_or(false); })
        .on("allowedStates", [&](const Node& v) { rule.allowedStates = optStrings(d, v); })
        .on("suppressedStates", [&](const Node& v) { rule.suppressedStates = stringsOrEmpty(d, v); })
        .on("probability", [&](const Node& v) { rule.probability = optF64(d, v); })
        .on("probabilitySignal", [&](const Node& v) { rule.probabilitySignal = optString(d, v); })
        .on("conditions", [&](const Node& v) { rule.conditions = readBehaviorConditionGroup(d, v); })
        .on("sideCandidates",
            [&](const Node& v) {
                rule.sideCandidates =
                    optStruct<BehaviorSideCandidates>(v, [&](const Node& x) { return readSideCandidates(d, x); });
            })
        .on("selector",
            [&](const Node& v) {
                // The selector may be null or missing, but a given one has to carry its type and
                // candidates.
                rule.selector = optStruct<ContinuationSelector>(v, [&](const Node& x) { return readSelector(d, x); });
            })
        .on("play", [&](const Node& v) { rule.play = readPlayback(d, v); })
        .on("effects",
            [&](const Node& v) {
                rule.effects = seqOrEmpty<ContinuationEffect>(d, v, [&](const Node& e) { return readEffect(d, e); });
            })
        .read();
    reader.require("id");
    reader.require("play");
    return rule;
}

}  // namespace

// Entry point for the continuation rules, built like the two readers above. There is no require()
// call, so a document without "rules" is accepted and leaves the list as the manifest was
// constructed.
ContinuationManifest read_continuation_manifest(std::string_view text) {
    const auto document = Document::parseInPlace(text);
    const Document& d = document;
    ContinuationManifest manifest;
    StructReader reader(d, d.root(), "struct ContinuationManifest");
    reader
        .on("rules",
            [&](const Node& v) {
                // Rules keep their order from the JSON array. An explicit null is not treated as
                // an empty list here, in contrast to leaving the key out.
                manifest.rules = json::readSeq<ContinuationRule>(d, v, [&](const Node& e) { return readRule(d, e); });
            })
        .read();
    return manifest;
}

}  // namespace plovtern_runtime
