/*
 * Turns one effect request into layers on a display-sized overlay window and clears them away
 * afterwards. play resolves the target to a global point, chooses the display, fetches or makes
 * its overlay, orders it front and hands the root layer to the matching drawing method. The
 * overlays live in a map keyed by display id, so later effects on the same display reuse the
 * window. Drawn layers leave through remove, a delayed post on the main executor, which then hides
 * the windows that have nothing left to show.
 */
#include "director_effects/DirectorScreenEffectOverlayController.hpp"

#include <algorithm>
#include <utility>

#include "director_effects/DirectorScreenEffectShapes.hpp"
#include "platform/DoubleFormat.hpp"
#include "platform/Log.hpp"

namespace plovtern {

// The Private tag steers creation through here, so that a shared_ptr owns the object. remove
// depends on that: without an owner weak_from_this is empty, and the delayed task would take its
// layer out but leave the empty window showing.
std::shared_ptr<DirectorScreenEffectOverlayController> DirectorScreenEffectOverlayController::make(
    Desktop desktop, std::shared_ptr<async::Executor> mainExecutor) {
    return std::make_shared<DirectorScreenEffectOverlayController>(Private{}, std::move(desktop),
                                                                   std::move(mainExecutor));
}

DirectorScreenEffectOverlayController::DirectorScreenEffectOverlayController(
    Private, Desktop desktop, std::shared_ptr<async::Executor> mainExecutor)
    : desktop_(std::move(desktop)), mainExecutor_(std::move(mainExecutor)) {}

DirectorScreenEffectOverlayController::~DirectorScreenEffectOverlayController() = default;

// ---- playing one effect

Point DirectorScreenEffectOverlayController::targetPoint(const std::optional<DirectorScreenEffectTarget>& target,
                                                         const Rect& petWindowFrame) const {
    if (!target) return desktop_.mouse->location();
    if (const auto* pointer = std::get_if<DirectorScreenEffectTarget::Pointer>(&target->value)) {
        // The tracking mode does not move the point; only the swarm follows a live pointer.
        const Point mouse = desktop_.mouse->location();
        // The offsets are in the same y-up points as the mouse: a pointer at (100, 200) with
        // offsets (10, -20) gives (110, 180), which is lower on the screen.
        return {mouse.x + pointer->offsetX, mouse.y + pointer->offsetY};
    }
    if (const auto* pet = std::get_if<DirectorScreenEffectTarget::Pet>(&target->value)) {
        const Point anchor = anchorPoint(petWindowFrame, pet->anchor);
        return {anchor.x + pet->offsetX, anchor.y + pet->offsetY};
    }
    // std::get throws for any other alternative, so a new kind of target needs its own branch
    // above this line.
    const auto& point = std::get<DirectorScreenEffectTarget::ScreenPoint>(target->value);
    return {point.x, point.y};
}

bool DirectorScreenEffectOverlayController::play(const DirectorScreenEffectDefinition& effect,
                                                 const std::optional<DirectorScreenEffectTarget>& target,
                                                 std::int64_t durationMs, const std::optional<Rect>& petWindowFrame,
                                                 std::shared_ptr<const DirectorPreparedScreenEffectAtlas> preparedAtlas) {
    if (!petWindowFrame) return false;
    // Without compositing the overlay's clear pixels would black out the display for as long as it plays.
    if (!desktop_.windowServer->isCompositing()) {
        if (!skipLogged_) log("Plovtern screen effects skipped: the desktop has no compositing manager");
        skipLogged_ = true;
        return false;
    }
    skipLogged_ = false;
    const Point point = targetPoint(target, *petWindowFrame);
    const Point petCentre = anchorPoint(*petWindowFrame, "center");

    // The aimed point decides first. It can lie on no display, for instance when offsets push it
    // past an edge; then the display under the pet's centre is used, and last the primary one.
    // Only the display changes: the point keeps its value, so the drawing may fall partly or
    // wholly outside the chosen overlay.
    std::optional<Screen> display = screen(point);
    if (!display) display = screen(petCentre);
    if (!display) display = desktop_.screens->primaryScreen();
    if (!display) return false;

    LayerBackedPanel& overlay = overlayWindow(*display);
    Layer& root = *overlay.rootLayer();
    // A duration of zero or less becomes 1 ms, or 0.001 s, so the drawing methods get a positive
    // length to scale their timings by.
    const double seconds = static_cast<double>(std::max<std::int64_t>(durationMs, 1)) / 1000.0;
    // Shown without activating anything: the overlay never becomes key.
    overlay.panel().orderFront();

    // A primitive takes precedence: when one is set, a sprite atlas in the same definition is not
    // looked at.
    if (effect.primitive) {
        switch (*effect.primitive) {
        case DirectorScreenEffectPrimitive::pointerLockRing:
            addPointerLockRing(root, *display, point, effect, seconds);
            return true;
        case DirectorScreenEffectPrimitive::projectile:
            addProjectile(root, *display, petCentre, point, effect, seconds);
            return true;
        case DirectorScreenEffectPrimitive::swarmEmitter:
            addSwarmEmitter(root, *display, petCentre, point, target, effect, seconds);
            return true;
        case DirectorScreenEffectPrimitive::radialEmitter:
            addRadialEmitter(root, *display, point, effect, seconds);
            return true;
        case DirectorScreenEffectPrimitive::trail:
            addTrail(root, *display, petCentre, point, effect, seconds);
            return true;
        case DirectorScreenEffectPrimitive::screenFlash:
            addScreenFlash(root, root.bounds, effect, seconds);
            return true;
        case DirectorScreenEffectPrimitive::impactBurst:
            // The burst is the whole effect here, so it starts at once; addProjectile calls the
            // same method with a delay.
            addImpactBurst(root, *display, point, effect, seconds, 0);
            return true;
        }
        // Each case above returns, so this is reached only by a value outside the listed
        // enumerators.
        return false;
    }

    // A window ordered front for a declined effect is hidden by the next pass over empty overlays.
    if (!effect.spriteAtlas || !preparedAtlas || preparedAtlas->frames.empty()) return false;
    return addSpriteAtlas(root, *display, point, *effect.spriteAtlas, preparedAtlas->frames,
                          preparedAtlas->frames.front(), seconds);
}

void DirectorScreenEffectOverlayController::addPointerLockRing(Layer& root, const Screen& screen, Point at,
                                                               const DirectorScreenEffectDefinition& effect,
                                                               double duration) {
    directorShapes::addPulseRings(*this, root, directorShapes::overlayPoint(screen, at),
                                  color(effect, "primaryColor", directorSystemColor::cyan),
                                  color(effect, "secondaryColor", directorSystemColor::yellow), duration);
}

// ---- overlay windows

LayerBackedPanel& DirectorScreenEffectOverlayController::overlayWindow(const Screen& screen) {
    const std::string key = displayId(screen);
    // The root layer starts at zero because it is laid out in the overlay's own coordinates; the
    // display's global origin belongs to the window frame alone.
    const Rect content{{0, 0}, screen.frame.size};
    if (const auto it = windowsByDisplayId_.find(key); it != windowsByDisplayId_.end()) {
        LayerBackedPanel& overlay = *it->second;
        // A display that was moved or resized but kept its number keeps its window, which is
        // refitted here. Both frames are compared first, so an unchanged display causes no window
        // or layer update. A display without a number has its frame in the key, so a changed frame
        // leads to a new overlay instead.
        if (overlay.panel().frame() != screen.frame) overlay.setFrame(screen.frame);
        if (overlay.rootLayer()->frame() != content) overlay.rootLayer()->setFrame(content);
        return overlay;
    }

    PanelConfiguration configuration;
    configuration.contentRect = screen.frame;
    configuration.level = WindowLevel::screenSaver;
    configuration.collectionBehavior = overlayCollectionBehavior;
    // Neither key nor main, so showing an effect leaves keyboard focus with the window the user is
    // working in.
    configuration.canBecomeKey = false;
    configuration.canBecomeMain = false;
    configuration.hasShadow = false;
    auto panel = desktop_.windowServer->makePanel(configuration);
    // Every click passes through to whatever lies below.
    panel->setIgnoresMouseEvents(true);

    auto overlay = std::make_unique<LayerBackedPanel>(std::move(panel), mainExecutor_);
    overlay->rootLayer()->setFrame(content);
    // The reference is taken before the pointer moves into the map. The overlay itself stays where
    // it is on the heap, so the reference holds for as long as the map entry does.
    LayerBackedPanel& made = *overlay;
    windowsByDisplayId_.emplace(key, std::move(overlay));
    return made;
}

const LayerBackedPanel* DirectorScreenEffectOverlayController::existingOverlayWindow(std::string_view displayId) const {
    // The map's transparent comparator lets the string_view be looked up without building a
    // string.
    const auto it = windowsByDisplayId_.find(displayId);
    return it == windowsByDisplayId_.end() ? nullptr : it->second.get();
}

void DirectorScreenEffectOverlayController::remove(std::shared_ptr<Layer> layer, double delay) {
    // The layer goes even when the controller has gone first (its overlay then went with it).
    mainExecutor_->postAfter(std::max(delay, 0.01), [weakSelf = weak_from_this(), layer = std::move(layer)] {
        // The layer goes first, so that the check for empty overlays no longer counts it. The task
        // owns the layer until then but holds the controller only weakly, so a pending removal
        // does not prolong the controller's life.
        layer->removeFromSuperlayer();
        if (const auto self = weakSelf.lock()) self->hideEmptyOverlayWindows();
    });
}

void DirectorScreenEffectOverlayController::hideEmptyOverlayWindows() {
    for (const auto& [key, overlay] : windowsByDisplayId_) {
        Panel& panel = overlay->panel();
        // One remaining sublayer keeps the window up, so overlapping effects on a display do not
        // hide each other. The window is only ordered out, and play can bring it back.
        if (panel.isVisible() && overlay->rootLayer()->sublayers().empty()) panel.orderOut();
    }
}

// ---- geometry

Point DirectorScreenEffectOverlayController::anchorPoint(const Rect& rect, std::string_view anchor) {
    const double midX = rect.midX(), midY = rect.midY();
    // With y pointing up, the top edge is the one with the largest y.
    if (anchor == "top") return {midX, rect.maxY()};
    if (anchor == "bottom") return {midX, rect.minY()};
    if (anchor == "left") return {rect.minX(), midY};
    if (anchor == "right") return {rect.maxX(), midY};
    return {midX, midY};
}

std::optional<Screen> DirectorScreenEffectOverlayController::screen(Point containing) const {
    for (const Screen& candidate : desktop_.screens->screens())
        if (candidate.frame.contains(containing)) return candidate;
    return std::nullopt;
}

std::string DirectorScreenEffectOverlayController::displayId(const Screen& screen) {
    // Zero counts as having no display number.
    if (screen.displayId != 0) return std::to_string(screen.displayId);
    return formatDouble(screen.frame.origin.x) + ":" + formatDouble(screen.frame.origin.y) + ":" +
           formatDouble(screen.frame.size.width) + ":" + formatDouble(screen.frame.size.height);
}

}  // namespace plovtern
