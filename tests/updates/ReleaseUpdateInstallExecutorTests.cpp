// Starting the install of a downloaded release: the planner checks the recorded package against its record
// on the file executor, and only a verified disk image directly inside the release-updates directory reaches
// the opener.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileSystem.hpp"
#include "platform/SHA256.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/AsyncTesting.hpp"
#include "support/TempDirectory.hpp"
#include "updates/ReleaseUpdateInstallExecutor.hpp"
#include "updates/ReleaseUpdateTesting.hpp"
#include "updates/SystemReleaseUpdatePackageOpener.hpp"

using namespace plovtern;
using plovtern::testing::entriesOf;
using plovtern::testing::MarkedExecutor;
using plovtern::testing::TempDirectory;
using plovtern::testing::verifiedPackage;

namespace {

const std::string packageBytes = "a disk image of release 1.4.2";

// The test double of the system's opener: records each package it was asked to open.
class RecordingOpener final : public ReleaseUpdatePackageOpening {
public:
    std::vector<std::filesystem::path> opened;
    bool refuses = false;
    async::Task<void> openReleaseUpdatePackage(std::filesystem::path packageURL) override {
        opened.push_back(packageURL);
        if (refuses) {
            throw DesktopBridgeFailure("release_install_open_failed", "Release update package could not be opened");
        }
        co_return;
    }
};

// The desktop's default handler as the system opener sees it: records each URL and where it was asked.
class RecordingWorkspace final : public Workspace {
public:
    struct Call {
        std::string url;
        bool onMain = false;
    };
    std::vector<Call> calls;
    bool answer = true;
    ObserverId addObserver(WorkspaceEvent, std::function<void()>) override { return 0; }
    void removeObserver(ObserverId) override {}
    std::optional<RunningApplication> frontmostApplication() const override { return std::nullopt; }
    std::int32_t currentProcessId() const override { return 1; }
    bool openURL(const std::string& url) override {
        calls.push_back({url, MarkedExecutor::isRunningHere()});
        return answer;
    }
};

class ReleaseUpdateInstallTest : public ::testing::Test {
public:  // the table rows arrange the fixture
    // A package of `bytes` named `fileName` recorded by the store as the downloader leaves it.
    PendingReleaseUpdate recordPackage(const std::string& fileName, const std::string& bytes = packageBytes) {
        return store.save(verifiedPackage(updates, fileName, bytes), true, "2026-03-05T08:09:10.123Z");
    }

    // Rewrites the record file with `change` applied to its JSON.
    void editRecord(const std::function<void(nlohmann::json&)>& change) {
        auto json = nlohmann::json::parse(readFile(store.metadataURL()));
        change(json);
        writeAtomically(store.metadataURL(), json.dump(2));
    }

    // Runs the main and the file executor until neither has anything left.
    void settle() {
        while (main->runUntilIdle() + files->runUntilIdle() > 0) {
        }
    }

    // The install request as the bridge makes it, run to its end.
    async::TaskHandle<StartReleaseUpdateInstallResult> install(ReleaseUpdateInstalling& installer) {
        auto handle = async::spawn(*mainView, installer.startPendingInstall());
        settle();
        EXPECT_TRUE(handle.isDone());
        return handle;
    }

    static std::optional<DesktopBridgeFailure> failureOf(const async::TaskHandle<StartReleaseUpdateInstallResult>& h) {
        try {
            (void)h.result();
        } catch (const DesktopBridgeFailure& failure) {
            return failure;
        }
        return std::nullopt;
    }

    TempDirectory root;
    std::filesystem::path updates = root / "Release Updates";
    PendingReleaseUpdateStore store = PendingReleaseUpdateStore::make(updates, DesktopPolicyProvider::fallback());
    std::shared_ptr<async::ManualExecutor> main = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<async::ManualExecutor> files = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<MarkedExecutor> mainView = std::make_shared<MarkedExecutor>(main);
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    ReleaseUpdateInstallExecutor executor{ReleaseUpdateInstallPlanner{store}, opener, files};
};

TEST_F(ReleaseUpdateInstallTest, AVerifiedDiskImageIsHandedOverAndItsRecordAndPackageStay) {
    for (const std::string name : {"Plovtern-1.4.2.dmg", "Plovtern-1.4.2.DMG"}) {
        std::filesystem::remove_all(updates);
        opener->opened.clear();
        const auto record = recordPackage(name);

        EXPECT_EQ(executor.planner().planPendingInstall(),
                  (ReleaseUpdateInstallPlan{record, updates / name, ReleaseUpdateInstallStrategy::dmgHandoff}))
            << name;
        const auto handle = install(executor);
        ASSERT_FALSE(failureOf(handle)) << name << ": " << failureOf(handle)->description();
        EXPECT_EQ(handle.result(),
                  (StartReleaseUpdateInstallResult{"started", "正在准备更新", "请按系统提示完成更新", "1.4.2", true}));
        EXPECT_EQ(handle.result().jsonValue(),
                  JSONValue(JSONValue::Object{{"state", JSONValue("started")},
                                              {"title", JSONValue("正在准备更新")},
                                              {"message", JSONValue("请按系统提示完成更新")},
                                              {"version", JSONValue("1.4.2")},
                                              {"required", JSONValue(true)}}));
        EXPECT_EQ(opener->opened, std::vector<std::filesystem::path>{updates / name});
        EXPECT_EQ(entriesOf(updates), (std::vector<std::string>{name, "pending-release-update.json"}));
        EXPECT_EQ(store.load(), record);
    }
    EXPECT_EQ(toString(ReleaseUpdateInstallStrategy::dmgHandoff), "dmgHandoff");
    EXPECT_EQ(releaseUpdateInstallStrategyFromString("dmgHandoff"), ReleaseUpdateInstallStrategy::dmgHandoff);
    EXPECT_EQ(releaseUpdateInstallStrategyFromString("DMGHandoff"), std::nullopt);
}

// Every refusal reaches the caller unchanged, the opener is never asked and nothing in the directory is
// deleted.
TEST_F(ReleaseUpdateInstallTest, APackageThatIsNotAVerifiedDiskImageIsRefusedAndKept) {
    struct Case {
        const char* name;
        std::function<void(ReleaseUpdateInstallTest&)> arrange;
        const char* code;
        const char* message;
    };
    const std::vector<Case> cases{
        {"no record", [](auto&) {}, "release_install_not_ready", "Release update is not ready"},
        {"one byte more on disk",
         [](auto& t) { writeAtomically(t.updates / "Plovtern-1.4.2.dmg", packageBytes + "!"); },
         "release_handoff_size_mismatch", "Pending release update package size does not match"},
        {"recorded size one less",
         [](auto& t) { t.editRecord([](auto& json) { json["packageSizeBytes"] = packageBytes.size() - 1; }); },
         "release_handoff_size_mismatch", "Pending release update package size does not match"},
        {"same size, other bytes",
         [](auto& t) {
             std::string altered = packageBytes;
             altered.back() = '3';
             writeAtomically(t.updates / "Plovtern-1.4.2.dmg", altered);
         },
         "release_handoff_checksum_mismatch", "Pending release update package checksum does not match"},
        {"digest recorded in upper case",
         [](auto& t) {
             t.editRecord([](auto& json) {
                 std::string digest = json["packageSHA256"];
                 std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
                 json["packageSHA256"] = digest;
             });
         },
         "release_handoff_checksum_mismatch", "Pending release update package checksum does not match"},
        {"an empty package recorded with a size",
         [](auto& t) { writeAtomically(t.updates / "Plovtern-1.4.2.dmg", ""); }, "release_handoff_size_mismatch",
         "Pending release update package size does not match"},
        {"package deleted", [](auto& t) { std::filesystem::remove(t.updates / "Plovtern-1.4.2.dmg"); },
         "release_handoff_missing_package", "Pending release update package is missing"},
        // A verified package just outside the directory: only the name rule keeps it from the opener.
        {"name climbing out of the directory",
         [](auto& t) {
             std::filesystem::copy_file(t.updates / "Plovtern-1.4.2.dmg", t.root / "Plovtern-1.4.2.dmg");
             t.editRecord([](auto& json) { json["packageFileName"] = "../Plovtern-1.4.2.dmg"; });
         },
         "release_package_filename_invalid", "Release package file name is invalid"},
        {"absolute path as the name",
         [](auto& t) {
             t.editRecord([&t](auto& json) { json["packageFileName"] = (t.updates / "Plovtern-1.4.2.dmg").string(); });
         },
         "release_package_filename_invalid", "Release package file name is invalid"},
        {"hidden name",
         [](auto& t) {
             std::filesystem::copy_file(t.updates / "Plovtern-1.4.2.dmg", t.updates / ".Plovtern-1.4.2.dmg");
             t.editRecord([](auto& json) { json["packageFileName"] = ".Plovtern-1.4.2.dmg"; });
         },
         "release_package_filename_invalid", "Release package file name is invalid"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root.path());
        std::filesystem::create_directories(root.path());
        opener->opened.clear();
        if (std::string(c.name) != "no record") recordPackage("Plovtern-1.4.2.dmg");
        c.arrange(*this);
        const auto before = entriesOf(updates);

        const auto failure = failureOf(install(executor));
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->code, c.code) << c.name;
        EXPECT_EQ(failure->message, c.message) << c.name;
        EXPECT_EQ(failure->details, std::nullopt) << c.name;
        EXPECT_TRUE(opener->opened.empty()) << c.name;
        EXPECT_EQ(entriesOf(updates), before) << c.name;
    }
}

// Type comes last: a package that is not a disk image is refused only once it matched its record, and a
// mismatched one reports the mismatch.
TEST_F(ReleaseUpdateInstallTest, APackageOfAnotherTypeIsRefusedAfterItsVerification) {
    recordPackage("Plovtern-1.4.2.zip");
    auto failure = failureOf(install(executor));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, "release_install_package_unsupported");
    EXPECT_EQ(failure->message, "Release update package type is unsupported");

    writeAtomically(updates / "Plovtern-1.4.2.zip", packageBytes + "!");
    failure = failureOf(install(executor));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, "release_handoff_size_mismatch");
    EXPECT_TRUE(opener->opened.empty());
    EXPECT_EQ(entriesOf(updates), (std::vector<std::string>{"Plovtern-1.4.2.zip", "pending-release-update.json"}));
}

TEST_F(ReleaseUpdateInstallTest, AnOpenerThatFailsFailsTheRequestAndKeepsThePackage) {
    recordPackage("Plovtern-1.4.2.dmg");
    opener->refuses = true;
    const auto failure = failureOf(install(executor));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, "release_install_open_failed");
    EXPECT_EQ(failure->message, "Release update package could not be opened");
    EXPECT_EQ(opener->opened, std::vector<std::filesystem::path>{updates / "Plovtern-1.4.2.dmg"});
    EXPECT_EQ(entriesOf(updates), (std::vector<std::string>{"Plovtern-1.4.2.dmg", "pending-release-update.json"}));
}

// The package is read and hashed on the file executor: the main executor alone cannot finish the plan. The
// system opener then hands the file URL to the desktop on the main executor.
TEST_F(ReleaseUpdateInstallTest, ThePackageIsHashedOnTheFileExecutorAndOpenedOnTheMainOne) {
    recordPackage("Plovtern-1.4.2.dmg");
    const auto workspace = std::make_shared<RecordingWorkspace>();
    ReleaseUpdateInstallExecutor system{ReleaseUpdateInstallPlanner{store},
                                        std::make_shared<SystemReleaseUpdatePackageOpener>(workspace, mainView), files};

    auto handle = async::spawn(*mainView, system.startPendingInstall());
    main->runUntilIdle();
    EXPECT_FALSE(handle.isDone());
    EXPECT_TRUE(workspace->calls.empty());
    EXPECT_GT(files->runUntilIdle(), 0u);
    settle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result().state, "started");

    // The space of the directory's name is percent-encoded; the path is never split into words.
    ASSERT_EQ(workspace->calls.size(), 1u);
    EXPECT_EQ(workspace->calls[0].url, "file://" + (root / "Release%20Updates" / "Plovtern-1.4.2.dmg").string());
    EXPECT_TRUE(workspace->calls[0].onMain);

    // A desktop with no handler for it, or no desktop at all, refuses.
    workspace->answer = false;
    for (const auto& desktop : {std::shared_ptr<Workspace>(workspace), std::shared_ptr<Workspace>()}) {
        SystemReleaseUpdatePackageOpener opener(desktop, mainView);
        auto open = async::spawn(*mainView, opener.openReleaseUpdatePackage(updates / "Plovtern-1.4.2.dmg"));
        settle();
        ASSERT_TRUE(open.isDone());
        try {
            open.result();
            ADD_FAILURE() << "the refusal was not reported";
        } catch (const DesktopBridgeFailure& failure) {
            EXPECT_EQ(failure.code, "release_install_open_failed");
            EXPECT_EQ(failure.message, "Release update package could not be opened");
        }
    }
    EXPECT_EQ(workspace->calls.size(), 2u);
}

}  // namespace
