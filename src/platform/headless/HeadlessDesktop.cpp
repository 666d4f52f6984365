/*
 * Simulates a desktop from plain containers, changed by input and set-up calls and read back
 * through the desktop interfaces. Panels are thin handles that look up their record in windows_ by
 * number, next to the records of foreign windows. A pointer event runs through notePointerLocked,
 * which finds the target with targetAt; makeDelivery then builds the event, and the view gets it
 * once the lock is released. A press leaves a grab or a window drag behind, which decides where
 * later moves and the release go. mutex_ is not recursive, so code that calls out, or calls
 * another locking method, first collects what it needs in a locked block and leaves that block.
 */
#include "platform/headless/HeadlessDesktop.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace plovtern {

namespace {

// Bits of buttons_: set on a press and cleared on the release, so a secondary click during a held
// primary press shows 3 in pressedButtons().
constexpr std::uint32_t primaryButton = 1;
constexpr std::uint32_t secondaryButton = 2;

// An empty rectangle counts as 0, so a screen that a frame does not overlap cannot win in
// screenOf.
double area(const Rect& r) { return r.isEmpty() ? 0 : r.size.width * r.size.height; }

}  // namespace

// Holds no state of its own: everything sits in the desktop's record for windowNumber_. The record
// lives from makePanel until this object's destructor, which is why the lookups here use at()
// without a check.
class HeadlessDesktop::HeadlessPanel final : public Panel {
    // Declared first: their return types are deduced where the accessors below use them.
    template <typename F>
    auto read(F f) const {
        // f runs with mutex_ held and must not call a desktop or panel method that locks. The
        // plain auto return type makes a copy before the lock goes, so no reference into the
        // record gets out.
        std::lock_guard lock(desktop_->mutex_);
        return f(std::as_const(desktop_->windows_.at(windowNumber_)));
    }
    template <typename F>
    void write(F f) {
        // Same rule as read: f may only touch the record. Changes that must notify someone do so
        // after write has returned.
        std::lock_guard lock(desktop_->mutex_);
        f(desktop_->windows_.at(windowNumber_));
    }

public:
    HeadlessPanel(std::shared_ptr<HeadlessDesktop> desktop, std::uint64_t windowNumber)
        : desktop_(std::move(desktop)), windowNumber_(windowNumber) {}
    // desktop_ is a member and so is still held while this body runs, even when this panel is the
    // desktop's last owner.
    ~HeadlessPanel() override { desktop_->destroyPanel(windowNumber_); }

    std::uint64_t windowNumber() const override { return windowNumber_; }
    Rect frame() const override { return read([](const Window& w) { return w.state.frame; }); }
    // Goes through the desktop instead of write because a frame change may call the view and the
    // delegate, which needs the lock released.
    void setFrame(const Rect& frame) override { desktop_->setPanelFrame(windowNumber_, frame); }
    double alpha() const override { return read([](const Window& w) { return w.state.alpha; }); }
    void setAlpha(double alpha) override { write([&](Window& w) { w.state.alpha = alpha; }); }
    WindowLevel level() const override { return read([](const Window& w) { return w.state.level; }); }
    void setLevel(WindowLevel level) override { write([&](Window& w) { w.state.level = level; }); }
    CollectionBehavior collectionBehavior() const override {
        return read([](const Window& w) { return w.state.collectionBehavior; });
    }
    void setCollectionBehavior(CollectionBehavior behavior) override {
        write([&](Window& w) { w.state.collectionBehavior = behavior; });
    }
    // A fresh stamp puts the panel in front of its own level only: a window of a higher level
    // stays ahead, however old its stamp.
    void orderFront() override {
        std::lock_guard lock(desktop_->mutex_);
        Window& w = desktop_->windows_.at(windowNumber_);
        w.state.visible = true;
        w.orderStamp = desktop_->nextOrderStamp_++;
    }
    // Key status is kept twice, in keyPanel_ and in the record's isKey, and both must be cleared
    // together. The order stamp stays, so panels() still lists the hidden panel at its old place.
    void orderOut() override {
        std::lock_guard lock(desktop_->mutex_);
        desktop_->windows_.at(windowNumber_).state.visible = false;
        if (desktop_->keyPanel_ == windowNumber_) desktop_->keyPanel_.reset();
        desktop_->windows_.at(windowNumber_).state.isKey = false;
    }
    bool isVisible() const override { return read([](const Window& w) { return w.state.visible; }); }
    bool ignoresMouseEvents() const override {
        return read([](const Window& w) { return w.state.ignoresMouseEvents; });
    }
    void setIgnoresMouseEvents(bool ignores) override {
        write([&](Window& w) { w.state.ignoresMouseEvents = ignores; });
    }
    // No region means the whole frame takes the pointer; a region with no rectangles means none of
    // it does.
    void setInputRegion(std::optional<std::vector<Rect>> region) override {
        write([&](Window& w) { w.state.inputRegion = std::move(region); });
    }
    // Counts each call, even one with equal content, so a test can notice needless updates.
    void setContent(const PanelContent& content) override {
        write([&](Window& w) {
            w.state.content = content;
            ++w.state.contentUpdates;
        });
    }
    // The cursor does not change here: movePointer reads the rectangles on the next move that
    // reaches the panel.
    void setCursorRects(std::vector<CursorRect> rects) override {
        write([&](Window& w) {
            w.state.cursorRects = std::move(rects);
            ++w.state.cursorRectUpdates;
        });
    }
    void performWindowDrag(const PointerEvent& pressEvent) override {
        desktop_->performWindowDrag(windowNumber_, pressEvent);
    }
    // Nothing is shown; the menu is kept for lastContextMenu() and the event is not used.
    void popUpContextMenu(std::shared_ptr<const Menu> menu, const PointerEvent&) override {
        std::lock_guard lock(desktop_->mutex_);
        desktop_->lastContextMenu_ = std::move(menu);
    }
    // A panel that cannot become key returns before the previous key panel is touched, so that one
    // keeps its status.
    void makeKey() override {
        std::lock_guard lock(desktop_->mutex_);
        Window& w = desktop_->windows_.at(windowNumber_);
        if (!w.canBecomeKey) return;
        if (desktop_->keyPanel_) {
            const auto previous = desktop_->windows_.find(*desktop_->keyPanel_);
            // The previous key panel may be this one. Its flag is then cleared here and set again
            // below, so clearing has to come first.
            if (previous != desktop_->windows_.end()) previous->second.state.isKey = false;
        }
        w.state.isKey = true;
        desktop_->keyPanel_ = windowNumber_;
    }
    bool isKey() const override { return read([](const Window& w) { return w.state.isKey; }); }
    // Gives nullopt when the frame overlaps no screen, while backingScaleFactor still answers
    // through the fallbacks in scaleOf.
    std::optional<Screen> screen() const override {
        std::lock_guard lock(desktop_->mutex_);
        return desktop_->screenOf(desktop_->windows_.at(windowNumber_).state.frame);
    }
    double backingScaleFactor() const override {
        std::lock_guard lock(desktop_->mutex_);
        return desktop_->scaleOf(desktop_->windows_.at(windowNumber_).state.frame);
    }
    void setContentView(std::weak_ptr<PanelContentView> view) override {
        // Copied, not moved, because the next line still needs view.
        write([&](Window& w) { w.view = view; });
        // Called after write has released the lock, so the view can ask the panel for its frame or
        // scale while it lays out.
        if (const auto attached = view.lock()) attached->contentLayoutChanged();
    }
    // Held weakly: the panel does not keep its delegate alive, and a delegate that is gone is
    // skipped when a notification is due.
    void setDelegate(std::weak_ptr<PanelDelegate> delegate) override {
        write([&](Window& w) { w.delegate = std::move(delegate); });
    }

private:
    // Shared ownership keeps the desktop alive as long as any panel exists, so panels may outlive
    // the caller's own pointer to it.
    const std::shared_ptr<HeadlessDesktop> desktop_;
    const std::uint64_t windowNumber_;
};

// std::make_shared needs a public constructor; the Private argument, a type that only the class
// can name, steers callers here. Shared ownership is required because bundle and makePanel call
// shared_from_this.
std::shared_ptr<HeadlessDesktop> HeadlessDesktop::make(std::shared_ptr<const async::Clock> clock,
                                                       std::int32_t processId) {
    return std::make_shared<HeadlessDesktop>(Private{}, std::move(clock), processId);
}

// Reads the time through clock_, as the parameter has been moved from; clock_ is declared before
// lastInputTime_ and so is ready. The clock must not be null. Idle time counts from construction
// until the first input.
HeadlessDesktop::HeadlessDesktop(Private, std::shared_ptr<const async::Clock> clock, std::int32_t processId)
    : clock_(std::move(clock)), processId_(processId), lastInputTime_(clock_->now()) {}

HeadlessDesktop::~HeadlessDesktop() = default;

// Each interface pointer shares ownership with self, so holding any one of them keeps the whole
// desktop alive. The web views and the open panel are separate objects with their own ownership.
Desktop HeadlessDesktop::bundle() {
    const std::shared_ptr<HeadlessDesktop> self = shared_from_this();
    return Desktop{std::shared_ptr<WindowServer>(self, static_cast<WindowServer*>(this)),
                   std::shared_ptr<Screens>(self, static_cast<Screens*>(this)),
                   std::shared_ptr<Mouse>(self, static_cast<Mouse*>(this)),
                   std::shared_ptr<Cursors>(self, static_cast<Cursors*>(this)),
                   std::shared_ptr<WindowList>(self, static_cast<WindowList*>(this)),
                   std::shared_ptr<Workspace>(self, static_cast<Workspace*>(this)),
                   std::shared_ptr<Accessibility>(self, static_cast<Accessibility*>(this)),
                   std::shared_ptr<ApplicationMenu>(self, static_cast<ApplicationMenu*>(this)),
                   webViews_,
                   openPanel_};
}

// ---- screens ----

DisplayId HeadlessDesktop::addScreen(const Rect& frame, const Rect& visibleFrame, double backingScaleFactor) {
    std::map<std::uint64_t, double> before;
    DisplayId id = 0;
    {
        std::lock_guard lock(mutex_);
        // Taken before the list changes, since screensChanged finds the affected panels by
        // comparing old and new scales. With no screens a panel has scale 1; adding a first screen
        // of scale 2 makes it 2, and its view is told.
        before = panelScales();
        id = nextDisplayId_++;
        screens_.push_back(Screen{id, frame, visibleFrame, backingScaleFactor});
    }
    screensChanged(before);
    return id;
}

// The screen keeps its id, scale and place in the list, so moving the primary leaves it the
// primary. An unknown id changes nothing and notifies nobody.
void HeadlessDesktop::moveScreen(DisplayId id, const Rect& frame, const Rect& visibleFrame) {
    std::map<std::uint64_t, double> before;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(screens_.begin(), screens_.end(), [&](const Screen& s) { return s.displayId == id; });
        if (it == screens_.end()) return;
        before = panelScales();
        it->frame = frame;
        it->visibleFrame = visibleFrame;
    }
    screensChanged(before);
}

void HeadlessDesktop::removeScreen(DisplayId id) {
    std::map<std::uint64_t, double> before;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(screens_.begin(), screens_.end(), [&](const Screen& s) { return s.displayId == id; });
        if (it == screens_.end()) return;
        before = panelScales();
        // Erasing keeps the order of the rest. A panel left on no screen then takes the scale of
        // the new first screen, which may differ from its old one.
        screens_.erase(it);
    }
    screensChanged(before);
}

std::vector<Screen> HeadlessDesktop::screens() const {
    std::lock_guard lock(mutex_);
    return screens_;
}

std::optional<Screen> HeadlessDesktop::primaryScreen() const {
    std::lock_guard lock(mutex_);
    if (screens_.empty()) return std::nullopt;
    return screens_.front();
}

// Picks the screen with the largest overlap. A 300 by 200 panel with 100 of its width on the left
// screen and 200 on the right overlaps them by 20000 and 40000, so the right one wins.
std::optional<Screen> HeadlessDesktop::screenOf(const Rect& frame) const {
    const Screen* best = nullptr;
    double bestArea = 0;
    for (const Screen& screen : screens_) {
        const double a = area(screen.frame.intersection(frame));
        // Strictly greater: on a tie the screen added earlier stays, and an overlap of 0 is not a
        // match.
        if (a > bestArea) {
            bestArea = a;
            best = &screen;
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

// Falls back in steps so that there is a scale for any frame: the overlapped screen, then the
// primary for a frame off all screens, then 1 when there are no screens.
double HeadlessDesktop::scaleOf(const Rect& frame) const {
    if (const auto screen = screenOf(frame)) return screen->backingScaleFactor;
    if (!screens_.empty()) return screens_.front().backingScaleFactor;
    return 1;
}

// Covers hidden panels too, as their views also lay out for a scale. Foreign windows have no view
// to tell.
std::map<std::uint64_t, double> HeadlessDesktop::panelScales() const {
    std::map<std::uint64_t, double> scales;
    for (const auto& [number, window] : windows_)
        if (window.isPanel) scales[number] = scaleOf(window.state.frame);
    return scales;
}

void HeadlessDesktop::screensChanged(const std::map<std::uint64_t, double>& scalesBefore) {
    std::vector<std::weak_ptr<PanelContentView>> changed;
    {
        std::lock_guard lock(mutex_);
        // Computed again with the new screen list, under one lock with the lookups below, so
        // at(number) finds its record.
        for (const auto& [number, scale] : panelScales()) {
            const auto before = scalesBefore.find(number);
            // A panel made after the first snapshot has no old scale to compare and is left out.
            if (before != scalesBefore.end() && before->second != scale) changed.push_back(windows_.at(number).view);
        }
    }
    // Views go first, so observers run after the panels have heard of their new scale. Observers
    // run even when no scale changed.
    for (const auto& weak : changed)
        if (const auto view = weak.lock()) view->contentLayoutChanged();
    notifyObservers(WorkspaceEvent::screensChanged);
}

// ---- panels and stacking ----

std::unique_ptr<Panel> HeadlessDesktop::makePanel(const PanelConfiguration& configuration) {
    // The number links the record to its HeadlessPanel. The record starts hidden with order stamp
    // 0, and gets a real stamp from the first orderFront.
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        number = nextWindowNumber_++;
        Window window;
        window.isPanel = true;
        window.canBecomeKey = configuration.canBecomeKey;
        window.state.windowNumber = number;
        window.state.title = configuration.title;
        window.state.frame = configuration.contentRect;
        window.state.level = configuration.level;
        window.state.collectionBehavior = configuration.collectionBehavior;
        window.state.hasShadow = configuration.hasShadow;
        windows_.emplace(number, std::move(window));
    }
    return std::make_unique<HeadlessPanel>(shared_from_this(), number);
}

// Drops each piece of pointer and key state that names the panel along with its record. A grab
// left behind would make makeDelivery look up a missing number and throw. Numbers are not handed
// out again, so an old press cannot match a new panel.
void HeadlessDesktop::destroyPanel(std::uint64_t windowNumber) {
    std::lock_guard lock(mutex_);
    windows_.erase(windowNumber);
    if (keyPanel_ == windowNumber) keyPanel_.reset();
    if (hoverPanel_ == windowNumber) hoverPanel_.reset();
    if (grabPanel_ == windowNumber) grabPanel_.reset();
    if (windowDrag_ && windowDrag_->windowNumber == windowNumber) windowDrag_.reset();
}

// Stores the frame under the lock, then notifies by what changed. A move within one screen gives
// panelDidMove only; a move onto a screen of another scale gives contentLayoutChanged first, then
// panelDidMove; an equal frame gives nothing.
void HeadlessDesktop::setPanelFrame(std::uint64_t windowNumber, const Rect& frame) {
    Rect old;
    double scaleBefore = 1, scaleAfter = 1;
    std::weak_ptr<PanelContentView> weakView;
    std::weak_ptr<PanelDelegate> weakDelegate;
    {
        std::lock_guard lock(mutex_);
        Window& window = windows_.at(windowNumber);
        old = window.state.frame;
        // Both scales are worked out under one lock, against the same screens, so a difference
        // comes from the frame alone.
        scaleBefore = scaleOf(old);
        window.state.frame = frame;
        scaleAfter = scaleOf(frame);
        weakView = window.view;
        weakDelegate = window.delegate;
    }
    const bool moved = old.origin != frame.origin;
    const bool resized = old.size != frame.size;
    if (resized || scaleBefore != scaleAfter)
        if (const auto view = weakView.lock()) view->contentLayoutChanged();
    // Locked once for both calls, so the delegate stays alive through the second even if the first
    // drops its last other owner.
    const auto delegate = weakDelegate.lock();
    if (!delegate) return;
    if (moved) delegate->panelDidMove();
    if (resized) delegate->panelDidResize();
}

// Puts panel levels and foreign layers on one number line, which lets a foreign window sit between
// panels of different levels.
std::int64_t HeadlessDesktop::stackKey(const Window& window) const {
    return window.isPanel ? static_cast<std::int64_t>(window.state.level) : window.foreign.layer;
}

std::vector<std::uint64_t> HeadlessDesktop::stackOrder(bool visibleOnly) const {
    std::vector<std::uint64_t> order;
    for (const auto& [number, window] : windows_)
        if (!visibleOnly || !window.isPanel || window.state.visible) order.push_back(number);
    // Level decides before stamp: level 3 with stamp 1 comes before level 0 with stamp 9, which
    // comes before level 0 with stamp 4. Panels not yet ordered front share stamp 0 and keep their
    // number order, as the sort is stable.
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t l, std::uint64_t r) {
        const Window& a = windows_.at(l);
        const Window& b = windows_.at(r);
        if (stackKey(a) != stackKey(b)) return stackKey(a) > stackKey(b);
        return a.orderStamp > b.orderStamp;
    });
    return order;
}

std::vector<HeadlessPanelState> HeadlessDesktop::panels() const {
    std::lock_guard lock(mutex_);
    std::vector<HeadlessPanelState> result;
    for (const std::uint64_t number : stackOrder(false))
        if (windows_.at(number).isPanel) result.push_back(windows_.at(number).state);
    return result;
}

// The number of a foreign window gives nullopt, just like an unknown one.
std::optional<HeadlessPanelState> HeadlessDesktop::panel(std::uint64_t windowNumber) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(windowNumber);
    if (it == windows_.end() || !it->second.isPanel) return std::nullopt;
    return it->second.state;
}

void HeadlessDesktop::requestClose(std::uint64_t windowNumber) {
    std::weak_ptr<PanelDelegate> weakDelegate;
    {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(windowNumber);
        if (it == windows_.end() || !it->second.isPanel) return;
        weakDelegate = it->second.delegate;
    }
    // Called without the lock, so the delegate may answer by destroying the panel.
    if (const auto delegate = weakDelegate.lock()) delegate->panelCloseRequested();
}

std::uint64_t HeadlessDesktop::addForeignWindow(ForeignWindow window) {
    std::lock_guard lock(mutex_);
    const std::uint64_t number = nextWindowNumber_++;
    Window record;
    record.foreign = std::move(window);
    // Set once: later changes to a foreign window's bounds do not bring it forward.
    record.orderStamp = nextOrderStamp_++;
    windows_.emplace(number, std::move(record));
    return number;
}

// Does not look for the pointer's target again; lastPointerTarget() keeps its answer until the
// next input event.
void HeadlessDesktop::setForeignWindowBounds(std::uint64_t windowNumber, const Rect& bounds) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(windowNumber);
    if (it != windows_.end() && !it->second.isPanel) it->second.foreign.bounds = bounds;
}

void HeadlessDesktop::setForeignWindowFullscreen(std::uint64_t windowNumber, bool fullscreen) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(windowNumber);
    if (it != windows_.end() && !it->second.isPanel) it->second.foreign.fullscreen = fullscreen;
}

void HeadlessDesktop::removeForeignWindow(std::uint64_t windowNumber) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(windowNumber);
    // The isPanel check keeps a panel's record from being erased under its HeadlessPanel, whose
    // lookups would then throw.
    if (it != windows_.end() && !it->second.isPanel) windows_.erase(it);
}

// ---- pointer ----

PointerTarget HeadlessDesktop::targetAt(Point location) const {
    // One walk down the stack: a panel that does not take the pointer lets it through, a foreign window
    // in front of a panel hides it.
    for (const std::uint64_t number : stackOrder(true)) {
        const Window& window = windows_.at(number);
        if (!window.isPanel) {
            if (window.foreign.bounds.contains(location)) return {PointerTarget::Kind::foreignWindow, number};
            continue;
        }
        const HeadlessPanelState& s = window.state;
        if (!s.frame.contains(location) || s.ignoresMouseEvents) continue;
        if (s.inputRegion) {
            // For a frame at (100, 50), the location (130, 70) becomes (30, 20), the coordinates
            // the region uses. If no rectangle holds it, the walk goes on to the windows behind.
            const Point local{location.x - s.frame.origin.x, location.y - s.frame.origin.y};
            if (std::none_of(s.inputRegion->begin(), s.inputRegion->end(),
                             [&](const Rect& r) { return r.contains(local); }))
                continue;
        }
        return {PointerTarget::Kind::panel, number};
    }
    // The default target is the desktop with number 0, which no window has.
    return {};
}

// Not limited to the frame: during a drag the pointer may be outside, so a frame at (100, 50) and
// a location of (90, 60) give (-10, 10). Meant for panels, since a foreign window keeps its bounds
// elsewhere.
Point HeadlessDesktop::localPoint(std::uint64_t windowNumber, Point location) const {
    const Rect& frame = windows_.at(windowNumber).state.frame;
    return {location.x - frame.origin.x, location.y - frame.origin.y};
}

// Compares with the previous press, not the first of the series: presses at 0, 0.3 and 0.6 seconds
// on one spot count 1, 2, 3, and one at 1.5 starts again at 1. Exactly 0.5 seconds or a distance
// of 5 still counts up.
std::int64_t HeadlessDesktop::countPress(const PointerTarget& target, PointerEventType type, Point location,
                                         double now) {
    std::int64_t count = 1;
    if (lastPress_ && lastPress_->target == target && lastPress_->type == type &&
        now - lastPress_->time <= doubleClickInterval_ &&
        std::hypot(location.x - lastPress_->location.x, location.y - lastPress_->location.y) <= doubleClickDistance_)
        count = lastPress_->count + 1;
    // Each press replaces the last, also on the desktop or with the other button, so a right press
    // between two left ones resets the left count.
    lastPress_ = Press{target, type, location, now, count};
    return count;
}

// Captures the view and the finished event under the lock, so the caller can unlock before handing
// them over. The panel must exist.
HeadlessDesktop::Delivery HeadlessDesktop::makeDelivery(std::uint64_t windowNumber, PointerEventType type,
                                                        Point location, std::int64_t count, double now) const {
    return Delivery{windows_.at(windowNumber).view,
                    PointerEvent{type, localPoint(windowNumber, location), count, windowNumber, now}};
}

void HeadlessDesktop::followWindowDrag(Point location) {
    std::optional<std::pair<std::uint64_t, Rect>> move;
    {
        std::lock_guard lock(mutex_);
        if (!windowDrag_) return;
        const auto it = windows_.find(windowDrag_->windowNumber);
        if (it == windows_.end()) return;
        Rect frame = it->second.state.frame;
        // Worked out from the origin at the call, so steps do not add up errors and repeating a
        // location changes nothing. With origin (100, 100), press (110, 105) and pointer (150,
        // 125), the panel lands at (140, 120).
        frame.origin = {windowDrag_->originAtCall.x + (location.x - windowDrag_->pressLocation.x),
                        windowDrag_->originAtCall.y + (location.y - windowDrag_->pressLocation.y)};
        move = {windowDrag_->windowNumber, frame};
    }
    // setPanelFrame takes the lock itself, so the block above has to end first.
    setPanelFrame(move->first, move->second);
}

// The one place where input updates position, idle time and target, so these three agree. The
// returned instant also stamps the event and the click count, which keeps all of them on one time.
double HeadlessDesktop::notePointerLocked(Point location) {
    const double now = clock_->now();
    pointer_ = location;
    lastInputTime_ = now;
    lastTarget_ = targetAt(location);
    return now;
}

void HeadlessDesktop::movePointer(Point location) {
    std::vector<Delivery> deliveries;
    bool dragging = false;
    {
        std::lock_guard lock(mutex_);
        const double now = notePointerLocked(location);
        // The order sets who owns the move: a window drag, then a grab, then hovering. When a
        // button is down but no panel took the press, the move is delivered to nobody.
        if (windowDrag_) {
            dragging = true;
        } else if (grabPanel_) {
            deliveries.push_back(makeDelivery(*grabPanel_, PointerEventType::leftMouseDragged, location, 0, now));
        } else if (buttons_ == 0) {
            // The desktop and foreign windows both count as no panel, so moving onto either sends
            // only mouseExited.
            const std::optional<std::uint64_t> reached =
                lastTarget_.kind == PointerTarget::Kind::panel ? std::optional(lastTarget_.windowNumber) : std::nullopt;
            if (hoverPanel_ != reached) {
                if (hoverPanel_ && windows_.count(*hoverPanel_))
                    deliveries.push_back(makeDelivery(*hoverPanel_, PointerEventType::mouseExited, location, 0, now));
                if (reached)
                    deliveries.push_back(makeDelivery(*reached, PointerEventType::mouseEntered, location, 0, now));
                // Updated under the lock before delivery, so a handler that moves the pointer
                // again starts from the new hover state.
                hoverPanel_ = reached;
            }
            if (reached) {
                const Point local = localPoint(*reached, location);
                // The first rectangle that holds the point wins. Outside all of them the cursor
                // stays as it was.
                for (const CursorRect& rect : windows_.at(*reached).state.cursorRects)
                    if (rect.rect.contains(local)) {
                        // Set before mouseMoved is delivered, so the view's handler can still
                        // replace it with set().
                        cursor_ = rect.cursor;
                        break;
                    }
                deliveries.push_back(makeDelivery(*reached, PointerEventType::mouseMoved, location, 0, now));
            }
        }
    }
    if (dragging) followWindowDrag(location);
    for (const Delivery& delivery : deliveries)
        if (const auto view = delivery.view.lock()) view->handlePointerEvent(delivery.event);
}

void HeadlessDesktop::pressPrimary(Point location) { primaryPress(location); }

// Works in three steps: find the target and count under the lock, ask hitTest without it, then
// lock again to record the grab before the view gets the event.
void HeadlessDesktop::primaryPress(Point location) {
    std::weak_ptr<PanelContentView> weakView;
    PointerEvent event;
    {
        std::lock_guard lock(mutex_);
        const double now = notePointerLocked(location);
        buttons_ |= primaryButton;
        // Counted before the panel check, so presses on the desktop or a foreign window also enter
        // the click history.
        const std::int64_t count = countPress(lastTarget_, PointerEventType::leftMouseDown, location, now);
        if (lastTarget_.kind != PointerTarget::Kind::panel) return;
        const Delivery delivery =
            makeDelivery(lastTarget_.windowNumber, PointerEventType::leftMouseDown, location, count, now);
        weakView = delivery.view;
        event = delivery.event;
    }
    const auto view = weakView.lock();
    // On a refusal the button still counts as down but there is no grab, so moves reach nobody
    // until the release.
    if (!view || !view->hitTest(event.locationInWindow)) return;
    {
        std::lock_guard lock(mutex_);
        // hitTest ran unlocked and may have destroyed the panel.
        if (!windows_.count(event.windowNumber)) return;
        // Must come before the handler, which may call performWindowDrag and have the grab
        // cleared. Set afterwards, the grab would outlive the drag, and moves after the release
        // would still arrive as leftMouseDragged.
        grabPanel_ = event.windowNumber;
        grabClickCount_ = event.clickCount;
    }
    view->handlePointerEvent(event);
}

void HeadlessDesktop::releasePrimary(Point location) {
    std::optional<Delivery> delivery;
    bool endDrag = false;
    {
        std::lock_guard lock(mutex_);
        const double now = notePointerLocked(location);
        if (windowDrag_) {
            endDrag = true;
        } else if (grabPanel_) {
            buttons_ &= ~primaryButton;
            // Goes to the panel that took the press, even when the pointer is now over another
            // window, with the count that press had.
            delivery = makeDelivery(*grabPanel_, PointerEventType::leftMouseUp, location, grabClickCount_, now);
            grabPanel_.reset();
        } else {
            buttons_ &= ~primaryButton;
        }
    }
    if (endDrag) {
        // The drag must still be set here, as followWindowDrag does nothing without it; this puts
        // the panel at the release point. The lock comes after, because that call locks for
        // itself.
        followWindowDrag(location);
        std::lock_guard lock(mutex_);
        windowDrag_.reset();
        buttons_ &= ~primaryButton;
        return;
    }
    if (delivery)
        if (const auto view = delivery->view.lock()) view->handlePointerEvent(delivery->event);
}

// With the clock standing still, two calls on one spot of a panel that takes them deliver down and
// up with count 1, then down and up with count 2.
void HeadlessDesktop::clickPrimary(Point location) {
    pressPrimary(location);
    releasePrimary(location);
}

// Takes no grab and delivers a single event, rightMouseDown; the release only clears the button
// bit. A primary grab in progress is left as it is.
void HeadlessDesktop::clickSecondary(Point location) {
    std::weak_ptr<PanelContentView> weakView;
    PointerEvent event;
    {
        std::lock_guard lock(mutex_);
        const double now = notePointerLocked(location);
        buttons_ |= secondaryButton;
        const std::int64_t count = countPress(lastTarget_, PointerEventType::rightMouseDown, location, now);
        if (lastTarget_.kind == PointerTarget::Kind::panel) {
            const Delivery delivery =
                makeDelivery(lastTarget_.windowNumber, PointerEventType::rightMouseDown, location, count, now);
            weakView = delivery.view;
            event = delivery.event;
        }
    }
    // weakView stays empty when the target is not a panel, so nothing is asked or delivered then.
    if (const auto view = weakView.lock())
        if (view->hitTest(event.locationInWindow)) view->handlePointerEvent(event);
    // Cleared after the handler, so pressedButtons() shows the secondary button as down while the
    // view handles the click.
    std::lock_guard lock(mutex_);
    buttons_ &= ~secondaryButton;
}

void HeadlessDesktop::performWindowDrag(std::uint64_t windowNumber, const PointerEvent& pressEvent) {
    std::lock_guard lock(mutex_);
    if (!(buttons_ & primaryButton)) return;  // the press is over already
    const Rect& frame = windows_.at(windowNumber).state.frame;
    // The event holds panel-local coordinates, so the origin is added back: a frame at (100, 100)
    // and a press at (10, 5) give (110, 105) on the screen.
    windowDrag_ = WindowDrag{windowNumber, frame.origin,
                             {frame.origin.x + pressEvent.locationInWindow.x, frame.origin.y + pressEvent.locationInWindow.y}};
    // The drag takes over from the grab, so the view gets no dragged or up event for this press.
    if (grabPanel_ == windowNumber) grabPanel_.reset();
}

PointerTarget HeadlessDesktop::lastPointerTarget() const {
    std::lock_guard lock(mutex_);
    return lastTarget_;
}

Point HeadlessDesktop::location() const {
    std::lock_guard lock(mutex_);
    ++pointerQueries_;
    return pointer_;
}

std::size_t HeadlessDesktop::pointerQueries() const {
    std::lock_guard lock(mutex_);
    return pointerQueries_;
}

std::uint32_t HeadlessDesktop::pressedButtons() const {
    std::lock_guard lock(mutex_);
    return buttons_;
}

// Only pointer input restarts this time; window, screen and workspace changes do not.
double HeadlessDesktop::secondsSinceLastInput() const {
    std::lock_guard lock(mutex_);
    return clock_->now() - lastInputTime_;
}

// ---- cursors ----

void HeadlessDesktop::set(const Cursor& cursor) {
    std::lock_guard lock(mutex_);
    cursor_ = cursor;
}

// Saves whatever cursor is current, including one set by a cursor rectangle. A later set() changes
// only the current cursor, so pop() still brings back the saved one.
void HeadlessDesktop::push(const Cursor& cursor) {
    std::lock_guard lock(mutex_);
    cursorStack_.push_back(cursor_);
    cursor_ = cursor;
}

void HeadlessDesktop::pop() {
    std::lock_guard lock(mutex_);
    // An extra pop leaves the current cursor alone.
    if (cursorStack_.empty()) return;
    cursor_ = cursorStack_.back();
    cursorStack_.pop_back();
}

Cursor HeadlessDesktop::current() const {
    std::lock_guard lock(mutex_);
    return cursor_;
}

std::size_t HeadlessDesktop::cursorStackDepth() const {
    std::lock_guard lock(mutex_);
    return cursorStack_.size();
}

std::shared_ptr<const Menu> HeadlessDesktop::lastContextMenu() const {
    std::lock_guard lock(mutex_);
    return lastContextMenu_;
}

// ---- application menu ----

void HeadlessDesktop::setMainMenu(std::shared_ptr<const Menu> menu) {
    std::lock_guard lock(mutex_);
    mainMenu_ = std::move(menu);
}

std::shared_ptr<const Menu> HeadlessDesktop::mainMenu() const {
    std::lock_guard lock(mutex_);
    return mainMenu_;
}

bool HeadlessDesktop::sendEditCommand(EditCommand command) {
    std::lock_guard lock(mutex_);
    sentEditCommands_.push_back(command);
    return false;
}

std::vector<EditCommand> HeadlessDesktop::sentEditCommands() const {
    std::lock_guard lock(mutex_);
    return sentEditCommands_;
}

// ---- window list ----

std::optional<std::vector<WindowInfo>> HeadlessDesktop::onScreenWindows() const {
    std::lock_guard lock(mutex_);
    // Counted before the availability check, so refused queries count too.
    ++windowListQueries_;
    // Tells an unavailable list apart from a desktop without windows, which gives an empty vector.
    if (!windowListAvailable_) return std::nullopt;
    std::vector<WindowInfo> result;
    // The same order that targetAt walks, so the list and the pointer agree on which window is in
    // front.
    for (const std::uint64_t number : stackOrder(true)) {
        const Window& window = windows_.at(number);
        if (window.isPanel)
            result.push_back(WindowInfo{number, window.state.frame, processId_, "Plovtern",
                                        static_cast<std::int64_t>(window.state.level), window.state.title, false,
                                        window.state.alpha});
        else
            result.push_back(WindowInfo{number, window.foreign.bounds, window.foreign.ownerProcessId,
                                        window.foreign.ownerName, window.foreign.layer, window.foreign.title,
                                        window.foreign.fullscreen, window.foreign.alpha});
    }
    return result;
}

bool HeadlessDesktop::isCompositing() const {
    std::lock_guard lock(mutex_);
    return compositing_;
}

void HeadlessDesktop::setCompositing(bool compositing) {
    std::lock_guard lock(mutex_);
    compositing_ = compositing;
}

void HeadlessDesktop::setWindowListAvailable(bool available) {
    std::lock_guard lock(mutex_);
    windowListAvailable_ = available;
}

std::size_t HeadlessDesktop::windowListQueryCount() const {
    std::lock_guard lock(mutex_);
    return windowListQueries_;
}

// ---- workspace ----

Workspace::ObserverId HeadlessDesktop::addObserver(WorkspaceEvent event, std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    const ObserverId id = nextObserverId_++;
    // The callback sits in a shared_ptr so that notifyObservers can keep it alive while it runs,
    // even if it removes itself.
    observers_.emplace(id, std::pair(event, std::make_shared<std::function<void()>>(std::move(callback))));
    return id;
}

// A callback that a running notification has already collected still runs once after this.
void HeadlessDesktop::removeObserver(ObserverId id) {
    std::lock_guard lock(mutex_);
    observers_.erase(id);
}

void HeadlessDesktop::notifyObservers(WorkspaceEvent event) {
    std::vector<std::shared_ptr<std::function<void()>>> callbacks;
    {
        std::lock_guard lock(mutex_);
        // Collected first and run unlocked, so callbacks may add or remove observers; one added
        // meanwhile waits for the next event. Ids grow, so callbacks run in the order they were
        // added.
        for (const auto& [id, observer] : observers_)
            if (observer.first == event) callbacks.push_back(observer.second);
    }
    for (const auto& callback : callbacks) (*callback)();
}

void HeadlessDesktop::wake() { notifyObservers(WorkspaceEvent::didWake); }

void HeadlessDesktop::setFrontmostApplication(std::optional<RunningApplication> application) {
    bool activated = false;
    {
        std::lock_guard lock(mutex_);
        // Decided before frontmost_ is overwritten. From none to process 10 notifies; from 10 to
        // 10, or from 10 to none, does not.
        activated = application && (!frontmost_ || frontmost_->processId != application->processId);
        frontmost_ = std::move(application);
    }
    if (activated) notifyObservers(WorkspaceEvent::applicationActivated);
}

void HeadlessDesktop::setActiveSpace(int space) {
    {
        std::lock_guard lock(mutex_);
        // Setting the same number again notifies nobody.
        if (activeSpace_ == space) return;
        activeSpace_ = space;
    }
    notifyObservers(WorkspaceEvent::activeSpaceChanged);
}

int HeadlessDesktop::activeSpace() const {
    std::lock_guard lock(mutex_);
    return activeSpace_;
}

std::optional<RunningApplication> HeadlessDesktop::frontmostApplication() const {
    std::lock_guard lock(mutex_);
    return frontmost_;
}

std::int32_t HeadlessDesktop::currentProcessId() const { return processId_; }

// Opens nothing: the URL is recorded and success is reported for any string.
bool HeadlessDesktop::openURL(const std::string& url) {
    std::lock_guard lock(mutex_);
    openedURLs_.push_back(url);
    return true;
}

std::vector<std::string> HeadlessDesktop::openedURLs() const {
    std::lock_guard lock(mutex_);
    return openedURLs_;
}

// ---- accessibility ----

void HeadlessDesktop::setProcessTrusted(bool trusted) {
    std::lock_guard lock(mutex_);
    processTrusted_ = trusted;
}

bool HeadlessDesktop::isProcessTrusted(bool prompt) {
    std::lock_guard lock(mutex_);
    // Only a prompt while the process is not trusted counts, and the answer stays the same until
    // setProcessTrusted changes it.
    if (prompt && !processTrusted_) ++accessibilityPrompts_;
    return processTrusted_;
}

std::size_t HeadlessDesktop::accessibilityPromptCount() const {
    std::lock_guard lock(mutex_);
    return accessibilityPrompts_;
}

// Answers true or nullopt, not false: nullopt covers both an untrusted process and an application
// with no fullscreen window. The query is counted either way.
std::optional<bool> HeadlessDesktop::applicationReportsFullScreen(std::int32_t processId) const {
    std::lock_guard lock(mutex_);
    ++accessibilityFullScreenQueries_;
    if (!processTrusted_) return std::nullopt;
    for (const auto& [number, window] : windows_) {
        if (!window.isPanel && window.foreign.ownerProcessId == processId && window.foreign.fullscreen) return true;
    }
    return std::nullopt;
}

std::size_t HeadlessDesktop::accessibilityFullScreenQueryCount() const {
    std::lock_guard lock(mutex_);
    return accessibilityFullScreenQueries_;
}

}  // namespace plovtern
