// Quitting: what is saved, stopped and awaited before the application may end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/MacAppDelegate.hpp"
#include "bridge/GenerationReferenceImage.hpp"
#include "platform/Log.hpp"

namespace plovtern {

namespace {

// The one answer to a quit request: whichever comes first of the finished clean-up and the time limit gives
// it. Main executor only; it holds the executor by address, as the executor holds its pending work.
struct TerminationReply {
    async::Executor* main = nullptr;
    std::function<void()> proceed;
    std::optional<async::TimerId> deadline;
    bool replied = false;

    void reply() {
        if (replied) return;
        replied = true;
        if (deadline) main->cancelTimer(*deadline);
        deadline.reset();
        const auto run = std::move(proceed);
        if (run) run();
    }
};

// The active pets in the order of the quit request; the store's write blocks on its file, so it runs in the
// background while the quit waits for it. A failure changes nothing for the quit.
async::Task<void> saveActivePetIds(std::shared_ptr<DesktopLocalDeviceStateStoring> store,
                                   std::vector<std::string> petIds, async::Executor& background) {
    try {
        auto write = [store, petIds] { store->setActivePetIds(petIds); };
        co_await async::runBlocking(background, std::move(write));
    } catch (...) {
    }
}

async::Task<void> awaitTerminationCleanup(async::TaskHandle<void> activePetsWrite,
                                          std::vector<async::TaskHandle<void>> stops,
                                          async::TaskHandle<void> behaviorPersistence,
                                          std::shared_ptr<TerminationReply> reply) {
    if (activePetsWrite.valid()) {
        try {
            co_await activePetsWrite;
        } catch (...) {
        }
    }
    for (const auto& stop : stops) {
        try {
            co_await stop;
        } catch (...) {
            // A stop never fails; a cancelled one has nothing left to wait for.
        }
    }
    if (behaviorPersistence.valid()) {
        try {
            co_await behaviorPersistence;
        } catch (...) {
        }
    }
    co_await async::switchTo(*reply->main);
    reply->reply();
}

// The runtime memory flushes that a save without the main loop waits for.
struct MemoryFlushes {
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t left = 0;

    void finishOne() {
        std::lock_guard lock(mutex);
        --left;
        finished.notify_all();
    }
};

async::Task<void> flushMemory(std::shared_ptr<RuntimeMemoryStore> store, std::shared_ptr<MemoryFlushes> flushes) {
    try {
        co_await store->flush();
    } catch (...) {
    }
    flushes->finishOne();
}

}  // namespace

void MacAppDelegate::persistPetFrames(const std::vector<std::shared_ptr<PetRuntimeSlot>>& slots) {
    for (const auto& slot : slots) {
        auto& controller = slot->controller();
        const auto remembered = controller.lastPersistentWindowFrame();
        controller.persistFrame(remembered ? *remembered : controller.window().frame());
    }
}

void MacAppDelegate::saveWithoutTheDesktop() {
    if (terminationCleanupStarted) return;
    terminationCleanupStarted = true;
    const auto slots = petSlots.all();
    persistPetFrames(slots);
    // None yet (a start not that far): the list on disk stays the user's.
    if (services_.localDeviceStateStore && !petSlots.activeOrder().empty()) {
        try {
            services_.localDeviceStateStore->setActivePetIds(petSlots.activeOrder());
        } catch (...) {
        }
    }
    nativeBehaviorSettings_->writePendingNow();
    // The stores write on the background; nothing of this waits for the main loop.
    auto flushes = std::make_shared<MemoryFlushes>();
    for (const auto& slot : slots) {
        if (!slot->runtimeMemoryStore()) continue;
        {
            std::lock_guard lock(flushes->mutex);
            ++flushes->left;
        }
        async::spawn(*context.background, flushMemory(slot->runtimeMemoryStore(), flushes));
    }
    std::unique_lock lock(flushes->mutex);
    const auto limit = std::chrono::duration<double>(lostDesktopMemoryFlushSeconds);
    if (!flushes->finished.wait_for(lock, limit, [&] { return flushes->left == 0; })) {
        log("Plovtern runtime memory not saved within " +
            std::to_string(static_cast<int>(lostDesktopMemoryFlushSeconds)) + " seconds of losing the desktop");
    }
}

bool MacAppDelegate::applicationShouldTerminate(std::function<void()> proceed) {
    if (terminationCleanupStarted) return false;
    terminationCleanupStarted = true;
    petsShownTask_.cancel();
    controlPanelWaitTask_.cancel();
    pendingControlPanel_ = nullptr;

    const auto updateTask = releaseUpdates_->startupUpdateTask();
    const auto behaviorTask = nativeBehaviorLoop_->task();
    const auto persistenceTask = nativeBehaviorSettings_->persistenceDrain();
    const auto presentationWork = presentation_->state().pendingWork();
    const auto bootstrapTasks = directorHosting_->stop();
    const auto slots = petSlots.all();

    persistPetFrames(slots);

    async::TaskHandle<void> activePetsWrite;
    if (services_.localDeviceStateStore) {
        activePetsWrite = async::spawn(
            *context.window.mainExecutor,
            saveActivePetIds(services_.localDeviceStateStore, petSlots.activeOrder(), *context.background));
    }

    if (services_.controlPanelWindowController) {
        services_.controlPanelWindowController->cleanupControlPanel();
        services_.controlPanelWindowController->close();
    }
    // The copies and previews of picked reference pictures are of no use to a later run.
    GenerationReferenceImage::removeTemporaryRoot();

    std::vector<async::TaskHandle<void>> stops;
    for (const auto& slot : slots) {
        stops.push_back(slot->stopRuntime());
        slot->controller().window().orderOut();
    }

    releaseUpdates_->forgetStartupUpdateTask();
    presentation_->state().forgetPendingWork();
    petSlots.clear();
    // No pet is left to finish a drag or a drop.
    petInteraction_->directorInteractionSessions().closeAll();
    previewInjector = nullptr;
    (void)nativeBehaviorLoop_->take();
    const auto worker = std::exchange(services_.outboxSyncWorker, nullptr);
    const auto streamCoordinator = std::exchange(services_.generationTaskStreamCoordinator, nullptr);
    services_.authSessionStore = nullptr;
    services_.apiClient = nullptr;
    services_.desktopAPIClient = nullptr;
    services_.controlPanelWindowController = nullptr;
    desktopWorkflowsStarted = false;

    updateTask.cancel();
    behaviorTask.cancel();
    for (const auto& work : presentationWork) work.cancel();
    for (const auto& task : bootstrapTasks) task.cancel();
    if (worker) worker->stop();
    if (streamCoordinator) streamCoordinator->stop();

    auto reply = std::make_shared<TerminationReply>();
    reply->main = context.window.mainExecutor.get();
    reply->proceed = std::move(proceed);
    reply->deadline = context.window.mainExecutor->postAfter(terminationCleanupTimeoutSeconds, [reply] {
        if (reply->replied) return;
        reply->deadline.reset();
        log("Plovtern termination clean-up unfinished after " +
            std::to_string(static_cast<int>(terminationCleanupTimeoutSeconds)) + " seconds; quitting anyway");
        reply->reply();
    });
    async::spawn(*context.window.mainExecutor,
                 awaitTerminationCleanup(std::move(activePetsWrite), std::move(stops), persistenceTask, reply));
    return true;
}

}  // namespace plovtern
