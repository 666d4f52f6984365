// Frame time of the screen effect overlay at 60 Hz on a 1920 x 1080 display at scale 1: three swarms of
// 72 + 72 + 56 darts (each with its launch formation) and two sprite-atlas animations of 192 x 192 cells
// at once, on a headless desktop with the main executor on virtual time. A frame is one 1/60 s step of the
// executor: the swarms' ticks and the overlay's composition. Afterwards, the idle check: once the effects
// have ended nothing of ours is left pending on the main executor.
//
// The floor: the same layers at the same instants drawn the plain way with cairo, straight into one
// frame (BM_PlainCairoFloor). BM_EffectsFrame reports its CPU time per frame over the floor's, measured
// in the same run, as `ratio_to_cairo`.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "director_effects/DirectorScreenEffectOverlayController.hpp"
#include "platform/CairoImage.hpp"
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

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What a hand-written cairo overlay would do with the same layers: clear the frame, then for each
// visible layer in order, under its position and transform, a glow as one wide translucent stroke, the
// stroke itself (a partial stroke cut to its length), and contents scaled bilinear at the layer's
// opacity with its blend. No layer tree machinery, no intermediate pictures, no blur.
class PlainCairoFrame {
public:
    PlainCairoFrame(int width, int height)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)), cr_(cairo_create(surface_)) {}
    ~PlainCairoFrame() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
        for (auto& [image, surface] : images_) cairo_surface_destroy(surface);
    }
    PlainCairoFrame(const PlainCairoFrame&) = delete;
    PlainCairoFrame& operator=(const PlainCairoFrame&) = delete;

    void draw(const Layer& root, double time) {
        cairo_t* cr = cr_;
        cairo_identity_matrix(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_matrix_t flip;
        cairo_matrix_init(&flip, 1, 0, 0, -1, 0, root.bounds.size.height);
        for (const auto& layer : root.sublayers()) {
            const double opacity = layer->presentationOpacity(time);
            if (layer->hidden || !(opacity > 0)) continue;
            const Rect& b = layer->bounds;
            const AffineTransform t = layer->presentationTransform(time);
            cairo_matrix_t m, step;
            cairo_matrix_init_translate(&m, -(b.origin.x + layer->anchorPoint.x * b.size.width),
                                        -(b.origin.y + layer->anchorPoint.y * b.size.height));
            cairo_matrix_init(&step, t.a, t.b, t.c, t.d, t.tx + layer->position.x, t.ty + layer->position.y);
            cairo_matrix_multiply(&m, &m, &step);
            cairo_matrix_multiply(&m, &m, &flip);
            cairo_set_matrix(cr, &m);
            if (const auto image = layer->presentationContents(time)) {
                cairo_surface_t* surface = surfaceOf(image);
                const double k = std::min(b.size.width / image->width, b.size.height / image->height);
                cairo_save(cr);
                cairo_translate(cr, b.midX() - image->width * k / 2, b.midY() + image->height * k / 2);
                cairo_scale(cr, k, -k);
                cairo_set_source_surface(cr, surface, 0, 0);
                cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
                cairo_set_operator(cr, layer->compositingFilter == LayerCompositingFilter::plusLighter
                                           ? CAIRO_OPERATOR_ADD
                                           : CAIRO_OPERATOR_OVER);
                cairo_rectangle(cr, 0, 0, image->width, image->height);
                cairo_clip(cr);
                cairo_paint_with_alpha(cr, opacity);
                cairo_restore(cr);
            }
            if (layer->kind() != Layer::Kind::shape || !layer->strokeColor || layer->path.isEmpty()) continue;
            const double strokeEnd = layer->presentationStrokeEnd(time);
            if (!(strokeEnd > 0)) continue;
            path(cr, layer->path, strokeEnd >= 1 ? 1e300 : strokeEnd * layer->path.length());
            cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            if (const auto& glow = layer->shadowColor) {
                cairo_set_source_rgba(cr, glow->red, glow->green, glow->blue,
                                      glow->alpha * layer->shadowOpacity * opacity * 0.35);
                cairo_set_line_width(cr, layer->lineWidth + layer->shadowRadius);
                cairo_stroke_preserve(cr);
            }
            const Color& c = *layer->strokeColor;
            cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * opacity);
            cairo_set_line_width(cr, layer->lineWidth);
            cairo_stroke(cr);
        }
        cairo_surface_flush(surface_);
    }

private:
    static void path(cairo_t* cr, const LayerPath& path, double remaining) {
        cairo_new_path(cr);
        Point current;
        for (const LayerPath::Element& element : path.elements()) {
            if (const auto* move = std::get_if<LayerPath::MoveTo>(&element)) {
                cairo_move_to(cr, move->point.x, move->point.y);
                current = move->point;
            } else if (const auto* line = std::get_if<LayerPath::LineTo>(&element)) {
                const double length = std::hypot(line->point.x - current.x, line->point.y - current.y);
                if (length > remaining) {
                    const double k = remaining / length;
                    cairo_line_to(cr, current.x + (line->point.x - current.x) * k,
                                  current.y + (line->point.y - current.y) * k);
                    return;
                }
                cairo_line_to(cr, line->point.x, line->point.y);
                remaining -= length;
                current = line->point;
            } else if (const auto* ellipse = std::get_if<LayerPath::Ellipse>(&element)) {
                const Rect& r = ellipse->rect;
                cairo_save(cr);
                cairo_translate(cr, r.midX(), r.midY());
                cairo_scale(cr, r.size.width / 2, r.size.height / 2);
                cairo_new_sub_path(cr);
                cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
                cairo_restore(cr);
            }
        }
    }

    cairo_surface_t* surfaceOf(const std::shared_ptr<const BitmapImage>& image) {
        auto& surface = images_[image.get()];
        if (!surface) surface = cairoSurfaceFromBitmap(*image);
        return surface;
    }

    cairo_surface_t* surface_;
    cairo_t* cr_;
    std::map<const BitmapImage*, cairo_surface_t*> images_;
};

// The floor's CPU seconds per frame over every run of it so far in this process.
struct FloorRecord {
    double seconds = 0;
    std::size_t frames = 0;
} floorRecord;

// Steps the scene one frame (untimed), draws it the plain way and counts the drawing's CPU time.
void plainCairoFrames(Scene& scene, PlainCairoFrame& frame, std::size_t count,
                      benchmark::State* state = nullptr) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!scene.running()) {
            scene.main->advanceBy(1.0);
            scene.start();
        }
        scene.main->advanceBy(tick);
        const double before = threadSeconds();
        if (state) state->ResumeTiming();
        frame.draw(*scene.panel().rootLayer(), scene.main->now());
        if (state) state->PauseTiming();
        floorRecord.seconds += threadSeconds() - before;
        ++floorRecord.frames;
    }
}

void BM_PlainCairoFloor(benchmark::State& state) {
    Scene scene;
    scene.start();
    PlainCairoFrame frame(1920, 1080);
    for (auto _ : state) {
        state.PauseTiming();
        plainCairoFrames(scene, frame, 1, &state);
        state.ResumeTiming();
    }
    state.counters["layers"] = static_cast<double>(scene.layerCount());
}
BENCHMARK(BM_PlainCairoFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame (the reported time): the swarms' ticks and the overlay's composition, as the main executor
// runs them.
void BM_EffectsFrame(benchmark::State& state) {
    if (floorRecord.frames == 0) {
        // Run on its own: measure the floor first, in this process.
        Scene floorScene;
        floorScene.start();
        PlainCairoFrame frame(1920, 1080);
        plainCairoFrames(floorScene, frame, 60);
    }
    Scene scene;
    scene.start();
    std::size_t frames = 0, layers = 0;
    double seconds = 0;
    for (auto _ : state) {
        if (!scene.running()) {
            state.PauseTiming();
            scene.main->advanceBy(1.0);  // let the formations and sprites go
            scene.start();
            state.ResumeTiming();
        }
        const double before = threadSeconds();
        scene.main->advanceBy(tick);
        seconds += threadSeconds() - before;
        ++frames;
        layers += scene.layerCount();
    }
    state.counters["layers"] = static_cast<double>(layers) / static_cast<double>(frames);
    // CPU time against CPU time: other work on the machine does not move the ratio.
    state.counters["ratio_to_cairo"] = (seconds / static_cast<double>(frames)) /
                                       (floorRecord.seconds / static_cast<double>(floorRecord.frames));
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
