#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/ActivePetSlots.hpp"
#include "app/NativeBehaviorSettings.hpp"
#include "platform/desktop/Menu.hpp"
#include "runtimehost/PetRuntimeSlot.hpp"

namespace plovtern {

// The application's main menu and each pet's context menu, and what their own items do: the behavior switches,
// the control panel's views, reloading a pet and quitting. Items that belong to other parts call them through
// `Actions`. Main executor only; an item's action holds the menus weakly.
class PetMenus : public std::enable_shared_from_this<PetMenus> {
public:
    struct Actions {
        std::function<void()> openControlPanel;
        // Builds a control panel still waiting for the pets, shows it at `route` and brings the application
        // forward.
        std::function<void(const std::string& route)> openControlPanelAt;
        std::function<void(const MenuItem& item)> resetPetPosition;
        std::function<void(const MenuItem& item)> strollOnWindowTop;
        std::function<void(const MenuItem& item)> strollOnSystemBar;
        // The API client and the action version installer a reload needs are there.
        std::function<bool()> canReloadPets;
        // Prewarms the pet's runtime again (without playing) and bootstraps its director pack again.
        std::function<void(const std::string& petId)> reloadPet;
        std::function<bool()> allPetsHidden;
        std::function<void(const std::shared_ptr<PetRuntimeSlot>& slot)> applyFullscreenAppearanceState;
        std::function<void()> quit;
    };

    // `petSlots` outlives the menus.
    static std::shared_ptr<PetMenus> make(std::shared_ptr<NativeBehaviorSettings> settings,
                                          const ActivePetSlots& petSlots, Actions actions);
    PetMenus(const PetMenus&) = delete;
    PetMenus& operator=(const PetMenus&) = delete;

    // The main menu the tray icon shows: the application menu opens the control panel (the icon's own click
    // chooses that too) and quits.
    std::shared_ptr<const Menu> mainMenu();
    // Each item's action calls the menus, held weakly, with the item.
    std::shared_ptr<const Menu> petContextMenu(const std::string& petId);

    // A switch's item, checked when it is on; choosing it toggles the switch.
    MenuItem behaviorMenuItem(const std::string& title, const std::string& key, bool enabled);
    void toggleBehaviorSetting(const MenuItem& item);
    // The control panel at its pets, and at the size of the item's pet.
    void openPetLibrary();
    void openAppearanceSettings(const MenuItem& item);
    void reloadCurrentPet(const MenuItem& item);
    void quit();

private:
    PetMenus(std::shared_ptr<NativeBehaviorSettings> settings, const ActivePetSlots& petSlots, Actions actions);

    std::shared_ptr<NativeBehaviorSettings> settings_;
    const ActivePetSlots& petSlots_;
    Actions actions_;
};

}  // namespace plovtern
