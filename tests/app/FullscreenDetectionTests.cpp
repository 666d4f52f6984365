/*
 * Checks full screen detection at three depths: the pure geometry and filter test on window
 * records, the complete decision on a headless desktop, and the same decision on real X windows.
 * The decision takes the presentation flag first, then the accessibility answer for a trusted
 * foreign frontmost process, then any covering window in the window list that is not this
 * process's. The headless tests count queries to prove which sources were left alone, and choose
 * window sizes so that only one source can give the expected answer.
 */
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "XvfbSession.hpp"
#include "app/ForegroundFullscreenDetection.hpp"
#include "platform/async/ManualExecutor.hpp"
#include "platform/gtk/GtkAccessibility.hpp"
#include "platform/gtk/GtkWindowList.hpp"
#include "platform/headless/HeadlessDesktop.hpp"

// Whether the foreground application shows a window in full screen, from copies of what the main executor
// knows and the desktop's window list and accessibility answers.

namespace plovtern {
namespace {

// Process ids that only have to differ from each other; own stands for the process doing the
// detecting.
constexpr std::int32_t own = 100, frontmost = 200, background = 300;
const Rect mainScreen{0, 0, 1440, 900};
// Starts at x 1440, exactly where the main screen ends, so a single window can span both: 1440 +
// 1920 = 3360 points wide.
const Rect sideScreen{1440, 0, 1920, 1080};

// The defaults, layer 0 and alpha 1, describe an ordinary opaque window, so a case names only the
// property it varies.
WindowInfo window(std::int32_t owner, const Rect& bounds, std::int64_t layer = 0, double alpha = 1) {
    WindowInfo info;
    info.ownerProcessId = owner;
    info.bounds = bounds;
    info.layer = layer;
    info.alpha = alpha;
    return info;
}

TEST(FullscreenDetection, AWindowCoversAScreenOnlyOnTheNormalLayerVisibleAndWithinTwoPoints) {
    using Owner = std::optional<std::int32_t>;
    struct Case {
        const char* what;
        WindowInfo info;
        std::vector<Rect> screens;
        // An owner admits only that process's windows and an empty one admits every process;
        // excluding drops one process's windows.
        Owner owner, excluding;
        bool covers;
    };
    const std::vector<Rect> one{mainScreen};
    const std::vector<Rect> both{mainScreen, sideScreen};
    // The tolerance applies to the total shortfall in each dimension, not to each edge: 1 point on
    // both sides leaves 1438 of 1440 and passes, 1.5 on both sides leaves 1437 and fails. What is
    // measured is the part of the window on one screen. The window at x 720 is 1920 wide, more
    // than the main screen, yet it overlaps that screen by only 720 points and the second by 1200
    // of 1920, so it covers neither. An alpha that is not a number counts as invisible.
    const Case cases[] = {
        {"the frontmost covers the screen", window(frontmost, mainScreen), one, frontmost, {}, true},
        {"another owner than the filter", window(background, mainScreen), one, frontmost, {}, false},
        {"a background application, no filter", window(background, mainScreen), one, {}, own, true},
        {"this process is excluded", window(own, mainScreen), one, {}, own, false},
        {"fully transparent", window(frontmost, mainScreen, 0, 0), one, frontmost, {}, false},
        {"barely visible", window(frontmost, mainScreen, 0, 0.01), one, frontmost, {}, true},
        {"not a number for alpha", window(frontmost, mainScreen, 0, std::nan("")), one, frontmost, {}, false},
        {"an overlay layer", window(frontmost, mainScreen, 3), one, frontmost, {}, false},
        {"a layer below", window(frontmost, mainScreen, -1), one, frontmost, {}, false},
        {"1 point short on each side", window(frontmost, {1, 1, 1438, 898}), one, frontmost, {}, true},
        {"1.5 points short on each side", window(frontmost, {1.5, 1.5, 1437, 897}), one, frontmost, {}, false},
        {"2 points short in width only", window(frontmost, {0, 0, 1438, 900}), one, frontmost, {}, true},
        {"3 points short in width only", window(frontmost, {1.5, 0, 1437, 900}), one, frontmost, {}, false},
        {"2 points short in height only", window(frontmost, {0, 2, 1440, 898}), one, frontmost, {}, true},
        {"3 points short in height only", window(frontmost, {0, 0, 1440, 897}), one, frontmost, {}, false},
        {"larger than the screen", window(frontmost, {-50, -50, 1600, 1000}), one, frontmost, {}, true},
        {"the second screen", window(frontmost, sideScreen), both, frontmost, {}, true},
        {"across both screens", window(frontmost, {0, 0, 3360, 1080}), both, frontmost, {}, true},
        {"half of each screen", window(frontmost, {720, 0, 1920, 900}), both, frontmost, {}, false},
        {"only touching the screen", window(frontmost, {1440, 0, 1440, 900}), one, frontmost, {}, false},
        {"no screens", window(frontmost, mainScreen), {}, frontmost, {}, false},
    };
    // Each case passes a list of one window, so the result depends on that window alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(windowInfosContainScreenCoveringWindow({c.info}, c.screens, c.owner, c.excluding), c.covers);
    }
    // Any window of the list may cover: a later one counts when the first does not.
    EXPECT_TRUE(windowInfosContainScreenCoveringWindow(
        {window(frontmost, {0, 0, 10, 10}), window(frontmost, mainScreen)}, one, frontmost, std::nullopt));
}

// The headless desktop runs as process own and has one screen, and each test adds the foreign
// windows it needs.
class ForegroundDetectionTest : public ::testing::Test {
protected:
    ForegroundDetectionTest() { desktop->addScreen(mainScreen, {0, 25, 1440, 875}); }

    // The trusted argument is the caller's own knowledge of the permission, separate from what the
    // accessibility service reports through setProcessTrusted; the tests vary the two
    // independently. Screens are passed in as well, so they can be empty although the desktop has
    // one.
    bool detect(bool presentation, std::optional<std::int32_t> front, bool trusted,
                std::vector<Rect> screens = {mainScreen}) {
        const Desktop bundle = desktop->bundle();
        return detectForegroundFullScreen(presentation, front, own, trusted, screens, bundle.accessibility,
                                          bundle.windowList);
    }
    ForeignWindow foreign(std::int32_t owner, const Rect& bounds, bool fullscreen = false) {
        ForeignWindow w;
        w.ownerProcessId = owner;
        w.bounds = bounds;
        w.fullscreen = fullscreen;
        return w;
    }

    std::shared_ptr<async::ManualExecutor> main = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<HeadlessDesktop> desktop = HeadlessDesktop::make(main, own);
};

TEST_F(ForegroundDetectionTest, ThePresentationOptionsAnswerWithoutAskingAnyoneElse) {
    EXPECT_TRUE(detect(true, frontmost, true));
    EXPECT_EQ(desktop->accessibilityFullScreenQueryCount(), 0u);
    EXPECT_EQ(desktop->windowListQueryCount(), 0u);
}

TEST_F(ForegroundDetectionTest, ThisProcessInFrontIsNeverAskedAboutAndItsOwnCoveringWindowsNeverCount) {
    // Covers the screen and is marked full screen, so it would satisfy both sources if its owner
    // were not this process.
    desktop->addForeignWindow(foreign(own, mainScreen, true));
    EXPECT_FALSE(detect(false, own, true));
    EXPECT_EQ(desktop->accessibilityFullScreenQueryCount(), 0u);
    // With no frontmost process there is nobody to ask accessibility about, and the window list
    // still leaves out this process's window.
    EXPECT_FALSE(detect(false, std::nullopt, true));
    EXPECT_EQ(desktop->accessibilityFullScreenQueryCount(), 0u);
}

TEST_F(ForegroundDetectionTest, TheAccessibilityAnswerCountsOnlyWithTrustAndForAForeignFrontmost) {
    // Marked full screen but not covering (a window manager that leaves a panel visible).
    desktop->addForeignWindow(foreign(frontmost, {0, 30, 1440, 870}, true));
    // The window is 870 points high on a 900 point screen, far beyond the tolerance, so the window
    // list cannot produce this true; it comes from accessibility.
    EXPECT_TRUE(detect(false, frontmost, true));
    EXPECT_FALSE(detect(false, frontmost, false)) << "not asked without trust";
    EXPECT_TRUE(detect(false, frontmost, true, {})) << "no screens: only the accessibility answer";
    // The caller still claims trust in the next two calls; the refusal now comes from the service.
    desktop->setProcessTrusted(false);
    EXPECT_FALSE(detect(false, frontmost, true)) << "the service itself says it is not trusted";
    EXPECT_FALSE(detect(false, background, true)) << "another application's fullscreen window";
}

TEST_F(ForegroundDetectionTest, ACoveringWindowOfABackgroundApplicationCountsButNotWithoutScreensOrAList) {
    desktop->addForeignWindow(foreign(frontmost, {100, 100, 400, 300}));
    desktop->addForeignWindow(foreign(background, mainScreen));
    // The frontmost window is only 400 by 300, so the true comes from the background window: the
    // list is not restricted to the frontmost process.
    EXPECT_TRUE(detect(false, frontmost, true));
    EXPECT_TRUE(detect(false, std::nullopt, true));
    // Without a screen there is nothing to cover, even for a window of full size.
    EXPECT_FALSE(detect(false, frontmost, true, {}));
    // An unavailable list counts as no covering window, not as an error.
    desktop->setWindowListAvailable(false);
    EXPECT_FALSE(detect(false, frontmost, true));
}

// A real X window of another client, marked full screen the way a window manager marks it, with the pid of
// another process.
TEST(FullscreenDetectionOnXServer, AnotherClientsFullscreenWindowIsSeenThroughTheWindowList) {
    PLOVTERN_REQUIRE_XVFB();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const ::Window root = DefaultRootWindow(display);
    // Xlib reads property data of format 32 as an array of long, whatever the size of long, which
    // is why the pid is a long and the Atom can be passed by address. With a count of 0 the state
    // property exists but is empty, as on a window in no special state.
    const auto makeWindow = [&](int width, int height, long pid, bool fullscreen) {
        const ::Window window = XCreateSimpleWindow(display, root, 0, 0, width, height, 0, 0, 0);
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        Atom state = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&state), fullscreen ? 1 : 0);
        XMapWindow(display, window);
        return window;
    };
    // Neighbouring numbers serve as foreign pids; they must differ from this process's, or the
    // windows would be left out as its own.
    const long player = getpid() + 1, editor = getpid() + 2;
    const ::Window playerWindow = makeWindow(400, 300, player, true);
    const ::Window editorWindow = makeWindow(600, 400, editor, false);
    // Xlib buffers requests, so this waits until the server has handled them all before the
    // windows are looked up.
    XSync(display, False);

    const auto windowList = gtk::GtkWindowList::make("");
    const auto accessibility = std::make_shared<gtk::GtkAccessibility>(windowList);
    EXPECT_TRUE(accessibility->isProcessTrusted(true));
    EXPECT_EQ(accessibility->applicationReportsFullScreen(std::int32_t(player)), true);
    // A window without the full screen state gives no answer at all rather than false.
    EXPECT_EQ(accessibility->applicationReportsFullScreen(std::int32_t(editor)), std::nullopt);
    // Both windows are far smaller than this screen, so neither can count as covering and the
    // detection below rests on the accessibility answer.
    const std::vector<Rect> screens{{0, 0, 1440, 900}};
    EXPECT_TRUE(
        detectForegroundFullScreen(false, std::int32_t(player), getpid(), true, screens, accessibility, windowList));
    // The player's window is still marked full screen, but with the editor in front that mark is
    // not consulted.
    EXPECT_FALSE(
        detectForegroundFullScreen(false, std::int32_t(editor), getpid(), true, screens, accessibility, windowList));

    XDestroyWindow(display, playerWindow);
    XDestroyWindow(display, editorWindow);
    XCloseDisplay(display);
}

}  // namespace
}  // namespace plovtern
