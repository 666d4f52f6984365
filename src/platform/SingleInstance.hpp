#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace plovtern {

class Environment;

// One running copy per user and data folder. The copy that runs holds an flock'ed lock file and listens on a
// unix-domain socket beside it; a later start finds the lock taken, asks the running copy over the socket to
// show its control panel and ends. The lock is the truth: the kernel drops it with the process however that
// ends, and the next holder replaces whatever socket file a crashed run left behind.
class SingleInstance {
public:
    // What a request line may hold at most; a peer that sends more is cut off unheard.
    static constexpr std::size_t maximumRequestBytes = 64;
    // How long a later start waits for the running copy to say it shows its control panel.
    static constexpr double answerSeconds = 5;

    // Where the lock and the socket live: the first of $XDG_RUNTIME_DIR, a folder of the user's own under the
    // temporary folder ($TMPDIR, else /tmp) and one under the user's cache folder that is the user's alone: a
    // real folder (no link), the user's, that no one else may enter. The last two are made with mode 700 when
    // missing. Each one passed over is logged. None when no candidate is private: another user who can write
    // there could hold the lock for us or keep us from opening it.
    static std::optional<std::filesystem::path> runtimeFolder(const Environment& environment);

    // The outcome of a start's claim: this process holds the lock (`held`), another running copy does
    // (`heldElsewhere`), or neither could be told (`problem` says why).
    struct Claim {
        std::unique_ptr<SingleInstance> held;
        bool heldElsewhere = false;
        std::string problem;
    };
    // Takes the lock for `dataFolder` in `folder` without waiting, and on success starts listening. Writes
    // nothing but the lock and the socket.
    static Claim claim(const std::filesystem::path& folder, const std::filesystem::path& dataFolder);

    // Asks the copy holding the lock for `dataFolder` to show its control panel; true once it said it will.
    // Connection attempts go on until `seconds` have passed, since the holder may still be starting.
    static bool requestControlPanel(const std::filesystem::path& folder, const std::filesystem::path& dataFolder,
                                    double seconds);

    // Stops serving, removes the socket and releases the lock.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Answers requests on a thread of its own until destruction: `onShowControlPanel` runs there for each
    // well-formed request from a process of the same user, after the requester was told yes. Call it once.
    void serve(std::function<void()> onShowControlPanel);

    // Stops answering and removes the socket, keeping the lock: a quitting copy still owns its files, and a
    // later start hears no answer instead of a yes nobody acts on.
    void stopServing();

    const std::filesystem::path& socketPath() const { return socketPath_; }

private:
    SingleInstance(int lock, int listener, std::filesystem::path socketPath);
    void serveUntilStopped(const std::function<void()>& onShowControlPanel) const;

    int lock_ = -1;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::filesystem::path socketPath_;
    std::thread server_;
};

}  // namespace plovtern
