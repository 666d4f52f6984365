// The cloud client's hot paths against the fake cloud service on 127.0.0.1: a download to a file next to the
// curl command line fetching the same file, the overhead of one small JSON request, and server-sent events
// parsed per second.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopGenerationTaskEventStream.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/async/Async.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using plovtern::testing::FakeCloudServer;

namespace {

// The served body, the size handed to downloadFile and the throughput figures all use this value,
// so they must change together.
constexpr std::size_t downloadBytes = 64 * 1024 * 1024;

struct Service {
    Service() {
        std::string body(downloadBytes, '\0');
        // 251 is prime, so the pattern runs through 251 different values before repeating: 0, 131,
        // 11 (262 - 251), and so on.
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
        server.serveFile("/files/artifact.zip", std::move(body));
        server.route("GET", "/api/v1/desktop/pet-library", [](const auto&) {
            return FakeCloudServer::ok({{"pets", nlohmann::json::array()}, {"activePetIds", nlohmann::json::array()}});
        });
    }
    FakeCloudServer server;
    plovtern::testing::TempDirectory folder;
    // Declared last, so it is destroyed first, before the folder and server that its work uses.
    async::ThreadPool caller{"cloud-bench", 1};
};

// Built on the first call and then shared. The download benchmarks make that call before their
// loops, so filling the body is not timed.
Service& service() {
    static Service shared;
    return shared;
}

// One shared session fills all three session parameters, and the token coroutine returns at once,
// so no token fetch enters the timings.
DesktopAPIClient client() {
    const auto session = CurlHTTPSession::shared();
    return DesktopAPIClient(service().server.baseURL(), session, session, session, 5.0,
                            DesktopAPIBackendMode::serverApiLocal,
                            []() -> async::Task<std::optional<std::string>> { co_return std::string("token"); },
                            DesktopAPIClient::noAccessTokenInvalidator());
}

void BM_DownloadFile(benchmark::State& state) {
    const DesktopAPIClient api = client();
    const auto destination = service().folder.path() / "client.zip";
    for (auto _ : state) {
        // Timed along with the download, as in the curl case, so the two stay comparable. A
        // missing file, as on the first pass, is no error.
        std::filesystem::remove(destination);
        auto download = api.downloadFile(service().server.url("/files/artifact.zip"), destination,
                                         static_cast<std::int64_t>(downloadBytes), "artifact_download_failed",
                                         "Artifact");
        // The download is started through the one-thread pool while this thread blocks, so
        // transfers never overlap. Wall time is reported because this thread's CPU time would miss
        // work done elsewhere.
        async::spawn(service().caller, std::move(download)).wait();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * downloadBytes));
}
BENCHMARK(BM_DownloadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same file with the curl command line, for scale.
void BM_DownloadFileWithCurlCommand(benchmark::State& state) {
    const auto destination = service().folder.path() / "curl.zip";
    const std::string command =
        "curl -s -o '" + destination.string() + "' '" + service().server.url("/files/artifact.zip") + "'";
    for (auto _ : state) {
        std::filesystem::remove(destination);
        // Each pass also pays for starting a shell and a curl process, which the client's figure
        // does not include.
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * downloadBytes));
}
BENCHMARK(BM_DownloadFileWithCurlCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallAuthenticatedRequest(benchmark::State& state) {
    const DesktopAPIClient api = client();
    for (auto _ : state) {
        auto request = api.apiRequest("GET", "/api/v1/desktop/pet-library");
        benchmark::DoNotOptimize(async::spawn(service().caller, std::move(request)).wait());
    }
}
BENCHMARK(BM_SmallAuthenticatedRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A task event as the service sends it, parsed from the body's bytes to a message.
void BM_ParseServerSentEvents(benchmark::State& state) {
    std::string body;
    for (int i = 0; i < 1000; ++i) {
        body += "id: " + std::to_string(i) +
                "\nevent: generation.task.event\ndata: {\"taskId\":\"task-1\",\"eventId\":\"" + std::to_string(i) +
                "\",\"eventType\":\"worker.job_leased\",\"createdAt\":\"2026-12-14T10:00:00Z\",\"payload\":"
                "{\"jobType\":\"action_sheet\"}}\n\n";
    }
    // Runs on across iterations, so it is already a total, while the byte count below must be
    // multiplied by the iterations.
    std::size_t messages = 0;
    for (auto _ : state) {
        // Fresh for each pass, so no partial line or event carries over from the last.
        DesktopSSELineSplitter splitter;
        DesktopSSEParser parser;
        // The body is 183,780 bytes, so this makes twelve pieces, the last 3,556 bytes because
        // substr stops at the end. Pieces can end inside a line, which the splitter has to carry
        // into the next push.
        for (std::size_t at = 0; at < body.size(); at += 16384) {
            for (const auto& line : splitter.push(std::string_view(body).substr(at, 16384))) {
                if (parser.parse(line)) ++messages;
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseServerSentEvents)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
