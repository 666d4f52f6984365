/*
 * Builds the control panel's list of manual triggers from a rule graph. The graph's method picks
 * the enabled entrypoints with a manual trigger, gives those without a label one derived from the
 * trigger id, and sorts the result. A derived label comes from splitting the id at underscores and
 * turning each piece into a known word's translation or into capitalised words.
 */
#include "director/DirectorManualTriggerSummary.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>
#include <variant>

#include "director/DirectorRuleGraph.hpp"
#include "platform/LocalizedText.hpp"

namespace plovtern {

namespace {

// "a__b" gives "a" and "b": the second separator yields an empty piece, which is skipped. The
// start may equal the text's length for one last round that finds nothing, which also ends the
// loop for an empty text.
std::vector<std::string> splitDroppingEmpty(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(separator, start), text.size());
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string asciiLowercased(std::string text) {
    // Taken as unsigned char because std::tolower is undefined for negative values, which
    // non-ASCII bytes can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Matched against whole pieces only, so "left-side" does not find "left". The array's count has to
// grow with a new entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> knownPieces{{
    {"single", "单"},
    {"screen", "屏"},
    {"left", "左"},
    {"right", "右"},
    {"to", "到"},
    {"manual", "手动"},
    {"trigger", "触发"},
    {"teleport", "闪现"},
    {"blink", "瞬移"},
}};

std::string labelPiece(const std::string& piece) {
    // The table's words are plain ASCII, so ASCII lower-casing finds every match.
    const auto lowered = asciiLowercased(piece);
    for (const auto& [word, text] : knownPieces) {
        if (lowered == word) return std::string(text);
    }
    // Built from the piece as written, not the lowered copy. A piece made of hyphens alone gives
    // an empty string.
    std::string joined;
    for (const auto& part : splitDroppingEmpty(piece, '-')) {
        if (!joined.empty()) joined += ' ';
        joined += capitalizingFirstCharacter(part);
    }
    return joined;
}

bool isTrimmed(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string DirectorManualTriggerSummary::fallbackLabel(const std::string& triggerId) {
    std::string label;
    // Pieces are joined without a space, as suits the Chinese words; spaces come only from hyphens
    // inside a piece.
    for (const auto& piece : splitDroppingEmpty(triggerId, '_')) label += labelPiece(piece);
    const auto first = std::find_if_not(label.begin(), label.end(), isTrimmed);
    // base() turns the reverse position into the one just past the last kept character. For a
    // label of whitespace alone, first ends up at the end and last at the beginning, so the
    // comparison below yields an empty label.
    const auto last = std::find_if_not(label.rbegin(), label.rend(), isTrimmed).base();
    label = first < last ? std::string(first, last) : std::string();
    return label.empty() ? triggerId : label;
}

void DirectorManualTriggerSummary::sortForListing(std::vector<DirectorManualTriggerSummary>& summaries) {
    std::stable_sort(summaries.begin(), summaries.end(),
                     [](const DirectorManualTriggerSummary& a, const DirectorManualTriggerSummary& b) {
                         // Trigger ids decide only between identical labels.
                         if (a.label != b.label) {
                             const int order = localizedStandardCompare(a.label, b.label);
                             if (order != 0) return order < 0;
                             return a.label < b.label;
                         }
                         return a.triggerId < b.triggerId;
                     });
}

// Gives one summary for each matching entrypoint, so two entrypoints sharing a trigger id are both
// listed.
std::vector<DirectorManualTriggerSummary> DirectorRuleGraph::manualTriggerSummaries() const {
    std::vector<DirectorManualTriggerSummary> summaries;
    for (const auto& entrypoint : entrypoints) {
        const auto* manual = std::get_if<DirectorRuleTrigger::Manual>(&entrypoint.trigger.value);
        if (!entrypoint.enabled || manual == nullptr) continue;
        summaries.push_back({manual->triggerId,
                             manual->label.value_or(DirectorManualTriggerSummary::fallbackLabel(manual->triggerId)),
                             entrypoint.entrypointId, entrypoint.sequenceId, entrypoint.cooldownMs});
    }
    DirectorManualTriggerSummary::sortForListing(summaries);
    return summaries;
}

}  // namespace plovtern
