/*
 * Keeps each log line it is handed in a list whose mutex both writing and reading take.
 */
#include "support/CapturedLog.hpp"

#include <algorithm>

namespace plovtern::testing {

CapturedLog::CapturedLog() : scope_(*this) {}

void CapturedLog::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
}

// Returns a copy, so the caller reads it without the lock.
std::vector<std::string> CapturedLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool CapturedLog::contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [text](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace plovtern::testing
