/*
 * Applies the policy's values to concrete questions: which signals and capabilities a pet has,
 * which pet acts next, which names and paths are accepted, how previews and stored frames are
 * addressed. The methods are const and keep nothing between calls; random samples, the rotation
 * index and the set of seen archive paths come from the caller, so the same input gives the same
 * answer. Selection methods report "none" with an empty optional, while the validating ones throw
 * DesktopBridgeFailure.
 */
#include "policy/DesktopPolicyProvider.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string_view>

#include "platform/PercentEncoding.hpp"
#include "platform/Regex.hpp"
#include "platform/Text.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// Random samples are clamped to 0...1; NaN and infinities count as 0.
double clampedSample(double sample) {
    // std::clamp would hand NaN straight through, so it has to be caught before.
    if (!std::isfinite(sample)) return 0;
    return std::clamp(sample, 0.0, 1.0);
}

double sampleRange(const std::vector<double>& range, double sample) {
    if (range.size() != 2) return 0;
    return range[0] + (range[1] - range[0]) * clampedSample(sample);
}

// Walks the path one key per level. Every step but the last must lead to an object and the last to
// a real boolean; a number 1 or the text "true" counts as no value.
std::optional<bool> boolValue(const std::vector<std::string>& path, const JSONValue::Object& object) {
    if (path.empty()) return std::nullopt;
    const JSONValue::Object* current = &object;
    for (std::size_t i = 0; i < path.size(); ++i) {
        auto it = current->find(path[i]);
        if (it == current->end()) return std::nullopt;
        if (i + 1 == path.size()) {
            if (const bool* value = it->second.boolean()) return *value;
            return std::nullopt;
        }
        current = it->second.object();
        if (!current) return std::nullopt;
    }
    return std::nullopt;
}

bool runtimeBooleanSignal(const policy::RuntimeBooleanSignal& signal, const JSONValue::Object& localSettings,
                          std::map<std::string, JSONValue>& signals) {
    // An absent or wrongly typed setting takes the policy's default, but a stored false is a value
    // and is kept.
    const bool value = boolValue(signal.localSettingsPath, localSettings).value_or(signal.defaultValue);
    // One setting can feed several signal keys, and all of them receive the same value.
    for (const auto& key : signal.signalKeys) signals[key] = JSONValue(value);
    return value;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", "a/" ends with an empty piece, and empty text
// gives one empty piece. The empty-segment rule for archive paths depends on this.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

// The target must not be empty, because find would then match at every position.
std::string replacingAll(std::string text, std::string_view target, std::string_view replacement) {
    std::size_t position = 0;
    while ((position = text.find(target, position)) != std::string::npos) {
        text.replace(position, target.size(), replacement);
        // Steps over the inserted text, so a replacement that contains the target is not replaced
        // again without end.
        position += replacement.size();
    }
    return text;
}

}  // namespace

const DesktopPolicyProvider& DesktopPolicyProvider::fallback() {
    static const DesktopPolicyProvider provider{DesktopPolicy::fallback()};
    return provider;
}

// The delay grows with the slot: 0.25 seconds and slot 3 give 750000000 nanoseconds. Slot 0 and
// negative slots start at once.
std::uint64_t DesktopPolicyProvider::nativeRuntimeStartupStaggerNanoseconds(std::int64_t slotIndex) const {
    const double seconds = policy.nativeBehavior.runtimeStartupStaggerSeconds;
    const double stagger = seconds >= 0 ? seconds : 0;
    const double index = slotIndex >= 0 ? static_cast<double>(slotIndex) : 0;
    const double nanoseconds = std::round(stagger * index * 1e9);
    // The policy's limits keep this far below the 64-bit range; saturate rather than wrap.
    if (!(nanoseconds < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
    // Converting a double of 2^64 or more to this type is undefined, so the cast depends on the
    // check above, whose negated form also catches NaN.
    return static_cast<std::uint64_t>(nanoseconds);
}

std::map<std::string, JSONValue> DesktopPolicyProvider::runtimeBehaviorSignals(
    const std::map<std::string, JSONValue>& snapshot) const {
    std::map<std::string, JSONValue> signals;
    auto settings = snapshot.find("localSettings");
    if (settings == snapshot.end()) return signals;
    const auto* localSettings = settings->second.object();
    if (!localSettings) return signals;
    auto behavior = localSettings->find("behavior");
    // Only a gate: without a behavior object no signals are reported, not even defaults. The paths
    // below are still walked from localSettings, not from behavior.
    if (behavior == localSettings->end() || !behavior->second.object()) return signals;

    const auto& definitions = policy.runtimeSignals.booleanSignals;
    // The one result that is kept, as it also selects the legacy number below.
    const bool doNotDisturb = runtimeBooleanSignal(definitions.doNotDisturb, *localSettings, signals);
    runtimeBooleanSignal(definitions.edgePeek, *localSettings, signals);
    runtimeBooleanSignal(definitions.edgePeekAutoTrigger, *localSettings, signals);
    runtimeBooleanSignal(definitions.toyWandMode, *localSettings, signals);

    const auto& legacy = policy.runtimeSignals.legacyNumericActivityLevel;
    // Written last, so it would replace a boolean signal stored under the same key.
    signals[legacy.signalKey] = JSONValue(doNotDisturb ? legacy.doNotDisturbValue : legacy.normalValue);
    return signals;
}

// Evaluates every rule against the available actions and reports false as well as true, so each
// rule's key is present in the result.
std::map<std::string, bool> DesktopPolicyProvider::runtimeCapabilities(
    const std::vector<std::string>& availableActionIds) const {
    const std::set<std::string> available(availableActionIds.begin(), availableActionIds.end());
    auto isAvailable = [&](const std::string& id) { return available.count(id) > 0; };
    std::map<std::string, bool> result;
    using Kind = policy::RuntimeCapabilityCondition::Kind;
    for (const auto& rule : policy.runtimeCapabilities.rules) {
        const auto& condition = rule.condition;
        bool value = false;
        switch (condition.kind) {
            case Kind::constant:
                value = condition.value;
                break;
            case Kind::requiresAnyAction:
                // An empty action list gives false.
                value = std::any_of(condition.actions.begin(), condition.actions.end(), isAvailable);
                break;
            case Kind::requiresAllActionGroups:
                // Each group needs at least one available action: for the groups [a, b] and [c],
                // having a and c is enough, having a and b is not. No groups at all gives true,
                // while an empty group makes the result false.
                value = std::all_of(condition.actionGroups.begin(), condition.actionGroups.end(),
                                    [&](const auto& group) { return std::any_of(group.begin(), group.end(), isAvailable); });
                break;
            case Kind::anyAvailableAction:
                value = !availableActionIds.empty();
                break;
        }
        result[rule.key] = value;
    }
    return result;
}

std::vector<std::string> DesktopPolicyProvider::normalizeActivePetIds(const std::vector<std::string>& petIds) const {
    const auto& rules = policy.localState.activePetIds;
    // Any other setting switches off the whole clean-up, including the removal of empty ids.
    if (rules.duplicateBehavior != "keep-first") return petIds;
    const bool discardEmpty = rules.emptyStringBehavior == "discard";
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& id : petIds) {
        if (discardEmpty && id.empty()) continue;
        // insert reports whether the id is new, so the first occurrence keeps its place: a, "", b,
        // a becomes a, b when empty ids are discarded, and a, "", b when they are not.
        if (seen.insert(id).second) kept.push_back(id);
    }
    return kept;
}

std::vector<std::string> DesktopPolicyProvider::orderedAvailablePetIds(
    const std::vector<std::string>& activePetIds, const std::set<std::string>& availablePetIds) const {
    const auto& order = policy.multiPetArbitration.activeOrder;
    const auto active =
        order.order == "activation-order" ? normalizeActivePetIds(activePetIds) : activePetIds;
    // Without "skip", ids of unavailable pets stay in the list, so a caller cannot take each id as
    // available.
    if (order.missingSlotBehavior != "skip") return active;
    std::vector<std::string> result;
    for (const auto& id : active) {
        if (availablePetIds.count(id)) result.push_back(id);
    }
    return result;
}

// Chooses the nearest eligible pet but holds on to the current one while it is nearly as near, so
// that the target does not flicker between two pets at similar distances.
std::optional<std::string> DesktopPolicyProvider::selectPointerInteractionPetId(
    const std::vector<MultiPetPointerInteractionCandidate>& candidates,
    const std::optional<std::string>& currentPetId) const {
    const auto& rules = policy.multiPetArbitration.pointerInteraction;
    std::vector<const MultiPetPointerInteractionCandidate*> eligible;
    for (const auto& candidate : candidates) {
        if (rules.requiresRuntimeRunner && !candidate.hasRuntimeRunner) continue;
        if (rules.excludesActiveWindowMotion && candidate.hasActiveWindowMotion) continue;
        if (rules.excludesActiveUserDrag && candidate.hasActiveUserDrag) continue;
        // Pointers into the caller's vector, used only during this call.
        eligible.push_back(&candidate);
    }
    if (eligible.empty()) return std::nullopt;
    const MultiPetPointerInteractionCandidate* best = eligible.front();
    for (const auto* candidate : eligible) {
        // The strict comparison lets the earlier candidate win a tie.
        if (candidate->distance < best->distance) best = candidate;
    }
    if (currentPetId) {
        for (const auto* candidate : eligible) {
            if (candidate->petId != *currentPetId) continue;
            // With the nearest pet at 40 and a hysteresis of 8, the current pet stays the target
            // up to and including 48. A current pet that was filtered out above is not found here
            // and loses its hold.
            if (candidate->distance <= best->distance + rules.targetSwitchHysteresisPx) return candidate->petId;
            break;
        }
    }
    return best->petId;
}

// Takes turns: searches from startIndex, wrapping round once, and returns the chosen pet with the
// index to pass in next time.
DesktopPolicyProvider::MultiPetAutomaticLocomotionSelection DesktopPolicyProvider::selectAutomaticLocomotionPet(
    const std::vector<MultiPetAutomaticLocomotionCandidate>& candidates, std::int64_t startIndex) const {
    if (candidates.empty()) return {std::nullopt, 0};
    const auto count = static_cast<std::int64_t>(candidates.size());
    // An index left over from a longer list is pulled into range: 9 with three candidates becomes
    // 2. The empty list must have returned before, as std::clamp needs its lower bound not above
    // its upper.
    const std::int64_t start = std::clamp<std::int64_t>(startIndex, 0, count - 1);
    const bool blocked = policy.multiPetArbitration.automaticLocomotion.blockedByActiveWindowMotion;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t j = (start + i) % count;
        const auto& candidate = candidates[static_cast<std::size_t>(j)];
        // With three candidates, start 2 and the last one moving, j wraps to 0, so the first pet
        // is chosen and the next turn starts at 1. A moving pet is passed over but does not stop
        // the others.
        if (!blocked || !candidate.hasActiveWindowMotion) return {candidate.petId, (j + 1) % count};
    }
    // Nobody could move, so the turn stays where it was and the next call begins with the same
    // candidate.
    return {std::nullopt, start};
}

double DesktopPolicyProvider::automaticEdgePeekDuration(double sample) const {
    return sampleRange(policy.edgePeek.automatic.durationRangeSeconds, sample);
}

double DesktopPolicyProvider::edgePeekDragHoldDuration(double sample) const {
    return sampleRange(policy.edgePeek.dragHold.durationRangeSeconds, sample);
}

double DesktopPolicyProvider::edgePeekExitWalkDistance(double sample) const {
    return sampleRange(policy.edgePeek.geometry.exitWalkDistanceRangePx, sample);
}

// The result is a reference to the argument, not a copy, so it must not be kept when the argument
// is a temporary.
const std::string& DesktopPolicyProvider::safeCacheComponent(const std::string& component) const {
    const auto& cache = policy.cache;
    // The pattern has to match the whole component, since a match on just a part would let other
    // characters through. Forbidden names are listed apart because they can satisfy the pattern.
    if (component.empty() || contains(cache.forbiddenComponents, component) ||
        !regexMatchesWhole(cache.safeComponentPattern, component)) {
        throw DesktopBridgeFailure("invalid_cache_component", "Invalid local cache path component");
    }
    return component;
}

const std::string& DesktopPolicyProvider::safePetCacheComponent(const std::string& petId) const {
    (void)safeCacheComponent(petId);
    // Beside its pet folders the local cache root holds the director pack root, the remote preview images and the
    // installer's staging folder; the director pack root holds its install state (the copies set aside and the
    // recovery marker are named after it), the shared object and extracted action stores and a staging folder of
    // its own. Hidden names (staging folders, work folders, temporaries) are refused whole by the leading dot.
    static constexpr std::array<std::string_view, 5> reservedRootEntryNames{
        "director-packs", "remote-images", "install-state.v1.json", "objects", "extracted-actions"};
    // Names are compared in lower case because on a case-insensitive file system "Objects" and
    // "objects" are the same folder.
    const std::string folded = lowercased(petId);
    const auto isReserved = [&folded](std::string_view name) {
        const std::string reserved = lowercased(name);
        // Refuses the reserved name itself and any name that continues it with a dot: "objects"
        // and "objects.old" are refused, "objects2" is not. The index is in range, as a name that
        // starts with the reserved one without equalling it must be longer.
        return folded == reserved || (folded.starts_with(reserved) && folded[reserved.size()] == '.');
    };
    // The staging folder's name comes from the policy, unlike the fixed names above, so it is
    // tested separately and skipped when empty.
    const auto& staging = policy.installSafety.staging.directoryName;
    if (petId.starts_with('.') || (!staging.empty() && isReserved(staging)) ||
        std::any_of(reservedRootEntryNames.begin(), reservedRootEntryNames.end(), isReserved)) {
        throw DesktopBridgeFailure("invalid_cache_component", "Invalid local cache path component");
    }
    return petId;
}

// Only a refusal by the rules becomes false; an exception of another type passes on to the caller.
bool DesktopPolicyProvider::isSafePetCacheComponent(const std::string& petId) const {
    try {
        (void)safePetCacheComponent(petId);
        return true;
    } catch (const DesktopBridgeFailure&) {
        return false;
    }
}

// Checks one entry of an archive. The caller keeps seenLowercasePaths, which must start empty for
// each archive and be passed in again for each of its entries, or duplicates go unnoticed.
void DesktopPolicyProvider::validateInstallArchiveEntryPath(const std::string& entryPath,
                                                           std::set<std::string>& seenLowercasePaths) const {
    const auto& rules = policy.installSafety.archive.pathRules;
    // Segments are cut at '/' only, so "a\..\b" is a single segment that the dot rule does not
    // see; refusing it is the task of the backslash rule.
    const auto segments = split(entryPath, '/');
    const bool hasEmptySegment =
        std::any_of(segments.begin(), segments.end(), [](const std::string& s) { return s.empty(); });
    const bool hasDotSegment =
        std::any_of(segments.begin(), segments.end(), [](const std::string& s) { return s == "." || s == ".."; });
    // After "A/x.png" the entry "a/X.png" counts as a duplicate, since both would land on one file
    // where the file system ignores case.
    const std::string lowercasePath = lowercased(entryPath);
    if ((rules.forbidsAbsolutePath && startsWith(entryPath, "/")) ||
        (rules.forbidsBackslash && entryPath.find('\\') != std::string::npos) ||
        (rules.forbidsEmptySegment && hasEmptySegment) || (rules.forbidsDotSegments && hasDotSegment) ||
        (rules.forbidsCaseInsensitiveDuplicates && seenLowercasePaths.count(lowercasePath))) {
        throw DesktopBridgeFailure("archive_entry_path_invalid", "Archive entry path is unsafe or invalid");
    }
    // Recorded only once the path has passed, so a refused entry leaves the set unchanged.
    seenLowercasePaths.insert(lowercasePath);
}

// Accepts a pattern that has at least one known placeholder, keeps to the path rules and ends in
// the extension of its frame format. The reasons are not told apart: each refusal is a plain
// false.
bool DesktopPolicyProvider::isValidActionVersionFramePathPattern(const std::string& pattern,
                                                                 const std::string& frameFormat) const {
    const auto& actionVersion = policy.manifestCompatibility.actionVersion;
    const auto placeholder =
        std::find_if(actionVersion.framePathPlaceholders.begin(), actionVersion.framePathPlaceholders.end(),
                     [&](const std::string& p) { return pattern.find(p) != std::string::npos; });
    // Without a placeholder, every frame would get the same path.
    if (placeholder == actionVersion.framePathPlaceholders.end()) return false;
    if (actionVersion.framePathRules.mustBeRelative && startsWith(pattern, "/")) return false;
    if (actionVersion.framePathRules.forbidsParentDirectorySegment) {
        for (const auto& segment : split(pattern, '/')) {
            // Only a whole ".." segment counts, so a name such as "a..b" is still accepted.
            if (segment == "..") return false;
        }
    }
    if (frameFormat == "webp-alpha") return endsWith(pattern, actionVersion.framePathRules.webpExtension);
    if (frameFormat == "png-alpha") return endsWith(pattern, actionVersion.framePathRules.pngExtension);
    // An unknown frame format is refused, whatever extension the pattern has.
    return false;
}

// Returns the argument by reference, as safeCacheComponent does. The pattern must match the whole
// name, even when the other rules are switched off.
const std::string& DesktopPolicyProvider::validateReleasePackageFileName(const std::string& fileName) const {
    const auto& rules = policy.updateHandoff;
    if ((rules.forbidsEmptyFileName && fileName.empty()) || contains(rules.forbiddenFileNames, fileName) ||
        (rules.forbidsLeadingDotFileName && startsWith(fileName, ".")) ||
        !regexMatchesWhole(rules.safeFileNamePattern, fileName)) {
        throw DesktopBridgeFailure("release_package_filename_invalid", "Release package file name is invalid");
    }
    return fileName;
}

std::string DesktopPolicyProvider::previewFrameURL(const std::string& token) const {
    // Built once, on the first call. The slash is removed so that one inside a token is encoded
    // and the token stays a single path segment. The set must contain a slash to begin with, as
    // erase throws when find comes back empty-handed.
    static const std::string allowed = [] {
        std::string set(urlPathAllowedPunctuation);
        set.erase(set.find('/'), 1);
        return set;
    }();
    return policy.preview.scheme + "://" + policy.preview.frameHost + "/" + percentEncode(token, allowed);
}

std::string DesktopPolicyProvider::previewMimeType(const std::string& fileURL) const {
    std::string_view path = fileURL;
    if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
        path.remove_prefix(scheme + 3);
        const auto slash = path.find('/');
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    // Has to come before the search for the last slash and dot, since a query or fragment can
    // contain both.
    path = path.substr(0, path.find_first_of("?#"));
    const auto name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
    const auto dot = name.find_last_of('.');
    // A leading dot names a hidden file, not an extension.
    const std::string extension =
        dot == std::string_view::npos || dot == 0 ? std::string() : lowercased(name.substr(dot + 1));

    // The type registry's answers for the image types previews serve.
    static const std::map<std::string, std::string> known{
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
    };
    if (auto it = known.find(extension); it != known.end()) return it->second;
    // WebP and the type for unknown extensions come from the policy, unlike the fixed table above.
    if (extension == "webp") return policy.preview.mimeTypes.webp;
    return policy.preview.mimeTypes.fallback;
}

bool DesktopPolicyProvider::shouldRestorePetWindowFrame(const Rect& frame,
                                                        const std::vector<Rect>& visibleFrames) const {
    const auto& rules = policy.localState.petWindowFrame;
    // Both sides must be strictly larger than the minimum, so a frame of exactly that size is not
    // restored. The negated form also refuses NaN.
    if (!(frame.size.width > rules.restoreMinimumSizePx) || !(frame.size.height > rules.restoreMinimumSizePx)) {
        return false;
    }
    if (!rules.restoreRequiresVisibleFrameIntersection) return true;
    // One overlapping screen is enough. With no visible frames at all the answer is false, so the
    // saved frame is not used.
    return std::any_of(visibleFrames.begin(), visibleFrames.end(),
                       [&](const Rect& visible) { return frame.intersects(visible); });
}

std::string DesktopPolicyProvider::petWindowFrameStorageKey(const std::optional<std::string>& petId) const {
    const auto& rules = policy.localState.petWindowFrame;
    // No pet id means the single key from before keys were kept per pet, returned without prefix
    // or suffix.
    if (!petId) return rules.legacyStorageKey;
    std::string sanitized = replacingAll(*petId, ".", rules.petIdSanitization.dotReplacement);
    // Runs on the result of the dot replacement, so a space brought in there would be replaced
    // too. Changing the order or the replacements changes the keys, and frames already stored
    // would not be found.
    sanitized = replacingAll(std::move(sanitized), " ", rules.petIdSanitization.spaceReplacement);
    return rules.keyedStoragePrefix + sanitized + rules.keyedStorageSuffix;
}

}  // namespace plovtern
