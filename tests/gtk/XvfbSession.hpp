#pragma once

#include <map>
#include <string>

namespace plovtern::testing {

// A private X server for this test process: Xvfb on a display number it picks itself, with a
// compositing manager so that RGBA windows blend with what is below them. Started on first use,
// once per process, and stopped at exit; DISPLAY points at it from then on.
class XvfbSession {
public:
    // Nullptr when Xvfb cannot start here (not installed, no room); `whyNot` then says why.
    static XvfbSession* shared();
    static const std::string& whyNot();

    const std::string& displayName() const { return displayName_; }  // ":N"

    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;
    ~XvfbSession();

private:
    XvfbSession() = default;
    int serverPid_ = -1;
    int compositorPid_ = -1;
    std::string displayName_;
};

// What the web engine's processes need in a test on the private X server, and only there: no sandbox when the
// test runs as root (it cannot start as root in a container) and no accelerated compositing (Xvfb has no GL).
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
