/*
 * Checks how chooseDesktopBackend turns a set of environment variables into a backend kind and a
 * forceX11 flag, and that kind names convert to text and back. The choice test feeds a table of
 * injected environments through the function, so the variables of the machine running it play no
 * part. In the table an accepted override decides the kind ahead of the displays, and forceX11 is
 * expected just where the result is gtk and WAYLAND_DISPLAY is set.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/desktop/DesktopBackendChoice.hpp"
#include "support/CapturedLog.hpp"

namespace plovtern {
namespace {

struct ChoiceCase {
    const char* name;
    Environment environment;
    DesktopBackendChoice expected;
    // Defaults to false, so only the rows with a rejected override have to spell it out.
    bool logsIgnoredOverride = false;
};

constexpr auto gtk = DesktopBackendKind::gtk;
constexpr auto headless = DesktopBackendKind::headless;

TEST(DesktopBackendChoice, FollowsTheOverrideThenTheDisplays) {
    const ChoiceCase cases[] = {
        {"nothing set", Environment(), {headless, false}},
        {"an X display", Environment({{"DISPLAY", ":0"}}), {gtk, false}},
        {"an empty DISPLAY is no display", Environment({{"DISPLAY", ""}}), {headless, false}},
        {"Wayland alone goes through XWayland", Environment({{"WAYLAND_DISPLAY", "wayland-0"}}), {gtk, true}},
        {"a Wayland session with XWayland", Environment({{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}),
         {gtk, true}},
        {"forced headless on a display",
         Environment({{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"PLOVTERN_DESKTOP_BACKEND", "headless"}}),
         {headless, false}},
        {"forced gtk without a display", Environment({{"PLOVTERN_DESKTOP_BACKEND", "gtk"}}), {gtk, false}},
        {"forced gtk on Wayland", Environment({{"PLOVTERN_DESKTOP_BACKEND", "gtk"}, {"WAYLAND_DISPLAY", "w"}}),
         {gtk, true}},
        {"an unknown override is ignored",
         Environment({{"PLOVTERN_DESKTOP_BACKEND", "cocoa"}, {"DISPLAY", ":1"}}), {gtk, false}, true},
        {"names are exact", Environment({{"PLOVTERN_DESKTOP_BACKEND", "Headless"}, {"DISPLAY", ":1"}}), {gtk, false},
         true},
        {"an empty override is no override", Environment({{"PLOVTERN_DESKTOP_BACKEND", ""}}), {headless, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened before the call and anew for each row, so a message from one row cannot count for
        // the next.
        testing::CapturedLog log;
        const DesktopBackendChoice choice = chooseDesktopBackend(c.environment);
        EXPECT_EQ(choice.kind, c.expected.kind) << toString(choice.kind);
        EXPECT_EQ(choice.forceX11, c.expected.forceX11);
        // Compared in both directions: a rejected override must be logged, and an accepted, empty
        // or absent one must not be.
        EXPECT_EQ(log.contains("Plovtern desktop backend: ignoring PLOVTERN_DESKTOP_BACKEND="), c.logsIgnoredOverride);
    }
}

TEST(DesktopBackendChoice, KindNamesRoundTrip) {
    for (const auto kind : {gtk, headless}) EXPECT_EQ(desktopBackendKindFromString(toString(kind)), kind);
    // A name outside the two kinds yields no value rather than a default kind.
    EXPECT_EQ(desktopBackendKindFromString("x11"), std::nullopt);
}

}  // namespace
}  // namespace plovtern
