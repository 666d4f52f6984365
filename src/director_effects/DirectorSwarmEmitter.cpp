// The swarm emitter: glowing darts that leave the pet in a loose ellipse, steer to the target, circle it in
// a shrinking orbit while keeping apart, and fade at the end. Unlike the other primitives the darts are
// simulated here, on a 60 Hz tick of the main executor, for as long as the effect lasts.
#include "director_effects/DirectorScreenEffectOverlayController.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <variant>
#include <vector>

namespace plovtern {

namespace {

constexpr double tickInterval = 1.0 / 60.0;
// A fixed integration step: a late tick slows the swarm down rather than making it jump.
constexpr double dt = 1.0 / 60.0;
constexpr double timeTolerance = 1e-9;

// Deterministic noise from an index: nothing about a swarm is random at run time, so the same effect
// starts the same way every time.
double indexHash(double x) {
    const double y = std::sin(12.9898 * x) * 43758.5453;
    return y - std::floor(y);
}

Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
Point operator*(double k, Point p) { return {k * p.x, k * p.y}; }
double length(Point p) { return std::hypot(p.x, p.y); }

Color withAlpha(Color color, double alpha) {
    color.alpha = alpha;
    return color;
}

// The platform keeps opacities in single precision.
double singlePrecision(double value) { return static_cast<double>(static_cast<float>(value)); }

std::shared_ptr<Layer> makeProjectileLayer(const Color& color, const Color& glow) {
    auto layer = Layer::makeShape();
    layer->fillColor = std::nullopt;
    layer->strokeColor = color;
    layer->lineWidth = 3.2;
    layer->lineCap = LayerLineCap::round;
    layer->lineJoin = LayerLineJoin::round;
    layer->shadowColor = glow;
    layer->shadowOpacity = singlePrecision(0.96);
    layer->shadowRadius = 10;
    layer->opacity = 0;
    return layer;
}

std::shared_ptr<Layer> makeProjectileTrailLayer(const Color& color) {
    auto layer = Layer::makeShape();
    layer->fillColor = std::nullopt;
    layer->strokeColor = withAlpha(color, 0.82);
    layer->lineWidth = 2.2;
    layer->lineCap = LayerLineCap::round;
    layer->lineJoin = LayerLineJoin::round;
    layer->shadowColor = color;
    layer->shadowOpacity = singlePrecision(0.78);
    layer->shadowRadius = 8;
    layer->opacity = 0;
    return layer;
}

// Invisible until its stroke reveal begins.
std::shared_ptr<Layer> makeStrokeLayer(LayerPath path, const Color& stroke, double lineWidth, const Color& shadow,
                                       double shadowOpacity, double shadowRadius) {
    auto layer = Layer::makeShape();
    layer->path = std::move(path);
    layer->fillColor = std::nullopt;
    layer->strokeColor = stroke;
    layer->lineWidth = lineWidth;
    layer->lineCap = LayerLineCap::round;
    layer->lineJoin = LayerLineJoin::round;
    layer->shadowColor = shadow;
    layer->shadowOpacity = singlePrecision(shadowOpacity);
    layer->shadowRadius = shadowRadius;
    layer->strokeEnd = 0;
    layer->opacity = 0;
    return layer;
}

struct SwarmParticle {
    Point position;
    Point velocity;  // points per second
    std::vector<Point> history;  // oldest first, at most 7
    double seed = 0;
    std::shared_ptr<Layer> projectileLayer;
    std::shared_ptr<Layer> trailLayer;
};

struct SwarmSettings {
    double orbitStrength = 86;
    double formationRadius = 96;
    double maxSpeed = 980;
    double steerForce = 1700;
    double separationDistance = 22;
};

// The dart points along its velocity and stretches with speed; a short cross-bar marks its tail.
void updateProjectileParticleLayers(SwarmParticle& particle, double progress) {
    const double speed = length(particle.velocity);
    const Point dir = speed > 0.0001 ? (1 / speed) * particle.velocity : Point{1, 0};
    const Point side{-dir.y, dir.x};
    const double dartLength = 26 + 20 * std::min(speed / 1200, 1.0);
    const Point tip = particle.position + (0.62 * dartLength) * dir;
    const Point tail = particle.position - (0.38 * dartLength) * dir;

    LayerPath dart;
    dart.moveTo(tail);
    dart.lineTo(tip);
    dart.moveTo(tail + 5.0 * side);
    dart.lineTo(tail - 5.0 * side);
    particle.projectileLayer->path = std::move(dart);
    const float opacity =
        static_cast<float>(std::clamp(4 * progress, 0.0, 1.0) * std::clamp(5 * (1 - progress), 0.0, 1.0));
    particle.projectileLayer->opacity = opacity;

    particle.trailLayer->path = LayerPath::polyline(particle.history);
    particle.trailLayer->opacity = static_cast<double>(opacity * 0.68f);
}

}  // namespace

// One running swarm: the state its timer carries from tick to tick. It holds the controller weakly, so a
// controller that goes away only ends the swarm.
struct DirectorSwarmEmitterTick {
    std::weak_ptr<DirectorScreenEffectOverlayController> controller;
    double start = 0;
    double duration = 0;
    std::uint64_t ticks = 0;  // grid slots used so far
    std::vector<SwarmParticle> particles;
    std::optional<DirectorScreenEffectTarget> target;
    Point targetPoint;  // overlay coordinates
    Rect screenFrame;   // global, as captured at the start
    bool live = false;
    SwarmSettings settings;

    // Like a repeating timer, ticks keep to a grid from the start: a late tick does not push the later ones
    // back, and slots already missed are skipped rather than fired in a burst.
    static void schedule(DirectorScreenEffectOverlayController& owner, std::shared_ptr<DirectorSwarmEmitterTick> tick) {
        const double now = owner.mediaTime();
        double deadline = 0;
        do {
            ++tick->ticks;
            deadline = tick->start + static_cast<double>(tick->ticks) * tickInterval;
        } while (deadline <= now);
        owner.mainExecutor_->postAfter(deadline - now, [tick = std::move(tick)]() mutable { run(std::move(tick)); });
    }

    static void run(std::shared_ptr<DirectorSwarmEmitterTick> tick) {
        const auto owner = tick->controller.lock();
        if (!owner) {
            // The overlays went with the controller; let go of the darts all the same.
            tick->removeParticleLayers();
            return;
        }
        const double t = owner->mediaTime() - tick->start;
        const double progress = std::clamp(t / std::max(tick->duration, 0.001), 0.0, 1.0);
        // A tick that lands on the end within the clock's rounding is the last one.
        if (progress >= 1 || t >= tick->duration - timeTolerance) {
            tick->finish(*owner);
            return;
        }
        tick->step(*owner, t, progress);
        schedule(*owner, std::move(tick));
    }

    void removeParticleLayers() {
        for (auto& particle : particles) {
            particle.projectileLayer->removeFromSuperlayer();
            particle.trailLayer->removeFromSuperlayer();
        }
        particles.clear();
    }

    void finish(DirectorScreenEffectOverlayController& owner) {
        removeParticleLayers();
        if (owner.runningSwarms_ > 0) --owner.runningSwarms_;
        owner.mainExecutor_->post([weak = controller] {
            if (const auto alive = weak.lock()) alive->hideEmptyOverlayWindows();
        });
    }

    Point currentTarget(const DirectorScreenEffectOverlayController& owner) const {
        if (!live || !target) return targetPoint;
        const auto* pointer = std::get_if<DirectorScreenEffectTarget::Pointer>(&target->value);
        if (!pointer) return targetPoint;
        const Point mouse = owner.desktop().mouse->location() + Point{pointer->offsetX, pointer->offsetY};
        // A pointer on another display does not pull the swarm over there.
        if (!screenFrame.contains(mouse)) return targetPoint;
        return mouse - screenFrame.origin;
    }

    void step(const DirectorScreenEffectOverlayController& owner, double t, double progress) {
        const Point goalCentre = currentTarget(owner);
        const double orbit = (1 - 0.72 * std::pow(progress, 0.72)) * settings.orbitStrength;
        const double fade = 1 - progress / 0.42;
        const double separation = settings.separationDistance;
        const double speedCap = 1.35 * settings.maxSpeed;
        const std::size_t count = particles.size();

        // In index order, in place: each dart sees this tick's positions of the neighbours before it.
        for (std::size_t i = 0; i < count; ++i) {
            SwarmParticle& particle = particles[i];
            const double phase = 6.4 * t + particle.seed;
            const double angle = phase + 0.57 * static_cast<double>(i % 11);
            Point goal = goalCentre + Point{orbit * std::cos(angle), 0.62 * orbit * std::sin(1.27 * angle)};
            if (progress < 0.42) {
                // Each dart's own place in a loose cloud that shrinks to nothing.
                goal = goal + (settings.formationRadius * fade) *
                                  Point{std::cos(particle.seed), std::sin(0.7 * particle.seed)};
            }

            const Point toGoal = goal - particle.position;
            const double distance = length(toGoal);
            const Point dir = distance > 0.0001 ? (1 / distance) * toGoal : Point{1, 0};
            Point steer = settings.maxSpeed * dir - particle.velocity;
            const double steerLength = length(steer);
            if (steerLength > 0.0001 && steerLength > settings.steerForce)
                steer = (settings.steerForce / steerLength) * steer;

            if (separation > 0) {
                Point push;
                const std::size_t first = i >= 3 ? i - 3 : 0;
                const std::size_t last = std::min(i + 3, count - 1);
                for (std::size_t j = first; j <= last; ++j) {
                    if (j == i) continue;
                    const Point d = particle.position - particles[j].position;
                    const double apart = length(d);
                    if (apart > 0.1 && apart < separation) push = push + ((separation - apart) / apart) * d;
                }
                steer = steer + 42.0 * push;
            }

            const Point wobble{120 * std::sin(1.7 * phase), 86 * std::cos(1.3 * phase)};
            particle.velocity = particle.velocity + dt * (wobble + steer);
            const double speed = length(particle.velocity);
            if (speed > 0.0001 && speed > speedCap) particle.velocity = (speedCap / speed) * particle.velocity;
            particle.position = particle.position + dt * particle.velocity;

            particle.history.push_back(particle.position);
            if (particle.history.size() >= 8)
                particle.history.erase(particle.history.begin(),
                                       particle.history.begin() + static_cast<std::ptrdiff_t>(particle.history.size() - 7));
            updateProjectileParticleLayers(particle, progress);
        }
    }
};

namespace {

// Rings and spokes around the launch point, below the darts; they go by their own removal delays.
void addSwarmEmitterFormation(DirectorScreenEffectOverlayController& owner, Layer& root, Point c, double radius,
                              const Color& primary, const Color& secondary, double duration) {
    const double now = owner.mediaTime();
    for (int k = 0; k < 3; ++k) {
        const double side = std::max(2 * radius - 0.36 * radius * k, 24.0);
        auto ring = Layer::makeShape();
        ring->setFrame({{c.x - side / 2, c.y - side / 2}, {side, side}});
        ring->path = LayerPath::ellipseIn({{0, 0}, {side, side}});
        ring->fillColor = std::nullopt;
        ring->strokeColor = k == 1 ? secondary : primary;
        ring->lineWidth = k == 0 ? 2.4 : 1.4;
        ring->shadowColor = secondary;
        ring->shadowOpacity = singlePrecision(0.75);
        ring->shadowRadius = 10;
        ring->opacity = 0;
        root.addSublayer(ring);

        const double begin = now + 0.04 * k * duration;
        auto opacity = LayerAnimation::keyframes(LayerAnimatableProperty::opacity, {0.0, 0.88, 0.7, 0.0},
                                                 {0, 0.1, 0.72, 1}, begin, duration);
        opacity.fillMode = LayerFillMode::forwards;
        opacity.removedOnCompletion = false;
        ring->addAnimation(std::move(opacity), "directorSwarmEmitterFormationOpacity");
        const double turn = 1.35 * std::numbers::pi;
        auto rotation = LayerAnimation::basic(LayerAnimatableProperty::transformRotationZ, 0, k == 1 ? -turn : turn,
                                              begin, duration);
        rotation.fillMode = LayerFillMode::forwards;
        rotation.removedOnCompletion = false;
        ring->addAnimation(std::move(rotation), "directorSwarmEmitterFormationRotation");
        owner.remove(ring, duration + 0.2);
    }

    for (int j = 0; j < 18; ++j) {
        const double angle = 2 * std::numbers::pi * j / 18;
        const Point u{std::cos(angle), std::sin(angle)};
        auto spoke = makeStrokeLayer(LayerPath::line(c + (0.42 * radius) * u, c + (1.05 * radius) * u),
                                     j % 2 == 0 ? primary : secondary, 1.2, secondary, 0.95, 5);
        root.addSublayer(spoke);
        owner.strokeReveal(spoke, 0.82 * duration, (j % 6) * 0.012 * duration);
    }
}

}  // namespace

void DirectorScreenEffectOverlayController::addSwarmEmitter(Layer& root, const Screen& screen, Point from, Point to,
                                                            const std::optional<DirectorScreenEffectTarget>& target,
                                                            const DirectorScreenEffectDefinition& effect,
                                                            double duration) {
    const Point origin = screen.frame.origin;
    const Point a = from - origin;
    const Point b = to - origin;
    const Color primary = color(effect, "primaryColor", directorSystemColor::teal);
    const Color secondary = color(effect, "secondaryColor", directorSystemColor::yellow);

    const double emitterCount = metadataNumber(effect, "emitterCount", 8, 96, 36);
    // Halves round away from zero; at most 72 darts whatever the pack asks.
    const auto count = static_cast<std::size_t>(std::clamp(std::round(emitterCount), 12.0, 72.0));
    SwarmSettings settings;
    settings.formationRadius = metadataNumber(effect, "formationRadiusPx", 36, 240, 96);
    settings.maxSpeed = metadataNumber(effect, "maxSpeedPxPerSec", 240, 2200, 980);
    settings.steerForce = metadataNumber(effect, "steerForcePxPerSec", 200, 3600, 1700);
    settings.orbitStrength = metadataNumber(effect, "orbitStrengthPx", 0, 240, 86);
    settings.separationDistance = metadataNumber(effect, "separationDistancePx", 0, 80, 22);
    const auto* pointer = target ? std::get_if<DirectorScreenEffectTarget::Pointer>(&target->value) : nullptr;
    const bool live = pointer && pointer->tracking == "live";

    if (metadataBool(effect, "formationVisible", true))
        addSwarmEmitterFormation(*this, root, a, settings.formationRadius, primary, secondary, duration);

    auto tick = std::make_shared<DirectorSwarmEmitterTick>();
    tick->particles.reserve(count);
    const double radius = settings.formationRadius;
    for (std::size_t i = 0; i < count; ++i) {
        const double index = static_cast<double>(i);
        const double s = 16949 + 73 * index;
        const double angle = 2 * std::numbers::pi * index / static_cast<double>(count);
        const double k = 0.45 + 0.55 * indexHash(s);

        SwarmParticle particle;
        particle.position = a + Point{radius * k * std::cos(angle), 0.72 * radius * k * std::sin(angle)};
        const double speed = settings.maxSpeed * (0.45 + 0.38 * indexHash(s + 13958));
        const Point toTarget = b - particle.position;
        const double distance = length(toTarget);
        const Point dir = distance > 0.0001 ? (1 / distance) * toTarget : Point{1, 0};
        const Point side{-dir.y, dir.x};
        const Point jitter{0.28 * (2 * indexHash(s - 5982) - 1), 0.28 * (2 * indexHash(s - 3988) - 1)};
        particle.velocity = speed * dir + Point{jitter.x * side.x * speed, jitter.y * side.y * speed};

        const Color& dartColor = i % 3 == 0 ? secondary : primary;
        particle.trailLayer = makeProjectileTrailLayer(dartColor);
        particle.projectileLayer = makeProjectileLayer(dartColor, primary);
        root.addSublayer(particle.trailLayer);
        root.addSublayer(particle.projectileLayer);
        // The tick takes the darts away at the end; this removal stands behind it should the tick ever
        // stop early, so no dart outlives its effect by more than a moment.
        remove(particle.trailLayer, duration + 0.2);
        remove(particle.projectileLayer, duration + 0.2);

        particle.history = {particle.position};
        particle.seed = index * 12.9898;
        tick->particles.push_back(std::move(particle));
    }

    tick->controller = weak_from_this();
    tick->start = mediaTime();
    tick->duration = duration;
    tick->target = target;
    tick->targetPoint = b;
    tick->screenFrame = screen.frame;
    tick->live = live;
    tick->settings = settings;
    ++runningSwarms_;
    DirectorSwarmEmitterTick::schedule(*this, std::move(tick));
}

}  // namespace plovtern
