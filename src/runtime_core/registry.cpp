/*
 * Turns the document texts into one registry and answers two questions from it. For tunables, the
 * request's signals pick an activity level, a copy of the stored thresholds is scaled through a
 * fixed table, and the copy is then pulled back inside ordered bounds. For capabilities, the
 * reported names and the available actions run through the manifest's rules until no further rule
 * passes. The question methods are const and write only to their own results or to a set the
 * caller supplies, so one shared registry can serve every request.
 */
#include "runtime_core/registry.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "runtime_core/arena.hpp"
#include "runtime_core/documents.hpp"

namespace plovtern_runtime {

// ---------------------------------------------------------------- activity level

ActivityLevel activity_level_from_signals(const json::Value::Object& signals) {
    const std::string* text = nullptr;
    // A non-string first key is passed over; only a string decides.
    for (const char* key : {"behavior.activityLevel", "activityLevel"}) {
        // The first key that holds a string ends the search whatever its text: "loud" under the
        // first key gives balanced even when the second says "quiet". If neither holds a string,
        // text ends up null.
        auto found = signals.find(key);
        if (found != signals.end() && (text = found->second.string())) break;
    }
    if (text && *text == "quiet") return ActivityLevel::Quiet;
    if (text && *text == "lively") return ActivityLevel::Lively;
    return ActivityLevel::Balanced;
}

// ---------------------------------------------------------------- reading

RegistryTexts RegistryTexts::compiledIn() {
    // Filled by position, and all nine members have the same type, so two swapped entries would
    // still compile and send a text to the wrong reader.
    return RegistryTexts{documents::director_manifest, documents::ambient, documents::click,
                         documents::drag,              documents::drop,    documents::focus,
                         documents::locomotion,        documents::pointer, documents::continuation_manifest};
}

RuntimeRegistry RuntimeRegistry::read(const RegistryTexts& texts) {
    // The parsed documents are scratch: they live in an arena of their own,
    // apart from the call that may be reading the registry for the first time.
    arena::Arena scratch;
    // Declared after the arena so that it closes before the arena is destroyed.
    const arena::LocalScope scope(scratch);
    auto manifest = read_director_manifest(texts.directorManifest);
    RuntimeRegistry registry;
    // The order of this list fixes the positions in graphs as well as which failing document is
    // reported first.
    for (std::string_view graph : {texts.ambient, texts.click, texts.drag, texts.drop, texts.focus, texts.locomotion,
                                   texts.pointer}) {
        registry.graphs.push_back(read_behavior_graph(graph));
    }
    registry.continuations = read_continuation_manifest(texts.continuationManifest);
    // Without a "macos" set the thresholds stay empty, and scaling and bounds then change nothing,
    // since both pass over absent names.
    if (auto macos = manifest.thresholds.find("macos"); macos != manifest.thresholds.end()) {
        registry.thresholds = std::move(macos->second);
    }
    registry.capabilities = std::move(manifest.capabilities);
    registry.toyWandActions = std::move(manifest.toyWandActions);
    registry.sleepinessDrive = std::move(manifest.sleepinessDrive);
    return registry;
}

RuntimeRegistry RuntimeRegistry::embedded() { return read(RegistryTexts::compiledIn()); }

const RuntimeRegistry& RuntimeRegistry::shared() {
    // Function-local static: initialised once, thread-safe. A reader error is
    // kept so that every caller sees exactly what a fresh read would throw.
    static const std::variant<RuntimeRegistry, json::Error> loaded =
        []() -> std::variant<RuntimeRegistry, json::Error> {
        // Only json::Error is stored. Any other exception leaves the static uninitialised, so the
        // next call tries the read again.
        try {
            return embedded();
        } catch (const json::Error& error) {
            return error;
        }
    }();
    // Throws a copy, so the stored error stays intact for later callers.
    if (const auto* error = std::get_if<json::Error>(&loaded)) throw *error;
    return std::get<RuntimeRegistry>(loaded);
}

// ---------------------------------------------------------------- thresholds

ThresholdSet RuntimeRegistry::thresholds_for_input(const RuntimeInput& input) const {
    return thresholds_for_input(input.signals);
}

ThresholdSet RuntimeRegistry::thresholds_for_input(const json::Value::Object& signals) const {
    return thresholds_for_activity(activity_level_from_signals(signals));
}

namespace {

// How one level changes one tunable.
struct Scaling {
    // MultiplyClamp01 multiplies and then limits the result to 0..1. Replace ignores the
    // document's value, though the tunable must still be present.
    enum class Kind { Multiply, Replace, MultiplyClamp01 };
    Kind kind;
    double operand;
};

// One row of the table; the initialisers below give quiet first, then lively.
struct TunableScaling {
    std::string_view name;
    Scaling quiet;
    Scaling lively;
};

constexpr Scaling times(double f) { return {Scaling::Kind::Multiply, f}; }
constexpr Scaling set(double v) { return {Scaling::Kind::Replace, v}; }
constexpr Scaling timesClamped(double f) { return {Scaling::Kind::MultiplyClamp01, f}; }

// Names missing from the table keep the document's value at every level. Probabilities are clamped
// only where the factor is above 1: 0.9 times 1.25 is 1.125 and becomes 1, while times 0.65 cannot
// lift a value out of 0..1.
constexpr TunableScaling scalings[] = {
    {"pointerCloseDecisionCooldownSeconds", times(1.3), times(0.8)},
    {"pointerSwatMinimumDwellSeconds", set(0.8), set(0.45)},
    {"pointerSwatCooldownSeconds", times(1.35), times(0.75)},
    {"pointerToyPounceCooldownSeconds", times(1.35), times(0.75)},
    {"idleLongSeconds", times(1.25), times(0.8)},
    {"idleVeryLongSeconds", times(1.2), times(0.85)},
    {"ambientMicroIdleMinimumIdleSeconds", times(1.35), times(0.75)},
    {"ambientMicroIdleCooldownSeconds", times(1.35), times(0.75)},
    {"ambientMicroIdleProbability", times(0.65), timesClamped(1.25)},
    {"ambientMicroLookCooldownSeconds", times(1.35), times(0.75)},
    {"ambientMicroGroomCooldownSeconds", times(1.35), times(0.8)},
    {"ambientMicroStudyCooldownSeconds", times(1.35), times(0.8)},
    {"ambientMicroCuriousCooldownSeconds", times(1.35), times(0.8)},
    {"ambientMicroStretchCooldownSeconds", times(1.35), times(0.8)},
    {"focusCompanionCooldownSeconds", times(1.5), times(0.75)},
    {"locomotionStrollCooldownSeconds", times(1.5), times(0.75)},
    {"locomotionStrollFirstIdleSeconds", times(1.5), times(0.75)},
    {"locomotionStrollEarlyIdleSeconds", times(1.5), times(0.75)},
    {"locomotionStrollMidIdleSeconds", times(1.5), times(0.75)},
    {"locomotionStrollFrequentIdleSeconds", times(1.5), times(0.75)},
    {"locomotionStrollBaseProbability", times(0.65), timesClamped(1.35)},
    {"locomotionStrollMaxProbability", times(0.65), timesClamped(1.35)},
    {"locomotionStrollFullDesireSeconds", times(1.35), times(0.8)},
};

// std::clamp requires low <= high, so callers with a computed low must make sure of it first.
double clamp(double value, double low, double high) { return std::clamp(value, low, high); }

// The bounds, applied in order, each only to tunables that are present.
class Bounds {
public:
    // Keeps a reference, so the set must outlive this object. Nothing here adds or removes
    // entries, which keeps the pointers from find usable while values change.
    explicit Bounds(ThresholdSet& set) : set_(set) {}

    double* find(std::string_view name) {
        auto found = set_.find(name);
        return found == set_.end() ? nullptr : &found->second;
    }

    // `name` at least `minimum`.
    void atLeast(std::string_view name, double minimum) {
        // fmax returns the other operand when one is NaN, so a NaN value gives way to the minimum.
        if (double* value = find(name)) *value = std::fmax(*value, minimum);
    }
    // `name` at least the value of `other`, when both are present.
    void atLeastOther(std::string_view name, std::string_view other, double plus = 0) {
        // Reads the other tunable as it stands now, so that one has to be bounded first. When it
        // is absent, the named tunable gets no floor from this call.
        const double* bound = find(other);
        if (bound) atLeast(name, *bound + plus);
    }
    void clampTo(std::string_view name, double low, double high) {
        if (double* value = find(name)) *value = clamp(*value, low, high);
    }

private:
    ThresholdSet& set_;
};

// Order matters: a tunable that serves as another's floor is settled before it is read. Some names
// here, such as the drive ones, are not in the scaling table but are bounded all the same.
void applyBounds(ThresholdSet& set) {
    Bounds b(set);

    b.atLeast("pointerSwatMinimumDwellSeconds", 0.35);
    b.atLeast("pointerSwatCooldownSeconds", 6);
    b.atLeast("pointerToyPounceCooldownSeconds", 4);
    b.atLeast("pointerCloseDecisionCooldownSeconds", 1.5);

    b.atLeast("idleLongSeconds", 60);
    // An idleLongSeconds of 70 at lively scales to 56 and is raised to 60 above, so this floor
    // becomes 120.
    b.atLeastOther("idleVeryLongSeconds", "idleLongSeconds", 60);

    b.atLeast("focusCompanionCooldownSeconds", 30);

    b.atLeast("ambientMicroIdleMinimumIdleSeconds", 5);
    b.atLeast("ambientMicroIdleCooldownSeconds", 8);
    b.clampTo("ambientMicroIdleProbability", 0, 1);
    b.atLeast("ambientMicroLookCooldownSeconds", 8);
    for (auto name : {"ambientMicroGroomCooldownSeconds", "ambientMicroStudyCooldownSeconds",
                      "ambientMicroCuriousCooldownSeconds", "ambientMicroStretchCooldownSeconds"}) {
        // The cooldown has already been raised to at least 8, so when it is present none of these
        // four can end up below 8.
        b.atLeastOther(name, "ambientMicroIdleCooldownSeconds");
    }

    b.atLeast("driveSleepinessAwakeGainPerMinute", 0);
    b.atLeast("driveSleepinessSleepDecayPerMinute", 0);
    b.clampTo("driveSleepinessSleepThreshold", 0, 100);
    b.clampTo("driveSleepinessYawnThreshold", 0, 100);
    b.atLeast("driveSleepYawnCooldownSeconds", 20);
    b.atLeast("driveSleepinessNaturalWakeCooldownMinSeconds", 300);
    {
        // Looked up after the raise above, so the maximum cannot fall below the final minimum. 300
        // stands in when the minimum is absent.
        const double* minimum = b.find("driveSleepinessNaturalWakeCooldownMinSeconds");
        b.atLeast("driveSleepinessNaturalWakeCooldownMaxSeconds", minimum ? *minimum : 300);
    }
    b.atLeast("driveSleepinessInterruptedWakeCooldownMinSeconds", 120);
    {
        const double* minimum = b.find("driveSleepinessInterruptedWakeCooldownMinSeconds");
        b.atLeast("driveSleepinessInterruptedWakeCooldownMaxSeconds", minimum ? *minimum : 180);
    }

    b.atLeast("locomotionStrollCooldownSeconds", 45);
    b.atLeast("locomotionStrollFirstIdleSeconds", 12);
    // Each step rests on the one before, so with all four present they never decrease. With first
    // 12, early 10 and mid 11, both early and mid become 12. A missing step breaks the chain
    // there.
    b.atLeastOther("locomotionStrollEarlyIdleSeconds", "locomotionStrollFirstIdleSeconds");
    b.atLeastOther("locomotionStrollMidIdleSeconds", "locomotionStrollEarlyIdleSeconds");
    b.atLeastOther("locomotionStrollFrequentIdleSeconds", "locomotionStrollMidIdleSeconds");
    {
        const double* first = b.find("locomotionStrollFirstIdleSeconds");
        const double* early = b.find("locomotionStrollEarlyIdleSeconds");
        const double* mid = b.find("locomotionStrollMidIdleSeconds");
        const double* frequent = b.find("locomotionStrollFrequentIdleSeconds");
        // Needs all four, and keeps the full-desire time strictly above them: 12, 20, 40 and 60
        // give a floor of 61.
        if (first && early && mid && frequent) {
            const double largest = std::fmax(std::fmax(*first, *early), std::fmax(*mid, *frequent));
            b.atLeast("locomotionStrollFullDesireSeconds", largest + 1);
        }
    }

    b.clampTo("locomotionStrollBaseProbability", 0, 1);
    {
        const double* base = b.find("locomotionStrollBaseProbability");
        // The base was limited to 0..1 just above, which keeps low <= high here. The maximum never
        // ends below the base; a base of 1 forces it to 1.
        b.clampTo("locomotionStrollMaxProbability", base ? *base : 0, 1);
    }
}

}  // namespace

ThresholdSet RuntimeRegistry::thresholds_for_activity(ActivityLevel level) const {
    ThresholdSet result = thresholds;
    // Balanced leaves before the bounds too, so the document's values are used exactly as written.
    if (level == ActivityLevel::Balanced) return result;

    for (const auto& tunable : scalings) {
        auto found = result.find(tunable.name);
        // An absent tunable is skipped, never created.
        if (found == result.end()) continue;
        const Scaling& rule = level == ActivityLevel::Quiet ? tunable.quiet : tunable.lively;
        double& value = found->second;
        switch (rule.kind) {
            case Scaling::Kind::Multiply: value *= rule.operand; break;
            case Scaling::Kind::Replace: value = rule.operand; break;
            case Scaling::Kind::MultiplyClamp01: value = clamp(value * rule.operand, 0, 1); break;
        }
    }
    applyBounds(result);
    return result;
}

const ThresholdSet& RuntimeRegistry::thresholds_at(ActivityLevel level, ThresholdSet& scaled) const {
    // The caller's set is left untouched on this path, so it must not be read in place of the
    // returned reference.
    if (level == ActivityLevel::Balanced) return thresholds;
    scaled = thresholds_for_activity(level);
    return scaled;
}

// ---------------------------------------------------------------- capabilities

void NameViews::insert(std::string_view name) {
    // Finds the first name not less than the new one. Inserting there keeps the order that the
    // binary search in contains depends on; an insertion can invalidate iterators into the set.
    const auto at = std::lower_bound(names_.begin(), names_.end(), name);
    if (at == names_.end() || *at != name) names_.insert(at, name);
}

namespace {

// The granted capabilities, over either kind of name set.
template <class Set>
Set resolve(const std::map<std::string, CapabilityRule, std::less<>>& rules, const Set& reported,
            const Set& availableActions) {
    Set granted;
    // Applies only to set types that have reserve. The sum is an upper bound, since each granted
    // name comes from the report or from a rule.
    if constexpr (requires { granted.reserve(std::size_t{}); }) granted.reserve(reported.size() + rules.size());
    // A report's claim counts only for names the manifest has no rule for.
    for (const auto& name : reported) {
        // A reported name that has a rule is dropped here and is granted only if its rule passes.
        if (!rules.contains(name)) granted.insert(name);
    }

    auto allIn = [](const std::optional<std::vector<std::string>>& list, const Set& set) {
        // An absent list asks for nothing, and an empty All-list passes as well.
        return !list || std::all_of(list->begin(), list->end(), [&](const auto& n) { return set.contains(n); });
    };
    // An empty Any-list is never satisfied.
    auto anyIn = [](const std::optional<std::vector<std::string>>& list, const Set& set) {
        return !list || std::any_of(list->begin(), list->end(), [&](const auto& n) { return set.contains(n); });
    };

    // What a rule asks of the actions stays the same while granting, so it is
    // checked once; the rules that pass it are tried again while a pass
    // grants something (a grant can only make another rule pass).
    using Entry = std::pair<const std::string, CapabilityRule>;
    // Points at the map's own entries, which stay put because the rules are not changed during the
    // call.
    std::vector<const Entry*> pending;
    pending.reserve(rules.size());
    for (const auto& entry : rules) {
        const CapabilityRule& rule = entry.second;
        if (granted.contains(entry.first)) continue;
        if (allIn(rule.requiredActions, availableActions) && anyIn(rule.requiredActionsAny, availableActions)) {
            pending.push_back(&entry);
        }
    }

    // Every pass but the last settles at least one entry, so the loop ends. If "a" requires "b"
    // and "b" requires nothing, the first pass visits "a" too early and grants "b", the second
    // grants "a", and the third grants nothing. Two rules that require each other are never
    // granted.
    for (bool grantedInPass = true; grantedInPass;) {
        grantedInPass = false;
        for (const Entry*& entry : pending) {
            if (entry == nullptr) continue;
            const CapabilityRule& rule = entry->second;
            if (allIn(rule.requiresCapabilities, granted) && anyIn(rule.requiresCapabilitiesAny, granted)) {
                // Later entries in the same pass already see this grant. For NameViews the stored
                // view refers to the rule's key, so the result must not outlive the registry.
                granted.insert(entry->first);
                // The entry is a reference into pending, so clearing it takes the rule out of
                // later passes.
                entry = nullptr;
                grantedInPass = true;
            }
        }
    }
    return granted;
}

}  // namespace

NameSet RuntimeRegistry::resolve_capabilities(const NameSet& reported, const NameSet& availableActions) const {
    return resolve(capabilities, reported, availableActions);
}

NameViews RuntimeRegistry::granted_capabilities(const NameViews& reported, const NameViews& availableActions) const {
    return resolve(capabilities, reported, availableActions);
}

NameSet RuntimeRegistry::resolve_capabilities(const RuntimeCapabilityReport& report) const {
    NameSet reported;
    for (const auto& [name, value] : report.capabilities) {
        // A name reported false counts as not reported, yet a rule for that name can still grant
        // it.
        if (value) reported.insert(name);
    }
    return resolve_capabilities(reported, NameSet(report.availableActions.begin(), report.availableActions.end()));
}

}  // namespace plovtern_runtime
