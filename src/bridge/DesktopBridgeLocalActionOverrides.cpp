// A workspace's action list as this device sees it: the actions of the pet's installed director pack added
// where the list lacks them, then the device's runtime switches and bound versions laid over each action,
// with the installed version's frame facts when the bound version is the one installed here.
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/DesktopBridgeLocalReads.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "localcache/ActionVersionManifestPayload.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopOfflineReadProjection.hpp"

namespace plovtern {

namespace {

// The pointer leads into the object itself, so it holds only while that member is neither changed
// nor removed. A missing key and a value that is not a string both give null, and callers treat
// the two alike.
const std::string* stringMember(const JSONValue::Object& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : found->second.string();
}

// Both override maps are looked up with this key, for example "p1:wave" for action wave of pet p1.
// A change of the format here would make every lookup in applyLocalActionOverrides miss.
std::string actionKey(const std::string& petId, const std::string& actionId) { return petId + ":" + actionId; }

// Any character of `separators` ends a piece, and runs of them or ones at the ends produce
// nothing: "a__b-" with "_-" gives "a" and "b". No piece is ever empty, which
// directorActionDisplayName relies on.
std::vector<std::string> splitDroppingEmpty(const std::string& text, const std::string& separators) {
    std::vector<std::string> pieces;
    std::string current;
    for (const char c : text) {
        if (separators.find(c) != std::string::npos) {
            if (!current.empty()) pieces.push_back(std::move(current));
            // A moved-from string has no specified content, so it is cleared before the next piece
            // is gathered.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

// Plain ASCII arithmetic, independent of the process locale; the bytes of multi-byte UTF-8
// characters pass through unchanged.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Builds a readable name from the last path segment of an id: "pack/idle_LOOK-around" keeps
// "idle_LOOK-around", splits it into three words and gives "Idle Look Around". A trailing slash
// does no harm, since empty segments are dropped.
std::string DesktopBridgeLocalReads::directorActionDisplayName(const std::string& actionId) {
    const auto segments = splitDroppingEmpty(actionId, "/");
    const std::string last = segments.empty() ? actionId : segments.back();
    const auto words = splitDroppingEmpty(last, "_-:");
    // An id made of separators alone, such as "--", has no words; the id itself is then shown
    // rather than an empty name.
    if (words.empty()) return actionId;
    std::string name;
    for (const auto& word : words) {
        if (!name.empty()) name.push_back(' ');
        std::string lowered;
        for (const char c : word) lowered.push_back(asciiLower(c));
        // front() needs a non-empty string, which holds because the splitter drops empty words.
        lowered.front() = asciiUpper(lowered.front());
        name += lowered;
    }
    return name;
}

std::optional<std::int64_t> DesktopBridgeLocalReads::inferredVersionNo(const std::string& actionVersionId) {
    return DesktopOfflineReadProjection::inferredVersionNo(actionVersionId);
}

std::optional<JSONValue> DesktopBridgeLocalReads::directorActionSummary(const ActionVersionInstallResult& action,
                                                                        const std::string& updatedAt,
                                                                        const DesktopPolicyProvider& policyProvider) {
    ActionVersionManifestPayload manifest;
    // The failure is caught per action, so one bad manifest costs the list that one entry and the
    // remaining actions of the pack still appear.
    try {
        manifest = ActionVersionManifestPayload::fromJSON(
            LocalJSONFileCache::shared().readJSONObject(action.manifestURL), policyProvider);
    } catch (const std::exception&) {
        return std::nullopt;  // an unreadable or invalid manifest leaves the action out
    }
    // The entry has the same member names as the workspace's own actions, so the override pass can
    // treat both alike. Frame count and rate come from the manifest, the version from the install
    // result; the count is cast because JSON numbers are doubles here.
    return JSONValue(JSONValue::Object{
        {"actionId", JSONValue(action.actionId)},
        {"displayName", JSONValue(directorActionDisplayName(action.actionId))},
        {"status", JSONValue("ready")},
        {"currentActionVersionId", JSONValue(action.actionVersionId)},
        {"availableVersionCount", JSONValue(0.0)},
        {"frameCount", JSONValue(static_cast<double>(manifest.frameCount))},
        {"fps", JSONValue(manifest.fps)},
        {"previewFrameUrls", JSONValue(JSONValue::Array{})},
        {"previewFps", JSONValue(manifest.fps)},
        {"updatedAt", JSONValue(updatedAt)},
        {"regenerable", JSONValue(false)},
        {"runtimeEnabled", JSONValue(true)},
        {"runtimeToggleable", JSONValue(false)},
    });
}

// Restores the pet's active pack and turns its actions into summaries. No installer, no pack or a
// failed restore all give an empty list, so the workspace can still be shown without pack actions;
// cancellation is passed on instead.
async::Task<JSONValue::Array> DesktopBridgeLocalReads::directorActionSummaries(std::string petId) {
    const auto installer = services_.directorPackInstaller;
    if (!installer) co_return JSONValue::Array{};
    std::optional<DirectorPackInstallResult> pack;
    try {
        pack = co_await installer->restoreActiveInstalledPackFromCache(petId);
    } catch (const async::TaskCancelled&) {
        throw;
    } catch (const std::exception&) {
        pack.reset();
    }
    if (!pack) co_return JSONValue::Array{};
    // The closure owns copies of everything it reads, so it depends on neither `pack` nor this
    // object while it runs as file work. The manifests are read from disk inside it, which is why
    // it goes through performFileIO.
    auto summarize = [actions = pack->installedActions, updatedAt = pack->binding.updatedAt,
                      policy = services_.desktopPolicyProvider] {
        JSONValue::Array summaries;
        for (const auto& action : actions) {
            if (auto summary = directorActionSummary(action, updatedAt, policy))
                summaries.push_back(std::move(*summary));
        }
        return summaries;
    };
    JSONValue::Array summaries;
    try {
        summaries = co_await context_->performFileIO(std::move(summarize));
    } catch (const async::TaskCancelled&) {
        throw;
    } catch (const std::exception&) {
        summaries.clear();
    }
    co_return summaries;
}

// Entries already in the list win over those of the pack and keep their places; missing ones go to
// the end in pack order. With idle and wave listed and wave and jump in the pack, the result is
// idle, wave, jump.
async::Task<JSONValue::Array> DesktopBridgeLocalReads::mergedDirectorActionSummaries(JSONValue::Array actions,
                                                                                     std::string petId) {
    const auto summaries = co_await directorActionSummaries(std::move(petId));
    if (summaries.empty()) co_return actions;
    std::set<std::string> listed;
    for (const auto& action : actions) {
        if (const auto* object = action.object()) {
            if (const auto* id = stringMember(*object, "actionId")) listed.insert(*id);
        }
    }
    for (const auto& summary : summaries) {
        const auto* object = summary.object();
        const auto* id = object ? stringMember(*object, "actionId") : nullptr;
        if (!id || listed.contains(*id)) continue;
        // Recording the id at once also keeps an action that the pack names twice from being added
        // twice.
        listed.insert(*id);
        actions.push_back(summary);
    }
    co_return actions;
}

void DesktopBridgeLocalReads::applyLocalInstalledActionSummary(
    JSONValue::Object& action, const std::string& expectedActionVersionId,
    const std::optional<InstalledPetRuntimeAction>& installed) {
    // Frame facts belong to one exact version. If v3 is bound but v2 is installed, nothing is
    // changed here: the caller has already set the version to v3, and the frame count and rate
    // stay as the list gave them.
    if (!installed || installed->actionVersionId != expectedActionVersionId) return;
    action.insert_or_assign("currentActionVersionId", JSONValue(installed->actionVersionId));
    if (installed->sourceActionId) action.insert_or_assign("sourceActionId", JSONValue(*installed->sourceActionId));
    if (installed->sourceActionVersionId) {
        action.insert_or_assign("sourceActionVersionId", JSONValue(*installed->sourceActionVersionId));
    }
    action.insert_or_assign("frameCount", JSONValue(static_cast<double>(installed->manifest.frameCount)));
    action.insert_or_assign("fps", JSONValue(installed->manifest.fps));
    action.insert_or_assign("previewFps", JSONValue(installed->manifest.fps));
    // Unlike the source ids above, which are kept when the installed action has none, a missing
    // transform removes the old one; otherwise the preview would draw these frames with a
    // transform that came with another version.
    if (installed->renderTransform) {
        action.insert_or_assign("previewRenderTransform", JSONValue(*installed->renderTransform));
    } else {
        action.erase("previewRenderTransform");
    }
}

async::Task<JSONValue::Array> DesktopBridgeLocalReads::applyLocalActionOverrides(JSONValue::Array actions,
                                                                                 std::string petId) {
    const auto store = services_.localDeviceStateStore;
    if (!store) co_return actions;
    // A single copy of the device state serves the whole pass. The two references below point into
    // it, so they stay valid across the suspension further down and do not see writes made in the
    // meantime.
    const auto local = store->snapshot();
    const auto& preferences = local.actionRuntimePreferenceOverridesByKey;
    const auto& bindings = local.actionBindingOverridesByKey;

    // A first pass finds out whether any listed action has a bound version, directly or through
    // its source action. Without one the installed files are not looked at, so a pet with nothing
    // but switch changes costs no file access.
    bool needsInstalledView = false;
    for (const auto& action : actions) {
        const auto* object = action.object();
        const auto* id = object ? stringMember(*object, "actionId") : nullptr;
        if (!id) continue;
        const auto* source = stringMember(*object, "sourceActionId");
        if (bindings.contains(actionKey(petId, *id)) || (source && bindings.contains(actionKey(petId, *source)))) {
            needsInstalledView = true;
            break;
        }
    }
    std::optional<LocalPetAvailabilitySnapshot> installedView;
    if (needsInstalledView && services_.localAvailabilityAuthority) {
        // The runtime package is asked first and the prepared manifest only when that gives
        // nothing.
        auto lookup = [authority = *services_.localAvailabilityAuthority, petId] {
            auto snapshot = authority.runtimePackageSnapshot(petId);
            if (!snapshot) snapshot = authority.preparedManifestSnapshot(petId);
            return snapshot;
        };
        installedView = co_await context_->performFileIO(std::move(lookup));
    }
    // Gives nothing when no view was loaded, and applyLocalInstalledActionSummary then leaves the
    // action's frame facts alone.
    const auto installedAction =
        [&installedView](const std::string& actionId) -> std::optional<InstalledPetRuntimeAction> {
        if (!installedView) return std::nullopt;
        return installedView->action(actionId);
    };

    for (auto& action : actions) {
        const auto* object = action.object();
        const auto* idMember = object ? stringMember(*object, "actionId") : nullptr;
        if (!idMember) continue;
        const std::string id = *idMember;
        // Edits go to a copy, so `object` and the pointers taken from it stay valid until the
        // finished copy replaces the action at the end of the loop. Entries without a string id
        // are skipped and stay as they came.
        auto updated = *object;
        const auto key = actionKey(petId, id);
        if (const auto preference = preferences.find(key); preference != preferences.end()) {
            updated.insert_or_assign("runtimeEnabled", JSONValue(preference->second));
        }
        // A binding of the action itself takes precedence; the source action's binding is
        // consulted only when there is none. The version is set before the installed facts are
        // applied, so it shows even if that version is not installed.
        if (const auto bound = bindings.find(key); bound != bindings.end()) {
            updated.insert_or_assign("currentActionVersionId", JSONValue(bound->second));
            applyLocalInstalledActionSummary(updated, bound->second, installedAction(id));
        } else if (const auto* source = stringMember(updated, "sourceActionId")) {
            // With sourceActionId "base" on action wave and a binding "p1:base" to v7, both the
            // current and the source version become v7. The installed view is still asked for
            // wave, not base, since the facts wanted are those of the listed action.
            if (const auto sourceBound = bindings.find(actionKey(petId, *source)); sourceBound != bindings.end()) {
                const std::string version = sourceBound->second;
                updated.insert_or_assign("currentActionVersionId", JSONValue(version));
                updated.insert_or_assign("sourceActionVersionId", JSONValue(version));
                applyLocalInstalledActionSummary(updated, version, installedAction(id));
            }
        }
        action = JSONValue(std::move(updated));
    }
    co_return actions;
}

}  // namespace plovtern
