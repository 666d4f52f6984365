/*
 * Checks the prewarm of a pet slot: it fetches the install manifest, installs the bound versions,
 * saves a runtime package and hands its index to a callback. A test queues timed answers on the
 * fake API, serves archives through the fake provider, starts the prewarm and then moves time on
 * with settle or advanceBy. The callback appends to delivered, which therefore shows how many
 * indexes arrived and in what order. Further tests cut the prewarm short by a newer one, a stop or
 * the loss of the slot, or let installs fail.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "localcache/InstalledPetRuntimePackage.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "localcache_install/ActionVersionInstallCoordinator.hpp"
#include "localcache_install/InstallFixtures.hpp"
#include "runtimehost/SlotTesting.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using namespace testing;
namespace fs = std::filesystem;

JSONValue installManifest(const std::vector<std::string>& actionIds) {
    JSONValue::Object bindings;
    // Every action is bound to "v1" because serve() offers its archives under that version; a
    // binding to another one would find nothing to install.
    for (const auto& actionId : actionIds) bindings[actionId] = JSONValue("v1");
    return JSONValue(JSONValue::Object{{"currentBindings", JSONValue(bindings)},
                                       {"requiredActions", JSONValue(JSONValue::Object{})}});
}

class PetRuntimePrewarmTest : public ::testing::Test {
protected:
    SlotHarness h;
    TempDirectory folder;
    // Member initializers run in declaration order: root needs folder, and the installer below
    // needs root, provider and h. Moving one of them past its user would read a member that is not
    // yet constructed.
    fs::path root = folder / "DesktopCache";
    std::shared_ptr<FakeArtifactProvider> provider = std::make_shared<FakeArtifactProvider>();
    std::shared_ptr<ActionVersionInstallCoordinator> installer = std::make_shared<ActionVersionInstallCoordinator>(
        ActionVersionInstaller(provider,
                               LocalActionVersionCache{ActionVersionCachePaths{root, DesktopPolicyProvider::fallback()},
                                                       &LocalJSONFileCache::shared(), DesktopPolicyProvider::fallback()},
                               std::make_shared<ZipArchiveExtractor>(), h.background),
        h.background);
    std::shared_ptr<FakeRuntimeHostAPIClient> api = std::make_shared<FakeRuntimeHostAPIClient>();
    // The action ids of every index that reached the application, in order.
    std::vector<std::vector<std::string>> delivered;
    int deliveredOnBackground = 0;

    void serve(const std::string& actionId) {
        // Serving is per action, so a test makes the install of an action fail simply by leaving
        // it out.
        const auto archive = writeActionArchive(folder / "served" / (actionId + ".zip"), actionId, "v1");
        provider->serveArchive(pet, actionId, "v1", archive);
    }
    void startPrewarm(PetRuntimeSlot& slot) {
        // The callback captures the fixture, which must therefore outlive the slot. The slots are
        // locals of the test bodies and so go first.
        slot.startRuntimePrewarm(api, installer, [this](InstalledPetRuntimeIndex index) {
            delivered.push_back(index.actionOrder);
            // Where the callback runs can only be asked from inside it, so it is counted here and
            // checked after the run.
            if (BackgroundView::isRunningHere()) deliveredOnBackground += 1;
        });
    }
    fs::path packageFile() const { return root / pet / "pet.json"; }
    // A finished prewarm of idle_breathe and wave leaves their versions and the runtime package on disk.
    void prewarmOnce() {
        serve("idle_breathe");
        serve("wave");
        api->answers = {{0, installManifest({"idle_breathe", "wave"})}};
        // The slot ends with this method, so a later slot starts without its state and has the
        // saved package to go by.
        const auto slot = h.makeSlot(pet);
        startPrewarm(*slot);
        h.settle();
        ASSERT_EQ(delivered, (std::vector<std::vector<std::string>>{{"idle_breathe", "wave"}}));
        ASSERT_TRUE(fs::exists(packageFile()));
        delivered.clear();
    }
    static std::vector<std::string> prewarmLines(const CapturedLog& log) {
        std::vector<std::string> lines;
        for (const auto& line : log.lines()) {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test.
            if (line.rfind("Plovtern pet runtime prewarm failed: ", 0) == 0) lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(PetRuntimePrewarmTest, InstallsEveryBoundVersionSavesThePackageAndHandsTheIndexOverOnTheMainExecutor) {
    serve("idle_breathe");
    serve("wave");
    api->answers = {{0, installManifest({"idle_breathe", "wave"})}};
    const auto slot = h.makeSlot(pet);
    startPrewarm(*slot);
    ASSERT_TRUE(slot->runtimePrewarmTaskId());
    h.settle();

    ASSERT_EQ(delivered, (std::vector<std::vector<std::string>>{{"idle_breathe", "wave"}}));
    EXPECT_EQ(deliveredOnBackground, 0);
    EXPECT_FALSE(slot->runtimePrewarmTaskId());
    EXPECT_TRUE(fs::exists(root / pet / "install-manifest.json"));
    // A separate store reads the package back from the same root, so the action order is checked
    // as saved and not just as delivered.
    InstalledPetRuntimePackageStore store;
    store.paths = ActionVersionCachePaths{root, DesktopPolicyProvider::fallback()};
    store.policyProvider = DesktopPolicyProvider::fallback();
    EXPECT_EQ(store.readIndex(pet).actionOrder, (std::vector<std::string>{"idle_breathe", "wave"}));
}

TEST_F(PetRuntimePrewarmTest, ASavedPackageIsHandedOverFirstWhateverTheCloudAnswers) {
    prewarmOnce();
    struct Case {
        std::string name;
        std::optional<JSONValue> manifest;
        std::vector<std::vector<std::string>> delivered;
        std::string logged;  // "" for no line
    };
    const std::vector<std::string> both{"idle_breathe", "wave"};
    using Indexes = std::vector<std::vector<std::string>>;
    std::vector<Case> cases;
    // The fresh manifest gives two deliveries: first the saved index, then the one built from the
    // cloud's answer. In the two failing cases the saved one remains the only delivery.
    cases.push_back(Case{"fresh manifest", installManifest(both), Indexes{both, both}, ""});
    cases.push_back(Case{"cloud unreachable", std::nullopt, Indexes{both},
                         "Plovtern pet runtime prewarm failed: pet_test error=network_unavailable: "
                         "The cloud API cannot be reached"});
    cases.push_back(Case{"no install manifest", JSONValue(JSONValue::Object{{"pets", JSONValue(1)}}), Indexes{both},
                         "Plovtern pet runtime prewarm failed: pet_test error=install_manifest_invalid"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        CapturedLog log;
        // The answer is due after 3 units of time. settle() does not get that far, so one index is
        // there before it, and advanceBy(5) then passes it.
        api->answers = {{3, c.manifest}};
        const auto slot = h.makeSlot(pet);
        startPrewarm(*slot);
        h.settle();
        // The saved index does not wait for the cloud.
        EXPECT_EQ(delivered.size(), 1u);
        h.advanceBy(5);

        EXPECT_EQ(delivered, c.delivered);
        const auto lines = prewarmLines(log);
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
        }
        EXPECT_FALSE(slot->runtimePrewarmTaskId());
    }
}

TEST_F(PetRuntimePrewarmTest, ANewerPrewarmSupersedesTheRunningOne) {
    serve("idle_breathe");
    serve("wave");
    CapturedLog log;
    // Answers are handed out in the order of the requests. The first would arrive at 10; the
    // second request starts at 2 and is answered at 7. Time moves to 23 in all, past both, so a
    // single delivery of "idle_breathe" shows that the first prewarm was really ended and not just
    // outrun.
    api->answers = {{10, installManifest({"wave"})}, {5, installManifest({"idle_breathe"})}};
    const auto slot = h.makeSlot(pet);
    startPrewarm(*slot);
    h.advanceBy(2);
    const auto first = slot->runtimePrewarmTaskId();
    startPrewarm(*slot);
    const auto second = slot->runtimePrewarmTaskId();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);

    // The first one has ended by now; its end leaves the second one's id in place.
    h.advanceBy(1);
    EXPECT_EQ(slot->runtimePrewarmTaskId(), second);
    h.advanceBy(20);

    EXPECT_EQ(delivered, (std::vector<std::vector<std::string>>{{"idle_breathe"}}));
    EXPECT_FALSE(slot->runtimePrewarmTaskId());
    // Being superseded is not a failure and leaves no log line.
    EXPECT_TRUE(prewarmLines(log).empty());
    EXPECT_EQ(api->requests, 2);
}

TEST_F(PetRuntimePrewarmTest, AStopDuringTheFetchDeliversNothingAndLogsNothing) {
    serve("wave");
    CapturedLog log;
    api->answers = {{10, installManifest({"wave"})}};
    const auto slot = h.makeSlot(pet);
    startPrewarm(*slot);
    h.advanceBy(2);
    const auto stop = slot->stopRuntime();
    EXPECT_FALSE(slot->runtimePrewarmTaskId());
    // This takes time to 22, well past the answer due at 10, so a fetch that had survived the stop
    // would show in the checks below.
    h.advanceBy(20);

    EXPECT_TRUE(stop.isDone());
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(prewarmLines(log).empty());
    EXPECT_TRUE(provider->downloads().empty());
    EXPECT_FALSE(fs::exists(packageFile()));
}

TEST_F(PetRuntimePrewarmTest, AManifestWhoseEveryActionFailsToInstallIsLoggedOnceAndDeliversNothing) {
    CapturedLog log;
    // Nothing is served: every descriptor request fails.
    api->answers = {{0, installManifest({"idle_breathe", "wave"})}};
    const auto slot = h.makeSlot(pet);
    startPrewarm(*slot);
    h.settle();

    EXPECT_TRUE(delivered.empty());
    EXPECT_FALSE(slot->runtimePrewarmTaskId());
    EXPECT_FALSE(fs::exists(packageFile()));
    const auto lines = prewarmLines(log);
    // Two actions fail but there is one line, written for the prewarm as a whole.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Plovtern pet runtime prewarm failed: pet_test every action failed to install", 0), 0u)
        << lines[0];
}

TEST_F(PetRuntimePrewarmTest, SomeFailedActionsStillGiveAnIndexOfTheOthersWithoutALogLine) {
    serve("wave");
    CapturedLog log;
    api->answers = {{0, installManifest({"idle_breathe", "wave"})}};
    const auto slot = h.makeSlot(pet);
    startPrewarm(*slot);
    h.settle();

    // The failed action is left out of the index; the one that was installed is still delivered.
    EXPECT_EQ(delivered, (std::vector<std::vector<std::string>>{{"wave"}}));
    EXPECT_TRUE(prewarmLines(log).empty());
}

TEST_F(PetRuntimePrewarmTest, ADroppedSlotEndsItsPrewarmWithoutDelivering) {
    serve("wave");
    api->answers = {{5, installManifest({"wave"})}};
    auto slot = h.makeSlot(pet);
    startPrewarm(*slot);
    h.advanceBy(1);
    slot.reset();
    // Time reaches 11, past the answer due at 5. If the running prewarm kept the slot alive,
    // "wave" would be downloaded and delivered by now.
    h.advanceBy(10);

    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(provider->downloads().empty());
}

}  // namespace
}  // namespace plovtern
