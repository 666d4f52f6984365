/*
 * Tests the pets' context menu, the main menu and the control panel routes. The fixture launches
 * the delegate under an application object, and a test fetches a pet's menu from its stage view,
 * finds an item by title and runs its action as a choice would. The effects are then read from the
 * behavior settings, the stored device state, the recording control panel or the pet slots. Some
 * effects are there at once and others only after the harness settles or advances its time, so the
 * place of a check matters. Tests fetch a new menu to read check marks after a change.
 */
#include <gtest/gtest.h>

#include <any>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/AppTesting.hpp"
#include "app/DesktopPresentationTesting.hpp"
#include "app/Application.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "platform/headless/HeadlessDesktop.hpp"

namespace plovtern {
namespace {

using namespace testing;

std::string representedString(const MenuItem& item) {
    const auto* value = std::any_cast<std::string>(&item.representedObject);
    return value ? *value : "<none>";
}

// The result refers into the menu, so the menu must outlive it: callers keep it in a local or use
// the item within the same expression. Only the top level is searched, the first match wins, and a
// missing title throws, which fails the test.
const MenuItem& itemTitled(const Menu& menu, const std::string& title) {
    for (const auto& item : menu.items) {
        if (item.title == title) return item;
    }
    throw std::runtime_error("no item " + title);
}

// A pet's behavior runtime that answers nothing and records the kinds of event it was asked.
class CountingRuntime final : public RuntimeActionCoordinating {
public:
    std::map<RuntimeEventKind, int> events;
    async::Task<std::optional<ActionVersionInstallResult>> runEvent(RuntimeEventKind kind, JSONObject, JSONObject,
                                                                    bool) override {
        // Counted in the coroutine's body, so when the task runs. A kind that was not asked before
        // starts from 0.
        events[kind] += 1;
        co_return std::nullopt;
    }
};

// Both built-in pets with a control panel and a device state; the pets never stroll. The application object
// runs over the harness's in-memory desktop and virtual time.
class PetMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
        // Written before the launch, so that no stroll can begin and move a pet before the test
        // does.
        h.deviceState->setBehaviorOverride("desktopRoaming", JSONValue(false));
        DesktopBackend backend;
        // Application and delegate share the harness's executor and desktop, so both follow the
        // same clock. The two run callbacks do nothing, because the tests drive time themselves
        // through advanceBy and settle.
        backend.mainExecutor = h.slots.window.main;
        backend.desktop = h.slots.window.desktop->bundle();
        backend.runUntil = [](const std::function<bool()>&) {};
        backend.runPending = [] { return std::size_t{0}; };
        // Quitting is just counted, so the test process lives on and TearDown can tell whether a
        // quit has already happened.
        backend.quit = [this] { quitRequests += 1; };
        application = std::make_unique<Application>(backend);
        auto context = h.context();
        // Captures a copy of the shared pointer and ignores the arguments, so the delegate is
        // given the same panel that the tests read.
        context.makeControlPanel = [panel = panel](auto&&...) { return panel; };
        delegate = MacAppDelegate::make(std::move(context));
        // The application gets its delegate before the launch is announced; a later quit goes from
        // the one to the other.
        application->setDelegate(delegate);
        delegate->applicationDidFinishLaunching(application.get());
        h.advanceBy(2);
        // The tests rely on both slots being there. A fatal failure in SetUp keeps the test's body
        // from running.
        ASSERT_EQ(DelegateAccess::petSlots(*delegate).activeOrder(), (std::vector<std::string>{vomel, quarne}));
    }
    void TearDown() override {
        // A test that has quit through the menu has already taken the delegate down, so it is not
        // quit a second time.
        if (!quitRequests) h.quit(delegate);
    }

    // Asks the provider anew on each call, and throws if the pet has no slot.
    std::shared_ptr<const Menu> menuOf(const std::string& petId) {
        return DelegateAccess::petSlots(*delegate).byPetId().at(petId)->controller().stageView().contextMenuProvider();
    }
    void choose(const std::string& petId, const std::string& title) {
        // Held in a local because the item is a reference into it. A failed ASSERT_TRUE below
        // leaves just this function; the calling test goes on.
        const auto menu = menuOf(petId);
        const auto& item = itemTitled(*menu, title);
        ASSERT_TRUE(item.action) << title;
        item.action();
    }

    // Declared first and so destroyed last: the delegate and the application go before the harness
    // whose desktop and executor they use.
    AppHarness h;
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::unique_ptr<Application> application;
    std::shared_ptr<MacAppDelegate> delegate;
    int quitRequests = 0;
};

TEST_F(PetMenuTest, TheMenuListsTheItemsInOrderWithTheirSwitchStatesAndWhatTheyActOn) {
    // One switch is set off and one on, so the table below checks both states.
    DelegateAccess::nativeBehaviorSettings(*delegate).changeWithoutApplying([](auto& s) { s.gravityMode = false; });
    DelegateAccess::nativeBehaviorSettings(*delegate).changeWithoutApplying([](auto& s) { s.doNotDisturb = true; });
    // The second pet, so the ids in the rows show that the menu belongs to the pet it was asked
    // for.
    const auto menu = menuOf(quarne);
    EXPECT_EQ(menu->title, "Plovtern");
    // The defaults describe a plain item, so a row names just what differs from one.
    struct Row {
        std::string title;  // empty: a separator
        std::string represented = "<none>";
        bool checkable = false;
        bool checked = false;
    };
    // Items about one pet carry its id, switches carry the key of their setting, and the rest
    // carry nothing.
    const std::vector<Row> expected{
        {"打开控制台"},
        {""},
        {"切换桌宠..."},
        {"调整大小...", quarne},
        {""},
        {"重置位置", quarne},
        {"在当前窗口顶部散步", quarne},
        {"在任务栏散步", quarne},
        {""},
        {"逗猫棒模式", "toyWandMode", true, false},
        {"重力模式", "gravityMode", true, false},
        {"勿扰模式", "doNotDisturb", true, true},
        {"点击穿透", "clickThrough", true, false},
        {""},
        {"重新加载当前桌宠", quarne},
        {""},
        {"退出"},
    };
    // Stops here on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(menu->items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& item = menu->items[i];
        const auto& row = expected[i];
        SCOPED_TRACE("row " + std::to_string(i) + " " + row.title);
        EXPECT_EQ(item.separator, row.title.empty());
        EXPECT_EQ(item.title, row.title);
        EXPECT_EQ(representedString(item), row.represented);
        EXPECT_EQ(item.checkable, row.checkable);
        EXPECT_EQ(item.checked, row.checked);
        // All switches share this identifier; the represented key tells which setting one of them
        // changes.
        EXPECT_EQ(item.identifier, row.checkable ? "setBehaviorSetting" : "");
        // A pet's window never has the keyboard: no item shows a key that would do nothing.
        EXPECT_TRUE(item.keyEquivalent.empty());
        EXPECT_TRUE(item.enabled);
        EXPECT_TRUE(item.submenu.empty()) << "the pet's menu holds no other menu";
        EXPECT_EQ(static_cast<bool>(item.action), !item.separator);
    }
}

TEST_F(PetMenuTest, ASwitchPersistsItsNewValueFromThePetMenuThenAppliesItToEveryPet) {
    // Starts from on, so the first choice must turn it off and the second on again.
    DelegateAccess::nativeBehaviorSettings(*delegate).changeWithoutApplying([](auto& s) { s.gravityMode = true; });
    choose(vomel, "重力模式");
    // Applied at once, before the write is on disk.
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().gravityMode);
    h.settle();
    EXPECT_EQ(h.deviceState->snapshot().behaviorOverrides.at("gravityMode"), JSONValue(false));
    EXPECT_EQ(panel->count("settings.changed", "pet_menu"), 1);
    // Read from the other pet's menu, because the setting belongs to all pets and not to the one
    // whose menu changed it.
    EXPECT_EQ(itemTitled(*menuOf(quarne), "重力模式").checked, false);

    choose(quarne, "重力模式");
    h.settle();
    EXPECT_TRUE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().gravityMode);
    // Turning it on again stores true; the override is not removed.
    EXPECT_EQ(h.deviceState->snapshot().behaviorOverrides.at("gravityMode"), JSONValue(true));
}

TEST_F(PetMenuTest, TurningDoNotDisturbOffFromTheMenuGivesEachPetOneAmbientTick) {
    std::map<std::string, std::shared_ptr<CountingRuntime>> runtimes;
    for (const auto& petId : {vomel, quarne}) {
        runtimes[petId] = std::make_shared<CountingRuntime>();
        RuntimeHostCallbacks callbacks;
        callbacks.onActionVersionInstalled = [](ActionVersionInstallResult) -> async::Task<bool> { co_return false; };
        callbacks.onRuntimeChanged = [] { return nothing(); };
        callbacks.onError = [](std::exception_ptr) { return nothing(); };
        // An hour between the scheduler's own ticks: every tick seen comes from the switch.
        DelegateAccess::petSlots(*delegate).byPetId().at(petId)->startRuntimeScheduler(
            runtimes[petId], nanoseconds(3600), 0, std::move(callbacks));
    }
    h.settle();
    std::map<std::string, int> ticks;
    // Answers the ticks since the last call for this pet and moves the mark: exchange stores the
    // present count and returns the old one. With 1 counted before and 2 now, it answers 1.
    const auto newTicks = [&](const std::string& petId) {
        const int now = runtimes[petId]->events[RuntimeEventKind::ambientTick];
        return now - std::exchange(ticks[petId], now);
    };
    // Takes up the ticks of the start, so that they are not put down to the switch.
    for (const auto& petId : {vomel, quarne}) newTicks(petId);
    choose(vomel, "勿扰模式");
    h.settle();
    ASSERT_TRUE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().doNotDisturb);
    EXPECT_TRUE(itemTitled(*menuOf(vomel), "勿扰模式").checked);
    // Turning it on must give no tick to either pet; the single tick belongs to turning it off and
    // reaches both, although both choices come from vomel's menu.
    for (const auto& petId : {vomel, quarne}) EXPECT_EQ(newTicks(petId), 0) << petId;

    choose(vomel, "勿扰模式");
    h.settle();
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().doNotDisturb);
    EXPECT_EQ(h.deviceState->snapshot().behaviorOverrides.at("doNotDisturb"), JSONValue(false));
    for (const auto& petId : {vomel, quarne}) EXPECT_EQ(newTicks(petId), 1) << petId;
}

TEST_F(PetMenuTest, ASwitchItemWithoutAKeyOrWithAnUnknownOneChangesNothing) {
    const auto before = DelegateAccess::nativeBehaviorSettings(*delegate).settings();
    MenuItem noKey = DelegateAccess::petMenus(*delegate).behaviorMenuItem("重力模式", "gravityMode", true);
    // An int where the key's string belongs, so reading it as a string finds nothing to switch.
    noKey.representedObject = 7;
    DelegateAccess::petMenus(*delegate).toggleBehaviorSetting(noKey);
    // Here the key has the right type, but no setting goes by that name.
    DelegateAccess::petMenus(*delegate).toggleBehaviorSetting(
        DelegateAccess::petMenus(*delegate).behaviorMenuItem("?", "noSuchSetting", true));
    h.settle();
    // The settings are compared as a whole, so a change to some other switch would show as well.
    EXPECT_EQ(DelegateAccess::nativeBehaviorSettings(*delegate).settings(), before);
    EXPECT_EQ(panel->count("settings.changed"), 0);
}

// Each open item brings the control panel forward: where it was, at the pets, or at the size of the pet whose
// menu it is.
TEST_F(PetMenuTest, EveryOpenItemBringsTheControlPanelForwardAtItsView) {
    struct Case {
        std::string petId;
        std::string title;
        std::optional<std::string> route;  // none: the view it was at
    };
    const std::vector<Case> cases{
        {vomel, "打开控制台", std::nullopt},
        {vomel, "切换桌宠...", "#pets"},
        {vomel, "调整大小...", "#pet/pet_official_vomel/size"},
        {quarne, "调整大小...", "#pet/pet_official_quarne/size"},
    };
    for (const auto& step : cases) {
        SCOPED_TRACE(step.title + " of " + step.petId);
        // The panel keeps its records across the cases, so each case is measured against the
        // counts before it.
        const int shows = panel->windowShows;
        const auto views = panel->shownViews.size();
        choose(step.petId, step.title);
        EXPECT_EQ(panel->windowShows, shows + 1);
        // An item with a route shows exactly one view. Without a route the window comes forward
        // and no view is recorded, which leaves the panel where it was.
        if (step.route) {
            ASSERT_EQ(panel->shownViews.size(), views + 1);
            EXPECT_EQ(panel->shownViews.back(), *step.route);
        } else {
            EXPECT_EQ(panel->shownViews.size(), views);
        }
    }
}

TEST(ControlPanelRouteTest, APetsSizeRouteEncodesItsIdAsThePageDoes) {
    EXPECT_EQ(controlPanelPetSizeRoute("pet_official_vomel"), "#pet/pet_official_vomel/size");
    // encodeURIComponent's set: letters, digits and -_.!~*'() stay; everything else is escaped.
    EXPECT_EQ(controlPanelPetSizeRoute("a b/c~d'(e)*!"), "#pet/a%20b%2Fc~d'(e)*!/size");
    // Escaping goes by UTF-8 byte, so "ü" with its two bytes becomes %C3%BC. A "#" or "?" in an id
    // becomes %23 or %3F and cannot be mistaken for part of the route.
    EXPECT_EQ(controlPanelPetSizeRoute("ümlaut#?"), "#pet/%C3%BCmlaut%23%3F/size");
}

TEST_F(PetMenuTest, ReloadingAPetRestartsItsPrewarmAndKeepsItHiddenWhileAllPetsAre) {
    auto& controller = DelegateAccess::petSlots(*delegate).byPetId().at(vomel)->controller();
    // Both the desktop-wide flag and the window's own hidden state are set, and the reload must
    // leave the window hidden.
    presentationOf(*delegate).state().setAllPetsHidden(true);
    controller.setPetWindowHidden(true, WindowHiddenReason::user);
    const int reads = h.apiClient->libraryReads;
    choose(vomel, "重新加载当前桌宠");
    // Checked before time advances, because the task id is cleared once the prewarm has ended.
    EXPECT_TRUE(DelegateAccess::petSlots(*delegate).byPetId().at(vomel)->runtimePrewarmTaskId().has_value());
    h.advanceBy(2);
    EXPECT_EQ(h.apiClient->libraryReads, reads) << "a pet with a slot needs no refresh";
    EXPECT_TRUE(controller.isPetWindowHidden());
    EXPECT_FALSE(controller.window().isVisible());
}

TEST_F(PetMenuTest, ReloadingAPetWhoseSlotIsGoneRefreshesTheDesktopStateOnce) {
    // Fetched while the slot still exists and kept in a local, so the item stays valid after the
    // slot is removed.
    const auto menu = menuOf(vomel);
    const auto& reload = itemTitled(*menu, "重新加载当前桌宠");
    DelegateAccess::petSlots(*delegate).remove(vomel);
    DelegateAccess::petSlots(*delegate).replaceActiveOrder({quarne});
    const int reads = h.apiClient->libraryReads;
    reload.action();
    h.advanceBy(2);
    EXPECT_GT(h.apiClient->libraryReads, reads);
    ASSERT_TRUE(DelegateAccess::petSlots(*delegate).byPetId().contains(vomel))
        << "the refresh brings the active pet back";
    // The pet comes back in its old place before quarne and is not added at the end.
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).activeOrder(), (std::vector<std::string>{vomel, quarne}));
}

TEST_F(PetMenuTest, ReloadWithoutTheServicesItNeedsDoesNothing) {
    const auto installer = DelegateAccess::services(*delegate).actionVersionInstaller;
    // Taken away before the menu is fetched and the reload chosen; the saved installer is put back
    // at the end, before TearDown quits the delegate.
    DelegateAccess::useActionVersionInstallerForTesting(*delegate, nullptr);
    const auto menu = menuOf(vomel);
    // With its slot gone the pet would need a refresh, so an unchanged read count shows that the
    // reload stopped before asking for one.
    DelegateAccess::petSlots(*delegate).remove(vomel);
    const int reads = h.apiClient->libraryReads;
    itemTitled(*menu, "重新加载当前桌宠").action();
    h.advanceBy(2);
    EXPECT_EQ(h.apiClient->libraryReads, reads);
    EXPECT_FALSE(DelegateAccess::petSlots(*delegate).byPetId().contains(vomel));
    DelegateAccess::useActionVersionInstallerForTesting(*delegate, installer);
}

// Pets and their runtimes do without a control panel (a desktop without a web engine has none), and so do
// their reloads: from the pet menu, and for all pets at once.
TEST_F(PetMenuTest, ReloadNeedsNoControlPanel) {
    DelegateAccess::useControlPanelForTesting(*delegate, nullptr);
    const auto slot = DelegateAccess::petSlots(*delegate).byPetId().at(vomel);
    // Lets the prewarm of the launch end first, so the task id seen after the choice can only come
    // from the reload.
    h.advanceBy(2);
    ASSERT_FALSE(slot->runtimePrewarmTaskId());
    choose(vomel, "重新加载当前桌宠");
    EXPECT_TRUE(slot->runtimePrewarmTaskId().has_value());
    h.advanceBy(2);
    EXPECT_FALSE(slot->runtimePrewarmTaskId()) << "the prewarm ran to its end";

    // The command object is a temporary that is gone after this statement, while the prewarms it
    // started are still there to be checked.
    DelegateDesktopBridgeCommands(*delegate, h.apiClient, std::nullopt, nullptr).reloadActivePets();
    for (const auto& petId : {vomel, quarne}) {
        EXPECT_TRUE(DelegateAccess::petSlots(*delegate).byPetId().at(petId)->runtimePrewarmTaskId().has_value())
            << petId;
    }
    h.advanceBy(2);
    DelegateAccess::useControlPanelForTesting(*delegate, panel);
}

TEST_F(PetMenuTest, QuitAsksTheApplicationWhichAsksTheDelegate) {
    choose(quarne, "退出");
    // The cleanup begins within the choice itself; the backend's quit is checked after settling.
    EXPECT_TRUE(DelegateAccess::terminationCleanupStarted(*delegate));
    h.settle();
    EXPECT_EQ(quitRequests, 1);
    EXPECT_TRUE(application->isTerminated());
}

// The main menu, which the tray shows: the application menu opens the control panel (the item a click on the icon
// chooses) and quits with Ctrl+Q. No edit menu: the page's fields take the editing keys in the web engine.
TEST_F(PetMenuTest, TheMainMenuOpensTheControlPanelFirstAndQuitsWithItsKey) {
    const auto shown = h.slots.window.desktop->mainMenu();
    ASSERT_NE(shown, nullptr);
    // Compares pointers: the desktop must show the application's own menu and not an equal copy.
    EXPECT_EQ(shown, application->mainMenu());
    EXPECT_EQ(shown->title, "Plovtern");
    ASSERT_EQ(shown->items.size(), 1u) << "only the application menu";
    const auto& appMenu = shown->items[0];
    // The item itself has no title; the visible name is that of its submenu.
    EXPECT_EQ(appMenu.title, "");
    EXPECT_EQ(appMenu.submenuTitle, "Plovtern");
    ASSERT_EQ(appMenu.submenu.size(), 3u);
    const auto& open = appMenu.submenu[0];
    const auto& quit = appMenu.submenu[2];
    EXPECT_EQ(open.title, "打开控制台");
    EXPECT_TRUE(open.isDefault);
    EXPECT_TRUE(open.keyEquivalent.empty());
    EXPECT_TRUE(appMenu.submenu[1].separator);
    EXPECT_EQ(quit.title, "退出 Plovtern");
    EXPECT_FALSE(quit.isDefault);
    EXPECT_EQ(quit.keyEquivalent, "q");
    EXPECT_EQ(quit.keyEquivalentModifiers, keyModifier::command);

    const int shows = panel->windowShows;
    ASSERT_TRUE(open.action);
    open.action();
    EXPECT_EQ(panel->windowShows, shows + 1);
    // Opening alone must not begin the termination, so the same check after quit can be put down
    // to quit.
    EXPECT_FALSE(DelegateAccess::terminationCleanupStarted(*delegate));
    ASSERT_TRUE(quit.action);
    quit.action();
    EXPECT_TRUE(DelegateAccess::terminationCleanupStarted(*delegate))
        << "quit goes to the application, which asks the delegate";
    h.settle();
    EXPECT_EQ(quitRequests, 1);
}

// Launches the delegate through the harness alone, with no application object and no fixture to
// quit it afterwards.
TEST(PetMenuWithoutApplication, ItemsOfAGoneDelegateAndQuitWithoutAnApplicationDoNothing) {
    AppHarness h;
    auto delegate = h.launch();
    h.advanceBy(1);
    EXPECT_EQ(h.slots.window.desktop->mainMenu(), nullptr) << "nothing to install it in";
    const auto menu =
        DelegateAccess::petSlots(*delegate).byPetId().at(vomel)->controller().stageView().contextMenuProvider();
    // The item exists and can be chosen, but with no application to ask, not even the cleanup
    // begins.
    itemTitled(*menu, "退出").action();
    EXPECT_FALSE(DelegateAccess::terminationCleanupStarted(*delegate));

    h.quit(delegate);
    // Taken before the reset, so the test can see whether anything else, such as the menu it still
    // holds, owns the delegate.
    const std::weak_ptr<MacAppDelegate> weak = delegate;
    delegate.reset();
    h.settle();
    ASSERT_TRUE(weak.expired()) << "a menu keeps the delegate alive";
    // The menu has outlived its delegate, and each action must cope with that. No check follows:
    // the test passes if all of them return. Separators have no action and are skipped.
    for (const auto& item : menu->items) {
        if (item.action) item.action();
    }
}

}  // namespace
}  // namespace plovtern
