#pragma once

#include <cstdint>
#include <optional>

namespace plovtern {

// What the desktop's accessibility service tells about other applications' windows.
class Accessibility {
public:
    virtual ~Accessibility() = default;
    // Whether this process may read other applications' windows. With `prompt` the user is asked to allow it
    // when it may not (the answer stays the current one). Thread-safe.
    virtual bool isProcessTrusted(bool prompt) = 0;
    // True when a window of that application is in full screen; nullopt when none is known to be, or when
    // this process is not trusted. Never false. Thread-safe; may block: call it off the main executor.
    virtual std::optional<bool> applicationReportsFullScreen(std::int32_t processId) const = 0;
};

}  // namespace plovtern
