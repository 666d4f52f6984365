// petart <output-folder>: draws the two built-in pets and writes their bundle tree
// (index, install manifests, action version manifests, WebP frames).
// petart --app-icon <file.png>: draws the application's icon, Vomel at rest, as a square PNG.
// Output is byte-for-byte deterministic so the build can run it and tests can compare runs.

#include <cairo.h>
#include <malloc.h>
#include <webp/encode.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Width and height of a frame, shared by the drawing surface, the encoder and the manifests. The
// drawing code also holds the horizontal centre as a literal 128, so changing this number alone
// would leave the pets off centre and the ground line in its old place.
constexpr int kFrameSize = 256;
constexpr double kPi = std::numbers::pi;
// Height of the floor in frame coordinates, where y grows downward. The pets are drawn upward from
// it with negative y, and the 24 pixels below leave room for the lower half of the shadow and for
// hanging feet.
constexpr double kGroundY = 232.0;
constexpr float kWebPQuality = 88.0f;
constexpr int kWebPMethod = 2;  // fast enough to run in every build

// The cases of poseFor's switch, which has no default: a motion added here without a case there
// yields the neutral pose in every frame. Several action ids may share one motion, as sleep and
// sleep_breathe do.
enum class Motion {
    Breathe, Idle, Look, Groom, Read, BoredRest, Curious, Stretch, TapHead, TapBody,
    Happy, Greet, Wave, Yawn, Sleep, Walk, Drag, Drop, Swat, Pounce, Hop, EdgePeek,
};

// One row of the action table. loopType goes into the manifest as it stands and also picks the
// sampling in poseFor, where any text other than "loop" counts as a one-shot. side mirrors a
// motion; with 0, as in plain "walk", the terms multiplied by it vanish and the pet faces forward.
struct ActionSpec {
    const char* actionId;
    int frameCount;
    int fps;
    const char* loopType;
    Motion motion;
    int side;  // -1 left, +1 right, 0 none
};

// Every action the behavior core, its continuation rules, the sleepiness and toy-wand
// sections and the policy's native action ids can ask for, plus the graphs' fallbacks.
constexpr ActionSpec kActions[] = {
    {"idle_breathe", 16, 12, "loop", Motion::Breathe, 0},
    {"idle", 16, 12, "loop", Motion::Idle, 0},
    {"idle_look_left", 16, 12, "loop", Motion::Look, -1},
    {"idle_look_right", 16, 12, "loop", Motion::Look, 1},
    {"self_groom", 16, 12, "loop", Motion::Groom, 0},
    {"study_read", 16, 12, "loop", Motion::Read, 0},
    {"idle_bored_rest", 16, 12, "loop", Motion::BoredRest, 0},
    {"curious", 14, 12, "oneshot", Motion::Curious, 0},
    {"stretch", 16, 12, "oneshot", Motion::Stretch, 0},
    {"tap_head", 10, 16, "oneshot", Motion::TapHead, 0},
    {"tap_body", 10, 16, "oneshot", Motion::TapBody, 0},
    {"happy", 14, 14, "oneshot", Motion::Happy, 0},
    {"greet", 14, 14, "oneshot", Motion::Greet, 0},
    {"wave", 14, 14, "oneshot", Motion::Wave, 0},
    {"yawn", 16, 12, "oneshot", Motion::Yawn, 0},
    {"sleep_breathe", 24, 12, "loop", Motion::Sleep, 0},
    {"sleep", 24, 12, "loop", Motion::Sleep, 0},
    {"walk_left", 12, 16, "loop", Motion::Walk, -1},
    {"walk_right", 12, 16, "loop", Motion::Walk, 1},
    {"walk", 12, 16, "loop", Motion::Walk, 0},
    {"drag_react", 12, 12, "loop", Motion::Drag, 0},
    {"drop_settle", 12, 16, "oneshot", Motion::Drop, 0},
    {"toy_swat_left", 10, 16, "oneshot", Motion::Swat, -1},
    {"toy_swat_right", 10, 16, "oneshot", Motion::Swat, 1},
    {"toy_pounce_left", 14, 16, "oneshot", Motion::Pounce, -1},
    {"toy_pounce_right", 14, 16, "oneshot", Motion::Pounce, 1},
    {"hop", 12, 16, "oneshot", Motion::Hop, 0},
    {"edge_peek_left", 16, 12, "loop", Motion::EdgePeek, -1},
    {"edge_peek_right", 16, 12, "loop", Motion::EdgePeek, 1},
};

// Picks the drawing function and the head height used for overlays. In drawFrame anything but
// Vomel is drawn as Quarne, so a third species needs its own branches there.
enum class Species { Vomel, Quarne };

// petId names the pet's folder and is repeated as the index's resourcePath, so the two stay equal.
// shortName only goes into the action version ids.
struct PetSpec {
    const char* petId;
    const char* shortName;
    const char* displayName;
    Species species;
    int sortOrder;
};

// Walked in this order by main, which makes it the order of the index's entries as well; sortOrder
// is copied from here and not derived from the position.
constexpr PetSpec kPets[] = {
    {"pet_official_vomel", "vomel", "Vomel", Species::Vomel, 0},
    {"pet_official_quarne", "quarne", "Quarne", Species::Quarne, 1},
};

// Straight colour components from 0 to 1, not multiplied by alpha, as Cairo's source calls take
// them.
struct RGB {
    double r, g, b;
};

// Everything an action varies; the pets draw themselves from it.
struct Pose {
    // Negative y lifts the pet, since y grows downward. The shadow follows x but not y, so it
    // stays on the floor during a jump.
    double x = 0, y = 0;          // offset of the ground contact point
    double sx = 1, sy = 1;        // squash and stretch around the ground contact
    double tilt = 0;              // radians, around the ground contact
    int facing = 0;               // where the face turns
    double pupilX = 0, pupilY = 0;
    double pupilScale = 1;
    double lid = 0;               // 0 open, 1 closed
    bool happyEyes = false;
    double mouth = 0;             // 0 closed, 1 wide open
    bool smile = false;
    // A negative lift lowers the foot; the carried pose uses that to let the feet hang.
    double footL = 0, footR = 0;  // lift in pixels
    double armL = 0, armR = 0;    // raise, 0..1
    double reachL = 0, reachR = 0;  // sideways paw reach, 0..1
    double tailWag = 0;
    double dangle = 0;            // carried: feet hang
    // This phase and the ones below it that start at -1 are switched off by a negative value. Zero
    // can't mean off, because it is the first phase of a running effect.
    double zs = -1;               // phase of floating Zs
    double sparkle = -1;
    double hearts = -1;
    double question = -1;
    double bookOpen = -1;
    double sweat = -1;
    double shadow = 1;
};

// Smoothstep: flat at both ends, with ease(0.25) = 0.15625 and ease(0.5) = 0.5. It stays within
// 0..1 only for input in that range, which is why the callers clamp first.
double ease(double t) { return t * t * (3 - 2 * t); }
double clamp01(double t) { return std::clamp(t, 0.0, 1.0); }
// One full sine period for t from 0 to 1. Looping motions multiply t by whole numbers only, so the
// curve meets itself where the last frame passes into the first.
double wave(double t) { return std::sin(2 * kPi * t); }
// The clamp makes a scaled argument a single pulse: bump(t * 3) is over at t = 1/3 and stays at
// zero, give or take rounding, instead of swinging negative.
double bump(double t) { return std::sin(kPi * clamp01(t)); }  // 0 -> 1 -> 0

// A blink centred at `at` on the loop phase t.
double blink(double t, double at) {
    double d = std::abs(t - at);
    // Distance around the loop rather than along it, so a blink centred near 0 or 1 would also
    // close the eye on the other side of the seam.
    d = std::min(d, 1 - d);
    // The half width of 0.06 is close to one step of a 16-frame loop. With the centre at 0.7,
    // frame 11 (t = 0.6875) gives about 0.79 and frame 12 (t = 0.75) about 0.17; the other frames
    // stay open.
    return d < 0.06 ? 1 - d / 0.06 : 0;
}

// Depends on nothing but the action and the frame index, with no clock, randomness or carried
// state, so any frame can be drawn alone and repeats exactly. With 16 frames a loop samples 0,
// 1/16 up to 15/16; a 14-frame one-shot samples 0, 1/13 up to 1. A one-shot of a single frame gets
// t = 0, which avoids dividing by zero.
Pose poseFor(const ActionSpec& action, int index) {
    const bool loops = std::string(action.loopType) == "loop";
    // Loops sample [0, 1) so the last frame flows into the first; one-shots end on 1.
    const double t = loops ? double(index) / action.frameCount
                           : (action.frameCount > 1 ? double(index) / (action.frameCount - 1) : 0);
    const int side = action.side;
    Pose p;
    switch (action.motion) {
    case Motion::Breathe:
        // Width moves against height, here and in most squashes below, so the body seems to keep
        // its volume: at the top of the breath it is 2.5% taller and 1.5% narrower.
        p.sy = 1 + 0.025 * wave(t);
        p.sx = 1 - 0.015 * wave(t);
        p.lid = blink(t, 0.7);
        p.tailWag = 0.15 * wave(t);
        break;
    case Motion::Idle:
        p.sy = 1 + 0.02 * wave(t);
        p.sx = 1 - 0.012 * wave(t);
        p.tilt = 0.04 * wave(t);
        p.lid = blink(t, 0.3);
        p.tailWag = 0.25 * wave(t);
        break;
    case Motion::Look: {
        // The factor 1.6 pushes the sine past 1 and the clamp cuts it flat, which makes the hold:
        // k is 1 from about t = 0.21 to 0.79. facing is constant over the loop; the pupils, tilt
        // and tail do the turning.
        const double k = ease(clamp01(std::sin(kPi * t) * 1.6));  // turn, hold, turn back
        p.facing = side;
        p.pupilX = side * 7 * k;
        p.tilt = side * 0.06 * k;
        p.sy = 1 + 0.015 * wave(t);
        // Frame 8 of 16 falls exactly on the blink's centre. Scaling by 0.9 keeps the lid below
        // the 0.98 at which drawEye swaps the eye for a closed arc.
        p.lid = blink(t, 0.5) * 0.9;
        p.tailWag = -side * 0.2 * k;
        break;
    }
    case Motion::Groom:
        // The lid must be above 0.3 for the happy arcs to be drawn, so this value and the flag
        // below work together.
        p.lid = 0.85;
        p.happyEyes = true;
        p.armR = 0.55 + 0.3 * wave(2 * t);
        p.tilt = -0.08 + 0.03 * wave(2 * t);
        p.sy = 1 + 0.015 * wave(t);
        p.tailWag = 0.3 * wave(t);
        break;
    case Motion::Read:
        // Serves both as the switch that brings the book in and as the phase of its turning page.
        p.bookOpen = t;
        p.pupilY = 5;
        // The gaze sweeps from -4 to 4 by the middle of the loop and returns by its end. The page
        // turns between phases 0.55 and 0.9, while the eyes travel back.
        p.pupilX = -4 + 8 * (0.5 - 0.5 * std::cos(2 * kPi * t));
        p.armL = p.armR = 0.35;
        p.sy = 1 + 0.012 * wave(t);
        p.lid = 0.25;
        break;
    case Motion::BoredRest:
        p.sy = 0.9 + 0.02 * wave(t);
        p.sx = 1.07 - 0.015 * wave(t);
        p.lid = 0.55 + 0.1 * wave(t);
        p.pupilY = 3;
        p.tilt = 0.05;
        p.tailWag = 0.1 * wave(t);
        break;
    case Motion::Curious: {
        // Rises until t is about 0.45, holds, then falls from 0.75 to zero at 1, so the one-shot
        // ends in the neutral pose.
        const double k = ease(clamp01(t * 2.2)) * (1 - ease(clamp01((t - 0.75) * 4)));
        p.tilt = 0.22 * k;
        p.pupilScale = 1 + 0.3 * k;
        p.pupilX = 3 * k;
        p.pupilY = -3 * k;
        // The mark appears only once the head has visibly tilted. It takes t rather than k as its
        // phase, because drawOverlays fades it by position in time.
        p.question = k > 0.2 ? t : -1;
        p.y = -6 * bump(t * 3);
        break;
    }
    case Motion::Stretch: {
        const double k = bump(t);
        p.sy = 1 + 0.16 * k;
        p.sx = 1 - 0.08 * k;
        p.armL = p.armR = k;
        p.lid = 0.9 * k;
        p.happyEyes = k > 0.5;
        p.mouth = 0.4 * k;
        p.footL = p.footR = 0;
        break;
    }
    case Motion::TapHead: {
        // The first pulse is the press, complete at t = 0.625; the second, subtracted from t = 0.6
        // on, is the recoil. k peaks at 1 and dips to -0.3 at t = 0.8, where the height overshoots
        // to 1 + 0.22 * 0.3 = 1.066 before it settles.
        const double k = bump(t * 1.6) - 0.3 * bump((t - 0.6) * 2.5);
        p.sy = 1 - 0.22 * k;
        p.sx = 1 + 0.16 * k;
        // Clamped on both sides: k * 1.5 passes 1 during the press and is negative during the
        // recoil.
        p.lid = clamp01(k * 1.5);
        p.happyEyes = k > 0.35;
        p.sparkle = t > 0.3 ? t : -1;
        break;
    }
    case Motion::TapBody: {
        // Same press and recoil as a tap on the head, but the body is squeezed sideways. In the
        // recoil the mouth value goes below zero, which the drawing functions treat as closed
        // because they open it only above 0.02.
        const double k = bump(t * 1.6) - 0.3 * bump((t - 0.6) * 2.5);
        p.sx = 1 - 0.14 * k;
        p.sy = 1 + 0.08 * k;
        p.y = -10 * bump(t * 1.3);
        p.pupilScale = 1 + 0.35 * k;
        p.mouth = 0.35 * k;
        p.armL = p.armR = 0.5 * k;
        break;
    }
    case Motion::Happy: {
        // The absolute value turns one sine period into two hops, both landing on the ground line.
        p.y = -14 * std::abs(std::sin(2 * kPi * t));
        p.sy = 1 + 0.05 * std::sin(4 * kPi * t);
        p.happyEyes = true;
        p.smile = true;
        p.armL = p.armR = 0.6 + 0.3 * wave(2 * t);
        p.hearts = t;
        p.tailWag = 0.5 * wave(3 * t);
        break;
    }
    case Motion::Greet: {
        const double k = bump(t);
        // The arm is up by t = 1/3, stays there, and comes down between 0.8 and 1, so the last
        // frame has it back at rest.
        p.armR = 0.9 * ease(clamp01(t * 3)) * (1 - ease(clamp01((t - 0.8) * 5)));
        p.tilt = -0.08 * k;
        p.smile = true;
        p.happyEyes = t > 0.2 && t < 0.85;
        p.y = -4 * bump(t * 2);
        p.tailWag = 0.4 * wave(2 * t);
        p.sparkle = t > 0.15 ? t : -1;
        break;
    }
    case Motion::Wave: {
        const double k = ease(clamp01(t * 4)) * (1 - ease(clamp01((t - 0.8) * 5)));
        // With k at 1 the wing swings between 0.5 and 1, three times per unit of t; k itself
        // blends the wave in over the first quarter and out from 0.8.
        p.armL = k * (0.75 + 0.25 * wave(3 * t));
        p.smile = true;
        p.tilt = 0.06 * k * wave(3 * t);
        p.tailWag = 0.3 * wave(3 * t);
        break;
    }
    case Motion::Yawn: {
        // The yawn occupies t from 0.1 to 0.9, peaking at 0.5, with a still moment before and
        // after.
        const double k = bump(clamp01((t - 0.1) / 0.8));
        p.mouth = k;
        p.lid = clamp01(k * 1.3);
        p.sy = 1 + 0.08 * k;
        p.sx = 1 - 0.03 * k;
        p.tilt = -0.05 * k;
        p.armL = p.armR = 0.35 * k;
        break;
    }
    case Motion::Sleep:
        // A full lid without the happy flag selects drawEye's closed arc, curved downward, instead
        // of a lid over an open eye.
        p.lid = 1;
        p.sy = 0.93 + 0.03 * wave(t);
        p.sx = 1.05 - 0.02 * wave(t);
        p.zs = t;
        p.tilt = 0.06;
        p.tailWag = 0.05 * wave(t);
        break;
    case Motion::Walk: {
        p.facing = side;
        p.pupilX = side * 5;
        p.y = -7 * std::abs(std::sin(2 * kPi * t));
        p.tilt = side * 0.05 + 0.04 * wave(t);
        // The feet take turns: the positive half of the sine lifts the left in the first half of
        // the loop, the negated half lifts the right in the second. The body bounces at double
        // rate, so at t = 0.25 and at t = 0.75 a 7 pixel rise meets a fully lifted foot.
        p.footL = 10 * std::max(0.0, std::sin(2 * kPi * t));
        p.footR = 10 * std::max(0.0, -std::sin(2 * kPi * t));
        p.sy = 1 + 0.03 * std::cos(4 * kPi * t);
        p.tailWag = 0.35 * wave(t);
        p.shadow = 0.95;
        break;
    }
    case Motion::Drag:
        p.dangle = 1;
        p.y = -26;
        p.sy = 1.08;
        p.sx = 0.93;
        p.tilt = 0.12 * wave(t);
        p.pupilScale = 0.75;
        p.mouth = 0.25;
        p.armL = p.armR = 0.75 + 0.15 * wave(2 * t);
        // Negative lifts put the feet below their resting place, by 3 to 9 pixels in turn, on top
        // of what dangle adds in the drawing.
        p.footL = -6 - 3 * wave(t);
        p.footR = -6 + 3 * wave(t);
        p.sweat = t;
        p.tailWag = -0.6 * wave(t);
        p.shadow = 0.55;
        break;
    case Motion::Drop: {
        // Falls in, squashes on landing, then settles.
        const double fall = 1 - ease(clamp01(t / 0.25));
        // The squash starts at 0.22, slightly before the fall ends at 0.25, so landing flows into
        // it without a still frame. It peaks at 0.42 and is gone at 0.62, just after the rebound
        // begins at 0.6.
        const double squash = bump(clamp01((t - 0.22) / 0.4));
        const double rebound = bump(clamp01((t - 0.6) / 0.4));
        p.y = -30 * fall - 5 * rebound;
        p.sy = 1 - 0.28 * squash + 0.05 * rebound;
        p.sx = 1 + 0.22 * squash - 0.03 * rebound;
        p.lid = squash > 0.3 ? 1 : 0;
        p.happyEyes = t > 0.8;
        p.shadow = 0.6 + 0.4 * (1 - fall);
        break;
    }
    case Motion::Swat: {
        const double wind = bump(clamp01(t / 0.4));
        // The strike starts at 0.3 while the wind-up still runs to 0.4, which blends the two. tilt
        // leans away from the toy during the wind-up and towards it during the strike.
        const double strike = bump(clamp01((t - 0.3) / 0.6));
        p.facing = side;
        p.pupilX = side * 7;
        p.tilt = side * (0.18 * strike - 0.06 * wind);
        if (side < 0) {
            p.reachL = strike;
            p.armL = 0.4 * wind;
        } else {
            p.reachR = strike;
            p.armR = 0.4 * wind;
        }
        p.sx = 1 + 0.05 * strike;
        p.pupilScale = 1.2;
        break;
    }
    case Motion::Pounce: {
        // Three overlapping phases: crouch until 0.3, flight from 0.22 to 0.72, landing from 0.68
        // to 1. The overlaps keep the body moving between them.
        const double crouch = bump(clamp01(t / 0.3));
        const double air = bump(clamp01((t - 0.22) / 0.5));
        const double land = bump(clamp01((t - 0.68) / 0.32));
        p.facing = side;
        p.pupilX = side * 7;
        // Travels 34 pixels to the side during the flight, then slides back 30% of that from t =
        // 0.8 on. The last frame therefore rests 23.8 pixels off centre, not in the middle.
        p.x = side * 34 * ease(clamp01((t - 0.22) / 0.5)) * (1 - ease(clamp01((t - 0.8) / 0.2)) * 0.3);
        p.y = -40 * air;
        p.sy = 1 - 0.2 * crouch - 0.2 * land + 0.1 * air;
        p.sx = 1 + 0.12 * crouch + 0.14 * land - 0.05 * air;
        p.tilt = side * 0.3 * air;
        p.reachL = side < 0 ? air : 0;
        p.reachR = side > 0 ? air : 0;
        p.footL = p.footR = 8 * air;
        p.pupilScale = 1.25;
        p.shadow = 1 - 0.4 * air;
        p.tailWag = -side * 0.6 * air;
        break;
    }
    case Motion::Hop: {
        // Built like the pounce, without sideways travel: crouch, flight and landing overlap, and
        // all three pulses end at zero so the pet finishes on the ground line.
        const double crouch = bump(clamp01(t / 0.25));
        const double air = bump(clamp01((t - 0.18) / 0.55));
        const double land = bump(clamp01((t - 0.7) / 0.3));
        p.y = -44 * air;
        p.sy = 1 - 0.18 * crouch - 0.18 * land + 0.08 * air;
        p.sx = 1 + 0.1 * crouch + 0.12 * land - 0.04 * air;
        p.armL = p.armR = 0.7 * air;
        p.footL = p.footR = 6 * air;
        p.happyEyes = air > 0.5;
        p.smile = true;
        p.shadow = 1 - 0.45 * air;
        break;
    }
    // For side 1 the pet's centre moves between 234 and 228 of 256, and the frame's own edge cuts
    // off the rest of the body. The raised arm is the one nearer the middle of the frame, and a
    // shadow of 0 makes drawFrame leave the shadow out.
    case Motion::EdgePeek:
        // Half hidden behind the screen edge on `side`, leaning out and looking in.
        p.x = side * (128 - 22) + -side * 6 * (0.5 - 0.5 * std::cos(2 * kPi * t));
        p.tilt = -side * (0.16 + 0.04 * wave(t));
        p.facing = -side;
        p.pupilX = -side * 7;
        p.lid = blink(t, 0.55);
        p.armL = side > 0 ? 0.45 : 0;
        p.armR = side < 0 ? 0.45 : 0;
        p.shadow = 0;
        break;
    }
    return p;
}

void setRGB(cairo_t* cr, RGB c, double a = 1) { cairo_set_source_rgba(cr, c.r, c.g, c.b, a); }

// Adds an ellipse to the current path without painting it. The scaling is undone before anyone
// strokes, so the line keeps an even width all round. The new sub-path stops Cairo from joining
// the arc to an earlier point with a straight line. Both radii must be non-zero: a zero scale puts
// the context into an error state that stays, and later drawing is ignored.
void ellipsePath(cairo_t* cr, double cx, double cy, double rx, double ry) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
    cairo_restore(cr);
}

// Filling empties the path, so a shape can be drawn after this one without taking the ellipse
// along.
void fillEllipse(cairo_t* cr, double cx, double cy, double rx, double ry, RGB c, double a = 1) {
    ellipsePath(cr, cx, cy, rx, ry);
    setRGB(cr, c, a);
    cairo_fill(cr);
}

// Strokes whatever path is current and empties it. Callers that want fill and outline from one
// path must fill with the preserving call first.
void outline(cairo_t* cr, RGB c, double width) {
    setRGB(cr, c);
    cairo_set_line_width(cr, width);
    cairo_stroke(cr);
}

// Shaded fill: lighter towards the upper left.
void shadedEllipse(cairo_t* cr, double cx, double cy, double rx, double ry, RGB base, RGB line) {
    ellipsePath(cr, cx, cy, rx, ry);
    // The small inner circle sits up and to the left of the centre, which puts the light there.
    // Its colour is raised but capped at 1, so sand's red of 0.9 becomes 1; the rim falls to 82%
    // of the base.
    cairo_pattern_t* g = cairo_pattern_create_radial(cx - rx * 0.35, cy - ry * 0.4, std::min(rx, ry) * 0.1, cx, cy,
                                                     std::max(rx, ry) * 1.1);
    cairo_pattern_add_color_stop_rgb(g, 0, std::min(1.0, base.r + 0.14), std::min(1.0, base.g + 0.14),
                                     std::min(1.0, base.b + 0.12));
    cairo_pattern_add_color_stop_rgb(g, 1, base.r * 0.82, base.g * 0.82, base.b * 0.82);
    cairo_set_source(cr, g);
    cairo_fill_preserve(cr);
    // The context holds its own reference once the pattern is its source, so ours can be released
    // before the outline is drawn.
    cairo_pattern_destroy(g);
    outline(cr, line, 3);
}

const RGB kInk{0.17, 0.13, 0.12};
const RGB kWhite{1, 1, 1};
const RGB kBlush{0.96, 0.55, 0.55};

// One eye: white, iris, highlight; lids close from the top, happy eyes are arcs.
void drawEye(cairo_t* cr, double cx, double cy, double r, const Pose& p, RGB lidColor, RGB iris, bool big) {
    // Arcs need both the flag and a lid above 0.3; the flag with an open lid falls through to the
    // ordinary eye. This test comes before the closed one, so a fully shut happy eye still curves
    // upward.
    if (p.happyEyes && p.lid > 0.3) {
        cairo_move_to(cr, cx - r * 0.75, cy + r * 0.2);
        cairo_curve_to(cr, cx - r * 0.4, cy - r * 0.55, cx + r * 0.4, cy - r * 0.55, cx + r * 0.75, cy + r * 0.2);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        outline(cr, kInk, big ? 4 : 3.2);
        return;
    }
    if (p.lid >= 0.98) {
        cairo_move_to(cr, cx - r * 0.8, cy);
        cairo_curve_to(cr, cx - r * 0.4, cy + r * 0.45, cx + r * 0.4, cy + r * 0.45, cx + r * 0.8, cy);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        outline(cr, kInk, big ? 4 : 3.2);
        return;
    }
    cairo_save(cr);
    ellipsePath(cr, cx, cy, r, r * (big ? 1.0 : 1.15));
    // Clipping to the eye keeps the shifted pupil and the lid from spilling onto the face, and
    // preserving the path lets the fill below use it.
    cairo_clip_preserve(cr);
    setRGB(cr, big ? kWhite : iris);
    cairo_fill(cr);
    if (big) {
        // On Vomel's eyes, with r = 19, the iris has a radius of 10.45 at scale 1. The highlight
        // is placed relative to the pupil, so it moves along with the gaze.
        const double pr = r * 0.55 * p.pupilScale;
        fillEllipse(cr, cx + p.pupilX, cy + p.pupilY, pr, pr, iris);
        fillEllipse(cr, cx + p.pupilX, cy + p.pupilY, pr * 0.55, pr * 0.55, kInk);
        fillEllipse(cr, cx + p.pupilX - pr * 0.35, cy + p.pupilY - pr * 0.4, pr * 0.28, pr * 0.28, kWhite);
    } else {
        fillEllipse(cr, cx + p.pupilX * 0.5 - r * 0.3, cy + p.pupilY * 0.5 - r * 0.4, r * 0.32 * p.pupilScale,
                    r * 0.32 * p.pupilScale, kWhite);
    }
    if (p.lid > 0.01) {
        // The lid starts 1.2 r above the centre and grows to 2.3 r. With r = 19 and a lid of 0.55
        // it is about 24 high and its edge lies some 1.2 pixels below the centre, half covering
        // the eye.
        const double h = 2.3 * r * p.lid;
        cairo_rectangle(cr, cx - r * 1.2, cy - r * 1.2, r * 2.4, h);
        setRGB(cr, lidColor);
        cairo_fill(cr);
        cairo_move_to(cr, cx - r * 1.2, cy - r * 1.2 + h);
        cairo_line_to(cr, cx + r * 1.2, cy - r * 1.2 + h);
        outline(cr, kInk, 2.5);
    }
    cairo_restore(cr);
    // The path is rebuilt because the fills have used it up, and only after the restore, since
    // inside the clip the outer half of the line would be cut away.
    ellipsePath(cr, cx, cy, r, r * (big ? 1.0 : 1.15));
    outline(cr, kInk, big ? 3 : 0.01);
}

// Draws around the ground contact point, with y negative upward; drawFrame or writeAppIcon has
// already set the position and scale. Painting runs from back to front: feet, wings and ear tufts
// come before the body so that it hides where they attach, and the face comes last. tailWag has no
// effect on this pet.
void drawVomel(cairo_t* cr, const Pose& p) {
    const RGB moss{0.42, 0.6, 0.3};
    const RGB mossDark{0.27, 0.41, 0.2};
    const RGB belly{0.8, 0.86, 0.6};
    const RGB orange{0.96, 0.62, 0.22};
    const RGB line{0.2, 0.3, 0.15};
    const double cy = -70;
    // Turning the head is a sideways shift of the features, 8 units for the face and a smaller
    // share for the belly and tufts, while the body's outline stays put.
    const double face = p.facing * 8;

    // Tiny feet, hanging lower when carried.
    for (int s : {-1, 1}) {
        const double lift = s < 0 ? p.footL : p.footR;
        const double fx = s * 20 + s * 6 * p.dangle;
        // A lifted foot has a smaller y. When carried, with a lift of -6 and dangle 1, the foot
        // lands at -6 + 6 + 6 = 6, below the contact point.
        const double fy = -6 - lift + 6 * p.dangle;
        if (p.dangle > 0) {  // little legs so hanging feet stay attached
            cairo_move_to(cr, fx * 0.8, -14);
            cairo_line_to(cr, fx, fy - 4);
            outline(cr, {0.6, 0.35, 0.1}, 3);
        }
        for (int toe = -1; toe <= 1; ++toe) {
            fillEllipse(cr, fx + toe * 6, fy, 4.5, 6.5, orange);
            ellipsePath(cr, fx + toe * 6, fy, 4.5, 6.5);
            outline(cr, {0.6, 0.35, 0.1}, 1.6);
        }
    }
    // Wings behind the body edge; raised wings swing up and out.
    for (int s : {-1, 1}) {
        const double raise = s < 0 ? p.armL : p.armR;
        const double reach = s < 0 ? p.reachL : p.reachR;
        cairo_save(cr);
        cairo_translate(cr, s * 52, cy + 6);
        // The wing hangs from the shoulder set by the translation, and a negative angle on the
        // right turns it outward and up. The factor s mirrors this for the left. Raising and
        // reaching add up, with 0.35 as the resting spread.
        cairo_rotate(cr, -s * (0.35 + 1.5 * raise + 1.2 * reach));
        ellipsePath(cr, s * (14 + 12 * reach), 18, 15, 28 + 8 * reach);
        setRGB(cr, mossDark);
        cairo_fill_preserve(cr);
        outline(cr, line, 3);
        cairo_restore(cr);
    }
    // Ear tufts.
    for (int s : {-1, 1}) {
        cairo_move_to(cr, s * 20 + face * 0.5, cy - 52);
        cairo_curve_to(cr, s * 36, cy - 74, s * 48, cy - 80, s * 52, cy - 82);
        cairo_curve_to(cr, s * 50, cy - 64, s * 50, cy - 52, s * 44 + face * 0.5, cy - 40);
        cairo_close_path(cr);
        setRGB(cr, mossDark);
        cairo_fill_preserve(cr);
        outline(cr, line, 3);
    }
    shadedEllipse(cr, 0, cy, 64, 61, moss, line);
    // Belly with little feather chevrons.
    cairo_save(cr);
    ellipsePath(cr, face * 0.4, cy + 22, 38, 33);
    // The clip trims the chevrons at the belly's edge; without the restore that follows, the face
    // would be cut to the belly as well.
    cairo_clip_preserve(cr);
    setRGB(cr, belly);
    cairo_fill(cr);
    for (int row = 0; row < 3; ++row) {
        for (int col = -1; col <= 1; ++col) {
            // Odd rows shift by half a column, 7 of 14, so the feathers interlock.
            const double bx = face * 0.4 + col * 14 + (row % 2) * 7 - 3;
            const double by = cy + 14 + row * 11;
            cairo_move_to(cr, bx - 4, by);
            cairo_line_to(cr, bx, by + 4);
            cairo_line_to(cr, bx + 4, by);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            outline(cr, {0.6, 0.68, 0.42}, 2);
        }
    }
    cairo_restore(cr);
    // Blush, eyes, beak.
    fillEllipse(cr, face - 40, cy + 4, 9, 5, kBlush, 0.55);
    fillEllipse(cr, face + 40, cy + 4, 9, 5, kBlush, 0.55);
    const RGB amber{0.93, 0.7, 0.2};
    drawEye(cr, face - 22, cy - 14, 19, p, moss, amber, true);
    drawEye(cr, face + 22, cy - 14, 19, p, moss, amber, true);
    // The open mouth is painted before the beak, which then covers its upper edge. The beak's tip
    // moves up by as much as 4 units as the mouth opens.
    if (p.mouth > 0.02) {
        fillEllipse(cr, face, cy + 10 + 5 * p.mouth, 7 + 4 * p.mouth, 3 + 12 * p.mouth, {0.45, 0.12, 0.15});
        fillEllipse(cr, face, cy + 14 + 10 * p.mouth, 4 + 2 * p.mouth, 2 + 4 * p.mouth, {0.9, 0.45, 0.5});
    }
    cairo_move_to(cr, face - 7, cy + 2);
    cairo_line_to(cr, face + 7, cy + 2);
    cairo_line_to(cr, face, cy + 13 - 4 * p.mouth);
    cairo_close_path(cr);
    setRGB(cr, orange);
    cairo_fill_preserve(cr);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    outline(cr, {0.6, 0.35, 0.1}, 2);
    if (p.smile && p.mouth < 0.05) {
        cairo_move_to(cr, face - 10, cy + 16);
        cairo_curve_to(cr, face - 5, cy + 21, face + 5, cy + 21, face + 10, cy + 16);
        outline(cr, line, 2.4);
    }
}

// Uses the same ground-based coordinates as drawVomel and the same back-to-front order: tail, hind
// legs, body, front legs, ears, head, face. Moving a part in this order changes what hides its
// joints.
void drawQuarne(cairo_t* cr, const Pose& p) {
    const RGB sand{0.9, 0.72, 0.47};
    const RGB sandDark{0.78, 0.56, 0.33};
    const RGB cream{0.99, 0.94, 0.84};
    const RGB sock{0.45, 0.3, 0.2};
    const RGB line{0.45, 0.3, 0.17};
    // Parts nearer the viewer shift by a larger share of this, which gives the turn some depth.
    // With facing 1 the head moves 2.7, the eyes 9, the snout 11.7 and the nose 13.05.
    const double face = p.facing * 9;
    // The tail goes to the side the pet faces away from, and to the right when it faces forward.
    const int tailSide = p.facing != 0 ? -p.facing : 1;

    // Big fluffy tail with a cream tip, swishing.
    cairo_save(cr);
    cairo_translate(cr, tailSide * 30, -30);
    cairo_rotate(cr, tailSide * (0.5 + p.tailWag * 0.5) - 0.35 * p.dangle * tailSide);
    cairo_move_to(cr, 0, 0);
    cairo_curve_to(cr, tailSide * 30, 18, tailSide * 78, 4, tailSide * 78, -34);
    cairo_curve_to(cr, tailSide * 78, -62, tailSide * 52, -78, tailSide * 40, -66);
    cairo_curve_to(cr, tailSide * 56, -44, tailSide * 40, -12, 0, -18);
    cairo_close_path(cr);
    setRGB(cr, sand);
    cairo_fill_preserve(cr);
    cairo_save(cr);
    // Limits the cream tip to the tail's shape. Clipping uses up the path, so the curve is built
    // again below for the outline, after the clip is gone. The two copies must stay equal, or the
    // line will part from the fill.
    cairo_clip(cr);
    fillEllipse(cr, tailSide * 58, -62, 24, 20, cream);
    cairo_restore(cr);
    cairo_move_to(cr, 0, 0);
    cairo_curve_to(cr, tailSide * 30, 18, tailSide * 78, 4, tailSide * 78, -34);
    cairo_curve_to(cr, tailSide * 78, -62, tailSide * 52, -78, tailSide * 40, -66);
    cairo_curve_to(cr, tailSide * 56, -44, tailSide * 40, -12, 0, -18);
    cairo_close_path(cr);
    outline(cr, line, 3);
    cairo_restore(cr);

    // Hind legs, then body, then front legs.
    for (int s : {-1, 1}) {
        const double lift = s < 0 ? p.footL : p.footR;
        fillEllipse(cr, s * 30 + s * 4 * p.dangle, -10 - lift * 0.6 + 8 * p.dangle, 13, 10, sandDark);
    }
    shadedEllipse(cr, 0, -42, 44, 38, sand, line);
    fillEllipse(cr, face * 0.5, -36, 24, 28, cream);
    for (int s : {-1, 1}) {
        const double lift = s < 0 ? p.footL : p.footR;
        const double raise = s < 0 ? p.armL : p.armR;
        const double reach = s < 0 ? p.reachL : p.reachR;
        cairo_save(cr);
        cairo_translate(cr, s * 16, -34);
        cairo_rotate(cr, -s * (1.9 * raise + 1.4 * reach + 0.25 * p.dangle));
        // Reaching and hanging lengthen the leg, and a lifted paw shortens it: a lift of 10 turns
        // the resting 30 into 25.
        const double len = 30 + 10 * reach + 6 * p.dangle - lift * 0.5;
        cairo_rectangle(cr, -7, 0, 14, len - 6);
        setRGB(cr, sand);
        cairo_fill(cr);
        // Only the two long sides get a line; the top stays open to blend into the body and the
        // sock covers the lower end.
        cairo_move_to(cr, -7, 0);
        cairo_line_to(cr, -7, len - 6);
        cairo_move_to(cr, 7, 0);
        cairo_line_to(cr, 7, len - 6);
        outline(cr, line, 2.5);
        fillEllipse(cr, 0, len - 4, 9, 7, sock);
        cairo_restore(cr);
    }
    // Head.
    const double hy = -98;
    for (int s : {-1, 1}) {
        const double ex = s * 30 + face * 0.4;
        // The ears go in before the head, whose ellipse then hides their lower edge. Their tips
        // sink by 4 units when the pet is carried.
        cairo_move_to(cr, ex - 16, hy - 18);
        cairo_line_to(cr, ex + s * 10, hy - 66 + 4 * p.dangle);
        cairo_line_to(cr, ex + 16, hy - 18);
        cairo_close_path(cr);
        setRGB(cr, sand);
        cairo_fill_preserve(cr);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        outline(cr, line, 3);
        cairo_move_to(cr, ex - 8, hy - 22);
        cairo_line_to(cr, ex + s * 7, hy - 52 + 4 * p.dangle);
        cairo_line_to(cr, ex + 8, hy - 22);
        cairo_close_path(cr);
        setRGB(cr, {0.98, 0.78, 0.72});
        cairo_fill(cr);
    }
    shadedEllipse(cr, face * 0.3, hy, 48, 38, sand, line);
    // Cream cheek fluff.
    for (int s : {-1, 1}) {
        cairo_move_to(cr, face * 0.3 + s * 18, hy + 4);
        cairo_line_to(cr, face * 0.3 + s * 52, hy + 14);
        cairo_line_to(cr, face * 0.3 + s * 24, hy + 34);
        cairo_close_path(cr);
        setRGB(cr, cream);
        cairo_fill(cr);
    }
    fillEllipse(cr, face - 30, hy + 8, 8, 5, kBlush, 0.5);
    fillEllipse(cr, face + 30, hy + 8, 8, 5, kBlush, 0.5);
    // Small eyes are filled whole with the iris colour, here the ink, and show the gaze only
    // through the highlight, which moves half as far as a big pupil would.
    drawEye(cr, face - 18, hy - 8, 8, p, sand, kInk, false);
    drawEye(cr, face + 18, hy - 8, 8, p, sand, kInk, false);
    // Snout, nose and mouth.
    fillEllipse(cr, face * 1.3, hy + 16, 17, 12, cream);
    if (p.mouth > 0.02) {
        fillEllipse(cr, face * 1.3, hy + 24 + 4 * p.mouth, 6 + 3 * p.mouth, 2 + 9 * p.mouth, {0.45, 0.12, 0.15});
        fillEllipse(cr, face * 1.3, hy + 27 + 8 * p.mouth, 4, 1 + 3 * p.mouth, {0.9, 0.45, 0.5});
    } else {
        const double mx = face * 1.3;
        cairo_move_to(cr, mx - 8, hy + 20);
        cairo_curve_to(cr, mx - 5, hy + (p.smile ? 27 : 24), mx - 1, hy + 24, mx, hy + 19);
        cairo_curve_to(cr, mx + 1, hy + 24, mx + 5, hy + (p.smile ? 27 : 24), mx + 8, hy + 20);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        outline(cr, kInk, 2.2);
    }
    fillEllipse(cr, face * 1.45, hy + 11, 6, 4.5, kInk);
}

// Little overlays drawn in frame coordinates, not squashed with the body.
void drawZ(cairo_t* cr, double x, double y, double size, double alpha) {
    cairo_move_to(cr, x, y);
    cairo_line_to(cr, x + size, y);
    cairo_line_to(cr, x, y + size);
    cairo_line_to(cr, x + size, y + size);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_source_rgba(cr, 0.35, 0.45, 0.8, alpha);
    cairo_set_line_width(cr, 3.2);
    cairo_stroke(cr);
}

void drawHeart(cairo_t* cr, double x, double y, double s, double alpha) {
    cairo_move_to(cr, x, y + s * 0.9);
    cairo_curve_to(cr, x - s * 1.4, y, x - s * 0.7, y - s * 0.9, x, y - s * 0.3);
    cairo_curve_to(cr, x + s * 0.7, y - s * 0.9, x + s * 1.4, y, x, y + s * 0.9);
    cairo_set_source_rgba(cr, 0.95, 0.35, 0.45, alpha);
    cairo_fill(cr);
}

void drawSparkle(cairo_t* cr, double x, double y, double s, double alpha) {
    // Both control points of every curve lie at the centre, which pulls the sides inward and
    // leaves four sharp points.
    cairo_move_to(cr, x, y - s);
    cairo_curve_to(cr, x, y, x, y, x + s, y);
    cairo_curve_to(cr, x, y, x, y, x, y + s);
    cairo_curve_to(cr, x, y, x, y, x - s, y);
    cairo_curve_to(cr, x, y, x, y, x, y - s);
    cairo_set_source_rgba(cr, 1.0, 0.85, 0.3, alpha);
    cairo_fill(cr);
}

// topY is the estimated top of the pet from drawFrame, so the effects follow its jumps and
// squashes without being distorted by them.
void drawOverlays(cairo_t* cr, const Pose& p, double topY) {
    const double cx = 128 + p.x;
    if (p.zs >= 0) {
        for (int i = 0; i < 3; ++i) {
            // Three copies run a third of a loop apart: a phase of 0.5 gives 0.5, 0.83 and 0.17.
            // They start and end at alpha zero, so the wrap back to the bottom isn't seen.
            const double ph = std::fmod(p.zs + i / 3.0, 1.0);
            const double a = std::sin(kPi * ph);
            drawZ(cr, cx + 40 + 22 * ph, topY + 10 - 50 * ph, 9 + 8 * ph, a);
        }
    }
    if (p.hearts >= 0) {
        for (int i = 0; i < 2; ++i) {
            // The second heart waits until the phase passes about 0.23 and finishes exactly at 1,
            // as 1.3 - 0.3 = 1. The first is done at about 0.77, after which the clamp holds its
            // alpha at zero, give or take rounding.
            const double ph = clamp01(p.hearts * 1.3 - i * 0.3);
            if (ph <= 0) continue;
            drawHeart(cr, cx + (i ? 46 : -44) + 6 * std::sin(6 * ph), topY + 8 - 34 * ph, 9, std::sin(kPi * ph));
        }
    }
    if (p.sparkle >= 0) {
        const double a = std::sin(kPi * p.sparkle);
        drawSparkle(cr, cx - 48, topY + 2, 8 + 4 * a, a);
        drawSparkle(cr, cx + 50, topY + 14, 6 + 4 * a, a);
        drawSparkle(cr, cx + 30, topY - 14, 5 + 3 * a, a);
    }
    if (p.question >= 0) {
        // Tripling the sine and capping it makes a quick fade: the mark is fully opaque from about
        // 0.11 to 0.89 of the phase.
        const double a = std::min(1.0, 3 * std::sin(kPi * clamp01(p.question)));
        // A drawn path rather than text, so no font is involved.
        cairo_new_path(cr);
        const double qx = cx + 50, qy = topY - 2;
        // Angles run clockwise on screen here, so the arc goes from the left over the top to the
        // lower right, where the curve below takes up the hook. The dot is a separate fill after
        // the stroke.
        cairo_arc(cr, qx, qy, 9, kPi, 2.4 * kPi);
        cairo_curve_to(cr, qx + 4, qy + 10, qx, qy + 10, qx, qy + 16);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_source_rgba(cr, 0.3, 0.45, 0.85, a);
        cairo_set_line_width(cr, 4.5);
        cairo_stroke(cr);
        cairo_arc(cr, qx, qy + 25, 3, 0, 2 * kPi);
        cairo_fill(cr);
    }
    if (p.sweat >= 0) {
        const double ph = p.sweat;
        // The drop slides down 10 pixels over the loop and is transparent at both ends, which
        // hides its jump back up.
        const double x = cx - 52, y = topY + 16 + 10 * ph;
        cairo_move_to(cr, x, y - 8);
        cairo_curve_to(cr, x + 6, y, x + 6, y + 6, x, y + 6);
        cairo_curve_to(cr, x - 6, y + 6, x - 6, y, x, y - 8);
        cairo_set_source_rgba(cr, 0.55, 0.78, 0.95, std::sin(kPi * ph));
        cairo_fill(cr);
    }
}

// Follows the pet's offset but not its tilt or squash, because drawFrame calls it after undoing
// the body's transform. It comes after the body so that it covers the belly.
void drawBook(cairo_t* cr, const Pose& p) {
    // An open book held in front of the belly; the page turns over the loop.
    const double cx = 128 + p.x, cy = kGroundY + p.y - 42;
    const RGB cover{0.55, 0.3, 0.45};
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_move_to(cr, -40, -20);
    cairo_line_to(cr, 0, -14);
    cairo_line_to(cr, 40, -20);
    cairo_line_to(cr, 40, 16);
    cairo_line_to(cr, 0, 22);
    cairo_line_to(cr, -40, 16);
    cairo_close_path(cr);
    setRGB(cr, cover);
    cairo_fill_preserve(cr);
    outline(cr, {0.35, 0.18, 0.3}, 2.5);
    for (int s : {-1, 1}) {
        cairo_move_to(cr, 0, -11);
        cairo_line_to(cr, s * 36, -17);
        cairo_line_to(cr, s * 36, 13);
        cairo_line_to(cr, 0, 19);
        cairo_close_path(cr);
        setRGB(cr, {0.99, 0.97, 0.9});
        cairo_fill(cr);
        for (int l = 0; l < 4; ++l) {
            cairo_move_to(cr, s * 6, -6 + l * 6);
            cairo_line_to(cr, s * 30, -10 + l * 6);
            cairo_set_source_rgba(cr, 0.6, 0.55, 0.5, 0.8);
            cairo_set_line_width(cr, 1.5);
            cairo_stroke(cr);
        }
    }
    // Turning page: its outer edge sweeps from right to left.
    const double edge = 36 * std::cos(kPi * clamp01((p.bookOpen - 0.55) / 0.35));
    if (p.bookOpen > 0.55 && p.bookOpen < 0.9) {
        cairo_move_to(cr, 0, -11);
        cairo_line_to(cr, edge, -17 - 6 * std::sin(kPi * (edge + 36) / 72));
        cairo_line_to(cr, edge, 13 - 6 * std::sin(kPi * (edge + 36) / 72));
        cairo_line_to(cr, 0, 19);
        cairo_close_path(cr);
        setRGB(cr, {0.95, 0.92, 0.84});
        cairo_fill_preserve(cr);
        outline(cr, {0.7, 0.65, 0.6}, 1.2);
    }
    cairo_restore(cr);
}

// Paints one whole frame onto a surface that is reused for all of them. Clearing comes first, as
// the last frame would otherwise show through the transparent areas; the operator must then go
// back to OVER, or the rest would erase too. Shadow, body, book and overlays follow from back to
// front.
void drawFrame(cairo_t* cr, Species species, const Pose& p) {
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);

    if (p.shadow > 0) {
        // A fainter shadow is also smaller: a strength of 0.55 shrinks it to 82%. Its width
        // follows the squash, so a flattened pet casts a wider one.
        const double w = 54 * p.sx * (0.6 + 0.4 * p.shadow);
        fillEllipse(cr, 128 + p.x, kGroundY - 2, w, 8 * (0.6 + 0.4 * p.shadow), {0.1, 0.1, 0.1}, 0.18 * p.shadow);
    }
    cairo_save(cr);
    // Cairo applies the last transform to the points first: the body is squashed along its own
    // axis, then tilted around the contact point, then moved into place.
    cairo_translate(cr, 128 + p.x, kGroundY + p.y);
    cairo_rotate(cr, p.tilt);
    cairo_scale(cr, p.sx, p.sy);
    if (species == Species::Vomel) {
        drawVomel(cr, p);
    } else {
        drawQuarne(cr, p);
    }
    cairo_restore(cr);
    if (p.bookOpen >= 0) drawBook(cr, p);
    // Approximate height above the ground, 150 for Vomel and 170 for Quarne, scaled with the
    // squash; at rest this gives 82 and 62. Tilt is left out.
    const double topY = kGroundY + p.y - (species == Species::Vomel ? 150 : 170) * p.sy;
    drawOverlays(cr, p, topY);
}

// Cairo keeps premultiplied native-endian ARGB; the encoder wants straight RGBA.
std::vector<uint8_t> straightRGBA(cairo_surface_t* surface) {
    // Pending drawing must reach the pixel memory before it is read directly.
    cairo_surface_flush(surface);
    const int w = cairo_image_surface_get_width(surface);
    const int h = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<uint8_t> out(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        // Rows are stepped by the stride, which may be larger than four bytes times the width.
        // Reading whole 32-bit values makes the shifts below independent of byte order.
        const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
        for (int x = 0; x < w; ++x) {
            const uint32_t px = row[x];
            const uint32_t a = px >> 24;
            uint8_t* o = &out[(size_t(y) * w + x) * 4];
            // Fully transparent pixels carry no colour, and skipping them avoids a division by
            // zero below.
            if (a == 0) {
                o[0] = o[1] = o[2] = o[3] = 0;
                continue;
            }
            // Divides the alpha back out, with half of it added for rounding: c = 64 at a = 128
            // gives (16320 + 64) / 128 = 128. The cap keeps the result within a byte.
            auto un = [a](uint32_t c) { return uint8_t(std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
            o[0] = un((px >> 16) & 0xff);
            o[1] = un((px >> 8) & 0xff);
            o[2] = un(px & 0xff);
            o[3] = uint8_t(a);
        }
    }
    return out;
}

// Lossy colour with lossless alpha; single-threaded so the bytes never vary.
std::vector<uint8_t> encodeWebP(const std::vector<uint8_t>& rgba) {
    WebPConfig config;
    if (!WebPConfigPreset(&config, WEBP_PRESET_DRAWING, kWebPQuality)) throw std::runtime_error("WebP config failed");
    config.method = kWebPMethod;
    config.thread_level = 0;
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) throw std::runtime_error("WebP picture init failed");
    // Has to be set before the import, which stores the pixels in the form this flag selects.
    picture.use_argb = 1;
    picture.width = kFrameSize;
    picture.height = kFrameSize;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    // Expects exactly kFrameSize squared pixels of four bytes; the buffer's length isn't checked
    // here. The encoder runs only if the import worked.
    const bool ok = WebPPictureImportRGBA(&picture, rgba.data(), kFrameSize * 4) && WebPEncode(&config, &picture);
    WebPPictureFree(&picture);
    std::vector<uint8_t> bytes;
    // The bytes are copied out before the writer's memory is released, and the failure is thrown
    // only after both the picture and the writer are freed, so neither path leaks them.
    if (ok) bytes.assign(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    if (!ok) throw std::runtime_error("WebP encoding failed");
    return bytes;
}

void writeBytes(const fs::path& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    // A file that could not be opened is caught here as well, since writing to a failed stream
    // does nothing and leaves it failed.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeJSON(const fs::path& path, const json& value) {
    const std::string text = value.dump(2) + "\n";  // nlohmann objects keep keys sorted
    writeBytes(path, text.data(), text.size());
}

// Idle for Vomel becomes "av_vomel_idle_v1". The result is the folder name, the manifest's
// actionVersionId and the install manifest's binding, so it must come from this one function for
// them to agree.
std::string versionId(const PetSpec& pet, const ActionSpec& action) {
    return std::string("av_") + pet.shortName + "_" + action.actionId + "_v1";
}

// Draws, converts and encodes the frames one by one on the shared surface, then writes the
// manifest once all of them are on disk. A throw on the way leaves the folder without a newly
// written manifest.
void writeAction(const fs::path& petDir, const PetSpec& pet, const ActionSpec& action, cairo_t* cr,
                 cairo_surface_t* surface) {
    const std::string version = versionId(pet, action);
    const fs::path dir = petDir / "actions" / action.actionId / version;
    fs::create_directories(dir / "frames");
    for (int i = 0; i < action.frameCount; ++i) {
        drawFrame(cr, pet.species, poseFor(action, i));
        const std::vector<uint8_t> rgba = straightRGBA(surface);
        const std::vector<uint8_t> encoded = encodeWebP(rgba);
        char name[32];
        // Files count from 1 while poses count from 0, so the first pose is 0001.webp. The format
        // must match the manifest's framePathPattern.
        std::snprintf(name, sizeof name, "%04d.webp", i + 1);
        writeBytes(dir / "frames" / name, encoded.data(), encoded.size());
    }
    writeJSON(dir / "manifest.json", json{
                                         {"artifactSchemaVersion", "action-version.frame2d.v1"},
                                         {"rendererKind", "frame2d"},
                                         {"rendererVersion", "petart.1"},
                                         {"petSchemaVersion", "pet.frame2d.v1"},
                                         {"runtimeProtocolVersion", "runtime-protocol.v1"},
                                         {"actionId", action.actionId},
                                         {"actionVersionId", version},
                                         {"frameFormat", "webp-alpha"},
                                         {"frameSize", json::array({kFrameSize, kFrameSize})},
                                         {"frameCount", action.frameCount},
                                         {"fps", action.fps},
                                         {"loopType", action.loopType},
                                         {"framePathPattern", "frames/%04d.webp"},
                                     });
}

// Every action in the table is both bound and required, under the same version id. The install
// manifest is written last, after the folders it refers to.
void writePet(const fs::path& root, const PetSpec& pet, cairo_t* cr, cairo_surface_t* surface) {
    const fs::path petDir = root / pet.petId;
    fs::create_directories(petDir);
    json bindings = json::object();
    json required = json::object();
    for (const ActionSpec& action : kActions) {
        writeAction(petDir, pet, action, cr, surface);
        const std::string version = versionId(pet, action);
        bindings[action.actionId] = version;
        required[action.actionId] = {
            {"actionId", action.actionId}, {"assetKind", "action_version_zip"}, {"actionVersionId", version}};
    }
    writeJSON(petDir / "install-manifest.json", json{{"currentBindings", bindings}, {"requiredActions", required}});
}

constexpr int kAppIconSize = 256;

// The official pet's resting figure filling the square: no shadow, and none of the frame's room for motion.
void writeAppIcon(const fs::path& path) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kAppIconSize, kAppIconSize);
    cairo_t* cr = cairo_create(surface);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // Vomel spans about 180 x 160 around its ground contact point, from wing tip to wing tip and from its ear
    // tufts (152 up) to its toes (7 down); a little room around that.
    const double scale = kAppIconSize / 192.0;
    cairo_translate(cr, kAppIconSize / 2.0, kAppIconSize / 2.0 + 72.5 * scale);
    cairo_scale(cr, scale, scale);
    Pose pose;
    pose.shadow = 0;
    drawVomel(cr, pose);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    // A bare file name has an empty parent path, for which there is no folder to create.
    if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
    // The status is kept so that the surface can be released before a failure is thrown.
    const cairo_status_t written = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// Returns 2 for a wrong call, 1 when drawing or writing fails, with the reason on stderr, and 0
// otherwise, so a build step can rely on the exit code.
int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--app-icon") {
        try {
            writeAppIcon(argv[2]);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "petart: %s\n", error.what());
            return 1;
        }
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: petart <output-folder> | petart --app-icon <file.png>\n");
        return 2;
    }
    // The encoder allocates and frees large buffers per frame; keep them instead of
    // handing pages back to the kernel every time.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    try {
        const fs::path root = argv[1];
        fs::create_directories(root);
        // One surface and one context serve every frame of both pets; drawFrame clears what the
        // previous one left.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kFrameSize, kFrameSize);
        cairo_t* cr = cairo_create(surface);
        json pets = json::array();
        for (const PetSpec& pet : kPets) {
            writePet(root, pet, cr, surface);
            pets.push_back({{"petId", pet.petId},
                            {"displayName", pet.displayName},
                            {"resourcePath", pet.petId},
                            {"bundleVersion", 1},
                            {"sortOrder", pet.sortOrder},
                            {"defaultScale", 1.0}});
        }
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        // Written after the pets' folders, so a run that fails earlier does not write an index
        // naming pets it didn't finish.
        writeJSON(root / "bundled-official-pets.v1.json", json{{"schemaVersion", 1}, {"pets", pets}});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "petart: %s\n", error.what());
        return 1;
    }
    return 0;
}
