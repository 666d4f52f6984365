#include "petwindow/QuartzWindowInfoSnapshotProvider.hpp"

#include <utility>

namespace plovtern {

QuartzWindowInfoSnapshotProvider::QuartzWindowInfoSnapshotProvider(std::shared_ptr<WindowList> windowList,
                                                                   std::shared_ptr<async::Executor> background)
    : windowList_(std::move(windowList)), background_(std::move(background)) {}

async::Task<QuartzWindowInfoSnapshotProvider::Result> QuartzWindowInfoSnapshotProvider::snapshot() {
    // Whether to join or to start is decided when the task runs, not when it is made.
    return join(state_, windowList_, background_);
}

void QuartzWindowInfoSnapshotProvider::State::finish(std::uint64_t id) {
    std::lock_guard guard(lock);
    if (inFlight && inFlight->id == id) inFlight.reset();
}

async::Task<QuartzWindowInfoSnapshotProvider::Result> QuartzWindowInfoSnapshotProvider::join(
    std::shared_ptr<State> state, std::shared_ptr<WindowList> windowList, std::shared_ptr<async::Executor> background) {
    async::SharedTask<Result> running;
    std::optional<std::uint64_t> createdId;
    {
        std::lock_guard guard(state->lock);
        if (state->inFlight) {
            running = state->inFlight->task;
        } else {
            createdId = state->nextId++;
            running = async::SharedTask<Result>(*background, query(std::move(windowList)));
            state->inFlight = InFlight{*createdId, running};
        }
    }
    // Pools must not be released from their own threads: let go of ours here, on the caller's.
    background.reset();
    if (!createdId) co_return co_await running;

    // The creator clears its entry however its wait ends. A creator cancelled mid-wait that left it
    // would hand the finished read to every later caller instead of reading again.
    struct ClearOnExit {
        State& state;
        std::uint64_t id;
        ~ClearOnExit() { state.finish(id); }
    };
    ClearOnExit clear{*state, *createdId};
    Result result = co_await running;
    co_return result;
}

async::Task<QuartzWindowInfoSnapshotProvider::Result> QuartzWindowInfoSnapshotProvider::query(
    std::shared_ptr<WindowList> windowList) {
    auto windows = windowList->onScreenWindows();
    if (!windows) co_return std::nullopt;
    QuartzWindowInfoSnapshot snapshot{std::move(*windows)};
    co_return snapshot;
}

}  // namespace plovtern
