#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "director/DirectorPackHostCapabilities.hpp"
#include "director/DirectorScreenEffects.hpp"
#include "director_effects/DirectorScreenEffectAtlasCache.hpp"
#include "platform/Canvas.hpp"
#include "platform/async/Executor.hpp"
#include "platform/desktop/Desktop.hpp"
#include "platform/layers/LayerBackedPanel.hpp"

namespace plovtern {

// The platform's named colours that effects fall back on.
namespace directorSystemColor {
inline constexpr Color cyan{50 / 255.0, 173 / 255.0, 230 / 255.0, 1};
inline constexpr Color yellow{255 / 255.0, 204 / 255.0, 0 / 255.0, 1};
inline constexpr Color teal{48 / 255.0, 176 / 255.0, 199 / 255.0, 1};
}  // namespace directorSystemColor

// Screen effects of every pet are drawn into transparent, click-through overlay windows, one per display,
// above everything. The application makes one controller at launch and keeps it for the whole process;
// every screen effect host draws through it. Points handed in are global screen points (origin at the
// lower left of the primary display, y up); drawing converts them into the overlay of one display by
// subtracting that display's frame origin. Durations and delays are seconds; "now" is the main
// executor's clock. Main thread only.
class DirectorScreenEffectOverlayController : public std::enable_shared_from_this<DirectorScreenEffectOverlayController> {
    struct Private {};

public:
    static constexpr std::int64_t overlayWindowLevel = 1000;             // the screen-saver level
    static constexpr CollectionBehavior overlayCollectionBehavior = 337;  // all spaces, stationary, ...

    static std::shared_ptr<DirectorScreenEffectOverlayController> make(
        Desktop desktop, std::shared_ptr<async::Executor> mainExecutor);
    DirectorScreenEffectOverlayController(Private, Desktop desktop, std::shared_ptr<async::Executor> mainExecutor);
    ~DirectorScreenEffectOverlayController();
    DirectorScreenEffectOverlayController(const DirectorScreenEffectOverlayController&) = delete;
    DirectorScreenEffectOverlayController& operator=(const DirectorScreenEffectOverlayController&) = delete;

    const Desktop& desktop() const { return desktop_; }
    double mediaTime() const { return mainExecutor_->now(); }

    // ---- playing one effect (the host's entry)
    // Resolves the target to a point and a display, shows that display's overlay and draws the effect for
    // `durationMs` (at least 1 ms). `petWindowFrame` is the pet window's frame; none: no window, false.
    // False also when no display fits, for a sprite atlas without a definition or frames, and while the
    // desktop does not composite (logged once until it does again).
    bool play(const DirectorScreenEffectDefinition& effect, const std::optional<DirectorScreenEffectTarget>& target,
              std::int64_t durationMs, const std::optional<Rect>& petWindowFrame,
              std::shared_ptr<const DirectorPreparedScreenEffectAtlas> preparedAtlas);
    // The global point an effect aims at: the pointer (plus offsets), an anchor of the pet window's
    // frame (plus offsets), or a screen point as given; no target means the pointer.
    Point targetPoint(const std::optional<DirectorScreenEffectTarget>& target, const Rect& petWindowFrame) const;

    // ---- overlay windows
    // The overlay of a display, made on first use (ordered out) or moved to the display's frame.
    LayerBackedPanel& overlayWindow(const Screen& screen);
    // Inspection: the overlay made for a display id, if any.
    const LayerBackedPanel* existingOverlayWindow(std::string_view displayId) const;
    std::size_t overlayWindowCount() const { return windowsByDisplayId_.size(); }
    // Takes the layer out of its tree after max(delay, 0.01) seconds, then hides emptied overlays.
    void remove(std::shared_ptr<Layer> layer, double delay);
    void hideEmptyOverlayWindows();
    // "top", "bottom", "left", "right" name an edge's middle; anything else the centre.
    static Point anchorPoint(const Rect& rect, std::string_view anchor);
    // The first display (system order) whose frame holds the point.
    std::optional<Screen> screen(Point containing) const;
    // The display number as decimal text; without one, "x:y:width:height" of its frame.
    static std::string displayId(const Screen& screen);

    // ---- metadata readers (only a non-empty JSON object is read; anything else gives the fallback)
    // "#rrggbb" or "rrggbb", white space, line breaks and "#" trimmed from both ends.
    static std::optional<Color> directorHex(std::string_view text);
    static Color color(const DirectorScreenEffectDefinition& effect, std::string_view key, const Color& fallback);
    static bool metadataBool(const DirectorScreenEffectDefinition& effect, std::string_view key, bool fallback);
    // A finite JSON number within [minimum, maximum], else the fallback (never clamped).
    static double metadataNumber(const DirectorScreenEffectDefinition& effect, std::string_view key,
                                 double minimum, double maximum, double fallback);

    // ---- runtime primitives; `root` is an overlay's root layer, `screen` its display
    void addProjectile(Layer& root, const Screen& screen, Point from, Point to,
                       const DirectorScreenEffectDefinition& effect, double duration);
    void addImpactBurst(Layer& root, const Screen& screen, Point at, const DirectorScreenEffectDefinition& effect,
                        double duration, double delay);
    void addTrail(Layer& root, const Screen& screen, Point from, Point to, const DirectorScreenEffectDefinition& effect,
                  double duration);
    void addRadialEmitter(Layer& root, const Screen& screen, Point at, const DirectorScreenEffectDefinition& effect,
                          double duration);
    void addScreenFlash(Layer& root, const Rect& bounds, const DirectorScreenEffectDefinition& effect, double duration);
    void addPointerLockRing(Layer& root, const Screen& screen, Point at, const DirectorScreenEffectDefinition& effect,
                            double duration);
    // Opacity and scale pulse of a ring layer whose anchor is its centre.
    void animatePulse(Layer& ring, double duration, double beginDelay);
    // A stroke layer draws its path from start to end over 68 % of the duration while it fades in and out.
    void strokeReveal(const std::shared_ptr<Layer>& layer, double duration, double delay);

    // ---- swarm emitter: darts simulated on their own 60 Hz tick of the main executor
    void addSwarmEmitter(Layer& root, const Screen& screen, Point from, Point to,
                         const std::optional<DirectorScreenEffectTarget>& target,
                         const DirectorScreenEffectDefinition& effect, double duration);
    std::size_t runningSwarmCount() const { return runningSwarms_; }

    // ---- sprite atlases
    bool addSpriteAtlas(Layer& root, const Screen& screen, Point at,
                        const DirectorScreenEffectSpriteAtlasDefinition& spriteAtlas,
                        const std::vector<std::shared_ptr<const BitmapImage>>& frames,
                        std::shared_ptr<const BitmapImage> firstFrame, double duration);
    static Point spriteAtlasSpawnOffset(std::int64_t index, std::int64_t count,
                                        const DirectorScreenEffectSpriteAtlasDefinition& spriteAtlas);
    static double spriteAtlasSpawnRotation(std::int64_t index, std::int64_t count,
                                           const DirectorScreenEffectSpriteAtlasDefinition& spriteAtlas);
    static Point spriteAnchorPoint(std::string_view anchor);

private:
    friend struct DirectorSwarmEmitterTick;  // the swarm's timer (DirectorSwarmEmitter.cpp)

    const Desktop desktop_;
    const std::shared_ptr<async::Executor> mainExecutor_;
    std::map<std::string, std::unique_ptr<LayerBackedPanel>, std::less<>> windowsByDisplayId_;
    std::size_t runningSwarms_ = 0;
    bool skipLogged_ = false;  // since the desktop last composited
};

}  // namespace plovtern
