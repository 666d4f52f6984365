// What installing an action version costs: a fresh install of a 120-frame version, from the
// downloaded archive to the promoted version folder with its geometry file and loaded frames
// (hashing, extraction, layout normalisation and geometry included), and the check that answers an
// installed version from the cache. Frames are generated 256 x 256 WebP with alpha.
//
// Each runs twice: on one thread (a ManualExecutor: the work alone) and on a background pool as wide
// as the machine's processors, as the application runs it. The pool's "threads" counter is how many
// threads were busy on average during the timed installs (process CPU time over wall time).
// BM_HashExtractDecodeLoop does the same archive's hashing, extraction and frame decoding in one
// plain loop, for scale.
#include <benchmark/benchmark.h>

#include "BenchFrames.hpp"
#include "platform/SHA256.hpp"
#include <time.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "animation/ActionFrameDecoder.hpp"
#include "localcache/ActionVersionManifestPayload.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "localcache_install/ActionVersionInstaller.hpp"
#include "platform/SystemInfo.hpp"
#include "platform/async/Async.hpp"
#include "platform/async/ThreadPool.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"
#include "support/ZipFixtures.hpp"

using namespace plovtern;
namespace fs = std::filesystem;

namespace {

constexpr int frameSize = 256;
constexpr int frameCount = 120;
const std::string petId = "bench-pet";
const std::string actionId = "idle_breathe";
const std::string versionId = "rev-1";
const std::string downloadUrl = "https://cdn.example/bench.zip";

std::string webpFrame(int frame) { return plovtern::bench::driftingDiscWebP(frameSize, frame); }

std::string sha256Hex(const fs::path& file) { return lowercaseHex(sha256OfFile(file)); }

// Hands over the archive as a download would leave it: a hard link, so that no copying is timed.
class LocalArtifactProvider final : public ActionVersionArtifactProviding {
public:
    LocalArtifactProvider(nlohmann::json descriptor, fs::path archive)
        : descriptor_(std::move(descriptor)), archive_(std::move(archive)) {}

    async::Task<JSONValue> getActionVersionArtifact(std::string, std::string, std::string) override {
        co_return *JSONValue::fromAny(descriptor_);
    }
    async::Task<fs::path> downloadFile(std::string, fs::path destinationURL, std::optional<std::int64_t>, std::string,
                                       std::string, bool, int) override {
        std::error_code error;
        fs::remove(destinationURL, error);
        fs::create_hard_link(archive_, destinationURL, error);
        if (error) fs::copy_file(archive_, destinationURL, fs::copy_options::overwrite_existing);
        co_return destinationURL;
    }

private:
    nlohmann::json descriptor_;
    fs::path archive_;
};

// The process's CPU seconds so far, all threads together.
double processCPUSeconds() {
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// CPU seconds of the whole process against wall seconds over the measured calls: how many threads
// were busy on average. One job handing over to the next on another thread still counts as one.
class BusyThreads {
public:
    template <class F>
    void measure(F&& call) {
        const double cpu = processCPUSeconds();
        const auto start = std::chrono::steady_clock::now();
        call();
        wallSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpuSeconds_ += processCPUSeconds() - cpu;
    }
    double average() const { return wallSeconds_ > 0 ? cpuSeconds_ / wallSeconds_ : 0; }

private:
    double cpuSeconds_ = 0;
    double wallSeconds_ = 0;
};

// The archive and two installers over caches of their own, for the whole run: one on the
// benchmark's thread, one on a background pool.
class Fixture {
public:
    static Fixture& shared() {
        static Fixture fixture;
        return fixture;
    }

    const async::ThreadPool& pool() const { return *pool_; }
    fs::path poolVersionDirectory() const { return poolCacheRoot_ / petId / "actions" / actionId / versionId; }

    ActionVersionInstallResult installOnPool() {
        return async::spawn(*pool_, poolInstaller_->install(petId, actionId, versionId)).wait();
    }

    std::int64_t archiveBytes() const { return archiveBytes_; }
    const fs::path& archive() const { return archive_; }
    const std::string& archiveSHA256() const { return sha256_; }
    fs::path versionDirectory() const { return cacheRoot_ / petId / "actions" / actionId / versionId; }

    ActionVersionInstallResult install() {
        auto handle = async::spawn(*executor_, installer_->install(petId, actionId, versionId));
        executor_->runUntilIdle();
        return handle.result();
    }

private:
    Fixture() {
        auto manifest = testing::versionManifest(actionId, versionId, frameCount);
        manifest["frameSize"] = {frameSize, frameSize};
        manifest["framePathPattern"] = "frames/frame_%04d.webp";
        // The archive names its frames otherwise, so the layout is normalised as a real one is.
        auto archiveManifest = manifest;
        archiveManifest["framePathPattern"] = "export/pose_%04d.webp";
        const auto naming = ActionVersionManifestPayload::fromJSON(*JSONValue::fromAny(archiveManifest),
                                                                   DesktopPolicyProvider::fallback());
        std::vector<testing::ZipFixtureEntry> entries{testing::zipFile("manifest.json", archiveManifest.dump(2))};
        for (int frame = 1; frame <= frameCount; ++frame) {
            // Already compressed: stored, as an exporter would.
            entries.push_back(testing::storedZipFile(naming.framePath(frame), webpFrame(frame)));
        }
        archive_ = temp_ / "bench.zip";
        testing::writeZip(archive_, entries);
        archiveBytes_ = static_cast<std::int64_t>(fs::file_size(archive_));
        sha256_ = sha256Hex(archive_);

        const nlohmann::json descriptor{{"petId", petId},
                                        {"actionId", actionId},
                                        {"actionVersionId", versionId},
                                        {"sizeBytes", archiveBytes_},
                                        {"sha256", sha256_},
                                        {"downloadUrl", downloadUrl},
                                        {"manifest", manifest}};
        cacheRoot_ = temp_ / "DesktopCache";
        installer_ = std::make_unique<ActionVersionInstaller>(
            std::make_shared<LocalArtifactProvider>(descriptor, archive_),
            LocalActionVersionCache{ActionVersionCachePaths{cacheRoot_, DesktopPolicyProvider::fallback()},
                                    &LocalJSONFileCache::shared(), DesktopPolicyProvider::fallback()},
            std::make_shared<ZipArchiveExtractor>(), executor_);
        poolCacheRoot_ = temp_ / "PoolDesktopCache";
        poolInstaller_ = std::make_unique<ActionVersionInstaller>(
            std::make_shared<LocalArtifactProvider>(descriptor, archive_),
            LocalActionVersionCache{ActionVersionCachePaths{poolCacheRoot_, DesktopPolicyProvider::fallback()},
                                    &LocalJSONFileCache::shared(), DesktopPolicyProvider::fallback()},
            std::make_shared<ZipArchiveExtractor>(),
            std::shared_ptr<async::Executor>(std::shared_ptr<void>(), pool_.get()));
    }

    testing::TempDirectory temp_;
    fs::path archive_;
    std::int64_t archiveBytes_ = 0;
    std::string sha256_;
    fs::path cacheRoot_;
    // Everything runs on the benchmark's thread: the figures are the work, not thread hand-overs.
    std::shared_ptr<async::ManualExecutor> executor_ = std::make_shared<async::ManualExecutor>();
    std::unique_ptr<ActionVersionInstaller> installer_;
    fs::path poolCacheRoot_;
    // Owned here, never by its own jobs; destroyed after the installer that borrows it.
    std::unique_ptr<async::ThreadPool> pool_ =
        std::make_unique<async::ThreadPool>("Plovtern.InstallBench", SystemInfo::activeProcessors());
    std::unique_ptr<ActionVersionInstaller> poolInstaller_;
};

void reportPool(benchmark::State& state, const Fixture& fixture, const BusyThreads& busy) {
    state.counters["threads"] = busy.average();
    state.counters["pool_width"] = static_cast<double>(fixture.pool().width());
}

void BM_InstallFreshVersion(benchmark::State& state) {
    auto& fixture = Fixture::shared();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(fixture.versionDirectory());
        state.ResumeTiming();
        benchmark::DoNotOptimize(fixture.install());
    }
    state.SetBytesProcessed(state.iterations() * fixture.archiveBytes());
    state.counters["archive_MB"] = static_cast<double>(fixture.archiveBytes()) / 1e6;
}
BENCHMARK(BM_InstallFreshVersion)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_AnswerInstalledVersionFromCache(benchmark::State& state) {
    auto& fixture = Fixture::shared();
    fixture.install();
    for (auto _ : state) benchmark::DoNotOptimize(fixture.install());
}
BENCHMARK(BM_AnswerInstalledVersionFromCache)->Unit(benchmark::kMicrosecond);

void BM_InstallFreshVersionOnPool(benchmark::State& state) {
    auto& fixture = Fixture::shared();
    BusyThreads busy;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(fixture.poolVersionDirectory());
        state.ResumeTiming();
        busy.measure([&] { benchmark::DoNotOptimize(fixture.installOnPool()); });
    }
    state.SetBytesProcessed(state.iterations() * fixture.archiveBytes());
    reportPool(state, fixture, busy);
}
BENCHMARK(BM_InstallFreshVersionOnPool)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_AnswerInstalledVersionFromCacheOnPool(benchmark::State& state) {
    auto& fixture = Fixture::shared();
    fixture.installOnPool();
    BusyThreads busy;
    for (auto _ : state) busy.measure([&] { benchmark::DoNotOptimize(fixture.installOnPool()); });
    reportPool(state, fixture, busy);
}
BENCHMARK(BM_AnswerInstalledVersionFromCacheOnPool)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What one thread needs for the archive without the installer: digest, extraction, every frame
// decoded with its mask.
void BM_HashExtractDecodeLoop(benchmark::State& state) {
    auto& fixture = Fixture::shared();
    const testing::TempDirectory scratch;
    const ZipArchiveExtractor extractor;
    const auto policy = DesktopPolicyProvider::fallback();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(scratch / "extracted");
        fs::create_directories(scratch / "extracted");
        state.ResumeTiming();
        benchmark::DoNotOptimize(LocalActionVersionCache::verifySHA256(fixture.archive(), fixture.archiveSHA256()));
        extractor.extractArchive(fixture.archive(), scratch / "extracted", {});
        for (int frame = 1; frame <= frameCount; ++frame) {
            char name[32];
            std::snprintf(name, sizeof name, "export/pose_%04d.webp", frame);
            const auto file = scratch / "extracted" / name;
            benchmark::DoNotOptimize(ActionFrameDecoder::decodeFrame(file, frame, true, policy, std::nullopt));
        }
    }
    state.SetBytesProcessed(state.iterations() * fixture.archiveBytes());
}
BENCHMARK(BM_HashExtractDecodeLoop)->Unit(benchmark::kMillisecond)->MinTime(3);

// The parts alone, for scale: extraction with its checks, and the streamed digest.
void BM_ExtractArchive(benchmark::State& state) {
    auto& fixture = Fixture::shared();
    const testing::TempDirectory scratch;
    const ZipArchiveExtractor extractor;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(scratch / "extracted");
        fs::create_directories(scratch / "extracted");
        state.ResumeTiming();
        extractor.extractArchive(fixture.archive(), scratch / "extracted", {});
    }
    state.SetBytesProcessed(state.iterations() * fixture.archiveBytes());
}
BENCHMARK(BM_ExtractArchive)->Unit(benchmark::kMillisecond);

void BM_VerifyArchiveSHA256(benchmark::State& state) {
    auto& fixture = Fixture::shared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(LocalActionVersionCache::verifySHA256(fixture.archive(), fixture.archiveSHA256()));
    }
    state.SetBytesProcessed(state.iterations() * fixture.archiveBytes());
}
BENCHMARK(BM_VerifyArchiveSHA256)->Unit(benchmark::kMillisecond);

// The built-in pets' library as each behavior decision reads it: both pets already seeded, every action's
// manifest read and every frame's presence checked.
void BM_BuiltInPetLibrary(benchmark::State& state) {
    const fs::path resources =
        fs::path(PLOVTERN_BENCH_BUILD_DIR) /
        "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources";
    if (!fs::exists(resources / "OfficialPets")) {
        state.SkipWithError("the built-in pets are not built");
        return;
    }
    const testing::TempDirectory cacheFolder;
    LocalJSONFileCache jsonCache;
    const auto policy = DesktopPolicyProvider::fallback();
    LocalActionVersionCache cache{ActionVersionCachePaths{cacheFolder / "DesktopCache", policy}, &jsonCache, policy};
    BundledOfficialPetProvider provider(resources, cache, policy, DesktopPersistenceScope::production);
    const auto first = provider.petLibrary();  // seeds
    state.counters["pets"] = static_cast<double>(first.object()->at("pets").array()->size());
    for (auto _ : state) benchmark::DoNotOptimize(provider.petLibrary());
}
BENCHMARK(BM_BuiltInPetLibrary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
