#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace plovtern {

struct RunningApplication {
    std::int32_t processId = 0;
    std::string bundleIdentifier;
    std::string localizedName;
    bool operator==(const RunningApplication&) const = default;
};

// applicationActivated: another process became the frontmost application (a switch between windows of one
// process is none). activeSpaceChanged: the user moved to another workspace (virtual desktop), or what is in
// front may have gone into or out of full screen (another window became active, the active one changed state).
enum class WorkspaceEvent { screensChanged, didWake, applicationActivated, activeSpaceChanged };

class Workspace {
public:
    using ObserverId = std::uint64_t;
    virtual ~Workspace() = default;
    virtual ObserverId addObserver(WorkspaceEvent event, std::function<void()> callback) = 0;
    virtual void removeObserver(ObserverId id) = 0;
    virtual std::optional<RunningApplication> frontmostApplication() const = 0;
    virtual std::int32_t currentProcessId() const = 0;
    // Hands a URL (a web page, a file:// folder) to the desktop's default handler; false when none took it.
    virtual bool openURL(const std::string& url) = 0;
};

}  // namespace plovtern
