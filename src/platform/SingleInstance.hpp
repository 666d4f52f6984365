#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace plovtern {

class Environment;

// One running copy per data folder. The copy that runs holds an flock'ed lock file inside its data folder, so
// that every start that would write the same files meets the same lock, whatever its environment says (another
// runtime or temporary folder, the folder reached through a link or a bind mount). It listens on a unix-domain
// socket in its runtime folder and writes where into the lock file; a later start finds the lock taken, reads
// where to ask the running copy to show its control panel, and ends. The lock is the truth: the kernel drops it
// with the process however that ends, and the next holder replaces what a crashed run left behind.
class SingleInstance {
public:
    // What a request line may hold at most; a peer that sends more is cut off unheard.
    static constexpr std::size_t maximumRequestBytes = 64;
    // How long a later start waits for the running copy to say it shows its control panel.
    static constexpr double answerSeconds = 5;
    // The lock file's name in the data folder.
    static constexpr const char* lockFileName = "instance.lock";

    // Where the socket lives: the first of $XDG_RUNTIME_DIR, a folder of the user's own under the temporary
    // folder ($TMPDIR, else /tmp) and one under the user's cache folder that is the user's alone: a real folder
    // (no link), the user's, that no one else may enter. The last two are made with mode 700 when missing. Each
    // one passed over is logged. None when no candidate is private: another user who can write there could
    // take the socket's name or answer in our place.
    static std::optional<std::filesystem::path> runtimeFolder(const Environment& environment);

    // The outcome of a start's claim: this process holds the lock (`held`), another running copy does
    // (`heldElsewhere`), or neither could be told (`problem` says why).
    struct Claim {
        std::unique_ptr<SingleInstance> held;
        bool heldElsewhere = false;
        std::string problem;
    };
    // Takes the lock of `dataFolder` without waiting, making the folder and its lock file when missing. Writes
    // nothing else; a claim that finds the lock held writes nothing at all.
    static Claim claim(const std::filesystem::path& dataFolder);

    // Asks the copy holding the lock of `dataFolder` to show its control panel; true once it said it will. False
    // at once when that copy said it cannot be reached; else connection attempts go on until `seconds` have
    // passed, since the holder may still be starting. Writes nothing.
    static bool requestControlPanel(const std::filesystem::path& dataFolder, double seconds);

    // Stops serving, removes the socket and releases the lock.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Listens on a socket in `runtimeFolder` and writes where into the lock file; with no folder, writes that
    // this copy cannot be reached, so that later starts do not wait for it. What went wrong, if anything: the
    // lock is held all the same and keeps every later start out, which then only cannot reach this copy. Call it
    // once.
    std::optional<std::string> listen(const std::optional<std::filesystem::path>& runtimeFolder);

    // How the server treats its peers.
    struct Limits {
        // How long one peer may take to send its request after it was let in.
        std::chrono::milliseconds requestTime{1000};
        // Peers heard at once; a newcomer beyond them pushes out the one that has waited longest, so that idle
        // connections cost a bounded number of descriptors and never keep a request from being heard.
        std::size_t peers = 32;
    };
    // Answers requests on a thread of its own until destruction: `onShowControlPanel` runs there for each
    // well-formed request from a process of the same user, after the requester was told yes. Call it once,
    // after listen().
    void serve(std::function<void()> onShowControlPanel);
    void serve(std::function<void()> onShowControlPanel, Limits limits);

    // Stops answering and removes the socket, keeping the lock: a quitting copy still owns its files, and a
    // later start hears no answer instead of a yes nobody acts on.
    void stopServing();

    const std::filesystem::path& lockPath() const { return lockPath_; }
    // Where it listens, or listened; empty when it never did.
    const std::filesystem::path& socketPath() const { return socketPath_; }

private:
    SingleInstance(int lock, std::filesystem::path lockPath);
    void serveUntilStopped(const std::function<void()>& onShowControlPanel, Limits limits) const;

    int lock_ = -1;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::filesystem::path lockPath_;
    std::filesystem::path socketPath_;
    std::thread server_;
};

}  // namespace plovtern
