#include "platform/gtk/GLibMainExecutor.hpp"

#include <cmath>

#include <glib.h>

namespace plovtern::gtk {

struct GLibMainExecutor::Source {
    GSource base;
    GLibMainExecutor* owner;
};

// GLib calls these on the context's thread; they only reach the owner, which outlives the source.
struct GLibMainExecutorSourceFuncs {
    static GLibMainExecutor::Source* asSource(GSource* source) {
        return reinterpret_cast<GLibMainExecutor::Source*>(source);
    }
    static gboolean prepare(GSource* source, gint* timeout) {
        *timeout = -1;  // the ready time carries the next deadline
        return asSource(source)->owner->prepareSource();
    }
    static gboolean check(GSource* source) {
        GLibMainExecutor& owner = *asSource(source)->owner;
        if (owner.queue_.readyCount() > 0) return TRUE;
        const auto next = owner.queue_.nextDeadline();
        return next && *next <= owner.now();
    }
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
        asSource(source)->owner->dispatchJobs();
        return G_SOURCE_CONTINUE;
    }
};

namespace {

GSourceFuncs sourceFuncs = {
    GLibMainExecutorSourceFuncs::prepare, GLibMainExecutorSourceFuncs::check, GLibMainExecutorSourceFuncs::dispatch,
    nullptr, nullptr, nullptr};

}  // namespace

GLibMainExecutor::GLibMainExecutor()
    : context_(g_main_context_ref(g_main_context_default())),
      source_(g_source_new(&sourceFuncs, sizeof(Source))) {
    GLibMainExecutorSourceFuncs::asSource(source_)->owner = this;
    g_source_set_name(source_, "Plovtern main executor");
    g_source_attach(source_, context_);
}

GLibMainExecutor::~GLibMainExecutor() {
    closeGate();
    // Dropping a pending job may release a task that posts again; the closed queue refuses it.
    queue_.close();
    g_source_destroy(source_);
    g_source_unref(source_);
    g_main_context_unref(context_);
}

void GLibMainExecutor::post(async::Job job) {
    QueueExecutor::post(std::move(job));
    wakeContext();
}

async::TimerId GLibMainExecutor::postAfter(double seconds, async::Job job) {
    const async::TimerId id = QueueExecutor::postAfter(seconds, std::move(job));
    // The loop may be polling towards a later deadline; its next prepare aims at this one.
    wakeContext();
    return id;
}

void GLibMainExecutor::run() {
    runUntil([] { return false; });
}

void GLibMainExecutor::runUntil(const std::function<bool()>& done) {
    const std::function<bool()>* outer = done_;
    done_ = &done;
    while (!done()) {
        // A quit is used up by the run it stops, even one that came before the run started.
        if (quitRequested_.exchange(false)) break;
        g_main_context_iteration(context_, TRUE);
    }
    done_ = outer;
}

std::size_t GLibMainExecutor::runPending() {
    const std::size_t before = jobsRun_;
    while (g_main_context_iteration(context_, FALSE)) {
    }
    return jobsRun_ - before;
}

void GLibMainExecutor::quit() {
    quitRequested_ = true;
    wakeContext();
}

void GLibMainExecutor::wakeContext() {
    // The loop's own thread, inside an iteration, prepares every source again before it polls: waking it
    // would only make that poll return at once.
    if (g_main_context_is_owner(context_)) return;
    g_main_context_wakeup(context_);
}

bool GLibMainExecutor::shouldStop() const { return quitRequested_.load() || (done_ && (*done_)()); }

bool GLibMainExecutor::prepareSource() {
    if (queue_.readyCount() > 0) return true;
    const auto next = queue_.nextDeadline();
    if (!next) {
        g_source_set_ready_time(source_, -1);
        return false;
    }
    if (*next <= now()) return true;
    // GLib's monotonic microseconds and uptimeSeconds() read the same clock; rounding the
    // deadline up keeps a timer from firing early, the poll itself may add under a millisecond.
    g_source_set_ready_time(source_, static_cast<gint64>(std::ceil(*next * 1e6)));
    return false;
}

void GLibMainExecutor::dispatchJobs() {
    const double at = now();
    // What is queued now bounds the batch; later posts wait for the next turn.
    std::size_t budget = queue_.readyCount() + queue_.timerCount();
    while (budget-- > 0) {
        auto job = queue_.tryTake(at);
        if (!job) break;
        ++jobsRun_;
        async::detail::runGuarded(*job, "main loop");
        if (shouldStop()) break;
    }
}

}  // namespace plovtern::gtk
