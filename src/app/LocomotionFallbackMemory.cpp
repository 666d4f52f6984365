/*
 * Builds the memory entries that describe one walk and returns them, leaving the memory passed in
 * unchanged. The surface picks the state and node names, the counters and the recent actions
 * continue from what that memory holds, and one clock reading stamps everything. The memory must
 * therefore be the one from before the walk, or the counts and the previous state would already
 * include it.
 */
#include "app/LocomotionFallbackMemory.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/ISO8601.hpp"

namespace plovtern {

namespace {

struct SurfaceNames {
    const char* state;
    const char* node;
};

// The state and node differ by surface, while the family and marker written later are the same for
// all three.
SurfaceNames surfaceNames(PetLocomotionSurface surface) {
    switch (surface) {
        case PetLocomotionSurface::desktop:
            return {"locomotion", "stroll_fallback"};
        case PetLocomotionSurface::windowTop:
            return {"window_top_locomotion", "window_top_stroll_fallback"};
        case PetLocomotionSurface::systemBar:
            return {"system_bar_locomotion", "system_bar_stroll_fallback"};
    }
    // Reached for a value outside the three enumerators, which is then recorded like a desktop
    // walk.
    return {"locomotion", "stroll_fallback"};
}

// Every "{name}" of the template replaced by the name.
std::string keyFor(std::string_view keyTemplate, std::string_view name) {
    // For `action.{name}.count` and the name `walk`, the placeholder is found at 7, so `action.`
    // and `walk` are appended, the search resumes at 13, and `.count` follows after the loop. The
    // search runs over the template and not the result, so a name that itself contains the
    // placeholder is not expanded again.
    constexpr std::string_view placeholder = "{name}";
    std::string key;
    std::size_t from = 0;
    for (auto at = keyTemplate.find(placeholder); at != std::string_view::npos;
         at = keyTemplate.find(placeholder, from)) {
        key.append(keyTemplate.substr(from, at - from)).append(name);
        from = at + placeholder.size();
    }
    key.append(keyTemplate.substr(from));
    return key;
}

// One more than the number held; anything that is not a number starts again.
double nextCount(const JSONValue::Object& memory, const std::string& key) {
    const auto found = memory.find(key);
    // A counter of 4 gives 5; a missing key or a text value gives 1.
    if (found == memory.end() || !found->second.number()) return 1;
    return *found->second.number() + 1;
}

}  // namespace

JSONValue::Object locomotionFallbackMemoryWrites(const std::string& actionId, PetLocomotionSurface surface,
                                                 RuntimeLocomotionSource source, const JSONValue::Object& memory,
                                                 const DesktopPolicyProvider& policyProvider) {
    const auto names = surfaceNames(surface);
    const std::string state = names.state;
    const std::string node = names.node;
    const std::string family = "locomotion";
    const std::string marker = "locomotion.stroll";
    const std::string sourceText(toString(source));

    // Read once, so the number and the text form below describe the same instant.
    const auto now = std::chrono::system_clock::now();
    // Seconds since the epoch with microseconds as the fraction: 1,500,000 microseconds become
    // 1.5.
    const double startedAt =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()) /
        1e6;
    const std::string startedAtText = formatISO8601(now, true);

    // Taken from the old memory, because the writes below replace `runtime.state` with the walk's
    // state. A missing or non-text state counts as idle.
    std::string previousState = "idle";
    if (const auto found = memory.find("runtime.state"); found != memory.end() && found->second.string()) {
        previousState = *found->second.string();
    }

    const auto& memoryPolicy = policyProvider.policy.runtimeMemory;
    // Copied so the new entry can be appended; a value that is not an array is replaced by a new
    // list.
    JSONValue::Array recent;
    if (const auto found = memory.find(memoryPolicy.recentActionsKey); found != memory.end() && found->second.array()) {
        recent = *found->second.array();
    }
    recent.emplace_back(JSONValue::Object{{"actionName", JSONValue(actionId)},
                                          {"family", JSONValue(family)},
                                          {"source", JSONValue(sourceText)},
                                          {"stateName", JSONValue(state)},
                                          {"startedAt", JSONValue(startedAt)}});
    const auto limit = memoryPolicy.maxRecentActions;
    // Drops the oldest entries from the front: with a limit of 3 and four entries, the first goes
    // and the new one stays last. The size check also keeps `end() - limit` from reaching before
    // the beginning. A limit below 1 cuts nothing.
    if (limit >= 1 && static_cast<std::int64_t>(recent.size()) > limit) {
        recent.erase(recent.begin(), recent.end() - limit);
    }

    // The count keys are kept in variables because each is used twice, to read the old count and
    // to write the new one.
    const std::string actionCountKey = keyFor("action.{name}.count", actionId);
    const std::string familyCountKey = keyFor("family.{name}.count", family);
    const std::string markerCountKey = keyFor("marker.{name}.count", marker);
    // Both `runtime.state` and `runtime.lastState` get the walk's own state; the state it replaced
    // goes to `runtime.previousState`.
    JSONValue::Object writes{
        {"runtime.lastActionId", JSONValue(actionId)},
        {"runtime.lastActionChannel", JSONValue("base")},
        {"runtime.currentActionId", JSONValue(actionId)},
        {"runtime.lastState", JSONValue(state)},
        {"runtime.state", JSONValue(state)},
        {"runtime.lastSelectedNodeId", JSONValue(node)},
        {"runtime.activePlayback", JSONValue(JSONValue::Object{{"actionId", JSONValue(actionId)},
                                                               {"channel", JSONValue("base")},
                                                               {"priority", JSONValue(2)},
                                                               {"interruptible", JSONValue(true)},
                                                               {"state", JSONValue(state)},
                                                               {"returnPolicy", JSONValue("hold")},
                                                               {"startedAt", JSONValue(startedAt)}})},
        {"runtime.previousState", JSONValue(previousState)},
        {keyFor("action.{name}.lastAt", actionId), JSONValue(startedAtText)},
        {actionCountKey, JSONValue(nextCount(memory, actionCountKey))},
        {keyFor("family.{name}.lastAt", family), JSONValue(startedAtText)},
        {familyCountKey, JSONValue(nextCount(memory, familyCountKey))},
        {keyFor("marker.{name}.lastAt", marker), JSONValue(startedAtText)},
        {markerCountKey, JSONValue(nextCount(memory, markerCountKey))},
        {keyFor("state.{name}.lastAt", state), JSONValue(startedAtText)},
        {"runtime.lastAutomaticActionAt", JSONValue(startedAt)},
    };
    // A policy that names its recent-actions list like one of the keys above gets its list.
    writes.insert_or_assign(memoryPolicy.recentActionsKey, JSONValue(std::move(recent)));
    return writes;
}

}  // namespace plovtern
