#pragma once

// Director packs for the launched application's pets: written to disk, loaded as the application loads them
// and installed on a pet's slot, with a runner whose rule runtime plays through the pet's window.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppTesting.hpp"
#include "director/DirectorPackFixture.hpp"
#include "director/DirectorPackInstalledRuntime.hpp"
#include "director/DirectorPackLocalRuntimeRunner.hpp"

namespace plovtern::testing {

// One action of a pack: the pet's own installed action (its frames) under the pack's name. Without a pet
// action it has no frames on disk, so the window never starts it.
struct AppDirectorPackAction {
    std::string actionId;
    std::optional<std::string> petActionId;
    std::string loopType = "oneshot";
};

// A pack for a launched pet. The interaction overrides and the rules are written as the pack's documents.
struct AppDirectorPack {
    std::vector<AppDirectorPackAction> actions;
    std::optional<nlohmann::json> drag, drop;
    std::optional<nlohmann::json> rules;  // none: the pack has no rule graph
    std::string runtimeMode = "directorExclusive";
    std::optional<std::string> fallbackActionId;
    std::string versionId = "dpv_1";

    DirectorPackInstallResult write(const std::filesystem::path& directory, const PetRuntimeSlot& slot) const {
        directorpack::Pack pack;
        auto& manifest = pack.manifest;
        manifest["runtimeMode"] = runtimeMode;
        manifest["actions"] = nlohmann::json::array();
        for (const auto& action : actions) manifest["actions"].push_back(directorpack::action(action.actionId, '1', 100));
        for (const char* member : {"screenEffects", "screenEffectsObject", "screenEffectAssets", "motionTimelines",
                                   "motionTimelinesObject", "fallbackActionId", "interactionOverrides"}) {
            manifest.erase(member);
        }
        if (fallbackActionId) manifest["fallbackActionId"] = *fallbackActionId;
        if (drag || drop) {
            manifest["interactionOverrides"] = nlohmann::json::object();
            if (drag) manifest["interactionOverrides"]["drag"] = *drag;
            if (drop) manifest["interactionOverrides"]["drop"] = *drop;
        }
        if (rules) {
            pack.rules = *rules;
        } else {
            manifest.erase("rules");
            manifest.erase("rulesObject");
        }
        auto result = pack.write(directory);
        result.petId = slot.petId();
        result.binding.versionId = versionId;
        result.installedActions.clear();
        for (const auto& action : actions) {
            ActionVersionInstallResult installed;
            installed.petId = slot.petId();
            installed.actionId = action.actionId;
            installed.actionVersionId = action.actionId + "_v1";
            installed.playbackLoopType = action.loopType;
            if (action.petActionId) {
                const auto& own = slot.installedRuntimeIndex()->actions.at(*action.petActionId);
                installed.actionVersionDirectory = own.actionVersionDirectory;
            } else {
                installed.actionVersionDirectory = directory / "missing" / action.actionId;
            }
            installed.manifestURL = installed.actionVersionDirectory / "manifest.json";
            result.installedActions.push_back(std::move(installed));
        }
        return result;
    }

    std::shared_ptr<const DirectorPackInstalledRuntime> load(const std::filesystem::path& directory,
                                                             const PetRuntimeSlot& slot) const {
        return std::make_shared<const DirectorPackInstalledRuntime>(
            DirectorPackInstalledRuntime::load(write(directory, slot)));
    }
};

// An interaction override as a pack writes it.
inline nlohmann::json packOverride(const std::string& actionId, std::optional<std::string> fallback = std::nullopt) {
    nlohmann::json override{{"actionId", actionId}};
    if (fallback) override["fallbackActionId"] = *fallback;
    return override;
}

// The director's clock on the harness's virtual time.
inline std::shared_ptr<const DirectorPackRuntimeClock> virtualDirectorClock(std::shared_ptr<async::Executor> main) {
    const auto base = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    return std::make_shared<DirectorPackRuntimeClosureClock>([main, base] {
        return base + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(main->now()));
    });
}

inline async::Task<std::int64_t> noIdleTime() { co_return 0; }
inline async::Task<void> prepareOnWindow(std::weak_ptr<PetWindowController> weakController,
                                         std::function<void()> onPrepare,
                                         std::vector<ActionVersionInstallResult> actions) {
    if (onPrepare) onPrepare();
    if (const auto controller = weakController.lock()) co_await controller->prepareDirectorActions(std::move(actions));
}
inline async::Task<void> noDirectorWork() { co_return; }

// What a rule runtime on a pet asked its window to play.
struct DirectorPlayRecord {
    std::vector<DirectorPackPlayActionRequest> requests;
};

// A runner on the slot whose loop never ticks by itself (triggers reach its rules only through the slot),
// with a rule runtime that plays through the pet's window and records each request. `onPrepare` may throw,
// as a window that cannot load the frames would.
inline std::shared_ptr<DirectorPlayRecord> startDirectorRunner(
    AppHarness& h, PetRuntimeSlot& slot, DirectorPackRuleRuntimeOptions options = {},
    std::function<void()> onPrepare = {}) {
    auto record = std::make_shared<DirectorPlayRecord>();
    const std::weak_ptr<PetWindowController> weakController = slot.controllerHandle();
    auto host = std::make_shared<DirectorPackMainActorActionPlaybackHost>(
        h.slots.window.main,
        [weakController, onPrepare](std::vector<ActionVersionInstallResult> actions) {
            return prepareOnWindow(weakController, onPrepare, std::move(actions));
        },
        [weakController](const std::vector<ActionVersionInstallResult>& actions) {
            if (const auto controller = weakController.lock()) controller->releaseDirectorActions(actions);
        },
        [weakController, record](const ActionVersionInstallResult& action, const DirectorPackPlayActionRequest& request) {
            record->requests.push_back(request);
            const auto controller = weakController.lock();
            return controller && controller->playInstalledActionVersion(action, true, false, request.mirrorMode);
        });
    const auto clock = virtualDirectorClock(h.slots.window.main);
    auto runtime = slot.directorInstalledRuntime()->makeRuleRuntime(host, nullptr, slot.directorRuntimeState(), clock,
                                                                    options, [] { return 0.0; });
    EXPECT_TRUE(runtime) << "the pack has rules";
    if (!runtime) return record;
    DirectorPackLocalRuntimeRunnerOptions runnerOptions;
    runnerOptions.runBootstrapEvent = false;
    runnerOptions.runAmbientTriggers = false;
    auto runner = std::make_shared<DirectorPackLocalRuntimeRunner>(
        std::move(*runtime), runnerOptions, [] { return noIdleTime(); },
        [](DirectorPackRuleExecutionResult) { return noDirectorWork(); },
        [](std::exception_ptr) { return noDirectorWork(); }, clock, h.slots.background);
    slot.startDirectorRuntimeRunner(std::move(runner));
    h.settle();
    return record;
}

}  // namespace plovtern::testing
