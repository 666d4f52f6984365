// Any bytes as the director install receipt queue file, drained by its reporter against a service that takes
// every other receipt and refuses the rest. A queue that does not decode is set aside and the queue starts
// empty; from one that decodes the reporter leaves no temporary file behind, and what it saved decodes again
// with nothing set aside.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "FuzzSupport.hpp"
#include "director_install/DirectorPackInstallReceiptReporter.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace {

class AlternatingService final : public plovtern::DirectorPackInstallReceiptSending {
public:
    plovtern::async::Task<void> reportDirectorPackInstallReceipt(std::string, plovtern::JSONValue) const override {
        if (sent_++ % 2 == 1) throw plovtern::DesktopBridgeFailure("network_unavailable", "The service is away");
        co_return;
    }

private:
    mutable std::size_t sent_ = 0;
};

void drain(const std::filesystem::path& file, const std::shared_ptr<plovtern::async::ManualExecutor>& executor) {
    using namespace plovtern;
    const auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
    {
        DirectorPackInstallReceiptReporter reporter(std::make_shared<AlternatingService>(), file, executor, clock);
        auto flush = reporter.flushPending();
        auto handle = async::spawn(*executor, std::move(flush));
        executor->runUntilIdle();
        handle.result();
    }
    // The retry the refusal scheduled, stopped with its reporter.
    executor->runUntilIdle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    fuzz::silenceLog();
    static const auto executor = std::make_shared<async::ManualExecutor>();
    const auto folder = fuzz::freshScratchDirectory("director");
    const auto file = fuzz::writeScratchFile("director/director-install-receipts.v1.json", fuzz::bytesOf(data, size));
    drain(file, executor);
    // A queue that did not decode was set aside and is gone from the fuzzer's view.
    if (fuzz::entryNames(folder) != std::set<std::string>{file.filename()}) return 0;
    drain(file, executor);
    if (fuzz::entryNames(folder) != std::set<std::string>{file.filename()}) fuzz::contractBroken();
    return 0;
}
