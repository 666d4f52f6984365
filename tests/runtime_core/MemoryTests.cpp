/*
 * Pins down how stored memory is read and how updates to it are computed. Most tests build a
 * request around a JSON memory map and a fixed event time, wrap it in a RuntimeMemory view, and
 * either query counts and elapsed seconds or pass request and view to a writer that fills a Writes
 * map of changed keys. Readers and writers share key shapes such as family.<name>.count and
 * event.<type>.lastAt, and the lists runtime.recentActions and runtime.recentEvents. Stored values
 * may have the wrong type, be negative or be absent, so many cases fix the fallback for such
 * input. The view's idea of now comes from the event time unless a test passes its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "RuntimeCoreTesting.hpp"
#include "runtime_core/arena.hpp"
#include "runtime_core/decision_play.hpp"
#include "runtime_core/json.hpp"
#include "runtime_core/memory.hpp"
#include "runtime_core/model.hpp"

using namespace plovtern_runtime;
using namespace plovtern_runtime::memory;
using decision::BehaviorPlaybackDecision;

namespace {

using plovtern::testing::parse;

// 2024-05-01T08:30:15.5Z
constexpr double may_first = 1714552215.5;
const std::string may_first_text = "2024-05-01T08:30:15.5Z";

// The text has to hold a JSON object, because the result of object() is dereferenced without a
// check. Returning by value gives the caller a map of its own.
json::Value::Object object(std::string_view text) { return *parse(text).object(); }

// With no arguments this is an idle request with empty memory and an ambient tick at the known
// time, so a test spells out just what it depends on. An occurredAt that does not parse is allowed
// and is used to reach the paths where the time is unknown.
RuntimeInput input(std::string_view memoryJson = "{}", RuntimeState state = RuntimeState::Idle,
                   std::string occurredAt = may_first_text, RuntimeEventType type = RuntimeEventType::AmbientTick) {
    RuntimeInput request;
    request.state = state;
    request.event.type = type;
    request.event.occurredAt = std::move(occurredAt);
    request.memory = object(memoryJson);
    return request;
}

// Writes compared as text, so a failure shows both sides in full.
void expectWrites(const Writes& writes, std::string_view expected) {
    // The expected text is parsed and written again by the same writer as the actual side, so line
    // breaks and indentation in the literals do not matter. The whole map is compared, so an extra
    // key fails the test just as a missing one does.
    EXPECT_EQ(json::write(json::Value(writes)), json::write(parse(expected)));
}

// Names are pasted in without escaping, so they must not contain quotes or backslashes. The start
// goes through the JSON number formatter, so a record built here can be parsed and compared with a
// stored one.
std::string actionRecord(std::string_view name, double startedAt, std::string_view family = "interaction") {
    return std::string(R"({"actionName":")") + std::string(name) + R"(","family":")" + std::string(family) +
           R"(","source":"director","stateName":"playing","startedAt":)" + json::formatF64(startedAt) + "}";
}

// Elements must already be JSON text, since they are joined as they are. The comma goes before
// every element but the first, so an empty vector gives "[]".
std::string list(const std::vector<std::string>& elements) {
    std::string text = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) text += (i ? "," : "") + elements[i];
    return text + "]";
}

}  // namespace

// ---------------------------------------------------------------- timestamps

TEST(MemoryTimestamps, ParsesTheIsoLikeFormAndRefusesEverythingElse) {
    struct Case {
        std::string text;
        std::optional<double> seconds;
    };
    // The known time breaks down as 19844 days * 86400 = 1714521600, plus 8 h 30 min 15.5 s =
    // 30615.5, giving 1714552215.5. The rolled-over date works the same way: 31 February counts
    // two days past 29 February (day 19782), so day 19784 * 86400 = 1709337600. A day above 31 is
    // refused instead of rolled over, and a zone offset is refused, not applied. At most one
    // trailing Z is accepted.
    const std::vector<Case> cases{
        {may_first_text, may_first},
        {"  2024-05-01T08:30:15.5Z\n", may_first},
        {"2024-05-01T08:30:15.5", may_first},  // the Z is optional
        {"1970-01-01T00:00:00Z", 0.0},
        {"1969-12-31T23:59:59Z", -1.0},
        {"2000-03-01T00:00:00Z", 951868800.0},
        {"2024-02-31T00:00:00Z", 1709337600.0},      // a day past the month's end rolls over: 2 March
        {"2024-05-01T25:61:70Z", 1714521600.0 + 25 * 3600 + 61 * 60 + 70},  // no range checks on the time
        {"2024-05-01-junkT00:00:00Z", 1714521600.0},  // pieces after the third are ignored
        {"2024-05-01T00:00:00:99Z", 1714521600.0},
        {"+2024-+05-+01T+00:+00:+00Z", 1714521600.0},
        {"2024-05-01T00:00:1e1Z", 1714521610.0},
        {"2024-05-01T00:00:.5Z", 1714521600.5},
        {"2024-05-01 08:30:15Z", std::nullopt},  // no "T"
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-00-01T00:00:00Z", std::nullopt},
        {"2024-05-00T00:00:00Z", std::nullopt},
        {"2024-05-32T00:00:00Z", std::nullopt},
        {"2024-05-01T08:30Z", std::nullopt},
        {"2024-05-01T12:00:00+02:00", std::nullopt},
        {"2024-05-01T12:00:00ZZ", std::nullopt},
        {"2024-05T00:00:00Z", std::nullopt},
        {"-2024-05-01T00:00:00Z", std::nullopt},  // the leading "-" splits off an empty year
        {"2024--05-01T00:00:00Z", std::nullopt},
        {"2024-05-01T-1:00:00Z", std::nullopt},
        {"2024-05-01T00:00:xZ", std::nullopt},
        {"2024-05-01T00:00:infZ", std::nullopt},
        {"2024-05-01T00:00:nanZ", std::nullopt},
        {"2024-05-01T00:00:1e400Z", std::nullopt},
        {"99999999999-05-01T00:00:00Z", std::nullopt},
        {"2024-05-01T", std::nullopt},
        {"", std::nullopt},
        {"not a date", std::nullopt},
    };
    // Comparing optionals keeps a failed parse apart from a real time of 0, which the 1970 case
    // needs. The doubles are compared exactly; the fractional cases use halves, which binary
    // floating point holds without rounding.
    for (const auto& c : cases) EXPECT_EQ(parse_timestamp_seconds(c.text), c.seconds) << c.text;
}

// Fixes the day number that dates are turned into, including days before the epoch and years at or
// below zero.
TEST(MemoryTimestamps, DaysFromCivilCountsFromTheEpoch) {
    struct Case {
        std::int32_t year;
        std::uint32_t month;
        std::uint32_t day;
        std::optional<std::int64_t> days;
    };
    // The dates around the end of February check the leap rules: 1900 has no 29 February, while
    // 2000 and year 0 do. From 1 January of year -1 to 1 March of year 0 is 365 + 31 + 29 = 425
    // days, which is -719893 against -719468. An empty pair of braces stands for no result,
    // returned when month or day is outside 1 to 12 or 1 to 31.
    const std::vector<Case> cases{
        {1970, 1, 1, 0},        {1969, 12, 31, -1},     {2000, 3, 1, 11017},     {2024, 5, 1, 19844},
        {2024, 2, 29, 19782},   {1900, 3, 1, -25508},   {0, 3, 1, -719468},      {-1, 1, 1, -719893},
        {2024, 0, 1, {}},       {2024, 13, 1, {}},      {2024, 1, 0, {}},        {2024, 1, 32, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(MemoryTimestamps, EventTimeIsZeroWhenTheTextDoesNotParse) {
    EXPECT_EQ(event_time_seconds(input("{}", RuntimeState::Idle, may_first_text)), may_first);
    // The fallback of 0 is the same value the epoch itself gives, so a caller of this function
    // cannot tell an unreadable time from 1970. Code that needs the difference has to use the
    // optional from parse_timestamp_seconds.
    EXPECT_EQ(event_time_seconds(input("{}", RuntimeState::Idle, "yesterday")), 0.0);
}

// ---------------------------------------------------------------- classification

TEST(MemoryFamilies, FirstMatchingRuleWins) {
    // The outcome depends on rule order, so moving a rule can change families without any rule
    // being edited. For example idle_look_left has to reach ambient_look before the idle rule
    // takes it, and idle_work ends up as work in spite of its start. Some words count only in
    // certain positions: happy is emotion and yawn is ambient_idle, yet happy_yawn falls through
    // to misc, as does the empty name.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"idle_look_left", "ambient_look"}, {"idle_breathe", "idle"},     {"idle_bored_rest", "idle"},
        {"sleep_breathe", "resting"},       {"drop_settle", "drag"},      {"drag_react", "drag"},
        {"toy_swat_left", "toy_play"},      {"toy_pounce_right", "toy_play"}, {"walk_left", "locomotion"},
        {"walk", "misc"},                   {"stroll", "locomotion"},     {"tap_head", "interaction"},
        {"greet", "interaction"},           {"eat", "interaction"},       {"stretch", "notification"},
        {"offer_cup", "notification"},      {"drink_present", "notification"}, {"happy", "emotion"},
        {"hop", "misc"},                    {"wave", "misc"},             {"", "misc"},
        {"desk_work", "work"},              {"wait_ack", "work"},         {"report_pose", "work"},
        {"yawn", "ambient_idle"},           {"idle", "idle"},             {"curious", "ambient_curious"},
        {"self_groom", "ambient_groom"},    {"study_read", "ambient_study"}, {"look_up", "attention"},
        {"blink", "attention"},             {"edge_peek", "space"},       {"comfort_hug", "care"},
        {"big_affection", "care"},          {"confession", "care"},
        // Earlier rules shadow later ones.
        {"idle_work", "work"},              {"sleepy_idle", "idle"},      {"sleep_look", "resting"},
        {"look_drag", "attention"},         {"edge_tap", "space"},        {"tap_happy", "interaction"},
        {"happy_yawn", "misc"},             {"toy_swat", "misc"},         {"walk_sleep", "resting"},
    };
    for (const auto& [action, family] : cases) EXPECT_EQ(action_family(action), family) << action;
}

TEST(MemoryStates, OnlyTheEightRestingPlacesAreStable) {
    // Stability decides whether a state may be returned to later: with the previousStableState
    // policy, record_active_playback pushes a resume record for a stable state and leaves the
    // stack alone for one such as playing. Adding a state to the stable set therefore also changes
    // what lands in runtime.resumeStack.
    const std::vector<std::pair<RuntimeState, bool>> cases{
        {RuntimeState::Idle, true},          {RuntimeState::Ambient, true},
        {RuntimeState::Focused, true},       {RuntimeState::Resting, true},
        {RuntimeState::Working, true},       {RuntimeState::Hiding, true},
        {RuntimeState::Reporting, true},     {RuntimeState::DoNotDisturb, true},
        {RuntimeState::Playing, false},      {RuntimeState::Reacting, false},
        {RuntimeState::Dragging, false},     {RuntimeState::Recovering, false},
        {RuntimeState::Locomotion, false},   {RuntimeState::WindowTopLocomotion, false},
        {RuntimeState::SystemBarLocomotion, false},
    };
    for (const auto& [state, stable] : cases) {
        // Both overloads are checked for each state, so the enum form and the text form cannot
        // drift apart.
        EXPECT_EQ(is_stable_state(state), stable) << as_str(state);
        EXPECT_EQ(is_stable_state(as_str(state)), stable) << as_str(state);
    }
    // Matching is case-sensitive, and a text that names no state counts as unstable.
    EXPECT_FALSE(is_stable_state("Idle"));
    EXPECT_FALSE(is_stable_state(""));
}

TEST(MemoryNumbers, WholeValuesBecomeIntegersAndTheRestFloats) {
    // This is 2^63, one above the largest signed 64-bit integer. That largest integer has no exact
    // double, so converting it to double rounds up to this value.
    constexpr double two63 = 9223372036854775808.0;
    // Whole numbers at the edge of the integer range saturate: 2^63 becomes 2^63 - 1, while -2^63
    // fits exactly. Twice that size stays a float instead of being cut down. NaN and both
    // infinities become integer 0, and negative zero loses its sign.
    const std::vector<std::pair<double, json::Value>> cases{
        {3.0, json::Value::integer(3)},
        {-4.0, json::Value::integer(-4)},
        {-0.0, json::Value::integer(0)},
        {2.5, json::Value::floating(2.5)},
        {-0.25, json::Value::floating(-0.25)},
        {may_first, json::Value::floating(may_first)},
        {1714521600.0, json::Value::integer(1714521600)},
        {two63, json::Value::integer(std::numeric_limits<std::int64_t>::max())},
        {-two63, json::Value::integer(std::numeric_limits<std::int64_t>::min())},
        {2 * two63, json::Value::floating(2 * two63)},
        {std::nan(""), json::Value::integer(0)},
        {std::numeric_limits<double>::infinity(), json::Value::integer(0)},
        {-std::numeric_limits<double>::infinity(), json::Value::integer(0)},
    };
    for (const auto& [number, expected] : cases) {
        EXPECT_EQ(number_value(number), expected) << number;
        // Checks the stored kind as well as the value, so 3.0 must come back as an integer and 2.5
        // as a float.
        EXPECT_EQ(number_value(number).isFloat(), expected.isFloat()) << number;
    }
}

// ---------------------------------------------------------------- queries

TEST(MemoryQueries, CountForPrefixClampsAndTruncatesTheStoredNumber) {
    // The key is built as prefix, name and "count" joined by dots, so "family" and "work" read
    // family.work.count. Anything that is not a number reads as 0, a negative number is raised to
    // 0, 2.7 is cut to 2, and 1e30 stops at the largest unsigned 64-bit value.
    const RuntimeInput memoryRequest = input(R"({
        "family.work.count": 7,
        "family.neg.count": -3,
        "family.text.count": "5",
        "family.frac.count": 2.7,
        "family.huge.count": 1e30,
        "family.null.count": null,
        "other.x.count": 4
    })");
    // The request is a named local declared before the view, so it outlives it. Keep that order
    // when adding tests, and do not build a view straight from a temporary request.
    const RuntimeMemory memory(memoryRequest);
    const std::vector<std::pair<std::string, std::uint64_t>> cases{
        {"work", 7}, {"neg", 0}, {"text", 0}, {"frac", 2}, {"huge", std::numeric_limits<std::uint64_t>::max()},
        {"null", 0}, {"missing", 0},
    };
    for (const auto& [name, count] : cases) EXPECT_EQ(memory.count_for_prefix("family", name), count) << name;
    EXPECT_EQ(memory.count_for_prefix("other", "x"), 4u);
}

TEST(MemoryQueries, ActionCountOnlyCountsObjectsNamingTheAction) {
    // Of the seven entries three count. An actionName that is a number, a bare string, null and an
    // empty object are passed over without spoiling the rest of the list.
    const RuntimeInput memoryRequest = input(R"({"runtime.recentActions": [
        {"actionName": "greet"}, {"actionName": "greet", "startedAt": 1}, {"actionName": "wave"},
        {"actionName": 5}, "greet", null, {}
    ]})");
    const RuntimeMemory memory(memoryRequest);
    EXPECT_EQ(memory.action_count("greet"), 2u);
    EXPECT_EQ(memory.action_count("wave"), 1u);
    EXPECT_EQ(memory.action_count("hop"), 0u);
    EXPECT_EQ(memory.action_count(""), 0u);  // a missing name is not the empty name here
    // When the stored value is a single object where a list belongs, it is not treated as a list
    // of one; the count is 0.
    const RuntimeInput notAList = input(R"({"runtime.recentActions": {"actionName": "greet"}})");
    EXPECT_EQ(RuntimeMemory(notAList).action_count("greet"), 0u);
}

TEST(MemoryQueries, ActionIdleCountTakesPlaysWithinTheWindow) {
    const RuntimeInput memoryRequest = input(R"({"runtime.recentActions": [
        {"actionName": "greet", "startedAt": 100},
        {"actionName": "greet", "startedAt": 150},
        {"actionName": "greet", "startedAt": 200},
        {"actionName": "greet"},
        {"startedAt": 190},
        {"actionName": "wave", "startedAt": 200}
    ]})");
    // The second argument sets now to 200 and replaces the time of the event, so the small start
    // times in the list can be checked by hand.
    const RuntimeMemory memory(memoryRequest, 200.0);
    // A play counts if it started at or after now minus the window, with the boundary included.
    // With a window of 50 the limit is 150, which takes the records at 150 and 200; with 49 it is
    // 151 and one remains. At 200 the limit reaches 0, so the greet without a start is counted
    // too.
    const std::vector<std::tuple<std::string, double, std::uint64_t>> cases{
        {"greet", 50, 2},   // started at 150 or later
        {"greet", 49, 1},
        {"greet", 100, 3},
        {"greet", 200, 4},  // a record without a start counts as started at 0
        {"greet", -10, 1},  // a negative window counts as 0
        {"", 10, 1},        // a record without a name counts as the empty name
        {"wave", 0, 1},
        {"hop", 1000, 0},
    };
    for (const auto& [action, window, count] : cases) {
        EXPECT_EQ(memory.action_idle_count(action, window), count) << action << " " << window;
    }
}

TEST(MemoryQueries, RecentFamilyCountComparesTheUnclampedWindow) {
    const RuntimeInput memoryRequest = input(R"({"runtime.recentActions": [
        {"family": "idle", "startedAt": 100},
        {"family": "ambient_look", "startedAt": 180},
        {"family": "idle", "startedAt": 210},
        {"family": "idle", "startedAt": "soon"},
        {"startedAt": 200}
    ]})");
    const RuntimeMemory memory(memoryRequest, 200.0);
    using Families = std::vector<std::string>;
    // A record counts when now minus its start is at most the window, and neither side is raised
    // to 0 first. The idle record at 210 has an age of 200 - 210 = -10, so it passes a window of
    // -10 but not -11. This differs from action_idle_count, where a negative window acts as 0.
    // Naming a family twice does not count its records twice.
    const std::vector<std::tuple<Families, double, std::uint64_t>> cases{
        {{"idle"}, 100, 2},                    // 100 s ago and 10 s ahead
        {{"idle"}, 99, 1},
        {{"idle"}, 200, 3},                    // the record without a number started at 0
        {{"idle"}, -10, 1},                    // only the one started in the future
        {{"idle"}, -11, 0},
        {{"idle", "ambient_look"}, 20, 2},
        {{"ambient_look", "ambient_look"}, 20, 1},
        {{""}, 0, 1},                          // a record without a family has the empty one
        {{}, 1000, 0},
    };
    for (const auto& [families, window, count] : cases) {
        EXPECT_EQ(memory.recent_family_count(families, window), count) << window;
    }
}

TEST(MemoryQueries, SecondsSinceTakesTheNewestRecordWithANumericStart) {
    const RuntimeInput memoryRequest = input(R"({"runtime.recentActions": [
        {"actionName": "greet", "family": "interaction", "startedAt": 100},
        {"actionName": "greet", "family": "interaction", "startedAt": 150},
        {"actionName": "greet", "family": "interaction", "startedAt": "late"},
        {"actionName": "wave", "family": "misc", "startedAt": 260},
        "junk"
    ]})");
    const RuntimeMemory memory(memoryRequest, 200.0);
    // The newest numeric greet started at 150, so the answer is 200 - 150 = 50. The later record
    // with a text start is skipped; taken as 0, as the window counts do, it would have given 200.
    EXPECT_EQ(memory.seconds_since_action("greet"), 50.0);
    EXPECT_EQ(memory.seconds_since_action("wave"), 0.0);  // a start in the future counts as now
    // No result means the action was never recorded, which callers must keep apart from 0, the
    // answer for something happening now or stamped in the future.
    EXPECT_EQ(memory.seconds_since_action("hop"), std::nullopt);
    EXPECT_EQ(memory.seconds_since_family("interaction"), 50.0);
    EXPECT_EQ(memory.seconds_since_family("misc"), 0.0);
    EXPECT_EQ(memory.seconds_since_family("idle"), std::nullopt);
    // A default-built view has no records and answers with no result.
    EXPECT_EQ(RuntimeMemory().seconds_since_action("greet"), std::nullopt);
}

TEST(MemoryQueries, RecentActionsReadInPlaceAnswerLikeABuiltMap) {
    // Records with repeated keys: the last of a key counts, whether the
    // list stays as read from the request or is built into values.
    const std::string text = R"({"state": "idle", "event": {"type": "drop", "occurredAt": "t"},
        "capabilityReport": {"rendererKind": "frame2d", "availableActions": [], "unavailableActions": [],
                             "capabilities": {}},
        "memory": {"runtime.recentActions": [
            {"actionName": "greet", "actionName": "wave", "family": "misc", "startedAt": 100},
            {"family": "idle", "family": 3, "actionName": "greet", "startedAt": 150},
            {"actionName": "hop", "startedAt": "x", "startedAt": 190},
            "junk",
            {"family": "idle", "startedAt": 160, "family": "rest"}
        ]}})";
    // Declared before both requests so that it is destroyed after them, since locals go in reverse
    // order. The text likewise stays alive for as long as the request read in place.
    const arena::Scope scope;
    const RuntimeInput inPlace = read_runtime_input_in_place(text);
    const RuntimeInput built = read_runtime_input(text);
    // After the last of each repeated key wins, the list reads as wave/misc at 100, greet with a
    // numeric family at 150, hop without a family at 190, the junk string, and rest without an
    // action name at 160. With now at 200 the ages are 100, 50, 10 and 40, which the checks below
    // expect in both forms.
    for (const RuntimeInput* request : {&inPlace, &built}) {
        const RuntimeMemory memory(*request, 200.0);
        const char* form = request == &inPlace ? "in place" : "built";
        EXPECT_EQ(memory.action_count("wave"), 1u) << form;
        EXPECT_EQ(memory.action_count("greet"), 1u) << form;
        EXPECT_EQ(memory.action_count("hop"), 1u) << form;
        EXPECT_EQ(memory.seconds_since_action("greet"), 50.0) << form;
        EXPECT_EQ(memory.seconds_since_action("wave"), 100.0) << form;
        EXPECT_EQ(memory.seconds_since_action("hop"), 10.0) << form;
        EXPECT_EQ(memory.seconds_since_family("idle"), std::nullopt) << form;
        EXPECT_EQ(memory.seconds_since_family("rest"), 40.0) << form;
        EXPECT_EQ(memory.seconds_since_family("misc"), 100.0) << form;
        EXPECT_EQ(memory.recent_family_count({"idle"}, 1000), 0u) << form;
        EXPECT_EQ(memory.recent_family_count({""}, 1000), 2u) << form;  // the number and the missing family
        EXPECT_EQ(memory.action_idle_count("", 1000), 1u) << form;
        // A copy made after the first lookups answers alike.
        const RuntimeMemory copy = memory;
        EXPECT_EQ(copy.seconds_since_family("rest"), 40.0) << form;
        EXPECT_EQ(copy.action_count("wave"), 1u) << form;
    }
}

TEST(MemoryQueries, ElapsedPrefersTheStoredOverride) {
    // Now is the event time, 08:30:15.5, so a lastAt of 08:30:00 gives 15.5 seconds. The yawn
    // marker also has a lastAt, which alone would give 30 * 60 + 15.5 = 1815.5; getting 5 shows
    // that the numeric elapsed key wins.
    const RuntimeInput memoryRequest = input(R"({
        "marker.yawn.elapsed": 5,
        "marker.yawn.lastAt": "2024-05-01T08:00:00Z",
        "marker.negative.elapsed": -7.5,
        "marker.text.elapsed": "5",
        "marker.text.lastAt": "2024-05-01T08:30:00Z",
        "event.drop.lastAt": "2024-05-01T08:30:00Z",
        "event.bad.lastAt": "yesterday",
        "event.number.lastAt": 1714552200,
        "state.idle.lastAt": "2024-05-02T00:00:00Z"
    })");
    const RuntimeMemory memory(memoryRequest);
    const std::vector<std::tuple<std::string, std::string, std::optional<double>>> cases{
        {"marker", "yawn", 5.0},
        {"marker", "negative", -7.5},     // an override is taken unchanged
        {"marker", "text", 15.5},         // a text override is no override
        {"event", "drop", 15.5},
        {"event", "bad", std::nullopt},
        {"event", "number", std::nullopt},  // only a text time counts
        {"state", "idle", 0.0},           // a record in the future counts as now
        {"event", "missing", std::nullopt},
    };
    for (const auto& [prefix, name, elapsed] : cases) {
        EXPECT_EQ(memory.elapsed_for_prefix(prefix, name), elapsed) << prefix << "." << name;
    }
    // An explicit now replaces the view's own for this one call: ten seconds later gives 15.5 + 10
    // = 25.5.
    EXPECT_EQ(memory.elapsed_for_prefix("event", "drop", may_first + 10), 25.5);
    // Without a known time every measured elapsed time is 0.
    const RuntimeInput unknownRequest = input(R"({"event.drop.lastAt": "2024-05-01T08:30:00Z"})", RuntimeState::Idle, "?");
    // The unreadable event time makes now 0, so the difference to the stored time is far below
    // zero and is raised to 0. A missing record would still give no result.
    const RuntimeMemory unknown(unknownRequest);
    EXPECT_EQ(unknown.elapsed_for_prefix("event", "drop"), 0.0);
}

TEST(MemoryQueries, AViewMadeFromAMapOwnsIt) {
    std::optional<json::Value::Object> values = json::Value::Object{{"runtime.eventCount", json::Value::integer(3)}};
    const RuntimeMemory memory(*values, RuntimeState::Resting, may_first);
    // Destroys the source map before any lookup. The view must have taken the values over when it
    // was built, or the lookups below would read freed memory.
    values.reset();
    EXPECT_EQ(memory.number("runtime.eventCount"), 3.0);
    EXPECT_EQ(memory.state(), RuntimeState::Resting);
    EXPECT_EQ(memory.now(), may_first);
    // A missing key yields a null pointer, so the result of find has to be checked before it is
    // dereferenced.
    EXPECT_EQ(memory.find("missing"), nullptr);
}

// ---------------------------------------------------------------- event writes

TEST(MemoryEventWrites, FirstEventStartsEveryCounter) {
    // The type text click.head contains a dot and is put into the key unchanged, giving
    // event.click.head.count. The lastAt keys keep the event's original text, while the timestamp
    // in the recent list is the parsed number of seconds.
    const auto writes = event_memory_writes(input("{}", RuntimeState::Idle, may_first_text, RuntimeEventType::ClickHead));
    expectWrites(writes, R"({
        "event.click.head.lastAt": "2024-05-01T08:30:15.5Z",
        "event.click.head.count": 1,
        "runtime.eventCount": 1,
        "runtime.lastEventType": "click.head",
        "runtime.lastEventAt": "2024-05-01T08:30:15.5Z",
        "runtime.recentEvents": [
            {"input": "click.head", "route": "click.head", "outcome": "selected", "timestamp": 1714552215.5}
        ]
    })");
}

TEST(MemoryEventWrites, CountersGrowFromWhatIsStored) {
    struct Case {
        std::string memory;
        json::Value eventCount;
        json::Value typeCount;
    };
    // The two counters treat odd stored numbers differently. The overall count adds 1 to the
    // number as it is, so -5 becomes -4 and 2.5 becomes 3.5. The count for the type is first
    // raised to 0 and cut to a whole number, so -3 becomes 1 and 2.7 becomes 2 + 1 = 3. Text and
    // null start both at 1.
    const std::vector<Case> cases{
        {R"({"runtime.eventCount": 41, "event.drop.count": 9})", parse("42"), parse("10")},
        {R"({"runtime.eventCount": -5, "event.drop.count": -3})", parse("-4"), parse("1")},
        {R"({"runtime.eventCount": 2.5, "event.drop.count": 2.7})", parse("3.5"), parse("3")},
        {R"({"runtime.eventCount": "7", "event.drop.count": "7"})", parse("1"), parse("1")},
        {R"({"runtime.eventCount": null})", parse("1"), parse("1")},
    };
    for (const auto& c : cases) {
        const auto writes = event_memory_writes(input(c.memory, RuntimeState::Idle, may_first_text,
                                                      RuntimeEventType::Drop));
        EXPECT_EQ(writes.at("runtime.eventCount"), c.eventCount) << c.memory;
        EXPECT_EQ(writes.at("event.drop.count"), c.typeCount) << c.memory;
    }
}

TEST(MemoryEventWrites, TheSixtyFifthEventDropsTheOldest) {
    std::vector<std::string> events;
    for (int i = 0; i < 64; ++i) events.push_back(R"({"input":"drop","timestamp":)" + std::to_string(i) + "}");
    // The stored events carry timestamps 0 to 63. Appending the ambient tick makes 65, and the cut
    // takes the front entry, so the list now begins with timestamp 1.
    const auto writes = event_memory_writes(input(R"({"runtime.recentEvents": )" + list(events) + "}"));
    const auto& stored = *writes.at("runtime.recentEvents").array();
    ASSERT_EQ(stored.size(), 64u);
    EXPECT_EQ(stored.front(), parse(R"({"input":"drop","timestamp":1})"));
    EXPECT_EQ(stored.back().object()->at("input"), json::Value("ambient.tick"));

    // A list that is no list starts afresh.
    const auto fresh = event_memory_writes(input(R"({"runtime.recentEvents": {"input": "drop"}})"));
    EXPECT_EQ(fresh.at("runtime.recentEvents").array()->size(), 1u);
}

TEST(MemoryEventWrites, TakenEventsGoBackInFrontOfTheAppendedOnesUpToSixtyFour) {
    struct Case {
        int taken;
        int appended;
    };
    // The cases sit on both sides of the limit of 64. 63 + 1 fits exactly, 64 + 1 drops one, and
    // 70 + 1 drops seven taken entries. With 2 + 66 the excess of four uses up both taken entries
    // and then the first two appended ones, so appended events are not protected from the cut.
    for (const Case c : {Case{1, 1}, Case{63, 1}, Case{64, 1}, Case{70, 1}, Case{70, 3}, Case{2, 66}}) {
        json::Value::Array taken;
        json::Value::Array appended;
        json::Value::Array all;
        for (int i = 0; i < c.taken; ++i) taken.push_back(json::Value::integer(i));
        // Appended values start at 1000 and taken ones at 0, so a wrong order or a cut at the
        // wrong end shows in the comparison.
        for (int i = 0; i < c.appended; ++i) appended.push_back(json::Value::integer(1000 + i));
        all = taken;
        all.insert(all.end(), appended.begin(), appended.end());
        // Keeps the last 64 entries of taken followed by appended. The minimum is needed because a
        // shorter list would otherwise move the iterator before its beginning.
        const json::Value::Array expected(all.end() - std::min<std::ptrdiff_t>(64, std::ssize(all)), all.end());

        decision::Writes writes;
        writes["runtime.recentEvents"] = json::Value(appended);
        restore_recent_events(writes, json::Value(taken));
        EXPECT_EQ(writes.at("runtime.recentEvents"), json::Value(expected)) << c.taken << " + " << c.appended;
    }

    // Nothing taken leaves the writes as they are.
    decision::Writes writes;
    writes["runtime.recentEvents"] = json::Value(json::Value::Array{json::Value::integer(1)});
    // A null value stands for nothing taken; it is not added to the list as an entry.
    restore_recent_events(writes, json::Value());
    EXPECT_EQ(writes.at("runtime.recentEvents"), json::Value(json::Value::Array{json::Value::integer(1)}));
}

TEST(MemoryEventWrites, AnUnreadableTimeKeepsItsTextAndStampsZero) {
    const auto writes = event_memory_writes(input("{}", RuntimeState::Idle, "last tuesday"));
    EXPECT_EQ(writes.at("event.ambient.tick.lastAt"), json::Value("last tuesday"));
    EXPECT_EQ(writes.at("runtime.lastEventAt"), json::Value("last tuesday"));
    // The list entry needs a number, so the failed parse shows up as integer 0 here while the two
    // lastAt keys keep the text.
    EXPECT_EQ(writes.at("runtime.recentEvents").array()->back().object()->at("timestamp"), json::Value::integer(0));
}

// ---------------------------------------------------------------- action writes

TEST(MemoryActionWrites, StartingAnActionWritesTheStandardRecords) {
    // The two stored counts are used differently. The family count is cumulative and goes from 100
    // to 101, but the stored action count of 40 is ignored: it is counted afresh from
    // runtime.recentActions, which is empty here, plus the new play, giving 1.
    const auto request = input(R"({"family.interaction.count": 100, "action.greet.count": 40})");
    Writes writes;
    // After the action and family come the new state, the selected node, the channel and the
    // source, all plain strings that the compiler will not catch if swapped. The state differs
    // from the request's idle state, which is why state.playing.lastAt is among the writes.
    record_action_with_source(writes, request, RuntimeMemory(request), "greet", "interaction", "playing", "click_head",
                              "reaction", "interaction");
    expectWrites(writes, R"({
        "runtime.lastActionId": "greet",
        "runtime.currentActionId": "greet",
        "runtime.lastState": "playing",
        "runtime.state": "playing",
        "runtime.lastActionChannel": "reaction",
        "runtime.lastSelectedNodeId": "click_head",
        "action.greet.lastAt": "2024-05-01T08:30:15.5Z",
        "action.greet.count": 1,
        "family.interaction.lastAt": "2024-05-01T08:30:15.5Z",
        "family.interaction.count": 101,
        "state.playing.lastAt": "2024-05-01T08:30:15.5Z",
        "runtime.recentActions": [{"actionName": "greet", "family": "interaction", "source": "interaction",
                                   "stateName": "playing", "startedAt": 1714552215.5}]
    })");
}

TEST(MemoryActionWrites, TheTwentyFifthActionDropsTheOldestAndCapsTheCount) {
    std::vector<std::string> records;
    for (int i = 0; i < 24; ++i) records.push_back(actionRecord("greet", i));
    const auto request = input(R"({"action.greet.count": 500, "runtime.recentActions": )" + list(records) + "}");
    Writes writes;
    record_action_with_source(writes, request, RuntimeMemory(request), "greet", "interaction", "playing", "n", "base",
                              "director");
    // The count is 24 matching records plus the new one, taken before the list is cut back to 24
    // entries. An action's count can therefore not grow past 25, whatever number was stored.
    EXPECT_EQ(writes.at("action.greet.count"), json::Value::integer(25));
    const auto& stored = *writes.at("runtime.recentActions").array();
    ASSERT_EQ(stored.size(), 24u);
    // The record that started at 0 has been dropped and the one at 1 is now the oldest.
    EXPECT_EQ(stored.front(), parse(actionRecord("greet", 1)));
    EXPECT_EQ(stored.back().object()->at("startedAt"), json::Value::floating(may_first));
}

TEST(MemoryActionWrites, StateEntryOnlyOnAChange) {
    // The request is already in the playing state, so recording an action that also plays is not
    // an entry into that state.
    const auto request = input("{}", RuntimeState::Playing);
    Writes writes;
    record_action_with_source(writes, request, RuntimeMemory(request), "wave", "misc", "playing", "n", "base",
                              "director");
    EXPECT_FALSE(writes.contains("state.playing.lastAt"));

    // The comparison is with the state in the request, not with what has been put into writes so
    // far.
    record_state_entry_if_changed(writes, request, "playing");
    EXPECT_FALSE(writes.contains("state.playing.lastAt"));
    record_state_entry_if_changed(writes, request, "resting");
    EXPECT_EQ(writes.at("state.resting.lastAt"), json::Value(may_first_text));
    record_state_entry_if_changed(writes, request, "no_such_state");  // written under whatever name it is given
    EXPECT_TRUE(writes.contains("state.no_such_state.lastAt"));
}

TEST(MemoryActionWrites, RecordActionTakesTheSourceFromTheChannel) {
    // Only the reaction channel gives the source interaction. A name that is not a known channel
    // falls back to director, yet is still stored unchanged as the last channel.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"reaction", "interaction"}, {"base", "director"}, {"other", "director"}};
    for (const auto& [channel, source] : cases) {
        const auto request = input();
        Writes writes;
        record_action(writes, request, RuntimeMemory(request), "hop", "misc", "playing", "n", channel);
        EXPECT_EQ(writes.at("runtime.recentActions").array()->back().object()->at("source"), json::Value(source))
            << channel;
        EXPECT_EQ(writes.at("runtime.lastActionChannel"), json::Value(channel));
    }
}

TEST(MemoryActionWrites, TheViewSuppliesNowAndTheStoredCounts) {
    // The writer reads its counts and its time from the view it is handed.
    const auto request = input(R"({"family.misc.count": 1})");
    // The view deliberately disagrees with the request: it stores 8 where the request stores 1,
    // and has 42 as its time. The results of 9 and 42 show that the view is the one consulted.
    const RuntimeMemory view(json::Value::Object{{"family.misc.count", json::Value::integer(8)}}, RuntimeState::Idle,
                             42.0);
    Writes writes;
    record_action_with_source(writes, request, view, "hop", "misc", "playing", "n", "base", "director");
    EXPECT_EQ(writes.at("family.misc.count"), json::Value::integer(9));
    EXPECT_EQ(writes.at("runtime.recentActions").array()->back().object()->at("startedAt"), json::Value::integer(42));

    const auto unknown = input("{}", RuntimeState::Idle, "garbage");
    Writes unknownWrites;
    record_action_with_source(unknownWrites, unknown, RuntimeMemory(unknown), "hop", "misc", "playing", "n", "base",
                              "director");
    // The text for lastAt still comes from the request's event, even when it cannot be parsed,
    // while the start in the list is the view's time, here 0.
    EXPECT_EQ(unknownWrites.at("action.hop.lastAt"), json::Value("garbage"));
    EXPECT_EQ(unknownWrites.at("runtime.recentActions").array()->back().object()->at("startedAt"),
              json::Value::integer(0));
}

TEST(MemoryMarkerWrites, MarkersCountCumulatively) {
    // Unlike the action count, a marker's count continues from its stored number after that is
    // raised to 0 and cut to a whole one: 30 gives 31, -3 gives 1 and 2.7 gives 3. The lastAt
    // written beside it has the key shape that elapsed_for_prefix reads for markers.
    const std::vector<std::pair<std::string, json::Value>> cases{
        {"{}", parse("1")},
        {R"({"marker.pointer.swat.count": 30})", parse("31")},
        {R"({"marker.pointer.swat.count": -3})", parse("1")},
        {R"({"marker.pointer.swat.count": 2.7})", parse("3")},
    };
    for (const auto& [memory, count] : cases) {
        const auto request = input(memory);
        Writes writes;
        record_marker(writes, request, RuntimeMemory(request), "pointer.swat");
        expectWrites(writes, R"({"marker.pointer.swat.lastAt": "2024-05-01T08:30:15.5Z", "marker.pointer.swat.count": )" +
                                 json::write(count) + "}");
    }
}

// ---------------------------------------------------------------- active playback

namespace {

// The common starting point for the playback tests, which change just the fields they are about.
// The cooldown and the resume fields keep their defaults, which produce no cooldown keys and no
// resume members. The default policy hold leaves the resume stack unwritten, so it stays out of
// tests that are not about it.
BehaviorPlaybackDecision playDecision(std::optional<std::string> returnPolicy = "hold") {
    BehaviorPlaybackDecision decision;
    decision.node_id = "click_head";
    decision.action_candidates = {"wave"};
    decision.fallback_action = "idle";
    decision.label = "Waving";
    decision.return_policy = std::move(returnPolicy);
    decision.priority = 5;
    decision.channel = RuntimeChannel::Reaction;
    decision.interruptible = true;
    decision.state = RuntimeState::Playing;
    return decision;
}

}  // namespace

TEST(MemoryActivePlayback, RecordsThePlaybackAndTheStateItLeaves) {
    Writes writes;
    // The previous state is the request's idle, the one being left, while the state inside the
    // record is the decision's playing.
    record_active_playback(writes, input(), "wave", playDecision());
    expectWrites(writes, R"({
        "runtime.activePlayback": {"actionId": "wave", "channel": "reaction", "priority": 5, "interruptible": true,
                                   "state": "playing", "returnPolicy": "hold", "startedAt": 1714552215.5},
        "runtime.previousState": "idle"
    })");
}

TEST(MemoryActivePlayback, OptionalMembersOnlyWhenTheDecisionHasThem) {
    auto decision = playDecision();
    decision.channel = RuntimeChannel::Base;
    // Matches the request's state, so no runtime.previousState is expected in the writes below.
    decision.state = RuntimeState::Idle;
    decision.resume_checkpoint = "toy_play";
    decision.resume_deadline_seconds = 8.0;
    // The largest 32-bit unsigned priority must come out as 4294967295; passing through a signed
    // 32-bit integer would turn it negative.
    decision.priority = std::numeric_limits<std::uint32_t>::max();
    Writes writes;
    record_active_playback(writes, input(), "wave", decision);
    expectWrites(writes, R"({
        "runtime.activePlayback": {"actionId": "wave", "channel": "base", "priority": 4294967295,
                                   "interruptible": true, "state": "idle", "returnPolicy": "hold",
                                   "startedAt": 1714552215.5, "resumeCheckpoint": "toy_play",
                                   "resumeDeadlineSeconds": 8}
    })");

    // A decision without a return policy leaves the member null, which readers take as none.
    Writes noPolicy;
    record_active_playback(noPolicy, input(), "wave", playDecision(std::nullopt));
    EXPECT_TRUE(noPolicy.at("runtime.activePlayback").object()->at("returnPolicy").isNull());
    EXPECT_FALSE(noPolicy.contains("runtime.resumeStack"));
}

TEST(MemoryActivePlayback, ResumeStackFollowsTheReturnPolicy) {
    struct Case {
        std::string name;
        std::optional<std::string> policy;
        // This is the state in the request, the one to come back to. The decision's own state
        // stays playing in all cases.
        RuntimeState state;
        std::string memory;
        std::optional<double> deadline;
        std::optional<std::string> checkpoint;
        std::optional<std::string> stack;  // none: not written
    };
    const std::string lookRecord =
        R"({"state":"focused","decisionId":"x","capturedAt":1,"deadline":2})";
    // A push stores the state being left, the node id, now, and now plus the deadline seconds.
    // Without a deadline 30 seconds are used: 1714552215.5 + 30 = 1714552245.5; with 8 it is
    // 1714552223.5, and -4 is raised to 0. If the top record already has the same state, no second
    // one is added and its old deadline stays. The list holds at most four records, so a fifth
    // pushes out the front one.
    const std::vector<Case> cases{
        {"idle policy empties", "idle", RuntimeState::Playing, R"({"runtime.resumeStack": [{"state": "idle"}]})", {}, {},
         "[]"},
        {"push from a stable state", "previousStableState", RuntimeState::Ambient, "{}", {}, {},
         R"([{"state":"ambient","decisionId":"click_head","capturedAt":1714552215.5,"deadline":1714552245.5}])"},
        {"deadline and checkpoint", "previousStableState", RuntimeState::Idle, "{}", 8.0, "toy_play",
         R"([{"state":"idle","decisionId":"click_head","capturedAt":1714552215.5,"deadline":1714552223.5,"checkpoint":"toy_play"}])"},
        {"negative deadline counts as 0", "previousStableState", RuntimeState::Idle, "{}", -4.0, {},
         R"([{"state":"idle","decisionId":"click_head","capturedAt":1714552215.5,"deadline":1714552215.5}])"},
        {"same state on top is rewritten unchanged", "previousStableState", RuntimeState::Idle,
         R"({"runtime.resumeStack": [{"state": "idle", "deadline": 3}]})", {}, {}, R"([{"state":"idle","deadline":3}])"},
        {"other state on top gets a new record", "previousStableState", RuntimeState::Idle,
         R"({"runtime.resumeStack": [)" + lookRecord + "]}", {}, {},
         "[" + lookRecord +
             R"(,{"state":"idle","decisionId":"click_head","capturedAt":1714552215.5,"deadline":1714552245.5}])"},
        {"a top that is no object does not match", "previousStableState", RuntimeState::Idle,
         R"({"runtime.resumeStack": ["idle"]})", {}, {},
         R"(["idle",{"state":"idle","decisionId":"click_head","capturedAt":1714552215.5,"deadline":1714552245.5}])"},
        {"a stack that is no list starts afresh", "previousStableState", RuntimeState::Idle,
         R"({"runtime.resumeStack": {"state": "idle"}})", {}, {},
         R"([{"state":"idle","decisionId":"click_head","capturedAt":1714552215.5,"deadline":1714552245.5}])"},
        {"fifth record drops the oldest", "previousStableState", RuntimeState::Idle,
         R"({"runtime.resumeStack": [{"state":"a"},{"state":"b"},{"state":"c"},{"state":"d"}]})", {}, {},
         R"([{"state":"b"},{"state":"c"},{"state":"d"},{"state":"idle","decisionId":"click_head","capturedAt":1714552215.5,"deadline":1714552245.5}])"},
        {"unstable state leaves the stack alone", "previousStableState", RuntimeState::Playing,
         R"({"runtime.resumeStack": [{"state": "idle"}]})", {}, {}, std::nullopt},
        {"hold leaves the stack alone", "hold", RuntimeState::Idle, "{}", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto decision = playDecision(c.policy);
        decision.resume_deadline_seconds = c.deadline;
        decision.resume_checkpoint = c.checkpoint;
        Writes writes;
        record_active_playback(writes, input(c.memory, c.state), "wave", decision);
        // An emptied stack and an untouched one are different results: the idle policy writes
        // "[]", while hold or an unstable state leaves the key out so that the stored stack
        // survives.
        if (c.stack) {
            // Stops the test before the lookup below when the key is missing; the remaining cases
            // are then not run.
            ASSERT_TRUE(writes.contains("runtime.resumeStack")) << c.name;
            EXPECT_EQ(json::write(writes.at("runtime.resumeStack")), json::write(parse(*c.stack))) << c.name;
        } else {
            EXPECT_FALSE(writes.contains("runtime.resumeStack")) << c.name;
        }
    }
}

TEST(MemoryActivePlayback, PreviousStateOnlyWhenTheStateChanges) {
    Writes same;
    // The request's state and the decision's are both playing, so there is no state being left to
    // record.
    record_active_playback(same, input("{}", RuntimeState::Playing), "wave", playDecision());
    EXPECT_FALSE(same.contains("runtime.previousState"));

    Writes changed;
    record_active_playback(changed, input("{}", RuntimeState::Dragging), "wave", playDecision());
    EXPECT_EQ(changed.at("runtime.previousState"), json::Value("dragging"));
}

TEST(MemoryActivePlayback, CooldownKeysOnlyForAPositiveCooldown) {
    struct Case {
        RuntimeChannel channel;
        double cooldown;
        std::string occurredAt;
        std::string expected;
    };
    // The key joins the source and the action with a colon, with reaction mapped to interaction
    // and base to director, as in record_action. The end is now plus the cooldown: 1714521600 +
    // 2.5 = 1714521602.5. An unreadable time counts as 0, so a cooldown of 30 ends at 30.
    const std::vector<Case> cases{
        {RuntimeChannel::Reaction, 10.0, may_first_text,
         R"({"runtime.lastAutomaticActionAt": 1714552215.5, "runtime.cooldown.interaction:wave.until": 1714552225.5})"},
        {RuntimeChannel::Base, 2.5, "2024-05-01T00:00:00Z",
         R"({"runtime.lastAutomaticActionAt": 1714521600, "runtime.cooldown.director:wave.until": 1714521602.5})"},
        {RuntimeChannel::Base, 30.0, "never",
         R"({"runtime.lastAutomaticActionAt": 0, "runtime.cooldown.director:wave.until": 30})"},
        {RuntimeChannel::Reaction, 0.0, may_first_text, "{}"},
    };
    for (const auto& c : cases) {
        auto decision = playDecision();
        decision.channel = c.channel;
        decision.cooldown_seconds = c.cooldown;
        Writes writes;
        // The request is already playing, which keeps runtime.previousState out of the writes.
        record_active_playback(writes, input("{}", RuntimeState::Playing, c.occurredAt), "wave", decision);
        // With the playback record removed, just the cooldown keys are left, so the case without a
        // cooldown can expect an empty object.
        writes.erase("runtime.activePlayback");
        expectWrites(writes, c.expected);
    }
}
