/*
 * Checks the map of entries that locomotionFallbackMemoryWrites returns for a walk: the whole set
 * for each surface, the source text, the counters, the previous state and the bounded list of
 * recent actions. Each test builds the memory held before the walk, and in places a policy, passes
 * them through one helper and reads the returned map through another that reports a missing key as
 * a test failure. The tests share no mutable state, so their order does not matter. Start times
 * come from the running clock, so they are bounded by readings around the call or copied from the
 * result into the expected values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "app/LocomotionFallbackMemory.hpp"
#include "platform/ISO8601.hpp"

namespace plovtern {
namespace {

using Object = JSONValue::Object;
using Array = JSONValue::Array;

// The cast cuts to whole microseconds before the division. A start time cut more coarsely, say to
// milliseconds, could fall below a reading taken just before it: 10.000 against 10.0004.
double secondsSince1970() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1e6;
}

// The defaults stand for a walk with nothing remembered under the fallback policy, so a test names
// only what it varies.
Object writes(const std::string& actionId, PetLocomotionSurface surface, RuntimeLocomotionSource source,
              const Object& memory = {}, const DesktopPolicyProvider& policy = DesktopPolicyProvider::fallback()) {
    return locomotionFallbackMemoryWrites(actionId, surface, source, memory, policy);
}

// Returns a reference into the map, so the map must outlive it; callers keep the written map in a
// local variable.
const JSONValue& at(const Object& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        // Static, so the reference stays valid after the return.
        static const JSONValue missing;
        // ADD_FAILURE lets the test run on, and unlike the ASSERT macros it can be used in a
        // function that returns a value.
        ADD_FAILURE() << "no entry " << key;
        return missing;
    }
    return found->second;
}

// The recent-actions entry the walk appended (the list's last).
const Object& newestRecentAction(const Object& written) {
    const auto* list = at(written, "runtime.recentActions").array();
    static const Object none;
    // The order matters: a value that is not a list gives a null pointer, and back() on an empty
    // list is undefined.
    if (!list || list->empty() || !list->back().object()) {
        ADD_FAILURE() << "no recent action";
        return none;
    }
    return *list->back().object();
}

// Names run from old_0, the oldest, upwards, so the first name left after trimming tells how many
// entries were dropped.
Array olderActions(int count) {
    Array list;
    for (int i = 0; i < count; ++i) list.emplace_back(Object{{"actionName", JSONValue("old_" + std::to_string(i))}});
    return list;
}

TEST(LocomotionFallbackMemory, OneWalkWritesTheSeventeenEntriesOfItsSurface) {
    struct Case {
        PetLocomotionSurface surface;
        std::string state, node;
    };
    const Case cases[] = {
        {PetLocomotionSurface::desktop, "locomotion", "stroll_fallback"},
        {PetLocomotionSurface::windowTop, "window_top_locomotion", "window_top_stroll_fallback"},
        {PetLocomotionSurface::systemBar, "system_bar_locomotion", "system_bar_stroll_fallback"},
    };
    // Exactly three fractional digits and a literal Z; regex_match must cover the whole text.
    const std::regex isoMilliseconds(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        const double before = secondsSince1970();
        // The held state differs from "idle", the value used when none is held, so the previous
        // state below must come from this memory.
        const auto written = writes("walk_left", c.surface, RuntimeLocomotionSource::manual,
                                    Object{{"runtime.state", JSONValue("idle_pose")}});
        const double after = secondsSince1970();
        EXPECT_EQ(written.size(), 17u);

        ASSERT_TRUE(at(written, "runtime.lastAutomaticActionAt").number());
        const double startedAt = *at(written, "runtime.lastAutomaticActionAt").number();
        EXPECT_GE(startedAt, before);
        EXPECT_LE(startedAt, after);
        const auto lastAt = at(written, "action.walk_left.lastAt");
        ASSERT_TRUE(lastAt.string());
        EXPECT_TRUE(std::regex_match(*lastAt.string(), isoMilliseconds)) << *lastAt.string();
        // The text and the number are one moment.
        const auto parsed = parseISO8601(*lastAt.string());
        ASSERT_TRUE(parsed);
        const double parsedSeconds =
            static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(parsed->time_since_epoch()).count()) /
            1e3;
        // The text carries only milliseconds while the number may be finer: 12.3456 written as
        // 12.345 differs by 0.0006, within the tolerance.
        EXPECT_NEAR(parsedSeconds, startedAt, 0.001);

        // Only the moment is taken from the result, having been checked above; everything else is
        // spelled out.
        const Object expected{
            {"runtime.lastActionId", JSONValue("walk_left")},
            {"runtime.lastActionChannel", JSONValue("base")},
            {"runtime.currentActionId", JSONValue("walk_left")},
            {"runtime.lastState", JSONValue(c.state)},
            {"runtime.state", JSONValue(c.state)},
            {"runtime.lastSelectedNodeId", JSONValue(c.node)},
            {"runtime.activePlayback", JSONValue(Object{{"actionId", JSONValue("walk_left")},
                                                        {"channel", JSONValue("base")},
                                                        {"priority", JSONValue(2)},
                                                        {"interruptible", JSONValue(true)},
                                                        {"state", JSONValue(c.state)},
                                                        {"returnPolicy", JSONValue("hold")},
                                                        {"startedAt", JSONValue(startedAt)}})},
            {"runtime.previousState", JSONValue("idle_pose")},
            {"action.walk_left.lastAt", lastAt},
            {"action.walk_left.count", JSONValue(1)},
            {"family.locomotion.lastAt", lastAt},
            {"family.locomotion.count", JSONValue(1)},
            {"marker.locomotion.stroll.lastAt", lastAt},
            {"marker.locomotion.stroll.count", JSONValue(1)},
            {"state." + c.state + ".lastAt", lastAt},
            {"runtime.lastAutomaticActionAt", JSONValue(startedAt)},
            {"runtime.recentActions", JSONValue(Array{JSONValue(Object{{"actionName", JSONValue("walk_left")},
                                                                       {"family", JSONValue("locomotion")},
                                                                       {"source", JSONValue("manual")},
                                                                       {"stateName", JSONValue(c.state)},
                                                                       {"startedAt", JSONValue(startedAt)}})})},
        };
        // Comparing whole maps also catches an extra key, a wrong value type or a change inside
        // the nested objects.
        EXPECT_EQ(written, expected);
    }
}

TEST(LocomotionFallbackMemory, TheSourceTextNamesWhoStartedTheWalk) {
    const std::pair<RuntimeLocomotionSource, std::string> cases[] = {
        {RuntimeLocomotionSource::manual, "manual"},
        {RuntimeLocomotionSource::automatic, "automatic"},
    };
    for (const auto& [source, text] : cases) {
        const auto written = writes("walk_right", PetLocomotionSurface::desktop, source);
        EXPECT_EQ(newestRecentAction(written).at("source"), JSONValue(text));
    }
}

// A held number grows by one without rounding, so 2.5 becomes 3.5. Text is not parsed: "4"
// restarts the count at 1.
TEST(LocomotionFallbackMemory, CountsGrowFromNumbersAndRestartFromAnythingElse) {
    struct Case {
        const char* what;
        // nullopt leaves the key out of the memory, which is a different case from a key holding
        // JSON null.
        std::optional<JSONValue> held;
        JSONValue expected;
    };
    const Case cases[] = {
        {"none", std::nullopt, JSONValue(1)},
        {"the number 4", JSONValue(4), JSONValue(5)},
        {"a fraction", JSONValue(2.5), JSONValue(3.5)},
        {"the string 4", JSONValue("4"), JSONValue(1)},
        {"true", JSONValue(true), JSONValue(1)},
        {"null", JSONValue(nullptr), JSONValue(1)},
    };
    const std::string keys[] = {"action.walk_right.count", "family.locomotion.count", "marker.locomotion.stroll.count"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Object memory;
        if (c.held) {
            for (const auto& key : keys) memory[key] = *c.held;
        }
        const auto written = writes("walk_right", PetLocomotionSurface::desktop, RuntimeLocomotionSource::manual, memory);
        for (const auto& key : keys) EXPECT_EQ(at(written, key), c.expected) << key;
    }
}

// Only a string is carried over. A missing state, a number or an object gives "idle", even when
// the object has a name inside.
TEST(LocomotionFallbackMemory, ThePreviousStateIsTheCurrentStateWhenItIsText) {
    const std::pair<std::optional<JSONValue>, std::string> cases[] = {
        {std::nullopt, "idle"},
        {JSONValue("sleepy"), "sleepy"},
        {JSONValue(3), "idle"},
        {JSONValue(Object{{"name", JSONValue("sleepy")}}), "idle"},
    };
    for (const auto& [state, previous] : cases) {
        Object memory;
        if (state) memory["runtime.state"] = *state;
        const auto written = writes("walk_left", PetLocomotionSurface::desktop, RuntimeLocomotionSource::manual, memory);
        EXPECT_EQ(at(written, "runtime.previousState"), JSONValue(previous));
    }
}

// The walk is appended first and the oldest entries are then dropped: 30 held plus 1 is 31, and a
// limit of 24 drops 7, leaving old_7 in front. With 23 held the total is exactly 24 and nothing
// goes. A limit of zero or below turns trimming off, and a held value that is not a list counts as
// an empty one.
TEST(LocomotionFallbackMemory, RecentActionsKeepTheNewestUpToThePolicysLimit) {
    struct Case {
        const char* what;
        std::optional<JSONValue> held;
        std::int64_t limit;
        std::size_t expectedSize;
        std::string expectedOldest;  // the first entry's actionName after the walk
    };
    const Case cases[] = {
        {"24 and the default limit", JSONValue(olderActions(24)), 24, 24, "old_1"},
        {"30 and the default limit", JSONValue(olderActions(30)), 24, 24, "old_7"},
        {"23 and the default limit", JSONValue(olderActions(23)), 24, 24, "old_0"},
        {"a limit of 1", JSONValue(olderActions(3)), 1, 1, "walk_left"},
        {"a limit of 0 keeps all", JSONValue(olderActions(30)), 0, 31, "old_0"},
        {"a negative limit keeps all", JSONValue(olderActions(30)), -5, 31, "old_0"},
        {"not a list", JSONValue("old"), 24, 1, "walk_left"},
        {"no list", std::nullopt, 24, 1, "walk_left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh policy for each case, so one case's limit does not carry into the next.
        auto policy = DesktopPolicyProvider::fallback();
        policy.policy.runtimeMemory.maxRecentActions = c.limit;
        Object memory;
        if (c.held) memory["runtime.recentActions"] = *c.held;
        const auto written =
            writes("walk_left", PetLocomotionSurface::desktop, RuntimeLocomotionSource::manual, memory, policy);
        const auto* list = at(written, "runtime.recentActions").array();
        ASSERT_TRUE(list);
        // Fatal on a wrong size, so front() and back() below are not reached with an empty list.
        ASSERT_EQ(list->size(), c.expectedSize);
        EXPECT_EQ(list->front().object()->at("actionName"), JSONValue(c.expectedOldest));
        // The walk must be last whatever was trimmed; with a limit of 1 it is also the first
        // entry.
        EXPECT_EQ(list->back().object()->at("actionName"), JSONValue("walk_left"));
    }
}

TEST(LocomotionFallbackMemory, TheRecentActionsKeyComesFromThePolicy) {
    auto policy = DesktopPolicyProvider::fallback();
    policy.policy.runtimeMemory.recentActionsKey = "custom.recent";
    // The two held lists differ in length to show which one was extended: 2 plus the walk gives 3,
    // while the other would give 6.
    const auto written = writes("walk_left", PetLocomotionSurface::desktop, RuntimeLocomotionSource::manual,
                                Object{{"custom.recent", JSONValue(olderActions(2))},
                                       {"runtime.recentActions", JSONValue(olderActions(5))}},
                                policy);
    // The held list under the usual key is neither updated nor copied into the result.
    EXPECT_FALSE(written.contains("runtime.recentActions"));
    ASSERT_TRUE(at(written, "custom.recent").array());
    EXPECT_EQ(at(written, "custom.recent").array()->size(), 3u);
}

}  // namespace
}  // namespace plovtern
