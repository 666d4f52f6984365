#pragma once

// The launch-at-login switch of the settings page. Two mechanisms meet here: the system's login item service,
// which registers the running application bundle itself, and for bundles the service does not know, a per-user
// launch agent that opens the bundle at login. The agent is written both as the launch agent property list and
// as the XDG autostart entry that Linux desktops read; both are written and removed together.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/Bundle.hpp"
#include "updates/LaunchAtLoginControlling.hpp"

namespace plovtern {

class LoginItems;
class StandardDirectories;

class LaunchAtLoginController final : public LaunchAtLoginControlling {
public:
    // `mainBundle`: the bundle the application runs from, none when it runs outside one. The launch agent goes
    // under the home folder's Library/LaunchAgents, the autostart entry under the config folder's autostart.
    LaunchAtLoginController(std::shared_ptr<LoginItems> loginItems, std::optional<Bundle> mainBundle,
                            const StandardDirectories& directories);

    // A working launch agent wins over the service; a service that does not know the application leaves the
    // answer to the agent. Never fails: unreadable agent files count as not matching.
    LaunchAtLoginStatus status() const override;
    // Switches, then answers the status read afterwards. Throws the failure of the service, of the folders or
    // of the files unchanged; with neither the service nor a bundle to start, the file-not-found error.
    LaunchAtLoginStatus setEnabled(bool enabled) override;

private:
    std::shared_ptr<LoginItems> loginItems_;
    std::optional<Bundle> mainBundle_;
    std::filesystem::path home_;
    std::filesystem::path autostartDirectory_;
};

}  // namespace plovtern
