#pragma once

// The device state file's one owner. It loads the file once, keeps the state in memory, hands out snapshots and
// applies every change as a rewrite of the whole file, swapped in atomically before the memory copy moves on.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sync/DesktopLocalDeviceStateFile.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopPersistenceScope.hpp"
#include "runtimehost/DesktopLocalDeviceState.hpp"

namespace plovtern {

class StandardDirectories;

class DesktopLocalDeviceStateStore final : public std::enable_shared_from_this<DesktopLocalDeviceStateStore> {
public:
    static constexpr std::string_view queueLabel = "Plovtern.DesktopLocalDeviceStateStore";
    static constexpr std::string_view asyncCallerQueueLabel = "Plovtern.DesktopLocalDeviceStateStore.async";

    // Loads the file at fileURL, or at the default location of this run's persistence scope. A missing or
    // undecodable file gives the empty state (an undecodable one is first copied aside to "<name>.corrupt");
    // any other failure to read it, or to copy an undecodable one aside, is logged and throws, the file stays
    // as it is, and the caller goes on without a store. Temporaries that saves cut short by a crash left
    // beside the file are removed first. A stored pet id the pets' id rule refuses (isAcceptedPetId, the rule the
    // page's pet ids pass) is left out with a log line, as if absent: as the selection, among the active pets, and
    // as the key of an entry kept per pet or per action.
    // Create it through std::make_shared: performIO keeps the store alive while its work runs.
    explicit DesktopLocalDeviceStateStore(std::optional<std::filesystem::path> fileURL = std::nullopt);
    ~DesktopLocalDeviceStateStore();

    DesktopLocalDeviceStateStore(const DesktopLocalDeviceStateStore&) = delete;
    DesktopLocalDeviceStateStore& operator=(const DesktopLocalDeviceStateStore&) = delete;

    // Application Support, "Plovtern", "Production" or "Development", then the file. Creates the Application
    // Support folder when it is missing (the two below it come with the first save); throws when it cannot.
    static std::filesystem::path defaultFileURL(const StandardDirectories& directories, DesktopPersistenceScope scope);

    const std::filesystem::path& fileURL() const { return fileURL_; }

    // Under the lock, never from the disk.
    DesktopLocalDeviceStateSnapshot snapshot() const;

    // The changes run one at a time and return once the file is swapped in. They throw what saving threw,
    // and then neither the file nor the state in memory has moved.
    DesktopLocalDeviceStateMutation setSelectedPetId(const std::string& petId);
    DesktopLocalDeviceStateMutation setActivePetIds(const std::vector<std::string>& petIds);
    // Activating puts the pet first and selects it; deactivating the selected pet leaves it selected.
    DesktopLocalDeviceStateMutation setPetActive(const std::string& petId, bool active);
    // Anything but "installed" also takes the pet off the active list.
    DesktopLocalDeviceStateMutation setLocalAvailability(const std::string& petId, const std::string& availability);
    DesktopLocalDeviceStateMutation removePet(const std::string& petId);
    void setAppearanceOverride(const std::string& key, const JSONValue& value);
    void setBehaviorOverride(const std::string& key, const JSONValue& value);
    // Merges the named fields into the pet's overrides, stamps "updatedAt" and returns the merged fields.
    JSONValue::Object setPetConfigOverride(const std::string& petId, const JSONValue::Object& values,
                                           const std::string& updatedAt);
    void setPetPinned(const std::string& petId, bool pinned);
    void setActionRuntimePreference(const std::string& petId, const std::string& actionId, bool enabled);
    // An empty version id removes the binding (normalization drops it).
    void setActionBinding(const std::string& petId, const std::string& actionId, const std::string& actionVersionId);

    // Runs work(store) on the store's caller queue, one work item at a time in submission order, while the
    // calling task is suspended rather than blocked; returns its result or rethrows its error. A cancelled
    // task still waits for its work: a change once handed over is never abandoned halfway.
    template <class Work>
    auto performIO(Work work) -> async::Task<std::invoke_result_t<Work&, DesktopLocalDeviceStateStore&>> {
        return performIOOn(shared_from_this(), std::move(work));
    }

    // The store as the application shell and the runtime host see it.
    static std::shared_ptr<DesktopLocalDeviceStateStoring> storing(std::shared_ptr<DesktopLocalDeviceStateStore> store);

    // Stops the background threads behind every store's caller queue; the program calls it before it returns
    // from main. Work still queued is dropped; running work is waited for only until `deadline`: false when
    // some still ran then.
    static bool shutDownSharedCallerQueuesBy(std::chrono::steady_clock::time_point deadline);

private:
    template <class Work>
    static auto performIOOn(std::shared_ptr<DesktopLocalDeviceStateStore> self, Work work)
        -> async::Task<std::invoke_result_t<Work&, DesktopLocalDeviceStateStore&>> {
        using Result = std::invoke_result_t<Work&, DesktopLocalDeviceStateStore&>;
        // Named first: a capturing lambda built inside the co_await is destroyed twice by GCC 12.
        auto job = [self, work = std::move(work)]() mutable -> Result { return work(*self); };
        if constexpr (std::is_void_v<Result>) {
            co_await async::runBlocking(*self->asyncCallerQueue_, std::move(job));
        } else {
            co_return co_await async::runBlocking(*self->asyncCallerQueue_, std::move(job));
        }
    }

    DesktopLocalDeviceState copyState() const;
    void readState();
    // Normalizes, writes the hidden temporary sibling and swaps it in, then takes the state into memory.
    void saveState(const DesktopLocalDeviceState& state);
    // The change bodies: one at a time, file write included, on the calling thread.
    template <class Body>
    auto onQueue(Body&& body) {
        std::lock_guard queue(queue_);
        return body();
    }
    void setOverride(JSONValue::Object DesktopLocalDeviceState::*overrides, const std::string& key,
                     const JSONValue& value);

    std::filesystem::path fileURL_;
    // Serializes the change bodies; a change entered from any thread waits here until the one before has
    // saved and stored its state.
    std::mutex queue_;
    // Work handed to performIO, in order, on a small background pool shared by the local stores.
    std::unique_ptr<async::Executor> asyncCallerQueue_;
    // Guards cachedState_ only; never held while encoding or touching the disk.
    mutable std::mutex stateLock_;
    DesktopLocalDeviceState cachedState_;
};

}  // namespace plovtern
