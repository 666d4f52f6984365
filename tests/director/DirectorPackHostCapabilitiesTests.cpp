/*
 * Checks how rule steps written as JSON become typed capability payloads, move targets and
 * screen-effect targets, and which failure comes out for a bad argument. JSON literals are
 * converted with JSONValue::fromAny and passed to the read functions; results are compared by
 * value, while failureOf catches failures so that code, message and details can be compared. Some
 * refusal rows carry two faults at once, which pins the order of the checks as well as their
 * limits. The later tests cover which capability names a policy allows, and a host coroutine that
 * has to answer from its own copy of a request after the caller's copy is gone.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/NonFiniteNumbers.hpp"
#include "director/DirectorPackHostCapabilities.hpp"
#include "platform/async/Async.hpp"
#include "platform/async/ManualExecutor.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"

using namespace plovtern;
using nlohmann::json;
using Kind = DirectorPackHostCapabilityKind;
using Payload = DirectorPackHostCapabilityPayload;
using Screen = DesktopWindowTargetScreen;

namespace {

using plovtern::testing::infinity;
using plovtern::testing::notANumber;

// Both dereferences are unchecked, so the step must convert and must be a JSON object. Rows
// holding NaN or infinity pass through here too and have to convert like the others. The result is
// returned by value, so it does not depend on the converted JSONValue.
JSONValue::Object objectOf(const json& step) { return *JSONValue::fromAny(step)->object(); }

Payload readPayload(Kind kind, const json& step) { return Payload::read(kind, objectOf(step)); }

// Returns just the message for the caller to compare, because the code and the absence of details
// are the same for each refused payload and are checked here once. EXPECT is needed rather than
// ASSERT, since an ASSERT macro can only stand in a function that returns void.
std::string payloadFailure(Kind kind, const json& step) {
    const auto failure = plovtern::testing::failureOf([&] { (void)readPayload(kind, step); });
    EXPECT_EQ(failure.code, "cache_manifest_schema_invalid");
    EXPECT_FALSE(failure.details.has_value());
    return failure.message;
}

// DirectorPackMoveTarget::read takes a pointer, so the converted value needs a local that stays
// alive during the call. The null pointer is a case of its own and is tested separately at the end
// of the refusal test.
DirectorPackMoveTarget readTarget(const json& target) {
    const auto value = *JSONValue::fromAny(target);
    return DirectorPackMoveTarget::read(&value);
}

// A step of the kind with its "type" beside the arguments, as a rule graph holds it.
json step(Kind kind, json arguments) {
    // The arguments came in by value, so adding the type changes only this copy. A caller that
    // passes {} hands over a null json, which operator[] turns into an object: the step then reads
    // {"type": "faceCrossScreenTarget"} and nothing else.
    arguments["type"] = std::string(toString(kind));
    return arguments;
}

// One refused step and the message it must give. The name only labels the row in test output. The
// string views point at literals in the tables, so they stay valid for the whole run.
struct PayloadFailureRow {
    std::string_view name;
    Kind kind;
    json step;
    std::string_view message;
};

void expectPayloadFailures(const std::vector<PayloadFailureRow>& rows) {
    // EXPECT lets the remaining rows run after one has failed, and the row name is printed because
    // this single line serves the whole table.
    for (const auto& row : rows) EXPECT_EQ(payloadFailure(row.kind, row.step), row.message) << row.name;
}

}  // namespace

TEST(DirectorPackHostCapabilityKind, NamesEveryKindExactlyInDeclarationOrder) {
    // The names are written out by hand instead of being taken from the code under test, so
    // renaming or reordering a kind fails here. They are also the "type" strings that steps carry.
    const std::vector<std::string_view> names{
        "faceMouse",  "faceCrossScreenTarget", "moveBy",          "moveTo", "scaleTo", "rotateTo",
        "setOpacity", "playTimeline",          "playScreenEffect"};
    // An ASSERT, because the loop below uses one index for both lists and must not run past the
    // shorter one.
    ASSERT_EQ(allDirectorPackHostCapabilityKinds.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto kind = allDirectorPackHostCapabilityKinds[i];
        // The enum values have to count up from 0 without gaps, in the same order as the list of
        // all kinds. A new kind put in the middle would move the ones after it.
        EXPECT_EQ(static_cast<std::size_t>(kind), i);
        EXPECT_EQ(toString(kind), names[i]);
        EXPECT_EQ(directorPackHostCapabilityKindFromString(names[i]), kind);
    }
    // Parsing is exact: letter case counts and a leading space is not trimmed. The names
    // "playAction" and "wait" are refused here although the policy further down allows them,
    // because an allowed capability name is not always a host capability kind.
    for (const std::string_view other : {"MoveBy", "moveby", " moveBy", "playAction", "wait", "setCooldown", ""}) {
        EXPECT_FALSE(directorPackHostCapabilityKindFromString(other).has_value()) << other;
    }
    // Statuses are checked in both directions like the kinds. The spelling "noOp" has a capital O,
    // so the "noop" tried after the loop is not recognised.
    for (const auto& [status, name] : {std::pair{DirectorPackHostCapabilityResultStatus::accepted, "accepted"},
                                       std::pair{DirectorPackHostCapabilityResultStatus::rejected, "rejected"},
                                       std::pair{DirectorPackHostCapabilityResultStatus::noOp, "noOp"}}) {
        EXPECT_EQ(toString(status), name);
        EXPECT_EQ(directorPackHostCapabilityResultStatusFromString(name), status);
    }
    EXPECT_FALSE(directorPackHostCapabilityResultStatusFromString("noop").has_value());
}

// The rows sit on the limits to show that the limits themselves are accepted: dx and dy at 100000
// either way, durationMs at 1 and 600000, scale at 0.1 and 5, opacity at 0 and 1, degrees at
// -1080, and a timelineId of 119 + 1 = 120 characters.
TEST(DirectorPackHostCapabilityPayload, ReadsEveryKindWithItsArguments) {
    // An absent screen, easing, target or effect duration stays nullopt rather than being filled
    // with a default, so later code can tell it was not given. A duration written 250.0 counts as
    // the whole number 250. The wait flag is lenient where other arguments are strict: the text
    // "true" is not a boolean and reads as false without a failure. A faceMouse step has no
    // arguments to check, so even a numeric screen does no harm.
    const std::vector<std::tuple<std::string_view, Kind, json, Payload>> rows{
        {"face mouse ignores every key",
         Kind::faceMouse,
         step(Kind::faceMouse, {{"screen", 7}, {"dx", "x"}}),
         {Payload::FaceMouse{}}},
        {"face cross-screen without a screen",
         Kind::faceCrossScreenTarget,
         step(Kind::faceCrossScreenTarget, {}),
         {Payload::FaceCrossScreenTarget{.screen = std::nullopt}}},
        {"face cross-screen to the leftmost",
         Kind::faceCrossScreenTarget,
         step(Kind::faceCrossScreenTarget, {{"screen", "leftmost"}}),
         {Payload::FaceCrossScreenTarget{.screen = Screen::leftmost}}},
        {"move by at the bounds",
         Kind::moveBy,
         step(Kind::moveBy, {{"dx", 100000}, {"dy", -100000}, {"durationMs", 600000}, {"easing", "spring"}}),
         {Payload::MoveBy{.dx = 100000, .dy = -100000, .durationMs = 600000, .easing = "spring"}}},
        {"move by 250.0 ms without easing",
         Kind::moveBy,
         step(Kind::moveBy, {{"dx", 0.5}, {"dy", 0}, {"durationMs", 250.0}}),
         {Payload::MoveBy{.dx = 0.5, .dy = 0, .durationMs = 250, .easing = std::nullopt}}},
        {"move to the mouse",
         Kind::moveTo,
         step(Kind::moveTo, {{"target", {{"type", "mouse"}}}, {"durationMs", 1}, {"easing", "easeInOut"}}),
         {Payload::MoveTo{.target = {DirectorPackMoveTarget::Mouse{}}, .durationMs = 1, .easing = "easeInOut"}}},
        {"scale at the low bound",
         Kind::scaleTo,
         step(Kind::scaleTo, {{"scale", 0.1}, {"durationMs", 10}}),
         {Payload::ScaleTo{.scale = 0.1, .durationMs = 10, .easing = std::nullopt}}},
        {"scale at the high bound",
         Kind::scaleTo,
         step(Kind::scaleTo, {{"scale", 5}, {"durationMs", 10}, {"easing", "easeIn"}}),
         {Payload::ScaleTo{.scale = 5, .durationMs = 10, .easing = "easeIn"}}},
        {"rotate at the low bound",
         Kind::rotateTo,
         step(Kind::rotateTo, {{"degrees", -1080}, {"durationMs", 10}}),
         {Payload::RotateTo{.degrees = -1080, .durationMs = 10, .easing = std::nullopt}}},
        {"fade out fully",
         Kind::setOpacity,
         step(Kind::setOpacity, {{"opacity", 0}, {"durationMs", 10}, {"easing", "linear"}}),
         {Payload::SetOpacity{.opacity = 0, .durationMs = 10, .easing = "linear"}}},
        {"fade in fully",
         Kind::setOpacity,
         step(Kind::setOpacity, {{"opacity", 1}, {"durationMs", 10}}),
         {Payload::SetOpacity{.opacity = 1, .durationMs = 10, .easing = std::nullopt}}},
        {"timeline with a 120-character id",
         Kind::playTimeline,
         step(Kind::playTimeline, {{"timelineId", std::string(119, 'a') + "."}}),
         {Payload::PlayTimeline{.timelineId = std::string(119, 'a') + "."}}},
        {"bare screen effect",
         Kind::playScreenEffect,
         step(Kind::playScreenEffect, {{"effectId", "spark:1"}}),
         {Payload::PlayScreenEffect{
             .effectId = "spark:1", .target = std::nullopt, .durationMs = std::nullopt, .waitForCompletion = false}}},
        {"screen effect with a wait flag as text",
         Kind::playScreenEffect,
         step(Kind::playScreenEffect, {{"effectId", "spark"}, {"waitForCompletion", "true"}}),
         {Payload::PlayScreenEffect{
             .effectId = "spark", .target = std::nullopt, .durationMs = std::nullopt, .waitForCompletion = false}}},
        {"screen effect with everything",
         Kind::playScreenEffect,
         step(Kind::playScreenEffect, {{"effectId", "spark"},
                                       {"durationMs", 1500},
                                       {"target", {{"type", "pet"}, {"anchor", "center"}}},
                                       {"waitForCompletion", true}}),
         {Payload::PlayScreenEffect{.effectId = "spark",
                                    .target = DirectorScreenEffectTarget{DirectorScreenEffectTarget::Pet{
                                        .anchor = "center", .offsetX = 0, .offsetY = 0}},
                                    .durationMs = 1500,
                                    .waitForCompletion = true}}},
    };
    for (const auto& [name, kind, object, expected] : rows) {
        const auto payload = readPayload(kind, object);
        // Compares the whole payload, so fields the step left out are checked as well, such as the
        // 0 offsets of the pet target.
        EXPECT_EQ(payload, expected) << name;
        // The kind is checked apart from the fields because two equal payloads would both report
        // the same wrong kind if the mapping from content to kind were broken.
        EXPECT_EQ(payload.kind(), kind) << name;
    }
}

// A moveBy step is checked in the order dx, dy, durationMs, easing, and the first failure ends the
// read. With dx and dy both missing the message names dx; with dy "1" and durationMs 0 it names
// dy; with durationMs 0 and easing 1 it names the duration. Reordering the checks would change
// which message is reported for a step with several faults.
TEST(DirectorPackHostCapabilityPayload, RefusesBadArgumentsAtTheFirstFailedCheck) {
    // A valid step from which the moveBy rows are made. Most change one key only, so the message
    // can be traced to that key.
    const json moveBy{{"type", "moveBy"}, {"dx", 10}, {"dy", 20}, {"durationMs", 300}};
    // The object is taken by value, so the shared moveBy step stays valid for the next row and
    // calls can be nested to put two faults into one step.
    const auto with = [](json object, const std::string& key, json value) {
        object[key] = std::move(value);
        return object;
    };
    // Takes the key out completely, which is a different input from setting it to null: a step
    // without easing is accepted, while "easing": null is refused.
    const auto without = [](json object, const std::string& key) {
        object.erase(key);
        return object;
    };
    // A screen passes two checks. "Next" and null fail as screen names with the move target
    // message, whereas "current" is a known name that faceCrossScreenTarget itself refuses, with
    // its own message. A moveTo step reads its target before its duration, so the unknown type
    // "corner" is reported ahead of durationMs 0. A playScreenEffect step goes through effectId,
    // then duration, then target; its duration and target may be left out, but null is not the
    // same as leaving them out. A duration must be whole, so 12.5 is refused even though it lies
    // in range.
    expectPayloadFailures({
        {"duration 0", Kind::moveBy, with(moveBy, "durationMs", 0), "Director moveBy duration is invalid"},
        {"duration 600001", Kind::moveBy, with(moveBy, "durationMs", 600001), "Director moveBy duration is invalid"},
        {"duration 12.5", Kind::moveBy, with(moveBy, "durationMs", 12.5), "Director moveBy duration is invalid"},
        {"duration as text", Kind::moveBy, with(moveBy, "durationMs", "300"), "Director moveBy duration is invalid"},
        {"duration null", Kind::moveBy, with(moveBy, "durationMs", nullptr), "Director moveBy duration is invalid"},
        {"duration 1e30", Kind::moveBy, with(moveBy, "durationMs", 1e30), "Director moveBy duration is invalid"},
        {"duration infinite", Kind::moveBy, with(moveBy, "durationMs", infinity),
         "Director moveBy duration is invalid"},
        {"no duration", Kind::moveBy, without(moveBy, "durationMs"), "Director moveBy duration is invalid"},
        {"no dx and no dy", Kind::moveBy, without(without(moveBy, "dx"), "dy"), "Director moveBy dx is invalid"},
        {"dx 100000.5", Kind::moveBy, with(moveBy, "dx", 100000.5), "Director moveBy dx is invalid"},
        {"dx NaN", Kind::moveBy, with(moveBy, "dx", notANumber), "Director moveBy dx is invalid"},
        {"dx true", Kind::moveBy, with(moveBy, "dx", true), "Director moveBy dx is invalid"},
        {"dy -100001", Kind::moveBy, with(moveBy, "dy", -100001), "Director moveBy dy is invalid"},
        {"dy bad before duration bad", Kind::moveBy, with(with(moveBy, "dy", "1"), "durationMs", 0),
         "Director moveBy dy is invalid"},
        {"easing in other case", Kind::moveBy, with(moveBy, "easing", "EaseIn"), "Director motion easing is invalid"},
        {"easing null", Kind::moveBy, with(moveBy, "easing", nullptr), "Director motion easing is invalid"},
        {"easing unknown", Kind::moveBy, with(moveBy, "easing", "bounce"), "Director motion easing is invalid"},
        {"duration bad before easing bad", Kind::moveBy, with(with(moveBy, "easing", 1), "durationMs", 0),
         "Director moveBy duration is invalid"},
        {"face screen current", Kind::faceCrossScreenTarget, step(Kind::faceCrossScreenTarget, {{"screen", "current"}}),
         "Director faceCrossScreenTarget screen is invalid"},
        {"face screen in other case", Kind::faceCrossScreenTarget,
         step(Kind::faceCrossScreenTarget, {{"screen", "Next"}}), "Director move target screen is invalid"},
        {"face screen null", Kind::faceCrossScreenTarget, step(Kind::faceCrossScreenTarget, {{"screen", nullptr}}),
         "Director move target screen is invalid"},
        {"move to without a target", Kind::moveTo, step(Kind::moveTo, {{"durationMs", 10}}),
         "Director move target is invalid"},
        {"move to an empty target", Kind::moveTo, step(Kind::moveTo, {{"target", json::object()}, {"durationMs", 10}}),
         "Director move target is invalid"},
        {"move to a bad target before a bad duration", Kind::moveTo,
         step(Kind::moveTo, {{"target", {{"type", "corner"}}}, {"durationMs", 0}}),
         "Director move target type is unsupported"},
        {"move to with a bad duration", Kind::moveTo,
         step(Kind::moveTo, {{"target", {{"type", "mouse"}}}, {"durationMs", 0}}),
         "Director moveTo duration is invalid"},
        {"scale 0.09", Kind::scaleTo, step(Kind::scaleTo, {{"scale", 0.09}, {"durationMs", 10}}),
         "Director scaleTo scale is invalid"},
        {"scale missing", Kind::scaleTo, step(Kind::scaleTo, {{"durationMs", 10}}),
         "Director scaleTo scale is invalid"},
        {"scale duration", Kind::scaleTo, step(Kind::scaleTo, {{"scale", 1}}), "Director scaleTo duration is invalid"},
        {"degrees 1081", Kind::rotateTo, step(Kind::rotateTo, {{"degrees", 1081}, {"durationMs", 10}}),
         "Director rotateTo degrees is invalid"},
        {"rotate duration", Kind::rotateTo, step(Kind::rotateTo, {{"degrees", 90}, {"durationMs", 0.5}}),
         "Director rotateTo duration is invalid"},
        {"rotate easing", Kind::rotateTo,
         step(Kind::rotateTo, {{"degrees", 90}, {"durationMs", 5}, {"easing", "linear "}}),
         "Director motion easing is invalid"},
        {"opacity 1.01", Kind::setOpacity, step(Kind::setOpacity, {{"opacity", 1.01}, {"durationMs", 10}}),
         "Director setOpacity opacity is invalid"},
        {"opacity -0.01", Kind::setOpacity, step(Kind::setOpacity, {{"opacity", -0.01}, {"durationMs", 10}}),
         "Director setOpacity opacity is invalid"},
        {"opacity duration", Kind::setOpacity, step(Kind::setOpacity, {{"opacity", 0.5}}),
         "Director setOpacity duration is invalid"},
        {"timeline id of 121", Kind::playTimeline, step(Kind::playTimeline, {{"timelineId", std::string(121, 'a')}}),
         "Director playTimeline timelineId is invalid"},
        {"timeline id with a space", Kind::playTimeline, step(Kind::playTimeline, {{"timelineId", "a b"}}),
         "Director playTimeline timelineId is invalid"},
        {"timeline id empty", Kind::playTimeline, step(Kind::playTimeline, {{"timelineId", ""}}),
         "Director playTimeline timelineId is invalid"},
        {"timeline id with a line break", Kind::playTimeline, step(Kind::playTimeline, {{"timelineId", "hop\n"}}),
         "Director playTimeline timelineId is invalid"},
        {"timeline id missing", Kind::playTimeline, step(Kind::playTimeline, {}),
         "Director playTimeline timelineId is invalid"},
        {"effect id missing", Kind::playScreenEffect, step(Kind::playScreenEffect, {{"durationMs", 0}}),
         "Director playScreenEffect effectId is invalid"},
        {"effect duration before its target", Kind::playScreenEffect,
         step(Kind::playScreenEffect, {{"effectId", "e"}, {"durationMs", 0}, {"target", 1}}),
         "Director playScreenEffect duration is invalid"},
        {"effect duration null", Kind::playScreenEffect,
         step(Kind::playScreenEffect, {{"effectId", "e"}, {"durationMs", nullptr}}),
         "Director playScreenEffect duration is invalid"},
        {"effect target offset too far", Kind::playScreenEffect,
         step(Kind::playScreenEffect,
              {{"effectId", "e"}, {"target", {{"type", "pointer"}, {"tracking", "live"}, {"offsetX", 100001}}}}),
         "Director screen effect pointer offsetX is invalid"},
        {"effect target null", Kind::playScreenEffect,
         step(Kind::playScreenEffect, {{"effectId", "e"}, {"target", nullptr}}),
         "Director screen effect target is invalid"},
    });
}

// Covers each target type with and without its optional fields. The screen "current" is accepted
// for a screenEdge target, although a crossScreenEdge target refuses it in the next test. Keys
// that belong to another target type are not looked at, so a safePoint with "edge": 5 still reads.
TEST(DirectorPackMoveTarget, ReadsEveryTargetCase) {
    using Target = DirectorPackMoveTarget;
    // An inset may be 0 to 10000 with both ends included, and 40.0 counts as 40. Point coordinates
    // may be fractional and reach 100000 either way. For a crossScreenEdge target, preserveY is
    // true unless the step holds the boolean false: the text "false" leaves it true, as does
    // leaving the key out.
    const std::vector<std::tuple<std::string_view, json, Target>> rows{
        {"mouse", {{"type", "mouse"}}, {Target::Mouse{.screen = std::nullopt}}},
        {"mouse on the rightmost screen",
         {{"type", "mouse"}, {"screen", "rightmost"}},
         {Target::Mouse{.screen = Screen::rightmost}}},
        {"top edge at the largest inset",
         {{"type", "screenEdge"}, {"edge", "top"}, {"insetPx", 10000}},
         {Target::ScreenEdge{.edge = "top", .insetPx = 10000, .screen = std::nullopt}}},
        {"nearest edge of the current screen",
         {{"type", "screenEdge"}, {"edge", "nearest"}, {"insetPx", 0}, {"screen", "current"}},
         {Target::ScreenEdge{.edge = "nearest", .insetPx = 0, .screen = Screen::current}}},
        {"bare cross-screen edge",
         {{"type", "crossScreenEdge"}},
         {Target::CrossScreenEdge{.screen = std::nullopt, .insetPx = std::nullopt, .preserveY = true}}},
        {"cross-screen edge with preserveY as text",
         {{"type", "crossScreenEdge"}, {"preserveY", "false"}},
         {Target::CrossScreenEdge{.screen = std::nullopt, .insetPx = std::nullopt, .preserveY = true}}},
        {"cross-screen edge in full",
         {{"type", "crossScreenEdge"}, {"screen", "previous"}, {"insetPx", 40.0}, {"preserveY", false}},
         {Target::CrossScreenEdge{.screen = Screen::previous, .insetPx = 40, .preserveY = false}}},
        {"point", {{"type", "point"}, {"x", -100000}, {"y", 12.5}}, {Target::Point{.x = -100000, .y = 12.5}}},
        {"safe point",
         {{"type", "safePoint"}, {"slot", "bottomRight"}, {"screen", "next"}},
         {Target::SafePoint{.slot = "bottomRight", .screen = Screen::next}}},
        {"unknown keys are ignored",
         {{"type", "safePoint"}, {"slot", "random"}, {"edge", 5}},
         {Target::SafePoint{.slot = "random", .screen = std::nullopt}}},
    };
    for (const auto& [name, target, expected] : rows) EXPECT_EQ(readTarget(target), expected) << name;
}

// The type is judged in two stages. A value that is not an object, or one whose type is missing or
// not text, is an invalid target; a text type outside the known set is an unsupported one. Letter
// case counts, so "Mouse" belongs to the second group. Only after that are the fields of the
// chosen type read.
TEST(DirectorPackMoveTarget, RefusesABadTargetAtTheFirstFailedCheck) {
    // Within a screenEdge target the order is edge, inset, screen: insetPx -1 together with screen
    // 3 reports the inset. A point reads x before y, so a point with neither reports x. For
    // crossScreenEdge, "current" is a known screen refused with a message of its own, while
    // "Current" is no screen name and gets the general screen message. An empty screen name is
    // refused too, not treated as absent.
    const std::vector<std::tuple<std::string_view, json, std::string_view>> rows{
        {"an empty object", json::object(), "Director move target is invalid"},
        {"an array", json::array({"mouse"}), "Director move target is invalid"},
        {"no type", {{"edge", "top"}}, "Director move target is invalid"},
        {"a numeric type", {{"type", 1}}, "Director move target is invalid"},
        {"an unknown type", {{"type", "teleport"}}, "Director move target type is unsupported"},
        {"a type in other case", {{"type", "Mouse"}}, "Director move target type is unsupported"},
        {"mouse on an unknown screen",
         {{"type", "mouse"}, {"screen", "middle"}},
         "Director move target screen is invalid"},
        {"screen edge without an edge", {{"type", "screenEdge"}}, "Director screenEdge target is invalid"},
        {"screen edge centre", {{"type", "screenEdge"}, {"edge", "center"}}, "Director screenEdge target is invalid"},
        {"negative inset",
         {{"type", "screenEdge"}, {"edge", "top"}, {"insetPx", -1}},
         "Director screenEdge inset is invalid"},
        {"fractional inset",
         {{"type", "screenEdge"}, {"edge", "top"}, {"insetPx", 4.5}},
         "Director screenEdge inset is invalid"},
        {"inset 10001",
         {{"type", "screenEdge"}, {"edge", "top"}, {"insetPx", 10001}},
         "Director screenEdge inset is invalid"},
        {"null inset",
         {{"type", "screenEdge"}, {"edge", "top"}, {"insetPx", nullptr}},
         "Director screenEdge inset is invalid"},
        {"screen edge inset before its screen",
         {{"type", "screenEdge"}, {"edge", "top"}, {"insetPx", -1}, {"screen", 3}},
         "Director screenEdge inset is invalid"},
        {"screen edge on a bad screen",
         {{"type", "screenEdge"}, {"edge", "left"}, {"screen", 3}},
         "Director move target screen is invalid"},
        {"cross-screen to the current screen",
         {{"type", "crossScreenEdge"}, {"screen", "current"}},
         "Director crossScreenEdge target screen is invalid"},
        {"cross-screen to a bad screen",
         {{"type", "crossScreenEdge"}, {"screen", "Current"}},
         "Director move target screen is invalid"},
        {"cross-screen inset",
         {{"type", "crossScreenEdge"}, {"insetPx", "100"}},
         "Director crossScreenEdge inset is invalid"},
        {"point without y", {{"type", "point"}, {"x", 0}}, "Director point target y is invalid"},
        {"point without either", {{"type", "point"}}, "Director point target x is invalid"},
        {"point x out of range", {{"type", "point"}, {"x", 100001}, {"y", 0}}, "Director point target x is invalid"},
        {"safe point top", {{"type", "safePoint"}, {"slot", "top"}}, "Director safePoint target is invalid"},
        {"safe point on a bad screen",
         {{"type", "safePoint"}, {"slot", "center"}, {"screen", ""}},
         "Director move target screen is invalid"},
    };
    for (const auto& [name, target, message] : rows) {
        // The init-capture gives the row's target a reference of its own, because some compilers
        // do not let a lambda capture a structured binding directly.
        const auto failure = plovtern::testing::failureOf([&given = target] { (void)readTarget(given); });
        EXPECT_EQ(failure.message, message) << name;
        // The code is the same for each bad target and the details stay empty, so the message is
        // the only thing that tells these failures apart. Changing its wording changes what a
        // reader of the failure can learn.
        EXPECT_EQ(failure.code, "cache_manifest_schema_invalid") << name;
        EXPECT_FALSE(failure.details.has_value()) << name;
    }
    // A null pointer is an input the reader has to handle. It gives the same message as an empty
    // object and as a moveTo step that has no "target" key.
    EXPECT_EQ(plovtern::testing::failureOf([] { (void)DirectorPackMoveTarget::read(nullptr); }).message,
              "Director move target is invalid");
}

TEST(DirectorScreenEffectTarget, ReadsEachTargetAndRefusesBadOnes) {
    using Target = DirectorScreenEffectTarget;
    // This reader takes the JSONValue itself and not a pointer to it, so unlike the move target
    // there is no null case to test. The conversion must succeed before the dereference, which
    // also holds for the bad rows below.
    const auto read = [](const json& target) { return Target::read(*JSONValue::fromAny(target)); };
    // Offsets left out become 0 here, not nullopt. The parentheses around the expected target are
    // needed because the preprocessor would otherwise split the macro arguments at the commas
    // inside the braces.
    EXPECT_EQ(read({{"type", "pointer"}, {"tracking", "locked"}}),
              (Target{Target::Pointer{.tracking = "locked", .offsetX = 0, .offsetY = 0}}));
    EXPECT_EQ(read({{"type", "pointer"}, {"tracking", "live"}, {"offsetX", -100000}, {"offsetY", 2.5}}),
              (Target{Target::Pointer{.tracking = "live", .offsetX = -100000, .offsetY = 2.5}}));
    // Each offset gets its default independently: offsetY is given at the limit of 100000 while
    // the missing offsetX still reads as 0.
    EXPECT_EQ(read({{"type", "pet"}, {"anchor", "top"}, {"offsetY", 100000}}),
              (Target{Target::Pet{.anchor = "top", .offsetX = 0, .offsetY = 100000}}));
    EXPECT_EQ(read({{"type", "screenPoint"}, {"x", 1}, {"y", -2}}), (Target{Target::ScreenPoint{.x = 1, .y = -2}}));

    // The messages name both the target type and the offending field, so a pointer and a pet with
    // the same bad offset fail differently. Text such as "1" is not parsed into a number, and a
    // null offset is refused although a missing one means 0. The NaN row matters because NaN
    // compares false with any limit: a test written as "below the low end or above the high end"
    // would let it through.
    const std::vector<std::tuple<std::string_view, json, std::string_view>> rows{
        {"an empty object", json::object(), "Director screen effect target is invalid"},
        {"a string", "pet", "Director screen effect target is invalid"},
        {"no type", {{"anchor", "top"}}, "Director screen effect target is invalid"},
        {"an unknown type", {{"type", "window"}}, "Director screen effect target type is unsupported"},
        {"pointer without tracking", {{"type", "pointer"}}, "Director screen effect pointer target is invalid"},
        {"pointer tracking in other case",
         {{"type", "pointer"}, {"tracking", "Live"}},
         "Director screen effect pointer target is invalid"},
        {"pointer offsetX 100001",
         {{"type", "pointer"}, {"tracking", "live"}, {"offsetX", 100001}},
         "Director screen effect pointer offsetX is invalid"},
        {"pointer offsetY as text",
         {{"type", "pointer"}, {"tracking", "live"}, {"offsetY", "1"}},
         "Director screen effect pointer offsetY is invalid"},
        {"pointer offsetY NaN",
         {{"type", "pointer"}, {"tracking", "live"}, {"offsetY", notANumber}},
         "Director screen effect pointer offsetY is invalid"},
        {"pet without anchor", {{"type", "pet"}}, "Director screen effect pet target is invalid"},
        {"pet anchored at a corner",
         {{"type", "pet"}, {"anchor", "topLeft"}},
         "Director screen effect pet target is invalid"},
        {"pet offsetX null",
         {{"type", "pet"}, {"anchor", "left"}, {"offsetX", nullptr}},
         "Director screen effect pet offsetX is invalid"},
        {"pet offsetY infinite",
         {{"type", "pet"}, {"anchor", "left"}, {"offsetY", -infinity}},
         "Director screen effect pet offsetY is invalid"},
        {"point without x", {{"type", "screenPoint"}, {"y", 0}}, "Director screen effect point x is invalid"},
        {"point y too far",
         {{"type", "screenPoint"}, {"x", 0}, {"y", 100000.5}},
         "Director screen effect point y is invalid"},
    };
    for (const auto& [name, target, message] : rows) {
        const auto failure = plovtern::testing::failureOf([&, &given = target] { (void)read(given); });
        EXPECT_EQ(failure.message, message) << name;
        EXPECT_EQ(failure.code, "cache_manifest_schema_invalid") << name;
        EXPECT_FALSE(failure.details.has_value()) << name;
    }
}

TEST(DirectorHostCapabilityPolicy, CurrentAllowsExactlyTheSupportedNames) {
    const auto& policy = DirectorHostCapabilityPolicy::current();
    // Compares addresses, not contents: each call has to return the same object, so a reference
    // obtained once still refers to the policy in use.
    EXPECT_EQ(&policy, &DirectorHostCapabilityPolicy::current());
    // An exact comparison, so a name added to or dropped from the policy must be changed here as
    // well. Of the fourteen names, nine are the host capability kinds; playAction,
    // pointerInteraction, wait, random and cooldown have no such kind.
    EXPECT_EQ(policy.allowedCapabilities,
              (std::set<std::string>{"playAction", "pointerInteraction", "playScreenEffect", "wait", "random",
                                     "cooldown", "faceMouse", "faceCrossScreenTarget", "moveBy", "moveTo", "scaleTo",
                                     "rotateTo", "setOpacity", "playTimeline"}));
    // Every capability step kind may be asked for.
    for (const auto kind : allDirectorPackHostCapabilityKinds) {
        EXPECT_TRUE(policy.allowedCapabilities.contains(std::string(toString(kind)))) << toString(kind);
    }
}

TEST(DirectorHostCapabilityPolicy, ValidatesAManifestsCapabilityList) {
    const auto& policy = DirectorHostCapabilityPolicy::current();
    // A pack may ask for nothing at all, and asking twice for the same allowed capability is no
    // failure.
    for (const auto& accepted : std::vector<std::vector<std::string>>{
             {}, {"moveBy", "moveBy"}, {"playAction", "pointerInteraction", "cooldown", "random", "wait"}}) {
        EXPECT_NO_THROW(policy.validate(accepted));
    }
    // The last column is what the failure must list: only the unsupported names, each once, in
    // byte order. From "zoom", "zoom", "Zoom" it keeps "Zoom" before "zoom", since capitals sort
    // ahead of small letters. The allowed name is "cooldown", so "setCooldown" is refused, and "
    // wait" with its leading space is not the same as "wait".
    const std::vector<std::tuple<std::string_view, std::vector<std::string>, std::vector<std::string>>> rows{
        {"setCooldown is not the allowed name", {"moveBy", "wait", "setCooldown"}, {"setCooldown"}},
        {"unknown names sorted", {"teleport", "moveBy", "explode"}, {"explode", "teleport"}},
        {"duplicates collapse", {"zoom", "zoom", "Zoom"}, {"Zoom", "zoom"}},
        {"letter case counts", {"MoveBy", "moveby"}, {"MoveBy", "moveby"}},
        {"empty and spaced names", {"", " wait"}, {"", " wait"}},
    };
    for (const auto& [name, capabilities, unsupported] : rows) {
        const auto failure = plovtern::testing::failureOf([&, &given = capabilities] { policy.validate(given); });
        EXPECT_EQ(failure.code, "director_pack_capability_unsupported") << name;
        EXPECT_EQ(failure.message, "Director pack requests unsupported host capabilities") << name;
        JSONValue::Array names(unsupported.begin(), unsupported.end());
        // Arrays compare element by element, so the sorted order of the names is part of what is
        // checked and does not depend on the order in which the pack listed them.
        EXPECT_EQ(failure.details, JSONValue(JSONValue::Object{{"capabilities", JSONValue(std::move(names))}})) << name;
    }
    // A policy of one's own checks against its own names.
    const DirectorHostCapabilityPolicy narrow{.allowedCapabilities = {"wait"}};
    EXPECT_NO_THROW(narrow.validate({"wait"}));
    // The shared policy allows moveBy, so its refusal here shows that validate looks at the set of
    // the object it is called on. The name "wait" is missing from the details because it is
    // allowed.
    EXPECT_EQ(plovtern::testing::failureOf([&] {
                  narrow.validate({"wait", "moveBy"});
              }).details,
              JSONValue(JSONValue::Object{{"capabilities", JSONValue(JSONValue::Array{"moveBy"})}}));
}

namespace {

// Answers from the request it was given, after a suspension, so a request that died with its caller shows.
class EchoHost final : public DirectorPackHostCapabilityHosting {
public:
    // The request is a by-value parameter, which a coroutine keeps in its own frame. A reference
    // would still point at the caller's object after the suspension, when that object may already
    // be gone.
    async::Task<DirectorPackHostCapabilityResult> performDirectorHostCapability(
        DirectorPackHostCapabilityRequest request) override {
        // From here on the body runs only when the executor is pumped, so each read of the request
        // below takes place after the calling scope has ended.
        co_await async::switchTo(executor);
        // Builds the answer from the sequence id, the capability, the remaining duration and the
        // raw payload, so damage to any of these four would show up in the comparison. The lookup
        // of "type" relies on the raw step holding that key, which the step helper adds.
        co_return DirectorPackHostCapabilityResult{
            .status = DirectorPackHostCapabilityResultStatus::rejected,
            .reason = request.sequenceId + ":" + std::string(toString(request.capability)),
            .details = JSONValue(
                JSONValue::Object{{"remaining", JSONValue(static_cast<double>(request.remainingSequenceDurationMs))},
                                  {"type", request.rawPayload.at("type")}})};
    }
    // Public so that the test can spawn the task on it and then run it. It belongs to the host,
    // which therefore has to outlive any task still suspended.
    async::ManualExecutor executor;
};

}  // namespace

TEST(DirectorPackHostCapabilityHosting, AHostAnswersFromItsOwnCopyOfTheRequest) {
    EchoHost host;
    // The lambda is called on the spot to give the step and the request a scope of their own. Both
    // are destroyed when it returns, and only the task comes out, before the executor has been
    // run.
    async::Task<DirectorPackHostCapabilityResult> pending = [&] {
        const auto object = step(Kind::moveBy, {{"dx", 1}, {"dy", 2}, {"durationMs", 3}});
        // The typed payload and the raw payload come from the same step object, so the two forms
        // the host receives agree with each other.
        DirectorPackHostCapabilityRequest request{.entrypointId = "e",
                                                  .sequenceId = "hop",
                                                  .capability = Kind::moveBy,
                                                  .payload = readPayload(Kind::moveBy, object),
                                                  .rawPayload = objectOf(object),
                                                  .remainingSequenceDurationMs = 2500};
        // The request is passed as a named object, so the parameter is a copy and the original
        // dies with the lambda. Should the host's parameter become a reference, this test would
        // read a dead object.
        return host.performDirectorHostCapability(request);
    }();
    auto handle = async::spawn(host.executor, std::move(pending));
    // The executor is driven by hand on the test's own thread, so the task gets past its
    // suspension here and the test needs no waiting or timeouts.
    host.executor.runUntilIdle();
    // An ASSERT, so that the test ends here if the task is still pending and never asks it for a
    // result.
    ASSERT_TRUE(handle.isDone());
    // The reason is the sequence id, a colon and the kind's name, hence "hop:moveBy", and the 2500
    // ms that remained come back as a JSON number.
    EXPECT_EQ(handle.result(),
              (DirectorPackHostCapabilityResult{.status = DirectorPackHostCapabilityResultStatus::rejected,
                                                .reason = "hop:moveBy",
                                                .details = JSONValue(JSONValue::Object{
                                                    {"remaining", JSONValue(2500)}, {"type", JSONValue("moveBy")}})}));
}
