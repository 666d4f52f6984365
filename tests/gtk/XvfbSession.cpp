/*
 * Runs a virtual X server as a child process and reads what it shows from its framebuffer file.
 * startPrivate spawns Xvfb, blocks on a pipe until the server reports its display number, and
 * hands back an object that owns the process and the framebuffer folder. shared does this once,
 * points the environment at the new display and only then starts the compositing manager. A failed
 * start yields null and leaves its reason in one static string, which whyNot returns. screen and
 * screenPixel parse the same XWD layout, one for the whole picture and one for four bytes.
 */
#include "XvfbSession.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "support/Patience.hpp"

extern char** environ;

namespace plovtern::testing {

namespace {

// A later successful start does not clear this text, so it is meaningful only right after a start
// returned null.
std::string& failure() {
    static std::string text;
    return text;
}

// The first argument names the program, so the list must not be empty. The argv pointers borrow
// the strings in arguments, which have to stay alive until posix_spawnp returns.
int spawnProgram(const std::vector<std::string>& arguments, const posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The child gets the environment as it is at this moment, including whatever setenv changed
    // before.
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Starts the compositing manager and waits until it owns the composite manager selection of screen 0.
int startCompositor(const std::string& displayName) {
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    // The command names no display, so xcompmgr takes it from the inherited DISPLAY. The variable
    // must be set before this call.
    const int pid = spawnProgram({"xcompmgr", "-n"}, &quiet);
    posix_spawn_file_actions_destroy(&quiet);
    if (Display* display = XOpenDisplay(displayName.c_str())) {
        // False creates the atom if nobody has interned it yet, so the polling can begin before
        // the compositor has got that far.
        const Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
        const auto deadline = std::chrono::steady_clock::now() + patientDuration(2);
        // A failed spawn leaves pid at -1 and ends the wait at once.
        while (pid > 0 && XGetSelectionOwner(display, selection) == None && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        XCloseDisplay(display);
    }
    return pid;
}

// Big-endian 32-bit fields of an XWD file header.
std::uint32_t headerField(const std::array<unsigned char, 100>& header, int index) {
    // The index counts 32-bit fields, not bytes: field 4 is bytes 16 to 19, and 00 00 05 A0 there
    // gives 1440. The 100 bytes hold fields 0 to 24.
    const unsigned char* p = header.data() + index * 4;
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void stop(int pid) {
    // kill treats 0 and -1 as a process group or every reachable process, so an unset id must
    // never get that far.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    // Blocks until the child has exited and reaps it, so no zombie remains.
    waitpid(pid, &status, 0);
}

}  // namespace

int spawnQuietly(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int pid = spawnProgram(arguments, &quiet);
    posix_spawn_file_actions_destroy(&quiet);
    return pid;
}

std::unique_ptr<XvfbSession> XvfbSession::startPrivate() {
    int fds[2];
    if (pipe(fds) != 0) {
        failure() = "no pipe";
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The screen's memory is a file there, in the XWD format.
    char folderTemplate[] = "/tmp/plovtern-xvfb-XXXXXX";
    // On failure this is null; the server then runs without a framebuffer file and screen stays
    // empty.
    const char* folder = mkdtemp(folderTemplate);
    // Xvfb writes the display number it chose to the descriptor and a newline once it listens.
    std::vector<std::string> arguments{
        "Xvfb",      "-displayfd", std::to_string(fds[1]), "-screen", "0",          "1440x900x24",
        "-nolisten", "tcp",        "+extension",           "RANDR",   "+extension", "Composite"};
    if (folder) {
        arguments.push_back("-fbdir");
        arguments.push_back(folder);
    }
    const int server = spawnProgram(arguments, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end has to go, or the read loop below would never see end of file when
    // Xvfb exits without writing a number.
    close(fds[1]);
    if (server < 0) {
        close(fds[0]);
        failure() = "Xvfb is not installed";
        return nullptr;
    }
    // Collected byte by byte up to the newline: "99\n" becomes "99" and later the display name
    // ":99".
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
        stop(server);
        failure() = "Xvfb did not start";
        return nullptr;
    }
    // The constructor is private, which rules out make_unique. From here on the destructor takes
    // care of the server and the folder.
    std::unique_ptr<XvfbSession> created(new XvfbSession());
    created->serverPid_ = server;
    if (folder) created->framebufferFolder_ = folder;
    created->displayName_ = ":" + number;
    return created;
}

XvfbSession* XvfbSession::shared() {
    // The static is initialised once, so a failed start is remembered as null and not tried again.
    static std::unique_ptr<XvfbSession> session = []() -> std::unique_ptr<XvfbSession> {
        auto created = startPrivate();
        if (!created) return nullptr;
        // GDK reads these when it opens its display, so shared has to run before GTK is
        // initialised. A failed start leaves them untouched.
        setenv("DISPLAY", created->displayName_.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        setenv("GDK_SCALE", "1", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        created->compositorPid_ = startCompositor(created->displayName_);
        return created;
    }();
    return session.get();
}

void XvfbSession::stopServer() {
    stop(serverPid_);
    // Clearing the id keeps the destructor from signalling a number the system may have given to
    // another process.
    serverPid_ = -1;
}

const std::string& XvfbSession::whyNot() { return failure(); }

XvfbSession::~XvfbSession() {
    stop(compositorPid_);
    stop(serverPid_);
    std::error_code error;
    // Removed after the server has exited, because its framebuffer file lives there. The
    // error_code overload reports failure without throwing from a destructor.
    if (!framebufferFolder_.empty()) std::filesystem::remove_all(framebufferFolder_, error);
}

void XvfbSession::setCompositorRunning(bool running) {
    if (running == compositorRunning()) return;
    if (running) {
        compositorPid_ = startCompositor(displayName_);
        return;
    }
    // The process being gone does not mean that the server has already handled its disconnect,
    // hence the polling below.
    stop(compositorPid_);
    compositorPid_ = -1;
    // Gone once its selection has no owner.
    if (Display* display = XOpenDisplay(displayName_.c_str())) {
        const Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
        const auto deadline = std::chrono::steady_clock::now() + patientDuration(2);
        while (XGetSelectionOwner(display, selection) != None && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        XCloseDisplay(display);
    }
}

std::optional<std::uint32_t> XvfbSession::Screen::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
    // Rows follow each other without padding: at(3, 2) on a 1440 wide screen is index 2 * 1440 + 3
    // = 2883.
    return pixels[static_cast<std::size_t>(y) * width + x];
}

namespace {

// Where an XWD file keeps its pixels, for the one layout Xvfb writes at depth 24: 32 bits a pixel.
struct FramebufferLayout {
    std::uint32_t width = 0, height = 0, bytesPerLine = 0;
    bool leastSignificantFirst = true;
    std::streamoff pixelsAt = 0;

    static std::optional<FramebufferLayout> read(std::ifstream& file) {
        std::array<unsigned char, 100> header{};
        if (!file.read(reinterpret_cast<char*>(header.data()), header.size())) return std::nullopt;
        FramebufferLayout layout;
        layout.width = headerField(header, 4);
        layout.height = headerField(header, 5);
        layout.leastSignificantFirst = headerField(header, 7) == 0;
        layout.bytesPerLine = headerField(header, 12);
        // After the header, the window name and the colour map (12 bytes an entry).
        layout.pixelsAt = std::streamoff(headerField(header, 0)) + std::streamoff(headerField(header, 19)) * 12;
        // Rows shorter than width * 4 are refused, so that reading pixel x at row + x * 4 stays
        // inside its row.
        if (headerField(header, 11) != 32 || layout.width == 0 || layout.height == 0 ||
            layout.bytesPerLine < layout.width * 4)
            return std::nullopt;
        return layout;
    }
    std::uint32_t pixel(const unsigned char* p) const {
        // Both orders give 0xRRGGBB: bytes 33 22 11 00 with the least significant first and 00 11
        // 22 33 otherwise are both 0x112233. The fourth byte is ignored.
        const std::uint32_t value = leastSignificantFirst
                                        ? std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
                                        : std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16;
        return value & 0xffffff;
    }
};

}  // namespace

XvfbSession::Screen XvfbSession::screen() const {
    Screen shown;
    if (framebufferFolder_.empty()) return shown;
    std::ifstream file(framebufferFolder_ / "Xvfb_screen0", std::ios::binary);
    const auto layout = FramebufferLayout::read(file);
    if (!layout) return shown;
    std::vector<unsigned char> rows(static_cast<std::size_t>(layout->bytesPerLine) * layout->height);
    file.seekg(layout->pixelsAt);
    if (!file.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(rows.size()))) return shown;
    // The size is set only after all rows were read, so a failure returns 0 by 0 with no pixels,
    // never a size without its data.
    shown.width = static_cast<int>(layout->width);
    shown.height = static_cast<int>(layout->height);
    shown.pixels.reserve(rows.size() / 4);
    for (std::uint32_t y = 0; y < layout->height; ++y) {
        // Steps by bytesPerLine because a row may carry padding after its last pixel.
        const unsigned char* row = rows.data() + static_cast<std::size_t>(y) * layout->bytesPerLine;
        for (std::uint32_t x = 0; x < layout->width; ++x) shown.pixels.push_back(layout->pixel(row + x * 4));
    }
    return shown;
}

std::optional<std::uint32_t> XvfbSession::screenPixel(int x, int y) const {
    // Negative coordinates must be refused before the casts to unsigned below, where -1 would
    // become a huge number.
    if (framebufferFolder_.empty() || x < 0 || y < 0) return std::nullopt;
    std::ifstream file(framebufferFolder_ / "Xvfb_screen0", std::ios::binary);
    const auto layout = FramebufferLayout::read(file);
    if (!layout || std::uint32_t(x) >= layout->width || std::uint32_t(y) >= layout->height) return std::nullopt;
    std::array<unsigned char, 4> bytes{};
    // With 5760 bytes a line, pixel (3, 2) lies 2 * 5760 + 3 * 4 = 11532 bytes after pixelsAt.
    file.seekg(layout->pixelsAt + std::streamoff(y) * layout->bytesPerLine + std::streamoff(x) * 4);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) return std::nullopt;
    return layout->pixel(bytes.data());
}


std::map<std::string, std::string> webEngineTestVariables() {
    std::map<std::string, std::string> variables{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    if (geteuid() == 0) variables.emplace("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    return variables;
}

void useWebEngineTestVariables() {
    // Replaces values already set. Child processes inherit the environment when they start, so
    // call this before the first web view.
    for (const auto& [name, value] : webEngineTestVariables()) setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace plovtern::testing
