#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/async/Executor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Task.hpp"
#include "platform/desktop/WindowList.hpp"

namespace plovtern {

// The on-screen windows at one moment, front to back, as the window list gave them: nothing filtered,
// nothing converted. Readers pick what they need (window tops to walk or land on).
struct QuartzWindowInfoSnapshot {
    std::vector<WindowInfo> windowInfos;
    bool operator==(const QuartzWindowInfoSnapshot&) const = default;
};

// Reads the window list off the caller's executor and lets callers that ask at the same time share one
// read, so several pets planning at once cost one query. Nothing is kept: a call after a read finished
// reads again. One per application.
class QuartzWindowInfoSnapshotProvider {
public:
    // The list is read on `background` (a utility pool), never on the caller's executor.
    QuartzWindowInfoSnapshotProvider(std::shared_ptr<WindowList> windowList,
                                     std::shared_ptr<async::Executor> background);
    QuartzWindowInfoSnapshotProvider(const QuartzWindowInfoSnapshotProvider&) = delete;
    QuartzWindowInfoSnapshotProvider& operator=(const QuartzWindowInfoSnapshotProvider&) = delete;

    // nullopt when the window list is unavailable. Never throws but TaskCancelled.
    async::Task<std::optional<QuartzWindowInfoSnapshot>> snapshot();

private:
    using Result = std::optional<QuartzWindowInfoSnapshot>;
    struct InFlight {
        std::uint64_t id = 0;
        async::SharedTask<Result> task;
    };
    // Shared with the calls under way, which may outlive the provider.
    struct State {
        std::mutex lock;  // guards the entry only; never held across a suspension
        std::optional<InFlight> inFlight;
        std::uint64_t nextId = 1;

        // Drops the entry only when it is still the given read.
        void finish(std::uint64_t id);
    };

    static async::Task<Result> join(std::shared_ptr<State> state, std::shared_ptr<WindowList> windowList,
                                    std::shared_ptr<async::Executor> background);
    static async::Task<Result> query(std::shared_ptr<WindowList> windowList);

    std::shared_ptr<WindowList> windowList_;
    std::shared_ptr<async::Executor> background_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace plovtern
