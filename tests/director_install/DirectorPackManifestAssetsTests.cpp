/*
 * Tests how the installer turns a manifest into files on disk, in three stages: grouping
 * references by object id, fetching and linking those objects, and unpacking action archives.
 * Grouping and the action manifest check are called as plain functions; the other stages run
 * against a fake API that records requested ids and downloaded addresses. Equal inodes show that a
 * pack's file is a link to the stored one and not a copy. Failure cases check the staging folders
 * and the shared store too, because leftovers there could reach later installs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "director_install/DirectorPackInstaller.hpp"
#include "director_install/DirectorPackObjectStoreTesting.hpp"
#include "platform/async/Async.hpp"
#include "platform/async/ManualExecutor.hpp"
#include "support/AsyncTesting.hpp"
#include "support/FailureTesting.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/ZipFixtures.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::failureOf;
using testing::readBytes;
using testing::writeFile;
using testing::objectstore::actionArchiveBytes;
using testing::objectstore::bindingFor;
using testing::objectstore::descriptorOf;
using testing::objectstore::inodeOf;
using testing::objectstore::ObjectStoreHarness;
using testing::objectstore::packAction;
using Group = DirectorPackInstaller::ManifestAssetReferenceGroup;

// A manifest naming rules, screen effects and motion timelines by the given descriptors.
DirectorPackManifestPayload documentsManifest(const DirectorPackObjectDescriptorPayload& rules,
                                              const DirectorPackObjectDescriptorPayload& effects,
                                              const DirectorPackObjectDescriptorPayload& motion) {
    DirectorPackManifestPayload manifest;
    manifest.rules = "rules/rules.json";
    manifest.rulesObject = rules;
    manifest.screenEffects = "effects/effects.json";
    manifest.screenEffectsObject = effects;
    manifest.motionTimelines = "motion/timelines.json";
    manifest.motionTimelinesObject = motion;
    return manifest;
}

// Adds the download step to the object store harness. The target directory is fixed, so a second
// `download` in one test works on the files of the first.
struct AssetsHarness : ObjectStoreHarness {
    async::ManualExecutor executor;
    fs::path extracted = temp / "staging-pack" / "extracted";

    // The manual executor is driven until the task ends, so everything has happened by the time
    // this returns.
    void download(const DirectorPackManifestPayload& manifest, const std::string& versionId = "ver-1") {
        testing::runToCompletion(executor, installer.downloadManifestAssets(bindingFor(versionId), manifest, extracted));
    }
    DesktopBridgeFailure downloadFailure(const DirectorPackManifestPayload& manifest) {
        return failureOf([&] { download(manifest); });
    }
    // The name is built from digest and extension and leaves out the object id, so two ids with
    // equal bytes and the same extension share one stored file.
    fs::path storedObject(const DirectorPackObjectDescriptorPayload& descriptor) const {
        return root() / "objects" / "sha256" / (descriptor.sha256 + "." + DirectorPackInstaller::objectFileExtension(descriptor));
    }
};

// ---- grouping

TEST(DirectorPackManifestAssetsTests, GroupingListsEachObjectIdOnceWithEveryPathInOrder) {
    // This descriptor serves for the rules and, with another content type, for the motion
    // timelines, so one id appears at two paths.
    const auto shared = descriptorOf("shared", "same document");
    auto sharedOtherType = shared;
    sharedOtherType.contentType = "text/plain";  // only the content type differs: the first one stays
    auto manifest = documentsManifest(shared, descriptorOf("a-effects", "effects"), sharedOtherType);
    DirectorPackScreenEffectAssetPayload image;
    image.path = "effects/assets/spark.png";
    image.object = descriptorOf("b-image", "png bytes", "image/png");
    manifest.screenEffectAssets = {image};

    const auto groups = DirectorPackInstaller::groupedManifestAssetReferences(manifest);

    // Groups are sorted by object id, which puts "a-effects" first although the manifest names the
    // rules first. Paths inside a group are not sorted: "rules/rules.json" stays ahead of
    // "motion/timelines.json", as in the manifest.
    EXPECT_EQ(groups, (std::vector<Group>{{descriptorOf("a-effects", "effects"), {"effects/effects.json"}},
                                          {image.object, {"effects/assets/spark.png"}},
                                          {shared, {"rules/rules.json", "motion/timelines.json"}}}));
}

// An id may recur only with the same digest and size, since one download has to serve all of its
// paths.
TEST(DirectorPackManifestAssetsTests, GroupingRefusesReusedIdsWithOtherContentAndExecutablePaths) {
    const auto rules = descriptorOf("shared", "same document");
    auto otherDigest = rules;
    otherDigest.sha256 = std::string(64, 'e');
    auto otherSize = rules;
    otherSize.sizeBytes += 1;
    struct Case {
        std::string name;
        DirectorPackManifestPayload manifest;
        std::string code;
        std::string message;
        std::optional<JSONValue> details;
    };
    // The descriptors are in order here; only the path ending makes this manifest unacceptable.
    auto executable = documentsManifest(rules, descriptorOf("e", "e"), descriptorOf("m", "m"));
    executable.motionTimelines = "motion/run.sh";
    const std::vector<Case> cases{
        {"other digest", documentsManifest(rules, descriptorOf("e", "e"), otherDigest), "cache_manifest_schema_invalid",
         "Director pack asset object id is reused with different content", std::nullopt},
        {"other size", documentsManifest(rules, otherSize, descriptorOf("m", "m")), "cache_manifest_schema_invalid",
         "Director pack asset object id is reused with different content", std::nullopt},
        {"script path", executable, "archive_entry_path_invalid",
         "Director pack path cannot point to executable payload types",
         JSONValue(JSONValue::Object{{"path", JSONValue("motion/run.sh")}})},
    };
    // Details are part of the comparison: the script case names the offending path, while the
    // reuse cases must carry none.
    for (const auto& item : cases) {
        const auto failure = failureOf([&] { DirectorPackInstaller::groupedManifestAssetReferences(item.manifest); });
        EXPECT_EQ(failure.code, item.code) << item.name;
        EXPECT_EQ(failure.message, item.message) << item.name;
        EXPECT_EQ(failure.details, item.details) << item.name;

        // The download fails the same way before asking the cloud anything.
        AssetsHarness harness;
        // Each case gets a fresh harness, so the empty request list below speaks for this manifest
        // alone.
        EXPECT_EQ(harness.downloadFailure(item.manifest).code, item.code) << item.name;
        EXPECT_TRUE(harness.api->assetRequests.empty()) << item.name;
    }
}

// ---- downloads

TEST(DirectorPackManifestAssetsTests, ObjectsAlreadyStoredAreLinkedWithoutAnyRequest) {
    // The store is filled by hand and the API is given nothing to serve, so the pack can only come
    // from stored objects.
    AssetsHarness harness;
    const auto rules = descriptorOf("rules", "rules doc");
    const auto effects = descriptorOf("effects", "effects doc");
    const auto motion = descriptorOf("motion", "motion doc");
    for (const auto& [descriptor, bytes] : {std::pair{rules, "rules doc"}, {effects, "effects doc"}, {motion, "motion doc"}}) {
        // A source of its own each: the stored object is a link to it.
        writeFile(harness.temp / descriptor.objectId, bytes);
        harness.installer.storeCachedObject(harness.temp / descriptor.objectId, descriptor);
    }

    harness.download(documentsManifest(rules, effects, motion));

    // Neither an address request nor a download is allowed: a stored object must be recognised
    // before the cloud is asked.
    EXPECT_TRUE(harness.api->assetRequests.empty());
    EXPECT_TRUE(harness.api->downloads.empty());
    // The same inode means the pack's file is a hard link, so it takes no second copy of the bytes
    // on disk.
    EXPECT_EQ(inodeOf(harness.extracted / "rules/rules.json"), inodeOf(harness.storedObject(rules)));
    EXPECT_EQ(inodeOf(harness.extracted / "effects/effects.json"), inodeOf(harness.storedObject(effects)));
    EXPECT_EQ(inodeOf(harness.extracted / "motion/timelines.json"), inodeOf(harness.storedObject(motion)));
}

// The rules and the motion timelines share one descriptor, so three manifest entries come down to
// two objects.
TEST(DirectorPackManifestAssetsTests, OneObjectAtTwoPathsIsDownloadedOnceAndLinkedAtBoth) {
    AssetsHarness harness;
    const auto shared = harness.served("shared", "shared document");
    const auto effects = harness.served("effects", "effects document");

    harness.download(documentsManifest(shared, effects, shared));

    // One batch names both ids in group order, and "shared" appears in it once.
    EXPECT_EQ(harness.api->assetRequests, (std::vector<std::vector<std::string>>{{"effects", "shared"}}));
    EXPECT_EQ(harness.api->downloads.size(), 2u);
    const auto stored = harness.storedObject(shared);
    EXPECT_EQ(readBytes(harness.extracted / "rules/rules.json"), "shared document");
    // Both paths must lead to the one stored file, not to two copies with equal content.
    EXPECT_EQ(inodeOf(harness.extracted / "rules/rules.json"), inodeOf(stored));
    EXPECT_EQ(inodeOf(harness.extracted / "motion/timelines.json"), inodeOf(stored));
    EXPECT_EQ(readBytes(harness.extracted / "effects/effects.json"), "effects document");
    // Downloads do not outlive their object.
    EXPECT_EQ(harness.listing(".staging/objects"), std::vector<std::string>{});
}

// Unlike one id at two paths, these are two ids and so two groups; only the digest shows that the
// bytes are the same.
TEST(DirectorPackManifestAssetsTests, SecondIdWithTheSameDigestReusesTheFirstDownload) {
    AssetsHarness harness;
    const auto first = harness.served("first", "same bytes");
    const auto second = harness.served("second", "same bytes");

    harness.download(documentsManifest(first, second, harness.served("motion", "motion")));

    // All three ids are in the batch because nothing was stored when it was put together. By the
    // turn of "second", the download of "first" has filled the shared digest, so two downloads are
    // enough for three objects.
    EXPECT_EQ(harness.api->assetRequests, (std::vector<std::vector<std::string>>{{"first", "motion", "second"}}));
    EXPECT_EQ(harness.api->downloads, (std::vector<std::string>{"http://127.0.0.1/objects/first",
                                                                "http://127.0.0.1/objects/motion"}));
    EXPECT_EQ(inodeOf(harness.extracted / "effects/effects.json"), inodeOf(harness.storedObject(first)));
}

// A stored file is not accepted just because its name fits; its content has to match the
// descriptor as well.
TEST(DirectorPackManifestAssetsTests, DamagedStoredObjectIsFetchedAgain) {
    AssetsHarness harness;
    const auto rules = harness.served("rules", "rules document");
    const auto manifest = documentsManifest(rules, harness.served("effects", "e"), harness.served("motion", "m"));
    harness.download(manifest);
    // Leaves 10 of the 14 bytes under the unchanged name, so the size already differs from the
    // descriptor.
    writeFile(harness.storedObject(rules), "rules docu");  // truncated

    harness.download(manifest);

    // The last request names only the damaged object; the two intact ones are taken from the
    // store.
    EXPECT_EQ(harness.api->assetRequests.back(), std::vector<std::string>{"rules"});
    EXPECT_EQ(readBytes(harness.storedObject(rules)), "rules document");
    // The pack directory already held this path from the first download, and it must end up with
    // the whole document as well.
    EXPECT_EQ(readBytes(harness.extracted / "rules/rules.json"), "rules document");
}

// An object left out of the batch reply gets exactly one request of its own, and only that second
// reply decides between success and failure.
TEST(DirectorPackManifestAssetsTests, ObjectMissingFromTheBatchReplyIsAskedForAlone) {
    struct Case {
        std::string name;
        bool singleReplyHasIt;
        std::string singleReplyVersion;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases{
        {"single reply has it", true, "ver-1", std::nullopt},
        {"single reply lacks it", false, "ver-1", "Director pack asset download descriptor is missing"},
        {"single reply for another version", true, "ver-2", "Director pack asset download descriptor is missing"},
    };
    for (const auto& item : cases) {
        AssetsHarness harness;
        const auto manifest =
            documentsManifest(harness.served("a", "a doc"), harness.served("b", "b doc"), harness.served("c", "c doc"));
        harness.api->rewriteReply = [&item](json& reply, const std::vector<DirectorPackAssetReference>& assets) {
            // The first request carries three assets and the follow-up one, so the count tells
            // them apart.
            const bool batch = assets.size() > 1;
            // Only the follow-up reply gets the case's version; a changed version in the batch
            // would fail earlier and with another message.
            if (!batch) reply["versionId"] = item.singleReplyVersion;
            // "b" is dropped from the batch in each case, and from the single reply only where the
            // case says so.
            if (batch || !item.singleReplyHasIt) {
                auto& listed = reply["assets"];
                listed.erase(std::remove_if(listed.begin(), listed.end(),
                                            [](const json& asset) { return asset["objectId"] == "b"; }),
                             listed.end());
            }
        };

        if (item.failure) {
            const auto failure = harness.downloadFailure(manifest);
            // A single reply for another version is treated as if the object were absent, so both
            // failing cases end in the same message.
            EXPECT_EQ(failure.code, "artifact_descriptor_mismatch") << item.name;
            EXPECT_EQ(failure.message, *item.failure) << item.name;
            // "a" came before "b" and stays; "c" was never fetched.
            EXPECT_EQ(harness.api->downloads, std::vector<std::string>{"http://127.0.0.1/objects/a"}) << item.name;
        } else {
            harness.download(manifest);
            EXPECT_EQ(readBytes(harness.extracted / "effects/effects.json"), "b doc");
        }
        // Two requests in each case: the whole batch, then "b" alone. A failing follow-up is not
        // repeated.
        EXPECT_EQ(harness.api->assetRequests, (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"b"}}))
            << item.name;
    }
}

// The reply is compared with the binding and the manifest before its addresses are used, so a
// contradiction costs no download.
TEST(DirectorPackManifestAssetsTests, ReplyThatDoesNotMatchFailsBeforeDownloadingThatObject) {
    struct Case {
        std::string name;
        std::function<void(json&)> rewrite;
        std::string message;
    };
    // The size and digest cases alter the first entry of the reply. With a later entry altered,
    // objects ahead of it could already have been fetched and the empty download list would not
    // hold.
    const std::vector<Case> cases{
        {"another version", [](json& reply) { reply["versionId"] = "ver-2"; },
         "Director pack asset download version does not match binding"},
        {"another size", [](json& reply) { reply["assets"][0]["sizeBytes"] = 999; },
         "Director pack asset download descriptor does not match manifest"},
        {"another digest", [](json& reply) { reply["assets"][0]["sha256"] = std::string(64, 'f'); },
         "Director pack asset download descriptor does not match manifest"},
    };
    for (const auto& item : cases) {
        AssetsHarness harness;
        const auto manifest =
            documentsManifest(harness.served("a", "a doc"), harness.served("b", "b doc"), harness.served("c", "c doc"));
        harness.api->rewriteReply = [&item](json& reply, const std::vector<DirectorPackAssetReference>&) {
            item.rewrite(reply);
        };

        const auto failure = harness.downloadFailure(manifest);

        EXPECT_EQ(failure.code, "artifact_descriptor_mismatch") << item.name;
        EXPECT_EQ(failure.message, item.message) << item.name;
        EXPECT_TRUE(harness.api->downloads.empty()) << item.name;
        // Nothing may reach the store either, not even the objects whose entries were left
        // unaltered.
        EXPECT_EQ(harness.listing("objects"), std::vector<std::string>{}) << item.name;
    }
}

// A truthful reply is not enough: the received bytes are checked against the manifest before they
// enter the store.
TEST(DirectorPackManifestAssetsTests, DownloadThatDiffersFromTheManifestIsDiscarded) {
    struct Case {
        std::string name;
        std::string servedBytes;
        std::string code;
    };
    // The manifest describes 14 bytes. "rules" has 5, so the size check stops it; "rulez document"
    // has 14 again, so only the digest can tell it apart.
    const std::vector<Case> cases{
        {"shorter", "rules", "artifact_size_mismatch"},
        {"altered", "rulez document", "artifact_checksum_mismatch"},
    };
    for (const auto& item : cases) {
        AssetsHarness harness;
        // The descriptor is made from the true document, while the file served for it holds the
        // bytes of the case.
        const auto rules = descriptorOf("rules", "rules document");
        writeFile(harness.temp / "cloud-rules", item.servedBytes);
        // The cloud promises the manifest's object, but serves other bytes.
        harness.api->serve(rules, harness.temp / "cloud-rules");

        const auto failure =
            harness.downloadFailure(documentsManifest(rules, harness.served("e", "e"), harness.served("m", "m")));

        EXPECT_EQ(failure.code, item.code) << item.name;
        EXPECT_EQ(harness.listing(".staging/objects"), std::vector<std::string>{}) << item.name;
        // The objects before it in group order were stored; it was not, and nothing of it is left beside them.
        EXPECT_EQ(harness.listing("objects/sha256").size(), 2u) << item.name;
        EXPECT_FALSE(fs::exists(harness.storedObject(rules))) << item.name;
        // The pack's path must stay absent too, since linking comes only after the object has been
        // accepted.
        EXPECT_FALSE(fs::exists(harness.extracted / "rules/rules.json")) << item.name;
    }
}

// ---- actions

TEST(DirectorPackManifestAssetsTests, ActionManifestCheckNamesEveryMismatch) {
    // The archive's manifest says `loopType` where the pack's entry says `playbackMode`; the check
    // compares these two differently named fields.
    ActionVersionManifestPayload manifest;
    manifest.actionId = "wave";
    manifest.loopType = "loop";
    manifest.fps = 24;
    manifest.frameCount = 8;
    DirectorPackManifestActionPayload matching;
    matching.actionId = "wave";
    matching.playbackMode = "loop";
    // Off by 0.00001 from the manifest's 24, which must still count as equal; the case with 24.5
    // must not.
    matching.fps = 24.00001;
    matching.frameCount = 8;

    struct Case {
        std::string name;
        std::function<void(DirectorPackManifestActionPayload&)> change;
        std::vector<std::string> mismatches;
    };
    // An entry without a frame count skips that comparison. The last case shows that the check
    // gathers all differences, in a fixed order, instead of stopping at the first.
    const std::vector<Case> cases{
        {"fps within tolerance", [](auto&) {}, {}},
        {"no frame count", [](auto& action) { action.frameCount.reset(); }, {}},
        {"fps", [](auto& action) { action.fps = 24.5; }, {"fps"}},
        {"frame count", [](auto& action) { action.frameCount = 9; }, {"frameCount"}},
        {"all four",
         [](auto& action) {
             action.actionId = "jump";
             action.playbackMode = "oneshot";
             action.fps = 12.5;
             action.frameCount = 3;
         },
         {"actionId", "playbackMode", "fps", "frameCount"}},
    };
    for (const auto& item : cases) {
        // Each case changes its own copy, so no change carries over into the next one.
        auto action = matching;
        item.change(action);
        if (item.mismatches.empty()) {
            EXPECT_NO_THROW(DirectorPackInstaller::validateActionManifest(manifest, action)) << item.name;
            continue;
        }
        const auto failure = failureOf([&] { DirectorPackInstaller::validateActionManifest(manifest, action); });
        EXPECT_EQ(failure.code, "artifact_manifest_mismatch") << item.name;
        EXPECT_EQ(failure.message, "Director action artifact manifest does not match pack manifest") << item.name;
        JSONValue::Array names(item.mismatches.begin(), item.mismatches.end());
        EXPECT_EQ(failure.details, JSONValue(JSONValue::Object{{"mismatches", JSONValue(names)}})) << item.name;
    }

    // 12 against 12.5 fails as well.
    manifest.fps = 12;
    matching.fps = 12.5;
    EXPECT_EQ(failureOf([&] { DirectorPackInstaller::validateActionManifest(manifest, matching); }).code,
              "artifact_manifest_mismatch");
}

// Drives the action step alone: archives are written straight into the pack directory, so no test
// here downloads anything. Different pack names give separate pack directories over one shared
// store.
struct ActionsHarness : ObjectStoreHarness {
    fs::path packDirectory(const std::string& name = "pack") const { return temp / name / "extracted"; }

    // Places the archive bytes where the asset step would have put them.
    DirectorPackManifestPayload placed(const DirectorPackManifestActionPayload& action, const std::string& bytes,
                                       const std::string& name = "pack") {
        // The path comes from the action's `artifact`, which is where the install step looks for
        // the archive.
        writeFile(packDirectory(name) / action.artifact, bytes);
        DirectorPackManifestPayload manifest;
        manifest.actions = {action};
        return manifest;
    }
    std::vector<DirectorPackInstaller::StagingActionInstall> install(const DirectorPackManifestPayload& manifest,
                                                                     const std::string& name = "pack") {
        return installer.installActions("pet-1", bindingFor(), packDirectory(name), manifest);
    }
    // The shared extraction is keyed by the digest of the archive, not by the action id, so packs
    // with the same archive meet in the same directory.
    fs::path shared(const DirectorPackManifestActionPayload& action) const {
        return root() / "extracted-actions" / "sha256" / action.sha256;
    }
};

// The first install unpacks into the shared store and links from there; a second pack has only the
// linking left to do.
TEST(DirectorPackManifestAssetsTests, ActionsAreExtractedOnceAndPlacedIntoEachPack) {
    ActionsHarness harness;
    const auto bytes = actionArchiveBytes(harness.temp, "wave", "wave-v3");
    const auto action = packAction("wave", bytes);

    const auto installs = harness.install(harness.placed(action, bytes));

    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].action, action);
    EXPECT_EQ(installs[0].actionVersionId, "wave-v3");
    const auto staged = harness.packDirectory() / ".installed-actions" / "wave";
    // The listing is compared as a whole, so a stray file in the staged action would fail here as
    // well.
    EXPECT_EQ(testing::treeListing(staged), (std::vector<std::string>{"frames", "frames/frame_0001.webp",
                                                                      "frames/frame_0002.webp", "manifest.json"}));
    const auto sharedManifest = harness.shared(action) / "manifest.json";
    EXPECT_EQ(inodeOf(staged / "manifest.json"), inodeOf(sharedManifest));
    // The temporary extraction directory must be gone after success, not only after a failure.
    EXPECT_EQ(harness.listing(".staging/extracted-actions"), std::vector<std::string>{});

    // Another pack with the same archive reuses the extraction.
    const auto inode = inodeOf(sharedManifest);
    harness.install(harness.placed(action, bytes, "other-pack"), "other-pack");
    // An unchanged inode shows that the shared manifest was not written anew, which comparing its
    // content could not reveal.
    EXPECT_EQ(inodeOf(sharedManifest), inode);
    EXPECT_EQ(inodeOf(harness.packDirectory("other-pack") / ".installed-actions" / "wave" / "manifest.json"), inode);
}

// Installs that race for one digest must all succeed and end up linked to the same extraction,
// whichever of them finishes first.
TEST(DirectorPackManifestAssetsTests, ConcurrentInstallsOfOneActionShareOneExtraction) {
    ActionsHarness harness;
    // With 24 frames each extraction takes longer than with two, which makes it likelier that the
    // threads overlap.
    const auto bytes = actionArchiveBytes(harness.temp, "wave", "wave-v3", 24);
    const auto action = packAction("wave", bytes, 24);
    constexpr int installs = 4;
    std::vector<DirectorPackManifestPayload> manifests;
    for (int index = 0; index < installs; ++index) {
        // The pack directories are prepared before the threads start, so each thread works on its
        // own pack and shares only the installer and its store.
        manifests.push_back(harness.placed(action, bytes, "pack-" + std::to_string(index)));
    }

    // Sized in advance with one slot per thread: the vector does not grow while they run and no
    // two threads touch the same string, so no lock is needed.
    std::vector<std::string> errors(installs);
    {
        // The jthreads join when this block closes, so the checks after it see finished installs
        // and settled error slots.
        std::vector<std::jthread> threads;
        for (int index = 0; index < installs; ++index) {
            // `index` is captured by value because the loop goes on changing it while the threads
            // run.
            threads.emplace_back([&, index] {
                try {
                    harness.install(manifests[index], "pack-" + std::to_string(index));
                } catch (const std::exception& error) {
                    // An exception that left the thread function would end the whole test program,
                    // so its text is kept and compared on the main thread.
                    errors[index] = error.what();
                }
            });
        }
    }

    const auto sharedManifest = harness.shared(action) / "manifest.json";
    for (int index = 0; index < installs; ++index) {
        EXPECT_EQ(errors[index], "") << index;
        const auto staged = harness.packDirectory("pack-" + std::to_string(index)) / ".installed-actions" / "wave";
        // A thread that extracted separately and linked to its own result would show another inode
        // here.
        EXPECT_EQ(inodeOf(staged / "manifest.json"), inodeOf(sharedManifest)) << index;
    }
    EXPECT_EQ(harness.listing("extracted-actions/sha256").front(), action.sha256);
    // Extractions that lost the race must be cleaned up as well.
    EXPECT_EQ(harness.listing(".staging/extracted-actions"), std::vector<std::string>{});
}

// The archive is compared with the manifest before it is unpacked, so each of these cases leaves
// the extraction store empty.
TEST(DirectorPackManifestAssetsTests, ArtifactThatIsMissingOrDiffersFromTheManifestFails) {
    struct Case {
        std::string name;
        std::function<void(DirectorPackManifestActionPayload&)> change;
        bool placeArchive;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases{
        {"missing", [](auto&) {}, false, "frame_asset_missing", "Director action artifact is missing"},
        {"size", [](auto& action) { *action.sizeBytes += 1; }, true, "artifact_size_mismatch",
         "Director action artifact size does not match manifest"},
        {"digest", [](auto& action) { action.sha256 = std::string(64, 'c'); }, true, "artifact_checksum_mismatch",
         "Director action artifact checksum does not match manifest"},
    };
    for (const auto& item : cases) {
        ActionsHarness harness;
        const auto bytes = actionArchiveBytes(harness.temp, "wave", "wave-v3");
        auto action = packAction("wave", bytes);
        // Changes only the manifest's entry; the archive bytes were made before and remain
        // correct.
        item.change(action);
        DirectorPackManifestPayload manifest;
        manifest.actions = {action};
        // Where this is skipped, the manifest names an artifact that was never written, which is
        // the missing case.
        if (item.placeArchive) manifest = harness.placed(action, bytes);

        const auto failure = failureOf([&] { harness.install(manifest); });

        EXPECT_EQ(failure.code, item.code) << item.name;
        EXPECT_EQ(failure.message, item.message) << item.name;
        EXPECT_EQ(harness.listing("extracted-actions"), std::vector<std::string>{}) << item.name;
    }
}

// An existing directory under the right digest is not proof enough: the manifest inside has to
// name the requested action.
TEST(DirectorPackManifestAssetsTests, SharedExtractionOfAnotherActionIsReplaced) {
    ActionsHarness harness;
    const auto bytes = actionArchiveBytes(harness.temp, "wave", "wave-v3");
    const auto action = packAction("wave", bytes);
    // The shared place holds an extraction whose manifest names another action.
    writeFile(harness.shared(action) / "manifest.json", testing::versionManifest("jump", "jump-v1", 2).dump());
    // Two frames go with the manifest's count of two, so this extraction is complete in itself and
    // only belongs to the wrong action.
    writeFile(harness.shared(action) / "frames" / "frame_0001.webp", "j1");
    writeFile(harness.shared(action) / "frames" / "frame_0002.webp", "j2");
    // A file that the real archive does not contain, to tell replacing the directory from writing
    // over it.
    writeFile(harness.shared(action) / "stale.txt", "stale");

    const auto installs = harness.install(harness.placed(action, bytes));

    EXPECT_EQ(installs.at(0).actionVersionId, "wave-v3");
    EXPECT_EQ(json::parse(readBytes(harness.shared(action) / "manifest.json"))["actionId"], "wave");
    // Had the new files merely been written over the old ones, this one would have survived and
    // could have been linked into packs.
    EXPECT_FALSE(fs::exists(harness.shared(action) / "stale.txt"));
    EXPECT_FALSE(fs::exists(harness.packDirectory() / ".installed-actions" / "wave" / "stale.txt"));
}

// These archives match their recorded size and digest, so the fault shows only in the unpacked
// content. By then a temporary extraction exists and has to be removed.
TEST(DirectorPackManifestAssetsTests, ArchiveThatFailsItsChecksAfterExtractionLeavesTheSharedStoreUnchanged) {
    struct Case {
        std::string name;
        std::vector<testing::ZipFixtureEntry> extra;
        double fps;
        std::string code;
    };
    // The first archive carries an extra script among its frames. The second has nothing extra,
    // but the pack's entry asks for 30 fps, which its manifest does not state.
    const std::vector<Case> cases{
        {"script file", {testing::zipFile("frames/helper.sh", "echo hi")}, 12, "archive_entry_path_invalid"},
        {"manifest of other fps", {}, 30, "artifact_manifest_mismatch"},
    };
    for (const auto& item : cases) {
        ActionsHarness harness;
        // An intact extraction of another archive lies in the store already.
        const auto otherBytes = actionArchiveBytes(harness.temp, "idle", "idle-v1");
        const auto other = packAction("idle", otherBytes);
        harness.install(harness.placed(other, otherBytes, "earlier"), "earlier");
        // Taken after the other action was installed, so the later comparison shows both that
        // nothing was added and that the earlier extraction is still there.
        const auto before = harness.listing("extracted-actions");

        const auto bytes = actionArchiveBytes(harness.temp, "wave", "wave-v3", 2, item.extra);
        auto action = packAction("wave", bytes);
        // Set after the archive was built, so the archive's own manifest keeps its rate.
        action.fps = item.fps;

        const auto failure = failureOf([&] { harness.install(harness.placed(action, bytes)); });

        EXPECT_EQ(failure.code, item.code) << item.name;
        EXPECT_EQ(harness.listing("extracted-actions"), before) << item.name;
        EXPECT_EQ(harness.listing(".staging/extracted-actions"), std::vector<std::string>{}) << item.name;
        // Even the parent folder must be absent: nothing is staged into the pack until the
        // extraction has passed its checks.
        EXPECT_FALSE(fs::exists(harness.packDirectory() / ".installed-actions")) << item.name;
    }
}

}  // namespace
}  // namespace plovtern
