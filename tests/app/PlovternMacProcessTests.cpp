// The built PlovternMac as a user starts it: a child process over a temporary home, on the in-memory desktop
// and on a private X server, quit with the signals a terminal or a session manager sends.
#include <gtest/gtest.h>

// After gtest: Xlib defines None.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppProcess.hpp"
#include "AppTesting.hpp"
#include "GtkTesting.hpp"
#include "TrayHostSession.hpp"
#include "WindowManagerSession.hpp"
#include "XvfbSession.hpp"
#include "platform/Geometry.hpp"
#include "platform/SingleInstance.hpp"
#include "platform/UUID.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/async/ManualExecutor.hpp"
#include "platform/gtk/X11Properties.hpp"
#include "policy/DesktopResourceBundle.hpp"
#include "support/BuildTree.hpp"
#include "support/FakeCloudPetService.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/ProcessStats.hpp"
#include "support/TempDirectory.hpp"
#include "sync/DesktopLocalSyncStore.hpp"

namespace plovtern {
namespace {

using namespace testing;

// Generous: the sanitizer builds start several times slower; a healthy start takes well under a second.
constexpr double startSeconds = 30;
constexpr double quitSeconds = 30;

const std::vector<std::string> builtInPets{"pet_official_vomel", "pet_official_quarne"};
const std::string shownLine = "Plovtern pets shown: ";

std::string frameKey(const std::string& petId) { return "Plovtern.petWindow." + petId + ".frame"; }

std::map<std::string, std::string> headless() { return {{"PLOVTERN_DESKTOP_BACKEND", "headless"}}; }

// Every saved pet window frame, by pet.
std::map<std::string, std::string> savedFrames(const AppFolders& folders) {
    const UserDefaults defaults(folders.defaultsFile());
    std::map<std::string, std::string> frames;
    for (const auto& petId : builtInPets) {
        if (auto frame = defaults.string(frameKey(petId))) frames[petId] = *frame;
    }
    return frames;
}

std::optional<std::filesystem::path> memoryFile(const AppFolders& folders, const std::string& petId) {
    const auto cache = folders.petCacheFolder(petId);
    if (!cache) return std::nullopt;
    return *cache / "runtime-memory.v1.json";
}

bool hasMemoryFiles(const AppFolders& folders) {
    return std::all_of(builtInPets.begin(), builtInPets.end(), [&](const std::string& petId) {
        const auto file = memoryFile(folders, petId);
        return file && std::filesystem::is_regular_file(*file);
    });
}

// The memory file as the store writes it: {"memory": {...}, "schemaVersion": 1}.
void expectMemoryFile(const AppFolders& folders, const std::string& petId) {
    const auto file = memoryFile(folders, petId);
    ASSERT_TRUE(file && std::filesystem::is_regular_file(*file)) << "no memory file for " << petId;
    std::ifstream stream(*file);
    const auto document = nlohmann::json::parse(stream, nullptr, false);
    ASSERT_TRUE(document.is_object()) << *file;
    EXPECT_EQ(document.value("schemaVersion", 0), 1) << document.dump();
    EXPECT_TRUE(document.contains("memory") && document["memory"].is_object()) << document.dump();
}

std::vector<std::string> failureLines(const AppProcess& app) {
    std::vector<std::string> found;
    for (const auto& line : app.lines()) {
        // These runs have no cloud service to reach: the sync worker, the start-up release check and the control
        // panel's read of the account's pets say so, and that is no fault of the run.
        if (line.starts_with("Plovtern sync checkpoint refresh failed: ") ||
            line.starts_with("Plovtern update check failed: ") ||
            line.starts_with("Plovtern control bridge request failed: cloudRequest ") ||
            line.starts_with("Plovtern outbox sync failed: ") ||
            line.starts_with("Plovtern generation task user SSE failed ")) {
            continue;
        }
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.find("failed") != std::string::npos) found.push_back(line);
    }
    return found;
}

// Sends `signal` and expects the process to end by itself, status 0, after logging its quit.
void signalAndExpectAQuit(AppProcess& app, int signal) {
    app.signal(signal);
    const auto status = app.waitForExit(quitSeconds);
    ASSERT_TRUE(status) << "still running after the signal; the log:\n" << app.log();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "; the log:\n" << app.log();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << app.log();
    EXPECT_FALSE(app.linesContaining("Plovtern quit").empty()) << app.log();
}

// Starts the application, waits until it shows its pets, then quits it with `signal` and checks that it
// went down cleanly: exit status 0, the quit logged, nothing failed. `beforeQuit` looks at the folders just
// before the signal.
void startShowAndQuit(const AppFolders& folders, const std::map<std::string, std::string>& variables, int signal,
                      const std::function<void()>& beforeQuit = {}) {
    AppProcess app(builtExecutable(buildDirectory()), folders, variables);
    const auto shown = app.waitForLine(shownLine, startSeconds);
    ASSERT_TRUE(shown) << "no pets shown; the log:\n" << app.log();
    for (const auto& petId : builtInPets) EXPECT_NE(shown->text.find(petId), std::string::npos) << shown->text;
    // A pet's memory file is written by its runtime's first durable change (its first decision), not by a quit
    // with nothing pending: wait for both, so that the quit below stops runtimes that have really run.
    const auto deadline = AppProcess::Clock::now() + std::chrono::seconds(int(startSeconds));
    while (!hasMemoryFiles(folders) && AppProcess::Clock::now() < deadline && app.keepReadingFor(0.02)) {
    }
    ASSERT_TRUE(hasMemoryFiles(folders)) << "the runtimes saved no memory; the log:\n" << app.log();
    if (beforeQuit) beforeQuit();
    signalAndExpectAQuit(app, signal);
    EXPECT_EQ(failureLines(app), std::vector<std::string>{}) << app.log();
}

struct QuitSignal {
    const char* name;
    int number;
};

void PrintTo(const QuitSignal& signal, std::ostream* out) { *out << signal.name; }

class PlovternMacQuit : public ::testing::TestWithParam<QuitSignal> {};

// A first start seeds both built-in pets into an empty data folder, shows them, and the signal saves each
// pet window's frame and each pet's runtime memory before the clean exit.
TEST_P(PlovternMacQuit, FirstStartShowsBothPetsAndTheSignalSavesThem) {
    TempDirectory home;
    const AppFolders folders{home.path()};
    // Nothing moved the windows, so only the quit can have saved their frames.
    startShowAndQuit(folders, headless(), GetParam().number, [&] {
        EXPECT_EQ(savedFrames(folders), (std::map<std::string, std::string>{})) << "frames saved before the quit";
    });
    if (HasFatalFailure()) return;

    const auto frames = savedFrames(folders);
    for (const auto& petId : builtInPets) {
        ASSERT_TRUE(frames.contains(petId)) << "no saved frame for " << petId;
        const Rect frame = rectFromString(frames.at(petId));
        EXPECT_GT(frame.size.width, 0) << frames.at(petId);
        EXPECT_GT(frame.size.height, 0) << frames.at(petId);
        expectMemoryFile(folders, petId);
    }
    EXPECT_NE(frames.at(builtInPets[0]), frames.at(builtInPets[1])) << "both pets saved on one spot";
}

INSTANTIATE_TEST_SUITE_P(Signals, PlovternMacQuit,
                         ::testing::Values(QuitSignal{"SIGTERM", SIGTERM}, QuitSignal{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// The outbox operations of the sync file in `scopeFolder`.
std::vector<DesktopOutboxOperationRecord> queuedOperations(const std::filesystem::path& scopeFolder) {
    std::ifstream file(scopeFolder / std::string(desktopLocalSyncFileName));
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return decodeDesktopLocalSyncState(bytes).outboxOperations;
}

// Starts the application, waits until it shows exactly `petId` and, once `done` holds (checked while the
// application runs, for up to `seconds`), quits it cleanly.
void showOnlyAndQuit(const AppFolders& folders, const std::map<std::string, std::string>& variables,
                     const std::string& petId, const std::function<bool()>& done = [] { return true; },
                     double seconds = 0) {
    AppProcess app(builtExecutable(buildDirectory()), folders, variables);
    const auto shown = app.waitForLine(shownLine, startSeconds);
    ASSERT_TRUE(shown) << "no pets shown; the log:\n" << app.log();
    EXPECT_TRUE(shown->text.starts_with(shownLine + petId + " ")) << shown->text;
    const auto deadline = AppProcess::Clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && AppProcess::Clock::now() < deadline && app.keepReadingFor(0.05)) {
    }
    EXPECT_TRUE(done()) << "the run never got there; the log:\n" << app.log();
    app.signal(SIGTERM);
    const auto status = app.waitForExit(quitSeconds);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app.log();
    EXPECT_EQ(app.log().find("dev-token-7f3a"), std::string::npos) << "the token reached the log";
    EXPECT_EQ(failureLines(app), std::vector<std::string>{}) << app.log();
}

// The device keeps its choices with no service at all and syncs them once the service can be reached. The first
// start has nothing listening at the service's address: it shows both built-in pets and writes them to the
// device state. Between starts the user keeps one pet, as the control panel records it: in the device state and
// as a change queued in the sync outbox. The second start, still offline, shows only that pet and keeps the
// change. The third, against the service and signed in with a development token, shows the same pet, sends the
// change with the token as its bearer, empties the outbox and confirms the sync checkpoint.
TEST(PlovternMacProcess, KeepsItsChoicesOfflineAndSyncsThemWhenTheServiceIsReachable) {
    TempDirectory home;
    const AppFolders folders{home.path()};
    auto variables = headless();
    variables["YARRIN_DESKTOP_API_MODE"] = "server-api-local";
    variables["YARRIN_DESKTOP_ACCESS_TOKEN"] = "dev-token-7f3a";
    {
        FakeCloudServer closed;  // a port that nothing listens on once it is gone
        variables["YARRIN_DESKTOP_API_BASE_URL"] = closed.baseURL();
    }
    startShowAndQuit(folders, variables, SIGTERM);
    if (HasFatalFailure()) return;

    const auto cache = folders.petCacheFolder(builtInPets[0]);
    ASSERT_TRUE(cache);
    const auto scopeFolder = cache->parent_path().parent_path();
    const auto kept = builtInPets[1];
    const auto stateFile = scopeFolder / "desktop-local-device-state.v1.json";
    auto state = nlohmann::json::parse(std::ifstream(stateFile));
    state["activePetIds"] = {kept};
    std::ofstream(stateFile) << state.dump(2);
    {
        async::ManualExecutor background;
        DesktopLocalSyncStore store(scopeFolder / std::string(desktopLocalSyncFileName), background);
        store.enqueueOutboxOperation(
            "set_active_pets", kept, *JSONValue::fromAny(nlohmann::json{{"activePetIds", {kept}}}),
            DesktopOutboxOperationScope{"desktop.activePetIds", kept, std::nullopt, std::vector<std::string>{"activePetIds"}},
            "replace_by_scope", std::nullopt);
    }

    showOnlyAndQuit(folders, variables, kept);
    if (HasFatalFailure()) return;
    auto operations = queuedOperations(scopeFolder);
    ASSERT_EQ(operations.size(), 1u) << "the offline run lost the queued change";
    EXPECT_EQ(operations[0].operationType, "set_active_pets");
    EXPECT_NE(operations[0].status, "synced");

    FakeCloudServer server;
    FakeCloudPetService service(server,
                                *DesktopResourceBundle::resourceURL(Bundle(builtBundle()), std::nullopt) / "OfficialPets",
                                home / "service", "dev-token-7f3a");
    variables["YARRIN_DESKTOP_API_BASE_URL"] = server.baseURL();
    const auto sent = [&] {
        const auto requests = server.requests();
        const auto mutation = std::find_if(requests.begin(), requests.end(), [](const FakeRequest& request) {
            return request.path == "/api/v1/desktop/sync/mutations";
        });
        const auto checkpoint = std::find_if(requests.begin(), requests.end(), [](const FakeRequest& request) {
            return request.method == "PUT" && request.path == "/api/v1/desktop/sync/checkpoint";
        });
        return mutation != requests.end() && checkpoint != requests.end() &&
               service.generationTaskEvents()->connectionCount() > 0;
    };
    // A failed send waits out its back-off (5 s at first) before the next try.
    showOnlyAndQuit(folders, variables, kept, sent, 30);
    if (HasFatalFailure()) return;

    const auto requests = server.requests();
    const auto mutation = std::find_if(requests.begin(), requests.end(), [](const FakeRequest& request) {
        return request.path == "/api/v1/desktop/sync/mutations";
    });
    ASSERT_NE(mutation, requests.end());
    EXPECT_EQ(mutation->header("Authorization"), "Bearer dev-token-7f3a");
    const auto batch = nlohmann::json::parse(mutation->body);
    ASSERT_EQ(batch.at("mutations").size(), 1u) << batch.dump();
    EXPECT_EQ(batch.at("mutations")[0].value("operationType", ""), "set_active_pets") << batch.dump();
    EXPECT_NE(mutation->body.find(kept), std::string::npos) << batch.dump();
    EXPECT_EQ(queuedOperations(scopeFolder), std::vector<DesktopOutboxOperationRecord>{}) << "the outbox kept the change";
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(stateFile)).at("activePetIds"), nlohmann::json{kept});
}

// The device's choices live in its state file: a first start writes both built-in pets there as active, and a
// start after the list was changed to one pet shows only that pet.
TEST(PlovternMacProcess, TheDeviceStateFileDecidesWhichPetsShowAtTheNextStart) {
    TempDirectory home;
    const AppFolders folders{home.path()};
    startShowAndQuit(folders, headless(), SIGTERM);
    if (HasFatalFailure()) return;
    const auto cache = folders.petCacheFolder(builtInPets[0]);
    ASSERT_TRUE(cache);
    const auto stateFile = cache->parent_path().parent_path() / "desktop-local-device-state.v1.json";
    ASSERT_TRUE(std::filesystem::exists(stateFile));
    auto state = nlohmann::json::parse(std::ifstream(stateFile));
    EXPECT_EQ(state.at("activePetIds"), nlohmann::json(builtInPets));

    state["activePetIds"] = {builtInPets[1]};
    std::ofstream(stateFile) << state.dump(2);
    AppProcess app(builtExecutable(buildDirectory()), folders, headless());
    const auto shown = app.waitForLine(shownLine, startSeconds);
    ASSERT_TRUE(shown) << "no pets shown; the log:\n" << app.log();
    EXPECT_EQ(shown->text.find(builtInPets[0]), std::string::npos) << shown->text;
    EXPECT_NE(shown->text.find(builtInPets[1]), std::string::npos) << shown->text;
    app.signal(SIGTERM);
    ASSERT_TRUE(app.waitForExit(quitSeconds)) << app.log();
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(stateFile)).at("activePetIds"), nlohmann::json{builtInPets[1]});
}

// A pet whose memory file is a pipe nobody writes to: reading it never returns. The pets still show, and a quit
// still ends the process soon after its clean-up bound, however long that read would hold its thread.
TEST(PlovternMacProcess, AReadThatNeverReturnsHoldsNeitherTheStartNorTheQuit) {
    TempDirectory home;
    const AppFolders folders{home.path()};
    startShowAndQuit(folders, headless(), SIGTERM);
    if (HasFatalFailure()) return;
    const auto file = memoryFile(folders, builtInPets[0]);
    ASSERT_TRUE(file);
    std::filesystem::remove(*file);
    ASSERT_EQ(mkfifo(file->c_str(), 0600), 0);

    AppProcess app(builtExecutable(buildDirectory()), folders, headless());
    const auto shown = app.waitForLine(shownLine, startSeconds);
    ASSERT_TRUE(shown) << "no pets shown; the log:\n" << app.log();
    for (const auto& petId : builtInPets) EXPECT_NE(shown->text.find(petId), std::string::npos) << shown->text;
    signalAndExpectAQuit(app, SIGTERM);
}

// A start that holds the data folder's lock knows no other copy writes there: what a copy killed at the wrong moment
// left (a save of a pet's frame geometry cut short a moment ago, an empty downloads folder) goes at once, not
// only once it is old.
TEST(PlovternMacProcess, AStartThatHoldsTheLockRemovesWhatADeadCopyLeftWhateverItsAge) {
    TempDirectory home;
    const AppFolders folders{home.path()};
    startShowAndQuit(folders, headless(), SIGTERM);
    if (HasFatalFailure()) return;
    const auto pet = folders.petCacheFolder(builtInPets[0]);
    ASSERT_TRUE(pet);
    const auto cacheRoot = pet->parent_path();
    std::optional<std::filesystem::path> geometry;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*pet)) {
        if (entry.path().filename() == "frame-geometry.v1.bin") geometry = entry.path();
    }
    ASSERT_TRUE(geometry) << "no installed action version";
    const auto temporary = geometry->string() + "." + UUID::random().uuidString() + ".tmp";
    std::ofstream(temporary) << "cut short";
    const auto downloads = cacheRoot / ".staging" / "downloads";
    std::filesystem::create_directories(downloads / builtInPets[0]);

    AppProcess app(builtExecutable(buildDirectory()), folders, headless());
    ASSERT_TRUE(app.waitForLine(shownLine, startSeconds)) << "no pets shown; the log:\n" << app.log();
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_FALSE(std::filesystem::exists(downloads));
    EXPECT_EQ(app.linesContaining("Plovtern local pet cache removed an unfinished save: " +
                                  std::filesystem::path(temporary).filename().string())
                  .size(),
              1u)
        << app.log();
    signalAndExpectAQuit(app, SIGTERM);
}

// A second start on the same folders finds the pets seeded and puts each window where it was saved: the
// frames are moved between the starts, so default placement cannot pass for restoring them.
TEST(PlovternMacProcess, WarmStartShowsThePetsAtTheirSavedFrames) {
    TempDirectory home;
    const AppFolders folders{home.path()};
    startShowAndQuit(folders, headless(), SIGTERM);
    if (HasFatalFailure()) return;
    ASSERT_EQ(savedFrames(folders).size(), builtInPets.size());
    const auto seededVersion = folders.petCacheFolder(builtInPets[0]).value() / ".bundled-official-pet.version";
    ASSERT_TRUE(std::filesystem::exists(seededVersion));
    const auto seededAt = std::filesystem::last_write_time(seededVersion);

    const std::map<std::string, std::string> moved{
        {builtInPets[0], "{{200, 300}, {164, 164}}"},
        {builtInPets[1], "{{640, 480}, {164, 164}}"},
    };
    {
        UserDefaults defaults(folders.defaultsFile());
        for (const auto& [petId, frame] : moved) defaults.set(frameKey(petId), frame);
    }

    startShowAndQuit(folders, headless(), SIGTERM);
    if (HasFatalFailure()) return;
    EXPECT_EQ(savedFrames(folders), moved);
    EXPECT_EQ(std::filesystem::last_write_time(seededVersion), seededAt) << "the warm start seeded the pets again";
    for (const auto& petId : builtInPets) expectMemoryFile(folders, petId);
}

struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row from the top

    // What the screen shows (the server's framebuffer).
    static Screenshot grab(Display*) {
        Screenshot shot;
        auto screen = XvfbSession::shared()->screen();
        shot.width = screen.width;
        shot.height = screen.height;
        shot.pixels = std::move(screen.pixels);
        return shot;
    }

    // Pixels of a top-left root rectangle, by their index in `pixels`, that pass `test`.
    int countPixels(const std::vector<int>& rect, const std::function<bool(std::size_t)>& test) const {
        int count = 0;
        for (int y = std::max(rect[1], 0); y < std::min(rect[1] + rect[3], height); ++y) {
            for (int x = std::max(rect[0], 0); x < std::min(rect[0] + rect[2], width); ++x) {
                if (test(static_cast<std::size_t>(y) * width + x)) ++count;
            }
        }
        return count;
    }

    // Pixels of a top-left root rectangle that differ from `background`.
    int differingPixels(const Screenshot& background, const std::vector<int>& rect) const {
        return countPixels(rect, [&](std::size_t index) { return pixels[index] != background.pixels[index]; });
    }
};

constexpr const char* controlPanelTitle = "Plovtern控制台";

// Holds every other client off the X server for a walk through the root's windows, so that none is destroyed
// between listing it and reading it (a closed control panel's window is).
class ProbeServerGrab {
public:
    explicit ProbeServerGrab(Display* display) : display_(display) { XGrabServer(display_); }
    ~ProbeServerGrab() {
        XUngrabServer(display_);
        XFlush(display_);
    }
    ProbeServerGrab(const ProbeServerGrab&) = delete;
    ProbeServerGrab& operator=(const ProbeServerGrab&) = delete;

private:
    Display* display_;
};

// The viewable top-level windows that process `pid` put on the screen, bottom to top: its pet windows, or only
// its control panel window. Call it under a grab.
std::vector<::Window> viewableTopLevelWindowsOf(const XProbe& probe, int pid, bool controlPanel) {
    Display* display = probe.display();
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    std::vector<::Window> found;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        if (gtk::windowProcessId(display, children[i]) != pid) continue;
        if ((gtk::windowTitle(display, children[i]) == controlPanelTitle) != controlPanel) continue;
        found.push_back(children[i]);
    }
    if (children) XFree(children);
    return found;
}

std::vector<::Window> topLevelWindowsOf(const XProbe& probe, int pid, bool controlPanel = false) {
    const ProbeServerGrab grab(probe.display());
    return viewableTopLevelWindowsOf(probe, pid, controlPanel);
}

// The same windows as top-left root rectangles, sorted.
std::vector<std::vector<int>> windowsOf(const XProbe& probe, int pid, bool controlPanel = false) {
    const ProbeServerGrab grab(probe.display());
    std::vector<std::vector<int>> found;
    for (const ::Window window : viewableTopLevelWindowsOf(probe, pid, controlPanel)) {
        if (auto geometry = probe.rootGeometry(window)) found.push_back(*geometry);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// On a real X server the application picks the gtk desktop and the pets are drawn on the screen: each pet
// window holds a good share of pixels that the bare screen does not have there. Its control panel opens beside
// them, and the page in it reads the pets over the bridge.
TEST(PlovternMacProcess, OnAnXServerBothPetsAreDrawnOnTheScreen) {
    PLOVTERN_REQUIRE_XVFB();
    TempDirectory home;
    const AppFolders folders{home.path()};
    XProbe probe;
    const auto bare = Screenshot::grab(probe.display());
    ASSERT_GT(bare.width, 0);

    auto variables = webEngineTestVariables();
    variables["DISPLAY"] = XvfbSession::shared()->displayName();
    variables["PLOVTERN_BRIDGE_DIAGNOSTICS"] = "1";
    AppProcess app(builtExecutable(buildDirectory()), folders, variables);
    ASSERT_TRUE(app.waitForLine(shownLine, startSeconds)) << "no pets shown; the log:\n" << app.log();
    EXPECT_FALSE(app.linesContaining("Plovtern desktop backend: gtk").empty()) << app.log();

    // Shown means the first frame is set; the X server has it once GTK has drawn and the compositor blended
    // it, which takes a few main loop turns of both.
    const double enough = 0.1;  // of a window's pixels
    std::vector<std::vector<int>> windows;
    Screenshot shot;
    std::vector<int> drawn;
    const bool allDrawn = [&] {
        for (int attempt = 0; attempt < 200; ++attempt) {
            windows = windowsOf(probe, app.pid());
            shot = Screenshot::grab(probe.display());
            drawn.clear();
            for (const auto& window : windows) drawn.push_back(shot.differingPixels(bare, window));
            bool done = windows.size() == builtInPets.size();
            for (std::size_t i = 0; i < windows.size(); ++i) {
                if (drawn[i] < enough * windows[i][2] * windows[i][3]) done = false;
            }
            if (done) return true;
            app.keepReadingFor(0.025);
        }
        return false;
    }();
    EXPECT_TRUE(app.waitForLine("Plovtern control bridge request succeeded: getPetLibrary", startSeconds))
        << "the control panel's page never read the pets; the log:\n" << app.log();
    const auto panels = windowsOf(probe, app.pid(), true);
    EXPECT_EQ(panels.size(), 1u) << "no control panel window";
    app.keepReadingFor(0.5);  // the page has drawn the pets
    // Where the pet windows stand now: a pet first shown at its default place steps onto the ground once its
    // first frame tells how far its feet lie above its window's bottom.
    const auto petWindowsBeforeQuit = windowsOf(probe, app.pid());
    // The panel opens on the screen and beside the pets, which stay above it: none covers any of it.
    for (const auto& panel : panels) {
        EXPECT_TRUE(panel[0] >= 0 && panel[1] >= 0 && panel[0] + panel[2] <= bare.width &&
                    panel[1] + panel[3] <= bare.height)
            << "the control panel at " << ::testing::PrintToString(panel) << " is not all on the screen";
        for (const auto& pet : petWindowsBeforeQuit) {
            const bool apart = pet[0] >= panel[0] + panel[2] || panel[0] >= pet[0] + pet[2] ||
                               pet[1] >= panel[1] + panel[3] || panel[1] >= pet[1] + pet[3];
            EXPECT_TRUE(apart) << "the pet at " << ::testing::PrintToString(pet) << " covers the control panel at "
                               << ::testing::PrintToString(panel);
        }
    }
    const auto saved = screenshotPath("app-xvfb.png");
    probe.saveScreenshot(saved);

    app.signal(SIGTERM);
    const auto status = app.waitForExit(quitSeconds);
    ASSERT_TRUE(status) << app.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "; the log:\n" << app.log();
    EXPECT_EQ(failureLines(app), std::vector<std::string>{}) << app.log();

    ASSERT_TRUE(allDrawn) << windows.size() << " pet windows on the screen, drawn pixels of each: "
                          << ::testing::PrintToString(drawn) << "; screenshot " << saved;
    // The windows drawn are the pet windows the application saved (top-left rectangles against the
    // lower-left origin of screen points): converted, the two sets agree.
    std::vector<std::vector<int>> framesOnScreen;
    for (const auto& [petId, text] : savedFrames(folders)) {
        const Rect frame = rectFromString(text);
        framesOnScreen.push_back({int(frame.origin.x), int(bare.height - frame.origin.y - frame.size.height),
                                  int(frame.size.width), int(frame.size.height)});
    }
    std::sort(framesOnScreen.begin(), framesOnScreen.end());
    EXPECT_EQ(framesOnScreen, petWindowsBeforeQuit);
}

// The figure of a "pets shown" line: "... (0.93 s after launch)".
double secondsAfterLaunchIn(const std::string& line) {
    const auto open = line.rfind('(');
    return open == std::string::npos ? 0 : std::strtod(line.c_str() + open + 1, nullptr);
}

// How long after process `first` the kernel started process `later`, from their start times in clock ticks; none
// when either is gone.
std::optional<double> startedAfter(int later, int first) {
    const auto startTicks = [](int pid) -> std::optional<unsigned long long> {
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The fields after the command name's closing parenthesis start at the state (3); the start time is 22nd.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        for (int index = 3; index <= 22; ++index) {
            if (!(fields >> field)) return std::nullopt;
        }
        return std::stoull(field);
    };
    const auto laterTicks = startTicks(later);
    const auto firstTicks = startTicks(first);
    if (!laterTicks || !firstTicks) return std::nullopt;
    return (double(*laterTicks) - double(*firstTicks)) / double(sysconf(_SC_CLK_TCK));
}

// A start puts the pets on the screen first: both pet windows are mapped by the X server, their first frame drawn,
// before the control panel's window is mapped and before its web engine's page process starts; "pets shown" is
// logged once the server shows them, not before. Without a compositing manager, so that what the server draws is
// what the screen shows at once.
TEST(PlovternMacProcess, OnAnXServerThePetsAreOnTheScreenBeforeTheControlPanel) {
    PLOVTERN_REQUIRE_XVFB();
    WithoutCompositor bare;
    TempDirectory home;
    XProbe probe;
    const auto empty = Screenshot::grab(probe.display());
    // Every window mapped from now on, in order: no window manager here, so they are the root's children.
    Display* display = XOpenDisplay(XvfbSession::shared()->displayName().c_str());
    ASSERT_NE(display, nullptr);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    std::vector<::Window> mapped;
    const auto takeMaps = [&] {
        XSync(display, False);
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify) mapped.push_back(event.xmap.window);
        }
    };

    auto variables = webEngineTestVariables();
    variables["DISPLAY"] = XvfbSession::shared()->displayName();
    AppProcess app(builtExecutable(buildDirectory()), AppFolders{home.path()}, variables);
    const auto shown = app.waitForLine(shownLine, startSeconds);
    // What the server and the screen show as the line arrives.
    takeMaps();
    const auto mappedWhenShown = mapped;
    const auto screenWhenShown = Screenshot::grab(probe.display());
    // A page process found now may have started after the line was written and before it was read: what counts is
    // when the kernel started it, against the line's own "s after launch".
    const auto pageProcessesWhenShown = childProcesses(app.pid(), "WebKitWebProcess");
    const auto petsWhenShown = windowsOf(probe, app.pid());
    ASSERT_TRUE(shown) << "no pets shown; the log:\n" << app.log();
    ASSERT_EQ(petsWhenShown.size(), builtInPets.size()) << "\"pets shown\" came before both pet windows were viewable";
    {
        XvfbSession::Screen picture{screenWhenShown.width, screenWhenShown.height, screenWhenShown.pixels};
        savePng(picture, screenshotPath("app-xvfb-pets-shown.png"));
    }
    for (const auto& where : petsWhenShown)
        EXPECT_GT(screenWhenShown.differingPixels(empty, where), where[2] * where[3] / 10)
            << "\"pets shown\" came before a pet's first frame was on the screen";

    std::vector<::Window> pets, panel;
    for (int attempt = 0; attempt < 400 && panel.empty(); ++attempt) {
        app.keepReadingFor(0.025);
        pets = topLevelWindowsOf(probe, app.pid());
        panel = topLevelWindowsOf(probe, app.pid(), true);
    }
    takeMaps();
    XCloseDisplay(display);
    app.signal(SIGTERM);
    app.waitForExit(quitSeconds);
    ASSERT_EQ(pets.size(), builtInPets.size()) << app.log();
    ASSERT_EQ(panel.size(), 1u) << "the control panel never showed; the log:\n" << app.log();

    const auto mapIndex = [&](::Window window) {
        return std::find(mapped.begin(), mapped.end(), window) - mapped.begin();
    };
    for (const ::Window pet : pets) {
        EXPECT_LT(mapIndex(pet), mapIndex(panel.front())) << "a pet window was mapped after the control panel's";
        EXPECT_NE(std::find(mappedWhenShown.begin(), mappedWhenShown.end(), pet), mappedWhenShown.end())
            << "\"pets shown\" came before the X server mapped a pet window";
    }
    EXPECT_EQ(std::find(mappedWhenShown.begin(), mappedWhenShown.end(), panel.front()), mappedWhenShown.end())
        << "the control panel's window was mapped before the pets were shown";
    const double shownAfterLaunch = secondsAfterLaunchIn(shown->text);
    for (const int page : pageProcessesWhenShown) {
        const auto startedAfterLaunch = startedAfter(page, app.pid());
        if (!startedAfterLaunch) continue;  // ended since
        // The kernel's start times are whole clock ticks and the logged figure has two decimals.
        EXPECT_GE(*startedAfterLaunch, shownAfterLaunch - 0.03)
            << "the control panel's page process started " << *startedAfterLaunch
            << " s after launch, before the pets were shown at " << shownAfterLaunch << " s";
    }
}

// Nothing of the application draws with GL and the control panel's page draws in software: with its page loaded, the
// application's own process maps no GL driver (Mesa, its LLVM); the page process, which sets up EGL for itself, is
// a process of its own and ends with the page.
TEST(PlovternMacProcess, OnAnXServerTheApplicationMapsNoGLDriver) {
    PLOVTERN_REQUIRE_XVFB();
    TempDirectory home;
    auto variables = webEngineTestVariables();
    variables["DISPLAY"] = XvfbSession::shared()->displayName();
    variables["PLOVTERN_BRIDGE_DIAGNOSTICS"] = "1";
    AppProcess app(builtExecutable(buildDirectory()), AppFolders{home.path()}, variables);
    ASSERT_TRUE(app.waitForLine("Plovtern control bridge request succeeded: getPetLibrary", startSeconds))
        << "the control panel's page never read the pets; the log:\n" << app.log();
    std::ifstream maps("/proc/" + std::to_string(app.pid()) + "/maps");
    std::vector<std::string> gl;
    for (std::string line; std::getline(maps, line);) {
        const auto path = line.substr(std::min(line.size(), line.find('/')));
        const auto name = std::filesystem::path(path).filename().string();
        if ((name.starts_with("libLLVM") || name.ends_with("_dri.so") || name.starts_with("libEGL_mesa") ||
             name.starts_with("libGLX_mesa") || name.starts_with("libgallium")) &&
            std::find(gl.begin(), gl.end(), name) == gl.end())
            gl.push_back(name);
    }
    app.signal(SIGTERM);
    app.waitForExit(quitSeconds);
    EXPECT_EQ(gl, std::vector<std::string>{}) << "GL drivers mapped into the application";
}

// Every file and folder below `root`, with when it was last written.
std::map<std::string, std::filesystem::file_time_type> writtenBelow(const std::filesystem::path& root) {
    std::map<std::string, std::filesystem::file_time_type> written;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
        written[entry.path().lexically_relative(root).string()] = entry.last_write_time(error);
    }
    return written;
}

// Where a start takes the lock of its data folder, as the application names it.
std::filesystem::path lockedDataFolder(const AppFolders& folders) { return folders.dataHome() / "Plovtern"; }

// The lines the application logged.
std::vector<std::string> saidBy(const AppProcess& app) {
    std::vector<std::string> said;
    for (const auto& line : app.lines()) {
        if (line.starts_with("Plovtern ")) said.push_back(line);
    }
    return said;
}

// The ways a later start may see another environment than the running copy while it would write the same files:
// a session without $XDG_RUNTIME_DIR (su, ssh -X, cron), another temporary folder, the data folder reached
// through a link or through a bind mount. `scratch` holds what a case makes.
struct OtherEnvironment {
    const char* name;
    std::function<std::pair<std::map<std::string, std::string>, AppLaunch>(const AppFolders&,
                                                                           const std::filesystem::path& scratch)>
        make;
};

// Whether this process may give a child a mount namespace of its own and bind mount in it.
bool bindMountsWork() {
    static const bool work = [] {
        TempDirectory scratch;
        std::filesystem::create_directories(scratch / "from");
        std::filesystem::create_directories(scratch / "to");
        const std::string command = "unshare -m sh -c 'mount --bind \"" + (scratch / "from").string() + "\" \"" +
                                    (scratch / "to").string() + "\"' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }();
    return work;
}

std::vector<OtherEnvironment> otherEnvironments() {
    std::vector<OtherEnvironment> all{
        {"without XDG_RUNTIME_DIR",
         [](const AppFolders&, const std::filesystem::path&) {
             return std::pair(headless(), AppLaunch{{"XDG_RUNTIME_DIR"}, {}, {}});
         }},
        {"without XDG_RUNTIME_DIR, with another TMPDIR",
         [](const AppFolders&, const std::filesystem::path& scratch) {
             std::filesystem::create_directories(scratch / "tmp");
             auto variables = headless();
             variables["TMPDIR"] = (scratch / "tmp").string();
             return std::pair(variables, AppLaunch{{"XDG_RUNTIME_DIR"}, {}, {}});
         }},
        {"another session's XDG_RUNTIME_DIR",
         [](const AppFolders&, const std::filesystem::path& scratch) {
             std::filesystem::create_directories(scratch / "run");
             std::filesystem::permissions(scratch / "run", std::filesystem::perms::owner_all);
             auto variables = headless();
             variables["XDG_RUNTIME_DIR"] = (scratch / "run").string();
             return std::pair(variables, AppLaunch{});
         }},
        {"the data folder through a link",
         [](const AppFolders& folders, const std::filesystem::path& scratch) {
             std::filesystem::create_directory_symlink(folders.dataHome(), scratch / "data-link");
             auto variables = headless();
             variables["XDG_DATA_HOME"] = (scratch / "data-link").string();
             return std::pair(variables, AppLaunch{});
         }},
    };
    if (bindMountsWork()) {
        all.push_back({"the data folder through a bind mount",
                       [](const AppFolders& folders, const std::filesystem::path& scratch) {
                           const auto bound = scratch / "bound";
                           std::filesystem::create_directories(bound);
                           auto variables = headless();
                           variables["XDG_DATA_HOME"] = bound.string();
                           return std::pair(variables, AppLaunch{{},
                                                                 {"unshare", "-m", "sh", "-c",
                                                                  "mount --bind \"$1\" \"$2\" && exec \"$3\"", "sh",
                                                                  folders.dataHome().string(), bound.string()},
                                                                 {}});
                       }});
    }
    return all;
}

// Starts the application in `environment` over `folders` while another copy holds the lock, and expects it to end
// by itself with status 0 after logging `line` alone.
void expectAStartThatEndsSaying(const AppFolders& folders, const OtherEnvironment& environment,
                                const std::string& line) {
    TempDirectory scratch;
    const auto [variables, launch] = environment.make(folders, scratch.path());
    AppProcess start(builtExecutable(buildDirectory()), folders, variables, launch);
    const auto status = start.waitForExit(quitSeconds);
    ASSERT_TRUE(status) << "still running; the log:\n" << start.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "; the log:\n"
                                                                 << start.log();
    const auto said = saidBy(start);
    ASSERT_EQ(said.size(), 1u) << start.log();
    EXPECT_TRUE(said[0].starts_with(line)) << said[0];
}

// A start that finds the lock of its data folder held reads and writes nothing of the home, whatever environment
// it sees: with another process holding that lock (here the test, so that nothing else writes meanwhile) over a
// home a real run filled, the start asks the holder once and ends, status 0, and every file and folder below the
// home is as it was. A holder that cannot be reached (it has no socket, or it is quitting) gets the same status
// and the same untouched home.
TEST(PlovternMacProcess, AStartThatFindsTheLockHeldWritesNothingInTheHome) {
    TempDirectory home;
    const AppFolders folders{home.path()};
    startShowAndQuit(folders, headless(), SIGTERM);
    if (HasFatalFailure()) return;
    TempDirectory runtime;
    std::atomic<int> heard{0};
    auto environments = otherEnvironments();
    environments.insert(environments.begin(),
                        {"the same environment", [](const AppFolders&, const std::filesystem::path&) {
                             return std::pair(headless(), AppLaunch{});
                         }});

    struct Holder {
        const char* name;
        bool listening;
        bool quitting;
        const char* line;
    };
    for (const Holder& holder :
         {Holder{"answering", true, false, "Plovtern is already running: its control panel is brought forward"},
          Holder{"without a socket", false, false, "Plovtern is already running but could not be reached"},
          Holder{"quitting", true, true, "Plovtern is already running but could not be reached"}}) {
        SCOPED_TRACE(holder.name);
        auto claim = SingleInstance::claim(lockedDataFolder(folders));
        ASSERT_TRUE(claim.held) << claim.problem;
        (void)claim.held->listen(holder.listening ? std::optional(runtime.path()) : std::nullopt);
        claim.held->serve([&heard] { ++heard; });
        if (holder.quitting) claim.held->stopServing();
        const int heardBefore = heard.load();
        // A quitting holder keeps each start waiting for its answer a while: one start shows it.
        for (std::size_t i = 0; i < (holder.quitting ? 1 : environments.size()); ++i) {
            SCOPED_TRACE(environments[i].name);
            const auto before = writtenBelow(home.path());
            ASSERT_GT(before.size(), 10u);
            expectAStartThatEndsSaying(folders, environments[i], holder.line);
            EXPECT_EQ(writtenBelow(home.path()), before) << "the start changed the home";
        }
        EXPECT_EQ(heard.load() - heardBefore, holder.listening && !holder.quitting ? int(environments.size()) : 0);
    }
}

// A second start while a real copy runs, in an environment unlike the running copy's but on the same data folder,
// runs no second copy: it asks the running one to show its control panel and ends with status 0, having logged
// only that.
TEST(PlovternMacProcess, ASecondStartOnTheSameDataFolderRunsNoSecondCopyWhateverItsEnvironment) {
    TempDirectory home;
    const AppFolders folders{home.path()};
    TempDirectory temporary;
    auto variables = headless();
    variables["TMPDIR"] = temporary.path().string();
    AppProcess first(builtExecutable(buildDirectory()), folders, variables);
    ASSERT_TRUE(first.waitForLine(shownLine, startSeconds)) << "no pets shown; the log:\n" << first.log();
    for (const auto& environment : otherEnvironments()) {
        SCOPED_TRACE(environment.name);
        expectAStartThatEndsSaying(folders, environment,
                                   "Plovtern is already running: its control panel is brought forward");
        ASSERT_TRUE(first.keepReadingFor(0.01));
    }
    signalAndExpectAQuit(first, SIGTERM);
    EXPECT_EQ(first.linesContaining(shownLine).size(), 1u) << first.log();
}

// A copy that finds no private folder for its socket (the session's and the temporary one others may write, the
// one in the user's cache a link) still runs, says that later starts cannot reach it, and keeps them out all the
// same: a second start ends at once with status 0.
TEST(PlovternMacProcess, ACopyWithoutASocketStillKeepsASecondOneOut) {
    TempDirectory home;
    TempDirectory scratch;
    const AppFolders folders{home.path()};
    const auto shared = scratch / "shared";
    std::filesystem::create_directory(shared);
    std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const auto elsewhere = scratch / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::permissions(elsewhere, std::filesystem::perms::owner_all);
    std::filesystem::create_directory_symlink(elsewhere, shared / ("plovtern-runtime-" + std::to_string(getuid())));
    std::filesystem::create_directories(folders.home / "cache");
    std::filesystem::create_directory_symlink(elsewhere, folders.home / "cache" / "plovtern-runtime");
    auto variables = headless();
    variables["XDG_RUNTIME_DIR"] = shared.string();
    variables["TMPDIR"] = shared.string();

    AppProcess first(builtExecutable(buildDirectory()), folders, variables);
    ASSERT_TRUE(first.waitForLine(shownLine, startSeconds)) << "no pets shown; the log:\n" << first.log();
    EXPECT_EQ(first
                  .linesContaining("Plovtern single instance check: no private runtime folder; a later start "
                                   "cannot reach this copy")
                  .size(),
              1u)
        << first.log();
    const OtherEnvironment same{"the same environment", [&](const AppFolders&, const std::filesystem::path&) {
                                    return std::pair(variables, AppLaunch{});
                                }};
    expectAStartThatEndsSaying(folders, same, "Plovtern is already running but could not be reached");
    signalAndExpectAQuit(first, SIGTERM);
}

// A start that cannot tell whether another copy runs does not run unchecked, which could make it a second copy on
// the same files: with a lock it cannot open or a data folder it cannot make, it says why in one line, ends with
// status 1 and has written nothing in the home.
TEST(PlovternMacProcess, AStartThatCannotCheckForARunningCopyEndsWithoutWritingInTheHome) {
    struct Case {
        const char* name;
        std::function<void(const AppFolders&)> prepare;
    };
    const std::vector<Case> cases{
        {"a lock that cannot be opened",
         [](const AppFolders& folders) {
             // A folder in its place cannot be opened as a file, not even by root.
             std::filesystem::create_directories(lockedDataFolder(folders) / SingleInstance::lockFileName);
         }},
        {"a data folder that cannot be made",
         [](const AppFolders& folders) { std::ofstream(folders.dataHome()) << "a file where the folder goes"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory home;
        const AppFolders folders{home.path()};
        c.prepare(folders);
        const auto before = writtenBelow(home.path());
        AppProcess start(builtExecutable(buildDirectory()), folders, headless(),
                         AppLaunch{{"XDG_RUNTIME_DIR"}, {}, {}});
        const auto status = start.waitForExit(quitSeconds);
        ASSERT_TRUE(status) << "still running; the log:\n" << start.log();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status << "; the log:\n"
                                                                      << start.log();
        EXPECT_EQ(writtenBelow(home.path()), before) << "the start changed the home";
        const auto said = saidBy(start);
        ASSERT_EQ(said.size(), 1u) << start.log();
        EXPECT_TRUE(said[0].starts_with("Plovtern single instance check could not be made (")) << said[0];
    }
}

// Relative paths in the XDG variables are no paths: neither the application nor the web engine it loads reads or
// writes below the folder it was started in. Its data go where they go without those variables.
TEST(PlovternMacProcess, RelativeXDGPathsAreIgnoredByEverythingInTheProcess) {
    PLOVTERN_REQUIRE_XVFB();
    TempDirectory home;
    TempDirectory working;
    const AppFolders folders{home.path()};
    XProbe probe;
    auto variables = webEngineTestVariables();
    variables["DISPLAY"] = XvfbSession::shared()->displayName();
    variables["XDG_DATA_HOME"] = "data";
    variables["XDG_CONFIG_HOME"] = "./config";
    variables["XDG_CACHE_HOME"] = "cache";
    AppProcess app(builtExecutable(buildDirectory()), folders, variables, AppLaunch{{}, {}, working.path()});
    ASSERT_TRUE(app.waitForLine(shownLine, startSeconds)) << "no pets shown; the log:\n" << app.log();
    // The control panel's web engine makes its folders as it starts.
    const auto deadline = AppProcess::Clock::now() + std::chrono::seconds(int(startSeconds));
    while (topLevelWindowsOf(probe, app.pid(), true).size() != 1 && AppProcess::Clock::now() < deadline &&
           app.keepReadingFor(0.025)) {
    }
    ASSERT_EQ(topLevelWindowsOf(probe, app.pid(), true).size(), 1u) << "no control panel; the log:\n" << app.log();
    signalAndExpectAQuit(app, SIGTERM);
    std::vector<std::string> madeThere;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(working.path())) {
        madeThere.push_back(entry.path().lexically_relative(working.path()).string());
    }
    EXPECT_EQ(madeThere, std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_directory(home / ".local" / "share" / "Plovtern"));
    EXPECT_TRUE(std::filesystem::is_regular_file(home / ".config" / "Plovtern" / "app.plovtern.PlovternMac.json"));
}

// The viewable top-level windows of every process but `except` (the test's own windows name none).
std::size_t windowsOfOtherProcesses(const XProbe& probe, int except) {
    Display* display = probe.display();
    const ProbeServerGrab grab(display);
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    std::size_t found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        const auto pid = gtk::windowProcessId(display, children[i]);
        if (pid > 0 && pid != except && pid != getpid()) ++found;
    }
    if (children) XFree(children);
    return found;
}

// Whether `upper` lies above `lower` in the root's stacking order.
bool stacksAbove(const XProbe& probe, ::Window upper, ::Window lower) {
    Display* display = probe.display();
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
    const std::vector<::Window> order(children, children + count);
    if (children) XFree(children);
    const auto at = [&](::Window window) { return std::find(order.begin(), order.end(), window) - order.begin(); };
    return at(upper) > at(lower) && at(upper) < static_cast<std::ptrdiff_t>(order.size());
}

// A second start while the application runs (a launcher, autostart, a double click) ends at once with status 0,
// having written, shown and logged nothing but that it handed over; the running copy shows its control panel
// again: mapped once it was closed, raised once another window covered it. The pets stay one set.
TEST(PlovternMacProcess, ASecondStartBringsTheRunningCopysControlPanelForwardAndEnds) {
    PLOVTERN_REQUIRE_XVFB();
    TempDirectory home;
    const AppFolders folders{home.path()};
    XProbe probe;
    auto variables = webEngineTestVariables();
    variables["DISPLAY"] = XvfbSession::shared()->displayName();
    AppProcess first(builtExecutable(buildDirectory()), folders, variables);
    ASSERT_TRUE(first.waitForLine(shownLine, startSeconds)) << "no pets shown; the log:\n" << first.log();
    const auto runningUntil = [&](const std::function<bool()>& done) {
        const auto deadline = AppProcess::Clock::now() + std::chrono::seconds(int(startSeconds));
        while (!done()) {
            if (AppProcess::Clock::now() >= deadline || !first.keepReadingFor(0.025)) return false;
        }
        return true;
    };
    const auto panel = [&] { return topLevelWindowsOf(probe, first.pid(), true); };
    // Settled: both pets on the screen, the panel open, each runtime's first memory written.
    ASSERT_TRUE(runningUntil([&] {
        return windowsOf(probe, first.pid()).size() == builtInPets.size() && panel().size() == 1 &&
               hasMemoryFiles(folders);
    })) << "the first copy never settled; the log:\n" << first.log();
    const auto pets = windowsOf(probe, first.pid());

    // The second start: its status and its log. (What it writes is checked against a quiet holder below: the
    // running copy itself writes as its pets act and its panel comes back.)
    const auto startAgain = [&] {
        AppProcess second(builtExecutable(buildDirectory()), folders, variables);
        const auto status = second.waitForExit(quitSeconds);
        ASSERT_TRUE(status) << "the second start is still running; its log:\n" << second.log();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "; its log:\n"
                                                                      << second.log();
        const auto said = saidBy(second);
        ASSERT_EQ(said.size(), 1u) << second.log();
        EXPECT_TRUE(said[0].starts_with("Plovtern is already running: ")) << said[0];
    };

    probe.requestClose(panel().at(0));
    ASSERT_TRUE(runningUntil([&] { return panel().empty(); })) << "the control panel did not close";
    startAgain();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(runningUntil([&] { return panel().size() == 1; })) << "the control panel did not come back";

    // Covered by another window, it comes to the front.
    ASSERT_EQ(panel().size(), 1u);
    const ::Window shown = panel()[0];
    const auto at = probe.rootGeometry(shown).value();
    const ::Window cover = probe.addPlainWindow(at[0], at[1], at[2], at[3], blue);
    // The panel that just came back may still be finishing its own raise: the cover goes on top again until it
    // has stayed there for a while.
    int coveredChecks = 0;
    ASSERT_TRUE(runningUntil([&] {
        if (stacksAbove(probe, cover, shown)) return ++coveredChecks >= 20;
        coveredChecks = 0;
        XRaiseWindow(probe.display(), cover);
        XSync(probe.display(), False);
        return false;
    })) << "the panel keeps rising above another window";
    startAgain();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(runningUntil([&] { return stacksAbove(probe, shown, cover); })) << "the control panel stayed below";

    EXPECT_EQ(windowsOf(probe, first.pid()), pets) << "the pet windows changed";
    EXPECT_EQ(windowsOfOtherProcesses(probe, first.pid()), 0u) << "another process shows windows";
    signalAndExpectAQuit(first, SIGTERM);
}

// The tray icons that the windows of process `pid` (a tray) hold: the XEMBED clients below its top-level windows.
std::vector<::Window> trayIconsIn(const XProbe& probe, int pid) {
    Display* display = probe.display();
    const Atom embedInfo = XInternAtom(display, "_XEMBED_INFO", False);
    std::vector<::Window> icons;
    const std::function<void(::Window)> visit = [&](::Window window) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
        for (unsigned int i = 0; i < count; ++i) {
            if (gtk::readLongs(display, children[i], embedInfo)) icons.push_back(children[i]);
            visit(children[i]);
        }
        if (children) XFree(children);
    };
    const ProbeServerGrab grab(display);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return icons;
    for (unsigned int i = 0; i < count; ++i) {
        if (gtk::windowProcessId(display, children[i]) == pid) visit(children[i]);
    }
    if (children) XFree(children);
    return icons;
}

// With a tray on the desktop the application shows its own icon in it, the image its bundle carries. A click on
// the icon brings back the closed control panel, and Ctrl+Q, which the icon's menu shows beside quitting, quits
// from the control panel.
TEST(PlovternMacProcess, InATrayItsOwnIconBringsBackTheControlPanelAndCtrlQInThePanelQuits) {
    PLOVTERN_REQUIRE_XVFB();
    PLOVTERN_REQUIRE_TRAY_HOST(trayHost);
    TempDirectory home;
    const AppFolders folders{home.path()};
    XProbe probe;
    auto variables = webEngineTestVariables();
    variables["DISPLAY"] = XvfbSession::shared()->displayName();
    AppProcess app(builtExecutable(buildDirectory()), folders, variables);
    ASSERT_TRUE(app.waitForLine(shownLine, startSeconds)) << "no pets shown; the log:\n" << app.log();
    const auto runningUntil = [&](const std::function<bool()>& done) {
        const auto deadline = AppProcess::Clock::now() + std::chrono::seconds(int(startSeconds));
        while (!done()) {
            if (AppProcess::Clock::now() >= deadline || !app.keepReadingFor(0.025)) return false;
        }
        return true;
    };

    // The tray sizes the icon after embedding it: the image, scaled to the room it got, centred in it.
    const auto iconFile = builtBundle() / "Contents" / "Resources" / "plovtern.png";
    std::vector<int> room;
    double shown = 0;
    ASSERT_TRUE(runningUntil([&] {
        const auto icons = trayIconsIn(probe, trayHost.processId());
        if (icons.size() != 1) return false;
        room = probe.rootGeometry(icons[0]).value_or(std::vector<int>{0, 0, 0, 0});
        const int side = std::min(room[2], room[3]);
        shown = shareOfImageShown(iconFile, side, room[0] + (room[2] - side) / 2, room[1] + (room[3] - side) / 2, 60);
        return shown >= 0.9;
    })) << "of the application icon's pixels the tray shows " << shown << "; the log:\n" << app.log();

    const auto panel = [&] { return topLevelWindowsOf(probe, app.pid(), true); };
    ASSERT_TRUE(runningUntil([&] { return panel().size() == 1; })) << "no control panel";
    probe.requestClose(panel()[0]);
    ASSERT_TRUE(runningUntil([&] { return panel().empty(); })) << "the control panel did not close";
    probe.movePointer(room[0] + room[2] / 2, room[1] + room[3] / 2);
    probe.pressButton(1);
    probe.releaseButton(1);
    ASSERT_TRUE(runningUntil([&] { return panel().size() == 1; })) << "a click on the icon did not bring it back";

    XSetInputFocus(probe.display(), panel()[0], RevertToPointerRoot, CurrentTime);
    probe.pressKeys({XK_Control_L, XK_q});
    const auto status = app.waitForExit(quitSeconds);
    ASSERT_TRUE(status) << "Ctrl+Q in the control panel did not quit; the log:\n" << app.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "; the log:\n" << app.log();
    EXPECT_FALSE(app.linesContaining("Plovtern quit").empty()) << app.log();
    EXPECT_EQ(app.linesContaining("Plovtern main menu: "),
              std::vector<std::string>{"Plovtern main menu: tray status icon"});
}

// The viewable windows of process `pid` titled `title` at any depth below the root (a window manager reparents
// them into frames of its own), each with the top-left root rectangle of the top-level window holding it: its
// frame, title bar and borders included.
std::vector<std::vector<int>> framedWindowsOf(const XProbe& probe, int pid, const std::string& title) {
    Display* display = probe.display();
    std::vector<std::vector<int>> frames;
    const ProbeServerGrab grab(display);
    const std::function<void(::Window, ::Window)> visit = [&](::Window window, ::Window topLevel) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
        for (unsigned int i = 0; i < count; ++i) {
            const ::Window holder = topLevel ? topLevel : children[i];
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
                gtk::windowProcessId(display, children[i]) == pid && gtk::windowTitle(display, children[i]) == title) {
                if (auto frame = probe.rootGeometry(holder)) frames.push_back(*frame);
                continue;
            }
            visit(children[i], holder);
        }
        if (children) XFree(children);
    };
    visit(DefaultRootWindow(display), None);
    std::sort(frames.begin(), frames.end());
    return frames;
}

// Under a window manager, with a bar along the bottom that leaves a work area no taller than the page (it reserves
// 140 of the screen's 900 pixels), the control panel opens wholly on the work area, the title bar the manager adds
// above it included, and beside the pets.
TEST(PlovternMacProcess, UnderAWindowManagerTheControlPanelOpensWhollyOnTheWorkAreaBesideThePets) {
    PLOVTERN_REQUIRE_XVFB();
    WindowManagerSession manager;
    if (!manager.running()) GTEST_SKIP() << "no window manager: " << manager.whyNot();
    // A desktop's bar along the bottom: a tray that reserves its room.
    TrayHostSession bar(140);
    if (!bar.running()) GTEST_SKIP() << "no bar for this test: " << bar.whyNot();
    XProbe probe;
    Display* display = probe.display();
    const auto atom = [&](const char* name) { return XInternAtom(display, name, False); };
    const auto workAreaHeight = [&] {
        const auto area = gtk::readLongs(display, DefaultRootWindow(display), atom("_NET_WORKAREA"));
        return area && area->size() >= 4 ? long((*area)[3]) : -1;
    };
    for (int i = 0; i < 500 && workAreaHeight() != 760; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(workAreaHeight(), 760) << "the window manager did not reserve the bar's room";

    TempDirectory home;
    const AppFolders folders{home.path()};
    auto variables = webEngineTestVariables();
    variables["DISPLAY"] = XvfbSession::shared()->displayName();
    AppProcess app(builtExecutable(buildDirectory()), folders, variables);
    ASSERT_TRUE(app.waitForLine(shownLine, startSeconds)) << "no pets shown; the log:\n" << app.log();
    std::vector<std::vector<int>> panels, pets;
    const auto deadline = AppProcess::Clock::now() + std::chrono::seconds(int(startSeconds));
    bool settled = false;
    while (!settled && AppProcess::Clock::now() < deadline && app.keepReadingFor(0.025)) {
        panels = framedWindowsOf(probe, app.pid(), controlPanelTitle);
        pets = framedWindowsOf(probe, app.pid(), "Plovtern 桌宠");
        settled = panels.size() == 1 && pets.size() == builtInPets.size() && panels[0][1] >= 0 &&
                  panels[0][1] + panels[0][3] <= 760 && panels[0][0] >= 0 && panels[0][0] + panels[0][2] <= 1440;
    }
    EXPECT_TRUE(settled) << "the control panel's frame at " << ::testing::PrintToString(panels)
                         << " is not wholly on the work area (1440 x 760); the log:\n"
                         << app.log();
    for (const auto& pet : pets) {
        ASSERT_FALSE(panels.empty());
        const auto& panel = panels[0];
        const bool apart = pet[0] >= panel[0] + panel[2] || panel[0] >= pet[0] + pet[2] ||
                           pet[1] >= panel[1] + panel[3] || panel[1] >= pet[1] + pet[3];
        EXPECT_TRUE(apart) << "the pet at " << ::testing::PrintToString(pet) << " covers the control panel at "
                           << ::testing::PrintToString(panel);
    }
    signalAndExpectAQuit(app, SIGTERM);
}

// Whether the X server runs a compositing manager while the application starts.
class PlovternMacOnADesktop : public ::testing::TestWithParam<bool> {};

std::string compositingName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "WithACompositingManager" : "WithoutACompositingManager";
}

// What a person sees of the pets over another application's window: with a compositing manager their clear
// pixels blend, without one the windows are cut to their pixels. Either way the window below shows around each
// pet, and no pet sits in a black square. A compositing manager started while the pets are up takes over.
TEST_P(PlovternMacOnADesktop, ThePetsShowTheWindowBelowThroughTheirClearPixels) {
    PLOVTERN_REQUIRE_XVFB();
    const bool compositing = GetParam();
    std::optional<WithoutCompositor> bare;
    if (!compositing) bare.emplace();
    TempDirectory home;
    const AppFolders folders{home.path()};
    XProbe probe;
    // Another application's window under the screen's bottom right corner, where the pets come up.
    const Rgb blue{0, 0, 255};
    probe.addPlainWindow(840, 560, 600, 340, blue);

    auto variables = webEngineTestVariables();
    variables["DISPLAY"] = XvfbSession::shared()->displayName();
    AppProcess app(builtExecutable(buildDirectory()), folders, variables);
    ASSERT_TRUE(app.waitForLine(shownLine, startSeconds)) << "no pets shown; the log:\n" << app.log();
    EXPECT_EQ(app.linesContaining("Plovtern compositing manager: running").size(), compositing ? 1u : 0u) << app.log();
    EXPECT_EQ(app.linesContaining("Plovtern compositing manager: none").size(), compositing ? 0u : 1u) << app.log();

    const auto isBlack = [](std::uint32_t pixel) { return pixel == 0; };
    // Each pet window: its clear top corners show the same as the screen just beside the window (the control
    // panel, the window below or the desktop), a good share of it is the pet, and none of it is black.
    struct Look {
        std::vector<std::vector<int>> windows;
        std::vector<std::vector<int>> counts;  // corners like their outside (of 2), drawn pixels, black pixels
        bool right() const {
            if (windows.size() != builtInPets.size()) return false;
            for (std::size_t i = 0; i < windows.size(); ++i) {
                const double area = double(windows[i][2]) * windows[i][3];
                if (counts[i][0] != 2 || counts[i][1] < 0.1 * area || counts[i][2] > 0.01 * area) return false;
            }
            return true;
        }
    };
    const auto look = [&] {
        Look seen;
        seen.windows = windowsOf(probe, app.pid());
        const auto shot = Screenshot::grab(probe.display());
        const auto at = [&](int x, int y) { return shot.pixels[static_cast<std::size_t>(y) * shot.width + x]; };
        for (const auto& window : seen.windows) {
            const int x = window[0], y = window[1], width = window[2];
            const int corners = int(at(x + 2, y + 2) == at(x - 3, y + 2)) + int(at(x + width - 3, y + 2) == at(x + width + 2, y + 2));
            const int blacks = shot.countPixels(window, [&](std::size_t i) { return isBlack(shot.pixels[i]); });
            const std::uint32_t beside = at(x - 3, y + 2);
            const int drawn = shot.countPixels(window, [&](std::size_t i) { return shot.pixels[i] != beside && shot.pixels[i] != 0x0000ff; });
            seen.counts.push_back({corners, drawn, blacks});
        }
        return seen;
    };
    const auto lookRight = [&](Look& seen) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            seen = look();
            if (seen.right()) return true;
            app.keepReadingFor(0.025);
        }
        return false;
    };
    Look seen;
    const bool right = lookRight(seen);
    const auto saved = screenshotPath("app-desktop-" + compositingName({compositing, 0}) + ".png");
    probe.saveScreenshot(saved);
    EXPECT_TRUE(right) << ::testing::PrintToString(seen.windows) << " corners, drawn, black pixels: "
                       << ::testing::PrintToString(seen.counts) << "; screenshot " << saved;

    if (!compositing) {
        bare.reset();
        EXPECT_TRUE(app.waitForLine("Plovtern compositing manager: started", startSeconds)) << app.log();
        EXPECT_TRUE(lookRight(seen)) << "after the compositing manager started: "
                                     << ::testing::PrintToString(seen.counts);
    }
    app.signal(SIGTERM);
    const auto status = app.waitForExit(quitSeconds);
    ASSERT_TRUE(status) << app.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app.log();
}

INSTANTIATE_TEST_SUITE_P(Compositing, PlovternMacOnADesktop, ::testing::Values(true, false), compositingName);

}  // namespace
}  // namespace plovtern
