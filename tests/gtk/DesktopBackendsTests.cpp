/*
 * Checks how a desktop backend is chosen from an environment and that the chosen one works.
 * makeDesktopBackend answers a kind, a set of services and a main loop; the tests compare the kind
 * with the logged line, then use the services. On a real X display a panel shown through the
 * window server has to turn up in the window list while the loop runs.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>

#include "XvfbSession.hpp"
#include "platform/gtk/DesktopBackends.hpp"
#include "platform/headless/HeadlessDesktop.hpp"
#include "support/CapturedLog.hpp"
#include "support/Patience.hpp"

namespace plovtern {
namespace {

// Runs the backend's loop until `condition` holds or five seconds (as patientSeconds scales them) have passed;
// answers the condition.
bool runUntilOrTimeout(const DesktopBackend& backend, const std::function<bool()>& condition) {
    const double patience = testing::patientSeconds(5);
    const double deadline = backend.mainExecutor->now() + patience;
    // The empty job matters only for its deadline: a loop with nothing else to do could sleep past
    // it without looking at the clock in the predicate below.
    const auto wake = backend.mainExecutor->postAfter(patience, [] {});
    backend.runUntil([&] { return condition() || backend.mainExecutor->now() >= deadline; });
    // When the condition holds early the timer is still pending; cancelling it keeps this wake-up
    // out of later runs of the same loop.
    backend.mainExecutor->cancelTimer(wake);
    return condition();
}

bool everyServicePresent(const Desktop& desktop) {
    return desktop.windowServer && desktop.screens && desktop.mouse && desktop.cursors && desktop.windowList &&
           desktop.workspace && desktop.accessibility;
}

TEST(DesktopBackends, OnAnXDisplayTheGtkBackendServesPanelsScreensAndTheWindowList) {
    PLOVTERN_REQUIRE_XVFB();
    testing::CapturedLog log;
    const DesktopBackend backend = makeDesktopBackend(Environment::process());
    ASSERT_EQ(backend.kind, DesktopBackendKind::gtk);
    EXPECT_TRUE(log.contains("Plovtern desktop backend: gtk")) << ::testing::PrintToString(log.lines());
    ASSERT_TRUE(everyServicePresent(backend.desktop));
    EXPECT_EQ(backend.headlessDesktop, nullptr);
    const auto primary = backend.desktop.screens->primaryScreen();
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->frame, (Rect{0, 0, 1440, 900}));

    // A panel the window server shows reaches the X server and comes back through the window list at
    // the same frame in screen points: the pieces agree on the display and on coordinates.
    PanelConfiguration configuration;
    configuration.contentRect = Rect{200, 100, 120, 80};
    configuration.title = "backend check";
    configuration.level = WindowLevel::floating;
    auto panel = backend.desktop.windowServer->makePanel(configuration);
    panel->orderFront();
    const auto listed = [&] {
        const auto windows = backend.desktop.windowList->onScreenWindows();
        // No answer from the list counts as not listed. Process id and frame must both match,
        // since this process may have other windows and another client could have the same frame.
        return windows && std::any_of(windows->begin(), windows->end(), [](const WindowInfo& window) {
                   return window.ownerProcessId == ::getpid() && window.bounds == Rect{200, 100, 120, 80};
               });
    };
    EXPECT_TRUE(runUntilOrTimeout(backend, listed));

    panel.reset();
    EXPECT_TRUE(runUntilOrTimeout(backend, [&] { return !listed(); }));
}

TEST(DesktopBackends, TheOverrideKeepsTheHeadlessDesktopOnADisplay) {
    testing::CapturedLog log;
    const DesktopBackend backend =
        makeDesktopBackend(Environment({{"DISPLAY", ":0"}, {"PLOVTERN_DESKTOP_BACKEND", "headless"}}));
    ASSERT_EQ(backend.kind, DesktopBackendKind::headless);
    EXPECT_TRUE(log.contains("Plovtern desktop backend: headless"));
    ASSERT_TRUE(everyServicePresent(backend.desktop));
    ASSERT_NE(backend.headlessDesktop, nullptr);
    const auto screens = backend.desktop.screens->screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].frame, (Rect{0, 0, 1440, 900}));
    // The top 25 points are kept out of the visible frame: it starts at y 25 and is 875 high, and
    // 25 + 875 makes the full 900.
    EXPECT_EQ(screens[0].visibleFrame, (Rect{0, 25, 1440, 875}));

    // Its loop runs posted work and stops on quit.
    bool ran = false;
    backend.mainExecutor->post([&] { ran = true; });
    // The quit comes from a timer a millisecond later, so the job posted before it has its turn
    // before run() returns.
    backend.mainExecutor->postAfter(0.001, [&] { backend.quit(); });
    backend.run();
    EXPECT_TRUE(ran);
}

// Asking for gtk by name does not force it: the kind turns to headless with its services present,
// and the log line carries the reason.
TEST(DesktopBackends, AGtkChoiceWhoseDisplayDoesNotOpenFallsBackToHeadless) {
    testing::CapturedLog log;
    const DesktopBackend backend =
        makeDesktopBackend(Environment({{"DISPLAY", ":64999"}, {"PLOVTERN_DESKTOP_BACKEND", "gtk"}}));
    EXPECT_EQ(backend.kind, DesktopBackendKind::headless);
    EXPECT_TRUE(everyServicePresent(backend.desktop));
    EXPECT_TRUE(log.contains("Plovtern desktop backend: headless (the gtk backend found no X display to open)"))
        << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace plovtern
