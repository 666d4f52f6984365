#pragma once

#include <string_view>

#include "platform/Environment.hpp"

namespace plovtern {

// Which cloud API back end the process talks to. It lives beside the policy
// because the persistence scope depends on it; the cloud client reads it too.
enum class DesktopAPIBackendMode { productionBackend, serverApiLocal };

struct DesktopAPIBackendModes {
    // serverApiLocal when YARRIN_DESKTOP_API_MODE, trimmed and lower-cased, is
    // "server-api-local" or "local-server-api"; productionBackend otherwise.
    static DesktopAPIBackendMode fromEnvironment(const Environment& environment);
};

std::string_view toString(DesktopAPIBackendMode mode);

}  // namespace plovtern
