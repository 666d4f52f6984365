/*
 * Checks how the pet's panel is configured and how overlapping snapshot() calls share one read of
 * the on-screen window list. Most tests drive two manual executors by hand in the order main,
 * background, main: the callers run up to their wait, the read happens, then the callers resume
 * with the result. Counting the desktop's window-list queries shows when calls shared a read and
 * when a new one was made. The last two tests replace the manual executors with real thread pools,
 * and use a gate or a latch to make the calls overlap.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <vector>

#include "petwindow/PetNonActivatingPanel.hpp"
#include "petwindow/QuartzWindowInfoSnapshotProvider.hpp"
#include "platform/async/Async.hpp"
#include "platform/headless/HeadlessDesktop.hpp"

using namespace plovtern;

namespace {

using Snapshot = std::optional<QuartzWindowInfoSnapshot>;

class PetPanelSnapshotTest : public ::testing::Test {
protected:
    // Work on these two executors waits until the test runs them, so a test can stop between a
    // caller's request and the read that answers it.
    std::shared_ptr<async::ManualExecutor> main = std::make_shared<async::ManualExecutor>(100);
    std::shared_ptr<async::ManualExecutor> background = std::make_shared<async::ManualExecutor>(100);
    // Must stay below main: members are initialised in declaration order, and this initialiser
    // uses main.
    std::shared_ptr<HeadlessDesktop> desktop = HeadlessDesktop::make(main);

    void SetUp() override { desktop->addScreen({{0, 0}, {1440, 900}}, {{0, 25}, {1440, 875}}); }

    // Reads through the desktop's own window list, so they show up in windowListQueryCount(), and
    // performs them on the background executor.
    std::unique_ptr<QuartzWindowInfoSnapshotProvider> makeProvider() {
        return std::make_unique<QuartzWindowInfoSnapshotProvider>(desktop->bundle().windowList, background);
    }
};

TEST_F(PetPanelSnapshotTest, PetPanelFloatsOnEverySpaceWithoutShadowAndNeverTakesFocus) {
    const Rect frame{{1200, 80}, {164, 164}};
    auto panel = makePetNonActivatingPanel(*desktop, frame);
    const auto state = desktop->panel(panel->windowNumber());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->title, "Plovtern 桌宠");
    EXPECT_EQ(state->frame, frame);
    EXPECT_EQ(state->level, WindowLevel::floating);
    // 337 is 1 + 16 + 64 + 256, the AppKit collection-behaviour bits for the four properties in
    // the message, in that order.
    EXPECT_EQ(state->collectionBehavior, 337u) << "all spaces, stationary, out of cycling, beside fullscreen apps";
    EXPECT_FALSE(state->hasShadow);
    EXPECT_FALSE(state->visible) << "shown only when the controller orders it front";
    EXPECT_FALSE(state->ignoresMouseEvents);

    panel->orderFront();
    panel->makeKey();
    EXPECT_FALSE(panel->isKey()) << "asked by the application";
    // The point lies inside the frame (x 1200 to 1364, y 80 to 244). The target check after it
    // proves that the click reached the panel, so the key check that follows is not passing merely
    // because the click missed.
    desktop->clickPrimary({1280, 160});
    EXPECT_EQ(desktop->lastPointerTarget(), (PointerTarget{PointerTarget::Kind::panel, panel->windowNumber()}));
    EXPECT_FALSE(panel->isKey()) << "clicked by the user";

    // An ordinary panel in the same place does become key: the refusal is the pet panel's own.
    PanelConfiguration ordinary;
    ordinary.contentRect = frame;
    auto other = desktop->makePanel(ordinary);
    other->orderFront();
    other->makeKey();
    EXPECT_TRUE(other->isKey());
}

TEST_F(PetPanelSnapshotTest, CallersThatOverlapShareOneReadOffTheMainExecutor) {
    auto pet = makePetNonActivatingPanel(*desktop, {{100, 100}, {164, 164}});
    pet->orderFront();
    desktop->addForeignWindow({{{0, 0}, {800, 600}}, 501, "Editor", 0, "notes.txt"});
    desktop->addForeignWindow({{{200, 820}, {1240, 80}}, 77, "Dock", 20, std::nullopt});
    // Read straight from the desktop and before the baseline count is taken, so this query does
    // not enter the differences checked later.
    const auto expected = desktop->onScreenWindows();
    ASSERT_TRUE(expected);
    ASSERT_EQ(expected->size(), 3u);

    auto provider = makeProvider();
    const std::size_t before = desktop->windowListQueryCount();
    auto first = async::spawn(*main, provider->snapshot());
    auto second = async::spawn(*main, provider->snapshot());
    // Brings both callers as far as they can get without the background executor. The unchanged
    // count then shows that the read was handed over and not done here.
    main->runUntilIdle();
    EXPECT_EQ(desktop->windowListQueryCount(), before) << "nothing reads the list on the main executor";
    // A caller that arrives while the read is under way joins it too.
    auto third = async::spawn(*main, provider->snapshot());
    main->runUntilIdle();
    // The single read happens here. The callers belong to the main executor, so they are not
    // expected to be done until main has run once more.
    background->runUntilIdle();
    EXPECT_EQ(desktop->windowListQueryCount(), before + 1);
    main->runUntilIdle();
    ASSERT_TRUE(first.isDone() && second.isDone() && third.isDone());
    EXPECT_EQ(desktop->windowListQueryCount(), before + 1) << "one read for all three";

    const Snapshot got = first.result();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->windowInfos, *expected) << "front to back, as the list has them";
    // The Dock window has level 20, the pet's panel floats and the editor is at level 0, which
    // gives the indices 0, 1 and 2 from front to back. 4242 is the process id the headless desktop
    // reports for its own panels.
    EXPECT_EQ(got->windowInfos[0].ownerName, "Dock");
    EXPECT_EQ(got->windowInfos[1].ownerProcessId, 4242) << "the pet's own window is listed with its title";
    EXPECT_EQ(got->windowInfos[1].title, "Plovtern 桌宠");
    EXPECT_EQ(got->windowInfos[2].title, "notes.txt");
    EXPECT_EQ(second.result(), got);
    EXPECT_EQ(third.result(), got);
}

TEST_F(PetPanelSnapshotTest, AFinishedReadIsNotKept) {
    const auto editor = desktop->addForeignWindow({{{0, 0}, {800, 600}}, 501, "Editor", 0, "a"});
    auto provider = makeProvider();
    auto first = async::spawn(*main, provider->snapshot());
    main->runUntilIdle();
    background->runUntilIdle();
    main->runUntilIdle();
    ASSERT_TRUE(first.isDone());
    // The new baseline is taken after the first read has completed, so exactly one more query
    // means that the second call did not reuse it.
    const std::size_t after = desktop->windowListQueryCount();

    desktop->setForeignWindowBounds(editor, {{10, 10}, {500, 400}});
    auto second = async::spawn(*main, provider->snapshot());
    provider.reset();  // the call under way does not need the provider any more
    main->runUntilIdle();
    background->runUntilIdle();
    main->runUntilIdle();
    ASSERT_TRUE(second.isDone());
    EXPECT_EQ(desktop->windowListQueryCount(), after + 1) << "a new read";
    ASSERT_TRUE(second.result());
    // The moved bounds show that the new read also supplied the result. The count alone would not
    // rule out an old snapshot being returned.
    EXPECT_EQ(second.result()->windowInfos.at(0).bounds, Rect({{10, 10}, {500, 400}}));
}

TEST_F(PetPanelSnapshotTest, AnUnavailableListGivesNoSnapshotToEverySharer) {
    desktop->addForeignWindow({{{0, 0}, {800, 600}}, 501, "Editor", 0, "a"});
    desktop->setWindowListAvailable(false);
    auto provider = makeProvider();
    auto first = async::spawn(*main, provider->snapshot());
    auto second = async::spawn(*main, provider->snapshot());
    main->runUntilIdle();
    background->runUntilIdle();
    main->runUntilIdle();
    ASSERT_TRUE(first.isDone() && second.isDone());
    // A list that cannot be read is passed on as an empty optional, not as an exception or as a
    // snapshot without windows.
    EXPECT_EQ(first.result(), std::nullopt);
    EXPECT_EQ(second.result(), std::nullopt);

    desktop->setWindowListAvailable(true);
    auto third = async::spawn(*main, provider->snapshot());
    main->runUntilIdle();
    background->runUntilIdle();
    main->runUntilIdle();
    ASSERT_TRUE(third.isDone());
    EXPECT_TRUE(third.result()) << "the failure was not kept either";
}

TEST_F(PetPanelSnapshotTest, ACreatorThatStopsWaitingLeavesNoStaleReadBehind) {
    const auto editor = desktop->addForeignWindow({{{0, 0}, {800, 600}}, 501, "Editor", 0, "a"});
    auto provider = makeProvider();
    auto creator = async::spawn(*main, provider->snapshot());
    auto joiner = async::spawn(*main, provider->snapshot());
    main->runUntilIdle();
    // At this point both callers wait for a read that the background executor has not run yet.
    // Cancelling the caller that came first must not take the read away from the one that joined
    // it.
    creator.cancel();
    main->runUntilIdle();
    background->runUntilIdle();
    main->runUntilIdle();
    ASSERT_TRUE(creator.isDone() && joiner.isDone());
    // The cancelled task is done too, but asking for its result throws, so isDone() alone does not
    // mean that there is a value.
    EXPECT_THROW(creator.result(), async::TaskCancelled);
    ASSERT_TRUE(joiner.result()) << "the read went on for the one still waiting";
    const std::size_t after = desktop->windowListQueryCount();

    // Moving the window makes a leftover visible: if the finished read were still stored because
    // its creator had gone, the next caller would get the old bounds.
    desktop->setForeignWindowBounds(editor, {{10, 10}, {500, 400}});
    auto later = async::spawn(*main, provider->snapshot());
    main->runUntilIdle();
    background->runUntilIdle();
    main->runUntilIdle();
    ASSERT_TRUE(later.isDone());
    EXPECT_EQ(desktop->windowListQueryCount(), after + 1) << "a new read, not the finished one";
    EXPECT_EQ(later.result()->windowInfos.at(0).bounds, Rect({{10, 10}, {500, 400}}));
}

// A window list whose reads wait until the test lets them through.
class GatedWindowList final : public WindowList {
public:
    GatedWindowList(std::shared_ptr<WindowList> inner, std::shared_future<void> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    std::optional<std::vector<WindowInfo>> onScreenWindows() const override {
        // Blocks the thread that performs the read, here the utility pool's. A shared future stays
        // ready once the promise is set, so reads after that pass straight through.
        gate_.wait();
        return inner_->onScreenWindows();
    }

private:
    std::shared_ptr<WindowList> inner_;
    std::shared_future<void> gate_;
};

TEST_F(PetPanelSnapshotTest, CallersOnAnotherThreadShareAReadOnABackgroundPool) {
    desktop->addForeignWindow({{{0, 0}, {800, 600}}, 501, "Editor", 0, "a"});
    std::promise<void> open;
    auto list = std::make_shared<GatedWindowList>(desktop->bundle().windowList, open.get_future().share());
    auto callers = std::make_shared<async::ThreadPool>("test.callers", 1);
    auto utility = std::make_shared<async::ThreadPool>("test.utility", 1);
    {
        // The inner scope destroys the provider and the task handles before the pools are released
        // below.
        QuartzWindowInfoSnapshotProvider provider(list, utility);
        auto first = async::spawn(*callers, provider.snapshot());
        auto second = async::spawn(*callers, provider.snapshot());
        // The callers' pool is serial: once this runs, both calls have started and are waiting.
        std::promise<void> bothWaiting;
        callers->post([&bothWaiting] { bothWaiting.set_value(); });
        bothWaiting.get_future().wait();
        // The read may finish only from here on. Without the gate it could end before the second
        // caller had started, and two reads would then be correct.
        open.set_value();
        const Snapshot a = first.wait();
        const Snapshot b = second.wait();
        ASSERT_TRUE(a);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a->windowInfos.size(), 1u);
        EXPECT_EQ(desktop->windowListQueryCount(), 1u);
    }
    callers.reset();
    utility.reset();
}

// Every pet's runtime scheduler asks for the list on the background pool, a strand each, while pets plan walks and
// drops on the main thread: calls come from several threads at once, and a read ends while others arrive.
async::Task<std::vector<Snapshot>> callTogether(QuartzWindowInfoSnapshotProvider& provider, std::latch& start,
                                                int calls) {
    // Blocks its thread until every caller holds one: the pool has a thread for each.
    start.arrive_and_wait();
    std::vector<Snapshot> got;
    // Awaits each snapshot before asking for the next, so one caller never overlaps itself.
    // Sharing can happen only between callers.
    for (int call = 0; call < calls; ++call) got.push_back(co_await provider.snapshot());
    co_return got;
}

TEST_F(PetPanelSnapshotTest, CallersOnSeveralThreadsAtOnceEachGetTheList) {
    desktop->addForeignWindow({{{0, 0}, {800, 600}}, 501, "Editor", 0, "a"});
    // The pool gets exactly callerCount threads because each caller blocks one at the latch; with
    // fewer, the blocked callers would leave no thread for the rest and the round would hang. In
    // total 4 x 4 x 150 = 2400 snapshots are checked. The number of reads is not, since it depends
    // on timing.
    constexpr int callerCount = 4, callsEach = 4, rounds = 150;
    auto callers = std::make_shared<async::ThreadPool>("test.callers", callerCount);
    auto utility = std::make_shared<async::ThreadPool>("test.utility", 1);
    {
        QuartzWindowInfoSnapshotProvider provider(desktop->bundle().windowList, utility);
        for (int round = 0; round < rounds; ++round) {
            // A latch cannot be reused, so each round makes its own. The callers hold it by
            // reference, and it must outlive the waits in the loop below.
            std::latch start(callerCount);
            std::vector<async::TaskHandle<std::vector<Snapshot>>> running;
            for (int caller = 0; caller < callerCount; ++caller)
                running.push_back(async::spawn(*callers, callTogether(provider, start, callsEach)));
            for (auto& caller : running) {
                const std::vector<Snapshot> got = caller.wait();
                ASSERT_EQ(got.size(), std::size_t(callsEach));
                for (const Snapshot& snapshot : got) {
                    ASSERT_TRUE(snapshot) << "round " << round;
                    EXPECT_EQ(snapshot->windowInfos.size(), 1u);
                }
            }
        }
    }
    callers.reset();
    utility.reset();
}

}  // namespace
