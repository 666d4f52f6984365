#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "localcache/BundledOfficialPetProvider.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "petwindow/PetWindowTesting.hpp"
#include "support/CapturedLog.hpp"

using namespace plovtern;
using namespace plovtern::testing;
namespace fs = std::filesystem;

namespace {

// The resources of the bundle this build laid out, with the built-in pets its art tool drew.
fs::path buildResourceRoot() {
    return fs::path(PLOVTERN_TEST_BUILD_DIR) /
           "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources";
}

// The built-in pets seeded into a fresh cache, as a first start seeds them.
struct SeededBuiltInPets {
    const DesktopPolicyProvider& policy = DesktopPolicyProvider::fallback();
    TempDirectory cacheFolder;
    LocalJSONFileCache jsonCache;
    const LocalActionVersionCache cache{ActionVersionCachePaths{cacheFolder / "DesktopCache", policy}, &jsonCache,
                                        policy};
    BundledOfficialPetProvider provider{buildResourceRoot(), cache, policy, DesktopPersistenceScope::production};

    SeededBuiltInPets() { provider.seedIfNeeded(); }

    // A window of the pet with its runtime loaded and its initial action playing.
    std::shared_ptr<PetWindowController> show(PetWindowHarness& harness, const std::string& petId) const {
        const auto manifest = DesktopPetInstallManifest::fromJSON(cache.readInstallManifest(petId), policy);
        auto controller = harness.makeController(petId, policy);
        const InstalledPetRuntimeIndexBuilder builder{cache.paths, policy};
        controller->loadInstalledRuntimeIndex(builder.build(petId, manifest), true, false);
        return controller;
    }
};

}  // namespace

// What a person sees after start-up: both built-in pets seeded into a fresh cache, each in its own
// floating window side by side at the bottom right, breathing.
TEST(BuiltInPetsHeadless, BothBuiltInPetsAppearInTheirSlotsAndAnimate) {
    CapturedLog log;
    PetWindowHarness harness;
    const SeededBuiltInPets pets;
    std::vector<std::shared_ptr<PetWindowController>> controllers;
    for (const auto& petId : pets.provider.visiblePetIds()) controllers.push_back(pets.show(harness, petId));
    harness.settle();

    ASSERT_EQ(controllers.size(), 2u);
    struct Expected {
        std::string petId;
        Rect frame;
    };
    // Their default slots on the ground: the visible feet 4 points above the bottom of the visible frame, the
    // transparent margin under them (known once the first frame shows) hanging below.
    const auto groundY = [](const PetWindowController& controller) {
        return 29 - std::min(30.0, controller.stageView().visibleContentInsets().bottom);
    };
    const std::vector<Expected> expected{{"pet_official_vomel", rect(1232, groundY(*controllers[0]), 164, 164)},
                                         {"pet_official_quarne", rect(1024, groundY(*controllers[1]), 164, 164)}};
    std::vector<std::shared_ptr<const BitmapImage>> firstImages;
    for (std::size_t index = 0; index < controllers.size(); ++index) {
        SCOPED_TRACE(expected[index].petId);
        const auto& controller = *controllers[index];
        const auto panel = harness.panelState(controller);
        EXPECT_EQ(controller.runtimeIndex()->petId, expected[index].petId);
        EXPECT_TRUE(panel.visible);
        EXPECT_EQ(panel.level, WindowLevel::floating);
        EXPECT_EQ(panel.frame, expected[index].frame);
        EXPECT_GT(controller.stageView().visibleContentInsets().bottom, 0) << "its feet stand inside its frame";
        EXPECT_EQ(controller.framePlayer().visibleActionId(), "idle_breathe");
        ASSERT_NE(panel.content.image, nullptr);
        EXPECT_GT(panel.content.image->width, 0u);
        firstImages.push_back(panel.content.image);
    }

    harness.advanceBy(1.0);

    for (std::size_t index = 0; index < controllers.size(); ++index) {
        SCOPED_TRACE(expected[index].petId);
        const auto panel = harness.panelState(*controllers[index]);
        ASSERT_NE(panel.content.image, nullptr);
        EXPECT_NE(panel.content.image->pixels, firstImages[index]->pixels);
        EXPECT_EQ(controllers[index]->framePlayer().visibleActionId(), "idle_breathe");
    }
    EXPECT_EQ(harness.desktop->panels().size(), 2u);
    EXPECT_FALSE(log.contains("Plovtern action playback failed")) << ::testing::PrintToString(log.lines());
}

// The control panel's Size slider on a built-in pet standing on the ground: at 200 % and at 50 % its feet stay on
// the landing line a fall would put them on at that size (the art's transparent margin under the feet grows and
// shrinks with the window), so gravity has nothing to do.
TEST(BuiltInPetsHeadless, ABuiltInPetOnTheGroundStaysOnTheLandingLineAtEverySize) {
    PetWindowHarness harness;
    const SeededBuiltInPets pets;
    const auto controller = pets.show(harness, "pet_official_vomel");
    harness.settle();
    controller->setGravityModeEnabled(true);
    for (const double scale : {2.0, 0.5, 1.0}) {
        SCOPED_TRACE(scale);
        controller->applyDisplaySettings(scale, 1);
        harness.advanceBy(0.5);
        const Rect frame = controller->window().frame();
        ASSERT_DOUBLE_EQ(frame.size.width, 164 * scale);
        const EdgeInsets insets = controller->stageView().visibleContentInsets();
        EXPECT_GT(insets.bottom, 0);
        const auto fall = PetWindowController::gravityLandingFrame(rect(frame.minX(), 600, frame.size.width,
                                                                        frame.size.height),
                                                                   primaryVisibleFrame, std::nullopt, insets, pets.policy);
        ASSERT_TRUE(fall);
        EXPECT_NEAR(frame.minY(), fall->minY(), 1) << "where a fall at this size lands";
        EXPECT_NEAR(frame.midX(), 1232 + 82, 1e-9) << "about the bottom centre";
        EXPECT_EQ(PetWindowController::gravityLandingFrame(frame, primaryVisibleFrame, std::nullopt, insets, pets.policy),
                  std::nullopt)
            << "nothing to fall";
    }
}

// A pet's frames are decoded at the size its window draws them, never above the art's own size, and decoded
// again when the person resizes the pet: what plays takes the new size without waiting for another action.
TEST(BuiltInPetsHeadless, APetDecodesItsFramesAtTheSizeItsWindowDrawsThem) {
    PetWindowHarness harness;
    const SeededBuiltInPets pets;
    const auto controller = pets.show(harness, "pet_official_vomel");
    harness.settle();

    // The harness's screen has two pixels to the point; the window is 164 points at scale 1.
    struct Case {
        double scale;
        std::uint32_t drawnWidth;  // the art is 256 pixels wide
    };
    for (const Case& step : {Case{1.0, 256}, Case{0.5, 164}, Case{0.75, 246}, Case{1.0, 256}}) {
        SCOPED_TRACE(step.scale);
        controller->applyDisplaySettings(step.scale, 1);
        harness.settle();
        harness.advanceBy(0.5);
        const auto panel = harness.panelState(*controller);
        ASSERT_NE(panel.content.image, nullptr);
        EXPECT_EQ(panel.content.image->width, step.drawnWidth);
        EXPECT_EQ(controller->framePlayer().visibleActionId(), "idle_breathe");
    }
}
