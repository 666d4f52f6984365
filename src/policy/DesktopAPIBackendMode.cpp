/*
 * Picks the back-end mode from one environment variable; an absent or unrecognised value gives the
 * production back end.
 */
#include "policy/DesktopAPIBackendMode.hpp"

#include "platform/Text.hpp"

namespace plovtern {

DesktopAPIBackendMode DesktopAPIBackendModes::fromEnvironment(const Environment& environment) {
    const auto value = environment.value("YARRIN_DESKTOP_API_MODE");
    if (!value) return DesktopAPIBackendMode::productionBackend;
    // Both accepted spellings are compared in lower case, so " Server-API-Local " still selects
    // the local mode.
    const std::string mode = lowercased(trimmingWhitespaceAndNewlines(*value));
    if (mode == "server-api-local" || mode == "local-server-api") return DesktopAPIBackendMode::serverApiLocal;
    return DesktopAPIBackendMode::productionBackend;
}

std::string_view toString(DesktopAPIBackendMode mode) {
    return mode == DesktopAPIBackendMode::serverApiLocal ? "serverApiLocal" : "productionBackend";
}

}  // namespace plovtern
