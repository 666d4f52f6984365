#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/ImageDecoder.hpp"
#include "platform/desktop/Cursors.hpp"
#include "platform/desktop/Menu.hpp"
#include "platform/desktop/Screens.hpp"

namespace plovtern {

// Every rectangle and point is in screen points (origin lower left of the primary display, y up);
// panel-local coordinates have their origin at the panel's lower-left corner. Main thread only.

// The platform's window levels; a higher level stays in front of a lower one.
enum class WindowLevel : int { normal = 0, floating = 3, screenSaver = 1000 };

using CollectionBehavior = std::uint32_t;  // the platform's bits
namespace collectionBehavior {
inline constexpr CollectionBehavior canJoinAllSpaces = 1, moveToActiveSpace = 2, stationary = 16, ignoresCycle = 64,
                                    fullScreenPrimary = 128, fullScreenAuxiliary = 256;
}

enum class PointerEventType {
    leftMouseDown,
    leftMouseUp,
    leftMouseDragged,
    rightMouseDown,
    mouseMoved,
    mouseEntered,
    mouseExited
};

struct PointerEvent {
    PointerEventType type = PointerEventType::mouseMoved;
    Point locationInWindow;          // panel-local
    std::int64_t clickCount = 0;     // 1, 2, ... for presses and releases
    std::uint64_t windowNumber = 0;  // 0: not tied to a window
    double timestamp = 0;
};

// What a panel shows: one bitmap drawn into `frame` under `transform`, which is applied about the
// centre of `frame`. The bitmap is shared, never copied.
struct PanelContent {
    std::shared_ptr<const BitmapImage> image;  // none: nothing
    Rect frame;
    AffineTransform transform;
    double contentsScale = 1;
    // Pixels whose alpha is above this take the pointer where the backend shapes its input from the
    // image; elsewhere the content view's hitTest decides alone.
    std::uint8_t inputAlphaThreshold = 0;
    bool operator==(const PanelContent&) const = default;  // the image by identity
};

class PanelContentView {
public:
    virtual ~PanelContentView() = default;
    // Whether a press at this panel-local point belongs to the view; a press elsewhere is dropped.
    virtual bool hitTest(Point point) = 0;
    virtual void handlePointerEvent(const PointerEvent& event) = 0;
    // Attached to a panel, its size or its backing scale changed.
    virtual void contentLayoutChanged() = 0;
};

class PanelDelegate {
public:
    virtual ~PanelDelegate() = default;
    virtual void panelDidMove() = 0;
    virtual void panelDidResize() = 0;
    // Someone asked the window manager to close the panel (its close button, a key, another client), or another
    // client destroyed its window outright. The panel stays, as it was after the former and showing nothing after
    // the latter: what it means is the delegate's to decide.
    virtual void panelCloseRequested() {}
};

struct PanelConfiguration {
    Rect contentRect;
    std::string title;
    WindowLevel level = WindowLevel::normal;
    CollectionBehavior collectionBehavior = 0;
    bool canBecomeKey = true;
    bool canBecomeMain = true;
    bool hasShadow = true;
};

// A borderless, transparent window. Destroying it closes it, and nothing else does: it offers the window manager
// no close action, and a close request that comes all the same goes to the delegate. Frame changes notify the
// content view, then the delegate, synchronously (didMove when the origin changed, didResize when the size did).
class Panel {
public:
    virtual ~Panel() = default;
    virtual std::uint64_t windowNumber() const = 0;
    virtual Rect frame() const = 0;
    virtual void setFrame(const Rect& frame) = 0;
    virtual double alpha() const = 0;
    virtual void setAlpha(double alpha) = 0;
    virtual WindowLevel level() const = 0;
    virtual void setLevel(WindowLevel level) = 0;
    virtual CollectionBehavior collectionBehavior() const = 0;
    virtual void setCollectionBehavior(CollectionBehavior behavior) = 0;
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
    // Another client destroyed its window outright: it shows nothing from now on, whatever it is asked, and only a
    // new panel brings the content back to the screen.
    virtual bool isWindowGone() const { return false; }
    // Whether a person can see it: ordered front and, where the window server takes time to show a window, shown
    // by it with the content's image drawn since. On a desktop that shows what it is given at once, isVisible.
    virtual bool isDrawnOnScreen() const { return isVisible(); }
    virtual bool ignoresMouseEvents() const = 0;
    virtual void setIgnoresMouseEvents(bool ignores) = 0;
    // Panel-local; nullopt: the whole panel takes the pointer.
    virtual void setInputRegion(std::optional<std::vector<Rect>> region) = 0;
    virtual void setContent(const PanelContent& content) = 0;
    virtual void setCursorRects(std::vector<CursorRect> rects) = 0;
    // The panel follows the pointer until the primary button is released; the release goes to nobody.
    virtual void performWindowDrag(const PointerEvent& pressEvent) = 0;
    virtual void popUpContextMenu(std::shared_ptr<const Menu> menu, const PointerEvent& event) = 0;
    virtual void makeKey() = 0;  // ignored unless the panel can become key
    virtual bool isKey() const = 0;
    virtual std::optional<Screen> screen() const = 0;  // largest intersection; none when on no screen
    virtual double backingScaleFactor() const = 0;     // its screen's, else the primary's, else 1
    virtual void setContentView(std::weak_ptr<PanelContentView> view) = 0;
    virtual void setDelegate(std::weak_ptr<PanelDelegate> delegate) = 0;
};

}  // namespace plovtern
