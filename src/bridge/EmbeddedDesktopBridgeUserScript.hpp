#pragma once

#include <string_view>

namespace plovtern {
// The bytes of DesktopBridgeUserScript.js, built into the program.
extern const std::string_view embeddedDesktopBridgeUserScript;
}  // namespace plovtern
