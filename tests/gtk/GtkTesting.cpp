/*
 * Drives GTK from outside, as a user and a window manager would, and looks at what reaches the
 * screen. The probe has its own X connection: its input methods first sync GTK's connection, then
 * send XTest events and sync their own. GTK only reacts to that input once a test runs the pump
 * functions, which iterate GLib's default main context by hand. Pixels and screenshots come from
 * the shared Xvfb session, with a read through the X server as the fallback for single pixels. The
 * remaining helpers build images, find spots in a panel worth comparing with the screen, and read
 * menus as text.
 */
#include "GtkTesting.hpp"

#include "XvfbSession.hpp"

#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gtk/gtk.h>
#include <png.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkPanel.hpp"
#include "platform/gtk/X11Properties.hpp"
#include "support/Patience.hpp"

namespace plovtern::testing {

// Each round syncs, runs every ready source, then tests the condition, and only then the clock. So
// the condition is tested at least once even with zero seconds, and one that came true in the last
// round still counts after the deadline. The deadline is not looked at while sources keep being
// ready.
bool pumpUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + patientDuration(seconds);
    while (true) {
        // The round trip brings events the server has already produced into GDK's connection, so
        // that the iterations below can dispatch them.
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
        // Stays false in a round that dispatched nothing; only such a round sleeps, for 2 ms, so a
        // busy queue is worked off without delay.
        bool worked = false;
        while (g_main_context_iteration(nullptr, FALSE)) worked = true;
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The X server is a peer: give it a moment before looking again.
        if (!worked) g_usleep(2000);
    }
}

// The condition holds at its first test, which makes this exactly one round: a sync and a drain,
// with no sleep.
void pumpPending() {
    pumpUntil([] { return true; }, 0);
}

// The result is taken before the last pump, so it tells whether the grab ended in time; the
// pending events are handled either way.
bool pumpUntilPointerReleased(const XProbe& probe) {
    const bool free = pumpUntil([&] { return probe.pointerFree(); });
    pumpPending();  // the crossings the grab's end sent
    return free;
}

// Channels are compared one by one and the limit is inclusive: with a tolerance of 10, (20, 40,
// 160) is near (30, 30, 150) but not near (31, 40, 160).
bool Rgb::near(const Rgb& o, int tolerance) const {
    return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
}

namespace {

// Input must find the X server up to date with what GTK has sent (input shapes, moves).
void flushOurConnection() {
    // X keeps no order between two connections, so a mere flush would not do: the sync returns
    // only when the server has processed GTK's requests.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
}

}  // namespace

// A null name takes the display from the DISPLAY variable. The other methods use the connection
// unchecked, hence the throw here.
XProbe::XProbe() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display for the probe");
}

XProbe::~XProbe() {
    for (const ::Window window : windows_) XDestroyWindow(display_, window);
    XCloseDisplay(display_);
}

::Window XProbe::addPlainWindow(int x, int y, int width, int height, Rgb colour) {
    // Packs the channels as 0xRRGGBB: (20, 40, 160) becomes 0x1428a0.
    const unsigned long pixel = (unsigned long)(colour.r) << 16 | (unsigned long)(colour.g) << 8 | colour.b;
    XSetWindowAttributes attributes{};
    attributes.background_pixel = pixel;
    // Keeps a window manager from intercepting the mapping, so the window stays where the caller
    // put it.
    attributes.override_redirect = True;
    // ButtonPressMask feeds takePress; StructureNotifyMask is needed for the MapNotify awaited
    // below.
    attributes.event_mask = ButtonPressMask | StructureNotifyMask;
    const ::Window window =
        XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
    XMapWindow(display_, window);
    // False keeps the queued events; True would discard the MapNotify and the wait below would
    // block for good.
    XSync(display_, False);
    XEvent event;
    XWindowEvent(display_, window, StructureNotifyMask, &event);  // MapNotify (after ConfigureNotify, if any)
    while (event.type != MapNotify) XWindowEvent(display_, window, StructureNotifyMask, &event);
    // The destructor destroys what is listed here; the caller must not destroy the window itself.
    windows_.push_back(window);
    return window;
}

// Empties the queue of presses for this window, so the answer covers the time since the previous
// call. Calling it once before a click clears older presses. It works for windows from
// addPlainWindow, whose presses this connection has selected.
bool XProbe::takePress(::Window window) {
    XSync(display_, False);
    XEvent event;
    bool pressed = false;
    while (XCheckTypedWindowEvent(display_, window, ButtonPress, &event)) pressed = true;
    return pressed;
}

// Takes root pixels, counted from the top left with y downwards; the -1 means the screen the
// pointer is on.
void XProbe::movePointer(int rootX, int rootY) {
    flushOurConnection();
    XTestFakeMotionEvent(display_, -1, rootX, rootY, CurrentTime);
    XSync(display_, False);
}

// The button stays down until releaseButton is called with the same number.
void XProbe::pressButton(unsigned button) {
    flushOurConnection();
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XSync(display_, False);
}

void XProbe::releaseButton(unsigned button) {
    flushOurConnection();
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XSync(display_, False);
}

// Presses in the given order and releases in reverse, so a modifier listed first is held around
// the rest: Control, Q gives Control down, Q down, Q up, Control up. Shift is not added; list it
// where it is needed.
void XProbe::pressKeys(const std::vector<KeySym>& keys) {
    flushOurConnection();
    for (const KeySym key : keys) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, CurrentTime);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key)
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *key), False, CurrentTime);
    XSync(display_, False);
}

void XProbe::typeKey(const std::string& key) {
    flushOurConnection();
    // For a single Latin-1 character the keysym equals the character code, as 0x61 for "a";
    // anything longer is looked up as an X keysym name, such as "Return".
    const KeySym symbol = key.size() == 1 ? KeySym(static_cast<unsigned char>(key[0])) : XStringToKeysym(key.c_str());
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    if (symbol == NoSymbol || code == 0) throw std::runtime_error("no key for " + key);
    // A character on its key's second level needs the shift key held.
    const bool shifted = XkbKeycodeToKeysym(display_, code, 0, 0) != symbol;
    const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
    // On a US layout "!" sits on the key whose first level is "1": the two differ, so shift goes
    // down before the key and up after it.
    if (shifted) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
    XSync(display_, False);
}

// Finds out by trying: any status but success counts as not free.
bool XProbe::pointerFree() const {
    // The server refuses our grab while another client holds one.
    const int status = XGrabPointer(display_, DefaultRootWindow(display_), False, 0, GrabModeAsync, GrabModeAsync, None,
                                    None, CurrentTime);
    // The trial grab has to end at once, or it would itself keep the pointer from the application;
    // the sync makes sure it is gone on return.
    if (status == GrabSuccess) XUngrabPointer(display_, CurrentTime);
    XSync(display_, False);
    return status == GrabSuccess;
}

Rgb XProbe::pixelAt(int rootX, int rootY) const {
    // What the screen shows, from the server's framebuffer (see XvfbSession).
    if (const XvfbSession* session = XvfbSession::shared()) {
        // Without a pixel from the session, the read falls through to the X server below.
        if (const auto pixel = session->screenPixel(rootX, rootY))
            return {int(*pixel >> 16 & 0xff), int(*pixel >> 8 & 0xff), int(*pixel & 0xff)};
    }
    // The point must lie on the root window, since the server answers a rectangle outside it with
    // an error.
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), rootX, rootY, 1, 1, AllPlanes, ZPixmap);
    // Negative channels mark an unreadable pixel, as no real colour has them.
    if (!image) return {-1, -1, -1};
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {int(pixel >> 16), int(pixel >> 8 & 0xff), int(pixel & 0xff)};
}

// Without a shared session nothing is written, and the caller is not told.
void XProbe::saveScreenshot(const std::filesystem::path& path) const {
    const XvfbSession* session = XvfbSession::shared();
    if (!session) return;
    savePng(session->screen(), path);
}

// Compares the image, scaled to a square of `side` pixels with its top left at the root point,
// with the screen. The result runs from 0 to 1: 90 matches among 100 opaque pixels give 0.9. It is
// also 0 when there is no session, the file does not load or `side` is not positive.
double shareOfImageShown(const std::filesystem::path& imageFile, int side, int rootX, int rootY, int tolerance) {
    const XvfbSession* session = XvfbSession::shared();
    GdkPixbuf* image = gdk_pixbuf_new_from_file(imageFile.c_str(), nullptr);
    if (!session || !image || side <= 0) {
        if (image) g_object_unref(image);
        return 0;
    }
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, side, side, GDK_INTERP_BILINEAR);
    g_object_unref(image);
    // One snapshot serves all pixels, so the screen cannot change halfway through the comparison.
    const auto screen = session->screen();
    const int channels = gdk_pixbuf_get_n_channels(scaled);
    const int stride = gdk_pixbuf_get_rowstride(scaled);
    const guchar* pixels = gdk_pixbuf_get_pixels(scaled);
    int opaque = 0, shown = 0;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // Rows may be padded, so the step between them is the stride and not side * channels.
            const guchar* pixel = pixels + y * stride + x * channels;
            // A pixel that is not fully opaque mixes with whatever lies below it, so its screen
            // colour proves nothing.
            if (channels == 4 && pixel[3] < 255) continue;
            // Counted before the screen lookup: opaque pixels that fall off the screen lower the
            // share.
            ++opaque;
            const auto onScreen = screen.at(rootX + x, rootY + y);
            if (!onScreen) continue;
            const Rgb seen{int(*onScreen >> 16 & 0xff), int(*onScreen >> 8 & 0xff), int(*onScreen & 0xff)};
            if (seen.near({pixel[0], pixel[1], pixel[2]}, tolerance)) ++shown;
        }
    }
    g_object_unref(scaled);
    // An image without opaque pixels gives 0 instead of a division by zero.
    return opaque ? double(shown) / opaque : 0;
}

// Overwrites the file at the path; an empty screen or a file that cannot be opened ends it
// silently.
void savePng(const XvfbSession::Screen& screen, const std::filesystem::path& path) {
    if (screen.pixels.empty()) return;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here with a non-zero value, which skips the writing
    // and goes on to the clean-up that both ways share.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, screen.width, screen.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        std::vector<png_byte> row(static_cast<std::size_t>(screen.width) * 3);
        for (int y = 0; y < screen.height; ++y) {
            for (int x = 0; x < screen.width; ++x) {
                const std::uint32_t pixel = screen.pixels[static_cast<std::size_t>(y) * screen.width + x];
                // The narrowing to a byte drops the higher channels: 0x1428a0 is written as 20,
                // 40, 160.
                row[x * 3] = png_byte(pixel >> 16);
                row[x * 3 + 1] = png_byte(pixel >> 8);
                row[x * 3 + 2] = png_byte(pixel);
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

std::optional<std::vector<int>> XProbe::rootGeometry(::Window window) const {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
    int x = 0, y = 0;
    ::Window child;
    // A window's own x and y are relative to its parent, which may be a window manager's frame, so
    // its origin is translated to the root instead.
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return std::vector<int>{x, y, attributes.width, attributes.height};
}

// Rectangles are relative to the window. An empty input shape means that clicks pass through it.
std::vector<XRectangle> XProbe::shapeRectangles(::Window window, bool input) const {
    int count = 0, ordering = 0;
    XRectangle* rectangles =
        XShapeGetRectangles(display_, window, input ? ShapeInput : ShapeBounding, &count, &ordering);
    // A null answer makes an empty range, hence an empty result.
    std::vector<XRectangle> result(rectangles, rectangles + (rectangles ? count : 0));
    if (rectangles) XFree(rectangles);
    return result;
}

// Right and bottom edges are exclusive: x 10 with width 5 covers 10 to 14.
bool coversPixel(const std::vector<XRectangle>& rectangles, int x, int y) {
    for (const XRectangle& r : rectangles)
        if (x >= r.x && x < r.x + int(r.width) && y >= r.y && y < r.y + int(r.height)) return true;
    return false;
}

// An absent property and an empty one both give an empty list.
std::vector<std::string> XProbe::atomList(::Window window, const char* property) const {
    std::vector<std::string> names;
    const auto atoms = gtk::readLongs(display_, window, XInternAtom(display_, property, False));
    if (!atoms) return names;
    for (const unsigned long atom : *atoms) {
        char* name = XGetAtomName(display_, atom);
        names.emplace_back(name);
        // Xlib allocated the name; the vector already holds its own copy.
        XFree(name);
    }
    return names;
}

// Exactly one value is expected: a property holding a list counts as no value.
std::optional<std::uint32_t> XProbe::cardinal(::Window window, const char* property) const {
    const auto values = gtk::readLongs(display_, window, XInternAtom(display_, property, False));
    if (!values || values->size() != 1) return std::nullopt;
    return static_cast<std::uint32_t>(values->front());
}

// Sends the message a window manager sends for its close button. The window's program decides what
// to do with it; nothing is destroyed here.
void XProbe::requestClose(::Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers to the client that created the window, whatever
    // events it selected.
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
}

bool XProbe::offersClose(::Window window) const {
    // flags, functions, decorations, input mode, status; with "all" among the functions the others are the
    // ones taken away.
    constexpr unsigned long functionsHint = 1, allFunctions = 1, closeFunction = 1 << 5;
    const auto hints = gtk::readLongs(display_, window, XInternAtom(display_, "_MOTIF_WM_HINTS", False));
    // Without hints, or with hints that say nothing about functions, closing is not restricted.
    if (!hints || hints->size() < 2 || !((*hints)[0] & functionsHint)) return true;
    const unsigned long functions = (*hints)[1];
    // Functions 1 (all) offers closing and 33 (all, close taken away) does not; 32 (close alone)
    // does and 4 does not.
    return (functions & allFunctions) ? !(functions & closeFunction) : (functions & closeFunction) != 0;
}

// Looks among the root's direct children, so a window reparented into a frame is not found.
bool XProbe::isMappedTopLevel(::Window window) const {
    ::Window root = None, parent = None;
    ::Window* children = nullptr;
    unsigned int count = 0;
    bool found = false;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) found = found || children[i] == window;
        if (children) XFree(children);
    }
    // Asking for the attributes of a window that is already gone would raise an X error, so the
    // search comes first.
    if (!found) return false;
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state != IsUnmapped;
}

std::vector<PointerEventType> RecordingView::types() const {
    std::vector<PointerEventType> result;
    for (const PointerEvent& event : events) result.push_back(event.type);
    return result;
}

// Searches from the newest event backwards and returns a copy.
std::optional<PointerEvent> RecordingView::last(PointerEventType type) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->type == type) return *it;
    return std::nullopt;
}

// The callback gives the first byte of a pixel in its highest bits: 0x11223344 is stored as 11 22
// 33 44 whatever the machine's byte order.
std::shared_ptr<const BitmapImage> makeImage(std::uint32_t width, std::uint32_t height,
                                             const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& pixel) {
    auto image = std::make_shared<BitmapImage>();
    image->width = width;
    image->height = height;
    // Rows are packed without padding; widening before the multiplication keeps it out of 32-bit
    // arithmetic.
    image->bytesPerRow = std::size_t(width) * 4;
    image->pixels.resize(image->bytesPerRow * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t value = pixel(x, y);
            std::uint8_t* p = image->pixels.data() + y * image->bytesPerRow + x * 4;
            p[0] = std::uint8_t(value >> 24);
            p[1] = std::uint8_t(value >> 16);
            p[2] = std::uint8_t(value >> 8);
            p[3] = std::uint8_t(value);
        }
    return image;
}

// Looks for a pixel whose whole neighbourhood is alike, either opaque in nearly one colour or
// fully transparent, and returns its root position with its image colour. Such a spot still
// compares well with the screen when scaling or rounding shifts it a little.
std::optional<std::pair<std::pair<int, int>, Rgb>> findUniformPixel(const gtk::GtkPanel& panel,
                                                                    const gtk::GtkDisplayConnection& connection,
                                                                    bool opaque) {
    const PanelContent& content = panel.content();
    // The mapping below only scales and shifts, so it holds for an untransformed image alone.
    if (!content.image || !content.transform.isIdentity()) return std::nullopt;
    const BitmapImage& image = *content.image;
    const Rect frame = panel.frame();
    // Red, green, blue and alpha, whichever byte order the image holds.
    const auto at = [&](int x, int y) { return image.rgbaAt(std::uint32_t(x), std::uint32_t(y)); };
    // Three points expressed in image pixels, rounded up: 200 pixels across 100 points give 6.
    const int reach = int(std::ceil(3 * image.width / content.frame.size.width));
    // Starting and ending `reach` pixels inside the image keeps every neighbour within its bounds.
    for (int y = reach; y + reach < int(image.height); y += 2)
        for (int x = reach; x + reach < int(image.width); x += 2) {
            bool uniform = true;
            for (int dy = -reach; dy <= reach && uniform; ++dy)
                for (int dx = -reach; dx <= reach && uniform; ++dx) {
                    const auto p = at(x + dx, y + dy);
                    const auto centre = at(x, y);
                    // The three channel differences are summed: 5 + 4 + 3 = 12 still passes, 13
                    // does not.
                    uniform = opaque ? p[3] == 255 && std::abs(p[0] - centre[0]) + std::abs(p[1] - centre[1]) +
                                                              std::abs(p[2] - centre[2]) <=
                                                          12
                                     : p[3] == 0;
                }
            if (!uniform) continue;
            const double localX = content.frame.minX() + (x + 0.5) * content.frame.size.width / image.width;
            // Image rows count downwards but points upwards, hence the subtraction from the top;
            // the half aims at the pixel's centre. With 200 rows over a content frame from 0 to
            // 100, row 49 lands at 75.25.
            const double localY = content.frame.maxY() - (y + 0.5) * content.frame.size.height / image.height;
            // Panel coordinates become global by adding the panel's origin, and the connection
            // turns those into root pixels.
            const Point root = connection.rootPointFromScreen({frame.minX() + localX, frame.minY() + localY});
            return std::pair{std::pair{int(root.x), int(root.y)}, Rgb{at(x, y)[0], at(x, y)[1], at(x, y)[2]}};
        }
    return std::nullopt;
}

std::vector<GtkWidget*> menuRows(GtkWidget* menu) {
    std::vector<GtkWidget*> rows;
    GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* entry = list; entry; entry = entry->next) rows.push_back(GTK_WIDGET(entry->data));
    // Frees the list alone: the widgets still belong to the menu, and the returned pointers last
    // only as long as it keeps them.
    g_list_free(list);
    return rows;
}

// Labels line up with menuRows by index; a menu may read "Open", "-", "Size ▸".
std::vector<std::string> menuRowLabels(GtkWidget* menu) {
    std::vector<std::string> labels;
    for (GtkWidget* row : menuRows(menu)) {
        // A separator is a menu item too, so it has to be picked out before labels are read.
        if (GTK_IS_SEPARATOR_MENU_ITEM(row)) {
            labels.emplace_back("-");
            continue;
        }
        std::string label = gtk_menu_item_get_label(GTK_MENU_ITEM(row));
        if (gtk_menu_item_get_submenu(GTK_MENU_ITEM(row))) label += " ▸";
        labels.push_back(std::move(label));
    }
    return labels;
}

}  // namespace plovtern::testing
