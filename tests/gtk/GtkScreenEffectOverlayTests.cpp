#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "GtkTesting.hpp"
#include "XvfbSession.hpp"
#include "director_effects/DirectorScreenEffectOverlayController.hpp"
#include "platform/gtk/GLibMainExecutor.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkMouse.hpp"
#include "platform/gtk/GtkScreens.hpp"
#include "platform/gtk/GtkWindowServer.hpp"
#include "support/BuildTree.hpp"
#include "support/Patience.hpp"

namespace plovtern::gtk {
namespace {

namespace fs = std::filesystem;
using plovtern::testing::pumpUntil;
using plovtern::testing::Rgb;
using plovtern::testing::XProbe;

// The Xvfb screen is 1440 x 900: a global point (x, y) is root pixel (x, 900 - y).
constexpr int screenHeight = 900;

DirectorScreenEffectDefinition effect(DirectorScreenEffectPrimitive primitive) {
    DirectorScreenEffectDefinition made;
    made.effectId = "effect.xvfb";
    made.kind = DirectorScreenEffectKind::runtimePrimitive;
    made.primitive = primitive;
    made.metadata = JSONValue(JSONValue::Object{{"primaryColor", "#ff2020"}, {"secondaryColor", "#20e020"}});
    return made;
}

bool reddish(const Rgb& c) { return c.r > 150 && c.g < 110 && c.b < 110; }
bool greenish(const Rgb& c) { return c.g > 150 && c.r < 110 && c.b < 110; }

// Screen effects drawn by the overlay controller on the GTK desktop, over another application's window,
// with the main executor on GLib's main context as in the application.
class GtkScreenEffectOverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        connection = GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
        probe = std::make_unique<XProbe>();
        probe->movePointer(1430, 10);
        main = std::make_shared<GLibMainExecutor>();
        Desktop desktop;
        desktop.windowServer = GtkWindowServer::make(connection, main);
        desktop.screens = GtkScreens::make(connection);
        desktop.mouse = GtkMouse::make(connection);
        overlay = DirectorScreenEffectOverlayController::make(std::move(desktop), main);
    }
    void TearDown() override {
        overlay.reset();
        if (connection) plovtern::testing::pumpPending();
    }

    // Some pixel within `radius` of a root point that passes the test.
    std::optional<Rgb> pixelNear(int x, int y, bool (*wanted)(const Rgb&), int radius = 2) const {
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx)
                if (const Rgb c = probe->pixelAt(x + dx, y + dy); wanted(c)) return c;
        return std::nullopt;
    }

    std::shared_ptr<GtkDisplayConnection> connection;
    std::unique_ptr<XProbe> probe;
    std::shared_ptr<GLibMainExecutor> main;
    std::shared_ptr<DirectorScreenEffectOverlayController> overlay;
};

TEST_F(GtkScreenEffectOverlayTest, AnImpactBurstShowsOverTheDesktopLetsClicksThroughAndLeavesNothingBehind) {
    const Rgb blue{20, 40, 160};
    // Another application's window from (400, 250) to (1000, 650) on the root.
    const ::Window below = probe->addPlainWindow(400, 250, 600, 400, blue);
    ASSERT_TRUE(pumpUntil([&] { return probe->pixelAt(700, 450).near(blue); }));

    const Rect petFrame{{100, 100}, {160, 160}};
    // The burst's centre over the window, global (700, 450): root (700, 450). A radial emitter at
    // global (1200, 700), root (1200, 200), over the bare desktop.
    const auto burstAt = DirectorScreenEffectTarget{DirectorScreenEffectTarget::ScreenPoint{700, 450}};
    const auto radialAt = DirectorScreenEffectTarget{DirectorScreenEffectTarget::ScreenPoint{1200, 700}};
    // Six seconds in a plain build; a slower one plays them longer, so that the checks below still find them on.
    const double effectSeconds = plovtern::testing::patientSeconds(6);
    const auto effectMs = static_cast<std::int64_t>(effectSeconds * 1000);
    ASSERT_TRUE(
        overlay->play(effect(DirectorScreenEffectPrimitive::impactBurst), burstAt, effectMs, petFrame, nullptr));
    ASSERT_TRUE(
        overlay->play(effect(DirectorScreenEffectPrimitive::radialEmitter), radialAt, effectMs, petFrame, nullptr));
    const auto* shown = overlay->existingOverlayWindow(DirectorScreenEffectOverlayController::displayId(
        *overlay->desktop().screens->primaryScreen()));
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->panel().isVisible());

    // Ray 0 (primary, red) runs right of the centre, ray 5 (secondary, green) left of it; 25 points out
    // both are drawn within a third of a second; a busy machine (web processes beside) gets five.
    std::optional<Rgb> right, left, radialRay;
    const bool seen = pumpUntil(
        [&] {
            right = pixelNear(725, 450, reddish);
            left = pixelNear(675, 450, greenish);
            // The radial emitter's ray 0 runs from 150 points right of its centre inwards.
            radialRay = pixelNear(1200 + 120, screenHeight - 700, reddish);
            return right && left && radialRay;
        },
        5.0);
    probe->saveScreenshot(plovtern::testing::screenshotPath("effects-xvfb.png"));
    ASSERT_TRUE(seen) << "burst right " << bool(right) << ", left " << bool(left) << ", radial " << bool(radialRay);
    // Away from the rays the window shows through the overlay unchanged.
    EXPECT_TRUE(probe->pixelAt(900, 300).near(blue));

    // The overlay covers the whole screen but takes no clicks: the window below gets them.
    probe->takePress(below);
    probe->movePointer(900, 300);
    probe->pressButton(1);
    probe->releaseButton(1);
    EXPECT_TRUE(pumpUntil([&] { return probe->takePress(below); }, 2));
    EXPECT_TRUE(shown->panel().isVisible()) << "the click should have landed while the effect played";

    // After the effect's time (the rays' removal 0.15 s later, the rings' 0.25 s after 85 %) the overlay is
    // ordered out and the window's own colour is back.
    EXPECT_TRUE(pumpUntil([&] { return !shown->panel().isVisible(); }, effectSeconds + 3));
    EXPECT_TRUE(shown->rootLayer()->sublayers().empty());
    EXPECT_TRUE(pumpUntil([&] { return probe->pixelAt(725, 450).near(blue) && probe->pixelAt(675, 450).near(blue); }, 2))
        << probe->pixelAt(725, 450).r << "," << probe->pixelAt(725, 450).g << "," << probe->pixelAt(725, 450).b;
    EXPECT_TRUE(pumpUntil([&] { return !shown->isTicking(); }, 1)) << "an empty overlay composes nothing more";
}

TEST_F(GtkScreenEffectOverlayTest, WithoutACompositingManagerNoOverlayHidesTheDesktop) {
    const Rgb blue{20, 40, 160};
    probe->addPlainWindow(400, 250, 600, 400, blue);
    ASSERT_TRUE(pumpUntil([&] { return probe->pixelAt(700, 450).near(blue); }));
    const Rect petFrame{{100, 100}, {160, 160}};
    const auto burstAt = DirectorScreenEffectTarget{DirectorScreenEffectTarget::ScreenPoint{700, 450}};
    // Six seconds in a plain build; a slower one plays it longer: it is still on when the compositing stops.
    const auto effectMs = static_cast<std::int64_t>(plovtern::testing::patientSeconds(6) * 1000);
    ASSERT_TRUE(
        overlay->play(effect(DirectorScreenEffectPrimitive::impactBurst), burstAt, effectMs, petFrame, nullptr));
    ASSERT_TRUE(pumpUntil([&] { return pixelNear(725, 450, reddish).has_value(); }, 5.0));

    plovtern::testing::WithoutCompositor bare;
    const auto& windowServer = overlay->desktop().windowServer;
    ASSERT_TRUE(pumpUntil([&] { return !windowServer->isCompositing(); })) << "the stop was never noticed";
    // The effect already playing goes on, cut to what it draws: around it the window below shows.
    const auto windowShows = [&] {
        for (const auto& [x, y] : {std::pair{420, 270}, std::pair{900, 300}, std::pair{980, 630}, std::pair{760, 450}})
            if (!probe->pixelAt(x, y).near(blue)) return false;
        return true;
    };
    EXPECT_TRUE(pumpUntil(windowShows, 2.0)) << "the overlay hides the window below";
    EXPECT_TRUE(pumpUntil([&] { return pixelNear(725, 450, reddish).has_value(); }, 2.0)) << "the burst is gone";
    probe->saveScreenshot(plovtern::testing::screenshotPath("effects-xvfb-bare.png"));
    // A new one is not put up at all.
    EXPECT_FALSE(overlay->play(effect(DirectorScreenEffectPrimitive::screenFlash), burstAt, 1000, petFrame, nullptr));
}

}  // namespace
}  // namespace plovtern::gtk
