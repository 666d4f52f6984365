// Whether the application in the foreground shows a window in full screen. Free of any owner's state: it runs
// off the main executor on copies.
#include "app/ForegroundFullscreenDetection.hpp"

namespace plovtern {

namespace {

// True when a window of that application reports full screen; none otherwise or without trust. Never false.
std::optional<bool> accessibilityReportsFullScreen(std::int32_t processID,
                                                   const std::shared_ptr<Accessibility>& accessibility) {
    if (!accessibility || !accessibility->isProcessTrusted(false)) return std::nullopt;
    if (accessibility->applicationReportsFullScreen(processID) == true) return true;
    return std::nullopt;
}

}  // namespace

bool detectForegroundFullScreen(bool systemPresentationIsFullScreen, std::optional<std::int32_t> frontmostProcessID,
                                std::int32_t ownProcessID, bool accessibilityTrusted,
                                const std::vector<Rect>& screenFrames,
                                const std::shared_ptr<Accessibility>& accessibility,
                                const std::shared_ptr<WindowList>& windowList) {
    // Cheapest and surest first.
    if (systemPresentationIsFullScreen) return true;
    const bool frontmostIsForeign = frontmostProcessID && *frontmostProcessID != ownProcessID;
    if (accessibilityTrusted && frontmostIsForeign &&
        accessibilityReportsFullScreen(*frontmostProcessID, accessibility) == true)
        return true;
    if (screenFrames.empty() || !windowList) return false;
    const auto windowInfos = windowList->onScreenWindows();
    if (!windowInfos) return false;
    if (frontmostIsForeign &&
        windowInfosContainScreenCoveringWindow(*windowInfos, screenFrames, *frontmostProcessID, std::nullopt))
        return true;
    // Also what answers when the frontmost application is unknown or this one: any other covering window.
    return windowInfosContainScreenCoveringWindow(*windowInfos, screenFrames, std::nullopt, ownProcessID);
}

bool windowInfosContainScreenCoveringWindow(const std::vector<WindowInfo>& windowInfos,
                                            const std::vector<Rect>& screenFrames,
                                            std::optional<std::int32_t> ownerProcessID,
                                            std::optional<std::int32_t> excludingProcessID) {
    for (const WindowInfo& window : windowInfos) {
        if (ownerProcessID && window.ownerProcessId != *ownerProcessID) continue;
        if (excludingProcessID && window.ownerProcessId == *excludingProcessID) continue;
        // Menus, the system bar and overlays sit on other layers; an invisible window covers nothing.
        if (window.layer != 0) continue;
        if (!(window.alpha > 0)) continue;
        for (const Rect& screen : screenFrames) {
            const Rect overlap = window.bounds.intersection(screen);
            // A window a point or two short of an edge still fills the screen.
            if (!overlap.isEmpty() && overlap.size.width >= screen.size.width - 2 &&
                overlap.size.height >= screen.size.height - 2)
                return true;
        }
    }
    return false;
}

}  // namespace plovtern
