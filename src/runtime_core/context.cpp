/*
 * Turns one runtime request into a ready-to-query context and judges behaviour conditions against
 * it. The constructor reads each input once, mostly from a signal, then from the event payload or
 * memory, then from a default. Conditions come in through evaluate_group, which sends each one to
 * evaluate_condition; that resolves a name through numeric_signal or memory_signal, compares it
 * with a literal or a named threshold, and returns reasons on failure. The scores draw on those
 * fields and on memory, are worked out on first use and then kept in scores_, so the fields must
 * be final before a score is asked for.
 */
#include "runtime_core/context.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>
#include <variant>

namespace plovtern_runtime::context {

namespace {

// min(b, max(a, x)), with NaN dropped the way fmin/fmax drop it, so a NaN
// never leaks into a score.
double clamp(double x, double a, double b) { return std::fmin(b, std::fmax(a, x)); }

// 1 at the moment of the event, 0 from `horizon` seconds on; 0 when unknown.
double decay(std::optional<double> elapsed, double horizon) {
    // An infinite elapsed time counts as unknown too. With a horizon of 120, 30 seconds give 0.75;
    // a negative elapsed time is held at 1.
    if (!elapsed || !std::isfinite(*elapsed)) return 0.0;
    return clamp(1.0 - *elapsed / horizon, 0.0, 1.0);
}

// Recovery towards 1 over `horizon` seconds; 1 when unknown or no horizon.
double recovery(std::optional<double> elapsed, double horizon) {
    // Written as !(horizon > 0.0) so that a NaN horizon is caught along with zero and negative
    // ones, before the division. With a horizon of 180, 45 seconds give 0.25.
    if (!elapsed || !std::isfinite(*elapsed) || !(horizon > 0.0)) return 1.0;
    return clamp(*elapsed / horizon, 0.0, 1.0);
}

// The first source that has a value, the later ones tried only when needed.
template <class T, class F>
std::optional<T> or_else(std::optional<T> value, F&& next) {
    if (value) return value;
    return next();
}

// Flags become 1 or 0 so that conditions can compare them like other numeric signals.
double flag_number(bool flag) { return flag ? 1.0 : 0.0; }

// The size test must come first: without it the unsigned subtraction would wrap for a text shorter
// than the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Only `text` is folded, and only its ASCII letters, so `lower` must already be in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// A whole text read as a decimal floating-point number: an optional sign,
// then digits with at most one point (at least one digit) and an optional
// exponent, or "inf", "infinity", "nan" in any letter case. No spaces, no hex.
std::optional<double> parse_decimal(std::string_view text) {
    // The sign is taken off by hand because from_chars rejects a leading plus. A second sign, as
    // in "+-5", then fails below for want of digits.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (equals_ignoring_case(text, "nan")) return std::nan("");

    std::size_t i = 0;
    std::size_t digits = 0;
    // Decimal position of the first significant digit, to tell overflow from
    // underflow when the value is out of range.
    long long magnitude = 0;
    bool significant = false;
    // After both digit loops the value is 0.d... times ten to the power `magnitude`: "123.4" ends
    // with 3, "0.05" with -1. Leading zeros before the point do not count.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (text[i] != '0') significant = true;
        if (significant) ++magnitude;
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (!significant) {
                if (text[i] != '0')
                    significant = true;
                else
                    --magnitude;
            }
            ++i;
            ++digits;
        }
    }
    // Rejects an empty text, a lone sign or point, and an exponent without a mantissa such as
    // "e5".
    if (digits == 0) return std::nullopt;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exponent_negative = text[i] == '-';
            ++i;
        }
        std::size_t exponent_digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Growth stops once the exponent reaches six digits, so a very long one cannot
            // overflow; its remaining digits are still consumed and checked.
            if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
            ++i;
            ++exponent_digits;
        }
        if (exponent_digits == 0) return std::nullopt;
        if (exponent_negative) exponent = -exponent;
    }
    // Anything left over, such as a space or a unit, makes the whole text invalid rather than
    // being ignored.
    if (i != text.size()) return std::nullopt;

    double value = 0.0;
    // On a range error from_chars leaves `value` untouched and does not say which end was passed,
    // so the scan above decides: "1e400" has 1 + 400 > 0 and becomes infinity, "1e-400" has 1 -
    // 400 and becomes zero.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Too large reads as infinity, too small as zero.
        value = significant && magnitude + exponent > 0 ? HUGE_VAL : 0.0;
    } else if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// A NaN on either side fails each ordering and Equal but satisfies NotEqual. The condition code
// answers Exists before it gets here, since that operator needs no expected value.
bool compare(double actual, BehaviorConditionOperator op, double expected) {
    switch (op) {
        case BehaviorConditionOperator::Greater:
            return actual > expected;
        case BehaviorConditionOperator::GreaterOrEqual:
            return actual >= expected;
        case BehaviorConditionOperator::LessOrEqual:
            return actual <= expected;
        case BehaviorConditionOperator::Less:
            return actual < expected;
        case BehaviorConditionOperator::Equal:
            return actual == expected;
        case BehaviorConditionOperator::NotEqual:
            return actual != expected;
        case BehaviorConditionOperator::Exists:
            return true;
    }
    return false;
}

ConditionOutcome pass() { return ConditionOutcome{true, {}}; }
// A failure carries at least one reason; evaluate_group relies on that to notice it.
ConditionOutcome fail(std::string reason) {
    ConditionOutcome outcome{false, {}};
    outcome.reasons.push_back(std::move(reason));
    return outcome;
}

}  // namespace

// ---------------------------------------------------------------- sides and values

std::string_view as_str(Side side) { return side == Side::Left ? "left" : "right"; }

// The match is exact and case-sensitive; other text gives no side instead of a default one.
std::optional<Side> side_from_text(std::string_view text) {
    if (text == "left") return Side::Left;
    if (text == "right") return Side::Right;
    return std::nullopt;
}

// Accepts null, so the result of find_member can be passed on without a test for a missing key.
std::optional<double> read_number(const json::Value* value) {
    if (!value) return std::nullopt;
    return value->number();
}

// The pointer refers into `object`, so it must not be used after that object is gone or the entry
// is erased.
const json::Value* find_member(const json::Value::Object& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

// A number stands in for a flag, with anything but zero counting as true. Text such as "true"
// gives nothing, so the caller's default applies.
std::optional<bool> read_flag(const json::Value* value) {
    if (!value) return std::nullopt;
    if (const bool* flag = value->boolean()) return *flag;
    if (auto number = value->number()) return *number != 0.0;
    return std::nullopt;
}

std::optional<Side> read_side(const json::Value* value) {
    if (!value) return std::nullopt;
    if (const std::string* text = value->string()) return side_from_text(*text);
    return std::nullopt;
}

// Returns a copy, which stays valid independently of the JSON value.
std::optional<std::string> read_text(const json::Value* value) {
    if (!value) return std::nullopt;
    if (const std::string* text = value->string()) return *text;
    return std::nullopt;
}

const json::Value* signal_value(const RuntimeInput& input, std::string_view key) {
    return find_member(input.signals, key);
}

// An event without a payload looks the same to callers as a payload without the key.
const json::Value* payload_value(const RuntimeInput& input, std::string_view key) {
    if (!input.event.payload) return nullptr;
    return find_member(*input.event.payload, key);
}

// NaN, and a number whose digits do not fit the buffer, both end up as the text "NaN", so the
// constructor always leaves something to print.
TwoDecimals::TwoDecimals(double value) {
    constexpr std::string_view not_a_number = "NaN";
    if (!std::isnan(value)) {
        // to_chars, unlike printf, ignores the host's locale.
        auto [end, error] =
            std::to_chars(buffer_.data(), buffer_.data() + buffer_.size(), value, std::chars_format::fixed, 2);
        if (error == std::errc()) {
            size_ = static_cast<std::size_t>(end - buffer_.data());
            return;
        }
    }
    size_ = not_a_number.copy(buffer_.data(), buffer_.size());
}

std::string two_decimals(double value) { return std::string(std::string_view(TwoDecimals(value))); }

// The sizes are summed first so the text is allocated at most once. The parts are only read during
// the call, which lets callers pass temporaries such as TwoDecimals.
std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const auto part : parts) size += part.size();
    std::string text;
    text.reserve(size);
    for (const auto part : parts) text.append(part);
    return text;
}

// ---------------------------------------------------------------- building the context

BehaviorRuntimeContext::BehaviorRuntimeContext(const RuntimeInput& request, const RuntimeRegistry& registry)
    : state_name(as_str(request.state)),
      current_action_id(request.currentActionId),
      input(request),
      memory(request, memory::parse_timestamp_seconds(request.event.occurredAt).value_or(0.0)),
      activity_level(activity_level_from_signals(request.signals)),
      thresholds(registry.thresholds_at(activity_level, scaled_thresholds_)) {
    const auto& report = request.capabilityReport;
    available_actions = NameViews::of(report.availableActions);
    NameViews reported;
    // A capability listed with a false value is left out, exactly as if it had not been reported;
    // the registry then decides what is granted from the rest and the available actions.
    reported.reserve(report.capabilities.size());
    for (const auto& [name, value] : report.capabilities) {
        if (value) reported.insert(name);
    }
    capabilities = registry.granted_capabilities(reported, available_actions);

    // The host's own idle signal wins; without it the time since the idle state stands in, and
    // with neither the user counts as active.
    idle_seconds = or_else(signal_number(request, "user.idleDuration"), [&] {
                       return memory.elapsed_for_prefix("state", "idle");
                   }).value_or(0.0);

    // Clamped first, so the truncation never sees a value outside 0..23.
    double hour_value = signal_number(request, "time.hour").value_or(12.0);
    // NaN is handled apart because casting it to an integer is undefined. A missing hour is noon,
    // a NaN hour is midnight, 25 becomes 23 and 23.7 is cut to 23.
    hour_value = std::isnan(hour_value) ? 0.0 : std::min(23.0, std::max(0.0, hour_value));
    hour = static_cast<std::uint32_t>(hour_value);

    // The signal takes precedence over the payload. Payload names are shorter and shared:
    // "directionX" can fill both the drag and the locomotion direction, and "distance" both the
    // pointer and the locomotion distance.
    auto signal_or_payload = [&](std::string_view signal, std::string_view payload) {
        return or_else(signal_number(request, signal), [&] { return payload_number(request, payload); });
    };

    drag_duration = signal_number(request, "drag.duration").value_or(0.0);
    drag_direction_x = signal_or_payload("drag.directionX", "directionX").value_or(0.0);
    drag_direction_y = signal_or_payload("drag.directionY", "directionY").value_or(0.0);

    // A distance is what makes a pointer exist. Speed, dwell or side sent without one are not kept
    // here, and the pointer signals then read as missing.
    if (auto distance = signal_or_payload("pointer.distance", "distance")) {
        PointerContext context;
        context.distance = *distance;
        context.close_distance = threshold_or("pointerCloseDistance", 72.0);
        context.near_distance = threshold_or("pointerNearDistance", 180.0);
        context.dwell_seconds = signal_or_payload("pointer.dwellDuration", "dwellDuration").value_or(0.0);
        context.speed = signal_or_payload("pointer.speed", "speed").value_or(0.0);
        context.side = or_else(signal_side(request, "pointer.side"), [&] { return payload_side(request, "side"); });
        pointer = context;
    }

    // Three sources in order: the signal, the payload's number, then the payload's "left" or
    // "right" turned into -1 or 1. Without any of them `locomotion` stays empty.
    auto direction = or_else(signal_or_payload("locomotion.directionX", "directionX"), [&]() -> std::optional<double> {
        auto side = payload_side(request, "direction");
        if (!side) return std::nullopt;
        return *side == Side::Left ? -1.0 : 1.0;
    });
    if (direction) {
        LocomotionContext context;
        context.direction_x = *direction;
        context.distance = signal_or_payload("locomotion.distance", "distance")
                               .value_or(threshold_or("locomotionStrollMinDistance", 70.0));
        context.duration = signal_or_payload("locomotion.duration", "duration")
                               .value_or(threshold_or("locomotionStrollDurationSeconds", 3.2));
        // Without explicit flags the pet may move only the way it is heading: a direction of -1
        // allows left and not right, and 0 allows neither.
        context.can_move_left = signal_flag(request, "locomotion.canMoveLeft").value_or(*direction < 0.0);
        context.can_move_right = signal_flag(request, "locomotion.canMoveRight").value_or(*direction > 0.0);
        locomotion = context;
    }

    // Read even without a direction: the commit signals ask for it on their own.
    auto source = or_else(signal_text(request, "locomotion.source"), [&] { return payload_text(request, "source"); });
    // Only the exact text "automatic" counts; a missing or different source is treated as manual,
    // which skips the commit checks.
    locomotion_is_automatic = source && *source == "automatic";

    toy_wand_mode = signal_flag(request, "mode.toyWand").value_or(false);
    foreground_window_available = signal_flag(request, "desktop.foregroundWindow.available").value_or(false);
    // Unlike the foreground window, the system bar is assumed present when the host says nothing.
    system_bar_available = signal_flag(request, "desktop.systemBar.available").value_or(true);
}

// The fallback covers only a missing name. A configured zero or negative value is returned as it
// is, so callers that divide by it check it themselves.
double BehaviorRuntimeContext::threshold_or(std::string_view name, double fallback) const {
    auto found = thresholds.find(name);
    return found == thresholds.end() ? fallback : found->second;
}

// ---------------------------------------------------------------- signals

std::optional<double> BehaviorRuntimeContext::numeric_signal(std::string_view name) const {
    // Names held as fields are answered from them, so conditions see the cleaned values: a raw
    // "time.hour" of 25 reads as 23 here. Only names not handled in this method reach the raw
    // signals at the end.
    if (name == "time.hour") return static_cast<double>(hour);
    if (name == "user.idleDuration") return idle_seconds;
    if (name == "drag.duration") return drag_duration;
    if (name == "drag.directionX") return drag_direction_x;
    if (name == "drag.directionY") return drag_direction_y;
    if (name == "mode.toyWand") return flag_number(toy_wand_mode);
    if (name == "desktop.foregroundWindow.available") return flag_number(foreground_window_available);
    if (name == "desktop.systemBar.available") return flag_number(system_bar_available);

    if (name == "pointer.distance" || name == "pointer.dwellDuration" || name == "pointer.speed" ||
        name == "pointer.closeness" || name == "pointer.dwellComfort" || name == "pointer.speedComfort") {
        // Returns at once rather than falling through, so a raw "pointer.speed" signal is not seen
        // when there is no distance.
        if (!pointer) return std::nullopt;
        if (name == "pointer.distance") return pointer->distance;
        if (name == "pointer.dwellDuration") return pointer->dwell_seconds;
        if (name == "pointer.speed") return pointer->speed;
        if (name == "pointer.closeness") {
            // A close distance of zero or less makes closeness unknown instead of dividing by it.
            // At 18 with a close distance of 72 the result is 0.75.
            if (pointer->close_distance <= 0.0) return std::nullopt;
            return 1.0 - clamp(pointer->distance / pointer->close_distance, 0.0, 1.0);
        }
        if (name == "pointer.dwellComfort") {
            double minimum = threshold_or("pointerSwatMinimumDwellSeconds", 0.55);
            // Comfort stays 0 up to the minimum dwell and is full 1.25 seconds later: with the
            // default 0.55, a dwell of 1.175 seconds gives 0.5.
            return clamp((pointer->dwell_seconds - minimum) / 1.25, 0.0, 1.0);
        }
        // Too slow reads as indifference, a sweeping pointer as play, a flick as alarm.
        double speed = pointer->speed;
        // Each limit belongs to the band above it, so exactly 80 gives 1.0 and exactly 520 gives
        // 0.66.
        if (speed < 80.0) return 0.45;
        if (speed < 520.0) return 1.0;
        if (speed < 900.0) return 0.66;
        return 0.28;
    }

    if (name == "locomotion.directionX" || name == "locomotion.distance" || name == "locomotion.duration" ||
        name == "locomotion.canMoveLeft" || name == "locomotion.canMoveRight") {
        // As with the pointer, no direction means that none of these exist, even if the request
        // carries the raw signal.
        if (!locomotion) return std::nullopt;
        if (name == "locomotion.directionX") return locomotion->direction_x;
        if (name == "locomotion.distance") return locomotion->distance;
        if (name == "locomotion.duration") return locomotion->duration;
        if (name == "locomotion.canMoveLeft") return flag_number(locomotion->can_move_left);
        return flag_number(locomotion->can_move_right);
    }
    if (name == "locomotion.isAutomatic") return flag_number(locomotion_is_automatic);
    if (name == "locomotion.isManual") return flag_number(!locomotion_is_automatic);
    if (name == "locomotion.commitReady") return flag_number(locomotion_commit_ready());
    if (name == "locomotion.commitProbability") return locomotion_commit_probability();

    // These five names share one calculation; the first one asked for pays for it.
    if (name == "user.attentionLevel") return context_scores().attention_level;
    if (name == "interaction.heat") return context_scores().interaction_heat;
    if (name == "disturbance.recentness") return context_scores().disturbance_recentness;
    if (name == "focus.settledness") return context_scores().focus_settledness;
    if (name == "locomotion.readiness") return context_scores().locomotion_readiness;

    return signal_number(input, name);
}

std::optional<Side> BehaviorRuntimeContext::side_for_signal(std::string_view name) const {
    if (name == "locomotion.directionX") {
        if (!locomotion) return std::nullopt;
        // A direction of exactly 0 counts as right.
        return locomotion->direction_x < 0.0 ? Side::Left : Side::Right;
    }
    if (name == "pointer.side") {
        if (!pointer) return std::nullopt;
        return pointer->side;
    }
    return signal_side(input, name);
}

// ---------------------------------------------------------------- scores

double BehaviorRuntimeContext::stroll_idle_threshold() const {
    // A pet that strolls often waits longer before the next stroll.
    std::uint64_t strolls = memory.count_for_prefix("event", "locomotion.stroll");
    // The count picks the step: none gives 30 seconds, one or two 55, three or four 70, more 90,
    // unless the registry sets other values.
    if (strolls == 0) return threshold_or("locomotionStrollFirstIdleSeconds", 30.0);
    if (strolls <= 2) return threshold_or("locomotionStrollEarlyIdleSeconds", 55.0);
    if (strolls <= 4) return threshold_or("locomotionStrollMidIdleSeconds", 70.0);
    return threshold_or("locomotionStrollFrequentIdleSeconds", 90.0);
}

const ContextScores& BehaviorRuntimeContext::context_scores() const {
    // This const method fills the cache on its first call. It must not ask numeric_signal for a
    // score, since that would lead back here before the cache is set.
    if (scores_) return *scores_;

    double proximity = 0.0;
    if (pointer && pointer->near_distance > 0.0) {
        proximity = clamp(1.0 - pointer->distance / pointer->near_distance, 0.0, 1.0);
    }

    auto event_elapsed = [&](std::string_view name) { return memory.elapsed_for_prefix("event", name); };
    // Each kind of contact fades at its own pace: 60 seconds after both, a head click still weighs
    // 0.5 and a body click about 0.33.
    double head = decay(event_elapsed("click.head"), 120.0);
    double body = decay(event_elapsed("click.body"), 90.0);
    double close = decay(event_elapsed("pointer.close"), 45.0);
    double drag = decay(event_elapsed("drag.start"), 120.0);
    double drop = decay(event_elapsed("drop"), 60.0);
    double interaction = decay(memory.seconds_since_family("interaction"), 60.0);

    double engagement = 0.0;
    // Engagement comes from the current state alone, so it does not fade while the state lasts. It
    // feeds the disturbance score but not the heat.
    if (state_name == "playing" || state_name == "dragging" || state_name == "reacting")
        engagement = 1.0;
    else if (state_name == "reporting")
        engagement = 0.55;

    double focus = 1.0;
    if (state_name == "focused") {
        auto focused = memory.elapsed_for_prefix("state", "focused");
        // Focus settles over 90 seconds, so 45 give 0.5. Outside the focused state, or when its
        // start is unknown, it stays at 1.
        if (focused && std::isfinite(*focused)) focus = clamp(*focused / 90.0, 0.0, 1.0);
    }

    // This is a factor of the readiness below, so any state other than ambient or idle makes
    // readiness 0.
    double idle_gate = state_name == "ambient" || state_name == "idle" ? 1.0 : 0.0;
    double idle_threshold = stroll_idle_threshold();
    // A threshold of zero or less means ready at once and avoids the division.
    double idle_readiness = idle_threshold <= 0.0 ? 1.0 : clamp(idle_seconds / idle_threshold, 0.0, 1.0);

    double cooldown = threshold_or("locomotionStrollCooldownSeconds", 180.0);
    // Two separate traces, the stroll marker and the whole locomotion family, are multiplied
    // later: with both at 90 of 180 seconds they leave 0.25 of the readiness.
    double stroll_recovery = recovery(memory.elapsed_for_prefix("marker", "locomotion.stroll"), cooldown);
    double locomotion_recovery = recovery(memory.seconds_since_family("locomotion"), cooldown);

    ContextScores scores;
    // The weights add up to 1.6, hence the cap at 1. Head and body, and likewise drag and drop,
    // count by the stronger of the two, so a pair is not added twice.
    scores.interaction_heat =
        std::fmin(1.0, std::fmax(0.0, 0.55 * std::fmax(head, body) + 0.35 * close + 0.25 * std::fmax(drag, drop) +
                                          0.25 * interaction + 0.2 * proximity));
    // The strongest single trace decides here, where the heat adds them up.
    double recent = std::fmax(std::fmax(std::fmax(head, body), std::fmax(close, drag)),
                              std::fmax(std::fmax(drop, 0.85 * interaction), engagement));
    scores.disturbance_recentness = std::fmin(1.0, recent);
    scores.attention_level = std::fmax(proximity, scores.interaction_heat);
    scores.focus_settledness = focus;
    // All factors multiply, so one zero blocks readiness. Disturbance only dampens it, down to 0.4
    // at worst: a recentness of 0.5 leaves a factor of 0.7.
    scores.locomotion_readiness = clamp(idle_gate * idle_readiness * stroll_recovery * locomotion_recovery *
                                            (0.4 + 0.6 * (1.0 - scores.disturbance_recentness)),
                                        0.0, 1.0);
    return scores_.emplace(scores);
}

bool BehaviorRuntimeContext::locomotion_commit_ready() const {
    // Manual movement is ready even without a direction, because it passes before `locomotion` is
    // looked at.
    if (!locomotion_is_automatic) return true;
    if (!locomotion || !(locomotion->can_move_left || locomotion->can_move_right)) return false;
    // An automatic stroll must not walk away from a user who just played with the pet.
    auto since = memory.seconds_since_family("interaction");
    // Twelve quiet seconds are required. An unknown or infinite time passes, while a negative one
    // is clamped to 0 and blocks.
    if (since && std::isfinite(*since) && clamp(*since / 12.0, 0.0, 1.0) < 1.0) return false;
    return true;
}

double BehaviorRuntimeContext::stroll_desire() const {
    double threshold = stroll_idle_threshold();
    double full = threshold_or("locomotionStrollFullDesireSeconds", 480.0);
    // When the full-desire time is not above the threshold the ramp becomes a step, which also
    // avoids dividing by zero. Otherwise, with 30 and 480, an idle time of 255 seconds gives 0.5.
    if (threshold >= full) return idle_seconds >= threshold ? 1.0 : 0.0;
    return clamp((idle_seconds - threshold) / (full - threshold), 0.0, 1.0);
}

double BehaviorRuntimeContext::locomotion_commit_probability() const {
    if (!locomotion_is_automatic) return 1.0;
    if (!locomotion_commit_ready()) return 0.0;
    const ContextScores& scores = context_scores();
    // Recent disturbance lowers the chance but never below 0.35 of it; readiness, in the next
    // line, moves the drive by a fifth at most.
    double calm = clamp(0.35 + 0.65 * (1.0 - scores.disturbance_recentness), 0.0, 1.0);
    double drive = clamp(stroll_desire() * (0.8 + 0.2 * scores.locomotion_readiness), 0.0, 1.0);
    double base = clamp(threshold_or("locomotionStrollBaseProbability", 0.09), 0.0, 1.0);
    // The base is the lower bound of the top, so a configured maximum below it cannot make the
    // chance fall as the drive rises.
    double top = clamp(threshold_or("locomotionStrollMaxProbability", 0.42), base, 1.0);
    // With full calm and a drive of 0.5 the defaults give 0.09 + 0.5 * 0.33 = 0.255. At zero drive
    // the base chance, scaled by calm, remains.
    return clamp(calm * (base + drive * (top - base)), 0.0, 1.0);
}

// ---------------------------------------------------------------- conditions

ConditionOutcome BehaviorRuntimeContext::evaluate_group(const std::optional<BehaviorConditionGroup>& group) const {
    // No group means no restriction.
    if (!group) return pass();
    return evaluate_group(*group);
}

ConditionOutcome BehaviorRuntimeContext::evaluate_group(const BehaviorConditionGroup& group) const {
    // When a group has both lists, both must hold. If `all` fails, `any` is not evaluated and its
    // reasons are not reported.
    if (group.all) {
        std::vector<std::string> reasons;
        // Every condition runs, so the debug output lists every reason at once.
        for (const auto& condition : *group.all) {
            auto outcome = evaluate_condition(condition);
            if (!outcome.passed) {
                for (auto& reason : outcome.reasons) reasons.push_back(std::move(reason));
            }
        }
        // Failure is recognised by the collected reasons, so a condition that failed without
        // giving one would pass unnoticed here. An empty `all` list passes.
        if (!reasons.empty()) return ConditionOutcome{false, std::move(reasons)};
    }
    if (group.any) {
        bool any_passed = false;
        std::string joined;
        bool first = true;
        // The loop goes on after a success, and the reasons collected so far are then dropped. An
        // empty `any` list fails, with nothing after the colon.
        for (const auto& condition : *group.any) {
            auto outcome = evaluate_condition(condition);
            if (outcome.passed) {
                any_passed = true;
                continue;
            }
            for (const auto& reason : outcome.reasons) {
                if (!first) joined += '|';
                joined += reason;
                first = false;
            }
        }
        if (any_passed) return pass();
        return fail("any_failed:" + joined);
    }
    return pass();
}

ConditionOutcome BehaviorRuntimeContext::evaluate_condition(const BehaviorCondition& condition) const {
    auto expected_of = [&](const std::optional<double>& value,
                           const std::optional<std::string>& threshold) -> std::optional<double> {
        // A literal value wins over a named threshold. An unknown threshold name gives nothing,
        // which fails the condition instead of comparing with a default.
        if (value) return value;
        if (threshold) {
            auto found = thresholds.find(*threshold);
            if (found != thresholds.end()) return found->second;
        }
        return std::nullopt;
    };

    if (const auto* signal = std::get_if<SignalCondition>(&condition.form)) {
        if (signal->op == BehaviorConditionOperator::Exists) {
            // A side is not a number, so its presence is checked on the pointer itself.
            bool exists = signal->signal == "pointer.side" ? pointer && pointer->side.has_value()
                                                           : numeric_signal(signal->signal).has_value();
            return exists ? pass() : fail(concat({"missing_signal:", signal->signal}));
        }
        auto actual = numeric_signal(signal->signal);
        auto expected = expected_of(signal->value, signal->threshold);
        // A missing operand fails whatever the operator is, NotEqual included.
        if (!actual || !expected) return fail(concat({"missing_signal_or_threshold:", signal->signal}));
        if (compare(*actual, signal->op, *expected)) return pass();
        return fail(concat({"condition_failed:", signal->signal, as_str(signal->op), TwoDecimals(*expected),
                            " actual=", TwoDecimals(*actual)}));
    }

    if (const auto* entry = std::get_if<MemoryCondition>(&condition.form)) {
        if (entry->op == BehaviorConditionOperator::Exists) {
            // Here an event that has not happened must count as missing, so the flag is false. The
            // comparison below passes true and compares with kNeverElapsed instead.
            auto value = memory_signal(memory, entry->memory, false, idle_seconds);
            return value ? pass() : fail(concat({"missing_memory:", entry->memory}));
        }
        auto actual = memory_signal(memory, entry->memory, true, idle_seconds);
        auto expected = expected_of(entry->value, entry->threshold);
        if (!actual || !expected) return fail(concat({"missing_memory_or_threshold:", entry->memory}));
        if (compare(*actual, entry->op, *expected)) return pass();
        // Kept in a named variable because `shown` may be a view of its characters and has to
        // outlive this statement.
        const TwoDecimals actual_text(*actual);
        const std::string_view shown = *actual == kNeverElapsed ? std::string_view("never") : actual_text;
        return fail(
            concat({"memory_failed:", entry->memory, as_str(entry->op), TwoDecimals(*expected), " actual=", shown}));
    }

    if (const auto* capability = std::get_if<CapabilityCondition>(&condition.form)) {
        // Tests the set granted by the registry, not the raw report.
        if (capabilities.contains(capability->capability)) return pass();
        return fail(concat({"missing_capability:", capability->capability}));
    }

    // A nested group is the one form left, and it recurses. A new form added to the variant needs
    // its own branch above, or std::get throws here.
    return evaluate_group(std::get<BehaviorConditionGroup>(condition.form));
}

// ---------------------------------------------------------------- free queries

std::optional<double> memory_signal(const memory::RuntimeMemory& memory, std::string_view key,
                                    bool missing_elapsed_as_never, double idle_seconds) {
    // A key is split at its first dot only, so names may contain dots: "event.click.head.elapsed"
    // has the prefix "event" and the name "click.head".
    auto dot = key.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view prefix = key.substr(0, dot);
    std::string_view remainder = key.substr(dot + 1);

    constexpr std::string_view elapsed_suffix = ".elapsed";
    constexpr std::string_view count_suffix = ".count";
    constexpr std::string_view idle_count_suffix = ".idle_count";
    constexpr std::string_view action_prefix = "action.";

    if (ends_with(key, elapsed_suffix)) {
        // In a key like "event.elapsed" the first dot is also the suffix's dot, so no name is
        // left. The test keeps the subtraction below from wrapping.
        if (remainder.size() < elapsed_suffix.size()) return std::nullopt;
        std::string_view name = remainder.substr(0, remainder.size() - elapsed_suffix.size());
        std::optional<double> elapsed;
        if (prefix == "action")
            elapsed = memory.seconds_since_action(name);
        else if (prefix == "family")
            elapsed = memory.seconds_since_family(name);
        else if (prefix == "marker" || prefix == "event" || prefix == "state")
            elapsed = memory.elapsed_for_prefix(prefix, name);
        // An unknown prefix also arrives here without a value, and is then treated like something
        // that has not happened.
        if (elapsed) return elapsed;
        if (missing_elapsed_as_never) return kNeverElapsed;
        return std::nullopt;
    }

    // Keys ending in ".idle_count" do not match, because an underscore and not a dot stands before
    // "count".
    if (ends_with(key, count_suffix)) {
        if (remainder.size() < count_suffix.size()) return std::nullopt;
        std::string_view name = remainder.substr(0, remainder.size() - count_suffix.size());
        if (prefix == "action") return static_cast<double>(memory.action_count(name));
        if (prefix == "family" || prefix == "marker" || prefix == "event")
            return static_cast<double>(memory.count_for_prefix(prefix, name));
        // Other prefixes, "state" among them, count as 0 rather than missing, so an Exists test on
        // such a key passes.
        return 0.0;
    }

    if (ends_with(key, idle_count_suffix)) {
        // "action.sleep.idle_count" gives the name "sleep". The length test rejects
        // "action.idle_count", where prefix and suffix share a dot and the name's length would
        // wrap.
        if (key.substr(0, action_prefix.size()) != action_prefix ||
            key.size() < action_prefix.size() + idle_count_suffix.size()) {
            return std::nullopt;
        }
        std::string_view name =
            key.substr(action_prefix.size(), key.size() - action_prefix.size() - idle_count_suffix.size());
        return static_cast<double>(memory.action_idle_count(name, idle_seconds));
    }

    // A stored number has precedence, so the text after the first dot is parsed only for keys that
    // memory does not hold.
    if (auto stored = memory.number(key)) return stored;
    // A key such as "timer.5" carries its own value.
    return parse_decimal(remainder);
}

// A missing signal, or one of another type, gives a single 0. Array elements keep their order and
// those that are not numbers are dropped, so the result can be empty and callers must allow for
// that.
std::vector<double> random_samples(const json::Value::Object& signals) {
    const json::Value* signal = find_member(signals, "runtime.randomSample");
    if (!signal) return {0.0};
    if (auto number = signal->number()) return {*number};
    if (const auto* array = signal->array()) {
        std::vector<double> samples;
        for (const auto& element : *array) {
            if (auto number = element.number()) samples.push_back(*number);
        }
        return samples;
    }
    return {0.0};
}

}  // namespace plovtern_runtime::context
