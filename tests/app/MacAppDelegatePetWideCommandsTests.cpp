/*
 * Checks the commands that act on all pets at once, and the one that opens the local cache folder.
 * A pet can be hidden for the user and for a full-screen application separately, and its window
 * returns only when neither reason is left. The recording control panel gathers events until a
 * test clears them, so tests clear it just before the step they measure. The folder tests use a
 * delegate that has not been launched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/DesktopPresentationTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/PetMovementTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;

// Compared as a whole vector, so the order and the number of events count too. Hiding and showing
// are both expected to send this same list.
std::vector<std::pair<std::string, std::string>> allPetsHiddenEvents() {
    return {{"shell.changed", "all_pets_hidden"},
            {"petLibrary.changed", "all_pets_hidden"},
            {"runtime.changed", "all_pets_hidden"}};
}

JSONValue globalAppearance(bool alwaysOnTop, bool petsHidden) {
    return JSONValue(JSONValue::Object{
        {"localSettings",
         JSONValue(JSONValue::Object{{"appearance", JSONValue(JSONValue::Object{{"alwaysOnTop", JSONValue(alwaysOnTop)},
                                                                                 {"petsHidden", JSONValue(petsHidden)}})}})}});
}

// Another application comes to the front in full screen, and the pets are set to hide for it.
void hidePetsForAFullscreenPlayer(SlotHarness& slots, MacAppDelegate& delegate) {
    // Process 777 links the window to the frontmost application, and its bounds equal the primary
    // screen's frame. The behavior is chosen before the state is applied, so the pets are already
    // hidden when the helper returns.
    auto& desktop = *slots.window.desktop;
    (void)desktop.addForeignWindow(ForeignWindow{primaryScreenFrame, 777, "Player", 0, "Film", true});
    desktop.setFrontmostApplication(RunningApplication{777, "com.example.player", "Player"});
    chooseFullscreenBehavior(delegate, DesktopFullscreenBehavior::hide);
    presentationOf(delegate).applyFullscreenAppearanceState();
    slots.settle();
}

TEST(PetWideCommands, HidingAllAndShowingAllKeepsPetsHiddenForFullscreenHidden) {
    MovementHarness h;
    const auto a = h.addPet("pet_a", rect(200, 25, 164, 164));
    const auto b = h.addPet("pet_b", rect(600, 25, 164, 164));
    ASSERT_TRUE(a->controller().window().isVisible());

    // Hiding takes effect within the call, so it is checked at once, while showing is checked only
    // after the executor has settled.
    presentationOf(*h.delegate).setAllPetsHidden(true);
    EXPECT_TRUE(presentationOf(*h.delegate).state().allPetsHidden());
    for (const auto& slot : {a, b}) EXPECT_FALSE(slot->controller().window().isVisible()) << slot->petId();
    EXPECT_EQ(h.panel->eventSources(), allPetsHiddenEvents());

    h.panel->events.clear();
    presentationOf(*h.delegate).setAllPetsHidden(false);
    h.app.settle();
    EXPECT_FALSE(presentationOf(*h.delegate).state().allPetsHidden());
    for (const auto& slot : {a, b}) EXPECT_TRUE(slot->controller().window().isVisible()) << slot->petId();
    EXPECT_EQ(h.panel->eventSources(), allPetsHiddenEvents());

    hidePetsForAFullscreenPlayer(h.app.slots, *h.delegate);
    ASSERT_FALSE(a->controller().window().isVisible());
    // Hiding and showing again removes only the user's reason. If the show cleared every reason,
    // the pets would appear over the full-screen window.
    presentationOf(*h.delegate).setAllPetsHidden(true);
    presentationOf(*h.delegate).setAllPetsHidden(false);
    h.app.settle();
    for (const auto& slot : {a, b}) {
        EXPECT_FALSE(slot->controller().window().isVisible()) << slot->petId() << ": its fullscreen reason remains";
        EXPECT_TRUE(slot->controller().isPetWindowHidden()) << slot->petId();
    }

    // Without a control panel the windows still follow; nobody is told.
    DelegateAccess::useControlPanelForTesting(*h.delegate, nullptr);
    h.panel->events.clear();
    presentationOf(*h.delegate).setAllPetsHidden(true);
    EXPECT_FALSE(a->controller().window().isVisible());
    EXPECT_TRUE(h.panel->events.empty());
}

TEST(PetWideCommands, TheGlobalAppearanceSetsEveryWindowsLevelAndTheUsersHiddenReason) {
    MovementHarness h;
    const auto a = h.addPet("pet_a", rect(200, 25, 164, 164));
    const auto b = h.addPet("pet_b", rect(600, 25, 164, 164));

    // Both values start as true so that the empty state below has something to turn off.
    presentationOf(*h.delegate).applyGlobalAppearanceState(globalAppearance(true, true));
    for (const auto& slot : {a, b}) {
        EXPECT_EQ(slot->controller().window().level(), WindowLevel::floating) << slot->petId();
        EXPECT_FALSE(slot->controller().window().isVisible()) << slot->petId();
    }
    // A state without the appearance turns both off again.
    presentationOf(*h.delegate).applyGlobalAppearanceState(JSONValue(JSONValue::Object{}));
    h.app.settle();
    EXPECT_FALSE(presentationOf(*h.delegate).state().allPetsAlwaysOnTop());
    for (const auto& slot : {a, b}) {
        EXPECT_EQ(slot->controller().window().level(), WindowLevel::normal);
        EXPECT_TRUE(slot->controller().window().isVisible()) << slot->petId();
    }
    // The recorder is not cleared in this test, so this covers both applied states and the adding
    // of the pets.
    EXPECT_TRUE(h.panel->events.empty()) << "the refresh that applies it tells the control panel itself";
}

// Launches the delegate with its own two pets and a panel that records. The panel is declared
// before the delegate, so the fixture's reference to it is released after the delegate's.
class PetWideReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto context = h.context();
        // The factory ignores its arguments and returns the fixture's panel, which lets the tests
        // read what the delegate sends. It must be set before the context is moved.
        context.makeControlPanel = [this](auto&&...) { return panel; };
        delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        h.advanceBy(2);
        // The tests take the pets at positions 0 and 1, so a launch with any other number stops
        // here.
        ASSERT_EQ(DelegateAccess::petSlots(*delegate).byPetId().size(), 2u);
        // No strolls or peeks move windows meanwhile.
        auto settings = DelegateAccess::nativeBehaviorSettings(*delegate).settings();
        settings.desktopRoaming = settings.edgePeekAutoTrigger = false;
        DelegateAccess::nativeBehaviorSettings(*delegate).apply(settings);
    }
    void TearDown() override { h.quit(delegate); }
    // The control panel's reload of every active pet.
    void reload() { DelegateDesktopBridgeCommands(*delegate, h.apiClient, std::nullopt, nullptr).reloadActivePets(); }

    AppHarness h;
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::shared_ptr<MacAppDelegate> delegate;
};

TEST_F(PetWideReloadTest, AReloadPrewarmsEveryActivePetAndShowsNoneThatIsHidden) {
    const auto first = DelegateAccess::petSlots(*delegate).ordered().at(0);
    const auto second = DelegateAccess::petSlots(*delegate).ordered().at(1);
    panel->events.clear();
    reload();
    h.settle();
    // Taken with both pets visible, this count is the measure for the later reload with hidden
    // pets, which must do the same amount of work.
    const int perReload = panel->count("petLibrary.changed", "pet_runtime_prewarm");
    EXPECT_GE(perReload, 2) << "each active pet prepared again";
    for (const auto& slot : {first, second}) EXPECT_TRUE(slot->controller().window().isVisible());

    // Hidden for another application's full screen: a reload shows none of them.
    hidePetsForAFullscreenPlayer(h.slots, *delegate);
    // Without this check, the reload below could pass although the pets had never been hidden.
    ASSERT_TRUE(visiblePetIds(*delegate).empty());
    reload();
    h.settle();
    EXPECT_TRUE(visiblePetIds(*delegate).empty());

    // From here both reasons hold at once, the user's and the full-screen one.
    presentationOf(*delegate).setAllPetsHidden(true);
    panel->events.clear();
    reload();
    h.settle();
    // Equal counts show that hidden pets are prepared just like visible ones and not skipped.
    EXPECT_EQ(panel->count("petLibrary.changed", "pet_runtime_prewarm"), perReload);
    EXPECT_TRUE(visiblePetIds(*delegate).empty());
    for (const auto& slot : {first, second}) EXPECT_TRUE(slot->controller().isPetWindowHidden());

    // The control panel's prewarm of one pet (after an install) keeps it hidden as well.
    DelegateDesktopBridgeCommands commands(*delegate, h.apiClient, std::nullopt, nullptr);
    panel->events.clear();
    commands.prewarmPetRuntime(first->petId());
    h.settle();
    EXPECT_GE(panel->count("petLibrary.changed", "pet_runtime_prewarm"), 1);
    EXPECT_TRUE(visiblePetIds(*delegate).empty());
}

// The control panel's command to show the local pet cache folder.
void revealLocalResourceDirectory(MacAppDelegate& delegate) {
    // Revealing the folder is called here without an API client, so it must work from the delegate
    // alone.
    DelegateDesktopBridgeCommands(delegate, nullptr, std::nullopt, nullptr).revealLocalResourceDirectory();
}

TEST(PetWideCommands, RevealingTheLocalFolderCreatesTheWholePathAndOpensIt) {
    AppHarness h(true);
    const auto delegate = MacAppDelegate::make(h.context(false));
    // The folder must be missing beforehand, or the test would not show that the command creates
    // each level of the path.
    ASSERT_FALSE(std::filesystem::exists(h.dataHome()));
    revealLocalResourceDirectory(*delegate);
    // The test's bundle names no release: development data.
    const auto folder = h.dataHome() / "Plovtern" / "Development" / "DesktopCache";
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Comparing the whole list also proves that the folder is opened exactly once.
    EXPECT_EQ(h.slots.window.desktop->openedURLs(), std::vector<std::string>{"file://" + folder.string()});
}

TEST(PetWideCommands, AFolderThatCannotBeMadeIsAFailureAndNothingIsOpened) {
    // Each case spoils either the context or the disk, and does so before the delegate is made
    // from that context.
    struct Case {
        const char* what;
        std::function<void(AppHarness&, MacAppDelegateContext&)> arrange;
    };
    const Case cases[] = {
        {"no application support folder",
         [](AppHarness&, MacAppDelegateContext& c) { c.applicationSupportDirectory.reset(); }},
        {"a file where the application support folder goes",
         [](AppHarness& h, MacAppDelegateContext&) { std::ofstream(h.dataHome()) << "in the way"; }},
        {"a file where the cache folder goes",
         [](AppHarness& h, MacAppDelegateContext&) {
             // An output stream does not create parent folders, so they are made first. Only the
             // last name is then blocked, unlike the case above, where the path fails at its root.
             std::filesystem::create_directories(h.dataHome() / "Plovtern" / "Development");
             std::ofstream(h.dataHome() / "Plovtern" / "Development" / "DesktopCache") << "in the way";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new harness for each case keeps a blocking file from one out of the next.
        AppHarness h(true);
        auto context = h.context(false);
        c.arrange(h, context);
        const auto delegate = MacAppDelegate::make(std::move(context));
        // The failure must come out of the call itself, as nothing is settled here, and the list
        // below shows that no folder was opened before it.
        EXPECT_THROW(revealLocalResourceDirectory(*delegate), DesktopBridgeFailure);
        EXPECT_TRUE(h.slots.window.desktop->openedURLs().empty());
    }
}

}  // namespace
}  // namespace plovtern
