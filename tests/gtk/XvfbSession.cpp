#include "XvfbSession.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

extern char** environ;

namespace plovtern::testing {

namespace {

std::string& failure() {
    static std::string text;
    return text;
}

int spawnProgram(const std::vector<std::string>& arguments, const posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

void stop(int pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

XvfbSession* XvfbSession::shared() {
    static std::unique_ptr<XvfbSession> session = []() -> std::unique_ptr<XvfbSession> {
        int fds[2];
        if (pipe(fds) != 0) {
            failure() = "no pipe";
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Xvfb writes the display number it chose to the descriptor and a newline once it listens.
        const int server = spawnProgram({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1440x900x24",
                                         "-nolisten", "tcp", "+extension", "RANDR", "+extension", "Composite"},
                                        &actions);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (server < 0) {
            close(fds[0]);
            failure() = "Xvfb is not installed";
            return nullptr;
        }
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) {
            stop(server);
            failure() = "Xvfb did not start";
            return nullptr;
        }
        std::unique_ptr<XvfbSession> created(new XvfbSession());
        created->serverPid_ = server;
        created->displayName_ = ":" + number;
        setenv("DISPLAY", created->displayName_.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        setenv("GDK_SCALE", "1", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        created->compositorPid_ = spawnProgram({"xcompmgr", "-n"}, &quiet);
        posix_spawn_file_actions_destroy(&quiet);
        // The compositor is ready once it owns the composite manager selection of screen 0.
        if (Display* display = XOpenDisplay(created->displayName_.c_str())) {
            const Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
            for (int i = 0; i < 200 && created->compositorPid_ > 0 && XGetSelectionOwner(display, selection) == None; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            XCloseDisplay(display);
        }
        return created;
    }();
    return session.get();
}

const std::string& XvfbSession::whyNot() { return failure(); }

XvfbSession::~XvfbSession() {
    stop(compositorPid_);
    stop(serverPid_);
}

std::map<std::string, std::string> webEngineTestVariables() {
    std::map<std::string, std::string> variables{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    if (geteuid() == 0) variables.emplace("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    return variables;
}

void useWebEngineTestVariables() {
    for (const auto& [name, value] : webEngineTestVariables()) setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace plovtern::testing
