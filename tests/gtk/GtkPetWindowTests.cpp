#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GtkTesting.hpp"
#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "petwindow/PetWindowTesting.hpp"
#include "platform/gtk/GtkCursors.hpp"
#include "platform/gtk/GtkMouse.hpp"
#include "platform/gtk/GtkPanel.hpp"
#include "platform/gtk/GtkScreens.hpp"
#include "platform/gtk/GtkWindowList.hpp"
#include "platform/gtk/GtkWindowServer.hpp"
#include "platform/gtk/GtkWorkspace.hpp"
#include "support/BuildTree.hpp"

namespace plovtern::gtk {
namespace {

namespace fs = std::filesystem;
using plovtern::testing::pumpUntil;
using plovtern::testing::Rgb;
using plovtern::testing::XProbe;

const std::string vomelKey = "Plovtern.petWindow.pet_official_vomel.frame";

fs::path buildResourceRoot() {
    return fs::path(PLOVTERN_TEST_BUILD_DIR) /
           "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources";
}

// Vomel, a built-in pet, seeded into a fresh cache and shown by its controller on the X server, with
// its frame saved at (300, 200) beforehand. The main actor runs on virtual time; GTK is pumped by hand.
class GtkPetWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        connection = GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
        probe = std::make_unique<XProbe>();
        probe->movePointer(1430, 10);  // away from every window a test places
        harness = std::make_unique<plovtern::testing::PetWindowHarness>();
        server = GtkWindowServer::make(connection, harness->main);
        services = harness->services();
        services.desktop.windowServer = server;
        services.desktop.screens = GtkScreens::make(connection);
        services.desktop.mouse = GtkMouse::make(connection);
        services.desktop.cursors = GtkCursors::make(connection, server);
    }
    void TearDown() override {
        if (probe) plovtern::testing::pumpUntilPointerReleased(*probe);
        controller.reset();
        if (connection) plovtern::testing::pumpPending();
    }

    void showVomel() {
        const auto& policy = DesktopPolicyProvider::fallback();
        const LocalActionVersionCache cache{ActionVersionCachePaths{cacheFolder / "DesktopCache", policy}, &jsonCache,
                                            policy};
        BundledOfficialPetProvider provider(buildResourceRoot(), cache, policy, DesktopPersistenceScope::production);
        provider.seedIfNeeded();
        const InstalledPetRuntimeIndexBuilder builder{cache.paths, policy};
        const std::string petId = "pet_official_vomel";
        const auto manifest = DesktopPetInstallManifest::fromJSON(cache.readInstallManifest(petId), policy);
        harness->defaults->set(vomelKey, "{{300, 200}, {164, 164}}");
        controller = PetWindowController::make(
            petId, harness->defaults, [] { return 0.5; }, policy, services);
        controller->loadInstalledRuntimeIndex(builder.build(petId, manifest), true, false);
        harness->settle();
    }
    GtkPanel& panel() const { return static_cast<GtkPanel&>(controller->window()); }

    // Runs GTK and the main actor, moving virtual time on as the X server answers.
    bool runUntil(const std::function<bool()>& done, double seconds = 5) {
        return pumpUntil(
            [&] {
                harness->advanceBy(1.0 / 60);
                return done();
            },
            seconds);
    }

    std::optional<std::pair<std::pair<int, int>, Rgb>> findPixel(bool opaque) const {
        return plovtern::testing::findUniformPixel(panel(), *connection, opaque);
    }

    std::shared_ptr<GtkDisplayConnection> connection;
    std::unique_ptr<XProbe> probe;
    std::unique_ptr<plovtern::testing::PetWindowHarness> harness;
    std::shared_ptr<GtkWindowServer> server;
    PetWindowServices services;
    plovtern::testing::TempDirectory cacheFolder;
    LocalJSONFileCache jsonCache;
    std::shared_ptr<PetWindowController> controller;
};

TEST_F(GtkPetWindowTest, ABuiltInPetAppearsAtItsSavedFrameDrawnOverTheDesktopAndTakesClicksOnlyOnItsPixels) {
    const Rgb blue{0, 0, 255};
    const ::Window below = probe->addPlainWindow(250, 480, 300, 260, blue);  // behind the whole pet
    showVomel();
    ASSERT_TRUE(panel().isVisible());
    EXPECT_EQ(panel().frame(), (Rect{300, 200, 164, 164}));
    // 200 + 164 points above the bottom of the 900-point screen: 536 from the top.
    EXPECT_TRUE(runUntil([&] {
        return probe->rootGeometry(::Window(panel().windowNumber())) == std::vector<int>{300, 536, 164, 164};
    }));

    // The panel takes the pointer where the stage's hit test would say yes.
    EXPECT_EQ(panel().content().inputAlphaThreshold,
              DesktopPolicyProvider::fallback().policy.frameGeometry.alphaThreshold);
    const auto opaque = findPixel(true);
    const auto clear = findPixel(false);
    ASSERT_TRUE(opaque && clear) << "the frame has no uniform opaque or clear patch";
    const auto [opaqueRoot, colour] = *opaque;
    const auto clearRoot = clear->first;
    EXPECT_TRUE(pumpUntil([&] { return probe->pixelAt(opaqueRoot.first, opaqueRoot.second).near(colour, 40); }))
        << "the pet's pixel at " << opaqueRoot.first << "," << opaqueRoot.second;
    EXPECT_TRUE(probe->pixelAt(clearRoot.first, clearRoot.second).near(blue)) << "the window below, through the pet";
    probe->saveScreenshot(plovtern::testing::screenshotPath("gtk-pet.png"));

    int clicks = 0;
    controller->stageView().onPrimaryClick = [&] { ++clicks; };
    probe->movePointer(clearRoot.first, clearRoot.second);
    probe->pressButton(1);
    probe->releaseButton(1);
    EXPECT_TRUE(runUntil([&] { return probe->takePress(below); }));
    EXPECT_EQ(clicks, 0);

    probe->movePointer(opaqueRoot.first, opaqueRoot.second);
    probe->pressButton(1);
    probe->releaseButton(1);
    EXPECT_TRUE(runUntil([&] { return clicks == 1; }));
    EXPECT_FALSE(probe->takePress(below));
}

TEST_F(GtkPetWindowTest, DraggingThePetMovesItsWindowAndSavesTheNewFrame) {
    showVomel();
    ASSERT_TRUE(runUntil([&] {
        return probe->rootGeometry(::Window(panel().windowNumber())) == std::vector<int>{300, 536, 164, 164};
    }));
    const auto opaque = findPixel(true);
    ASSERT_TRUE(opaque);
    const auto [x, y] = opaque->first;
    bool sawDrag = false;
    probe->movePointer(x, y);
    probe->pressButton(1);
    for (int step = 1; step <= 6; ++step) {
        probe->movePointer(x + step * 10, y + step * 5);
        runUntil([] { return false; }, 0.05);
        sawDrag = sawDrag || controller->isUserDraggingWindow();
    }
    probe->releaseButton(1);
    // 60 right and 30 down on the root: 30 points lower on our screen.
    EXPECT_TRUE(sawDrag);
    // The stage sees the release through the mouse and ends the drag where the window went.
    EXPECT_TRUE(runUntil([&] { return !controller->isUserDraggingWindow(); }));
    EXPECT_EQ(panel().frame(), (Rect{360, 170, 164, 164}));
    EXPECT_TRUE(runUntil([&] { return harness->storedFrame(vomelKey) == "{{360, 170}, {164, 164}}"; }))
        << harness->storedFrame(vomelKey).value_or("none");
}

TEST_F(GtkPetWindowTest, AWindowMovedByAnotherClientIsWhereTheControllerThinksAndItsPlaceIsSaved) {
    showVomel();
    const auto xid = ::Window(panel().windowNumber());
    ASSERT_TRUE(runUntil([&] { return probe->rootGeometry(xid) == std::vector<int>{300, 536, 164, 164}; }));
    // A window manager constraining the window, or any other client, puts it at the root point (700, 400).
    plovtern::testing::X11TestClient other;
    XMoveWindow(other.display(), xid, 700, 400);
    other.sync();
    // 400 + 164 from the top of the 900-point screen: 336 points above its bottom.
    EXPECT_TRUE(runUntil([&] { return controller->window().frame() == Rect{700, 336, 164, 164}; }))
        << controller->window().frame().origin.x << "," << controller->window().frame().origin.y;
    EXPECT_TRUE(runUntil([&] { return harness->storedFrame(vomelKey) == "{{700, 336}, {164, 164}}"; }))
        << harness->storedFrame(vomelKey).value_or("none");
}

// The pet's window offers the window manager no close action; a close request that comes all the same goes to
// whoever owns the pet, and the pet stays on the desktop as it was.
TEST_F(GtkPetWindowTest, ACloseRequestForThePetsWindowGoesToItsOwnerAndThePetStays) {
    showVomel();
    const auto xid = ::Window(panel().windowNumber());
    ASSERT_TRUE(runUntil([&] { return probe->isMappedTopLevel(xid); }));
    EXPECT_FALSE(probe->offersClose(xid));
    int requests = 0;
    controller->onCloseRequested = [&] { ++requests; };

    probe->requestClose(xid);
    EXPECT_TRUE(runUntil([&] { return requests == 1; })) << "the owner never heard of it";
    plovtern::testing::pumpPending();
    EXPECT_TRUE(probe->isMappedTopLevel(xid)) << "the pet's window was closed";
    EXPECT_TRUE(panel().isVisible());
    EXPECT_EQ(panel().frame(), (Rect{300, 200, 164, 164}));
}

TEST_F(GtkPetWindowTest, APetDroppedOverAnotherApplicationsWindowFallsOntoItsTopEdge) {
    // Another application's window, frontmost, its top edge 400 pixels down the root: 500 points up.
    const ::Window other = probe->addPlainWindow(250, 400, 500, 300, Rgb{40, 90, 200});
    plovtern::testing::X11TestClient client;
    client.setLongs(other, "_NET_WM_PID", "CARDINAL", {long(getpid()) + 1});
    client.setLongs(client.root(), "_NET_ACTIVE_WINDOW", "WINDOW", {long(other)});
    client.setLongs(client.root(), "_NET_CLIENT_LIST_STACKING", "WINDOW", {long(other)});
    client.sync();
    services.desktop.workspace = GtkWorkspace::make(connection);
    services.windowInfoSnapshots =
        std::make_shared<QuartzWindowInfoSnapshotProvider>(GtkWindowList::make(""), harness->windowListQueue);
    showVomel();
    controller->setGravityModeEnabled(true);
    int recoveries = 0;
    controller->onUserDropRecovery = [&] {
        ++recoveries;
        return false;
    };

    controller->window().setFrame(Rect{300, 650, 164, 164});
    using Access = PetWindowControllerTestAccess;
    Access::beginUserDrag(*controller);
    runUntil([] { return false; }, 0.1);
    Access::endUserDrag(*controller);
    std::optional<double> bottomInset;  // of what the pet shows while it falls
    ASSERT_TRUE(runUntil([&] {
        if (!bottomInset && controller->isWindowMotionActive())
            bottomInset = controller->stageView().visibleContentInsets().bottom;
        return recoveries > 0;
    }, 20));
    ASSERT_TRUE(bottomInset);

    // Its visible bottom, at most 30 points of transparent margin down, stands 4 points above the top edge.
    const double landingY = 500 + 4 - std::min(30.0, *bottomInset);
    EXPECT_EQ(panel().frame(), (Rect{300, landingY, 164, 164}));
    const int rootTop = int(std::lround(900 - landingY - 164));
    EXPECT_TRUE(pumpUntil([&] {
        return probe->rootGeometry(::Window(panel().windowNumber())) == std::vector<int>{300, rootTop, 164, 164};
    }, 10)) << "the panel's top at " << rootTop << " on the root";
    probe->saveScreenshot(plovtern::testing::screenshotPath("gtk-drop.png"));
}

}  // namespace
}  // namespace plovtern::gtk
