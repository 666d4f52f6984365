#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "policy/DesktopPersistenceScope.hpp"

namespace plovtern {

// Small secrets kept on disk by service and account name (the session's refresh token, the device's
// bootstrap secret). Bytes travel as std::string, as everywhere else in the program.
class DesktopCredentialStoring {
public:
    virtual ~DesktopCredentialStoring() = default;

    // The stored bytes, or nullopt when there are none.
    virtual std::optional<std::string> read(std::string_view service, std::string_view account) const = 0;

    // What a read found, telling a credential that was never stored (or was removed) from one that was lost:
    // `damaged` when the stored credential could not be decoded; it is then out of the way and reads as none.
    struct Reading {
        std::optional<std::string> bytes;
        bool damaged = false;
    };
    // read(), and whether the stored credential turned out damaged. A store that cannot tell answers never.
    virtual Reading readReportingDamage(std::string_view service, std::string_view account) const {
        return Reading{read(service, account), false};
    }
    virtual void write(std::string_view bytes, std::string_view service, std::string_view account) const = 0;
    // Nothing stored is no failure.
    virtual void remove(std::string_view service, std::string_view account) const = 0;
};

// The credential service name of a storage scope: the session keys its credentials and its user
// defaults by it, so development and production sign-ins never meet.
std::string_view desktopCredentialService(DesktopPersistenceScope scope);

}  // namespace plovtern
