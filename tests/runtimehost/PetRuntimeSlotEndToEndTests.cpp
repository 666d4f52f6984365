/*
 * Runs one built-in pet from its bundle to its memory file, with the real decision library,
 * coordinator, installer and slot behind a headless window. Ambient ticks ask the library for a
 * decision, the coordinator hands the chosen action to the callbacks, and these play it on the
 * slot's controller unless the director suppresses that. Time, dates and random samples are
 * derived from the harness clock and a fixed seed. The slot and the coordinator share one memory
 * store, so stopping the slot must bring what the ticks wrote to disk.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "localcache/BundledOfficialPetProvider.hpp"
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "localcache_install/ActionVersionInstallCoordinator.hpp"
#include "localcache_install/InstallFixtures.hpp"
#include "runtimehost/DesktopLocalEffectiveRuntimeStateProvider.hpp"
#include "runtimehost/LocalRuntimeCapabilityReportProvider.hpp"
#include "runtimehost/LocalRuntimeHostAPIClient.hpp"
#include "runtimehost/RuntimeActionCoordinator.hpp"
#include "runtimehost/RuntimeCoreBinding.hpp"
#include "runtimehost/SlotTesting.hpp"
#include "support/BuiltOfficialPets.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The application's play callback: the pet's window plays it unless the director owns playback.
async::Task<bool> playDecided(std::weak_ptr<PetRuntimeSlot> weakSlot, std::shared_ptr<std::vector<std::string>> played,
                              ActionVersionInstallResult result) {
    // The slot is looked up weakly and held while this step runs. If it is gone, or the director
    // owns playback, the answer is false and nothing is recorded.
    const auto owner = weakSlot.lock();
    if (!owner || owner->suppressesPublicRuntimePlayback()) co_return false;
    const bool started = owner->controller().playInstalledActionVersion(result, false, true);
    // Only actions the window accepted are listed. A decision that lost to the current playback
    // therefore does not count as played in the final check.
    if (started) played->push_back(result.actionId);
    co_return started;
}

async::Task<void> nothing() { co_return; }

// The application's host signals: a balanced pet and a user away from the keyboard since the start.
async::Task<JSONObject> hostSignals(std::shared_ptr<async::Executor> clock) {
    // The idle time grows with the clock: 30 seconds at the start and 210 after the 180 seconds
    // the test runs, as if nobody touched the machine meanwhile.
    co_return JSONObject{{"behavior.activityLevel", JSONValue("balanced")},
                         {"user.idleDuration", JSONValue(30 + clock->now())}};
}

async::Task<void> recordError(std::shared_ptr<std::vector<std::string>> errors, std::exception_ptr error) {
    try {
        // An exception_ptr cannot be read directly. Throwing it again is the way to get at its
        // message.
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        errors->push_back(failure.what());
    }
    co_return;
}

// A built-in pet, seeded from the bundle this build laid out, in a headless window with its runtime slot: the
// real behavior core library decides on ambient ticks, the real coordinator installs and hands over what it
// decided, and the slot's memory store keeps the pet's memory file.
TEST(PetRuntimeSlotEndToEnd, ABuiltInPetPlaysDecidedActionsOnAmbientTicksAndKeepsItsMemoryFile) {
    // Declared before the harness and so destroyed after it, which means the log is captured for
    // the harness's whole life.
    CapturedLog log;
    SlotHarness h;
    const auto policy = DesktopPolicyProvider::fallback();
    const auto root =
        *ActionVersionCachePaths::cacheRoot(h.applicationSupport.path(), policy, DesktopPersistenceScope::production);
    const LocalActionVersionCache cache{ActionVersionCachePaths{root, policy}, &LocalJSONFileCache::shared(), policy};
    const auto bundled = std::make_shared<BundledOfficialPetProvider>(
        builtBundleResourcesDirectory(),
        cache, policy, DesktopPersistenceScope::production);
    const auto petIds = bundled->visiblePetIds();
    // Has to stop the test here, as front() on an empty list is undefined.
    ASSERT_FALSE(petIds.empty());
    // Takes whichever pet the bundle lists first, so the test is not tied to a particular name.
    const std::string petId = petIds.front();

    const auto api = std::make_shared<LocalRuntimeHostAPIClient>(bundled, cache);
    // Built-in pets are seeded installed: nothing is ever downloaded.
    const auto installer = std::make_shared<ActionVersionInstallCoordinator>(
        ActionVersionInstaller(std::make_shared<FakeArtifactProvider>(), cache, std::make_shared<ZipArchiveExtractor>(),
                               h.background),
        h.background);
    const auto slot = h.makeSlot(petId);

    // What the application does for a newly active pet: settings, the public runtime, the prewarm.
    slot->applyBehaviorSettings(PetNativeBehaviorSettings{});
    // A fixed start value makes the samples, and with them the decisions that use them, the same
    // from run to run. The lambda below holds this variable by reference, so it must live until
    // the slot is stopped and settled.
    std::uint64_t samples = 12345;
    RuntimeActionCoordinator::Services services;
    services.petId = petId;
    services.stateProvider = std::make_shared<DesktopLocalEffectiveRuntimeStateProvider>(
        api, std::make_shared<InMemoryDesktopLocalDeviceStateStore>(
                 DesktopLocalDeviceStateSnapshot{petId, std::vector<std::string>{petId}, {}, {}, {}, {}, {}, {}, {}}));
    services.decisionProvider = std::make_shared<RuntimeCoreDecisionProvider>(
        RuntimeCoreDynamicLibrary::load(buildTreeDirectory() /
                                        "PlovternMac.app/Contents/Frameworks/libplovtern_runtime_core.so"),
        h.background);
    services.reportProvider = api;
    services.installer = installer;
    services.installManifestCache = installer;
    services.capabilityReportProvider = std::make_shared<LocalRuntimeCapabilityReportProvider>(
        std::make_shared<LocalActionVersionCache>(cache), InstalledPetRuntimeIndexBuilder{cache.paths, policy}, policy);
    // The slot's own store, not a second one over the same file. What the coordinator writes
    // during ticks is what the slot flushes when it stops.
    services.memoryStore = slot->runtimeMemoryStore();
    services.policyProvider = policy;
    // A fixed date plus the harness time, so the runtime's date advances with the ticks: at 180
    // seconds it reads 1800000180.
    services.dateProvider = [main = h.window.main] { return 1.8e9 + main->now(); };
    services.runtimeSignalProvider = [main = h.window.main] { return hostSignals(main); };
    // A linear congruential step that wraps at 64 bits. The shift keeps the upper 53 bits, as many
    // as a double holds exactly, and the division by 2 to the 53rd brings them into the range from
    // 0 up to but not including 1.
    services.randomSampleProvider = [&samples] {
        samples = samples * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(samples >> 11) / 9007199254740992.0;
    };
    const auto coordinator = std::make_shared<RuntimeActionCoordinator>(std::move(services));

    const auto played = std::make_shared<std::vector<std::string>>();
    const auto errors = std::make_shared<std::vector<std::string>>();
    // The callbacks get a weak pointer, so they do not keep the slot alive by themselves.
    const std::weak_ptr<PetRuntimeSlot> weakSlot = slot;
    RuntimeHostCallbacks callbacks;
    // Forwards to a plain coroutine function and is not one itself. The arguments are then copied
    // into the coroutine's frame and stay valid after the lambda is gone.
    callbacks.onActionVersionInstalled = [weakSlot, played](ActionVersionInstallResult result) {
        return playDecided(weakSlot, played, std::move(result));
    };
    callbacks.onRuntimeChanged = [] { return nothing(); };
    callbacks.onError = [errors](std::exception_ptr error) { return recordError(errors, std::move(error)); };
    // Five seconds between ticks and no delay, which leaves room for about 36 ticks in the three
    // minutes below.
    slot->startRuntimeScheduler(coordinator, nanoseconds(5), 0, callbacks);
    // The index is delivered later through this callback. Passing true lets the slot play the
    // index's initial action as soon as it arrives.
    slot->startRuntimePrewarm(api, installer, [weakSlot](InstalledPetRuntimeIndex index) {
        if (const auto owner = weakSlot.lock()) owner->loadInstalledRuntimeIndex(std::move(index), true);
    });

    // The index arrives after the start: the ticks begin with it.
    h.advanceBy(180);
    EXPECT_TRUE(slot->installedRuntimeIndex());
    EXPECT_FALSE(played->empty()) << "no decided action was played in three minutes of ticks";
    // The message is built only when the check fails, that is when the list has an element, so
    // front() is not reached on an empty one.
    EXPECT_TRUE(errors->empty()) << errors->front();
    EXPECT_NE(slot->controller().framePlayer().visibleActionId(), std::nullopt);

    // The returned task covers the flush. The file is read only after it is known to be done, else
    // it could still hold older values.
    const auto stop = slot->stopRuntime();
    h.settle();
    ASSERT_TRUE(stop.isDone());
    const auto memoryFile = *PetRuntimeSlot::runtimeMemoryFileURL(petId, h.window.policy, h.applicationSupport.path(),
                                                                  DesktopPersistenceScope::production);
    ASSERT_TRUE(fs::exists(memoryFile));
    std::ifstream in(memoryFile);
    const auto saved = nlohmann::json::parse(in);
    // Read after the stop, so it shows the memory in its final state for comparison with the file.
    auto snapshot = async::spawn(*h.window.main, slot->runtimeMemoryStore()->snapshot());
    h.settle();
    const auto memory = snapshot.result();
    // Stops the test before at() would throw on a missing key and before the value is
    // dereferenced.
    ASSERT_TRUE(memory.contains("drive.sleepiness.updatedAt"));
    // After the stop the file holds the drive as the memory has it now.
    EXPECT_EQ(saved["memory"]["drive.sleepiness.updatedAt"].get<double>(),
              *memory.at("drive.sleepiness.updatedAt").number());
    // Failures that are logged and then swallowed would not show up in the error list, so the log
    // is searched as well. The search is case-sensitive.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("failed"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace plovtern
