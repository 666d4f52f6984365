// A walk the behavior core declined, played from the pet's installed actions and recorded in its memory.
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "app/LocomotionFallbackMemory.hpp"
#include "app/MacAppDelegate.hpp"
#include "petwindow/PetActionSequences.hpp"
#include "platform/ISO8601.hpp"

namespace plovtern {

namespace {

// Plays an installed walk or idle action for a stroll and then records it in the pet's memory as a
// runtime action. The coroutine picks the action, starts its animation, reads a memory snapshot,
// has the writes computed from that snapshot and merges them into the store. It returns true after
// the merge, which is when the caller goes on to move the window. The writes are built by a
// function that touches no store, with the surface deciding the state and node names.
struct SurfaceNames {
    const char* state;
    const char* node;
};

SurfaceNames surfaceNames(PetLocomotionSurface surface) {
    switch (surface) {
        case PetLocomotionSurface::desktop: return {"locomotion", "stroll_fallback"};
        case PetLocomotionSurface::windowTop: return {"window_top_locomotion", "window_top_stroll_fallback"};
        case PetLocomotionSurface::systemBar: return {"system_bar_locomotion", "system_bar_stroll_fallback"};
    }
    // Reached by a value outside the enumerators, which is then recorded like a desktop stroll.
    return {"locomotion", "stroll_fallback"};
}

// Every "{name}" of the template replaced by the name.
std::string keyFor(std::string_view keyTemplate, std::string_view name) {
    constexpr std::string_view placeholder = "{name}";
    std::string key;
    std::size_t from = 0;
    // The search runs over the template and not the growing key, so a name that itself contains
    // the placeholder is not expanded again. For "action.{name}.count" and "walk" the placeholder
    // is found at 7, "action." and "walk" are appended, the search resumes at 13, and the tail
    // ".count" completes "action.walk.count".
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
    if (found == memory.end() || !found->second.number()) return 1;
    return *found->second.number() + 1;
}

}  // namespace

async::Task<bool> MacAppDelegate::playLocomotionFallback(std::string petId, PetLocomotionPlan plan,
                                                         RuntimeLocomotionSource source) {
    const auto self = shared_from_this();
    const auto main = context.window.mainExecutor;
    co_await async::switchTo(*main);
    const auto slot = petSlots.find(petId);
    if (!slot) co_return false;
    // This reference stays valid across the suspensions below because the local slot pointer
    // shares ownership of the slot.
    auto& controller = slot->controller();

    const auto& ids = desktopPolicyProvider.policy.nativeActionIds;
    const bool left = plan.direction == PetLocomotionDirection::left;
    // Order of preference: the walk facing the direction of travel, then the opposite walk, then
    // the idle loop. A pet going left with just a right-facing walk installed plays that one; with
    // none of the three the fallback returns false.
    const std::string* candidates[] = {left ? &ids.walkLeft : &ids.walkRight, left ? &ids.walkRight : &ids.walkLeft,
                                       &ids.idleLoop};
    const auto& index = controller.runtimeIndex();
    if (!index) co_return false;
    const InstalledPetRuntimeAction* action = nullptr;
    for (const std::string* candidate : candidates) {
        if (const auto installed = index->actions.find(*candidate); installed != index->actions.end()) {
            action = &installed->second;
            break;
        }
    }
    if (!action) co_return false;
    // Copied before anything else may replace the index.
    const std::string playedActionId = action->actionId;
    // Nothing has been written so far, so a sequence the controller refuses leaves the memory
    // without a walk that was never shown.
    if (!controller.playLocomotionFallbackSequence(actionSequence(*action, "loop"))) co_return false;

    const auto store = slot->runtimeMemoryStore();
    auto reading = store->snapshot();
    const auto memory = co_await std::move(reading);
    co_await async::switchTo(*main);
    // A pet removed meanwhile keeps its memory as it was.
    if (!petSlots.isCurrent(petId, slot)) co_return false;
    // Counts, previous state and recent actions all derive from the snapshot, so it must be taken
    // before this call.
    auto writes = locomotionFallbackMemoryWrites(playedActionId, plan.surface, source, memory, desktopPolicyProvider);
    auto merging = store->merge(std::move(writes));
    co_await std::move(merging);
    co_await async::switchTo(*main);
    // The slot is not checked again after the merge; performLocomotion does that itself before it
    // starts the motion.
    co_return true;
}

JSONValue::Object locomotionFallbackMemoryWrites(const std::string& actionId, PetLocomotionSurface surface,
                                                 RuntimeLocomotionSource source, const JSONValue::Object& memory,
                                                 const DesktopPolicyProvider& policyProvider) {
    const auto names = surfaceNames(surface);
    const std::string state = names.state;
    const std::string node = names.node;
    const std::string family = "locomotion";
    const std::string marker = "locomotion.stroll";
    const std::string sourceText(toString(source));

    // One clock reading serves both forms of the time, so the number and the text name the same
    // instant. The number is in seconds with a fraction: 1,500,000 microseconds become 1.5.
    const auto now = std::chrono::system_clock::now();
    const double startedAt =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()) /
        1e6;
    const std::string startedAtText = formatISO8601(now, true);

    // Taken from the old memory, since the writes below replace "runtime.state"; a missing or
    // non-text value counts as "idle".
    std::string previousState = "idle";
    if (const auto found = memory.find("runtime.state"); found != memory.end() && found->second.string()) {
        previousState = *found->second.string();
    }

    const auto& memoryPolicy = policyProvider.policy.runtimeMemory;
    JSONValue::Array recent;
    if (const auto found = memory.find(memoryPolicy.recentActionsKey); found != memory.end() && found->second.array()) {
        recent = *found->second.array();
    }
    // The newest action goes to the end, which is why the trimming below cuts from the front.
    recent.emplace_back(JSONValue::Object{{"actionName", JSONValue(actionId)},
                                          {"family", JSONValue(family)},
                                          {"source", JSONValue(sourceText)},
                                          {"stateName", JSONValue(state)},
                                          {"startedAt", JSONValue(startedAt)}});
    const auto limit = memoryPolicy.maxRecentActions;
    // With a limit of 10 and 12 entries, the first two are erased and the newest ten stay. A limit
    // below 1 skips the trimming, and the signed cast keeps the comparison from mixing signed and
    // unsigned numbers.
    if (limit >= 1 && static_cast<std::int64_t>(recent.size()) > limit) {
        recent.erase(recent.begin(), recent.end() - limit);
    }

    // These keys are held in variables because each is used twice: to look up the old count and to
    // write the new one.
    const std::string actionCountKey = keyFor("action.{name}.count", actionId);
    const std::string familyCountKey = keyFor("family.{name}.count", family);
    const std::string markerCountKey = keyFor("marker.{name}.count", marker);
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
