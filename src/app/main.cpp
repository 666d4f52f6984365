// PlovternMac: the program entry. A start while another copy runs over the same data hands over to it and ends.
// Otherwise it picks the desktop (gtk with a display, else the in-memory one), creates
// the application and its delegate and runs the main loop until the user quits (SIGINT or SIGTERM here).
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "animation/ActionFrameTrackCache.hpp"
#include "animation/DesktopRenderPerformanceProfile.hpp"
#include "app/Application.hpp"
#include "app/MacAppDelegate.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "platform/Bundle.hpp"
#include "platform/Log.hpp"
#include "platform/SingleInstance.hpp"
#include "platform/StandardDirectories.hpp"
#include "platform/async/ThreadPool.hpp"

namespace {

// How long the work still running after the quit may take to end before the process ends without it.
constexpr std::chrono::seconds backgroundWorkEndSeconds{2};

// What a start decides before it reads or writes anything: run, or end (another copy runs, or whether one does
// could not be told).
struct StartClaim {
    std::unique_ptr<plovtern::SingleInstance> instance;  // none: nothing two copies could share; run anyway
    std::optional<int> exitStatus;                       // end with this
};

StartClaim claimTheStart(const plovtern::Environment& environment) {
    using namespace plovtern;
    StartClaim start;
    std::filesystem::path dataFolder;
    try {
        // Every file a copy keeps is below it, so its lock keeps out every start that would write them.
        dataFolder = StandardDirectories(environment).applicationSupport() / "Plovtern";
    } catch (const std::exception&) {
        return start;  // no home folder: nothing is kept that two copies could share
    }
    // A copy started without the check could be a second one on the same files: no start goes on unchecked.
    const auto uncheckable = [](const std::string& why) {
        log("Plovtern single instance check could not be made (" + why + "); not starting");
        return StartClaim{nullptr, 1};
    };
    auto claim = SingleInstance::claim(dataFolder);
    if (claim.heldElsewhere) {
        if (SingleInstance::requestControlPanel(dataFolder, SingleInstance::answerSeconds)) {
            log("Plovtern is already running: its control panel is brought forward");
            start.exitStatus = 0;
            return start;
        }
        // The running copy may have been quitting: once it is gone, this start takes its place.
        claim = SingleInstance::claim(dataFolder);
        if (claim.heldElsewhere) {
            // One that cannot be reached from here (no socket, another mount namespace) still runs: this start
            // has nothing left to do.
            log("Plovtern is already running but could not be reached; not starting a second copy");
            start.exitStatus = 0;
            return start;
        }
    }
    if (!claim.held) return uncheckable(claim.problem);
    // Without a socket the lock still keeps every later start out; they only cannot reach this copy.
    if (const auto problem = claim.held->listen(SingleInstance::runtimeFolder(environment))) {
        log("Plovtern single instance check: " + *problem + "; a later start cannot reach this copy");
    }
    start.instance = std::move(claim.held);
    return start;
}

// The watcher thread once it runs, and a signal that came before it did.
std::atomic<bool> watcherRunning{false};
pthread_t watcherThread;
volatile sig_atomic_t earlySignal = 0;

// Threads that shared libraries start before main (the web engine's) do not have the signals blocked: one
// that receives a signal passes it on to the watcher instead of letting it end the process.
extern "C" void forwardToWatcher(int signal) {
    if (watcherRunning.load()) pthread_kill(watcherThread, signal);
    else earlySignal = signal;
}

// Waits for SIGINT and SIGTERM on a thread of its own and turns each into a quit request on the main loop.
// The signals are blocked in every thread started from main on (the mask is inherited), so sigwait is the
// receiver.
class TerminationSignals {
public:
    TerminationSignals() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGUSR1);  // wakes the watcher when the program ends by itself
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        struct sigaction action {};
        action.sa_handler = forwardToWatcher;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    ~TerminationSignals() {
        if (!watcher_.joinable()) return;
        stopping_ = true;
        pthread_kill(watcher_.native_handle(), SIGUSR1);
        watcher_.join();
    }
    void forward(plovtern::Application& application) {
        watcher_ = std::thread([this, &application] {
            while (true) {
                int signal = 0;
                if (sigwait(&signals_, &signal) != 0) continue;
                if (stopping_) return;
                if (signal == SIGINT || signal == SIGTERM) application.terminateFromAnyThread();
            }
        });
        watcherThread = watcher_.native_handle();
        watcherRunning = true;
        if (const int early = earlySignal) pthread_kill(watcherThread, early);
    }

private:
    sigset_t signals_;
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
};

}  // namespace

int main() {
    using namespace plovtern;
    // Decoded frames are large blocks that come and go as the pets change actions. Left to the heap they
    // leave holes that hold the process at its peak; from this size up each block is mapped on its own and
    // handed back whole when freed. (A fixed threshold also keeps glibc from raising it by itself.) Frames are
    // mapped only when decoded, never when shown, so this costs a few mappings a second. Measured a minute after
    // the control panel was closed, glibc's own threshold held 3 to 4 MiB more and 256 KiB 1 to 2 MiB more, for no
    // less CPU on the main thread; four arenas instead of one per thread that ever allocated (the process runs some
    // 25 threads) held 2 to 4 MiB less than unlimited ones, for the same CPU.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_ARENA_MAX, 4);
    if (!Bundle::main()) {
        log("Plovtern must be started from inside PlovternMac.app/Contents/MacOS");
        return 2;
    }
    // Before anything reads them: ours, the libraries' and those of the processes started from here.
    removeRelativeXDGPathsFromEnvironment();
    const auto environment = Environment::process();
    // Before anything is read or written: a second start only hands over to the running copy.
    auto start = claimTheStart(environment);
    if (start.exitStatus) return *start.exitStatus;
    // Before any other thread exists, so that every thread inherits the blocked signals.
    TerminationSignals signals;
    // Before our threads too: the desktop sets the environment GTK and the web engine read.
    Application application(makeDesktopBackend(environment));
    // At least one thread per processor: action installs decode their frames on all of them.
    const auto processors = static_cast<std::size_t>(DesktopRenderPerformanceProfile::detected().activeProcessorCount);
    auto background = std::make_shared<async::ThreadPool>("Plovtern.Background", std::max<std::size_t>(4, processors));

    auto context = MacAppDelegateContext::live(application.backend().desktop, application.backend().mainExecutor,
                                               background, environment);
    context.holdsDataFolderLock = start.instance != nullptr;
    auto delegate = MacAppDelegate::make(std::move(context));
    application.setDelegate(delegate);
    application.setActivationPolicy(ApplicationActivationPolicy::regular);
    // A lost desktop ends the process where it is found: what the quit would save is saved first.
    application.backend().setSaveOnLostDesktop([weak = std::weak_ptr(delegate)] {
        if (const auto running = weak.lock()) running->saveWithoutTheDesktop();
    });
    signals.forward(application);
    if (start.instance) {
        // A later start asks for the control panel, as a relaunch does on the original platform.
        start.instance->serve([main = application.backend().mainExecutor, weak = std::weak_ptr(delegate)] {
            main->post([weak] {
                if (const auto running = weak.lock()) running->openControlPanelFromPetMenu();
            });
        });
    }
    const int status = application.run();
    // No more requests from later starts; the lock stays until the process ends.
    if (start.instance) start.instance->stopServing();
    application.backend().setSaveOnLostDesktop(nullptr);
    // No background work may outlive main: the statics it uses (the JSON file cache, the crypto library)
    // are torn down after it returns. The delegate goes first, with its slots and their tasks; what is
    // queued is dropped, and what still runs gets a short while to end.
    delegate.reset();
    const auto deadline = std::chrono::steady_clock::now() + backgroundWorkEndSeconds;
    bool ended = background->shutDownBy(deadline);
    ended = DesktopLocalDeviceStateStore::shutDownSharedCallerQueuesBy(deadline) && ended;
    ended = ActionFrameTrackQueues::shutDownSharedBy(deadline) && ended;
    if (!ended) {
        // A job blocked beyond that (a read that never returns) must not hold the quit: end the process
        // here, before anything it may still use is torn down. What the quit had to save is saved.
        log("Plovtern background work still running at quit; ending without it");
        log("Plovtern quit");
        std::fflush(nullptr);
        std::_Exit(status);
    }
    log("Plovtern quit");
    return status;
}
