/*
 * Sets up the pet's window as a floating, shadowless panel and hands its ownership to the caller.
 */
#include "petwindow/PetNonActivatingPanel.hpp"

namespace plovtern {

std::unique_ptr<Panel> makePetNonActivatingPanel(WindowServer& windowServer, const Rect& contentRect) {
    PanelConfiguration configuration;
    configuration.contentRect = contentRect;
    configuration.title = "Plovtern 桌宠";
    configuration.level = WindowLevel::floating;
    configuration.collectionBehavior = collectionBehavior::canJoinAllSpaces | collectionBehavior::stationary |
                                       collectionBehavior::ignoresCycle | collectionBehavior::fullScreenAuxiliary;
    // With key and main both refused, the panel does not take keyboard input from the window in
    // use.
    configuration.canBecomeKey = false;
    configuration.canBecomeMain = false;
    configuration.hasShadow = false;
    return windowServer.makePanel(configuration);
}

}  // namespace plovtern
