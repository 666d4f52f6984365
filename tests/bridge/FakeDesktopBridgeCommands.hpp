/*
 * Plays the application behind the bridge: a test assigns closures to the public members, and each
 * overridden command forwards its arguments to the closure of the matching name. Two policies for
 * an empty closure stand side by side. Some commands check the closure and return quietly, while
 * the others go through required(), which throws before anything is called. The closure is looked
 * up at the moment of the call, so a test may set or replace one between commands.
 */
#pragma once

// The application's side of the bridge host, as each test scripts it: a command whose closure the test set calls
// it; one without a closure does nothing, and one that must answer fails the request, so a test notices a
// command it did not expect.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "bridge/DesktopBridgeHostCommands.hpp"

namespace plovtern::testing {

class FakeDesktopBridgeCommands final : public DesktopBridgeHostCommands {
public:
    std::function<void(const std::string& petId)> onPrewarmPetRuntime;
    std::function<void()> onRefreshDesktopState;
    std::function<void()> onRefreshBehaviorSettings;
    std::function<JSONValue()> onNativeBehaviorSettings;
    std::function<void(const std::string& key, const std::string& value)> onChangeNativeBehaviorSetting;
    std::function<void(const std::string& petId, std::optional<double> scale, std::optional<double> opacity)>
        onPreviewPetDisplaySettings;
    std::function<void()> onRevealLocalResourceDirectory;
    std::function<void(bool hidden)> onSetAllPetsHidden;
    std::function<void()> onResetActivePetPositions;
    std::function<void()> onReloadActivePets;
    std::function<bool(const ActionVersionInstallResult& result, double duration)> onPreviewInstalledAction;
    // This closure and the others that return a Task are called here, not awaited. If one is
    // written as a coroutine lambda with captures, its frame refers back to the closure stored in
    // this member, so the member must stay set until the task has finished.
    std::function<async::Task<JSONValue>(std::string petId)> onDirectorManualTriggers;
    std::function<async::Task<JSONValue>(std::string petId, std::string triggerId)> onTriggerDirectorManualAction;
    std::function<async::Task<JSONValue>(std::string petId, std::string targetScreen)> onTraversePetAcrossScreens;
    std::function<void(const ActionVersionInstallResult& result)> onPlayInstalledActionVersion;
    std::function<async::Task<DesktopReleaseStatus>()> onCheckForReleaseUpdate;
    std::function<async::Task<DesktopReleaseStatus>()> onDownloadReleaseUpdate;

    void prewarmPetRuntime(const std::string& petId) override {
        if (onPrewarmPetRuntime) onPrewarmPetRuntime(petId);
    }
    void refreshDesktopState() override {
        if (onRefreshDesktopState) onRefreshDesktopState();
    }
    void refreshBehaviorSettings() override {
        if (onRefreshBehaviorSettings) onRefreshBehaviorSettings();
    }
    JSONValue nativeBehaviorSettings() override { return required(onNativeBehaviorSettings)(); }
    // Returns nothing, yet an unset closure throws here, unlike in refreshBehaviorSettings(), so a
    // setting change the test did not script does not pass unseen.
    void changeNativeBehaviorSetting(const std::string& key, const std::string& value) override {
        required(onChangeNativeBehaviorSetting)(key, value);
    }
    void previewPetDisplaySettings(const std::string& petId, std::optional<double> scale,
                                   std::optional<double> opacity) override {
        required(onPreviewPetDisplaySettings)(petId, scale, opacity);
    }
    void revealLocalResourceDirectory() override { required(onRevealLocalResourceDirectory)(); }
    void setAllPetsHidden(bool hidden) override {
        if (onSetAllPetsHidden) onSetAllPetsHidden(hidden);
    }
    void resetActivePetPositions() override { required(onResetActivePetPositions)(); }
    void reloadActivePets() override { required(onReloadActivePets)(); }
    bool previewInstalledAction(const ActionVersionInstallResult& result, double duration) override {
        return required(onPreviewInstalledAction)(result, duration);
    }
    // Not a coroutine itself: required() throws straight out of this call when the closure is
    // empty, before there is a Task to await. The by-value string is moved on because nothing here
    // reads it afterwards.
    async::Task<JSONValue> directorManualTriggers(std::string petId) override {
        return required(onDirectorManualTriggers)(std::move(petId));
    }
    async::Task<JSONValue> triggerDirectorManualAction(std::string petId, std::string triggerId) override {
        return required(onTriggerDirectorManualAction)(std::move(petId), std::move(triggerId));
    }
    async::Task<JSONValue> traversePetAcrossScreens(std::string petId, std::string targetScreen) override {
        return required(onTraversePetAcrossScreens)(std::move(petId), std::move(targetScreen));
    }
    void playInstalledActionVersion(const ActionVersionInstallResult& result) override {
        if (onPlayInstalledActionVersion) onPlayInstalledActionVersion(result);
    }
    async::Task<DesktopReleaseStatus> checkForReleaseUpdate() override { return required(onCheckForReleaseUpdate)(); }
    async::Task<DesktopReleaseStatus> downloadReleaseUpdate() override { return required(onDownloadReleaseUpdate)(); }

private:
    // Returns the closure it was given, by reference, so nothing is copied and the call that
    // follows runs the member itself. Without the check an empty std::function would throw
    // std::bad_function_call, which says nothing about the test's script.
    template <class Closure>
    static const Closure& required(const Closure& closure) {
        if (!closure) throw std::logic_error("the test did not script this command");
        return closure;
    }
};

}  // namespace plovtern::testing
