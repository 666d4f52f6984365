/*
 * Reads window properties over an Xlib connection and turns them into C++ values, with an absent
 * or unsuitable property coming back as an empty optional, or as 0 for the process id. Requests
 * for property data go through one raw fetch, whose buffer frees itself. Two typed readers check
 * the item width and copy the data out, and the title, class and process id lookups build on them.
 * The process name comes from the proc file system instead and can be fed the process id found
 * here.
 */
#include "platform/gtk/X11Properties.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <fstream>

namespace plovtern::gtk {

namespace {

// Owns the buffer Xlib allocates, so early returns in the readers free it too. Pass it by
// reference: a copy would free the same buffer twice.
struct RawProperty {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned char* data = nullptr;
    ~RawProperty() {
        if (data) XFree(data);
    }
};

// Up to 1 MB of items (the length argument counts 32-bit units); a title or client list is far less.
bool readRaw(Display* display, ::Window window, Atom property, RawProperty& raw) {
    if (property == None) return false;
    unsigned long remaining = 0;
    const int status = XGetWindowProperty(display, window, property, 0, 1 << 18, False, AnyPropertyType, &raw.type,
                                          &raw.format, &raw.items, &remaining, &raw.data);
    // Success alone is not enough: a missing property also reports Success, with type None. A
    // property present with zero items passes, since Xlib still allocates a byte, so readers can
    // return an empty value.
    return status == Success && raw.type != None && raw.data;
}

std::string utf8FromLatin1(const std::string& text) {
    std::string result;
    for (const unsigned char c : text) {
        if (c < 0x80) {
            result += char(c);
        } else {
            // Two bytes suffice up to 0xFF: 0xE9 becomes 0xC3 0xA9.
            result += char(0xC0 | (c >> 6));
            result += char(0x80 | (c & 0x3F));
        }
    }
    return result;
}

}  // namespace

std::optional<std::vector<unsigned long>> readLongs(Display* display, ::Window window, Atom property) {
    RawProperty raw;
    if (!readRaw(display, window, property, raw) || raw.format != 32) return std::nullopt;
    // Xlib hands 32-bit items back as longs, whatever the width of long.
    const auto* items = reinterpret_cast<const unsigned long*>(raw.data);
    return std::vector<unsigned long>(items, items + raw.items);
}

std::optional<std::string> readBytes(Display* display, ::Window window, Atom property, Atom* typeOut) {
    RawProperty raw;
    if (!readRaw(display, window, property, raw) || raw.format != 8) return std::nullopt;
    if (typeOut) *typeOut = raw.type;
    return std::string(reinterpret_cast<const char*>(raw.data), raw.items);
}

std::optional<std::string> windowTitle(Display* display, ::Window window) {
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    // A present but empty title is returned as is, without falling back to WM_NAME.
    if (auto title = readBytes(display, window, XInternAtom(display, "_NET_WM_NAME", False))) return title;
    Atom type = None;
    auto name = readBytes(display, window, XA_WM_NAME, &type);
    if (!name) return std::nullopt;
    if (type == utf8) return name;
    if (type == XA_STRING) return utf8FromLatin1(*name);
    // COMPOUND_TEXT and the like: Xlib knows them.
    XTextProperty property{reinterpret_cast<unsigned char*>(name->data()), type, 8, name->size()};
    char** list = nullptr;
    int count = 0;
    std::optional<std::string> result;
    // A positive result counts characters that could not be converted; that text is still used,
    // and only negative results are errors.
    if (Xutf8TextPropertyToTextList(display, &property, &list, &count) >= Success && list) {
        if (count > 0 && list[0]) result = std::string(list[0]);
        XFreeStringList(list);
    }
    return result;
}

std::optional<std::string> windowClassName(Display* display, ::Window window) {
    const auto bytes = readBytes(display, window, XA_WM_CLASS);
    if (!bytes) return std::nullopt;
    const std::size_t end = bytes->find('\0');
    if (end == std::string::npos || end + 1 >= bytes->size()) return std::nullopt;
    std::string name = bytes->substr(end + 1);
    // Cuts at the second terminator if there is one: "Firefox\0" becomes "Firefox".
    name.erase(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
    if (name.empty()) return std::nullopt;
    return name;
}

std::int32_t windowProcessId(Display* display, ::Window window) {
    const auto pid = readLongs(display, window, XInternAtom(display, "_NET_WM_PID", False));
    if (!pid || pid->empty()) return 0;
    return static_cast<std::int32_t>(pid->front());
}

std::optional<std::string> processName(std::int32_t processId) {
    if (processId <= 0) return std::nullopt;
    std::ifstream file("/proc/" + std::to_string(processId) + "/comm");
    std::string name;
    if (!std::getline(file, name) || name.empty()) return std::nullopt;
    return name;
}

}  // namespace plovtern::gtk
