// The main menu and each pet's context menu.
#include <any>
#include <string>
#include <utility>

#include "app/Application.hpp"
#include "app/MacAppDelegate.hpp"
#include "controlpanel/ControlPanelWindowControlling.hpp"

namespace plovtern {

namespace {

MenuItem commandItem(std::string title, std::string command, std::string keyEquivalent) {
    MenuItem item;
    item.title = std::move(title);
    item.command = std::move(command);
    item.keyEquivalent = std::move(keyEquivalent);
    return item;
}

MenuItem submenuItem(std::string title, std::vector<MenuItem> items) {
    MenuItem item;
    item.submenuTitle = std::move(title);
    item.submenu = std::move(items);
    return item;
}

const std::string* stringOf(const MenuItem& item) { return std::any_cast<std::string>(&item.representedObject); }

}  // namespace

// The application's main menu, shown by the tray icon: the application menu opens the control panel (the icon's
// own click chooses that too) and quits. There is no edit menu: the control panel's page takes the editing keys
// (Ctrl+X, C, V, A) in the web engine itself, and a menu in the tray has no text field to act on.
void MacAppDelegate::installMainMenu() {
    if (!application) return;
    MenuItem open;
    open.title = "打开控制台";
    open.isDefault = true;
    open.action = [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->openControlPanelFromPetMenu();
    };
    Menu menu{"Plovtern", {}};
    menu.items.push_back(submenuItem(
        "Plovtern", {std::move(open), MenuItem::separatorItem(), commandItem("退出 Plovtern", "terminate:", "q")}));
    application->setMainMenu(std::make_shared<const Menu>(std::move(menu)));
}

std::shared_ptr<const Menu> MacAppDelegate::makePetContextMenu(const std::string& petId) {
    auto menu = std::make_shared<Menu>();
    menu->title = "Plovtern";
    auto& items = menu->items;
    const auto noArgument = [weak = weak_from_this()](std::string title, void (MacAppDelegate::*method)()) {
        MenuItem item;
        item.title = std::move(title);
        item.action = [weak, method] {
            if (const auto self = weak.lock()) (self.get()->*method)();
        };
        return item;
    };
    // The action hands the delegate a copy of the item as it was built, without the action itself.
    const auto forPet = [weak = weak_from_this(), &petId](std::string title,
                                                          void (MacAppDelegate::*method)(const MenuItem&)) {
        MenuItem item;
        item.title = std::move(title);
        item.representedObject = petId;
        const MenuItem sent = item;
        item.action = [weak, sent, method] {
            if (const auto self = weak.lock()) (self.get()->*method)(sent);
        };
        return item;
    };

    items.push_back(noArgument("打开控制台", &MacAppDelegate::openControlPanelFromPetMenu));
    items.push_back(MenuItem::separatorItem());
    items.push_back(noArgument("切换桌宠...", &MacAppDelegate::openPetLibraryFromPetMenu));
    items.push_back(forPet("调整大小...", &MacAppDelegate::openAppearanceSettingsFromPetMenu));
    items.push_back(MenuItem::separatorItem());
    items.push_back(forPet("重置位置", &MacAppDelegate::resetPetPositionFromMenu));
    items.push_back(forPet("在当前窗口顶部散步", &MacAppDelegate::strollOnWindowTopFromPetMenu));
    items.push_back(forPet("在任务栏散步", &MacAppDelegate::strollOnSystemBarFromPetMenu));
    items.push_back(MenuItem::separatorItem());
    items.push_back(behaviorMenuItem("逗猫棒模式", "toyWandMode", nativeBehavior.settings().toyWandMode));
    items.push_back(behaviorMenuItem("重力模式", "gravityMode", nativeBehavior.settings().gravityMode));
    items.push_back(behaviorMenuItem("勿扰模式", "doNotDisturb", nativeBehavior.settings().doNotDisturb));
    items.push_back(behaviorMenuItem("点击穿透", "clickThrough", nativeBehavior.settings().clickThrough));
    items.push_back(MenuItem::separatorItem());
    items.push_back(forPet("重新加载当前桌宠", &MacAppDelegate::reloadCurrentPetFromMenu));
    items.push_back(MenuItem::separatorItem());
    items.push_back(noArgument("退出", &MacAppDelegate::quitFromPetMenu));
    return menu;
}

MenuItem MacAppDelegate::behaviorMenuItem(const std::string& title, const std::string& key, bool enabled) {
    MenuItem item;
    item.title = title;
    item.identifier = "setBehaviorSetting";
    item.representedObject = key;
    item.checkable = true;
    item.checked = enabled;
    const MenuItem sent = item;
    item.action = [weak = weak_from_this(), sent] {
        if (const auto self = weak.lock()) self->toggleBehaviorSettingFromPetMenu(sent);
    };
    return item;
}

void MacAppDelegate::openControlPanelFromPetMenu() {
    // Asked for, it waits for the pets no longer (built, it shows itself). It opens where it was: no item picks a page.
    if (!openPendingControlPanel() && controlPanelWindowController) controlPanelWindowController->showWindow();
    if (application) application->activate(true);
}

void MacAppDelegate::openPetLibraryFromPetMenu() {
    // A panel still waiting for the pets is built now, then shown at the view asked for.
    openPendingControlPanel();
    if (controlPanelWindowController) controlPanelWindowController->showView(std::string(controlPanelPetsRoute));
    if (application) application->activate(true);
}

void MacAppDelegate::openAppearanceSettingsFromPetMenu(const MenuItem& item) {
    const auto* petId = stringOf(item);
    if (!petId) {
        openControlPanelFromPetMenu();
        return;
    }
    openPendingControlPanel();
    if (controlPanelWindowController) controlPanelWindowController->showView(controlPanelPetSizeRoute(*petId));
    if (application) application->activate(true);
}

void MacAppDelegate::toggleBehaviorSettingFromPetMenu(const MenuItem& item) {
    const auto* key = stringOf(item);
    if (!key) return;
    // Only the switches' own keys: anything else would be written to the device state as a setting.
    if (!PetNativeBehaviorSettings::switchNamed(*key)) return;
    const bool value = !nativeBehavior.settings().boolValue(*key);
    // Persisted first: applying may persist a correction of its own (an edge peek that cannot start).
    persistBehaviorSetting(*key, value, "pet_menu");
    auto settings = nativeBehavior.settings();
    settings.setBoolValue(value, *key);
    applyNativeBehaviorSettings(settings);
}

void MacAppDelegate::reloadCurrentPetFromMenu(const MenuItem& item) {
    // The pet menu is there without a control panel (a desktop without a web engine), and so are the slots.
    if (!apiClient || !actionVersionInstaller) return;
    const auto* petId = stringOf(item);
    if (!petId) return;
    const auto id = *petId;
    const auto slot = petSlots.find(id);
    // Without a slot the prewarm refreshes the whole desktop state instead, which brings the active pets'
    // slots back.
    runtimeHosting_->startPrewarm(id, apiClient, actionVersionInstaller, false);
    directorHosting_->startBootstrap(id);
    if (!slot) return;
    if (presentation.allPetsHidden()) slot->controller().setPetWindowHidden(true, WindowHiddenReason::user);
    applyFullscreenAppearanceState(slot);
}

void MacAppDelegate::quitFromPetMenu() {
    if (application) application->terminate();
}

}  // namespace plovtern
