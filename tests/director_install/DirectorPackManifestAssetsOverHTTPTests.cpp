// The asset and action steps against the fake director pack service, through the live cloud client on
// 127.0.0.1: a whole pack's objects fetched, stored, linked and its actions staged.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "director_install/DirectorPackInstaller.hpp"
#include "director_install/DirectorPackInstallFixture.hpp"
#include "director_install/FakeDirectorPackService.hpp"
#include "platform/async/Async.hpp"
#include "platform/async/ThreadPool.hpp"
#include "support/FailureTesting.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/TempDirectory.hpp"
#include "support/ZipFixtures.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using namespace testing::directorinstall;
using testing::FakeCloudServer;
using testing::failureOf;
using testing::TempDirectory;

// Drops each receipt, since the tests here judge the installer by files, request counts and
// failures.
class NoReceiptsOverHTTP final : public DirectorPackInstallReceiptReporting {
public:
    async::Task<void> record(DirectorPackInstallReceiptRecord) override { co_return; }
    async::Task<void> flushPending() override { co_return; }
};

// Calls the asset and action steps directly instead of running a whole install, so the parts carry
// neither a signature verifier nor a state store.
class DirectorPackManifestAssetsOverHTTPTest : public ::testing::Test {
protected:
    // Also runs as the initialiser of `installer`, so it may only use members declared above that
    // one.
    DirectorPackInstaller makeInstaller() {
        DirectorPackInstaller::Parts parts;
        parts.api = service.api();
        parts.paths = DirectorPackCachePaths{temp / "root", DesktopPolicyProvider::fallback()};
        parts.receiptReporter = std::make_shared<NoReceiptsOverHTTP>();
        return DirectorPackInstaller(std::move(parts));
    }
    // The task works on the local `binding`, which stays alive because `wait` blocks until the
    // task is done. Files go to whatever `extracted` names at the time of the call.
    void download(const BuiltPack& pack) {
        const auto binding = pack.bindingPayload();
        async::spawn(caller, installer.downloadManifestAssets(binding, binding.manifest, extracted)).wait();
    }
    // A folder that does not exist lists as empty, so an expectation of "nothing left" also holds
    // when the folder was never made.
    std::vector<std::string> listing(const fs::path& relative) const {
        const auto folder = temp / "root" / relative;
        return fs::exists(folder) ? testing::treeListing(folder) : std::vector<std::string>{};
    }

    SigningKey key;
    FakeCloudServer server;
    FakeDirectorPackService service{server};
    async::ThreadPool caller{"director-assets-test-caller", 1};
    TempDirectory temp;
    DirectorPackInstaller installer = makeInstaller();
    fs::path extracted = temp / "staging-pack" / "extracted";
};

TEST_F(DirectorPackManifestAssetsOverHTTPTest, WholePackIsFetchedOnceThenServedFromTheStore) {
    const BuiltPack pack = buildPack(key);
    service.publish(pack);

    download(pack);

    EXPECT_EQ(service.assetURLRequests().size(), 1u);
    // Downloads are counted per object, not per path: an object named at several paths still
    // counts once.
    EXPECT_EQ(service.fileDownloads(), pack.objects.size());
    const auto binding = pack.bindingPayload();
    // The installer's own grouping supplies the paths, so each path of each object is compared
    // with the published bytes.
    for (const auto& group : DirectorPackInstaller::groupedManifestAssetReferences(binding.manifest)) {
        for (const auto& path : group.paths) {
            EXPECT_EQ(testing::readBytes(extracted / path), pack.objects.at(group.descriptor.objectId)) << path;
        }
    }
    // The installs come back in the order of the pack's actions, which the index comparison below
    // depends on.
    const auto installs = installer.installActions("pet-7", binding, extracted, binding.manifest);
    ASSERT_EQ(installs.size(), pack.actionIds().size());
    for (std::size_t index = 0; index < installs.size(); ++index) {
        EXPECT_EQ(installs[index].action.actionId, pack.actionIds()[index]);
        EXPECT_TRUE(fs::exists(extracted / ".installed-actions" / pack.actionIds()[index] / "manifest.json"));
    }
    EXPECT_EQ(listing(".staging/objects"), std::vector<std::string>{});

    // A second pack directory for the same version asks the cloud for nothing.
    extracted = temp / "second-pack" / "extracted";
    download(pack);
    // Both counters run over the whole test, so unchanged totals mean the second download added
    // nothing.
    EXPECT_EQ(service.assetURLRequests().size(), 1u);
    EXPECT_EQ(service.fileDownloads(), pack.objects.size());
}

// A corrupted download has to fail without leaving anything that a later attempt would take for
// the real object.
TEST_F(DirectorPackManifestAssetsOverHTTPTest, WrongBytesFromTheServiceAreDiscardedAndFetchedAgainNextTime) {
    const BuiltPack pack = buildPack(key);
    service.publish(pack);
    const std::string waveId = pack.actionObject("wave").at("objectId");
    auto wrong = pack.objects.at(waveId);
    // Flips one bit in the middle and keeps the length, so the size check passes and the checksum
    // has to catch it.
    wrong[wrong.size() / 2] ^= 0x20;
    service.serveWrongBytes(waveId, wrong);

    const auto failure = failureOf([&] { download(pack); });

    EXPECT_EQ(failure.code, "artifact_checksum_mismatch");
    EXPECT_EQ(failure.message, "Director pack asset checksum does not match manifest");
    EXPECT_EQ(listing(".staging/objects"), std::vector<std::string>{});
    // Stored names begin with the object's digest. Other objects may already be stored when "wave"
    // fails, so only names with its digest are refused.
    for (const auto& name : listing("objects/sha256")) {
        EXPECT_FALSE(name.starts_with(pack.actionObject("wave").at("sha256").get<std::string>())) << name;
    }

    // With the right bytes served again, the same installer and the same target directory must now
    // succeed.
    service.serveWrongBytes(waveId, pack.objects.at(waveId));
    download(pack);
    EXPECT_EQ(testing::readBytes(extracted / pack.manifest["actions"][0]["artifact"].get<std::string>()),
              pack.objects.at(waveId));
}

}  // namespace
}  // namespace plovtern
