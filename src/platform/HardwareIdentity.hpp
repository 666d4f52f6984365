#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace plovtern {

// What identifies this machine: the systemd machine id, or D-Bus's copy of it on systems
// without systemd. It is the same text on every call on one machine and differs between machines.
class HardwareIdentity {
public:
    // root is the file-system root the id files are looked up under ("/" on a live system).
    explicit HardwareIdentity(std::filesystem::path root = "/");

    // The first of /etc/machine-id and /var/lib/dbus/machine-id that holds text, trimmed of white
    // space and line breaks; nullopt when neither does (missing, unreadable or blank).
    std::optional<std::string> machineIdentifier() const;

private:
    std::filesystem::path root_;
};

}  // namespace plovtern
