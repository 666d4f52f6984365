/*
 * Finds an installed action for a requested id in stages: an exact map lookup, then a suffix match
 * in either direction that must be unique, then a fallback. The map holds positions in the action
 * vector, so both are filled once in the constructor and must stay aligned.
 */
#include "director/DirectorPackActionIndex.hpp"

#include <set>
#include <utility>

namespace plovtern {

namespace {

// The slash test keeps matches on whole components: "pack/wave" ends with "wave", but
// "pack/bigwave" does not. Equal strings fail the size test, which also keeps the slash index in
// range.
bool endsWithPathComponent(const std::string& text, const std::string& component) {
    return text.size() > component.size() &&
           text.compare(text.size() - component.size(), component.size(), component) == 0 &&
           text[text.size() - component.size() - 1] == '/';
}

}  // namespace

DirectorPackActionIndex::DirectorPackActionIndex(std::vector<ActionVersionInstallResult> actions,
                                                 std::optional<std::string> fallbackActionId)
    : actions_(std::move(actions)), fallbackActionId_(std::move(fallbackActionId)) {
    for (std::size_t position = 0; position < actions_.size(); ++position) {
        actionsById_.try_emplace(actions_[position].actionId, position);  // the first of an id wins
    }
}

const ActionVersionInstallResult* DirectorPackActionIndex::action(const std::string& actionId) const {
    const auto found = actionsById_.find(actionId);
    return found == actionsById_.end() ? nullptr : &actions_[found->second];
}

std::optional<DirectorPackResolvedAction> DirectorPackActionIndex::resolve(
    const std::string& actionId, const std::optional<std::string>& fallbackActionId) const {
    if (const auto* exact = action(actionId)) return DirectorPackResolvedAction{*exact, actionId, false};
    const ActionVersionInstallResult* match = nullptr;
    std::size_t matches = 0;
    // Both directions share one count, so "a/wave" and "b/wave" for "wave" give 2 and the request
    // goes to the fallback, not to an arbitrary candidate.
    for (const auto& candidate : actions_) {
        if (endsWithPathComponent(candidate.actionId, actionId) ||
            endsWithPathComponent(actionId, candidate.actionId)) {
            match = &candidate;
            ++matches;
        }
    }
    if (matches == 1) return DirectorPackResolvedAction{*match, actionId, false};
    // A caller's fallback id replaces the index's own. If it names no installed action, the next
    // choice is a looping action, not the index's own id.
    if (auto fallback = fallbackAction(fallbackActionId ? fallbackActionId : fallbackActionId_)) {
        return DirectorPackResolvedAction{std::move(*fallback), actionId, true};
    }
    return std::nullopt;
}

std::vector<ActionVersionInstallResult> DirectorPackActionIndex::resolveUniqueActions(
    const std::vector<std::string>& referencedBy) const {
    std::vector<ActionVersionInstallResult> unique;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& actionId : referencedBy) {
        // With at least one action installed each id resolves, so unknown ids collapse into a
        // single fallback entry.
        auto resolved = resolve(actionId, std::nullopt);
        if (!resolved) continue;
        if (seen.emplace(resolved->action.actionId, resolved->action.actionVersionId).second) {
            unique.push_back(std::move(resolved->action));
        }
    }
    return unique;
}

std::optional<ActionVersionInstallResult> DirectorPackActionIndex::fallbackAction(
    const std::optional<std::string>& preferredActionId) const {
    if (preferredActionId) {
        if (const auto* preferred = action(*preferredActionId)) return *preferred;
    }
    for (const auto& candidate : actions_) {
        if (candidate.playbackLoopType == "loop" || candidate.playbackLoopType == "seamless_loop") return candidate;
    }
    if (!actions_.empty()) return actions_.front();
    return std::nullopt;
}

}  // namespace plovtern
