/*
 * Forwards calls from tests to private members of DesktopBridgeHost and hands back what they
 * return. Steps that work on a host take it as their first parameter, while static ones take just
 * their own arguments. Nothing is kept between calls and no checks are added, so a step run from
 * here starts from whatever state the test has put the host in. Whatever the dispatcher would do
 * before or after the step is left to the test.
 */
#pragma once

// The bridge host's private steps and state, for the tests that drive one step on its own or look at what the
// page cannot see. A test that can say what it checks as a request and its reply goes through the dispatcher
// instead.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/DesktopBridgeHost.hpp"

namespace plovtern {

// Reaching private members requires the host to befriend this exact type, so its name and
// namespace cannot change on their own. Most wrappers are templates: a step that is renamed breaks
// the build at once, but a changed parameter list shows up just where a test calls the wrapper.
struct DesktopBridgeHostTestAccess {
    using Host = DesktopBridgeHost;

    // ---- State and constants ----
    static constexpr std::string_view loginPromptDismissedKey = Host::loginPromptDismissedKey;
    // Exposes the number of entries and not the container, so tests do not depend on its element
    // type and cannot alter it.
    static std::size_t unfinishedLocalCleanUpCount(const Host& h) { return h.unfinishedLocalCleanUps_.size(); }
    static bool isBridgeDiagnosticsEnabled(const Host& h) { return h.diagnosticsEnabled_; }

    // ---- Steps; each passes its arguments on as given ----
    static decltype(auto) invokeCloudRequest(Host& h, auto&&... arguments) {
        return h.invokeCloudRequest(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) loadInstallManifestPreferRemote(Host& h, auto&&... arguments) {
        return h.loadInstallManifestPreferRemote(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) installSelectedPetPreviewAction(Host& h, auto&&... arguments) {
        return h.installSelectedPetPreviewAction(std::forward<decltype(arguments)>(arguments)...);
    }
    // The parameter has a named type, so a test may pass a braced initialiser, which `auto&&`
    // cannot deduce. A caller's own variable is copied into it and stays unchanged; the host then
    // receives the copy by move.
    static decltype(auto) installAndPlayActionVersion(Host& h, ActionVersionBridgeBinding binding) {
        return h.installAndPlayActionVersion(std::move(binding));
    }
    static decltype(auto) installedDirectorAction(Host& h, auto&&... arguments) {
        return h.installedDirectorAction(std::forward<decltype(arguments)>(arguments)...);
    }
    // No host parameter: the step is a static member and works from its arguments alone, so a test
    // can call it without building a host. The other wrappers without a host follow the same
    // pattern.
    static decltype(auto) installedActionVersionRef(auto&&... arguments) {
        return Host::installedActionVersionRef(std::forward<decltype(arguments)>(arguments)...);
    }
    // Asks the question and does nothing else. The enqueue wrappers below do not call it first, so
    // a test that wants the decision respected has to ask for it itself.
    static decltype(auto) shouldEnqueueCloudOutbox(Host& h, auto&&... arguments) {
        return h.shouldEnqueueCloudOutbox(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) enqueuePetPinnedOutbox(Host& h, auto&&... arguments) {
        return h.enqueuePetPinnedOutbox(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) enqueuePetConfigOutbox(Host& h, auto&&... arguments) {
        return h.enqueuePetConfigOutbox(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) enqueueActionRuntimePreferenceOutbox(Host& h, auto&&... arguments) {
        return h.enqueueActionRuntimePreferenceOutbox(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) enqueueApplyActionVersionOutbox(Host& h, auto&&... arguments) {
        return h.enqueueApplyActionVersionOutbox(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) petScopeKey(auto&&... arguments) {
        return Host::petScopeKey(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) petActionScopeKey(auto&&... arguments) {
        return Host::petActionScopeKey(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) persistLocalActionBinding(Host& h, auto&&... arguments) {
        return h.persistLocalActionBinding(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) isPetConfigMutation(auto&&... arguments) {
        return Host::isPetConfigMutation(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) isPetDeleteMutation(auto&&... arguments) {
        return Host::isPetDeleteMutation(std::forward<decltype(arguments)>(arguments)...);
    }
    // Goes through the host class's own function of this name, not through the one on
    // DesktopBridgeGenerationTasks that the generation task tests use.
    static decltype(auto) generationTaskChangedEvent(auto&&... arguments) {
        return Host::generationTaskChangedEvent(std::forward<decltype(arguments)>(arguments)...);
    }
    // Easily confused with handleLocalCloudMutation below: these are two separate host steps with
    // their own parameters.
    static decltype(auto) handleLocalMutation(Host& h, auto&&... arguments) {
        return h.handleLocalMutation(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) handleLocalCloudMutation(Host& h, auto&&... arguments) {
        return h.handleLocalCloudMutation(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) currentPet(auto&&... arguments) {
        return Host::currentPet(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) applyLocalDeviceState(Host& h, auto&&... arguments) {
        return h.applyLocalDeviceState(std::forward<decltype(arguments)>(arguments)...);
    }
    // Spelled-out types let tests pass braced id lists or `std::nullopt` directly. An absent list
    // and an empty one stay distinct on the way to the host.
    static decltype(auto) validActivePetIds(const std::optional<std::vector<std::string>>& ids,
                                            const std::vector<std::string>& petIds) {
        return Host::validActivePetIds(ids, petIds);
    }
    // Static, unlike applyLocalActionOverrides further down, which needs a host to work on.
    static decltype(auto) applyLocalPetSummaryOverrides(auto&&... arguments) {
        return Host::applyLocalPetSummaryOverrides(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) localPetConfig(Host& h, auto&&... arguments) {
        return h.localPetConfig(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) mergedDirectorActionSummaries(Host& h, auto&&... arguments) {
        return h.mergedDirectorActionSummaries(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) directorActionDisplayName(auto&&... arguments) {
        return Host::directorActionDisplayName(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) applyLocalActionOverrides(Host& h, auto&&... arguments) {
        return h.applyLocalActionOverrides(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) inferredVersionNo(auto&&... arguments) {
        return Host::inferredVersionNo(std::forward<decltype(arguments)>(arguments)...);
    }
    // Takes the host as const, which compiles because the step is a const member, so it can also
    // be asked of a host that the test must not change.
    static decltype(auto) localDownloadStatus(const Host& h, auto&&... arguments) {
        return h.localDownloadStatus(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) downloadEntry(auto&&... arguments) {
        return Host::downloadEntry(std::forward<decltype(arguments)>(arguments)...);
    }
    static decltype(auto) downloadState(auto&&... arguments) {
        return Host::downloadState(std::forward<decltype(arguments)>(arguments)...);
    }
};

namespace testing {
using HostAccess = DesktopBridgeHostTestAccess;
}  // namespace testing

}  // namespace plovtern
