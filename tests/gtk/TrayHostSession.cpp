#include "TrayHostSession.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "XvfbSession.hpp"

namespace plovtern::testing {

namespace {

// Polls `done` every 10 ms for up to 10 s: the tray is another process, with no loop of ours to pump.
template <typename Done>
bool waitForTray(Done done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace

TrayHostSession::TrayHostSession(int reservedHeight) : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("the test cannot open its X display");
    selection_ = XInternAtom(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_))).c_str(), False);
    if (XGetSelectionOwner(display_, selection_) != None) {
        whyNot_ = "another tray already runs on this X server";
        return;
    }
    // A 32-pixel bar at the bottom right, opaque, that reserves no room unless asked: the other tests keep their
    // screen.
    const bool reserves = reservedHeight > 0;
    std::vector<std::string> arguments{"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request"};
    arguments.insert(arguments.end(),
                     {"--height", std::to_string(reserves ? reservedHeight : 32), "--transparent", "false",
                      "--SetDockType", "true", "--SetPartialStrut", reserves ? "true" : "false"});
    const int pid = spawnQuietly(arguments);
    if (pid < 0) {
        whyNot_ = "trayer cannot be started (not installed? scripts/bootstrap installs it)";
        return;
    }
    pid_ = pid;
    if (!waitForTray([&] { return XGetSelectionOwner(display_, selection_) != None; })) {
        whyNot_ = "trayer did not take the system tray selection";
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

TrayHostSession::~TrayHostSession() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        waitForTray([&] { return XGetSelectionOwner(display_, selection_) == None; });
    }
    XCloseDisplay(display_);
}

}  // namespace plovtern::testing
