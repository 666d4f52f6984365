// Preview image requests through the preview scheme service on the headless web view: a 48x48 PNG frame,
// read off the main thread and answered on it.

#include <benchmark/benchmark.h>

#include "animation/FrameFixtures.hpp"
#include "preview/LocalPreviewRegistry.hpp"
#include "preview/LocalPreviewService.hpp"
#include "localcache/InstalledPetRuntimeIndex.hpp"
#include "platform/async/ManualExecutor.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/headless/HeadlessWebView.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"

namespace {

using namespace plovtern;

struct PreviewBench {
    testing::TempDirectory cache;
    std::shared_ptr<async::ManualExecutor> main = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<LocalPreviewRegistry> registry =
        std::make_shared<LocalPreviewRegistry>(DesktopPolicyProvider::fallback());
    HeadlessWebView webView;
    std::shared_ptr<LocalPreviewService> service;
    std::string url;

    explicit PreviewBench(std::shared_ptr<async::Executor> files) {
        testing::RGBAImage image(48, 48, 255);
        image.fill(8, 8, 32, 32);
        testing::writeFile(cache / "pet/frames/frame_0001.png", testing::encodePNG(image));
        InstalledPetRuntimeAction action;
        action.actionId = "idle_breathe";
        action.actionVersionId = "v1";
        action.frameURLs = {cache / "pet/frames/frame_0001.png"};
        url = registry->registerAction("pet", action).at(0);
        service = LocalPreviewService::make(registry, DesktopPolicyProvider::fallback(), main, {cache.path()},
                                            std::move(files));
        service->install(webView);
    }
};

// The production shape: reads on a pool two wide, answers on the (here manual) main thread.
void BM_PreviewFrameRequest_ReadPool(benchmark::State& state) {
    auto pool = std::make_shared<async::ThreadPool>("bench-preview-read", 2);
    PreviewBench bench(pool);
    for (auto _ : state) {
        auto response = bench.webView.requestSchemeURL(bench.url);
        while (!response->answered()) bench.main->runUntilIdle();
        if (response->statusCode != 200) state.SkipWithError("not served");
        benchmark::DoNotOptimize(response->body.data());
    }
    state.SetItemsProcessed(state.iterations());
    bench.service.reset();
    pool->shutDown();
}
BENCHMARK(BM_PreviewFrameRequest_ReadPool)->UseRealTime();

// The service's own cost: every step run in place, no thread hops.
void BM_PreviewFrameRequest_Inline(benchmark::State& state) {
    auto files = std::make_shared<async::ManualExecutor>();
    PreviewBench bench(files);
    for (auto _ : state) {
        auto response = bench.webView.requestSchemeURL(bench.url);
        files->runUntilIdle();
        bench.main->runUntilIdle();
        if (response->statusCode != 200) state.SkipWithError("not served");
        benchmark::DoNotOptimize(response->body.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreviewFrameRequest_Inline);

}  // namespace

BENCHMARK_MAIN();
