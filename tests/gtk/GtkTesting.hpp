#pragma once

// Looking at and driving the private X server from a second connection of the test's own: plain X
// windows to click through to, XTest input, root-window screenshots and window properties.

#include <X11/Xlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "XvfbSession.hpp"
#include "platform/ImageDecoder.hpp"
#include "platform/desktop/Panel.hpp"

typedef struct _GtkWidget GtkWidget;

namespace plovtern::gtk {
class GtkDisplayConnection;
class GtkPanel;
}

namespace plovtern::testing {

// Iterates the GLib main context (GTK's events, the main executor's jobs) until `done` holds or
// `seconds` pass, as patientSeconds scales them.
bool pumpUntil(const std::function<bool()>& done, double seconds = 5);
// Runs what is queued after the X server has answered everything sent so far.
void pumpPending();
class XProbe;
// Runs GTK until no client holds the pointer (a window drag or a menu ends once GTK has seen the release).
bool pumpUntilPointerReleased(const XProbe& probe);

// A menu's rows, in order.
std::vector<GtkWidget*> menuRows(GtkWidget* menu);
// What a person sees in a menu: each row's label, "-" for a separator, and "▸" after a submenu's title.
std::vector<std::string> menuRowLabels(GtkWidget* menu);

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool near(const Rgb& other, int tolerance = 24) const;
};

// Whether a window-relative pixel lies in one of the rectangles.
bool coversPixel(const std::vector<XRectangle>& rectangles, int x, int y);

// The plain colours the panel tests paint with.
inline constexpr Rgb blue{0, 0, 255};
inline constexpr Rgb red{255, 0, 0};

// A root point showing an image pixel of the panel's current frame whose neighbourhood is all clear (`opaque`
// false) or all opaque and of one colour; its colour.
std::optional<std::pair<std::pair<int, int>, Rgb>> findUniformPixel(const gtk::GtkPanel& panel,
                                                                    const gtk::GtkDisplayConnection& connection,
                                                                    bool opaque);

class XProbe {
public:
    XProbe();  // on $DISPLAY
    ~XProbe();
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    Display* display() const { return display_; }

    // A plain mapped window at a top-left root rectangle, painted one colour, that records presses.
    ::Window addPlainWindow(int x, int y, int width, int height, Rgb colour);
    bool takePress(::Window window);  // whether a ButtonPress reached it since the last call

    void movePointer(int rootX, int rootY);
    void pressButton(unsigned button);
    void releaseButton(unsigned button);
    // One key pressed and released, as a keyboard sends it to the window with the input focus: a character
    // of the US layout (digits, letters, punctuation) or a key by its keysym name ("Tab", "BackSpace").
    void typeKey(const std::string& key);
    bool pointerFree() const;  // no client holds a pointer grab
    // Presses the keys in order and releases them in reverse, as a person types a shortcut ({XK_Control_L, XK_q}).
    void pressKeys(const std::vector<KeySym>& keys);

    // What the screen shows at a root point, and all of it as a PNG: the server's framebuffer.
    Rgb pixelAt(int rootX, int rootY) const;
    void saveScreenshot(const std::filesystem::path& path) const;

    // Top-left root rectangle of a window.
    std::optional<std::vector<int>> rootGeometry(::Window window) const;
    // The rectangles of a window's bounding shape (`input` false) or input shape, window-relative, as the X
    // server holds them (an unshaped window: its whole rectangle).
    std::vector<XRectangle> shapeRectangles(::Window window, bool input) const;
    std::vector<std::string> atomList(::Window window, const char* property) const;
    std::optional<std::uint32_t> cardinal(::Window window, const char* property) const;

    // Asks the window's client to close it as a window manager does for its close button or Alt+F4: the
    // WM_DELETE_WINDOW message of WM_PROTOCOLS.
    void requestClose(::Window window) const;
    // Whether the window's Motif hints leave the window manager a close action to offer (no hints: they do).
    bool offersClose(::Window window) const;
    // Whether a top-level window of that number exists and is mapped; asking never fails, gone or not.
    bool isMappedTopLevel(::Window window) const;

private:
    Display* display_ = nullptr;
    std::vector<::Window> windows_;
};

// Of the opaque pixels of the image file scaled to `side` x `side` (bilinear, as a tray icon is), the share that
// the screen shows with its top-left corner at the root point, each channel within `tolerance`.
double shareOfImageShown(const std::filesystem::path& imageFile, int side, int rootX, int rootY, int tolerance = 40);

// The screen as a PNG.
void savePng(const XvfbSession::Screen& screen, const std::filesystem::path& path);

// A content view that records what reaches it; hitTest answers from a function (default: yes).
class RecordingView final : public PanelContentView {
public:
    std::function<bool(Point)> accepts = [](Point) { return true; };
    std::vector<PointerEvent> events;
    int layoutChanges = 0;

    bool hitTest(Point point) override { return accepts(point); }
    void handlePointerEvent(const PointerEvent& event) override { events.push_back(event); }
    void contentLayoutChanged() override { ++layoutChanges; }
    std::vector<PointerEventType> types() const;
    std::optional<PointerEvent> last(PointerEventType type) const;
};

// An image of `width` x `height` pixels coloured by `pixel(column, rowFromTop)` (premultiplied RGBA).
std::shared_ptr<const BitmapImage> makeImage(std::uint32_t width, std::uint32_t height,
                                             const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& pixel);
inline constexpr std::uint32_t rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return std::uint32_t(r) << 24 | std::uint32_t(g) << 16 | std::uint32_t(b) << 8 | a;
}

}  // namespace plovtern::testing
