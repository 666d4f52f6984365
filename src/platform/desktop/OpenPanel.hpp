#pragma once

#include <filesystem>
#include <optional>

#include "platform/async/Task.hpp"

namespace plovtern {

// The system's open panel, for the user to pick a file of their own.
class OpenPanel {
public:
    virtual ~OpenPanel() = default;
    // Lets the user pick one existing file among the images (files only, one at a time); the panel is modal
    // on the key window when there is one. The path picked, or nothing when the user cancelled. Called on the
    // main thread; the main thread keeps running while the panel is up.
    virtual async::Task<std::optional<std::filesystem::path>> chooseImageFile() = 0;
};

}  // namespace plovtern
