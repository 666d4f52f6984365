/*
 * Reads a director pack's host capability step into a typed payload, maps kinds and result
 * statuses to and from their names, and checks the capability names a pack requests. The payload
 * reader switches on a kind the caller has already determined and passes the step's object to
 * small helpers. These check presence, type and range, and the first bad member ends the read with
 * its own message through failSchema. The policy works apart from this: it compares plain names
 * with a fixed set and reports all unsupported ones together.
 */
#include "director/DirectorPackHostCapabilities.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "director/DirectorJSONReading.hpp"
#include "director/DirectorMotionEasing.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

using namespace DirectorJSONReading;

// One limit on either side of zero for moveBy distances, screen points and target offsets, so a
// change here shifts the accepted range of all of them.
constexpr double maximumOffset = 100000;

// There is no separate presence test: whatever numberIn turns down ends in the caller's one
// message, and no default is put in its place.
double requiredNumber(const JSONValue::Object& object, const std::string& key, double lowest, double highest,
                      const char* message) {
    const auto number = numberIn(memberAt(object, key), lowest, highest);
    if (!number) failSchema(message);
    return *number;
}

// Returns null for a missing member, a non-string or a word outside the list, and leaves the
// failure to the caller, which knows what kind of target it is reading. The returned pointer
// refers into the JSON object, so callers copy the text into their payload.
const std::string* oneOf(const JSONValue::Object& object, const std::string& key,
                         std::initializer_list<std::string_view> allowed) {
    const auto* member = memberAt(object, key);
    const auto* text = member ? member->string() : nullptr;
    if (text == nullptr || std::find(allowed.begin(), allowed.end(), *text) == allowed.end()) return nullptr;
    return text;
}

// Unlike oneOf, this throws by itself, so a caller that gets a value has a checked identifier. It
// is a copy and does not depend on the JSON object staying alive.
std::string identifier(const JSONValue::Object& object, const std::string& key, const char* message) {
    const auto* member = memberAt(object, key);
    const auto* text = member ? member->string() : nullptr;
    if (text == nullptr || !isIdentifier(*text, 120)) failSchema(message);
    return *text;
}

// Absent: none; present, one of the easing names exactly, kept as text.
std::optional<std::string> optionalEasing(const JSONValue::Object& object) {
    const auto* member = memberAt(object, "easing");
    if (member == nullptr) return std::nullopt;
    const auto* name = member->string();
    // A present member that is not a string fails too, so a number in this place is not mistaken
    // for a missing easing.
    if (name == nullptr || !directorMotionEasingFromString(*name)) failSchema("Director motion easing is invalid");
    return *name;
}

// More lenient than the helpers around it: a missing or non-boolean member reads as false without
// a failure, so the string "true" does not set the flag.
bool flag(const JSONValue::Object& object, const std::string& key) {
    const auto* member = memberAt(object, key);
    const auto* value = member ? member->boolean() : nullptr;
    return value != nullptr && *value;
}

// There are three outcomes: no member gives nullopt, a known name gives its screen, and anything
// else throws. Callers can therefore take nullopt to mean that no screen was stated.
std::optional<DesktopWindowTargetScreen> optionalScreen(const JSONValue::Object& object) {
    const auto* member = memberAt(object, "screen");
    if (member == nullptr) return std::nullopt;
    const auto* name = member->string();
    const auto screen = name ? desktopWindowTargetScreenFromString(*name) : std::nullopt;
    if (!screen) failSchema("Director move target screen is invalid");
    return screen;
}

using Payload = DirectorPackHostCapabilityPayload;

// Makes the duration mandatory for its callers, because durationMs has no default for a null
// pointer. A step whose duration may be left out must test for the member first, as
// readPlayScreenEffect does.
std::int64_t duration(const JSONValue::Object& object, const char* message) {
    return Payload::durationMs(memberAt(object, "durationMs"), message);
}

// The members are checked in the order dx, dy, durationMs, easing, so a step with several bad
// members reports only the first of them.
Payload::MoveBy readMoveBy(const JSONValue::Object& object) {
    const double dx = requiredNumber(object, "dx", -maximumOffset, maximumOffset, "Director moveBy dx is invalid");
    const double dy = requiredNumber(object, "dy", -maximumOffset, maximumOffset, "Director moveBy dy is invalid");
    const auto durationMs = duration(object, "Director moveBy duration is invalid");
    return {.dx = dx, .dy = dy, .durationMs = durationMs, .easing = optionalEasing(object)};
}

Payload::MoveTo readMoveTo(const JSONValue::Object& object) {
    // The pointer is passed on even when it is null, so the target's own reader decides about a
    // missing target.
    auto target = DirectorPackMoveTarget::read(memberAt(object, "target"));
    const auto durationMs = duration(object, "Director moveTo duration is invalid");
    return {.target = std::move(target), .durationMs = durationMs, .easing = optionalEasing(object)};
}

// Only effectId is required. The other members are looked up first and keep their initial value
// when absent, but a duration or target that is present and bad still fails the step.
Payload::PlayScreenEffect readPlayScreenEffect(const JSONValue::Object& object) {
    Payload::PlayScreenEffect payload{
        .effectId = identifier(object, "effectId", "Director playScreenEffect effectId is invalid"),
        .target = std::nullopt,
        .durationMs = std::nullopt,
        .waitForCompletion = false,
    };
    // Without the member the duration stays nullopt rather than 0, which keeps "not stated" apart
    // from a real length.
    if (const auto* durationMs = memberAt(object, "durationMs")) {
        payload.durationMs = Payload::durationMs(durationMs, "Director playScreenEffect duration is invalid");
    }
    if (const auto* target = memberAt(object, "target")) payload.target = DirectorScreenEffectTarget::read(*target);
    payload.waitForCompletion = flag(object, "waitForCompletion");
    return payload;
}

}  // namespace

// These names serve both directions, since the reverse lookup below compares against them. A new
// kind needs a case here and a place in allDirectorPackHostCapabilityKinds, or its name will not
// be recognised.
std::string_view toString(DirectorPackHostCapabilityKind kind) {
    switch (kind) {
        case DirectorPackHostCapabilityKind::faceMouse:
            return "faceMouse";
        case DirectorPackHostCapabilityKind::faceCrossScreenTarget:
            return "faceCrossScreenTarget";
        case DirectorPackHostCapabilityKind::moveBy:
            return "moveBy";
        case DirectorPackHostCapabilityKind::moveTo:
            return "moveTo";
        case DirectorPackHostCapabilityKind::scaleTo:
            return "scaleTo";
        case DirectorPackHostCapabilityKind::rotateTo:
            return "rotateTo";
        case DirectorPackHostCapabilityKind::setOpacity:
            return "setOpacity";
        case DirectorPackHostCapabilityKind::playTimeline:
            return "playTimeline";
        case DirectorPackHostCapabilityKind::playScreenEffect:
            return "playScreenEffect";
    }
    // Reached only by a value that matches no case, such as one cast from an integer.
    return "faceMouse";
}

// The comparison is exact and case-sensitive: "moveBy" is found, "moveby" gives nullopt.
std::optional<DirectorPackHostCapabilityKind> directorPackHostCapabilityKindFromString(std::string_view raw) {
    for (const auto kind : allDirectorPackHostCapabilityKinds) {
        if (toString(kind) == raw) return kind;
    }
    return std::nullopt;
}

std::string_view toString(DirectorPackHostCapabilityResultStatus status) {
    switch (status) {
        case DirectorPackHostCapabilityResultStatus::accepted:
            return "accepted";
        case DirectorPackHostCapabilityResultStatus::rejected:
            return "rejected";
        case DirectorPackHostCapabilityResultStatus::noOp:
            return "noOp";
    }
    return "accepted";
}

std::optional<DirectorPackHostCapabilityResultStatus> directorPackHostCapabilityResultStatusFromString(
    std::string_view raw) {
    // The statuses are listed by hand here, so a new one must be added to this list as well as to
    // the switch above; otherwise it can be written but not read back.
    for (const auto status :
         {DirectorPackHostCapabilityResultStatus::accepted, DirectorPackHostCapabilityResultStatus::rejected,
          DirectorPackHostCapabilityResultStatus::noOp}) {
        if (toString(status) == raw) return status;
    }
    return std::nullopt;
}

// The type member selects the branch, and each branch reads only the members of its own form, so
// an anchor on a pointer target is ignored.
DirectorScreenEffectTarget DirectorScreenEffectTarget::read(const JSONValue& json) {
    const auto* object = json.object();
    // An empty object fails here with the same message as one without a type.
    if (object == nullptr || object->empty()) failSchema("Director screen effect target is invalid");
    const auto* typeValue = memberAt(*object, "type");
    const auto* type = typeValue ? typeValue->string() : nullptr;
    if (type == nullptr) failSchema("Director screen effect target is invalid");

    if (*type == "pointer") {
        const auto* tracking = oneOf(*object, "tracking", {"locked", "live"});
        if (tracking == nullptr) failSchema("Director screen effect pointer target is invalid");
        // Offsets may be left out and then count as 0, but one that is present must be a number
        // within the limit. The pet branch below treats its offsets the same way.
        const double offsetX = DirectorPackHostCapabilityPayload::optionalOffset(
            memberAt(*object, "offsetX"), "Director screen effect pointer offsetX is invalid");
        const double offsetY = DirectorPackHostCapabilityPayload::optionalOffset(
            memberAt(*object, "offsetY"), "Director screen effect pointer offsetY is invalid");
        return {Pointer{.tracking = *tracking, .offsetX = offsetX, .offsetY = offsetY}};
    }
    if (*type == "pet") {
        const auto* anchor = oneOf(*object, "anchor", {"center", "top", "bottom", "left", "right"});
        if (anchor == nullptr) failSchema("Director screen effect pet target is invalid");
        const double offsetX = DirectorPackHostCapabilityPayload::optionalOffset(
            memberAt(*object, "offsetX"), "Director screen effect pet offsetX is invalid");
        const double offsetY = DirectorPackHostCapabilityPayload::optionalOffset(
            memberAt(*object, "offsetY"), "Director screen effect pet offsetY is invalid");
        return {Pet{.anchor = *anchor, .offsetX = offsetX, .offsetY = offsetY}};
    }
    if (*type == "screenPoint") {
        // Both coordinates are required, unlike the offsets above: a missing x fails and is not
        // read as 0.
        const double x =
            requiredNumber(*object, "x", -maximumOffset, maximumOffset, "Director screen effect point x is invalid");
        const double y =
            requiredNumber(*object, "y", -maximumOffset, maximumOffset, "Director screen effect point y is invalid");
        return {ScreenPoint{.x = x, .y = y}};
    }
    // failSchema throws, so control does not run off the end of the function without a value.
    failSchema("Director screen effect target type is unsupported");
}

// Accepts whole numbers from 1 to 600000, which is 600 seconds or ten minutes. Zero fails, so an
// instant change cannot be written as a duration of 0.
std::int64_t DirectorPackHostCapabilityPayload::durationMs(const JSONValue* value, const char* message) {
    const auto whole = integerIn(value, 1, 600000);
    if (!whole) failSchema(message);
    return *whole;
}

// Keeps a missing inset apart from an inset of 0 by returning nullopt, whereas optionalOffset
// turns a missing value into 0. A present value must be whole and from 0 to 10000.
std::optional<std::int64_t> DirectorPackHostCapabilityPayload::optionalInset(const JSONValue* value,
                                                                             const char* message) {
    if (value == nullptr) return std::nullopt;
    const auto whole = integerIn(value, 0, 10000);
    if (!whole) failSchema(message);
    return whole;
}

double DirectorPackHostCapabilityPayload::optionalOffset(const JSONValue* value, const char* message) {
    if (value == nullptr) return 0;
    const auto number = numberIn(value, -maximumOffset, maximumOffset);
    if (!number) failSchema(message);
    return *number;
}

// The kind is taken as given and is not compared with the object, so the caller must pass the kind
// that belongs to this step.
DirectorPackHostCapabilityPayload DirectorPackHostCapabilityPayload::read(DirectorPackHostCapabilityKind kind,
                                                                          const JSONValue::Object& object) {
    switch (kind) {
        case DirectorPackHostCapabilityKind::faceMouse:
            // This kind carries no values, so the object is not looked at and extra members do no
            // harm.
            return {FaceMouse{}};
        case DirectorPackHostCapabilityKind::faceCrossScreenTarget: {
            const auto screen = optionalScreen(object);
            // Comparing an empty optional with a value is false, so a step without a screen passes
            // and only an explicit current screen is refused.
            if (screen == DesktopWindowTargetScreen::current)
                failSchema("Director faceCrossScreenTarget screen is invalid");
            return {FaceCrossScreenTarget{.screen = screen}};
        }
        case DirectorPackHostCapabilityKind::moveBy:
            return {readMoveBy(object)};
        case DirectorPackHostCapabilityKind::moveTo:
            return {readMoveTo(object)};
        case DirectorPackHostCapabilityKind::scaleTo: {
            // The lower bound of 0.1 rules out zero and negative scales, so a step can neither
            // collapse nor mirror the sprite through this value.
            const double scale = requiredNumber(object, "scale", 0.1, 5, "Director scaleTo scale is invalid");
            const auto durationMs = duration(object, "Director scaleTo duration is invalid");
            return {ScaleTo{.scale = scale, .durationMs = durationMs, .easing = optionalEasing(object)}};
        }
        case DirectorPackHostCapabilityKind::rotateTo: {
            // The limit is three full turns either way, 3 × 360 = 1080. The angle is kept as
            // written and not reduced to one turn, so 720 stays distinct from 0.
            const double degrees =
                requiredNumber(object, "degrees", -1080, 1080, "Director rotateTo degrees is invalid");
            const auto durationMs = duration(object, "Director rotateTo duration is invalid");
            return {RotateTo{.degrees = degrees, .durationMs = durationMs, .easing = optionalEasing(object)}};
        }
        case DirectorPackHostCapabilityKind::setOpacity: {
            // Opacity is a fraction: 0.5 passes, while 50 meant as a percentage fails.
            const double opacity = requiredNumber(object, "opacity", 0, 1, "Director setOpacity opacity is invalid");
            const auto durationMs = duration(object, "Director setOpacity duration is invalid");
            return {SetOpacity{.opacity = opacity, .durationMs = durationMs, .easing = optionalEasing(object)}};
        }
        // Only the form of the id is checked here. Whether a timeline with that id exists is not
        // looked up, so a payload can name an unknown one.
        case DirectorPackHostCapabilityKind::playTimeline:
            return {PlayTimeline{.timelineId =
                                     identifier(object, "timelineId", "Director playTimeline timelineId is invalid")}};
        case DirectorPackHostCapabilityKind::playScreenEffect:
            return {readPlayScreenEffect(object)};
    }
    // Covers a kind value that matches no case; the throw also spares the function a return value
    // here.
    failSchema("Director rule step type is unsupported");
}

// The static is built on the first call, which C++ guards against concurrent callers, and later
// calls return the same object. The set holds the nine kinds read above plus five names that have
// no payload here. A new kind must be added to it too, or packs that request it are refused.
const DirectorHostCapabilityPolicy& DirectorHostCapabilityPolicy::current() {
    // "cooldown", not "setCooldown"; "pointerInteraction" is no step kind but a pack may still ask for it.
    static const DirectorHostCapabilityPolicy policy{.allowedCapabilities = {
                                                         "playAction",
                                                         "pointerInteraction",
                                                         "playScreenEffect",
                                                         "wait",
                                                         "random",
                                                         "cooldown",
                                                         "faceMouse",
                                                         "faceCrossScreenTarget",
                                                         "moveBy",
                                                         "moveTo",
                                                         "scaleTo",
                                                         "rotateTo",
                                                         "setOpacity",
                                                         "playTimeline",
                                                     }};
    return policy;
}

// Goes through the whole list before throwing, so the failure names everything unsupported at
// once. For "fly", "wait", "dig", "fly" the details hold "dig" and "fly", whatever the order of
// the request.
void DirectorHostCapabilityPolicy::validate(const std::vector<std::string>& capabilities) const {
    // A std::set both collapses duplicates and sorts by plain byte order.
    std::set<std::string> unsupported;
    for (const auto& name : capabilities) {
        if (!allowedCapabilities.contains(name)) unsupported.insert(name);
    }
    // A pack that requests nothing passes here as well.
    if (unsupported.empty()) return;
    JSONValue::Array names(unsupported.begin(), unsupported.end());
    throw DesktopBridgeFailure("director_pack_capability_unsupported",
                               "Director pack requests unsupported host capabilities",
                               JSONValue(JSONValue::Object{{"capabilities", JSONValue(std::move(names))}}));
}

}  // namespace plovtern
