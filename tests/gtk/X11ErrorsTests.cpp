#include <gtest/gtest.h>

// After gtest: Xlib defines None.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/Xrender.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/X11Errors.hpp"
#include "support/CapturedLog.hpp"

namespace plovtern::gtk {
namespace {

using testing::X11TestClient;

// A window of another client's, already destroyed: its number names nothing on the server any more.
::Window goneWindow(X11TestClient& other) {
    const ::Window window = other.createWindow({10, 10, 40, 40});
    XDestroyWindow(other.display(), window);
    other.sync();
    return window;
}

// Lines of the log that name an X server error.
std::vector<std::string> xErrorLines(const testing::CapturedLog& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.lines())
        if (line.starts_with("Plovtern X server error")) lines.push_back(line);
    return lines;
}

// GDK's own traps keep working with ours in front: a caller that traps a request on a window gone meanwhile
// learns that it failed.
TEST(X11Errors, GdksTrapsStillReportTheErrorsTheyCover) {
    PLOVTERN_REQUIRE_XVFB();
    const auto connection = GtkDisplayConnection::open();
    ASSERT_NE(connection, nullptr);
    GdkDisplay* display = connection->display();
    X11TestClient other;
    const ::Window gone = goneWindow(other);

    gdk_x11_display_error_trap_push(display);
    XMapWindow(connection->xdisplay(), gone);
    EXPECT_EQ(gdk_x11_display_error_trap_pop(display), BadWindow);

    // Nested: the innermost trap covering the request gets its error, the outer one keeps its own.
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes;
    EXPECT_EQ(XGetWindowAttributes(connection->xdisplay(), gone, &attributes), 0);
    gdk_x11_display_error_trap_push(display);
    XUnmapWindow(connection->xdisplay(), gone);
    EXPECT_EQ(gdk_x11_display_error_trap_pop(display), BadWindow);
    EXPECT_EQ(gdk_x11_display_error_trap_pop(display), BadWindow);

    gdk_x11_display_error_trap_push(display);
    XMapWindow(connection->xdisplay(), other.root());
    EXPECT_EQ(gdk_x11_display_error_trap_pop(display), Success) << "a request that succeeds reports none";
}

// An error nobody traps ends nothing. One on a resource another client has destroyed is what any request of ours
// may meet, and is not logged; any other kind means a request of ours was wrong: said once, however often it
// comes.
TEST(X11Errors, UntrappedErrorsOnAResourceGoneAreQuietAndOtherKindsAreLoggedOnce) {
    PLOVTERN_REQUIRE_XVFB();
    const auto connection = GtkDisplayConnection::open();
    ASSERT_NE(connection, nullptr);
    Display* xdisplay = connection->xdisplay();
    X11TestClient other;
    testing::CapturedLog log;

    // Each made by another client and destroyed by it.
    const ::Window gone = goneWindow(other);
    const Pixmap gonePixmap = XCreatePixmap(other.display(), other.root(), 8, 8, 24);
    XRenderPictFormat* format = XRenderFindStandardFormat(other.display(), PictStandardRGB24);
    ASSERT_NE(format, nullptr) << "no RENDER";
    const Picture gonePicture = XRenderCreatePicture(other.display(), gonePixmap, format, 0, nullptr);
    XRenderFreePicture(other.display(), gonePicture);
    XFreePixmap(other.display(), gonePixmap);
    other.sync();
    GC gc = XCreateGC(xdisplay, other.root(), 0, nullptr);
    struct Case {
        const char* name;
        std::function<void()> request;
        int error;  // as the server reports it
    };
    int renderEvent = 0, renderError = 0;
    ASSERT_TRUE(XRenderQueryExtension(xdisplay, &renderEvent, &renderError));
    // Requests nothing else in these tests makes: a kind once logged is never logged again in the process.
    const Case quiet[] = {
        {"a window gone", [&] { XCirculateSubwindowsUp(xdisplay, gone); }, BadWindow},
        {"a window gone, drawn on", [&] { XFillRectangle(xdisplay, gone, gc, 0, 0, 4, 4); }, BadDrawable},
        {"a pixmap gone", [&] { XFreePixmap(xdisplay, gonePixmap); }, BadPixmap},
        {"a picture gone", [&] { XRenderFreePicture(xdisplay, gonePicture); }, renderError + 1 /* BadPicture */},
    };
    for (const Case& c : quiet) {
        SCOPED_TRACE(c.name);
        // The request does fail so.
        gdk_x11_display_error_trap_push(connection->display());
        c.request();
        EXPECT_EQ(gdk_x11_display_error_trap_pop(connection->display()), c.error);
        c.request();
        gdk_display_sync(connection->display());
    }
    XFreeGC(xdisplay, gc);

    // A kind of its own: an atom that no client ever made.
    const Atom unknown = Atom(0x7ffffff0);
    const auto loggedAtomErrors = [&] {
        const auto lines = xErrorLines(log);
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("BadAtom") != std::string::npos &&
                   line.find("request " + std::to_string(X_GetAtomName) + ".0") != std::string::npos;
        });
    };
    for (int time = 0; time < 2; ++time) {
        char* name = XGetAtomName(xdisplay, unknown);
        EXPECT_EQ(name, nullptr);
        if (name) XFree(name);
        EXPECT_EQ(loggedAtomErrors(), 1) << "time " << time;
    }
    // Nothing else: the errors on resources gone, synced before it, said nothing.
    EXPECT_EQ(xErrorLines(log).size(), 1u) << ::testing::PrintToString(xErrorLines(log));
}

}  // namespace
}  // namespace plovtern::gtk
