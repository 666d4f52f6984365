#pragma once

// The release update services of the running application: they check, download and reconcile against the
// cloud API client. The local client has no release service, so with it the makers answer none.

#include <memory>
#include <optional>

#include "app/ReleaseUpdateServices.hpp"
#include "platform/Bundle.hpp"
#include "platform/async/Executor.hpp"

namespace plovtern {

// `background`: where the services do their work (network, files, hashing). `mainBundle`: the running
// application, whose version and build are checked against the cloud's releases; none: a bare build.
ReleaseUpdateServices cloudReleaseUpdateServices(std::shared_ptr<async::Executor> background,
                                                 std::optional<Bundle> mainBundle);

}  // namespace plovtern
