#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/Executor.hpp"
#include "platform/desktop/Desktop.hpp"
#include "platform/headless/HeadlessOpenPanel.hpp"
#include "platform/headless/HeadlessWebView.hpp"

namespace plovtern {

struct PointerTarget {
    enum class Kind { desktop, panel, foreignWindow };
    Kind kind = Kind::desktop;
    std::uint64_t windowNumber = 0;
    bool operator==(const PointerTarget&) const = default;
};

// Another application's window, placed by a test.
struct ForeignWindow {
    Rect bounds;
    std::int32_t ownerProcessId = 0;
    std::string ownerName;
    std::int64_t layer = 0;
    std::optional<std::string> title;
    bool fullscreen = false;
    double alpha = 1;
};

// What a person would see of one panel.
struct HeadlessPanelState {
    std::uint64_t windowNumber = 0;
    std::string title;
    Rect frame;
    WindowLevel level{};
    CollectionBehavior collectionBehavior = 0;
    double alpha = 1;
    bool visible = false;
    bool ignoresMouseEvents = false;
    std::optional<std::vector<Rect>> inputRegion;
    PanelContent content;
    std::size_t contentUpdates = 0;
    std::vector<CursorRect> cursorRects;
    std::size_t cursorRectUpdates = 0;
    bool isKey = false;
    bool hasShadow = false;
    bool closable = false;  // no panel offers a close action
};

// An in-memory desktop that tests drive: real screens, panels, stacking, pointer routing, cursors and a
// window list, no display. All state sits under one mutex (window-list queries come from pool threads);
// content views, delegates and observers are called without it held, so they may call back in.
//
// - Stacking: visible panels and foreign windows form one stack, higher level (or layer) in front, then the
//   most recently ordered front or added. Panels and foreign windows share window numbers, from 1.
//   makePanel returns an ordered-out panel.
// - The target of an event at p is the frontmost window of the stack that takes it: a visible panel whose
//   frame holds p, that does not ignore the mouse and whose input region (when set) holds p in panel-local
//   coordinates, or a foreign window holding p (which hides the panels behind it); else the desktop.
// - A press on a panel asks the content view's hitTest first: false drops the press (as a real window server
//   does with a press on a transparent pixel before the view turned click-through on); true delivers it and
//   the panel receives the dragged and up events until the release, wherever the pointer goes.
// - A move with no button sends mouseExited to the panel left, mouseEntered to the one reached, then
//   mouseMoved, whatever hitTest says; the panel's cursor rect under the pointer sets the cursor first.
// - A press within the double-click interval and distance of the previous press of the same button on the
//   same target counts up, else it is 1; a release carries its press's count.
// - performWindowDrag: the panel follows the pointer (origin at the call plus the pointer's travel from the
//   press) until the release, which nobody receives.
// - Nothing activates on a press; makeKey honours canBecomeKey; at most one panel is key.
// - No panel is closable: a close request (as a window manager sends one) leaves the panel as it is and tells
//   its delegate.
// - The window list is the visible panels (this process, layer = level) and the foreign windows, front to
//   back; queries are counted and answer nullopt while the list is unavailable.
// - Screens: the first added is the primary until removed (then the next in order); screensChanged
//   observers run synchronously; panels keep their frames when a screen goes.
// - Accessibility: trusted unless a test says otherwise; a prompt is counted and changes nothing. An
//   application reports full screen when one of its foreign windows is marked fullscreen; queries are counted.
// - Workspace: setting a frontmost application of another process than the one before (or after none) runs
//   the applicationActivated observers; a new active space number runs the activeSpaceChanged ones.
class HeadlessDesktop final : public WindowServer,
                              public Screens,
                              public Mouse,
                              public Cursors,
                              public WindowList,
                              public Workspace,
                              public Accessibility,
                              public ApplicationMenu,
                              public std::enable_shared_from_this<HeadlessDesktop> {
    struct Private {};

public:
    static std::shared_ptr<HeadlessDesktop> make(std::shared_ptr<const async::Clock> clock,
                                                 std::int32_t processId = 4242);
    HeadlessDesktop(Private, std::shared_ptr<const async::Clock> clock, std::int32_t processId);
    ~HeadlessDesktop() override;

    Desktop bundle();  // aliasing shared_ptrs to this object

    DisplayId addScreen(const Rect& frame, const Rect& visibleFrame, double backingScaleFactor = 2);
    void moveScreen(DisplayId id, const Rect& frame, const Rect& visibleFrame);
    void removeScreen(DisplayId id);

    // One input event each, at the clock's now(); screen points.
    void movePointer(Point location);
    void pressPrimary(Point location);
    void releasePrimary(Point location);
    void clickPrimary(Point location);    // press, release
    void clickSecondary(Point location);  // right mouse down, up
    PointerTarget lastPointerTarget() const;

    std::uint64_t addForeignWindow(ForeignWindow window);  // front of its layer
    void setForeignWindowBounds(std::uint64_t windowNumber, const Rect& bounds);
    void setForeignWindowFullscreen(std::uint64_t windowNumber, bool fullscreen);
    void removeForeignWindow(std::uint64_t windowNumber);
    void setFrontmostApplication(std::optional<RunningApplication> application);
    void setActiveSpace(int space);  // starts at 0
    int activeSpace() const;
    void setWindowListAvailable(bool available);
    std::size_t windowListQueryCount() const;
    void wake();
    std::vector<std::string> openedURLs() const;  // every openURL, in order
    void setProcessTrusted(bool trusted);
    std::size_t accessibilityPromptCount() const;
    std::size_t accessibilityFullScreenQueryCount() const;

    std::vector<HeadlessPanelState> panels() const;  // visible and hidden, front to back
    // The web views the application made, for a test to play their pages.
    const std::shared_ptr<HeadlessWebViews>& webViews() const { return webViews_; }
    // The open panel, for a test to script what the user picks.
    const std::shared_ptr<HeadlessOpenPanel>& openPanel() const { return openPanel_; }
    std::optional<HeadlessPanelState> panel(std::uint64_t windowNumber) const;
    // A close request for the panel, as a window manager sends one for its close button or a key.
    void requestClose(std::uint64_t windowNumber);
    std::size_t cursorStackDepth() const;
    // How often the pointer's location was asked for (on a real desktop, each is a round trip).
    std::size_t pointerQueries() const;
    std::shared_ptr<const Menu> lastContextMenu() const;
    // Every editing command sent, in order (nothing holds focus here, so none is taken).
    std::vector<EditCommand> sentEditCommands() const;

    // WindowServer
    std::unique_ptr<Panel> makePanel(const PanelConfiguration& configuration) override;
    bool isCompositing() const override;
    // The in-memory desktop blends; a test can make it a desktop that does not.
    void setCompositing(bool compositing);
    // Screens
    std::vector<Screen> screens() const override;
    std::optional<Screen> primaryScreen() const override;
    // Mouse
    Point location() const override;
    std::uint32_t pressedButtons() const override;
    double secondsSinceLastInput() const override;
    // Cursors
    void set(const Cursor& cursor) override;
    void push(const Cursor& cursor) override;
    void pop() override;
    Cursor current() const override;
    // WindowList
    std::optional<std::vector<WindowInfo>> onScreenWindows() const override;
    // Workspace
    ObserverId addObserver(WorkspaceEvent event, std::function<void()> callback) override;
    void removeObserver(ObserverId id) override;
    std::optional<RunningApplication> frontmostApplication() const override;
    std::int32_t currentProcessId() const override;
    bool openURL(const std::string& url) override;
    // Accessibility
    bool isProcessTrusted(bool prompt) override;
    std::optional<bool> applicationReportsFullScreen(std::int32_t processId) const override;
    // ApplicationMenu
    void setMainMenu(std::shared_ptr<const Menu> menu) override;
    std::shared_ptr<const Menu> mainMenu() const override;
    bool sendEditCommand(EditCommand command) override;

private:
    std::shared_ptr<HeadlessWebViews> webViews_ = std::make_shared<HeadlessWebViews>();
    std::shared_ptr<HeadlessOpenPanel> openPanel_ = std::make_shared<HeadlessOpenPanel>();
    class HeadlessPanel;
    friend class HeadlessPanel;

    struct Window {
        bool isPanel = false;
        std::uint64_t orderStamp = 0;  // larger: ordered front more recently
        HeadlessPanelState state;      // panels
        bool canBecomeKey = true;
        std::weak_ptr<PanelContentView> view;
        std::weak_ptr<PanelDelegate> delegate;
        ForeignWindow foreign;  // foreign windows
    };
    struct Press {
        PointerTarget target;
        PointerEventType type{};
        Point location;
        double time = 0;
        std::int64_t count = 0;
    };
    struct WindowDrag {
        std::uint64_t windowNumber = 0;
        Point originAtCall;
        Point pressLocation;  // screen points
    };
    struct Delivery {
        std::weak_ptr<PanelContentView> view;
        PointerEvent event;
    };

    // All private helpers below expect mutex_ held unless they say otherwise.
    std::int64_t stackKey(const Window& window) const;
    std::vector<std::uint64_t> stackOrder(bool visibleOnly) const;  // front to back
    PointerTarget targetAt(Point location) const;
    // Moves the pointer to `location` as input at this instant, with its new target; returns the instant.
    double notePointerLocked(Point location);
    Point localPoint(std::uint64_t windowNumber, Point location) const;
    std::optional<Screen> screenOf(const Rect& frame) const;
    double scaleOf(const Rect& frame) const;
    std::int64_t countPress(const PointerTarget& target, PointerEventType type, Point location, double now);
    Delivery makeDelivery(std::uint64_t windowNumber, PointerEventType type, Point location, std::int64_t count,
                          double now) const;
    // Without the lock: moves the dragged panel and notifies its view and delegate.
    void followWindowDrag(Point location);
    // Without the lock: runs the content views whose panels changed backing scale, then the observers.
    void screensChanged(const std::map<std::uint64_t, double>& scalesBefore);
    std::map<std::uint64_t, double> panelScales() const;
    void notifyObservers(WorkspaceEvent event);
    void primaryPress(Point location);

    // Called by the panels.
    void setPanelFrame(std::uint64_t windowNumber, const Rect& frame);
    void destroyPanel(std::uint64_t windowNumber);
    void performWindowDrag(std::uint64_t windowNumber, const PointerEvent& pressEvent);

    const std::shared_ptr<const async::Clock> clock_;
    const std::int32_t processId_;

    mutable std::mutex mutex_;
    std::vector<Screen> screens_;
    DisplayId nextDisplayId_ = 1;
    std::map<std::uint64_t, Window> windows_;
    std::uint64_t nextWindowNumber_ = 1;
    std::uint64_t nextOrderStamp_ = 1;
    std::optional<std::uint64_t> keyPanel_;

    Point pointer_;
    mutable std::size_t pointerQueries_ = 0;
    std::uint32_t buttons_ = 0;
    double lastInputTime_ = 0;
    PointerTarget lastTarget_;
    std::optional<std::uint64_t> hoverPanel_;
    std::optional<std::uint64_t> grabPanel_;
    std::int64_t grabClickCount_ = 0;
    std::optional<WindowDrag> windowDrag_;
    std::optional<Press> lastPress_;
    double doubleClickInterval_ = 0.5;
    double doubleClickDistance_ = 5;

    Cursor cursor_;
    std::vector<Cursor> cursorStack_;
    std::shared_ptr<const Menu> lastContextMenu_;
    std::shared_ptr<const Menu> mainMenu_;
    std::vector<EditCommand> sentEditCommands_;

    bool windowListAvailable_ = true;
    bool compositing_ = true;
    mutable std::size_t windowListQueries_ = 0;

    std::map<ObserverId, std::pair<WorkspaceEvent, std::shared_ptr<std::function<void()>>>> observers_;
    ObserverId nextObserverId_ = 1;
    std::optional<RunningApplication> frontmost_;
    int activeSpace_ = 0;
    std::vector<std::string> openedURLs_;

    bool processTrusted_ = true;
    std::size_t accessibilityPrompts_ = 0;
    mutable std::size_t accessibilityFullScreenQueries_ = 0;
};

}  // namespace plovtern
