#pragma once

// The bridge host's handlers, one per protocol area, and the one table that names the methods each answers.
// A new bridge method is an entry in makeDesktopBridgeMethodTable (DesktopBridgeMethodTable.cpp) that calls a
// public member of its area's handler; a method without an entry takes the host's change path (the native
// preparation, a local change, else the API client).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bridge/DesktopBridgeHostServices.hpp"
#include "bridge/DesktopBridgeProtocol.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

class DesktopBridgeAccountMethods;
class DesktopBridgeCloudCalls;
class DesktopBridgeContext;
class DesktopBridgeGenerationTasks;
class DesktopBridgeInstalls;
class DesktopBridgeLocalMutations;
class DesktopBridgeLocalReads;
class DesktopBridgeNativeMethods;
class DesktopBridgeOutbox;
class DesktopBridgePreviews;
class DesktopBridgeUpdateMethods;
class DesktopBridgeUploads;

// Every handler of one host, sharing its context; each keeps the state of its area.
struct DesktopBridgeHandlers {
    static DesktopBridgeHandlers make(const std::shared_ptr<DesktopBridgeContext>& context);

    std::shared_ptr<DesktopBridgeLocalReads> localReads;
    std::shared_ptr<DesktopBridgeOutbox> outbox;
    std::shared_ptr<DesktopBridgeInstalls> installs;
    std::shared_ptr<DesktopBridgePreviews> previews;
    std::shared_ptr<DesktopBridgeLocalMutations> localMutations;
    std::shared_ptr<DesktopBridgeCloudCalls> cloudCalls;
    std::shared_ptr<DesktopBridgeGenerationTasks> generationTasks;
    std::shared_ptr<DesktopBridgeUploads> uploads;
    std::shared_ptr<DesktopBridgeNativeMethods> nativeMethods;
    std::shared_ptr<DesktopBridgeUpdateMethods> updateMethods;
    std::shared_ptr<DesktopBridgeAccountMethods> accountMethods;
};

// One entry of the table: the method's reply, or nothing when the change path answers the request instead.
using DesktopBridgeMethod = std::function<async::Task<std::optional<DesktopBridgeReply>>(DesktopBridgeRequest)>;
using DesktopBridgeMethodTable = std::map<std::string, DesktopBridgeMethod, std::less<>>;

DesktopBridgeMethodTable makeDesktopBridgeMethodTable(const DesktopBridgeHandlers& handlers,
                                                      const std::shared_ptr<DesktopBridgeContext>& context);

}  // namespace plovtern
