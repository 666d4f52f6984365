// The built PlovternMac losing its X server for good: another client has its connection killed (what `xkill`
// does), or the server itself ends. The process says so, saves what a quit saves and ends with status 1.
#include <gtest/gtest.h>

// After gtest: Xlib defines None.
#include <X11/Xlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppProcess.hpp"
#include "XvfbSession.hpp"
#include "petwindow/GeometryPrinting.hpp"
#include "platform/Geometry.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/gtk/X11Properties.hpp"
#include "support/BuildTree.hpp"
#include "support/TempDirectory.hpp"

// Named apart: a unity batch shares its anonymous namespace with the other process tests.
namespace plovtern::lostconnection {
namespace {

using namespace testing;

// Generous: the sanitizer builds start several times slower; a healthy start takes well under a second.
constexpr double startSeconds = 30;
constexpr double endSeconds = 30;

const std::vector<std::string> builtInPets{"pet_official_vomel", "pet_official_quarne"};
constexpr const char* controlPanelTitle = "Plovtern控制台";
constexpr int screenHeight = 900;  // the private server's one screen is 1440 x 900

// Every saved pet window frame, by pet.
std::map<std::string, Rect> savedFrames(const AppFolders& folders) {
    const UserDefaults defaults(folders.defaultsFile());
    std::map<std::string, Rect> frames;
    for (const auto& petId : builtInPets) {
        if (auto frame = defaults.string("Plovtern.petWindow." + petId + ".frame"))
            frames[petId] = rectFromString(*frame);
    }
    return frames;
}

// A top-left root rectangle in the application's screen points (origin at the lower left, y up).
Rect screenRect(int x, int y, int width, int height) {
    return {double(x), double(screenHeight - y - height), double(width), double(height)};
}

// The pet windows of process `pid` on the screen, each with its frame in screen points. Under a grab, so that no
// window (a control panel's, while it opens) goes between listing and reading it.
std::map<::Window, Rect> petWindowsOf(Display* display, int pid) {
    std::map<::Window, Rect> found;
    XGrabServer(display);
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            if (gtk::windowProcessId(display, children[i]) != pid) continue;
            if (gtk::windowTitle(display, children[i]) == controlPanelTitle) continue;
            found[children[i]] = screenRect(attributes.x, attributes.y, attributes.width, attributes.height);
        }
        if (children) XFree(children);
    }
    XUngrabServer(display);
    XFlush(display);
    return found;
}

struct Loss {
    const char* name;
    bool serverEnds;  // else another client kills the connection that made a pet window
};

void PrintTo(const Loss& loss, std::ostream* out) { *out << loss.name; }

class PlovternMacLosingItsXServer : public ::testing::TestWithParam<Loss> {};

// A first start saves no pet's frame before its quit. One pet is moved by another client, which the application
// hears and saves at once; then the connection is lost. The application logs the loss, saves the other pet where
// it stands and keeps the moved one where it was moved to, not where it opened, and ends with status 1.
TEST_P(PlovternMacLosingItsXServer, LogsTheLossSavesWhatTheQuitSavesAndEndsWithStatus1) {
    const auto server = XvfbSession::startPrivate();
    if (!server) GTEST_SKIP() << "no X server of this test's own: " << XvfbSession::whyNot();
    TempDirectory home;
    const AppFolders folders{home.path()};
    auto variables = webEngineTestVariables();
    variables["DISPLAY"] = server->displayName();
    AppProcess app(builtExecutable(buildDirectory()), folders, variables);
    ASSERT_TRUE(app.waitForLine("Plovtern pets shown: ", startSeconds)) << "no pets shown; the log:\n" << app.log();
    ASSERT_EQ(savedFrames(folders), (std::map<std::string, Rect>{})) << "frames saved before anything moved";

    Display* display = XOpenDisplay(server->displayName().c_str());
    ASSERT_NE(display, nullptr);
    const auto pets = petWindowsOf(display, app.pid());
    ASSERT_EQ(pets.size(), builtInPets.size()) << app.log();
    const auto [moved, openedAt] = *pets.begin();
    const auto [other, otherFrame] = *pets.rbegin();
    // Along the floor it stands on, so that it does not fall from there.
    const double x = openedAt.minX() < 600 ? openedAt.minX() + 400 : openedAt.minX() - 400;
    const Rect movedTo{{x, openedAt.minY()}, openedAt.size};
    XMoveWindow(display, moved, int(x), screenHeight - int(openedAt.maxY()));
    XFlush(display);
    const auto savedMove = [&] {
        const auto frames = savedFrames(folders);
        return std::any_of(frames.begin(), frames.end(), [&](const auto& entry) { return entry.second == movedTo; });
    };
    const auto deadline = AppProcess::Clock::now() + std::chrono::seconds(int(startSeconds));
    while (!savedMove() && AppProcess::Clock::now() < deadline && app.keepReadingFor(0.02)) {
    }
    ASSERT_TRUE(savedMove()) << "the move was not heard; the log:\n" << app.log();
    ASSERT_EQ(savedFrames(folders).size(), 1u) << "the pet not moved was saved before the loss";

    if (GetParam().serverEnds) {
        XCloseDisplay(display);  // this test's connection would go with the server
        server->stopServer();
    } else {
        XKillClient(display, other);
        XSync(display, False);
    }
    const auto status = app.waitForExit(endSeconds);
    if (!GetParam().serverEnds) XCloseDisplay(display);
    ASSERT_TRUE(status) << "still running after the loss; the log:\n" << app.log();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "; the log:\n" << app.log();
    EXPECT_EQ(WEXITSTATUS(*status), 1) << app.log();
    const auto lost = app.linesContaining("Plovtern lost the connection to the X server (" + server->displayName());
    EXPECT_EQ(lost.size(), 1u) << app.log();
    EXPECT_FALSE(app.linesContaining("Plovtern quit").empty()) << app.log();

    std::vector<Rect> saved;
    for (const auto& [petId, frame] : savedFrames(folders)) saved.push_back(frame);
    std::vector<Rect> expected{movedTo, otherFrame};
    const auto byPlace = [](const Rect& a, const Rect& b) {
        return std::pair(a.minX(), a.minY()) < std::pair(b.minX(), b.minY());
    };
    std::sort(saved.begin(), saved.end(), byPlace);
    std::sort(expected.begin(), expected.end(), byPlace);
    EXPECT_EQ(saved, expected) << app.log();
}

INSTANTIATE_TEST_SUITE_P(Losses, PlovternMacLosingItsXServer,
                         ::testing::Values(Loss{"ItsConnectionKilled", false}, Loss{"TheServerEnding", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plovtern::lostconnection
