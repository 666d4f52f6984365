#include <gtest/gtest.h>

// After gtest: Xlib defines None.
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include "GtkTesting.hpp"
#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "platform/gtk/GLibMainExecutor.hpp"
#include "platform/gtk/GtkPanel.hpp"
#include "platform/gtk/GtkWindowServer.hpp"
#include "platform/layers/LayerBackedPanel.hpp"

namespace plovtern::gtk {
namespace {

using plovtern::testing::blue;
using plovtern::testing::pumpUntil;
using plovtern::testing::red;
using plovtern::testing::Rgb;
using plovtern::testing::XProbe;

// A full-screen overlay (1440 x 900) that ignores the pointer, over a plain blue window.
TEST(GtkLayerBackedPanelTest, FullScreenOverlayShowsItsSmallPictureInPlaceAndLetsClicksThrough) {
    PLOVTERN_REQUIRE_XVFB();
    auto connection = GtkDisplayConnection::open();
    ASSERT_NE(connection, nullptr);
    auto mainExecutor = std::make_shared<GLibMainExecutor>();
    auto server = GtkWindowServer::make(connection, mainExecutor);
    XProbe probe;
    probe.movePointer(1430, 10);
    const ::Window below = probe.addPlainWindow(50, 500, 300, 300, blue);

    PanelConfiguration configuration;
    configuration.contentRect = {0, 0, 1440, 900};
    configuration.level = WindowLevel::screenSaver;
    configuration.canBecomeKey = false;
    configuration.canBecomeMain = false;
    configuration.hasShadow = false;
    auto overlay = std::make_unique<LayerBackedPanel>(server->makePanel(configuration), mainExecutor);
    overlay->panel().setIgnoresMouseEvents(true);
    // Root points, y up: the square's top-left corner is root pixel (100, 900 - 260) = (100, 640).
    auto square = Layer::make();
    square->setFrame({{100, 200}, {60, 60}});
    square->backgroundColor = Color{1, 0, 0, 1};
    overlay->rootLayer()->addSublayer(square);
    overlay->composeNow();
    overlay->panel().orderFront();
    ASSERT_TRUE(overlay->lastComposed().image);
    EXPECT_LT(overlay->lastComposed().image->width, 100u);  // a small picture, not the whole screen

    EXPECT_TRUE(pumpUntil([&] { return probe.pixelAt(130, 670).near(red); })) << "the square never showed";
    EXPECT_TRUE(probe.pixelAt(104, 644).near(red));
    EXPECT_TRUE(probe.pixelAt(96, 670).near(blue)) << "left of the square: the window below";
    EXPECT_TRUE(probe.pixelAt(130, 636).near(blue)) << "above the square: the window below";
    EXPECT_TRUE(probe.pixelAt(200, 560).near(blue));

    // Over the square and beside it, presses go to the window below.
    for (const auto& [x, y] : {std::pair{130, 670}, std::pair{250, 550}}) {
        probe.movePointer(x, y);
        probe.pressButton(1);
        probe.releaseButton(1);
        EXPECT_TRUE(pumpUntil([&] { return probe.takePress(below); })) << x << ", " << y;
    }

    // Emptied, the overlay shows nothing once its tick has run.
    square->removeFromSuperlayer();
    EXPECT_TRUE(pumpUntil([&] { return !overlay->isTicking(); }));
    EXPECT_TRUE(pumpUntil([&] { return probe.pixelAt(130, 670).near(blue); }));
    plovtern::testing::pumpUntilPointerReleased(probe);
    overlay.reset();
    plovtern::testing::pumpPending();
}

}  // namespace
}  // namespace plovtern::gtk
