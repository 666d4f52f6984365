#pragma once

// The system's service that starts the running application bundle itself when the user logs in.

#include <memory>

namespace plovtern {

// What the service knows of the running application. `unrecognized` stands for any answer this code does not
// know (a status a later system adds).
enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound, unrecognized };

class LoginItems {
public:
    virtual ~LoginItems() = default;
    virtual LoginItemStatus status() const = 0;
    // Both throw when the service refuses.
    virtual void registerApplication() = 0;
    virtual void unregisterApplication() = 0;

    // This desktop's service. No Linux desktop has one that registers an application bundle, so it knows no
    // application: its status is `notFound` and it refuses to register or unregister.
    static std::shared_ptr<LoginItems> system();
};

}  // namespace plovtern
