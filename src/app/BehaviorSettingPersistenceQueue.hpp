#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/async/Async.hpp"

namespace plovtern {

struct PendingBehaviorSettingPersistence {
    bool value = false;
    std::string source;  // who changed the switch, for the control panel's "settings.changed"
};

// The writes of single behavior switches to the device state: one drain writes them one at a time, keys in
// ascending order, and a newer value of a key replaces the one still waiting. Main executor only.
class BehaviorSettingPersistenceQueue {
public:
    // Queues the value; true when no drain runs, so the caller starts one and hands it over with `drainStarted`.
    bool enqueue(const std::string& key, bool value, std::string source);
    void drainStarted(async::TaskHandle<void> drain);
    // The next write, taken off the queue; none once the queue is empty.
    std::optional<std::pair<std::string, PendingBehaviorSettingPersistence>> takeNext();
    // A newer value of the key came in while its write ran: that one announces itself.
    bool isPending(const std::string& key) const { return pending_.contains(key); }
    void drainFinished();

    bool empty() const { return pending_.empty(); }
    const async::TaskHandle<void>& drain() const { return drain_; }

private:
    std::map<std::string, PendingBehaviorSettingPersistence> pending_;
    async::TaskHandle<void> drain_;
};

}  // namespace plovtern
