#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/AppTesting.hpp"
#include "bridge/GenerationReferenceImage.hpp"
#include "platform/ProcessTemporaryFolder.hpp"
#include "platform/Geometry.hpp"
#include "app/MacAppDelegateTestAccess.hpp"

namespace plovtern {
namespace {

using namespace testing;

// The background with a door: while it is shut, work sent there waits (a disk or a service that hangs);
// opening it lets the work through in order.
class GatedBackground final : public async::Executor {
public:
    explicit GatedBackground(std::shared_ptr<async::Executor> target) : target_(std::move(target)) {}
    ~GatedBackground() override { closeGate(); }

    bool shut = false;

    void post(async::Job job) override {
        if (shut) {
            held_.push_back(std::move(job));
        } else {
            target_->post(std::move(job));
        }
    }
    async::TimerId postAfter(double seconds, async::Job job) override {
        return target_->postAfter(seconds, std::move(job));
    }
    void cancelTimer(async::TimerId id) override { target_->cancelTimer(id); }
    double now() const override { return target_->now(); }

    std::size_t heldJobs() const { return held_.size(); }
    void open() {
        shut = false;
        while (!held_.empty()) {
            target_->post(std::move(held_.front()));
            held_.pop_front();
        }
    }

private:
    std::shared_ptr<async::Executor> target_;
    std::deque<async::Job> held_;
};

class TerminationTest : public ::testing::Test {
protected:
    std::shared_ptr<MacAppDelegate> launch() {
        auto context = h.context();
        context.makeControlPanel = [this](auto&&...) { return panel; };
        context.background = background;
        delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        // Asked for at once: the control panel hears everything from the start.
        delegate->openControlPanelFromPetMenu();
        h.settle();
        return delegate;
    }
    // Asks to quit; the count goes up with every reply.
    bool requestQuit() {
        return delegate->applicationShouldTerminate([this] {
            replies += 1;
            repliedAt = h.slots.now();
            activeAtReply = h.deviceState ? h.deviceState->snapshot().activePetIds : std::nullopt;
            behaviorAtReply = h.deviceState ? h.deviceState->snapshot().behaviorOverrides : JSONValue::Object{};
        });
    }
    void TearDown() override {
        background->open();
        h.settle();
    }
    // Each pet's place as a quit saves it, taken out of the defaults so that only a save can write it again.
    std::map<std::string, std::string> forgetSavedFrames() {
        auto& defaults = *DelegateAccess::context(*delegate).standardUserDefaults;
        const auto& policy = DelegateAccess::desktopPolicyProvider(*delegate);
        std::map<std::string, std::string> frames;
        for (const auto& [petId, slot] : DelegateAccess::petSlots(*delegate).byPetId()) {
            const auto& controller = slot->controller();
            frames[petId] = rectToString(controller.lastPersistentWindowFrame().value_or(controller.window().frame()));
            defaults.remove(policy.petWindowFrameStorageKey(petId));
        }
        return frames;
    }
    void expectSavedFrames(const std::map<std::string, std::string>& frames) const {
        const auto& defaults = *DelegateAccess::context(*delegate).standardUserDefaults;
        const auto& policy = DelegateAccess::desktopPolicyProvider(*delegate);
        for (const auto& [petId, frame] : frames) {
            EXPECT_EQ(defaults.string(policy.petWindowFrameStorageKey(petId)), frame) << petId;
        }
    }
    int timeoutLines() const {
        int n = 0;
        for (const auto& line : h.log.lines())
            n += line.starts_with("Plovtern termination clean-up unfinished") ? 1 : 0;
        return n;
    }

    AppHarness h;
    std::shared_ptr<GatedBackground> background = std::make_shared<GatedBackground>(h.slots.background);
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::shared_ptr<MacAppDelegate> delegate;
    int replies = 0;
    double repliedAt = -1;
    std::optional<std::vector<std::string>> activeAtReply;
    JSONValue::Object behaviorAtReply;
};

TEST_F(TerminationTest, QuitSavesEveryPetsPlaceAndTheActivePetsAsTheyWereAtTheRequest) {
    h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
    launch();
    h.advanceBy(2);
    const auto order = DelegateAccess::petSlots(*delegate).activeOrder();
    ASSERT_EQ(order.size(), 2U);
    const auto expectedFrames = forgetSavedFrames();
    // The store lost its list too; the quit puts back the delegate's own.
    h.deviceState->setActivePetIds({"pet_stale"});

    EXPECT_TRUE(requestQuit());
    // Clearing the delegate's list and stopping the pets come after the save.
    EXPECT_TRUE(DelegateAccess::petSlots(*delegate).activeOrder().empty());
    EXPECT_TRUE(DelegateAccess::petSlots(*delegate).byPetId().empty());
    h.settle();
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(activeAtReply, order);
    expectSavedFrames(expectedFrames);
}

// Once the desktop is lost the main loop never turns again: each pet's place, the active pets and a switch still
// queued are written before the save returns, and memory flushes stuck on the background hold it up only to its
// bound. A quit asked for afterwards starts nothing.
TEST_F(TerminationTest, ASaveWithoutTheDesktopWritesWhatTheQuitSavesBeforeItReturns) {
    h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
    launch();
    h.advanceBy(2);
    const auto order = DelegateAccess::petSlots(*delegate).activeOrder();
    ASSERT_EQ(order.size(), 2U);
    const auto expectedFrames = forgetSavedFrames();
    h.deviceState->setActivePetIds({"pet_stale"});
    background->shut = true;
    DelegateAccess::nativeBehaviorSettings(*delegate).persist("desktopRoaming", false, "menu");

    const auto started = std::chrono::steady_clock::now();
    delegate->saveWithoutTheDesktop();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    expectSavedFrames(expectedFrames);
    EXPECT_EQ(h.deviceState->snapshot().activePetIds, order);
    const auto behavior = h.deviceState->snapshot().behaviorOverrides;
    ASSERT_EQ(behavior.count("desktopRoaming"), 1U);
    EXPECT_EQ(behavior.at("desktopRoaming"), JSONValue(false));
    EXPECT_GE(took.count(), MacAppDelegate::lostDesktopMemoryFlushSeconds);
    EXPECT_TRUE(h.log.contains("Plovtern runtime memory not saved within")) << "no word of the memory left unsaved";
    EXPECT_FALSE(requestQuit());
}

// The copies and previews of picked reference pictures go with the quit; nothing of them is left in the
// temporary directory.
TEST_F(TerminationTest, QuitRemovesTheReferencePictureFolder) {
    launch();
    const auto root = GenerationReferenceImage::makeTemporaryRoot();
    std::filesystem::create_directories(GenerationReferenceImage::previewsDirectory());
    std::ofstream(GenerationReferenceImage::previewsDirectory() / "preview.png") << "png";
    EXPECT_TRUE(requestQuit());
    h.settle();
    EXPECT_EQ(replies, 1);
    EXPECT_FALSE(std::filesystem::exists(root));
}

// A start sweeps what crashed runs left in the temporary directory, and leaves a running instance's folder.
TEST_F(TerminationTest, LaunchingSweepsReferencePictureFoldersOfCrashedRunsOnly) {
    const auto parent = std::filesystem::temp_directory_path();
    const auto lockFile = std::string(ProcessTemporaryFolder::lockFileName);
    std::filesystem::path crashed;
    {
        ProcessTemporaryFolder earlierRun(parent, std::string(GenerationReferenceImage::temporaryRootPrefix));
        crashed = earlierRun.make();
        std::ofstream(crashed / "preview.png") << "png";
    }  // gone without removing it
    std::filesystem::last_write_time(crashed / lockFile,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    ProcessTemporaryFolder running(parent, std::string(GenerationReferenceImage::temporaryRootPrefix));
    running.make();
    std::filesystem::last_write_time(running.path() / lockFile,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));

    launch();
    h.settle();
    EXPECT_FALSE(std::filesystem::exists(crashed));
    EXPECT_TRUE(std::filesystem::exists(running.path() / lockFile));
    running.remove();
    // Quit as the application does, so that nothing the launch started outlives the test.
    requestQuit();
    h.settle();
    EXPECT_EQ(replies, 1);
}

TEST_F(TerminationTest, ABehaviorSettingQueuedJustBeforeQuittingIsWrittenBeforeTheReply) {
    h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
    launch();
    // Every switch flipped in a hurry: the writes, one after another, outlast the pets' stops.
    JSONValue::Object expected;
    for (const char* key : {"clickThrough", "desktopRoaming", "doNotDisturb", "edgePeek", "gravityMode",
                            "mouseReaction", "toyWandAutoTrigger", "toyWandMode"}) {
        DelegateAccess::nativeBehaviorSettings(*delegate).persist(key, true, "menu");
        expected[key] = JSONValue(true);
    }
    ASSERT_TRUE(DelegateAccess::nativeBehaviorSettings(*delegate).persistenceDrain().valid());
    requestQuit();
    h.settle();
    ASSERT_EQ(replies, 1);
    EXPECT_EQ(behaviorAtReply, expected);
}

TEST_F(TerminationTest, ASecondRequestWhileCleaningUpStartsNothingAndTheFirstRepliesOnce) {
    launch();
    const auto loop = DelegateAccess::nativeBehaviorLoop(*delegate).task();
    ASSERT_TRUE(loop.valid());
    EXPECT_TRUE(requestQuit());
    int secondReplies = 0;
    EXPECT_FALSE(delegate->applicationShouldTerminate([&secondReplies] { secondReplies += 1; }));
    h.advanceBy(MacAppDelegate::terminationCleanupTimeoutSeconds * 2);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(secondReplies, 0);
    EXPECT_EQ(panel->cleanups, 1);
    EXPECT_EQ(panel->closes, 1);
    EXPECT_EQ(DelegateAccess::services(*delegate).controlPanelWindowController, nullptr);
    EXPECT_EQ(timeoutLines(), 0);
    // The native behavior loop was stopped and never comes back.
    EXPECT_TRUE(loop.isCancelled());
    EXPECT_FALSE(DelegateAccess::nativeBehaviorLoop(*delegate).task().valid());
    DelegateAccess::nativeBehaviorLoop(*delegate).restart();
    EXPECT_FALSE(DelegateAccess::nativeBehaviorLoop(*delegate).task().valid());
    EXPECT_FALSE(DelegateAccess::desktopWorkflowsStarted(*delegate));
    EXPECT_EQ(DelegateAccess::services(*delegate).apiClient, nullptr);
}

TEST_F(TerminationTest, WithNoPetsAndNothingPendingTheReplyComesAtOnce) {
    delegate = MacAppDelegate::make(h.context());
    const double requestedAt = h.slots.now();
    EXPECT_TRUE(requestQuit());
    h.settle();
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(repliedAt, requestedAt);
    // Its time limit was dropped with the reply.
    h.advanceBy(MacAppDelegate::terminationCleanupTimeoutSeconds * 2);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(timeoutLines(), 0);
}

// A service that never finishes (here: every background job, so the pets' memory flushes and the settings
// write hang) cannot keep the program from ending: the reply comes at the time limit, once.
TEST_F(TerminationTest, AStuckCleanUpIsAnsweredAtTheTimeLimit) {
    h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
    launch();
    h.advanceBy(2);
    ASSERT_FALSE(DelegateAccess::petSlots(*delegate).byPetId().empty());
    background->shut = true;
    DelegateAccess::nativeBehaviorSettings(*delegate).persist("desktopRoaming", false, "menu");
    const double requestedAt = h.slots.now();
    requestQuit();
    h.advanceBy(MacAppDelegate::terminationCleanupTimeoutSeconds - 0.01);
    EXPECT_EQ(replies, 0);
    EXPECT_GT(background->heldJobs(), 0U);
    h.advanceBy(0.02);
    EXPECT_EQ(replies, 1);
    EXPECT_DOUBLE_EQ(repliedAt, requestedAt + MacAppDelegate::terminationCleanupTimeoutSeconds);
    EXPECT_EQ(timeoutLines(), 1);

    // The stuck work finishing later answers nothing more.
    background->open();
    h.advanceBy(1);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(timeoutLines(), 1);
    EXPECT_EQ(h.deviceState->snapshot().behaviorOverrides.count("desktopRoaming"), 1U);
}

TEST_F(TerminationTest, AFailingWriteOfTheActivePetsDoesNotHoldTheQuitUp) {
    class FailingStore final : public DesktopLocalDeviceStateStoring {
    public:
        DesktopLocalDeviceStateSnapshot snapshot() const override { return {}; }
        void setActivePetIds(std::vector<std::string>) override { throw std::runtime_error("disk full"); }
        void setSelectedPetId(std::string) override {}
        void setBehaviorOverride(std::string, JSONValue) override {}
    };
    auto context = h.context();
    context.openLocalDeviceStateStore = [] { return std::make_shared<FailingStore>(); };
    delegate = MacAppDelegate::make(std::move(context));
    delegate->applicationDidFinishLaunching();
    h.settle();
    requestQuit();
    h.settle();
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(timeoutLines(), 0);
}

}  // namespace
}  // namespace plovtern
