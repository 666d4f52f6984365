/*
 * Turns a play decision and a chosen action into a play request, and writes the start of that play
 * into the caller's memory writes. build_play_request ties the steps together: it works out the
 * durations from the request's signals, records the action and the active playback, then fills the
 * request from the decision. The recording is a side effect on `writes`, so code that wants the
 * request's fields alone calls play_request_without_durations. The small text helpers serve the
 * graph code too, and both dedupe functions share one search for first occurrences.
 */
#include "runtime_core/decision_play.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "runtime_core/memory.hpp"

namespace plovtern_runtime::decision {

namespace {

// A duration bound takes part only when it is a real, positive length.
std::optional<double> usable_bound(const std::optional<double>& bound) {
    if (bound && std::isfinite(*bound) && *bound > 0.0) return bound;
    return std::nullopt;
}

// Lists this short are searched directly; a hash set only pays for itself
// on longer ones.
constexpr std::size_t kLinearDedupeLimit = 32;

// The positions of the texts' first occurrences, in order.
std::vector<std::size_t> first_occurrences(const std::vector<std::string>& texts) {
    std::vector<std::size_t> positions;
    positions.reserve(texts.size());
    if (texts.size() <= kLinearDedupeLimit) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // The search stops just before entry i, so reaching earlier_end means there is no
            // earlier copy: for a, b, a the positions are 0 and 1.
            const auto earlier_end = texts.begin() + static_cast<std::ptrdiff_t>(i);
            if (std::find(texts.begin(), earlier_end, texts[i]) == earlier_end) positions.push_back(i);
        }
        return positions;
    }
    // The set holds views into `texts`, which stays unchanged while the set lives, so no string is
    // copied.
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (seen.insert(texts[i]).second) positions.push_back(i);
    }
    return positions;
}

}  // namespace

void merge_writes(Writes& target, Writes source) {
    // `source` is the function's own object, so its values can be moved out.
    for (auto& [key, value] : source) target.insert_or_assign(key, std::move(value));
}

std::vector<std::string> dedupe(std::vector<std::string> texts) {
    const std::vector<std::size_t> positions = first_occurrences(texts);
    if (positions.size() == texts.size()) return texts;
    std::vector<std::string> result;
    result.reserve(positions.size());
    // Moving is possible only now that the comparisons are done; the positions are distinct, so no
    // string is moved from twice.
    for (std::size_t i : positions) result.push_back(std::move(texts[i]));
    return result;
}

std::vector<std::string_view> dedupe_views(const std::vector<std::string>& texts) {
    std::vector<std::string_view> result;
    for (std::size_t i : first_occurrences(texts)) result.emplace_back(texts[i]);
    return result;
}

std::string_view channel_text(RuntimeChannel channel) { return as_str(channel); }

std::string_view channel_source(RuntimeChannel channel) {
    return channel == RuntimeChannel::Reaction ? std::string_view("interaction") : std::string_view("director");
}

double duration_sample(const json::Value::Object& signals) {
    const auto it = signals.find("runtime.randomSample");
    if (it == signals.end()) return 0.0;
    if (const auto number = it->second.number()) return *number;
    // Emptiness is tested before back(), which needs at least one element.
    if (const auto* samples = it->second.array(); samples != nullptr && !samples->empty()) {
        return samples->back().number().value_or(0.0);
    }
    return 0.0;
}

PlayDurations play_durations(const BehaviorPlaybackDecision& decision, const json::Value::Object& signals) {
    const auto minimum = usable_bound(decision.min_duration_seconds);
    const auto maximum = usable_bound(decision.max_duration_seconds);
    PlayDurations durations;
    if (minimum && maximum) {
        const double low = std::min(*minimum, *maximum);
        const double high = std::max(*minimum, *maximum);
        durations.minimumDurationSeconds = low;
        durations.durationSeconds = high;
        // With bounds 10 and 4 the ends become 4 and 10, and a sample of 0.25 gives 4 + 6 * 0.25 =
        // 5.5 seconds; the minimum stays 4.
        if (decision.randomize_duration && high > low) {
            const double sample = duration_sample(signals);
            // std::clamp would hand a NaN through, so it is turned into the lower end first.
            const double u = std::isnan(sample) ? 0.0 : std::clamp(sample, 0.0, 1.0);
            durations.durationSeconds = low + (high - low) * u;
        }
    } else if (minimum) {
        // With a single usable bound the other field stays empty, and randomize_duration has no
        // effect.
        durations.minimumDurationSeconds = minimum;
    } else if (maximum) {
        durations.durationSeconds = maximum;
    }
    return durations;
}

RuntimePlayRequest play_request_without_durations(const BehaviorPlaybackDecision& decision, std::string_view action) {
    RuntimePlayRequest request;
    request.type = RuntimeRequestType::PlayAction;
    request.channel = decision.channel;
    request.actionId = std::string(action);
    request.fallbackAction = decision.fallback_action;
    request.playbackMode = decision.playback_mode;
    request.priority = decision.priority;
    request.interruptible = decision.interruptible;
    request.state = decision.state;
    request.reason = decision.label;
    request.returnPolicy = decision.return_policy;
    request.resumeCheckpoint = decision.resume_checkpoint;
    request.resumeDeadlineSeconds = decision.resume_deadline_seconds;
    return request;
}

RuntimePlayRequest build_play_request(Writes& writes, const RuntimeInput& request, const memory::RuntimeMemory& memory,
                                      const BehaviorPlaybackDecision& decision, std::string_view action) {
    const PlayDurations durations = play_durations(decision, request.signals);
    // A family that is present wins even when its text is empty, since only the optional is
    // tested.
    const std::string family = decision.memory_family ? *decision.memory_family : memory::action_family(action);
    memory::record_action_with_source(writes, request, memory, action, family, as_str(decision.state), decision.node_id,
                                      channel_text(decision.channel), channel_source(decision.channel));
    memory::record_active_playback(writes, request, action, decision);

    RuntimePlayRequest play = play_request_without_durations(decision, action);
    play.minimumDurationSeconds = durations.minimumDurationSeconds;
    play.durationSeconds = durations.durationSeconds;
    return play;
}

}  // namespace plovtern_runtime::decision
