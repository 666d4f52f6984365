#include "app/PetMenus.hpp"

#include <any>
#include <string>
#include <utility>
#include <vector>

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

std::shared_ptr<PetMenus> PetMenus::make(std::shared_ptr<NativeBehaviorSettings> settings,
                                         const ActivePetSlots& petSlots, Actions actions) {
    return std::shared_ptr<PetMenus>(new PetMenus(std::move(settings), petSlots, std::move(actions)));
}

PetMenus::PetMenus(std::shared_ptr<NativeBehaviorSettings> settings, const ActivePetSlots& petSlots, Actions actions)
    : settings_(std::move(settings)), petSlots_(petSlots), actions_(std::move(actions)) {}

// There is no edit menu: the control panel's page takes the editing keys (Ctrl+X, C, V, A) in the web engine
// itself, and a menu in the tray has no text field to act on.
std::shared_ptr<const Menu> PetMenus::mainMenu() {
    MenuItem open;
    open.title = "打开控制台";
    open.isDefault = true;
    open.action = [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->actions_.openControlPanel();
    };
    Menu menu{"Plovtern", {}};
    menu.items.push_back(submenuItem(
        "Plovtern", {std::move(open), MenuItem::separatorItem(), commandItem("退出 Plovtern", "terminate:", "q")}));
    return std::make_shared<const Menu>(std::move(menu));
}

std::shared_ptr<const Menu> PetMenus::petContextMenu(const std::string& petId) {
    auto menu = std::make_shared<Menu>();
    menu->title = "Plovtern";
    auto& items = menu->items;
    const auto noArgument = [weak = weak_from_this()](std::string title, void (*choose)(PetMenus&)) {
        MenuItem item;
        item.title = std::move(title);
        item.action = [weak, choose] {
            if (const auto self = weak.lock()) choose(*self);
        };
        return item;
    };
    // The action hands the menus a copy of the item as it was built, without the action itself.
    const auto forPet = [weak = weak_from_this(), &petId](std::string title,
                                                          void (*choose)(PetMenus&, const MenuItem&)) {
        MenuItem item;
        item.title = std::move(title);
        item.representedObject = petId;
        const MenuItem sent = item;
        item.action = [weak, sent, choose] {
            if (const auto self = weak.lock()) choose(*self, sent);
        };
        return item;
    };

    const auto& settings = settings_->settings();
    items.push_back(noArgument("打开控制台", [](PetMenus& m) { m.actions_.openControlPanel(); }));
    items.push_back(MenuItem::separatorItem());
    items.push_back(noArgument("切换桌宠...", [](PetMenus& m) { m.openPetLibrary(); }));
    items.push_back(forPet("调整大小...", [](PetMenus& m, const MenuItem& i) { m.openAppearanceSettings(i); }));
    items.push_back(MenuItem::separatorItem());
    items.push_back(forPet("重置位置", [](PetMenus& m, const MenuItem& i) { m.actions_.resetPetPosition(i); }));
    items.push_back(
        forPet("在当前窗口顶部散步", [](PetMenus& m, const MenuItem& i) { m.actions_.strollOnWindowTop(i); }));
    items.push_back(forPet("在任务栏散步", [](PetMenus& m, const MenuItem& i) { m.actions_.strollOnSystemBar(i); }));
    items.push_back(MenuItem::separatorItem());
    items.push_back(behaviorMenuItem("逗猫棒模式", "toyWandMode", settings.toyWandMode));
    items.push_back(behaviorMenuItem("重力模式", "gravityMode", settings.gravityMode));
    items.push_back(behaviorMenuItem("勿扰模式", "doNotDisturb", settings.doNotDisturb));
    items.push_back(behaviorMenuItem("点击穿透", "clickThrough", settings.clickThrough));
    items.push_back(MenuItem::separatorItem());
    items.push_back(forPet("重新加载当前桌宠", [](PetMenus& m, const MenuItem& i) { m.reloadCurrentPet(i); }));
    items.push_back(MenuItem::separatorItem());
    items.push_back(noArgument("退出", [](PetMenus& m) { m.quit(); }));
    return menu;
}

MenuItem PetMenus::behaviorMenuItem(const std::string& title, const std::string& key, bool enabled) {
    MenuItem item;
    item.title = title;
    item.identifier = "setBehaviorSetting";
    item.representedObject = key;
    item.checkable = true;
    item.checked = enabled;
    const MenuItem sent = item;
    item.action = [weak = weak_from_this(), sent] {
        if (const auto self = weak.lock()) self->toggleBehaviorSetting(sent);
    };
    return item;
}

void PetMenus::openPetLibrary() { actions_.openControlPanelAt(std::string(controlPanelPetsRoute)); }

void PetMenus::openAppearanceSettings(const MenuItem& item) {
    const auto* petId = stringOf(item);
    if (!petId) {
        actions_.openControlPanel();
        return;
    }
    actions_.openControlPanelAt(controlPanelPetSizeRoute(*petId));
}

void PetMenus::toggleBehaviorSetting(const MenuItem& item) {
    const auto* key = stringOf(item);
    if (!key) return;
    // Only the switches' own keys: anything else would be written to the device state as a setting.
    if (!PetNativeBehaviorSettings::switchNamed(*key)) return;
    const bool value = !settings_->settings().boolValue(*key);
    // Persisted first: applying may persist a correction of its own (an edge peek that cannot start).
    settings_->persist(*key, value, "pet_menu");
    auto settings = settings_->settings();
    settings.setBoolValue(value, *key);
    settings_->apply(settings);
}

void PetMenus::reloadCurrentPet(const MenuItem& item) {
    // The pet menu is there without a control panel (a desktop without a web engine), and so are the slots.
    if (!actions_.canReloadPets()) return;
    const auto* petId = stringOf(item);
    if (!petId) return;
    const auto id = *petId;
    const auto slot = petSlots_.find(id);
    // Without a slot the prewarm refreshes the whole desktop state instead, which brings the active pets'
    // slots back.
    actions_.reloadPet(id);
    if (!slot) return;
    if (actions_.allPetsHidden()) slot->controller().setPetWindowHidden(true, WindowHiddenReason::user);
    actions_.applyFullscreenAppearanceState(slot);
}

void PetMenus::quit() { actions_.quit(); }

}  // namespace plovtern
