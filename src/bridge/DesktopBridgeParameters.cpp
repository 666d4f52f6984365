// Placeholder bodies; the parameter records come next.
#include "bridge/DesktopBridgeParameters.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {
[[noreturn]] void notBuilt() { throw DesktopBridgeFailure("invalid_params", "Not built yet"); }
}  // namespace

InstallDesktopPetBridgeInput::InstallDesktopPetBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
InstalledActionVersionsBridgeInput::InstalledActionVersionsBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
PrepareActionVersionPreviewBridgeInput::PrepareActionVersionPreviewBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
PreviewPetActionBridgeInput::PreviewPetActionBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
ListDirectorManualTriggersBridgeInput::ListDirectorManualTriggersBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
TriggerDirectorManualActionBridgeInput::TriggerDirectorManualActionBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
TriggerPetCrossScreenTraverseBridgeInput::TriggerPetCrossScreenTraverseBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
NativeBehaviorSettingBridgeInput::NativeBehaviorSettingBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
SetLaunchAtLoginEnabledBridgeInput::SetLaunchAtLoginEnabledBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
UploadGenerationReferenceImageBridgeInput::UploadGenerationReferenceImageBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
BoolBridgeInput::BoolBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
SelectPetBridgeInput::SelectPetBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
SetDesktopPetActiveBridgeInput::SetDesktopPetActiveBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
ApplyActionVersionBridgeInput::ApplyActionVersionBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
SettingBridgeInput::SettingBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
DeleteActionVersionBridgeInput::DeleteActionVersionBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
OpenExternalUrlBridgeInput::OpenExternalUrlBridgeInput(const DesktopBridgeRequest&) { notBuilt(); }
PreviewPetDisplaySettingsBridgeInput::PreviewPetDisplaySettingsBridgeInput(const DesktopBridgeRequest&, const DesktopPolicyProvider&) { notBuilt(); }
std::optional<CloudRequestBridgeInput> CloudRequestBridgeInput::from(const DesktopBridgeRequest&) { return std::nullopt; }
std::optional<std::string> CloudRequestBridgeInput::pathPetId(const std::string&) const { return std::nullopt; }

}  // namespace plovtern
