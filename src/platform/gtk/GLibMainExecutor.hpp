#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "platform/async/Executor.hpp"
#include "platform/async/WorkQueue.hpp"

struct _GMainContext;
struct _GSource;

namespace plovtern::gtk {

struct GLibMainExecutorSourceFuncs;

// The main actor on the GLib main context of the main thread (the default context), so jobs,
// timers, coroutines and GTK's own events take turns on one thread. It keeps MainLoop's
// contract: any thread may post (posting order kept), timers fire in deadline order and never
// before their deadline, now() is async::uptimeSeconds(), a job that throws is logged and the
// loop goes on. run(), runUntil() and runPending() belong to the thread that owns the default
// context (the one GTK was initialised on).
class GLibMainExecutor final : public async::detail::QueueExecutor {
public:
    GLibMainExecutor();
    ~GLibMainExecutor() override;
    GLibMainExecutor(const GLibMainExecutor&) = delete;
    GLibMainExecutor& operator=(const GLibMainExecutor&) = delete;

    void post(async::Job job) override;
    async::TimerId postAfter(double seconds, async::Job job) override;
    double now() const override { return async::uptimeSeconds(); }

    // Iterates the context (jobs, timers and GLib sources alike) until quit() is called.
    void run();
    // Iterates until `done` answers true (checked after each job and each iteration) or quit().
    void runUntil(const std::function<bool()>& done);
    // Runs our ready jobs and due timers and dispatches pending GLib events, without waiting;
    // returns how many of our jobs ran.
    std::size_t runPending();
    // Makes run() return after the job in progress; thread-safe. A quit before run() starts
    // makes it return at once.
    void quit();

private:
    friend struct GLibMainExecutorSourceFuncs;
    struct Source;
    // Runs a bounded batch of jobs, so a job that keeps posting leaves GTK its turn.
    void dispatchJobs();
    bool shouldStop() const;
    // True when a job is ready or a timer is due; otherwise aims the source's ready time at the
    // next deadline.
    bool prepareSource();
    void wakeContext();

    _GMainContext* context_;
    _GSource* source_;
    std::atomic<bool> quitRequested_{false};
    const std::function<bool()>* done_ = nullptr;  // the running runUntil's condition
    std::size_t jobsRun_ = 0;
};

}  // namespace plovtern::gtk
