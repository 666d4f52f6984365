// What installing a director pack costs, through the installer's entry point against the fake director pack
// service on 127.0.0.1 (live cloud client, libcurl): a pack of 20 actions of 120 frames each (256 x 256 lossy
// WebP with alpha), its rules, screen effects with an atlas image, and motion timelines.
//
//  - BM_FreshInstall: an empty cache; every object is downloaded, verified, stored, every action extracted,
//    the pack staged, promoted and its frames loaded.
//  - BM_ReinstallFromSharedStores: the pack directory is gone but the object store and the extracted actions
//    are kept: nothing is downloaded or extracted; staging, promotion and frame loading remain.
//  - BM_CacheReuseHit: the installed version is intact and reused without the network.
//  - BM_CachedInstallResult: the reuse check alone.
//
// Counters per iteration: "downloads" (files fetched) and "extractions" (action archives extracted), so the
// reuse paths show that they fetch and extract nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchFrames.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "director_install/DirectorPackInstallFixture.hpp"
#include "director_install/FakeDirectorPackService.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "platform/async/Async.hpp"
#include "platform/async/ThreadPool.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using namespace plovtern::testing::directorinstall;
namespace fs = std::filesystem;

namespace {

constexpr int actionCount = 20;
constexpr int framesPerAction = 120;
constexpr std::uint32_t frameSide = 256;

// Receipts are queued work the install does not wait on; none is kept here.
class DiscardingReceiptReporter final : public DirectorPackInstallReceiptReporting {
public:
    async::Task<void> record(DirectorPackInstallReceiptRecord) override { co_return; }
    async::Task<void> flushPending() override { co_return; }
};

class CountingExtractor final : public ActionVersionArchiveExtracting {
public:
    void extractArchive(const fs::path& archiveURL, const fs::path& destination) override {
        ++count;
        inner_.extractArchive(archiveURL, destination);
    }
    std::atomic<long> count{0};

private:
    ZipArchiveExtractor inner_{DesktopPolicyProvider::fallback()};
};

// The pack, its service and a cache folder, made once for the whole run.
class Fixture {
public:
    static Fixture& shared() {
        static Fixture fixture;
        return fixture;
    }

    // A new installer over the cache folder (its state read afresh).
    DirectorPackInstaller installer() const {
        DirectorPackInstaller::Parts parts;
        parts.api = service_.api(30);
        parts.paths = DirectorPackCachePaths{root(), DesktopPolicyProvider::fallback()};
        parts.actionExtractor = extractor_;
        parts.signatureVerifier = sharedVerifierTrusting(key_);
        parts.receiptReporter = std::make_shared<DiscardingReceiptReporter>();
        return DirectorPackInstaller(std::move(parts));
    }

    DirectorPackInstallResult install(const DirectorPackInstaller& installer) {
        auto result = async::spawn(caller_, installer.install(pack_.recipe.petId, binding_)).wait();
        if (result.installedActions.size() != static_cast<std::size_t>(actionCount)) {
            throw std::runtime_error("install did not answer every action");
        }
        return result;
    }

    void clearCache() const {
        fs::remove_all(root());
        fs::create_directories(root());
    }
    void removePackDirectory() const {
        fs::remove_all(DirectorPackCachePaths{root(), DesktopPolicyProvider::fallback()}.packDirectory(
            pack_.recipe.petId, pack_.recipe.versionId));
    }

    fs::path root() const { return temp_ / "director-packs"; }
    const std::string& petId() const { return pack_.recipe.petId; }
    const DesktopDirectorPackBindingPayload& binding() const { return binding_; }
    std::size_t downloads() const { return service_.fileDownloads(); }
    long extractions() const { return extractor_->count.load(); }
    double packMegabytes() const {
        double bytes = static_cast<double>(pack_.manifestBytes.size());
        for (const auto& [id, object] : pack_.objects) bytes += static_cast<double>(object.size());
        return bytes / 1e6;
    }

private:
    Fixture() {
        std::vector<std::string> frames;
        for (int index = 1; index <= framesPerAction; ++index) {
            frames.push_back(plovtern::bench::driftingDiscWebP(static_cast<int>(frameSide), index));
        }
        PackRecipe recipe;
        recipe.actionCount = actionCount;
        recipe.framesPerAction = framesPerAction;
        for (int index = 0; index < actionCount; ++index) {
            const std::string actionId = fixtureActionId(index);
            recipe.archiveOverrides[actionId] = actionArchiveBytesWithFrames(
                actionId, actionId + "_v1", framesPerAction, fixtureFps, fixtureLoopType(index),
                [&frames](int frame) { return frames[static_cast<std::size_t>(frame - 1)]; }, frameSide);
        }
        pack_ = buildPack(key_, recipe);
        binding_ = pack_.bindingPayload();
        service_.publish(pack_);
        clearCache();
    }

    SigningKey key_;
    testing::TempDirectory temp_;
    testing::FakeCloudServer server_;
    FakeDirectorPackService service_{server_};
    std::shared_ptr<CountingExtractor> extractor_ = std::make_shared<CountingExtractor>();
    BuiltPack pack_;
    DesktopDirectorPackBindingPayload binding_;
    async::ThreadPool caller_{"director-install-bench", 1};
};

// Downloads and extractions per iteration.
class WorkCounters {
public:
    explicit WorkCounters(const Fixture& fixture)
        : fixture_(fixture), downloads_(fixture.downloads()), extractions_(fixture.extractions()) {}
    void report(benchmark::State& state) const {
        const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
        state.counters["downloads"] = static_cast<double>(fixture_.downloads() - downloads_) / iterations;
        state.counters["extractions"] = static_cast<double>(fixture_.extractions() - extractions_) / iterations;
        state.counters["pack_MB"] = fixture_.packMegabytes();
    }

private:
    const Fixture& fixture_;
    std::size_t downloads_;
    long extractions_;
};

// One install per iteration, each after `prepare` has set the cache up outside the timing.
void timeInstalls(benchmark::State& state, const std::function<void(Fixture&)>& prepare) {
    auto& fixture = Fixture::shared();
    const WorkCounters counters(fixture);
    for (auto _ : state) {
        state.PauseTiming();
        prepare(fixture);
        const auto installer = fixture.installer();
        state.ResumeTiming();
        auto result = fixture.install(installer);
        benchmark::DoNotOptimize(result);
    }
    counters.report(state);
}

void BM_FreshInstall(benchmark::State& state) {
    timeInstalls(state, [](Fixture& fixture) { fixture.clearCache(); });
}
BENCHMARK(BM_FreshInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_ReinstallFromSharedStores(benchmark::State& state) {
    auto& fixture = Fixture::shared();
    fixture.clearCache();
    fixture.install(fixture.installer());
    timeInstalls(state, [](Fixture& shared) { shared.removePackDirectory(); });
}
BENCHMARK(BM_ReinstallFromSharedStores)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CacheReuseHit(benchmark::State& state) {
    auto& fixture = Fixture::shared();
    fixture.clearCache();
    const auto installer = fixture.installer();
    fixture.install(installer);
    const WorkCounters counters(fixture);
    for (auto _ : state) {
        auto result = fixture.install(installer);
        benchmark::DoNotOptimize(result);
    }
    counters.report(state);
}
BENCHMARK(BM_CacheReuseHit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedInstallResult(benchmark::State& state) {
    auto& fixture = Fixture::shared();
    fixture.clearCache();
    const auto installer = fixture.installer();
    fixture.install(installer);
    const WorkCounters counters(fixture);
    for (auto _ : state) {
        auto result = installer.cachedInstallResult(fixture.petId(), fixture.binding());
        if (!result) throw std::runtime_error("the installed version was not reused");
        benchmark::DoNotOptimize(result);
    }
    counters.report(state);
}
BENCHMARK(BM_CachedInstallResult)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
