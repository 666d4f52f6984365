#include "platform/HardwareIdentity.hpp"

#include <array>
#include <exception>

#include "platform/FileSystem.hpp"
#include "platform/Text.hpp"

namespace plovtern {

HardwareIdentity::HardwareIdentity(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<std::string> HardwareIdentity::machineIdentifier() const {
    static const std::array<const char*, 2> candidates{"etc/machine-id", "var/lib/dbus/machine-id"};
    for (const char* candidate : candidates) {
        try {
            // Both files hold 33 bytes; anything far larger is not an id.
            const auto contents = readFileIfExists(root_ / candidate);
            if (!contents || contents->size() > 4096) continue;
            auto trimmed = trimmingWhitespaceAndNewlines(*contents);
            if (!trimmed.empty()) return trimmed;
        } catch (const std::exception&) {
            // An unreadable first file still leaves the second to try.
        }
    }
    return std::nullopt;
}

}  // namespace plovtern
