// Randomized stress of the coroutine runtime: rounds of random task trees on a
// main loop thread, pools of width 1-4 and strands, with sleeps, children,
// handles, shared tasks, blocking calls and failures, cancelled at random by a
// chaos thread that also destroys executors while work is suspended on them.
//
//   PLOVTERN_STRESS_SECONDS  how long to run (default 3 s; 20 s under a sanitizer when CI=true)
//   PLOVTERN_STRESS_SEED     replays the round shapes of a reported seed

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/Async.hpp"
#include "support/Patience.hpp"

using namespace plovtern::async;

namespace {

// The environment variable wins over both defaults. atof gives 0 for text that is not a number,
// and the do-while loop of the test then still runs one round.
double stressSeconds() {
    if (const char* text = std::getenv("PLOVTERN_STRESS_SECONDS")) return std::atof(text);
    const char* ci = std::getenv("CI");
    return plovtern::testing::builtWithSanitizer && ci && std::string(ci) == "true" ? 20.0 : 3.0;
}

// Without a given seed, two 32-bit draws fill 64 bits: the multiplication copies the first draw
// into both halves, then the xor changes the low half. Draws 1 and 3 give 0x100000002.
std::uint64_t stressSeed() {
    if (const char* text = std::getenv("PLOVTERN_STRESS_SEED")) return std::strtoull(text, nullptr, 10);
    return std::random_device{}() * 0x100000001ull ^ std::random_device{}();
}

// Each step can be undone modulo 2^64 (adding a constant, multiplying by an odd number, xoring
// with a right shift), so different inputs give different outputs. Neighbouring seeds thus lead to
// rounds that look unrelated.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The code travels with the exception so that the failure seen through a handle or a shared task
// can be matched with the one the body ended with.
struct StressFailure : std::runtime_error {
    explicit StressFailure(int code) : std::runtime_error("stress failure"), code(code) {}
    int code;
};

// Outcome of a body or an await: a value, a failure code, or cancelled.
struct Outcome {
    enum Kind { None, Value, Failure, Cancelled } kind = None;
    long number = 0;
    // Compares kind and number together, so a cancelled outcome is stored with number 0
    // throughout; otherwise two cancellations could differ.
    bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& o) {
    switch (o.kind) {
        case Outcome::None: return "none";
        case Outcome::Value: return "value " + std::to_string(o.number);
        case Outcome::Failure: return "failure " + std::to_string(o.number);
        case Outcome::Cancelled: return "cancelled";
    }
    return "?";
}

// Runs f once and folds its result or exception into an Outcome. Exceptions of other types pass
// through to the caller.
template <class F>
Outcome outcomeOf(F&& f) {
    try {
        return {Outcome::Value, f()};
    } catch (const StressFailure& failure) {
        return {Outcome::Failure, failure.code};
    } catch (const TaskCancelled&) {
        return {Outcome::Cancelled, 0};
    }
}

// An executor with what the checks need to know about it. The executor pointer does not own:
// runRound() holds the executors in local variables, and the pointer of a doomed place keeps its
// value after the chaos thread has destroyed the executor.
struct Place {
    enum Kind { Loop, Pool, Strand } kind = Pool;
    // For a pool this is also the name given to the ThreadPool, and onThreadOf() compares it with
    // the name of the running thread.
    std::string name;
    Executor* executor = nullptr;
    Place* target = nullptr;  // under a strand
    std::thread::id loopThread;
    // True for the main loop, strands and pools of width 1, where no two steps may overlap.
    bool serial = false;
    bool doomed = false;  // destroyed by the chaos thread while work may be suspended on it
    std::atomic<int> occupancy{0};
    std::atomic<bool> destroyed{false};
};

// body() holds a plain reference to its record, so the record must outlive the coroutine:
// Round::roots keeps it until runRound() has waited for the roots.
struct RootRecord {
    int level = 0;  // roots only await top-level roots of a lower level: no cycles
    // Set for roots spawned on a doomed place, which may be dropped unfinished and report
    // cancelled without any request.
    bool abandonable = false;
    // Set before handle.cancel() is called, so a body that meets TaskCancelled finds it true. The
    // other order would let a rightful cancellation be reported as a violation.
    std::atomic<bool> cancelRequested{false};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    Outcome bodyOutcome;  // written once, before the handle completes
    TaskHandle<long> handle;
};

// A shared task with its bookkeeping. The outcomes in seen must equal the one the task finally
// reports, and runs must end at exactly 1, even if no root happened to await the task.
struct Flight {
    std::atomic<bool> cancelRequested{false};
    std::atomic<int> runs{0};
    SharedTask<long> task;
    std::mutex mutex;
    std::vector<Outcome> seen;  // by awaiters that were not cancelled themselves
};

struct Round {
    std::uint64_t seed = 0;
    std::vector<std::unique_ptr<Place>> places;
    std::vector<Place*> stable;     // may be switched to at any time
    std::vector<Place*> pools;      // stable pools, for blocking calls
    std::vector<std::unique_ptr<Flight>> flights;
    // Frames of body() and flightBody() that have begun to run and still exist, counted by
    // FrameGuard. Must be back at 0 once the executors of the round are gone.
    std::atomic<int> frames{0};
    std::atomic<long> spawned{0};
    std::atomic<long> steps{0};

    std::mutex mutex;  // guards roots and violations
    std::vector<std::shared_ptr<RootRecord>> roots;
    std::vector<std::shared_ptr<RootRecord>> topLevel;
    std::vector<std::string> violations;

    // Locks the round's mutex, which is not recursive, so the caller must not hold it. Messages
    // after the first 20 are dropped, since one broken rule can repeat on every step.
    void violation(const std::string& what) {
        std::lock_guard lock(mutex);
        if (violations.size() < 20) violations.push_back(what);
    }
};

// As a local of a coroutine it is built when the body first runs and destroyed with the frame,
// whether the body returns, throws or is destroyed while suspended. A task dropped before it
// starts is therefore not counted.
struct FrameGuard {
    explicit FrameGuard(Round& r) : round(r) { ++round.frames; }
    ~FrameGuard() { --round.frames; }
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;
    Round& round;
};

// Linux keeps at most 15 characters of a thread name and onThreadOf() compares whole names, so
// pool names must stay within that: "stress-pool-0" has 13.
std::string threadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// A strand has no thread of its own, so the check follows its targets down to a pool or the loop.
// For strand 1 over strand 0 over stress-pool-0, the thread must be named stress-pool-0.
bool onThreadOf(const Place& place) {
    switch (place.kind) {
        case Place::Loop: return std::this_thread::get_id() == place.loopThread;
        case Place::Pool: return threadName() == place.name;
        case Place::Strand: return onThreadOf(*place.target);
    }
    return false;
}

// One step of work on `place`: checks the thread, that the executor still
// exists and that nothing else runs on a serial one meanwhile.
void step(Round& round, Place& place) {
    ++round.steps;
    if (place.destroyed) round.violation("a step ran on destroyed " + place.name);
    if (!onThreadOf(place)) round.violation("a step of " + place.name + " ran on thread " + threadName());
    // A step on a strand also occupies the serial places beneath it. Over a pool of width 1 both
    // counters rise, so a step made directly on that pool meanwhile finds 1 instead of 0 and is
    // reported. A wider pool is not serial and is skipped.
    std::vector<Place*> serial;
    for (Place* p = &place; p; p = p->target)
        if (p->serial) serial.push_back(p);
    for (Place* p : serial)
        if (p->occupancy.fetch_add(1) != 0) round.violation("two jobs overlapped on " + p->name);
    // A little work, so that overlapping jobs would meet inside the check.
    for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    for (Place* p : serial) p->occupancy.fetch_sub(1);
}

Task<long> body(Round& round, RootRecord& root, Place* where, std::uint64_t seed, int depth);

// Each await must come back to where, even after the callable ran on another pool, and the step
// that follows checks this. round and flight are plain references; they stay valid because
// runRound() waits for the flights before it returns.
Task<long> flightBody(Round& round, Flight& flight, Place* where, std::uint64_t seed) {
    FrameGuard frame(round);
    ++flight.runs;
    std::mt19937_64 rng(seed);
    step(round, *where);
    co_await sleepFor(static_cast<double>(rng() % 300) * 1e-6);
    step(round, *where);
    Place* pool = round.pools[rng() % round.pools.size()];
    const long value = co_await runBlocking(*pool->executor, [&round, pool, seed] {
        step(round, *pool);
        return static_cast<long>(seed % 1000);
    });
    step(round, *where);
    // About one run in five fails, so awaiters get to share failures as well as values.
    if (rng() % 5 == 0) throw StressFailure(static_cast<int>(seed % 77));
    co_return value;
}

// Spawns a new root on a stable place; the record is known to the chaos thread.
std::shared_ptr<RootRecord> spawnRoot(Round& round, int level, Place* place, bool abandonable, std::uint64_t seed,
                                      bool topLevel) {
    auto record = std::make_shared<RootRecord>();
    record->level = level;
    record->abandonable = abandonable;
    ++round.spawned;
    // The record enters the lists only once its handle is set. The body may already be running by
    // then, but it never touches its own handle, while the chaos thread finds the record through
    // the locked list and so sees a complete one.
    record->handle = spawn(*place->executor, body(round, *record, place, seed, 0));
    std::lock_guard lock(round.mutex);
    round.roots.push_back(record);
    if (topLevel) round.topLevel.push_back(record);
    return record;
}

// Runs one to six random operations. Children at depth 1 to 3 share the record of their root, so
// one cancel flag covers the whole chain, while started, finished and bodyOutcome are written at
// depth 0 alone. An exception that ends the loop becomes an outcome, is recorded and is then
// thrown again, so that the handle must report the same end as the body.
Task<long> body(Round& round, RootRecord& root, Place* where, std::uint64_t seed, int depth) {
    FrameGuard frame(round);
    std::mt19937_64 rng(seed);
    if (depth == 0) ++root.started;
    long total = 0;
    Outcome outcome;
    // TaskCancelled from anything but a handle or a shared task is only right
    // when this root was cancelled.
    auto cancelledHere = [&](const char* what) {
        if (!root.cancelRequested) round.violation(std::string("TaskCancelled without a cancel at ") + what);
    };
    try {
        const int ops = 1 + static_cast<int>(rng() % 6);
        for (int op = 0; op < ops; ++op) {
            step(round, *where);
            // At depth 3 the two branches that nest further are closed. Their choices 32 to 56
            // then fall through to the await of an earlier root, which covers 32 to 66 there.
            const auto choice = rng() % 100;
            if (choice < 20) {
                const double seconds = static_cast<double>(rng() % 500) * 1e-6;
                // Both readings use the clock of the same executor, because a sleep resumes on the
                // place where it began.
                const double before = where->executor->now();
                try {
                    co_await sleepFor(seconds);
                } catch (const TaskCancelled&) {
                    cancelledHere("a sleep");
                    throw;
                }
                if (where->executor->now() < before + seconds) round.violation("a sleep woke early");
            } else if (choice < 32) {
                Place* next = round.stable[rng() % round.stable.size()];
                where = next;  // even a cancelled switch resumes there
                auto switching = switchTo(*next->executor);
                try {
                    co_await switching;
                } catch (const TaskCancelled&) {
                    // Runs before the exception goes on, to show that a cancelled switch has still
                    // moved the coroutine to the new place.
                    step(round, *where);
                    cancelledHere("a switch");
                    throw;
                }
            } else if (choice < 47 && depth < 3) {
                try {
                    // where is passed by value, so a switch inside the child does not change the
                    // parent's place. The step at the end of the loop then checks that the parent
                    // resumed on its own executor and not on the child's last one.
                    total += co_await body(round, root, where, rng(), depth + 1);
                } catch (const TaskCancelled&) {
                    cancelledHere("a child");
                    throw;
                } catch (const StressFailure&) {
                    total += 1000;  // a child's failure handled here
                }
            } else if (choice < 57 && depth < 3) {
                Place* place = round.stable[rng() % round.stable.size()];
                // The child takes its parent's level and stays out of topLevel. A child of root 5
                // may thus await roots 0 to 4 but never the root that waits for it, which would
                // deadlock.
                auto child = spawnRoot(round, root.level, place, false, rng(), false);
                if (rng() % 3 == 0) {
                    child->cancelRequested = true;
                    child->handle.cancel();
                }
                const auto got = child->handle;
                try {
                    total += co_await got;
                } catch (const TaskCancelled&) {
                    if (!root.cancelRequested && !child->cancelRequested)
                        round.violation("TaskCancelled from a spawned child nobody cancelled");
                    // The exception may stem from the child or from this wait. If this root was
                    // cancelled the body ends; otherwise a cancelled child just adds nothing to
                    // the total and the loop goes on.
                    if (root.cancelRequested) throw;
                } catch (const StressFailure&) {
                    total += 2000;
                }
            } else if (choice < 67) {
                std::shared_ptr<RootRecord> earlier;
                {
                    // The lock ends with this block, before the await: a std::mutex must be
                    // unlocked by the thread that locked it, and the coroutine may resume on
                    // another one.
                    std::lock_guard lock(round.mutex);
                    std::vector<std::shared_ptr<RootRecord>> candidates;
                    for (auto& r : round.topLevel)
                        if (r->level < root.level) candidates.push_back(r);
                    if (!candidates.empty()) earlier = candidates[rng() % candidates.size()];
                }
                if (earlier) {
                    const auto got = earlier->handle;
                    try {
                        total += co_await got;
                    } catch (const TaskCancelled&) {
                        // An abandonable task may also report cancelled because its executor was
                        // destroyed, with no request on record.
                        if (!root.cancelRequested && !earlier->cancelRequested && !earlier->abandonable)
                            round.violation("TaskCancelled from an earlier task nobody cancelled");
                        if (root.cancelRequested) throw;
                    } catch (const StressFailure&) {
                        total += 3000;
                    }
                }
            } else if (choice < 77) {
                Flight& flight = *round.flights[rng() % round.flights.size()];
                const auto shared = flight.task;
                Outcome seen;
                try {
                    seen = {Outcome::Value, co_await shared};
                } catch (const TaskCancelled&) {
                    seen = {Outcome::Cancelled, 0};
                } catch (const StressFailure& failure) {
                    seen = {Outcome::Failure, failure.code};
                }
                // With this root cancelled, the exception says nothing sure about the shared task,
                // which may still end with a value. Recording it in seen would then clash with the
                // final outcome, so the body ends here instead.
                if (seen.kind == Outcome::Cancelled && root.cancelRequested) throw TaskCancelled{};
                if (seen.kind == Outcome::Cancelled && !flight.cancelRequested)
                    round.violation("TaskCancelled from a shared task nobody cancelled");
                std::lock_guard lock(flight.mutex);
                flight.seen.push_back(seen);
            } else if (choice < 87) {
                Place* pool = round.pools[rng() % round.pools.size()];
                const bool fail = rng() % 4 == 0;
                try {
                    // The step inside runs on a thread of the pool and is checked against the
                    // pool, while the one at the end of the loop checks the way back.
                    total += co_await runBlocking(*pool->executor, [&round, pool, fail](std::stop_token) -> long {
                        step(round, *pool);
                        if (fail) throw StressFailure(5);
                        return 1;
                    });
                } catch (const StressFailure&) {
                    total += 4000;
                }
            } else if (choice < 93) {
                try {
                    co_await checkCancellation();
                } catch (const TaskCancelled&) {
                    cancelledHere("a cancellation check");
                    throw;
                }
            } else {
                step(round, *where);
                // op is at most 5, so each position has a code of its own: depth 2 and op 3 give
                // 23.
                throw StressFailure(depth * 10 + op);
            }
            // Reached by each operation that did not end the body; shows that the coroutine is
            // back on where after whatever it awaited.
            step(round, *where);
        }
        outcome = {Outcome::Value, total};
    } catch (const StressFailure& failure) {
        outcome = {Outcome::Failure, failure.code};
    } catch (const TaskCancelled&) {
        outcome = {Outcome::Cancelled, 0};
    }
    // runRound() reads bodyOutcome when finished is 1, so the outcome is written first. Both come
    // before the throws below, which let the handle complete.
    if (depth == 0) {
        root.bodyOutcome = outcome;
        ++root.finished;
    }
    if (outcome.kind == Outcome::Failure) throw StressFailure(static_cast<int>(outcome.number));
    if (outcome.kind == Outcome::Cancelled) throw TaskCancelled{};
    co_return total;
}

// Virtual time: timers fire exactly at their deadline, in deadline order (then
// in the order they were set), cancelled ones never; sleeps wake exactly on time.
void checkManualTimers(std::uint64_t seed, std::vector<std::string>& violations) {
    std::mt19937_64 rng(seed);
    // The start is a multiple of 0.125 and so are the delays below, which doubles hold exactly.
    // Draws of 13 and 3 give 1.625 + 0.75 = 2.375 without rounding, so deadlines can be compared
    // with plain equality.
    ManualExecutor executor(static_cast<double>(rng() % 1000) / 8);
    struct Expected {
        double deadline;
        int order;
    };
    std::vector<Expected> expected;
    std::vector<std::pair<double, int>> fired;
    const int count = 5 + static_cast<int>(rng() % 20);
    for (int i = 0; i < count; ++i) {
        // Eight possible delays for 5 to 24 timers make equal deadlines common, which exercises
        // the rule that ties fire in the order they were set.
        const double delay = static_cast<double>(rng() % 8) * 0.25;
        const double deadline = executor.now() + delay;
        const TimerId id = executor.postAfter(delay, [&, i] { fired.emplace_back(executor.now(), i); });
        if (rng() % 4 == 0) {
            executor.cancelTimer(id);
        } else {
            expected.push_back({deadline, i});
        }
    }
    // The sort must be stable, so that timers with equal deadlines stay in the order they were
    // posted.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Expected& a, const Expected& b) { return a.deadline < b.deadline; });
    std::vector<double> wokeLate;
    std::vector<TaskHandle<void>> sleepers;
    for (int i = 0; i < 4; ++i) {
        const double delay = static_cast<double>(rng() % 16) * 0.125;
        // The lambda object is gone at the end of this statement while the coroutine lives on, so
        // what it needs comes in as parameters, kept in the frame, and not as captures.
        sleepers.push_back(spawn(executor, [](ManualExecutor& clock, double seconds, std::vector<double>& late) -> Task<void> {
            const double before = clock.now();
            co_await sleepFor(seconds);
            late.push_back(clock.now() - (before + seconds));
        }(executor, delay, wokeLate)));
    }
    // Steps of 0 to 0.4 seldom end on a deadline. The callbacks must still read the exact deadline
    // from now(), even when one advance passes several of them.
    while (executor.nextTimerDeadline() || executor.readyCount() > 0)
        executor.advanceBy(static_cast<double>(rng() % 5) * 0.1);
    if (fired.size() != expected.size()) violations.push_back("manual timers: wrong number fired");
    for (std::size_t i = 0; i < std::min(fired.size(), expected.size()); ++i) {
        if (fired[i].second != expected[i].order || fired[i].first != expected[i].deadline) {
            violations.push_back("manual timer " + std::to_string(fired[i].second) + " fired out of order or off time");
            // One misplaced timer shifts those after it, so the first mismatch is enough.
            break;
        }
    }
    // The difference is negative for an early wake, so comparing with 0 catches both directions.
    for (double late : wokeLate)
        if (late != 0) violations.push_back("a sleep on virtual time did not wake exactly on time");
    for (auto& sleeper : sleepers)
        if (!sleeper.isDone()) violations.push_back("a sleep on virtual time never woke");
}

// cancels and destroyedUnderWork are plain numbers written by the chaos thread. runRound() joins
// that thread before it returns, so the test reads them without a race.
struct Figures {
    long rounds = 0;
    long spawned = 0;
    long steps = 0;
    long cancels = 0;
    long destroyedUnderWork = 0;
};

// Builds the executors, lets the chaos thread loose on the roots, waits for all of them, compares
// outcomes and tears everything down. The seed fixes the shape of the round, but thread timing
// still differs between runs with the same seed.
void runRound(std::uint64_t seed, Figures& figures, std::vector<std::string>& violations) {
    std::mt19937_64 rng(seed);
    Round round;
    round.seed = seed;
    auto addPlace = [&](Place::Kind kind, std::string name, bool serial, bool doomed) {
        // Held by unique_ptr so that the Place pointers handed out stay valid while the vector
        // grows.
        round.places.push_back(std::make_unique<Place>());
        Place* p = round.places.back().get();
        p->kind = kind;
        p->name = std::move(name);
        p->serial = serial;
        p->doomed = doomed;
        return p;
    };

    auto loop = std::make_unique<MainLoop>();
    Place* loopPlace = addPlace(Place::Loop, "main loop", true, false);
    loopPlace->executor = loop.get();
    std::thread loopThread([&] { loop->run(); });
    // Stored before anything is spawned, so steps can read it without a lock.
    loopPlace->loopThread = loopThread.get_id();
    round.stable.push_back(loopPlace);

    std::vector<std::unique_ptr<ThreadPool>> pools;
    const int poolCount = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < poolCount; ++i) {
        const std::size_t width = 1 + rng() % 4;
        Place* p = addPlace(Place::Pool, "stress-pool-" + std::to_string(i), width == 1, false);
        pools.push_back(std::make_unique<ThreadPool>(p->name, width));
        p->executor = pools.back().get();
        round.stable.push_back(p);
        round.pools.push_back(p);
    }
    std::vector<std::unique_ptr<SerialExecutor>> strands;
    const int strandCount = static_cast<int>(rng() % 3);
    for (int i = 0; i < strandCount; ++i) {
        // Earlier strands are in stable too, so a strand may sit on another strand. Doomed places
        // never enter stable, so the chaos thread cannot remove the executor beneath a strand.
        Place* target = round.stable[rng() % round.stable.size()];
        Place* p = addPlace(Place::Strand, "strand " + std::to_string(i), true, false);
        p->target = target;
        strands.push_back(std::make_unique<SerialExecutor>(*target->executor));
        p->executor = strands.back().get();
        round.stable.push_back(p);
    }
    // Executors the chaos thread destroys: a pool and strands over stable places.
    std::vector<std::pair<Place*, std::unique_ptr<Executor>>> doomed;
    if (rng() % 2 == 0) {
        Place* p = addPlace(Place::Pool, "stress-doomed", false, true);
        const std::size_t width = 1 + rng() % 3;
        p->serial = width == 1;
        doomed.emplace_back(p, std::make_unique<ThreadPool>(p->name, width));
        p->executor = doomed.back().second.get();
    }
    const int doomedStrands = static_cast<int>(rng() % 3);
    for (int i = 0; i < doomedStrands; ++i) {
        Place* target = round.stable[rng() % round.stable.size()];
        Place* p = addPlace(Place::Strand, "doomed strand " + std::to_string(i), true, true);
        p->target = target;
        doomed.emplace_back(p, std::make_unique<SerialExecutor>(*target->executor));
        p->executor = doomed.back().second.get();
    }

    const int flightCount = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < flightCount; ++i) {
        round.flights.push_back(std::make_unique<Flight>());
        Flight& flight = *round.flights.back();
        Place* place = round.stable[rng() % round.stable.size()];
        flight.task = SharedTask<long>(*place->executor, flightBody(round, flight, place, rng()));
    }

    std::atomic<bool> stopChaos{false};
    std::atomic<bool> spawningDone{false};
    // The seed is drawn here, on the spawning thread, because rng goes on being used there and
    // must not be shared.
    std::thread chaos([&, chaosSeed = rng()] {
        std::mt19937_64 chaosRng(chaosSeed);
        std::size_t nextDoomed = 0;
        while (!stopChaos) {
            const auto pause = chaosRng() % 200;
            if (pause < 100) std::this_thread::yield();
            else std::this_thread::sleep_for(std::chrono::microseconds(pause));
            // About 20 of 100 passes cancel a root (60 pick one, a third of those go through), 3
            // cancel a shared task and 3 may destroy an executor. The rest do nothing.
            const auto action = chaosRng() % 100;
            if (action < 60) {
                // The copied pointer keeps the record usable after the lock is released, even if
                // roots grows and moves its elements while cancel() runs.
                std::shared_ptr<RootRecord> victim;
                {
                    std::lock_guard lock(round.mutex);
                    if (!round.roots.empty()) victim = round.roots[chaosRng() % round.roots.size()];
                }
                if (victim && chaosRng() % 3 == 0) {
                    victim->cancelRequested = true;
                    victim->handle.cancel();
                    ++figures.cancels;
                }
            } else if (action < 63) {
                Flight& flight = *round.flights[chaosRng() % round.flights.size()];
                flight.cancelRequested = true;
                flight.task.cancel();
            } else if (action < 66 && spawningDone && nextDoomed < doomed.size()) {
                auto& [place, executor] = doomed[nextDoomed++];
                // destroyed is set after the destructor has returned, since a step that is still
                // finishing during destruction is no violation.
                executor.reset();
                place->destroyed = true;
                ++figures.destroyedUnderWork;
            }
        }
        // Goes on where the loop stopped, so each doomed executor is destroyed once. These are not
        // counted as destroyed under work, because the roots have ended by now.
        for (; nextDoomed < doomed.size(); ++nextDoomed) {
            doomed[nextDoomed].second.reset();
            doomed[nextDoomed].first->destroyed = true;
        }
    });

    const int rootCount = 8 + static_cast<int>(rng() % 40);
    for (int i = 0; i < rootCount; ++i) {
        const bool onDoomed = !doomed.empty() && rng() % 4 == 0;
        Place* place = onDoomed ? doomed[rng() % doomed.size()].first : round.stable[rng() % round.stable.size()];
        // The index serves as the level: root 7 may await roots 0 to 6.
        spawnRoot(round, i, place, place->doomed, rng(), true);
    }
    // Nothing is spawned on a doomed executor from here on, so the chaos thread may destroy them.
    spawningDone = true;

    // Every root ends: doomed ones at the latest when their executor is gone.
    for (std::size_t i = 0;; ++i) {
        std::shared_ptr<RootRecord> record;
        {
            // Running bodies still append children, so the size is read anew under the lock each
            // time. No child is missed: it is listed while its parent runs, and the parent stands
            // earlier in the list and is waited for first.
            std::lock_guard lock(round.mutex);
            if (i >= round.roots.size()) break;
            record = round.roots[i];
        }
        try {
            record->handle.wait();
        } catch (...) {
        }
    }
    // Joined before the checks, so that no cancel flag changes and no executor disappears while
    // outcomes are compared.
    stopChaos = true;
    chaos.join();
    for (auto& flight : round.flights) {
        try {
            flight->task.wait();
        } catch (...) {
        }
    }

    // The roots have ended and the chaos thread is joined, so the list is read without the lock;
    // violation() needs that lock for itself.
    for (auto& record : round.roots) {
        const Outcome handleOutcome = outcomeOf([&] { return record->handle.result(); });
        if (record->started > 1 || record->finished > 1) round.violation("a body started or finished twice");
        // A task whose executor is destroyed may be dropped, even after its
        // body returned (on the way back to that executor); it reports cancelled.
        const bool dropped = record->abandonable && handleOutcome.kind == Outcome::Cancelled;
        if (record->finished == 1) {
            if (!(handleOutcome == record->bodyOutcome) && !dropped)
                round.violation("handle reports " + describe(handleOutcome) + ", body ended with " +
                                describe(record->bodyOutcome));
        } else {
            if (!record->abandonable) round.violation("a task on a living executor was dropped unfinished");
            if (handleOutcome.kind != Outcome::Cancelled) round.violation("an abandoned task did not report cancelled");
        }
        // A cancel before the start is no excuse: the body must still begin and meet the
        // cancellation inside.
        if (!record->abandonable && record->started != 1) round.violation("a task on a living executor never started");
    }
    for (auto& flight : round.flights) {
        const Outcome final = outcomeOf([&] { return flight->task.result(); });
        if (flight->runs != 1) round.violation("a shared task ran " + std::to_string(flight->runs.load()) + " times");
        for (const auto& seen : flight->seen)
            if (!(seen == final))
                round.violation("a shared task awaiter got " + describe(seen) + ", the task ended with " +
                                describe(final));
    }

    figures.spawned += round.spawned.load();
    figures.steps += round.steps.load();
    {
        std::lock_guard lock(round.mutex);
        round.roots.clear();
        round.topLevel.clear();
    }
    for (auto& flight : round.flights) flight->task = SharedTask<long>();
    // Executors go after the task handles, and in order of dependence: strands run on pools or the
    // loop, so they go first and the loop goes last.
    strands.clear();
    for (auto* p : round.stable)
        if (p->kind == Place::Strand) p->destroyed = true;
    pools.clear();
    // run() must have returned before the loop is destroyed, hence quit, join and reset in this
    // order.
    loop->quit();
    loopThread.join();
    loop.reset();
    // No executor is left that could still release a frame, so anything counted now has leaked.
    if (round.frames != 0) round.violation(std::to_string(round.frames.load()) + " frames left alive");

    // Mixing the seed again gives the timers other draws than the round. No other thread is left,
    // so the list is passed without the lock.
    checkManualTimers(mix(seed), round.violations);
    violations = std::move(round.violations);
}

}  // namespace

TEST(RuntimeStress, RandomTaskTreesKeepTheRuntimeInvariants) {
    const std::uint64_t seed = stressSeed();
    const double seconds = stressSeconds();
    std::cout << "[stress] seed " << seed << ", " << seconds << " s (replay with PLOVTERN_STRESS_SEED=" << seed
              << ")" << std::endl;
    Figures figures;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        // The seed of a round depends on the base seed and the round number alone. A replay
        // therefore passes through the same round seeds in the same order until it reaches the
        // reported one.
        const std::uint64_t roundSeed = mix(seed + static_cast<std::uint64_t>(figures.rounds));
        std::vector<std::string> violations;
        runRound(roundSeed, figures, violations);
        ++figures.rounds;
        if (!violations.empty()) {
            // The counter has already moved on, hence rounds - 1 in the message. FAIL() returns
            // from the test, so the first bad round is the last.
            std::ostringstream message;
            message << "seed " << seed << " (PLOVTERN_STRESS_SEED=" << seed << "), round " << figures.rounds - 1
                    << ":";
            for (const auto& v : violations) message << "\n  " << v;
            FAIL() << message.str();
        }
    } while (std::chrono::steady_clock::now() < until);
    std::cout << "[stress] " << figures.rounds << " rounds, " << figures.spawned << " tasks spawned, "
              << figures.steps << " steps, " << figures.cancels << " chaos cancels, " << figures.destroyedUnderWork
              << " executors destroyed under work" << std::endl;
}
