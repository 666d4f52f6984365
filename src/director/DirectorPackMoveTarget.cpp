/*
 * Turns the "target" object of a director move into a typed value, and maps screen names to enum
 * values and back. The reader picks a branch by the "type" text, and each branch checks its own
 * members through the small helpers above it before building one alternative of the variant.
 * Failed checks throw, so a caller gets either a complete target or an exception. Members that a
 * branch does not read are ignored rather than rejected.
 */
#include "director/DirectorPackMoveTarget.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "director/DirectorJSONReading.hpp"
#include "director/DirectorPackHostCapabilities.hpp"

namespace plovtern {

namespace {

using namespace DirectorJSONReading;

// Name lookup walks this list, so a new enumerator must be added here as well as to the switch in
// toString; otherwise it could be written out but not read back.
constexpr std::array allTargetScreens{DesktopWindowTargetScreen::current, DesktopWindowTargetScreen::next,
                                      DesktopWindowTargetScreen::previous, DesktopWindowTargetScreen::leftmost,
                                      DesktopWindowTargetScreen::rightmost};

// The string at key when it is one of the allowed texts.
const std::string* allowedTextAt(const JSONValue::Object& object, const std::string& key,
                                 std::initializer_list<std::string_view> allowed) {
    const auto* member = memberAt(object, key);
    const auto* text = member ? member->string() : nullptr;
    // Absent, non-string and unlisted values all give nullptr, which lets the caller throw with
    // its own message.
    if (text == nullptr || std::find(allowed.begin(), allowed.end(), *text) == allowed.end()) return nullptr;
    return text;
}

// Absent: none; present, it must name a screen exactly.
std::optional<DesktopWindowTargetScreen> optionalTargetScreen(const JSONValue::Object& object) {
    const auto* member = memberAt(object, "screen");
    if (member == nullptr) return std::nullopt;
    const auto* name = member->string();
    const auto screen = name ? desktopWindowTargetScreenFromString(*name) : std::nullopt;
    // A present member that is not a string fails just like an unknown name; only an absent one
    // means no preference.
    if (!screen) failSchema("Director move target screen is invalid");
    return screen;
}

// A finite coordinate within 100000 points of the origin; written so that NaN fails too.
double coordinate(const JSONValue::Object& object, const std::string& key, const char* message) {
    const auto* member = memberAt(object, key);
    const auto* number = member ? member->number() : nullptr;
    // Both bounds are inclusive: 100000 passes, 100000.5 fails.
    if (number == nullptr || !(*number >= -100000.0 && *number <= 100000.0)) failSchema(message);
    return *number;
}

}  // namespace

std::string_view toString(DesktopWindowTargetScreen screen) {
    switch (screen) {
        case DesktopWindowTargetScreen::current:
            return "current";
        case DesktopWindowTargetScreen::next:
            return "next";
        case DesktopWindowTargetScreen::previous:
            return "previous";
        case DesktopWindowTargetScreen::leftmost:
            return "leftmost";
        case DesktopWindowTargetScreen::rightmost:
            return "rightmost";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "current";
}

std::optional<DesktopWindowTargetScreen> desktopWindowTargetScreenFromString(std::string_view raw) {
    for (const auto screen : allTargetScreens) {
        // Comparing against toString keeps one spelling for both directions; "Next" matches
        // nothing.
        if (toString(screen) == raw) return screen;
    }
    return std::nullopt;
}

DirectorPackMoveTarget DirectorPackMoveTarget::read(const JSONValue* json) {
    const auto* object = json ? json->object() : nullptr;
    if (object == nullptr || object->empty()) failSchema("Director move target is invalid");
    const auto* typeValue = memberAt(*object, "type");
    const auto* type = typeValue ? typeValue->string() : nullptr;
    if (type == nullptr) failSchema("Director move target is invalid");

    if (*type == "mouse") return {Mouse{.screen = optionalTargetScreen(*object)}};
    if (*type == "screenEdge") {
        const auto* edge = allowedTextAt(*object, "edge", {"left", "right", "top", "bottom", "nearest"});
        if (edge == nullptr) failSchema("Director screenEdge target is invalid");
        // The inset is checked before the screen, so when both are bad the inset's message is the
        // one reported.
        const auto insetPx = DirectorPackHostCapabilityPayload::optionalInset(memberAt(*object, "insetPx"),
                                                                              "Director screenEdge inset is invalid");
        return {ScreenEdge{.edge = *edge, .insetPx = insetPx, .screen = optionalTargetScreen(*object)}};
    }
    if (*type == "crossScreenEdge") {
        const auto screen = optionalTargetScreen(*object);
        // An empty optional does not equal current, so an absent screen passes and stays empty;
        // only an explicit "current" is refused.
        if (screen == DesktopWindowTargetScreen::current)
            failSchema("Director crossScreenEdge target screen is invalid");
        const auto insetPx = DirectorPackHostCapabilityPayload::optionalInset(
            memberAt(*object, "insetPx"), "Director crossScreenEdge inset is invalid");
        const auto* preserveY = memberAt(*object, "preserveY");
        const auto* flag = preserveY ? preserveY->boolean() : nullptr;
        // Only a literal false turns this off. An absent or non-boolean value, such as the string
        // "false", gives true, unlike the struct's own default.
        return {CrossScreenEdge{.screen = screen, .insetPx = insetPx, .preserveY = flag ? *flag : true}};
    }
    if (*type == "point") {
        const double x = coordinate(*object, "x", "Director point target x is invalid");
        const double y = coordinate(*object, "y", "Director point target y is invalid");
        return {Point{.x = x, .y = y}};
    }
    if (*type == "safePoint") {
        const auto* slot = allowedTextAt(*object, "slot", {"center", "bottomLeft", "bottomRight", "random"});
        if (slot == nullptr) failSchema("Director safePoint target is invalid");
        return {SafePoint{.slot = *slot, .screen = optionalTargetScreen(*object)}};
    }
    // Type names match exactly, so "Mouse" ends here; no return follows because failSchema throws.
    failSchema("Director move target type is unsupported");
}

}  // namespace plovtern
