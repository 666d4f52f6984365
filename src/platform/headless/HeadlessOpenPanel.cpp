/*
 * Serves open requests from a first-in, first-out queue; counting an opening and taking its answer
 * happen under one lock.
 */
#include "platform/headless/HeadlessOpenPanel.hpp"

#include <utility>

namespace plovtern {

void HeadlessOpenPanel::scriptAnswer(std::optional<std::filesystem::path> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

std::size_t HeadlessOpenPanel::openCount() const {
    std::lock_guard lock(mutex_);
    return openCount_;
}

async::Task<std::optional<std::filesystem::path>> HeadlessOpenPanel::chooseImageFile() {
    std::optional<std::filesystem::path> answer;
    {
        std::lock_guard lock(mutex_);
        ++openCount_;
        if (!answers_.empty()) {
            answer = std::move(answers_.front());
            answers_.pop_front();
        }
    }
    // The lock is already released here, so the awaiting code can queue further answers.
    co_return answer;
}

}  // namespace plovtern
