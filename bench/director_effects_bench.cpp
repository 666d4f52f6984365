// Frame time of the screen effect overlay at 60 Hz on a 1920 x 1080 display at scale 1: three swarms of
// 72 + 72 + 56 darts (each with its launch formation) and two sprite-atlas animations of 192 x 192 cells
// at once, on a headless desktop with the main executor on virtual time. A frame is one 1/60 s step of the
// executor: the swarms' ticks and the overlay's composition. Afterwards, the idle check: once the effects
// have ended nothing of ours is left pending on the main executor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "director/effects/DirectorScreenEffectOverlayController.hpp"
#include "platform/async/Async.hpp"
#include "platform/headless/HeadlessDesktop.hpp"

namespace {

using namespace plovtern;

constexpr double tick = 1.0 / 60.0;
constexpr std::int64_t effectMs = 4000;

// A frame of solid colour with a soft edge, premultiplied.
std::shared_ptr<const BitmapImage> frameImage(std::uint32_t side, std::uint8_t shade) {
    auto image = std::make_shared<BitmapImage>();
    image->width = image->height = side;
    image->bytesPerRow = side * 4;
    image->pixels.resize(image->bytesPerRow * side);
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            const bool inside = x > side / 8 && x < side - side / 8 && y > side / 8 && y < side - side / 8;
            const std::uint8_t alpha = inside ? 255 : 96;
            std::uint8_t* p = &image->pixels[y * image->bytesPerRow + x * 4];
            p[0] = static_cast<std::uint8_t>(shade * alpha / 255);
            p[1] = static_cast<std::uint8_t>((255 - shade) * alpha / 255);
            p[2] = static_cast<std::uint8_t>(128 * alpha / 255);
            p[3] = alpha;
        }
    }
    return image;
}

DirectorScreenEffectDefinition swarmEffect(double darts) {
    DirectorScreenEffectDefinition effect;
    effect.effectId = "bench.swarm";
    effect.primitive = DirectorScreenEffectPrimitive::swarmEmitter;
    effect.metadata = JSONValue(JSONValue::Object{{"emitterCount", JSONValue(darts)}});
    return effect;
}

DirectorScreenEffectDefinition atlasEffect(const std::string& blendMode) {
    DirectorScreenEffectSpriteAtlasDefinition atlas;
    atlas.asset.assetId = "bench.atlas";
    atlas.asset.atlas = DirectorPackScreenEffectAssetAtlasPayload{4, 2, 8, 192, 192, std::nullopt};
    atlas.fps = 12;
    atlas.blendMode = blendMode;
    DirectorScreenEffectDefinition effect;
    effect.effectId = "bench.atlas";
    effect.kind = DirectorScreenEffectKind::spriteAtlas;
    effect.spriteAtlas = atlas;
    return effect;
}

struct Scene {
    Scene() {
        desktop->addScreen({{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1050}}, 1);
        desktop->movePointer({1300, 600});
        auto prepared = std::make_shared<DirectorPreparedScreenEffectAtlas>();
        for (int i = 0; i < 8; ++i) prepared->frames.push_back(frameImage(192, static_cast<std::uint8_t>(30 * i)));
        frames = prepared;
    }

    // Starts all five effects from a pet in the lower left.
    void start() {
        const Rect pet{{200, 150}, {160, 160}};
        const auto live = DirectorScreenEffectTarget{DirectorScreenEffectTarget::Pointer{"live", 0, 0}};
        const auto at = [](double x, double y) {
            return DirectorScreenEffectTarget{DirectorScreenEffectTarget::ScreenPoint{x, y}};
        };
        overlay->play(swarmEffect(72), live, effectMs, pet, nullptr);
        overlay->play(swarmEffect(72), at(1500, 800), effectMs, pet, nullptr);
        overlay->play(swarmEffect(56), at(900, 300), effectMs, pet, nullptr);
        overlay->play(atlasEffect("normal"), at(700, 700), effectMs, pet, frames);
        overlay->play(atlasEffect("additive"), at(1200, 400), effectMs, pet, frames);
        startedAt = main->now();
    }
    bool running() const { return overlay->runningSwarmCount() > 0; }
    LayerBackedPanel& panel() { return overlay->overlayWindow(*desktop->primaryScreen()); }
    std::size_t layerCount() { return panel().rootLayer()->sublayers().size(); }

    std::shared_ptr<async::ManualExecutor> main = std::make_shared<async::ManualExecutor>(100.0);
    std::shared_ptr<HeadlessDesktop> desktop = HeadlessDesktop::make(main);
    std::shared_ptr<DirectorScreenEffectOverlayController> overlay =
        DirectorScreenEffectOverlayController::make(desktop->bundle(), main);
    std::shared_ptr<const DirectorPreparedScreenEffectAtlas> frames;
    double startedAt = 0;
};

// One frame (the reported time): the swarms' ticks and the overlay's composition, as the main executor
// runs them.
void BM_EffectsFrame(benchmark::State& state) {
    Scene scene;
    scene.start();
    std::size_t frames = 0, layers = 0;
    for (auto _ : state) {
        if (!scene.running()) {
            state.PauseTiming();
            scene.main->advanceBy(1.0);  // let the formations and sprites go
            scene.start();
            state.ResumeTiming();
        }
        scene.main->advanceBy(tick);
        ++frames;
        layers += scene.layerCount();
    }
    state.counters["layers"] = static_cast<double>(layers) / static_cast<double>(frames);
}
BENCHMARK(BM_EffectsFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The composition alone, of the same scene at successive instants.
void BM_EffectsComposeOnly(benchmark::State& state) {
    Scene scene;
    scene.start();
    for (auto _ : state) {
        state.PauseTiming();
        if (!scene.running()) {
            scene.main->advanceBy(1.0);
            scene.start();
        }
        scene.main->advanceBy(tick);
        state.ResumeTiming();
        scene.panel().composeNow();
    }
    state.counters["layers"] = static_cast<double>(scene.layerCount());
}
BENCHMARK(BM_EffectsComposeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The simulation alone: the three swarms ticking into a root layer that no overlay composes.
void BM_SwarmTicksOnly(benchmark::State& state) {
    Scene scene;
    const Screen screen = *scene.desktop->primaryScreen();
    const auto root = Layer::make();
    root->bounds = Rect{{0, 0}, screen.frame.size};
    const auto launch = [&] {
        const Point pet{280, 230};
        scene.overlay->addSwarmEmitter(*root, screen, pet, {1300, 600}, std::nullopt, swarmEffect(72), 4.0);
        scene.overlay->addSwarmEmitter(*root, screen, pet, {1500, 800}, std::nullopt, swarmEffect(72), 4.0);
        scene.overlay->addSwarmEmitter(*root, screen, pet, {900, 300}, std::nullopt, swarmEffect(56), 4.0);
    };
    launch();
    for (auto _ : state) {
        if (!scene.running()) {
            state.PauseTiming();
            scene.main->advanceBy(1.0);
            launch();
            state.ResumeTiming();
        }
        scene.main->advanceBy(tick);
    }
}
BENCHMARK(BM_SwarmTicksOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Once every effect has ended and its layers have gone, nothing of ours stays pending: no swarm tick,
// no composition tick, no removal. Reports the timers left (0) and the overlay's visibility.
void BM_EffectsIdleAfterEnd(benchmark::State& state) {
    for (auto _ : state) {
        Scene scene;
        scene.start();
        scene.main->advanceBy(static_cast<double>(effectMs) / 1000.0 + 1.0);
        scene.main->runUntilIdle();
        const auto pending = scene.main->timerCount();
        state.counters["timers_pending"] = static_cast<double>(pending);
        state.counters["overlay_visible"] = scene.panel().panel().isVisible() ? 1 : 0;
        state.counters["layers_left"] = static_cast<double>(scene.layerCount());
        if (pending != 0 || scene.running() || scene.layerCount() != 0)
            state.SkipWithError("something is still pending after the effects ended");
    }
}
BENCHMARK(BM_EffectsIdleAfterEnd)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
