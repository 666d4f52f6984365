// Quitting: what is saved, stopped and awaited before the application may end.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

bool MacAppDelegate::applicationShouldTerminate(std::function<void()> proceed) {
    if (terminationCleanupStarted) return false;
    terminationCleanupStarted = true;
    petsShownTask_.cancel();
    std::vector<async::TaskHandle<void>> stops;
    for (const auto& petId : activePetOrder) {
        const auto found = petRuntimeSlots.find(petId);
        if (found == petRuntimeSlots.end()) continue;
        found->second->controller().persistCurrentFrameIfAllowed(WindowFramePersistenceSource::persistentIfAllowed);
    }
    for (auto& [petId, slot] : petRuntimeSlots) {
        stops.push_back(slot->stopRuntime());
        slot->controller().window().orderOut();
    }
    for (auto& [petId, task] : directorPackBootstrapTasks) task.cancel();
    nativeBehaviorTask.cancel();
    auto waitForStops = [](std::vector<async::TaskHandle<void>> pending,
                           std::function<void()> done) -> async::Task<void> {
        for (auto& stop : pending) {
            try {
                co_await stop;
            } catch (const std::exception&) {
                // A stop never fails; a cancelled one has nothing left to wait for.
            }
        }
        if (done) done();
    };
    async::spawn(*context.window.mainExecutor, waitForStops(std::move(stops), std::move(proceed)));
    return true;
}

}  // namespace plovtern
