/*
 * Drives an in-memory desktop through panels, foreign windows, screens and simulated pointer
 * input, then checks the events, callbacks and state that result. The fixture gives each test a
 * fresh desktop on a manually advanced clock, so timestamps and click intervals are exact and
 * nothing sleeps. Input goes in through the desktop, which picks a target window and passes events
 * to that panel's content view; recording views and delegates keep what they receive. Panel state
 * is read back by window number, and foreign windows draw their numbers from the same sequence as
 * panels.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/ManualExecutor.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/headless/HeadlessDesktop.hpp"

namespace plovtern {
namespace {

using Type = PointerEventType;

// A content view that records what reaches it; the log is shared with a delegate to check their order.
struct RecordingView final : PanelContentView {
    explicit RecordingView(std::shared_ptr<std::vector<std::string>> log = nullptr) : log(std::move(log)) {}
    // The point is recorded before the answer is given, so a test can also see the questions that
    // ended in a refusal.
    bool hitTest(Point point) override {
        hitTests.push_back(point);
        return accepts;
    }
    // The event is stored before the hook runs. A hook may therefore act on the panel from inside
    // the delivery, for instance to start a window drag, and the event that triggered it is
    // already in the list.
    void handlePointerEvent(const PointerEvent& event) override {
        events.push_back(event);
        if (onEvent) onEvent(event);
    }
    void contentLayoutChanged() override {
        ++layoutChanges;
        if (log) log->push_back("layout");
    }
    std::vector<Type> types() const {
        std::vector<Type> result;
        for (const PointerEvent& e : events) result.push_back(e.type);
        return result;
    }
    bool accepts = true;
    std::vector<Point> hitTests;
    std::vector<PointerEvent> events;
    std::function<void(const PointerEvent&)> onEvent;
    int layoutChanges = 0;
    // Null when a test does not care about the order between view and delegate. Layout changes are
    // then only counted.
    std::shared_ptr<std::vector<std::string>> log;
};

// Writes into the same list as a RecordingView when both are given one log, which makes the
// relative order of their callbacks visible. Unlike the view it does not check for null, so a log
// must be supplied.
struct RecordingDelegate final : PanelDelegate {
    explicit RecordingDelegate(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
    void panelDidMove() override { log->push_back("move"); }
    void panelDidResize() override { log->push_back("resize"); }
    void panelCloseRequested() override { log->push_back("close"); }
    std::shared_ptr<std::vector<std::string>> log;
};

PanelConfiguration configured(const Rect& frame, std::string title = "", WindowLevel level = WindowLevel::normal) {
    PanelConfiguration configuration;
    configuration.contentRect = frame;
    configuration.title = std::move(title);
    configuration.level = level;
    return configuration;
}

class HeadlessDesktopTest : public ::testing::Test {
protected:
    // Declared before `desktop` because members are initialized in declaration order and the
    // desktop is built from this clock. It starts at 100, which is the timestamp events carry
    // until a test advances it.
    std::shared_ptr<async::ManualExecutor> clock = std::make_shared<async::ManualExecutor>(100);
    std::shared_ptr<HeadlessDesktop> desktop = HeadlessDesktop::make(clock);

    // The view is attached before the panel is ordered front, so it is in place by the time the
    // panel can receive input. The caller must keep the returned pointer: destroying the panel
    // takes its window off the desktop.
    std::unique_ptr<Panel> shownPanel(const Rect& frame, WindowLevel level = WindowLevel::normal,
                                      std::shared_ptr<RecordingView> view = nullptr) {
        PanelConfiguration configuration;
        configuration.contentRect = frame;
        configuration.level = level;
        auto panel = desktop->makePanel(configuration);
        if (view) panel->setContentView(view);
        panel->orderFront();
        return panel;
    }
};

TEST_F(HeadlessDesktopTest, ScreensKeepTheirOrderAndHandThePrimaryOn) {
    int changes = 0;
    const auto observer = desktop->addObserver(WorkspaceEvent::screensChanged, [&] { ++changes; });
    EXPECT_FALSE(desktop->primaryScreen().has_value());
    const DisplayId first = desktop->addScreen({{0, 0}, {1440, 900}}, {{0, 25}, {1440, 875}});
    const DisplayId second = desktop->addScreen({{1440, 0}, {1920, 1080}}, {{1440, 0}, {1920, 1080}}, 1);
    // One notification for each added screen. The move and the first removal below add one each,
    // bringing the count to 4.
    EXPECT_EQ(changes, 2);
    ASSERT_EQ(desktop->screens().size(), 2u);
    EXPECT_EQ(desktop->primaryScreen()->displayId, first);
    EXPECT_EQ(desktop->screens()[1], (Screen{second, {{1440, 0}, {1920, 1080}}, {{1440, 0}, {1920, 1080}}, 1}));

    desktop->moveScreen(second, {{-1920, 0}, {1920, 1080}}, {{-1920, 0}, {1920, 1050}});
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(desktop->screens()[1].visibleFrame, Rect({{-1920, 0}, {1920, 1050}}));

    desktop->removeScreen(first);
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(desktop->primaryScreen()->displayId, second) << "the next screen in order becomes the primary";
    desktop->removeObserver(observer);
    desktop->removeScreen(second);
    EXPECT_EQ(changes, 4) << "a removed observer hears nothing";
    EXPECT_TRUE(desktop->screens().empty());
}

TEST_F(HeadlessDesktopTest, PanelScreenIsTheLargestIntersectionAndScaleFallsBack) {
    const auto log = std::make_shared<std::vector<std::string>>();
    const auto view = std::make_shared<RecordingView>(log);
    // The panel covers x from 1400 to 1500, so a border between screens at x = 1440 splits it into
    // 40 and 60 points. The test relies on that split to make the second screen win.
    auto panel = shownPanel({{1400, 100}, {100, 100}}, WindowLevel::normal, view);
    EXPECT_EQ(view->layoutChanges, 1) << "attaching tells the view";
    EXPECT_FALSE(panel->screen().has_value());
    EXPECT_EQ(panel->backingScaleFactor(), 1) << "no screens at all";

    const DisplayId left = desktop->addScreen({{0, 0}, {1440, 900}}, {{0, 25}, {1440, 875}}, 2);
    EXPECT_EQ(panel->screen()->displayId, left) << "40 points of width on the only screen";
    EXPECT_EQ(view->layoutChanges, 2) << "its scale went from 1 to 2";
    const DisplayId right = desktop->addScreen({{1440, 0}, {1920, 1080}}, {{1440, 0}, {1920, 1080}}, 1);
    EXPECT_EQ(panel->screen()->displayId, right) << "60 points of width on the right screen";
    EXPECT_EQ(panel->backingScaleFactor(), 1);
    // The panel has not moved, but its screen changed from scale 2 to scale 1, and a change of
    // scale is enough to tell the view that its layout changed.
    EXPECT_EQ(view->layoutChanges, 3);

    panel->setFrame({{5000, 5000}, {100, 100}});
    EXPECT_FALSE(panel->screen().has_value());
    EXPECT_EQ(panel->backingScaleFactor(), 2) << "off every screen: the primary's";
    desktop->removeScreen(left);
    EXPECT_EQ(panel->frame(), Rect({{5000, 5000}, {100, 100}})) << "panels keep their frames when a screen goes";
}

TEST_F(HeadlessDesktopTest, SetFrameNotifiesTheViewThenTheDelegate) {
    const auto log = std::make_shared<std::vector<std::string>>();
    const auto view = std::make_shared<RecordingView>(log);
    const auto delegate = std::make_shared<RecordingDelegate>(log);
    auto panel = shownPanel({{0, 0}, {100, 100}}, WindowLevel::normal, view);
    panel->setDelegate(delegate);
    // Attaching the view has already logged a layout change, which does not belong to any of the
    // cases.
    log->clear();
    // Each case starts from the frame the previous one left, so their order matters. From (0,0) at
    // 100x100 the first changes only the origin, the second only the width, the third both, and
    // the fourth repeats the third and must stay silent.
    struct Case { Rect frame; std::vector<std::string> expected; };
    const Case cases[] = {
        {{{10, 0}, {100, 100}}, {"move"}},
        {{{10, 0}, {120, 100}}, {"layout", "resize"}},
        {{{0, 5}, {80, 80}}, {"layout", "move", "resize"}},
        {{{0, 5}, {80, 80}}, {}},
    };
    for (const Case& c : cases) {
        log->clear();
        panel->setFrame(c.frame);
        EXPECT_EQ(*log, c.expected) << rectToString(c.frame);
        EXPECT_EQ(desktop->panel(panel->windowNumber())->frame, c.frame);
    }
}

// As on a real desktop, a panel offers no close action; a close request that comes all the same only reaches the
// delegate: the panel stays where and as it was.
TEST_F(HeadlessDesktopTest, NoPanelIsClosableAndACloseRequestOnlyReachesTheDelegate) {
    const auto log = std::make_shared<std::vector<std::string>>();
    const auto delegate = std::make_shared<RecordingDelegate>(log);
    auto panel = shownPanel({{0, 0}, {100, 100}});
    panel->setDelegate(delegate);
    const std::uint64_t number = panel->windowNumber();
    EXPECT_FALSE(desktop->panel(number)->closable);

    // The request comes from the desktop side and is addressed by window number, so the panel
    // object itself is not involved in asking.
    desktop->requestClose(number);
    EXPECT_EQ(*log, std::vector<std::string>{"close"});
    const auto state = desktop->panel(number);
    ASSERT_TRUE(state.has_value()) << "the panel was closed";
    EXPECT_TRUE(state->visible);
    EXPECT_EQ(state->frame, (Rect{{0, 0}, {100, 100}}));

    // Another application's window, or none at all: nobody to tell.
    const std::uint64_t foreign = desktop->addForeignWindow({{{200, 0}, {100, 100}}, 7, "Other", 0, std::nullopt});
    desktop->requestClose(foreign);
    // Only one panel and one foreign window exist, so this number belongs to no window. The log
    // must still hold just the single entry from the first request.
    desktop->requestClose(number + 100);
    EXPECT_EQ(*log, std::vector<std::string>{"close"});
}

TEST_F(HeadlessDesktopTest, StackingFollowsLevelThenOrderingFront) {
    auto low = shownPanel({{0, 0}, {100, 100}});
    auto floating = shownPanel({{0, 0}, {100, 100}}, WindowLevel::floating);
    auto later = shownPanel({{0, 0}, {100, 100}});
    const std::uint64_t foreign = desktop->addForeignWindow({{{0, 0}, {100, 100}}, 77, "Editor", 0, "notes"});
    // Takes number 5 after low 1, floating 2, later 3 and foreign 4. It stays out of the on-screen
    // list because it is not ordered front.
    auto hidden = desktop->makePanel({});
    EXPECT_EQ(low->windowNumber(), 1u) << "window numbers start at 1";
    EXPECT_EQ(foreign, 4u) << "panels and foreign windows share numbers";
    EXPECT_FALSE(hidden->isVisible()) << "a new panel is ordered out";

    auto numbers = [&] {
        std::vector<std::uint64_t> result;
        // Holding the list in a named variable keeps it alive for the whole loop.
        const auto list = desktop->onScreenWindows();
        for (const WindowInfo& info : *list) result.push_back(info.windowNumber);
        return result;
    };
    // Front to back: the floating panel leads because of its level. The other three share the
    // normal level, where the one ordered front most recently comes first: foreign 4, then 3, then
    // 1.
    EXPECT_EQ(numbers(), (std::vector<std::uint64_t>{2, 4, 3, 1}));
    low->orderFront();
    EXPECT_EQ(numbers(), (std::vector<std::uint64_t>{2, 1, 4, 3}));
    // Changing the level does not count as ordering front. Panel 2 joins the normal level with its
    // old place in the ordering, behind 1, which was just raised, and behind 4, which was added
    // after it.
    floating->setLevel(WindowLevel::normal);
    later->orderOut();
    EXPECT_EQ(numbers(), (std::vector<std::uint64_t>{1, 4, 2}));
    // The four are low, floating, later and the panel that was not shown. The foreign window is
    // not a panel and does not count.
    EXPECT_EQ(desktop->panels().size(), 4u) << "panels() lists the hidden ones too";
}

TEST_F(HeadlessDesktopTest, EventsGoToTheFrontmostWindowThatTakesThem) {
    auto back = shownPanel({{0, 0}, {200, 200}});
    desktop->addForeignWindow({{{0, 0}, {400, 400}}, 77, "Editor", 0, std::nullopt});  // in front of `back`
    auto front = shownPanel({{100, 100}, {200, 200}});
    auto ignoring = shownPanel({{250, 250}, {100, 100}}, WindowLevel::floating);
    ignoring->setIgnoresMouseEvents(true);
    // The region is in panel-local points. With the panel's origin at (100,100) the two squares
    // cover 100 to 150 and 250 to 300 on both desktop axes, so (120,120) and (260,260) hit while
    // (200,200) falls through the gap.
    front->setInputRegion(std::vector<Rect>{{{0, 0}, {50, 50}}, {{150, 150}, {50, 50}}});
    auto hidden = desktop->makePanel(configured({{500, 500}, {100, 100}}, "", WindowLevel::floating));
    struct Case { const char* name; Point p; PointerTarget expected; };
    using Kind = PointerTarget::Kind;
    const Case cases[] = {
        {"inside the front panel's input region", {120, 120}, {Kind::panel, front->windowNumber()}},
        {"outside its region: the foreign window below", {200, 200}, {Kind::foreignWindow, 2}},
        {"under a panel ignoring the mouse: its region below", {260, 260}, {Kind::panel, front->windowNumber()}},
        {"under a panel ignoring the mouse, nothing of ours below", {340, 340}, {Kind::foreignWindow, 2}},
        {"hidden panel", {550, 550}, {Kind::desktop, 0}},
        {"the maximum edge is outside", {400, 10}, {Kind::desktop, 0}},
        {"the foreign window hides the panel behind it", {10, 10}, {Kind::foreignWindow, 2}},
    };
    // Numbers follow creation: back is 1, the foreign window 2, front 3. At (400,10) the foreign
    // window, which spans 0 to 400, no longer contains the point and no other window reaches that
    // far, so the desktop itself is the target.
    for (const Case& c : cases) {
        desktop->movePointer(c.p);
        EXPECT_EQ(desktop->lastPointerTarget(), c.expected) << c.name;
    }
    // With the foreign window gone, the same point (10,10) reaches the panel it was covering.
    desktop->removeForeignWindow(2);
    desktop->movePointer({10, 10});
    EXPECT_EQ(desktop->lastPointerTarget(), (PointerTarget{Kind::panel, back->windowNumber()}));
}

TEST_F(HeadlessDesktopTest, RefusedPressIsDroppedAcceptedPressGrabsUntilRelease) {
    const auto view = std::make_shared<RecordingView>();
    auto panel = shownPanel({{100, 100}, {100, 100}}, WindowLevel::normal, view);
    view->accepts = false;
    desktop->pressPrimary({110, 120});
    // Had the refused press grabbed the panel, this move would arrive as a dragged event and the
    // release as a mouse up. The view must see neither.
    desktop->movePointer({300, 300});
    desktop->releasePrimary({300, 300});
    EXPECT_EQ(view->hitTests, (std::vector<Point>{Point{10, 20}})) << "asked in panel-local points";
    EXPECT_TRUE(view->events.empty()) << "a dropped press leaves no grab behind";
    EXPECT_EQ(desktop->lastPointerTarget(), PointerTarget{}) << "the release landed on the desktop";

    view->accepts = true;
    // Same press as before, but now accepted. From here until the release, events go to this panel
    // wherever the pointer is.
    desktop->pressPrimary({110, 120});
    EXPECT_EQ(desktop->lastPointerTarget(), (PointerTarget{PointerTarget::Kind::panel, panel->windowNumber()}));
    EXPECT_EQ(desktop->pressedButtons(), 1u);
    desktop->movePointer({400, 50});
    desktop->releasePrimary({401, 51});
    // The list holds only the grab's own events: the press brings no entered event first, and
    // letting go outside the panel adds no exited event.
    EXPECT_EQ(view->types(), (std::vector<Type>{Type::leftMouseDown, Type::leftMouseDragged, Type::leftMouseUp}));
    // Locations stay relative to the panel's origin even outside its frame, so they can be
    // negative or exceed its size: (400,50) minus (100,100) is (300,-50).
    EXPECT_EQ(view->events[1].locationInWindow, (Point{300, -50})) << "dragged outside, still delivered";
    EXPECT_EQ(view->events[2].locationInWindow, (Point{301, -49}));
    EXPECT_EQ(view->events[2].windowNumber, panel->windowNumber());
    EXPECT_EQ(view->events[2].timestamp, 100);
    EXPECT_EQ(desktop->pressedButtons(), 0u);
}

TEST_F(HeadlessDesktopTest, MovesEnterAndExitPanelsWhateverHitTestSays) {
    const auto a = std::make_shared<RecordingView>();
    const auto b = std::make_shared<RecordingView>();
    // If moves went through the hit test, this refusal would leave the first panel without any
    // events.
    a->accepts = false;
    auto panelA = shownPanel({{0, 0}, {100, 100}}, WindowLevel::normal, a);
    auto panelB = shownPanel({{100, 0}, {100, 100}}, WindowLevel::normal, b);
    desktop->movePointer({50, 50});
    desktop->movePointer({60, 50});
    // Crossing straight from one panel to the other ends the first and starts the second in a
    // single move: the first view gets its exit, the second an enter followed by the move itself.
    desktop->movePointer({150, 50});
    desktop->movePointer({500, 50});
    EXPECT_EQ(a->types(), (std::vector<Type>{Type::mouseEntered, Type::mouseMoved, Type::mouseMoved, Type::mouseExited}));
    EXPECT_EQ(b->types(), (std::vector<Type>{Type::mouseEntered, Type::mouseMoved, Type::mouseExited}));
    EXPECT_TRUE(a->hitTests.empty()) << "moves never ask hitTest";
}

TEST_F(HeadlessDesktopTest, ClickCountsWithinIntervalAndDistanceOfThePreviousPress) {
    // `wait` is the time in seconds between the first and second click. Both limits are inclusive:
    // (13,14) lies 3 across and 4 up from (10,10), exactly 5 points away, and still counts, while
    // 6 points does not. Likewise 0.5 seconds counts and 0.51 does not.
    struct Case { const char* name; double wait; Point second; std::int64_t expected; };
    const Case cases[] = {
        {"quick and close", 0.2, {12, 10}, 2},
        {"at the interval and the distance", 0.5, {13, 14}, 2},
        {"too late", 0.51, {10, 10}, 1},
        {"too far", 0.1, {16, 10}, 1},
        {"on the desktop beside the panel", 0.1, {-1, 10}, 1},
    };
    for (const Case& c : cases) {
        // Each case gets its own clock and desktop, otherwise the last click of one case could
        // extend the count of the next.
        auto fixtureClock = std::make_shared<async::ManualExecutor>();
        auto fixture = HeadlessDesktop::make(fixtureClock);
        const auto view = std::make_shared<RecordingView>();
        auto panel = fixture->makePanel(configured({{0, 0}, {100, 100}}));
        panel->setContentView(view);
        panel->orderFront();
        fixture->clickPrimary({10, 10});
        fixtureClock->advanceBy(c.wait);
        fixture->clickPrimary(c.second);
        fixtureClock->advanceBy(0.1);
        // The third click repeats the second's position after 0.1 seconds, so it continues from
        // the second whatever the first one did. After a second click that was too late and
        // restarted at 1, the third counts 2.
        fixture->clickPrimary(c.second);
        std::vector<std::int64_t> counts;
        for (const PointerEvent& e : view->events) counts.push_back(e.clickCount);
        const std::int64_t second = c.expected;
        const std::int64_t third = c.second.x < 0 ? 1 : c.expected + 1;
        if (c.second.x < 0) {
            // The later clicks land at x = -1, outside the panel, so the view holds only the down
            // and up of the first click.
            EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 1})) << c.name;
        } else {
            // Every click adds two entries, because the press and its release carry the same
            // count. A quick second click gives 1, 1, 2, 2, 3, 3.
            EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 1, second, second, third, third})) << c.name;
        }
    }
}

TEST_F(HeadlessDesktopTest, SecondaryClickAsksHitTestAndGrabsNothing) {
    const auto view = std::make_shared<RecordingView>();
    auto panel = shownPanel({{0, 0}, {100, 100}}, WindowLevel::normal, view);
    view->accepts = false;
    desktop->clickSecondary({10, 10});
    EXPECT_TRUE(view->events.empty());
    view->accepts = true;
    desktop->clickSecondary({20, 30});
    // An accepted secondary click reaches the view as a single down event, with no matching up
    // event.
    ASSERT_EQ(view->types(), std::vector<Type>{Type::rightMouseDown});
    EXPECT_EQ(view->events[0].locationInWindow, (Point{20, 30}));
    EXPECT_EQ(desktop->pressedButtons(), 0u);
    // With a grab still active this would be reported as a drag instead of a plain move.
    desktop->movePointer({30, 30});
    EXPECT_EQ(view->types().back(), Type::mouseMoved) << "no grab outlives a secondary click";
}

TEST_F(HeadlessDesktopTest, WindowDragMovesThePanelAndSwallowsTheRelease) {
    const auto log = std::make_shared<std::vector<std::string>>();
    const auto view = std::make_shared<RecordingView>();
    auto panel = shownPanel({{100, 100}, {50, 50}}, WindowLevel::normal, view);
    const auto delegate = std::make_shared<RecordingDelegate>(log);
    panel->setDelegate(delegate);
    // The drag is started from inside the delivery of the press, while the button is held. From
    // then on the desktop moves the panel itself and stops sending pointer events to the view.
    view->onEvent = [&](const PointerEvent& e) {
        if (e.type == Type::leftMouseDown) panel->performWindowDrag(e);
    };
    desktop->pressPrimary({110, 110});
    desktop->movePointer({130, 90});
    // The panel keeps the offset at which it was seized. The press was 10 points in from its
    // origin on both axes, so the pointer at (130,90) puts the origin at (120,80).
    EXPECT_EQ(panel->frame(), Rect({{120, 80}, {50, 50}}));
    EXPECT_EQ(desktop->pressedButtons(), 1u);
    // The release position still counts: the panel follows to (190,290) before the drag ends,
    // which is why the delegate hears a second move.
    desktop->releasePrimary({200, 300});
    EXPECT_EQ(panel->frame(), Rect({{190, 290}, {50, 50}}));
    EXPECT_EQ(view->types(), std::vector<Type>{Type::leftMouseDown}) << "no dragged events, no release";
    EXPECT_EQ(desktop->pressedButtons(), 0u);
    EXPECT_EQ(*log, (std::vector<std::string>{"move", "move"}));
    desktop->movePointer({500, 500});
    EXPECT_EQ(panel->frame(), Rect({{190, 290}, {50, 50}})) << "the drag ended with the release";
}

TEST_F(HeadlessDesktopTest, CursorsStackAndCursorRectsApplyOnMoves) {
    EXPECT_EQ(desktop->current().system, SystemCursor::arrow);
    desktop->set({SystemCursor::openHand, nullptr});
    // Pushing saves the open hand and makes the closed hand current, so the depth counts saved
    // cursors and not the current one.
    desktop->push({SystemCursor::closedHand, nullptr});
    EXPECT_EQ(desktop->cursorStackDepth(), 1u);
    EXPECT_EQ(desktop->current().system, SystemCursor::closedHand);
    desktop->pop();
    EXPECT_EQ(desktop->current().system, SystemCursor::openHand);
    desktop->pop();
    EXPECT_EQ(desktop->current().system, SystemCursor::openHand) << "popping an empty stack changes nothing";
    EXPECT_EQ(desktop->cursorStackDepth(), 0u);

    Cursor cursorSeenByView;
    const auto view = std::make_shared<RecordingView>();
    view->onEvent = [&](const PointerEvent&) { cursorSeenByView = desktop->current(); };
    auto panel = shownPanel({{100, 100}, {100, 100}}, WindowLevel::normal, view);
    // Cursor rectangles are panel-local: this one covers desktop x from 100 to 150. A pointer at
    // 120 is inside it and one at 170 is still over the panel but outside the rectangle.
    panel->setCursorRects({{{{0, 0}, {50, 100}}, {SystemCursor::pointingHand, nullptr}}});
    EXPECT_EQ(desktop->panel(panel->windowNumber())->cursorRectUpdates, 1u);
    desktop->movePointer({120, 150});
    EXPECT_EQ(desktop->current().system, SystemCursor::pointingHand);
    EXPECT_EQ(cursorSeenByView.system, SystemCursor::pointingHand) << "the cursor is set before the move arrives";
    // Puts the arrow back by hand. The next move meets no rectangle, so whatever was set last must
    // remain.
    desktop->set({});
    desktop->movePointer({170, 150});
    EXPECT_EQ(desktop->current().system, SystemCursor::arrow) << "outside every rect the cursor stays";
}

TEST_F(HeadlessDesktopTest, WindowListDescribesVisibleWindowsAndCountsQueries) {
    auto panel = desktop->makePanel(configured({{10, 20}, {30, 40}}, "pet_a", WindowLevel::floating));
    EXPECT_EQ(desktop->onScreenWindows()->size(), 0u) << "an ordered-out panel is not listed";
    panel->orderFront();
    desktop->addForeignWindow({{{0, 0}, {500, 400}}, 77, "Editor", 0, "notes"});
    const auto list = desktop->onScreenWindows();
    ASSERT_TRUE(list.has_value());
    // The panel comes first although the foreign window was added later, because its floating
    // level, listed as 3, ranks above the foreign window's 0.
    EXPECT_EQ(*list, (std::vector<WindowInfo>{{1, {{10, 20}, {30, 40}}, 4242, "Plovtern", 3, "pet_a"},
                                              {2, {{0, 0}, {500, 400}}, 77, "Editor", 0, "notes"}}));
    desktop->setForeignWindowBounds(2, {{1, 2}, {3, 4}});
    EXPECT_EQ(desktop->onScreenWindows()->at(1).bounds, Rect({{1, 2}, {3, 4}}));
    desktop->setWindowListAvailable(false);
    EXPECT_FALSE(desktop->onScreenWindows().has_value());
    // Every call since the start counts, including the one on the empty desktop and the last one,
    // which gave no answer.
    EXPECT_EQ(desktop->windowListQueryCount(), 4u);
    EXPECT_EQ(desktop->currentProcessId(), 4242);
}

TEST_F(HeadlessDesktopTest, WindowListReportsWhichForeignWindowsAreFullscreen) {
    ForeignWindow video{{{0, 0}, {1440, 900}}, 77, "Player", 0, "film"};
    video.fullscreen = true;
    desktop->addForeignWindow(video);
    // Added last at the same level, so it is listed in front of the player. The equal bounds show
    // that the list reports the flag and does not infer it from size.
    desktop->addForeignWindow({{{0, 0}, {1440, 900}}, 78, "Editor", 0, "notes"});  // as large, not fullscreen
    const auto list = desktop->onScreenWindows();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->at(0).ownerName, "Editor");
    EXPECT_FALSE(list->at(0).fullscreen);
    EXPECT_EQ(list->at(1).ownerName, "Player");
    EXPECT_TRUE(list->at(1).fullscreen);
}

TEST_F(HeadlessDesktopTest, WindowListQueriesFromPoolThreadsWhilePanelsChange) {
    constexpr int queries = 400;
    std::atomic<int> answered{0};
    // The counter and the latch live outside the pool's block because its jobs hold references to
    // both.
    std::latch done(queries);
    {
        async::ThreadPool pool("window-list", 4);
        for (int i = 0; i < queries; ++i)
            pool.post([&] {
                const auto list = desktop->onScreenWindows();
                if (list) {
                    for (const WindowInfo& info : *list) EXPECT_GT(info.windowNumber, 0u);
                    answered.fetch_add(1);
                }
                // Counted down whether or not a list came back. A query without an answer
                // therefore shows up as a failed expectation below and not as a test that hangs.
                done.count_down();
            });
        // Meanwhile this thread creates, resizes, hides and destroys panels and moves the pointer,
        // so queries run against a window list that keeps changing. Each panel is destroyed at the
        // end of its pass.
        for (int i = 0; i < 100; ++i) {
            auto panel = shownPanel({{double(i), 0}, {10, 10}});
            panel->setFrame({{0, double(i)}, {20, 20}});
            desktop->movePointer({5, double(i)});
            panel->orderOut();
        }
        // Returns once all 400 jobs have counted down, which makes both totals final before they
        // are compared.
        done.wait();
    }
    EXPECT_EQ(answered.load(), queries);
    EXPECT_EQ(desktop->windowListQueryCount(), static_cast<std::size_t>(queries));
}

TEST_F(HeadlessDesktopTest, KeyFocusHonoursTheConfigurationAndPressesActivateNothing) {
    PanelConfiguration refusing;
    refusing.contentRect = {{0, 0}, {100, 100}};
    refusing.canBecomeKey = false;
    refusing.canBecomeMain = false;
    auto panel = desktop->makePanel(refusing);
    panel->orderFront();
    desktop->clickPrimary({10, 10});
    EXPECT_FALSE(panel->isKey()) << "a press never activates";
    // Asking explicitly is refused as well, because the configuration says this panel cannot
    // become key.
    panel->makeKey();
    EXPECT_FALSE(panel->isKey());

    auto first = shownPanel({{200, 0}, {10, 10}});
    auto second = shownPanel({{300, 0}, {10, 10}});
    first->makeKey();
    // Taking the focus also takes it away from the previous holder, without any call on that
    // panel.
    second->makeKey();
    EXPECT_FALSE(first->isKey()) << "at most one key panel";
    EXPECT_TRUE(desktop->panel(second->windowNumber())->isKey);
}

TEST_F(HeadlessDesktopTest, PanelStateRecordsContentMenusAndDestructionRemovesIt) {
    PanelConfiguration configuration = configured({{0, 0}, {100, 100}}, "pet", WindowLevel::floating);
    configuration.collectionBehavior = 337;
    configuration.hasShadow = false;
    auto panel = desktop->makePanel(configuration);
    const auto image = std::make_shared<const BitmapImage>(BitmapImage{1, 1, 4, {1, 2, 3, 4}});
    // The transform mirrors the image horizontally. Setting the content once must register as
    // exactly one update.
    panel->setContent({image, {{0, 0}, {100, 100}}, AffineTransform{}.scaled(-1, 1), 2});
    panel->setAlpha(0.5);
    MenuItem hide;
    hide.title = "Hide";
    hide.action = [] {};
    const auto menu = std::make_shared<const Menu>(Menu{"", {hide}});
    panel->popUpContextMenu(menu, {});
    const auto state = desktop->panel(panel->windowNumber());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->content.image.get(), image.get()) << "the bitmap is shared, not copied";
    EXPECT_EQ(state->contentUpdates, 1u);
    EXPECT_EQ(state->alpha, 0.5);
    EXPECT_EQ(state->collectionBehavior, 337u);
    EXPECT_EQ(state->title, "pet");
    EXPECT_FALSE(state->hasShadow);
    EXPECT_EQ(desktop->lastContextMenu(), menu);
    // Read before the panel is destroyed, since the number is the only way to ask the desktop
    // about it afterwards.
    const std::uint64_t number = panel->windowNumber();
    panel->orderFront();
    // The panel is on screen at this moment, so its destruction has to clear both the lookup by
    // number and the visible window list.
    panel.reset();
    EXPECT_FALSE(desktop->panel(number).has_value());
    EXPECT_TRUE(desktop->onScreenWindows()->empty());
}

TEST_F(HeadlessDesktopTest, SecondsSinceLastInputCountsFromTheLastEvent) {
    clock->advanceBy(3);
    EXPECT_EQ(desktop->secondsSinceLastInput(), 3) << "from creation before any event";
    desktop->movePointer({1, 1});
    // The move reset the count at 103 on the clock, so advancing by 1.5 gives exactly 1.5. These
    // values have exact binary forms, which allows a plain equality check.
    clock->advanceBy(1.5);
    EXPECT_EQ(desktop->secondsSinceLastInput(), 1.5);
    desktop->clickSecondary({1, 1});
    EXPECT_EQ(desktop->secondsSinceLastInput(), 0);
    EXPECT_EQ(desktop->location(), (Point{1, 1}));
}

TEST_F(HeadlessDesktopTest, WorkspaceReportsWakeAndTheFrontmostApplication) {
    int wakes = 0, screenChanges = 0;
    desktop->addObserver(WorkspaceEvent::didWake, [&] { ++wakes; });
    desktop->addObserver(WorkspaceEvent::screensChanged, [&] { ++screenChanges; });
    desktop->wake();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(screenChanges, 0);
    EXPECT_FALSE(desktop->frontmostApplication().has_value());
    desktop->setFrontmostApplication(RunningApplication{77, "org.example.editor", "Editor"});
    EXPECT_EQ(desktop->frontmostApplication()->localizedName, "Editor");
    const Desktop bundle = desktop->bundle();
    EXPECT_EQ(bundle.workspace->frontmostApplication()->processId, 77);
    // The bundle hands out the same desktop object under its separate interfaces. The cast is
    // needed because a base class part of an object can have a different address from the object
    // itself.
    EXPECT_EQ(bundle.mouse.get(), static_cast<Mouse*>(desktop.get()));
}

TEST_F(HeadlessDesktopTest, AnotherProcessBecomingFrontmostIsAnActivation) {
    std::vector<std::optional<std::int32_t>> heard;  // the frontmost process each observer call saw
    const auto observer = desktop->addObserver(WorkspaceEvent::applicationActivated, [&] {
        // The observer gets no argument and asks the desktop instead, so the new application must
        // be stored before observers are called.
        const auto frontmost = desktop->frontmostApplication();
        heard.push_back(frontmost ? std::optional(frontmost->processId) : std::nullopt);
    });
    int otherEvents = 0;
    desktop->addObserver(WorkspaceEvent::activeSpaceChanged, [&] { ++otherEvents; });
    desktop->addObserver(WorkspaceEvent::screensChanged, [&] { ++otherEvents; });
    struct Case {
        const char* name;
        std::optional<RunningApplication> frontmost;
        bool activates;
    };
    const RunningApplication editor{77, "org.example.editor", "Editor"};
    const RunningApplication editorHelper{77, "org.example.editor.helper", "Editor Helper"};
    const RunningApplication browser{78, "org.example.browser", "Browser"};
    // The cases run in sequence on one desktop, each compared with what the previous one left in
    // front. Only a process id that differs from the current one activates: the helper shares 77
    // with the editor and is silent. Clearing is silent too, but it forgets the browser, so the
    // browser's return counts again.
    for (const Case& c : {Case{"first application", editor, true}, Case{"the same application again", editor, false},
                          Case{"another name of the same process", editorHelper, false},
                          Case{"another process", browser, true}, Case{"nothing frontmost", std::nullopt, false},
                          Case{"back from nothing", browser, true}}) {
        SCOPED_TRACE(c.name);
        const std::size_t before = heard.size();
        desktop->setFrontmostApplication(c.frontmost);
        ASSERT_EQ(heard.size(), before + (c.activates ? 1 : 0));
        if (c.activates) {
            EXPECT_EQ(heard.back(), c.frontmost->processId) << "observers see the new application";
        }
    }
    desktop->removeObserver(observer);
    desktop->setFrontmostApplication(editor);
    // The three are the editor, the browser and the browser's return after nothing was frontmost.
    EXPECT_EQ(heard.size(), 3u) << "a removed observer hears nothing";
    EXPECT_EQ(otherEvents, 0);
}

TEST_F(HeadlessDesktopTest, ANewSpaceNumberIsASpaceChange) {
    std::vector<int> heard;  // the active space each observer call saw
    const auto observer =
        desktop->addObserver(WorkspaceEvent::activeSpaceChanged, [&] { heard.push_back(desktop->activeSpace()); });
    int activations = 0;
    desktop->addObserver(WorkspaceEvent::applicationActivated, [&] { ++activations; });
    EXPECT_EQ(desktop->activeSpace(), 0);
    desktop->setActiveSpace(0);
    EXPECT_TRUE(heard.empty()) << "the space it is on already";
    desktop->setActiveSpace(2);
    desktop->setActiveSpace(2);
    desktop->setActiveSpace(1);
    // The repeated 2 is heard once, and going back down to 1 counts like any other change.
    EXPECT_EQ(heard, (std::vector<int>{2, 1}));
    desktop->removeObserver(observer);
    desktop->setActiveSpace(3);
    EXPECT_EQ(heard.size(), 2u) << "a removed observer hears nothing";
    EXPECT_EQ(desktop->activeSpace(), 3);
    EXPECT_EQ(activations, 0);
}

TEST_F(HeadlessDesktopTest, WorkspaceRecordsTheURLsItWasAskedToOpen) {
    EXPECT_TRUE(desktop->openedURLs().empty());
    // Asked once through the bundle's interface and once on the desktop itself; both requests end
    // up in one list, in the order they were made.
    EXPECT_TRUE(desktop->bundle().workspace->openURL("file:///tmp/pets/"));
    EXPECT_TRUE(desktop->openURL("https://example.invalid/help"));
    EXPECT_EQ(desktop->openedURLs(), (std::vector<std::string>{"file:///tmp/pets/", "https://example.invalid/help"}));
}

TEST_F(HeadlessDesktopTest, AccessibilityIsTrustedUnlessToldCountsPromptsAndNeverAnswersFalse) {
    Accessibility& accessibility = *desktop->bundle().accessibility;
    // The argument says whether the user may be prompted. It raises the prompt count only when
    // trust is missing, as the calls further down show.
    EXPECT_TRUE(accessibility.isProcessTrusted(true));
    EXPECT_EQ(desktop->accessibilityPromptCount(), 0u) << "a trusted process is never prompted";
    const auto window = desktop->addForeignWindow(ForeignWindow{{{0, 0}, {100, 100}}, 77, "Player", 0, {}, false});
    desktop->addForeignWindow(ForeignWindow{{{0, 0}, {1440, 900}}, 78, "Editor", 0, {}, false});
    // An empty optional stands for no full-screen window known, so callers must not expect a plain
    // false. The same answer comes back for 79, a process with no window at all.
    EXPECT_EQ(accessibility.applicationReportsFullScreen(77), std::nullopt);
    EXPECT_EQ(accessibility.applicationReportsFullScreen(78), std::nullopt) << "covering is not being full screen";
    desktop->setForeignWindowFullscreen(window, true);
    EXPECT_EQ(accessibility.applicationReportsFullScreen(77), true);
    // The player's window was added first and so lies behind the editor's, at the end of the list.
    EXPECT_EQ(desktop->onScreenWindows()->back().fullscreen, true) << "the window list sees the same window";
    EXPECT_EQ(accessibility.applicationReportsFullScreen(79), std::nullopt);
    // Every question counts, including those with an empty answer: 77 twice, 78 once and 79 once.
    EXPECT_EQ(desktop->accessibilityFullScreenQueryCount(), 4u);

    desktop->setProcessTrusted(false);
    EXPECT_FALSE(accessibility.isProcessTrusted(false));
    EXPECT_EQ(desktop->accessibilityPromptCount(), 0u);
    EXPECT_FALSE(accessibility.isProcessTrusted(true)) << "a prompt changes nothing by itself";
    EXPECT_EQ(desktop->accessibilityPromptCount(), 1u);
    // The player's window is still marked full screen, so the empty answer here comes from the
    // missing trust alone.
    EXPECT_EQ(accessibility.applicationReportsFullScreen(77), std::nullopt) << "nothing is read without trust";
}

}  // namespace
}  // namespace plovtern
