/*
 * Finds out which of a pet's actions can run by comparing the install manifest with the runtime
 * index built from it, then writes the outcome over a report supplied by the caller. Reading and
 * indexing come first, and the JSON is put together only once both action lists are complete.
 */
#include "runtimehost/LocalRuntimeCapabilityReportProvider.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "localcache/DesktopPetInstallManifest.hpp"

namespace plovtern {

LocalRuntimeCapabilityReportProvider::LocalRuntimeCapabilityReportProvider(
    std::shared_ptr<LocalActionVersionCache> cache, InstalledPetRuntimeIndexBuilder indexBuilder,
    DesktopPolicyProvider policyProvider)
    : cache_(std::move(cache)), indexBuilder_(std::move(indexBuilder)), policyProvider_(std::move(policyProvider)) {}

namespace {

JSONValue textArray(const std::vector<std::string>& texts) {
    JSONValue::Array array;
    array.reserve(texts.size());
    for (const auto& text : texts) array.emplace_back(text);
    return JSONValue(std::move(array));
}

}  // namespace

JSONValue LocalRuntimeCapabilityReportProvider::capabilityReport(const std::string& petId,
                                                                 const JSONValue& fallback) const {
    if (!cache_) return fallback;
    std::vector<std::string> available;
    std::vector<std::string> unavailable;
    try {
        // Manifests are read with the compiled-in policy, as everywhere in the runtime host.
        const auto manifest =
            DesktopPetInstallManifest::fromJSON(cache_->readInstallManifest(petId), DesktopPolicyProvider::fallback());
        const auto index = indexBuilder_.build(petId, manifest);
        available = index.actionOrder;
        // With a, b and c in the manifest and a and c in the index, b becomes unavailable. This
        // list follows the manifest's sorted ids, while the available one keeps the index's order.
        for (const auto& actionId : manifest.sortedActionIds()) {
            if (!index.actions.contains(actionId)) unavailable.push_back(actionId);
        }
    } catch (const std::exception&) {
        // Before the pet's actions are installed there is nothing better than the snapshot's report.
        return fallback;
    }

    // Field names and capability rules come from the policy given to the constructor, not from the
    // compiled-in one used for the manifest.
    const auto& section = policyProvider_.policy.runtimeCapabilities;
    JSONObject capabilities;
    for (const auto& [key, granted] : policyProvider_.runtimeCapabilities(available)) {
        capabilities.emplace(key, JSONValue(granted));
    }
    // Starting from the fallback keeps its other keys; the four written below replace whatever it
    // held under those names.
    JSONObject report = fallback.object() ? *fallback.object() : JSONObject{};
    report.insert_or_assign("rendererKind", JSONValue(section.rendererKind));
    report.insert_or_assign(section.availableActionsFieldName, textArray(available));
    report.insert_or_assign(section.unavailableActionsFieldName, textArray(unavailable));
    report.insert_or_assign(section.capabilitiesFieldName, JSONValue(std::move(capabilities)));
    return JSONValue(std::move(report));
}

}  // namespace plovtern
