#pragma once

// Screen effects on a headless desktop and virtual time: one main executor that is also the desktop's
// clock, displays a test adds, and the overlay controller drawing into them.

#include <memory>
#include <optional>
#include <string>

#include "director_effects/DirectorScreenEffectOverlayController.hpp"
#include "platform/async/Async.hpp"
#include "platform/headless/HeadlessDesktop.hpp"
#include "platform/layers/LayerRenderer.hpp"

namespace plovtern::testing {

struct ScreenEffectHarness {
    explicit ScreenEffectHarness(bool withPrimaryScreen = true)
        : main(std::make_shared<async::ManualExecutor>(100.0)), desktop(HeadlessDesktop::make(main)) {
        if (withPrimaryScreen) primary = desktop->addScreen({{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1050}}, 1);
        overlay = DirectorScreenEffectOverlayController::make(desktop->bundle(), main);
    }

    double now() const { return main->now(); }
    // Runs virtual time forward, firing every timer at its own instant.
    void advance(double seconds) {
        main->advanceBy(seconds);
        main->runUntilIdle();
    }
    void settle() { main->runUntilIdle(); }

    std::optional<Screen> screenOf(DisplayId id) const {
        for (const Screen& screen : desktop->screens())
            if (screen.displayId == id) return screen;
        return std::nullopt;
    }
    const LayerBackedPanel* overlayOf(DisplayId id) const {
        return overlay->existingOverlayWindow(std::to_string(id));
    }
    // The root layer of a display's overlay (made on demand).
    Layer& rootOf(DisplayId id) { return *overlay->overlayWindow(*screenOf(id)).rootLayer(); }
    // What the display's overlay shows at a global point, composed at this instant; transparent when the
    // display has no overlay yet.
    RGBA8 pixelAt(Point global, DisplayId id = 1) {
        const auto screen = screenOf(id);
        auto* panel = const_cast<LayerBackedPanel*>(overlayOf(id));
        if (!screen || !panel) return {};
        panel->composeNow();
        return composedPixel(panel->lastComposed(), {global.x - screen->frame.minX(), global.y - screen->frame.minY()});
    }

    std::shared_ptr<async::ManualExecutor> main;
    std::shared_ptr<HeadlessDesktop> desktop;
    DisplayId primary = 0;
    std::shared_ptr<DirectorScreenEffectOverlayController> overlay;
};

// A runtime-primitive effect with the given metadata (none: no metadata).
inline DirectorScreenEffectDefinition primitiveEffect(DirectorScreenEffectPrimitive primitive,
                                                      std::optional<JSONValue> metadata = std::nullopt,
                                                      std::optional<std::int64_t> frameCount = std::nullopt) {
    DirectorScreenEffectDefinition effect;
    effect.effectId = "effect.test";
    effect.kind = DirectorScreenEffectKind::runtimePrimitive;
    effect.primitive = primitive;
    effect.metadata = std::move(metadata);
    effect.frameCount = frameCount;
    return effect;
}

// A target at a global screen point.
inline DirectorScreenEffectTarget at(double x, double y) {
    return DirectorScreenEffectTarget{DirectorScreenEffectTarget::ScreenPoint{x, y}};
}

}  // namespace plovtern::testing
