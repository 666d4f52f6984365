// The downloaded release in the running application: the start-up plans its install without a word unless it
// fails, and the control panel's page starts it, which hands the package to the desktop.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/AppTesting.hpp"
#include "app/ControlPanelTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/StartupSupport.hpp"
#include "controlpanel/ControlPanelWindowController.hpp"
#include "platform/FileSystem.hpp"
#include "platform/SHA256.hpp"
#include "platform/headless/HeadlessWebView.hpp"
#include "updates/PendingReleaseUpdateStore.hpp"
#include "updates/ReleaseUpdateTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;
using nlohmann::json;

const std::string packageName = "Plovtern-1.4.2.dmg";
const std::string packageBytes = "a disk image of release 1.4.2";
const std::string planFailure = "Plovtern pending update install plan failed: ";

class ReleaseInstallLaunch {
public:
    AppHarness h;
    std::shared_ptr<HeadlessWebViews> webViews = std::make_shared<HeadlessWebViews>();
    std::shared_ptr<HeadlessWebView> webView;
    std::shared_ptr<ControlPanelWindowController> controller;
    std::shared_ptr<MacAppDelegate> delegate;
    MacAppDelegateContext context = h.context();
    std::filesystem::path releases = *releaseUpdatesDirectory(
        h.dataHome(), DesktopPersistenceScopes::current(context.mainBundle, context.environment));

    ~ReleaseInstallLaunch() {
        if (delegate) h.quit(delegate);
    }

    // A package recorded as the download leaves it, then `onDisk` written in its place.
    void placePendingPackage(const std::string& onDisk) {
        const auto package = verifiedPackage(releases, packageName, packageBytes);
        PendingReleaseUpdateStore::make(releases, DesktopPolicyProvider::fallback())
            .save(package, false, "2026-03-05T08:09:10.123Z");
        writeAtomically(package.packageURL, onDisk);
    }

    void launch() {
        useRealControlPanel(context, webViews, controller);
        delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        // The page at once, as a person asking for the control panel at launch has it.
        delegate->openControlPanelFromPetMenu();
        h.settle();
        webView = webViews->last();
    }

    // Posts the request as the page script does and answers the reply record the page gets.
    json call(const std::string& id, const std::string& method) {
        webView->takeEvaluatedScripts();
        EXPECT_TRUE(webView->postMessage(
            "yarrinDesktopBridge",
            JSONValue::Object{
                {"protocol", "desktop-bridge.v1"}, {"id", id}, {"method", method}, {"params", JSONValue::Array{}}}));
        h.settle();
        const std::string call = "window.__yarrinDesktopBridgeResolve(";
        for (const auto& script : webView->takeEvaluatedScripts()) {
            const auto start = script.find(call);
            const auto end = script.rfind("); }");
            if (start == std::string::npos || end == std::string::npos || end < start) continue;
            auto record = json::parse(script.substr(start + call.size(), end - start - call.size()));
            if (record.value("id", "") == id) return record;
        }
        ADD_FAILURE() << method << " was never answered";
        return json();
    }

    std::vector<std::string> planLogLines() const {
        std::vector<std::string> lines;
        for (const auto& line : h.log.lines()) {
            if (line.starts_with(planFailure)) lines.push_back(line);
        }
        return lines;
    }

    std::vector<std::string> releaseFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(releases)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(MacAppDelegateReleaseInstall, ThePageStartsTheInstallOfAVerifiedPackageAndTheDesktopOpensIt) {
    ReleaseInstallLaunch app;
    app.placePendingPackage(packageBytes);
    app.launch();
    ASSERT_NE(app.webView, nullptr);
    EXPECT_TRUE(app.planLogLines().empty());

    const json reply = app.call("install", "startReleaseUpdateInstall");
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
    EXPECT_EQ(reply["result"], (json{{"state", "started"},
                                     {"title", "正在准备更新"},
                                     {"message", "请按系统提示完成更新"},
                                     {"version", "1.4.2"},
                                     {"required", false}}));
    EXPECT_EQ(app.h.slots.window.desktop->openedURLs(),
              std::vector<std::string>{"file://" + (app.releases / packageName).string()});
    EXPECT_EQ(app.releaseFiles(), (std::vector<std::string>{packageName, "pending-release-update.json"}));
}

// A package altered since its download: the start-up logs the failed plan once, and the page's request is
// refused without anything reaching the desktop or leaving the directory.
TEST(MacAppDelegateReleaseInstall, AnAlteredPackageIsLoggedAtStartUpAndNeverOpened) {
    ReleaseInstallLaunch app;
    std::string altered = packageBytes;
    altered.back() = '3';
    app.placePendingPackage(altered);
    app.launch();
    EXPECT_EQ(app.planLogLines(),
              std::vector<std::string>{planFailure +
                                       "release_handoff_checksum_mismatch: Pending release update package checksum "
                                       "does not match"});

    const json reply = app.call("install", "startReleaseUpdateInstall");
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], "release_handoff_checksum_mismatch");
    EXPECT_TRUE(app.h.slots.window.desktop->openedURLs().empty());
    EXPECT_EQ(app.releaseFiles(), (std::vector<std::string>{packageName, "pending-release-update.json"}));
}

// Without a pending record the start-up says nothing and the page is told the update is not ready.
TEST(MacAppDelegateReleaseInstall, WithoutAPendingRecordNothingIsLoggedAndTheInstallIsNotReady) {
    ReleaseInstallLaunch app;
    app.launch();
    EXPECT_TRUE(app.planLogLines().empty());
    const json reply = app.call("install", "startReleaseUpdateInstall");
    EXPECT_EQ(reply["error"]["code"], "release_install_not_ready") << reply.dump();
    EXPECT_EQ(reply["error"]["message"], "Release update is not ready");
    EXPECT_TRUE(app.h.slots.window.desktop->openedURLs().empty());
}

}  // namespace
}  // namespace plovtern
