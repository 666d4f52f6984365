#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "app/AppTesting.hpp"
#include "app/DesktopPresentationTesting.hpp"
#include "app/CloudRuntimeHostAPIClient.hpp"
#include "app/MacAppDelegateTestAccess.hpp"

namespace plovtern {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A first start on an empty data folder: the built-in pets are seeded, both show in their own windows with an
// action of their own, the real behavior core decides what they play on ambient ticks, and a quit leaves
// their frames and memories on disk.
TEST(MacAppDelegateLaunch, AFirstStartShowsBothBuiltInPetsBehavingAndAQuitKeepsTheirFramesAndMemories) {
    AppHarness h(true);
    const auto delegate = h.launch();
    EXPECT_TRUE(DelegateAccess::desktopWorkflowsStarted(*delegate));
    h.advanceBy(2);

    EXPECT_EQ(DelegateAccess::petSlots(*delegate).activeOrder(), (std::vector<std::string>{vomel, quarne}));
    EXPECT_EQ(visiblePetIds(*delegate), (std::vector<std::string>{vomel, quarne}));
    ASSERT_TRUE(h.log.contains("Plovtern pets shown: pet_official_vomel, pet_official_quarne"));
    const auto vomelSlot = DelegateAccess::petSlots(*delegate).byPetId().at(vomel);
    const auto quarneSlot = DelegateAccess::petSlots(*delegate).byPetId().at(quarne);
    // Side by side in their default slots, not on top of each other.
    const auto vomelFrame = vomelSlot->controller().window().frame();
    const auto quarneFrame = quarneSlot->controller().window().frame();
    EXPECT_FALSE(vomelFrame.intersects(quarneFrame)) << "the two pets overlap";
    // Display settings from the built-in configuration.
    EXPECT_EQ(vomelSlot->lastAppliedDisplayScale(), 1.0);
    EXPECT_EQ(vomelSlot->lastAppliedDisplayOpacity(), 1.0);
    EXPECT_DOUBLE_EQ(vomelSlot->controller().window().alpha(), 1.0);

    // Ambient ticks through the real library: within three minutes each pet plays more than one action.
    std::map<std::string, std::set<std::string>> played;
    for (int second = 0; second < 180; ++second) {
        h.advanceBy(1);
        for (const auto& slot : DelegateAccess::petSlots(*delegate).ordered()) {
            if (const auto action = slot->controller().framePlayer().visibleActionId()) {
                played[slot->petId()].insert(*action);
            }
        }
    }
    EXPECT_GT(played[vomel].size(), 1u) << "Vomel kept to one action";
    EXPECT_GT(played[quarne].size(), 1u) << "Quarne kept to one action";
    for (const auto& line : h.log.lines()) {
        EXPECT_EQ(line.find("failed"), std::string::npos) << line;
        EXPECT_EQ(line.find("unavailable"), std::string::npos) << line;
    }

    h.quit(delegate);
    EXPECT_FALSE(vomelSlot->controller().window().isVisible());
    const auto defaults = nlohmann::json::parse(std::ifstream(h.defaultsFile()));
    int frames = 0;
    for (const auto& [key, value] : defaults.items()) {
        if (key.find(vomel) != std::string::npos || key.find(quarne) != std::string::npos) frames += 1;
    }
    EXPECT_EQ(frames, 2) << defaults.dump();
    for (const auto& petId : {vomel, quarne}) {
        // The test's bundle has no identifier: the development scope.
        const auto memory =
            PetRuntimeSlot::runtimeMemoryFileURL(petId, DelegateAccess::desktopPolicyProvider(*delegate), h.dataHome(),
                                                 DesktopPersistenceScope::development);
        ASSERT_TRUE(memory);
        EXPECT_TRUE(fs::exists(*memory)) << *memory;
    }
    // A second quit request changes nothing.
    EXPECT_FALSE(delegate->applicationShouldTerminate([] { ADD_FAILURE() << "proceeded twice"; }));
}

// Without the behavior core the pets still show, each start tries to bind it again and says so.
TEST(MacAppDelegateLaunch, WithoutTheBehaviorCoreThePetsStillShowAndEachStartSaysWhy) {
    AppHarness h;
    const auto delegate = h.launch(false);
    h.advanceBy(2);
    EXPECT_EQ(visiblePetIds(*delegate), (std::vector<std::string>{vomel, quarne}));
    int unavailable = 0;
    for (const auto& line : h.log.lines()) {
        if (line.starts_with("Plovtern runtime-core unavailable; runtime scheduler disabled: runtime_core_unavailable: "
                             "Runtime core dynamic library was not found")) {
            unavailable += 1;
        }
    }
    EXPECT_EQ(unavailable, 2);
    EXPECT_EQ(DelegateAccess::runtimeHosting(*delegate).decisionProvider(), nullptr);
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).byPetId().at(vomel)->runtimeScheduler(), nullptr);
    h.quit(delegate);
}

// One pet whose saved runtime package is broken (a folder where its "pet.json" belongs) keeps neither itself
// nor the other pet off the desktop: the package is prepared again and the pet runs from it, with a log line
// saying it could not be saved.
TEST(MacAppDelegateLaunch, APetWhosePackageCannotBeSavedStillShowsBesideTheOtherPet) {
    AppHarness h;
    const auto package = PetRuntimeSlot::runtimeMemoryFileURL(vomel, DesktopPolicyProvider::fallback(), h.dataHome(),
                                                              DesktopPersistenceScope::development)
                             ->parent_path() /
                         "pet.json";
    ASSERT_TRUE(fs::is_regular_file(package));
    fs::remove(package);
    fs::create_directories(package / "inside");

    const auto delegate = h.launch();
    h.advanceBy(5);

    EXPECT_EQ(visiblePetIds(*delegate), (std::vector<std::string>{vomel, quarne}));
    for (const auto& slot : DelegateAccess::petSlots(*delegate).ordered()) {
        EXPECT_TRUE(slot->controller().framePlayer().visibleActionId()) << slot->petId() << " shows no frame";
    }
    EXPECT_TRUE(h.log.contains("Plovtern pets shown: pet_official_vomel, pet_official_quarne"));
    EXPECT_TRUE(h.log.contains("Plovtern pet runtime package could not be saved: pet_official_vomel error="));
    EXPECT_TRUE(fs::is_directory(package / "inside"));
    h.quit(delegate);
}

// A pet the device state keeps on the desktop as installed whose files are gone from the cache, while nothing can
// bring them back: no empty window stands for it, the pets that can show do and are logged as shown ("none" when
// no pet can), the pet stays chosen for when its files return, and a quit does not wait for it.
TEST(MacAppDelegateLaunch, AnActivePetWhoseFilesAreGoneGetsNoWindowAndTheStartCompletes) {
    const std::string gone = "pet_gone";
    struct Row {
        const char* name;
        std::vector<std::string> active;
        std::vector<std::string> shown;
        std::string shownLine;
    };
    const std::vector<Row> rows{
        {"beside the built-in pets", {vomel, gone, quarne}, {vomel, quarne},
         "Plovtern pets shown: pet_official_vomel, pet_official_quarne ("},
        {"alone", {gone}, {}, "Plovtern pets shown: none ("},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AppHarness h;
        DesktopLocalDeviceStateSnapshot chosen;
        chosen.activePetIds = row.active;
        chosen.selectedPetId = row.active.front();
        chosen.localAvailabilityByPetId[gone] = "installed";
        h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>(chosen);
        auto context = h.context();
        // Offline: the pet reads come from the device's own data, as without a cloud client.
        context.makeAPIClient = [](const DesktopAPIClientConfiguration& configuration) {
            return std::make_shared<LocalRuntimeHostAPIClient>(
                configuration.bundledOfficialPetProvider, configuration.actionVersionCache,
                std::make_shared<OfflineReadProjectionPetLibrary>(configuration.offlineReadProjection), "1.0");
        };
        const auto panel = std::make_shared<RecordingControlPanel>();
        context.makeControlPanel = [panel](auto&&...) { return panel; };
        const auto delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        h.advanceBy(5);

        EXPECT_TRUE(h.log.contains(row.shownLine));
        EXPECT_TRUE(h.log.contains("Plovtern pet files missing: pet_gone"));
        EXPECT_EQ(visiblePetIds(*delegate), row.shown);
        const auto onScreen = h.slots.window.desktop->onScreenWindows();
        ASSERT_TRUE(onScreen);
        EXPECT_EQ(onScreen->size(), row.shown.size()) << "a window stands for the pet without files";
        EXPECT_EQ(h.deviceState->snapshot().activePetIds, row.active);

        bool proceeded = false;
        delegate->applicationShouldTerminate([&proceeded] { proceeded = true; });
        h.settle();
        EXPECT_TRUE(proceeded) << "the quit waits for the pet without files";
        EXPECT_FALSE(h.log.contains("Plovtern termination clean-up unfinished"));
    }
}

// The pets come first: the control panel, its window and its web engine, is built right after "pets shown" is
// logged, not at launch. Asked for before that, it is built and shown at once, and only once. Pets that do not come
// (their frames are never decoded) keep it waiting ten seconds at most, and so do none.
TEST(MacAppDelegateLaunch, TheControlPanelIsBuiltOnceThePetsAreShown) {
    const std::string shownLine = "Plovtern pets shown: pet_official_vomel, pet_official_quarne (";
    struct Row {
        const char* name;
        bool framesNeverDecoded;
        bool askedForAtOnce;
    };
    for (const Row& row : std::vector<Row>{{"the pets show", false, false},
                                           {"asked for at launch", false, true},
                                           {"the pets never show", true, false}}) {
        SCOPED_TRACE(row.name);
        AppHarness h;
        auto context = h.context();
        const auto panel = std::make_shared<RecordingControlPanel>();
        int builds = 0;
        bool shownWhenBuilt = false;
        context.makeControlPanel = [&](auto&&...) {
            ++builds;
            shownWhenBuilt = h.log.contains(shownLine);
            return panel;
        };
        const auto stalled = std::make_shared<async::ManualExecutor>();  // never run
        if (row.framesNeverDecoded) {
            context.window.trackQueues = ActionFrameTrackQueues{stalled, stalled, stalled};
            // A size of their own: no frame another test decoded is shared with them.
            context.window.frameDecodeSizeLimit = DesktopRenderFrameSizeLimit{47, 47};
        }
        const auto delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        if (row.askedForAtOnce) {
            delegate->openControlPanelFromPetMenu();
            EXPECT_EQ(builds, 1);
        } else {
            EXPECT_EQ(builds, 0) << "the control panel was built at launch";
        }
        h.advanceBy(5);
        if (row.framesNeverDecoded) {
            EXPECT_FALSE(h.log.contains(shownLine));
            EXPECT_EQ(builds, 0) << "the control panel did not wait for the pets";
            h.advanceBy(5.5);
            EXPECT_EQ(builds, 1) << "the control panel waited for pets that never came";
        } else {
            EXPECT_TRUE(h.log.contains(shownLine));
            EXPECT_EQ(builds, 1);
            if (!row.askedForAtOnce) {
                EXPECT_TRUE(shownWhenBuilt) << "built before the pets were shown";
            }
        }
        EXPECT_GE(panel->windowShows, 1);
        h.advanceBy(10);
        EXPECT_EQ(builds, 1);
        h.quit(delegate);
    }
}

TEST(MacAppDelegateLaunch, WorkflowsStartOnceAndNeverOnceQuittingBegan) {
    AppHarness h;
    const auto delegate = MacAppDelegate::make(h.context());
    delegate->applicationDidFinishLaunching();
    makeDelegateControlPanelWindowCommands(*delegate, DelegateAccess::services(*delegate).apiClient, std::nullopt)
        .onServiceReady();
    h.settle();
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).desktopStateGeneration(), 1);
    h.quit(delegate);

    AppHarness quitting;
    const auto early = MacAppDelegate::make(quitting.context());
    EXPECT_TRUE(early->applicationShouldTerminate([] {}));
    makeDelegateControlPanelWindowCommands(*early, nullptr, std::nullopt).onServiceReady();
    EXPECT_FALSE(DelegateAccess::desktopWorkflowsStarted(*early));
}

TEST(MacAppDelegateLaunch, ConstructionTakesThePolicysPresentationDefaultsAndSamplesTheClock) {
    AppHarness h;
    h.advanceBy(7);
    auto policy = DesktopPolicyProvider::fallback();
    policy.policy.desktopPresentation.fullscreenBehavior.defaultValue = "sideways";
    policy.policy.desktopPresentation.spaceVisibility.defaultValue = "every_space";
    const auto odd = MacAppDelegate::make(h.context(), policy);
    EXPECT_EQ(presentationOf(*odd).state().fullscreenBehavior(), DesktopFullscreenBehavior::show);
    EXPECT_EQ(presentationOf(*odd).state().spaceVisibility(), DesktopSpaceVisibility::allSpaces);
    EXPECT_EQ(DelegateAccess::automaticMovement(*odd).schedule().nextEdgePeekAllowedAt(), 0);
    EXPECT_EQ(DelegateAccess::petInteraction(*odd).pointerSampler().lastSampleAt(), 7);

    policy.policy.desktopPresentation.fullscreenBehavior.defaultValue = "edge_peek";
    policy.policy.desktopPresentation.spaceVisibility.defaultValue = "current_space";
    const auto named = MacAppDelegate::make(h.context(), policy);
    EXPECT_EQ(presentationOf(*named).state().fullscreenBehavior(), DesktopFullscreenBehavior::edgePeek);
    EXPECT_EQ(presentationOf(*named).state().spaceVisibility(), DesktopSpaceVisibility::currentSpace);
}

TEST(MacAppDelegateLaunch, TheFirstEdgePeekTimeIsDrawnFromTheInitialCooldownRange) {
    struct Case {
        std::vector<double> range;
        double low, high;
    };
    for (const auto& testCase : std::vector<Case>{{{30, 90}, 30, 90}, {{}, 0, 0}, {{1, 2, 3}, 0, 0}}) {
        AppHarness h;
        h.advanceBy(100);
        auto policy = DesktopPolicyProvider::fallback();
        policy.policy.edgePeek.automatic.initialCooldownRangeSeconds = testCase.range;
        const auto delegate = MacAppDelegate::make(h.context(), policy);
        delegate->applicationDidFinishLaunching();
        EXPECT_GE(DelegateAccess::automaticMovement(*delegate).schedule().nextEdgePeekAllowedAt(), 100 + testCase.low);
        EXPECT_LE(DelegateAccess::automaticMovement(*delegate).schedule().nextEdgePeekAllowedAt(), 100 + testCase.high);
        h.settle();
        h.quit(delegate);
    }
}

TEST(MacAppDelegateLaunch, TheStoredActivityLevelIsReadAtLaunchAndOnlyItsExactNamesCount) {
    for (const auto& [stored, expected] : std::vector<std::pair<std::string, DesktopActivityLevel>>{
             {"lively", DesktopActivityLevel::lively}, {"Lively", DesktopActivityLevel::balanced}}) {
        AppHarness h;
        auto context = h.context();
        context.standardUserDefaults->set(NativeBehaviorPreferences::standardActivityLevelKey, stored);
        const auto delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        EXPECT_EQ(DelegateAccess::nativeBehaviorSettings(*delegate).settings().activityLevel, expected) << stored;
        h.settle();
        h.quit(delegate);
    }
}

}  // namespace
}  // namespace plovtern
