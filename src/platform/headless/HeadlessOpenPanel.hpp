#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/desktop/OpenPanel.hpp"

namespace plovtern {

// The open panel of the in-memory desktop: each call answers the next answer a test scripted, in order;
// with none left the user cancels.
class HeadlessOpenPanel final : public OpenPanel {
public:
    // Queues the answer of one later call; nothing is a cancel.
    void scriptAnswer(std::optional<std::filesystem::path> answer);
    // How many times the panel was opened.
    std::size_t openCount() const;

    async::Task<std::optional<std::filesystem::path>> chooseImageFile() override;

private:
    mutable std::mutex mutex_;
    std::deque<std::optional<std::filesystem::path>> answers_;
    std::size_t openCount_ = 0;
};

}  // namespace plovtern
