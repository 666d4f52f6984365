#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plovtern::testing {

// A private X server for this test process: Xvfb on a display number it picks itself, with a
// compositing manager so that RGBA windows blend with what is below them. Started on first use,
// once per process, and stopped at exit; DISPLAY points at it from then on.
//
// What the screen shows is read from the server's framebuffer file, as a monitor would scan it out. Reading
// it with GetImage on the root window is no substitute: the server then paints every RGBA window into the
// root itself, without blending, and transparent pixels come out black although nobody sees them so.
class XvfbSession {
public:
    // Nullptr when Xvfb cannot start here (not installed, no room); `whyNot` then says why.
    static XvfbSession* shared();
    static const std::string& whyNot();
    // A server of the caller's own beside the shared one, without a compositing manager; DISPLAY stays as it is.
    // Nullptr when it cannot start (whyNot says why).
    static std::unique_ptr<XvfbSession> startPrivate();

    const std::string& displayName() const { return displayName_; }  // ":N"

    // The screen as shown: 0xRRGGBB pixels row by row from the top; empty when it cannot be read.
    struct Screen {
        int width = 0;
        int height = 0;
        std::vector<std::uint32_t> pixels;
        std::optional<std::uint32_t> at(int x, int y) const;
    };
    Screen screen() const;
    std::optional<std::uint32_t> screenPixel(int x, int y) const;

    // Stops or starts the compositing manager; started, it owns its selection before this returns.
    void setCompositorRunning(bool running);
    bool compositorRunning() const { return compositorPid_ > 0; }
    // The processes, for benchmarks that count their CPU; -1 when not running.
    int serverProcessId() const { return serverPid_; }
    int compositorProcessId() const { return compositorPid_; }
    // Ends the server (SIGTERM, as a session's end sends it) and waits until it is gone: every client's
    // connection with it.
    void stopServer();

    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;
    ~XvfbSession();

private:
    XvfbSession() = default;
    int serverPid_ = -1;
    int compositorPid_ = -1;
    std::string displayName_;
    std::filesystem::path framebufferFolder_;
};

// Runs the rest of a scope without a compositing manager, and starts it again at its end.
class WithoutCompositor {
public:
    WithoutCompositor() { XvfbSession::shared()->setCompositorRunning(false); }
    ~WithoutCompositor() { XvfbSession::shared()->setCompositorRunning(true); }
    WithoutCompositor(const WithoutCompositor&) = delete;
    WithoutCompositor& operator=(const WithoutCompositor&) = delete;
};

// What the web engine's processes need in a test on the private X server, and only there: no sandbox when the
// test runs as root (it cannot start as root in a container) and no accelerated compositing (Xvfb has no GL).
// Starts a helper program of the desktop tests (a window manager, a tray) found on PATH, its output dropped.
// Returns its process id, or -1 when it cannot be started.
int spawnQuietly(const std::vector<std::string>& arguments);

std::map<std::string, std::string> webEngineTestVariables();
// The same, set in this process's environment for the web views it makes.
void useWebEngineTestVariables();

}  // namespace plovtern::testing

// Skips the current test, saying why, when no X server can be had.
#define PLOVTERN_REQUIRE_XVFB()                                                                   \
    do {                                                                                          \
        if (!::plovtern::testing::XvfbSession::shared())                                          \
            GTEST_SKIP() << "no X server for desktop tests: " << ::plovtern::testing::XvfbSession::whyNot(); \
    } while (false)
