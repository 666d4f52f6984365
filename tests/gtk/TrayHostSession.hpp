#pragma once

#include <X11/Xlib.h>

#include <string>

namespace plovtern::testing {

// A system tray on the test's X server while this lives: trayer, a bar at the bottom right of the screen that
// embeds tray icons (XEMBED), as a desktop without a StatusNotifierItem host shows them. Started, it owns its screen's
// _NET_SYSTEM_TRAY_S<n> selection; stopped, it has let the selection go, so later tests find no tray.
class TrayHostSession {
public:
    // `reservedHeight` > 0: the bar is that high and reserves its room from the work area, as a desktop's panel does.
    explicit TrayHostSession(int reservedHeight = 0);  // on $DISPLAY
    ~TrayHostSession();
    TrayHostSession(const TrayHostSession&) = delete;
    TrayHostSession& operator=(const TrayHostSession&) = delete;

    // False, with `whyNot`, when trayer is not installed or did not take the tray selection.
    bool running() const { return pid_ > 0; }
    const std::string& whyNot() const { return whyNot_; }
    int processId() const { return pid_; }

private:
    Display* display_;
    Atom selection_ = None;
    int pid_ = -1;
    std::string whyNot_;
};

}  // namespace plovtern::testing

// Starts a tray host for the rest of the scope, or skips the current test, saying why, when none can start.
#define PLOVTERN_REQUIRE_TRAY_HOST(session)                                                         \
    ::plovtern::testing::TrayHostSession session;                                                   \
    do {                                                                                            \
        if (!session.running()) GTEST_SKIP() << "no tray host for this test: " << session.whyNot(); \
    } while (false)
