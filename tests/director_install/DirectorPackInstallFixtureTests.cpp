// The install fixture's packs read and verify as the installer reads and verifies them, and the fake service
// answers every route through the live cloud client on 127.0.0.1.

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "director/DirectorPackCloudPayloads.hpp"
#include "director/DirectorPackManifest.hpp"
#include "director_install/DirectorPackInstallFixture.hpp"
#include "director_install/FakeDirectorPackService.hpp"
#include "localcache/ActionVersionManifestPayload.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/async/Async.hpp"
#include "platform/async/ThreadPool.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "support/FailureTesting.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using namespace testing::directorinstall;
using testing::FakeCloudServer;
using testing::failureOf;
using testing::TempDirectory;

// Every descriptor the manifest names.
std::vector<json> descriptors(const json& manifest) {
    // Goes through the three places a manifest can name an object: its actions, the single-object
    // members and the screen effect assets. Actions and their `artifactObject` are required,
    // because `at` throws when they are missing; the rest may be absent and then add nothing.
    std::vector<json> result;
    for (const auto& action : manifest.at("actions")) result.push_back(action.at("artifactObject"));
    for (const char* member : {"rulesObject", "screenEffectsObject", "motionTimelinesObject"}) {
        if (manifest.contains(member)) result.push_back(manifest.at(member));
    }
    // `value` supplies an empty array when the member is absent, so a pack without screen effects
    // passes through here without a throw. The bare pack in the test below therefore yields one
    // descriptor, the one of its single action.
    for (const auto& asset : manifest.value("screenEffectAssets", json::array())) result.push_back(asset.at("object"));
    return result;
}

// Checks a descriptor against the real bytes by size and by digest. Both checks are EXPECTs, so
// one wrong descriptor does not hide those that follow it in a loop.
void expectDescribes(const json& descriptor, const std::string& bytes) {
    EXPECT_EQ(descriptor.at("sizeBytes").get<std::int64_t>(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(descriptor.at("sha256").get<std::string>(), sha256Hex(bytes));
}

// GoogleTest builds a new fixture object for each test, so packs within one test share a signer
// while separate tests do not.
class DirectorPackInstallFixtureTest : public ::testing::Test {
protected:
    SigningKey key;
};

// Reads one pack in three ways, as served manifest bytes, as a binding and as a projection, and
// requires all three to agree with the recipe it was built from.
TEST_F(DirectorPackInstallFixtureTest, PackReadsAsManifestBindingAndProjection) {
    const struct {
        const char* name;
        PackRecipe recipe;
        // Written as actions plus other objects. `descriptors` finds at most three single-object
        // members, so the 4 can only be reached with at least one screen effect asset among them;
        // the bare recipe switches the extras off and leaves 1.
        std::size_t objectCount;
    } cases[] = {
        {"defaults", PackRecipe{}, 2 + 4},
        {"bare", PackRecipe{.actionCount = 1, .rules = false, .screenEffects = false, .motionTimelines = false}, 1},
        {"overlay, five actions",
         PackRecipe{.versionId = "dv_9", .versionNo = 9, .runtimeMode = "directorOverlay", .actionCount = 5}, 5 + 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BuiltPack pack = buildPack(key, c.recipe);

        // The pack object is the manifest as served, and its descriptor describes those bytes.
        EXPECT_EQ(json::parse(pack.manifestBytes), pack.manifest);
        expectDescribes(pack.packObject, pack.manifestBytes);
        // Parsed from the served bytes and not taken from `pack.manifest`, so the typed reader
        // sees what a client would receive.
        const auto manifest = DirectorPackManifestPayload::read(jsonValue(json::parse(pack.manifestBytes)));
        EXPECT_EQ(manifest.runtimeMode, c.recipe.runtimeMode);
        EXPECT_EQ(manifest.scope.targetPetId, c.recipe.petId);
        EXPECT_EQ(manifest.actions.size(), static_cast<std::size_t>(c.recipe.actionCount));
        EXPECT_EQ(manifest.rules.has_value(), c.recipe.rules);
        // Both sides are negated on purpose: the asset list has to be empty exactly when the
        // recipe turns screen effects off.
        EXPECT_EQ(manifest.screenEffectAssets.empty(), !c.recipe.screenEffects);

        // Every object the manifest names is there, with its real size and digest.
        const auto named = descriptors(pack.manifest);
        // The two counts work together with the lookup below. Each named id must be found, and the
        // equal sizes then leave no room for an object in the pack that the manifest does not
        // name, as long as the ids are distinct.
        EXPECT_EQ(named.size(), c.objectCount);
        EXPECT_EQ(pack.objects.size(), c.objectCount);
        for (const auto& descriptor : named) {
            const auto found = pack.objects.find(descriptor.at("objectId").get<std::string>());
            // Has to be an ASSERT, since the next line dereferences `found` and the end iterator
            // may not be dereferenced.
            ASSERT_NE(found, pack.objects.end()) << descriptor.dump();
            expectDescribes(descriptor, found->second);
        }

        const auto binding = pack.bindingPayload();
        EXPECT_EQ(binding.status, "active");
        EXPECT_EQ(binding.versionId, c.recipe.versionId);
        EXPECT_EQ(binding.versionNo, c.recipe.versionNo);
        // Compares whole payloads, so a field that differs between the binding's embedded manifest
        // and the served one fails here even if no line above looks at it.
        EXPECT_EQ(binding.manifest, manifest);
        EXPECT_EQ(binding.packObject.sha256, pack.packSHA256());
        // The status passed to `binding` is carried through to the payload, which lets tests make
        // a pack that is not active.
        EXPECT_EQ(DesktopDirectorPackBindingPayload::read(jsonValue(pack.binding("disabled"))).status, "disabled");
        const auto projection = DesktopDirectorPackProjectionPayload::read(jsonValue(pack.projection()));
        EXPECT_EQ(projection.petId, c.recipe.petId);
        EXPECT_EQ(projection.binding, binding);
    }
}

// Covers the verifier from both sides: the key states it accepts, then four ways to be refused
// that share one error code and differ in their message.
TEST_F(DirectorPackInstallFixtureTest, PackVerifiesOnlyWithItsKeyAndAsSigned) {
    TempDirectory extracted;  // no signature file: the inline signature is the one checked
    const auto verify = [&](const DirectorPackSignatureVerifier& verifier, const BuiltPack& pack) {
        // The verifier takes the typed manifest and the raw JSON, and both come from the same
        // `manifestBytes`. A change to `pack.manifest` alone is therefore invisible here until the
        // bytes are rebuilt.
        const JSONValue raw = jsonValue(json::parse(pack.manifestBytes));
        verifier.verify(DirectorPackManifestPayload::read(raw), raw, extracted.path());
    };
    const BuiltPack pack = buildPack(key);
    EXPECT_NO_THROW(verify(verifierTrusting(key), pack));
    EXPECT_NO_THROW(verify(*sharedVerifierTrusting(key), pack));
    // A retired key still verifies packs signed under it, whereas the revoked status in the
    // failure table below is refused.
    EXPECT_NO_THROW(verify(verifierTrusting(key, "release-2026", DirectorPackTrustedSigningKey::Status::retired), pack));

    // An edit before signing is signed; a change after it is not.
    const BuiltPack edited =
        buildPack(key, PackRecipe{.edit = [](json& manifest) { manifest["displayName"] = "Edited"; }});
    EXPECT_EQ(edited.manifest["displayName"], "Edited");
    EXPECT_NO_THROW(verify(verifierTrusting(key), edited));
    // Works on a copy because the untouched `pack` is still needed by three of the failure cases.
    BuiltPack tampered = pack;
    tampered.manifest["displayName"] = "Tampered";
    // Rebuilds the bytes and the pack object after the change but leaves the old signature in
    // place. Size and digest of the descriptor then fit again, as the next line checks, so only
    // the signature metadata can reveal the change.
    repackManifest(tampered);
    expectDescribes(tampered.packObject, tampered.manifestBytes);

    const SigningKey other;
    const struct {
        const char* name;
        DirectorPackSignatureVerifier verifier;
        // Held by reference, so `pack` and `tampered` must outlive the table.
        const BuiltPack& pack;
        std::string message;
    } failures[] = {
        {"another key", verifierTrusting(other), pack, "Director pack manifest signature is invalid"},
        {"another key id", verifierTrusting(key, "release-2027"), pack,
         "Director pack signing key is not trusted by this client"},
        {"revoked", verifierTrusting(key, "release-2026", DirectorPackTrustedSigningKey::Status::revoked), pack,
         "Director pack signing key has been revoked by this client"},
        {"changed after signing", verifierTrusting(key), tampered,
         "Director pack manifest sha256 does not match signature metadata"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        // The first case trusts a different key under the id the pack was signed with, so it gets
        // as far as the signature itself; the second trusts the right key under another id and is
        // turned away at the id.
        const auto failure = failureOf([&] { verify(c.verifier, c.pack); });
        EXPECT_EQ(failure.code, "director_pack_signature_invalid");
        EXPECT_EQ(failure.message, c.message);
    }

    // The recipe's key id names the key the manifest is signed under.
    const BuiltPack other2027 = buildPack(other, PackRecipe{.keyId = "release-2027"});
    EXPECT_NO_THROW(verify(verifierTrusting(other, "release-2027"), other2027));
}

// Takes an action archive through the real extractor and manifest reader, then checks that a pack
// built with that archive delivers it unchanged.
TEST_F(DirectorPackInstallFixtureTest, ActionArchiveExtractsToItsManifestAndDecodableFrames) {
    const DesktopPolicyProvider policy = DesktopPolicyProvider::fallback();
    TempDirectory temp;
    // The frame rate is fractional to show that it is not rounded on the way, and 12.5 has an
    // exact binary form. The extra text file shows that entries besides the manifest and the
    // frames are extracted as well.
    const std::string bytes = actionArchiveBytes("wave", "wave_v1", 4, 12.5, "oneshot",
                                                 {testing::zipFile("notes/readme.txt", "kept as given")});
    testing::writeBytes(temp / "wave.zip", bytes);
    fs::create_directories(temp / "out");
    ZipArchiveExtractor(policy).extractArchive(temp / "wave.zip", temp / "out");

    const auto manifest = ActionVersionManifestPayload::fromJSON(
        *JSONValue::fromAny(parseJSON(testing::readBytes(temp / "out" / "manifest.json"))), policy);
    EXPECT_EQ(manifest.actionId, "wave");
    EXPECT_EQ(manifest.actionVersionId, "wave_v1");
    EXPECT_EQ(manifest.frameCount, 4);
    EXPECT_DOUBLE_EQ(manifest.fps, 12.5);
    EXPECT_EQ(manifest.loopType, "oneshot");
    // Frames are numbered from 1 and the last number is included, so a count of 4 asks for frames
    // 1, 2, 3 and 4.
    for (std::int64_t frame = 1; frame <= manifest.frameCount; ++frame) {
        const std::string image = testing::readBytes(manifest.frameURL(temp / "out", frame));
        int width = 0, height = 0;
        // `WebPGetInfo` returns zero when the data has no valid WebP header. The test stops there,
        // because the width and height compared below would mean nothing.
        ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const std::uint8_t*>(image.data()), image.size(), &width, &height))
            << frame;
        EXPECT_EQ(width, static_cast<int>(frameSidePx));
        EXPECT_EQ(height, static_cast<int>(frameSidePx));
    }
    EXPECT_EQ(testing::readBytes(temp / "out" / "notes" / "readme.txt"), "kept as given");

    // The pack's actions carry their archives' own numbers, and an override is delivered as given.
    const BuiltPack pack = buildPack(key, PackRecipe{.archiveOverrides = {{"sit", bytes}}});
    const auto sit = pack.actionObject("sit");
    EXPECT_EQ(pack.objects.at(sit.at("objectId").get<std::string>()), bytes);
    // Index 1 is `sit`, as the order of `actionIds` on the next line confirms. The size is that of
    // the override, not of an archive the fixture would have made itself.
    EXPECT_EQ(pack.manifest["actions"][1]["sizeBytes"].get<std::size_t>(), bytes.size());
    EXPECT_EQ(pack.actionIds(), (std::vector<std::string>{"wave", "sit"}));
}

// Adds a local server, the fake service on top of it and a thread pool on which the client's
// coroutines run.
class FakeDirectorPackServiceTest : public DirectorPackInstallFixtureTest {
protected:
    template <class T>
    T run(async::Task<T> task) {
        // Blocks the test thread until the task has finished on `caller`, and `wait` passes on
        // what the task throws, which `failureOf` relies on below.
        return async::spawn(caller, std::move(task)).wait();
    }

    // The order of these members matters. `service` is built from `server`, so it must come after
    // it, and destruction runs backwards: first the pool, then the service, then the server.
    FakeCloudServer server;
    FakeDirectorPackService service{server};
    async::ThreadPool caller{"director-install-fixture-caller", 1};
};

TEST_F(FakeDirectorPackServiceTest, AnswersEveryRouteOfAPublishedPack) {
    const BuiltPack pack = buildPack(key);
    service.publish(pack);
    const auto api = service.api();

    const auto projection = DesktopDirectorPackProjectionPayload::read(run(api->getDirectorPackProjection("pet-7")));
    EXPECT_EQ(projection.binding, pack.bindingPayload());

    const auto address = DirectorPackDownloadURLPayload::read(run(api->createDirectorPackDownloadUrl("dv_1")));
    EXPECT_EQ(address.sha256, pack.packSHA256());
    EXPECT_EQ(address.sizeBytes, static_cast<std::int64_t>(pack.manifestBytes.size()));
    EXPECT_EQ(service.downloadURLRequests(), 1u);

    TempDirectory temp;
    const auto file = run(api->downloadFile(address.downloadUrl, temp / "director-pack.json", address.sizeBytes,
                                            "artifact_download_failed", "Director pack", true, 0));
    EXPECT_EQ(testing::readBytes(file), pack.manifestBytes);
    EXPECT_EQ(service.fileDownloads(pack.packObjectId()), 1u);

    // Asset addresses for the ids it knows; an unknown id is left out.
    const auto wave = pack.actionObject("wave");
    const std::string waveId = wave.at("objectId");
    const auto assets = DirectorPackAssetDownloadURLResultPayload::read(run(api->createDirectorPackAssetDownloadUrls(
        "dv_1", {{waveId, wave.at("sha256")}, {"obj-unknown", std::string(64, 'a')}})));
    // An ASSERT, since the lines below index the first element.
    ASSERT_EQ(assets.assets.size(), 1u);
    EXPECT_EQ(assets.assets[0].objectId, waveId);
    EXPECT_EQ(assets.assets[0].sha256, wave.at("sha256"));
    // The service records the ids as they were asked for, including the one it left out of its
    // answer.
    EXPECT_EQ(service.assetURLRequests(), (std::vector<std::vector<std::string>>{{waveId, "obj-unknown"}}));
    const auto archive = run(api->downloadFile(assets.assets[0].downloadUrl, temp / "wave.zip",
                                               assets.assets[0].sizeBytes, "asset_download_failed", "Director pack asset",
                                               true, 0));
    EXPECT_EQ(testing::readBytes(archive), pack.objects.at(waveId));

    run(api->reportDirectorPackInstallReceipt("dv_1", jsonValue(json{{"status", "installed"}})));
    EXPECT_EQ(service.receipts(), (std::vector<json>{{{"status", "installed"}}}));
    EXPECT_EQ(service.receiptVersions(), (std::vector<std::string>{"dv_1"}));

    const JSONValue updates = run(api->apiRequest("POST", FakeDirectorPackService::updateChecksPath(),
                                                  jsonValue(json{{"installed", json::array()}}), std::nullopt));
    EXPECT_TRUE(updates.object()->at("updates").array()->empty());
    EXPECT_EQ(service.updateCheckBodies(), (std::vector<json>{{{"installed", json::array()}}}));

    // Every API route asks for the access token; the files do not.
    for (const auto& request : server.requests()) {
        SCOPED_TRACE(request.path);
        // Compares two booleans, so it fails both when an API route lacks the header and when a
        // file request carries one.
        EXPECT_EQ(request.header("Authorization").has_value(), !request.path.starts_with("/files/"));
    }
}

// Scripts one fault after another on the same published pack and checks how the live client passes
// each of them on.
TEST_F(FakeDirectorPackServiceTest, ScriptedFaults) {
    const BuiltPack pack = buildPack(key);
    service.publish(pack);
    const auto api = service.api();

    // A failure envelope, once; then the route answers as before.
    service.failNext("POST", FakeDirectorPackService::downloadURLPath("dv_1"),
                     FakeCloudServer::failure(503, "service_unavailable", "Try later"));
    const auto failure = failureOf([&] { run(api->createDirectorPackDownloadUrl("dv_1")); });
    EXPECT_EQ(failure.code, "service_unavailable");
    EXPECT_NO_THROW(run(api->createDirectorPackDownloadUrl("dv_1")));

    json other = service.downloadURLData(pack);
    other["versionId"] = "dv_2";
    service.overrideDownloadURLReply("dv_1", other);
    // The client hands back the foreign version id without complaint; it is left to the caller to
    // compare the answer with what it asked for.
    EXPECT_EQ(DirectorPackDownloadURLPayload::read(run(api->createDirectorPackDownloadUrl("dv_1"))).versionId, "dv_2");

    service.setNoPack("pet-7");
    EXPECT_FALSE(DesktopDirectorPackProjectionPayload::read(run(api->getDirectorPackProjection("pet-7"))).binding);
    service.failAlways("GET", FakeDirectorPackService::projectionPath("pet-8"),
                       FakeCloudServer::failure(404, "pet_not_found", "No such pet"));
    // Asks twice because one failure would not tell `failAlways` from `failNext`.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(failureOf([&] { run(api->getDirectorPackProjection("pet-8")); }).code, "pet_not_found");
    }

    // Wrong bytes of the right length come back as they are.
    TempDirectory temp;
    const std::string rulesId = pack.manifest.at("rulesObject").at("objectId");
    // Equal length matters: the download is given an expected size, and only bytes of that size
    // show that the client leaves the content itself unchecked.
    const std::string wrong(pack.objects.at(rulesId).size(), 'x');
    service.serveWrongBytes(rulesId, wrong);
    EXPECT_EQ(testing::readBytes(run(api->downloadFile(server.url(FakeDirectorPackService::filePath(rulesId)),
                                                       temp / "rules", static_cast<std::int64_t>(wrong.size()),
                                                       "asset_download_failed", "Director pack asset", true, 0))),
              wrong);

    // A cut download is cut once; the downloader's next request gets the whole rest.
    const std::string& packBytes = pack.manifestBytes;
    service.cutDownloadAfter(pack.packObjectId(), 100);
    const auto file = run(api->downloadFile(server.url(FakeDirectorPackService::filePath(pack.packObjectId())),
                                            temp / "director-pack.json", static_cast<std::int64_t>(packBytes.size()),
                                            "artifact_download_failed", "Director pack", true, 0));
    EXPECT_EQ(testing::readBytes(file), packBytes);
    // One request for the part that was cut at 100 bytes and one for the remainder. Both happen
    // inside a single `downloadFile` call.
    EXPECT_EQ(service.fileDownloads(pack.packObjectId()), 2u);
    EXPECT_EQ(service.fileRanges(pack.packObjectId()).size(), 2u);
}

}  // namespace
}  // namespace plovtern
