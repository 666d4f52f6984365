/*
 * Keeps waiting writes by key, while the drain handle marks whether someone is already emptying
 * them.
 */
#include "app/BehaviorSettingPersistenceQueue.hpp"

namespace plovtern {

bool BehaviorSettingPersistenceQueue::enqueue(const std::string& key, bool value, std::string source) {
    pending_[key] = PendingBehaviorSettingPersistence{value, std::move(source)};
    // Stays true until drainStarted stores a valid handle, and false until drainFinished clears
    // it, even when the queue is already empty.
    return !drain_.valid();
}

void BehaviorSettingPersistenceQueue::drainStarted(async::TaskHandle<void> drain) { drain_ = std::move(drain); }

std::optional<std::pair<std::string, PendingBehaviorSettingPersistence>> BehaviorSettingPersistenceQueue::takeNext() {
    if (pending_.empty()) return std::nullopt;
    // Extracting the node lets the key be moved out.
    auto node = pending_.extract(pending_.begin());
    return std::pair{std::move(node.key()), std::move(node.mapped())};
}

void BehaviorSettingPersistenceQueue::drainFinished() { drain_ = {}; }

}  // namespace plovtern
