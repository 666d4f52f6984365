// Release updates in the running application with the production services, against the fake cloud service:
// the start-up check, the page's download, and the next start recognising the installed update.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/BridgeAppTesting.hpp"
#include "app/CloudAppTesting.hpp"
#include "app/CloudReleaseUpdateServices.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/StartupSupport.hpp"
#include "platform/FileSystem.hpp"
#include "platform/PropertyList.hpp"
#include "support/FakeCloudPetService.hpp"
#include "support/TempDirectory.hpp"
#include "updates/PendingReleaseUpdateStore.hpp"

namespace plovtern {
namespace {

using namespace testing;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string releaseToken = "dev-token-release";

fs::path officialPets() {
    return *DesktopResourceBundle::resourceURL(Bundle(builtBundle()), std::nullopt) / "OfficialPets";
}

std::string releasePackageBytes() {
    std::string bytes(180 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 97) % 256);
    return bytes;
}

FakeRelease announcedRelease() {
    FakeRelease release;
    release.version = "1.4.2";
    release.build = "142";
    // A bundle without a channel of its own checks the "dev" channel.
    release.channel = "dev";
    release.packagePath = "/packages/Plovtern-1.4.2.dmg";
    release.packageBytes = releasePackageBytes();
    return release;
}

std::vector<std::string> sentStates(const FakeCloudPetService& service) {
    std::vector<std::string> states;
    for (const auto& status : service.releaseStatuses()) states.push_back(status.value("state", ""));
    return states;
}

fs::path releasesDirectoryOf(const MacAppDelegate& delegate, const AppHarness& h) {
    const auto scope = DesktopPersistenceScopes::current(DelegateAccess::context(delegate).mainBundle,
                                                         DelegateAccess::context(delegate).environment);
    return *releaseUpdatesDirectory(h.dataHome(), scope);
}

std::vector<std::string> entriesOf(const fs::path& directory) {
    std::vector<std::string> names;
    if (!fs::exists(directory)) return names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The payloads of the page events of that name, in order.
std::vector<json> eventsNamed(const std::vector<json>& records, const std::string& name) {
    std::vector<json> payloads;
    for (const auto& record : records) {
        if (record.value("event", "") == name) payloads.push_back(record.value("payload", json()));
    }
    return payloads;
}

std::size_t releaseStatusEvents(const std::vector<json>& records) {
    const auto changes = eventsNamed(records, "shell.changed");
    return static_cast<std::size_t>(std::count_if(changes.begin(), changes.end(), [](const json& payload) {
        return payload.value("source", "") == "release_status";
    }));
}

std::vector<json> takeRecords(HeadlessWebView& webView) {
    std::vector<json> records;
    for (const auto& script : webView.takeEvaluatedScripts()) {
        if (auto record = recordOf(script)) records.push_back(std::move(*record));
    }
    return records;
}

// The whole cycle: the start-up check finds the release and tells the page; the page downloads it with
// progress, and the package is verified and recorded; a check then reports it ready; the next start, now
// running that version and build, clears the record and package and reports the update completed.
TEST(MacAppDelegateCloudReleaseUpdate, AReleaseIsFoundDownloadedByThePageAndRecognisedAsCompletedAtTheNextStart) {
    const EnvironmentToken environmentToken(releaseToken);
    std::optional<FakeCloudPetService> service;
    // What the first run leaves in its release-updates directory, for the next start.
    TempDirectory handedOver;
    {
        BridgeLaunch app([&](BridgeLaunch& launch, MacAppDelegateContext& context) {
            service.emplace(launch.cloud.server, officialPets(), launch.cloud.h.home / "service", releaseToken);
            service->announceRelease(announcedRelease());
            context.releaseUpdates = cloudReleaseUpdateServices(context.background, context.mainBundle);
        });
        // Each reported status ("checking", then "available") tells the page to read the shell again.
        std::vector<json> records;
        ASSERT_TRUE(app.cloud.settleUntil([&] {
            for (auto& record : takeRecords(*app.webView)) records.push_back(std::move(record));
            return releaseStatusEvents(records) == 2;
        }));
        EXPECT_EQ(sentStates(*service), (std::vector<std::string>{"checking", "available"}));
        ASSERT_EQ(service->releaseChecks().size(), 1U);
        EXPECT_EQ(service->releaseChecks().front().value("channel", ""), "dev");
        EXPECT_TRUE(app.cloud.h.log.contains("Plovtern update check finished: version 1.4.2 is available"));

        const auto download = app.call("download-1", "downloadReleaseUpdate");
        const auto reply = BridgeLaunch::replyOf(download, "download-1");
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
        EXPECT_EQ(reply["result"].value("state", ""), "ready");
        EXPECT_EQ(reply["result"].value("version", ""), "1.4.2");
        const auto progress = eventsNamed(download, "download.changed");
        ASSERT_GE(progress.size(), 3U);
        EXPECT_EQ(progress.front().value("state", ""), "downloading");
        EXPECT_EQ(progress.front()["downloadedBytes"], 0);
        EXPECT_EQ(progress[progress.size() - 2].value("state", ""), "verifying");
        EXPECT_EQ(progress.back().value("state", ""), "ready");
        EXPECT_EQ(progress.back()["progressPercent"], 100);
        for (const auto& step : progress) {
            EXPECT_EQ(step.value("kind", ""), "release.download");
            EXPECT_EQ(step["totalBytes"], releasePackageBytes().size());
        }
        EXPECT_EQ(sentStates(*service).back(), "ready");

        const auto releases = releasesDirectoryOf(*app.delegate, app.cloud.h);
        const auto store = PendingReleaseUpdateStore::make(releases, DesktopPolicyProvider::fallback());
        const auto record = store.load();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->version, "1.4.2");
        EXPECT_EQ(record->build, "142");
        EXPECT_EQ(readFile(releases / record->packageFileName), releasePackageBytes());

        // Asked again, the check finds the verified package waiting: "ready", not "available".
        const auto check = app.call("check-1", "checkForReleaseUpdate");
        EXPECT_EQ(BridgeLaunch::replyOf(check, "check-1")["result"].value("state", ""), "ready");
        EXPECT_EQ(sentStates(*service).back(), "ready");

        fs::copy(releases, handedOver / "ReleaseUpdates", fs::copy_options::recursive);
    }

    // The next start runs the installed version and build.
    CloudLaunch next;
    FakeCloudPetService nextService(next.server, officialPets(), next.h.home / "service", releaseToken);
    nextService.announceRelease(announcedRelease());
    const auto bundle = next.h.home / "PlovternMac.app";
    fs::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents" / "Info.plist")
        << PropertyList::toXML(json{{"CFBundleShortVersionString", "1.4.2"}, {"CFBundleVersion", "142"}});
    auto panel = std::make_shared<RecordingControlPanel>();
    std::optional<fs::path> releases;
    next.extend = [&](MacAppDelegateContext& context) {
        context.makeControlPanel = [panel](auto&&...) { return panel; };
        context.releaseUpdates = cloudReleaseUpdateServices(context.background, context.mainBundle);
        const auto scope = DesktopPersistenceScopes::current(context.mainBundle, context.environment);
        releases = releaseUpdatesDirectory(next.h.dataHome(), scope);
        fs::create_directories(releases->parent_path());
        fs::copy(handedOver / "ReleaseUpdates", *releases, fs::copy_options::recursive);
    };
    const auto delegate = next.launch();
    ASSERT_TRUE(next.settleUntil([&] { return next.h.log.contains("Plovtern completed update reconciled"); }));
    ASSERT_TRUE(next.settleUntil([&] { return panel->count("shell.changed", "release_status") == 1; }));
    EXPECT_EQ(sentStates(nextService), std::vector<std::string>{"completed"});
    EXPECT_EQ(nextService.releaseStatuses().front().value("version", ""), "1.4.2");
    // Record and package are gone, and no check ran on this start.
    EXPECT_TRUE(entriesOf(*releases).empty());
    EXPECT_TRUE(nextService.releaseChecks().empty());
    next.h.quit(delegate);
}

// The local client has no release service: the production makers answer none, and the page is told so.
TEST(MacAppDelegateCloudReleaseUpdate, WithTheLocalClientThereIsNoReleaseCheck) {
    AppHarness h;
    auto context = h.context();
    context.releaseUpdates = cloudReleaseUpdateServices(context.background, context.mainBundle);
    const auto delegate = MacAppDelegate::make(std::move(context));
    delegate->applicationDidFinishLaunching();
    h.settle();
    EXPECT_EQ(DelegateAccess::releaseUpdateChecks(*delegate)->startupUpdateCheckCoordinator(), nullptr);
    auto check =
        async::spawn(*h.slots.window.main, DelegateAccess::releaseUpdateChecks(*delegate)->checkForReleaseUpdate(
                                               DelegateAccess::services(*delegate).apiClient));
    h.settle();
    try {
        (void)check.result();
        ADD_FAILURE() << "the check ran without a release service";
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_EQ(failure.code, "release_check_unavailable");
    }
    h.quit(delegate);
}

}  // namespace
}  // namespace plovtern
