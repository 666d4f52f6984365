#include "TrayHostSession.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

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
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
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
