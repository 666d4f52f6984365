#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Log.hpp"

namespace plovtern::testing {

// Collects everything log() writes while it lives, then puts the previous sink back.
class CapturedLog final : public LogSink {
public:
    CapturedLog();
    ~CapturedLog() override = default;

    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    void write(std::string_view line) override;

    std::vector<std::string> lines() const;
    // True when any line contains the text.
    bool contains(std::string_view text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    // Last, so it is installed after and removed before the state above.
    ScopedLogSink scope_;
};

}  // namespace plovtern::testing
