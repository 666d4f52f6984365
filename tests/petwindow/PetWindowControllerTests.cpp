#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "petwindow/PetWindowTesting.hpp"

using namespace plovtern;
using namespace plovtern::testing;
using Access = PetWindowControllerTestAccess;
using Persistence = WindowFramePersistenceSource;

namespace {

const std::string vomelKey = "Plovtern.petWindow.pet_official_vomel.frame";
const std::string quarneKey = "Plovtern.petWindow.pet_official_quarne.frame";
const std::string legacyKey = "Plovtern.petWindow.frame";
const std::string testPetKey = "Plovtern.petWindow.pet_test.frame";

DesktopPolicyProvider policyWithDefaultSize(std::vector<double> size) {
    auto provider = petWindowTestPolicy();
    provider.policy.motion.placement.defaultSizePx = std::move(size);
    return provider;
}

}  // namespace

TEST(PetWindowController, BuildsAHiddenFloatingPanelThatNeverTakesFocus) {
    PetWindowHarness harness;
    const auto controller = harness.makeController();

    const auto panel = harness.panelState(*controller);
    EXPECT_EQ(panel.title, "Plovtern 桌宠");
    EXPECT_EQ(panel.level, WindowLevel::floating);
    EXPECT_EQ(panel.collectionBehavior, CollectionBehavior{337});
    EXPECT_FALSE(panel.hasShadow);
    EXPECT_FALSE(panel.visible);
    EXPECT_FALSE(panel.ignoresMouseEvents);
    controller->window().makeKey();
    EXPECT_FALSE(harness.panelState(*controller).isKey);
    EXPECT_EQ(controller->stageView().window(), &controller->window());
    EXPECT_EQ(controller->stageView().bounds(), rect(0, 0, 164, 164));
    EXPECT_EQ(controller->lastPersistentWindowFrame(), controller->window().frame());
    EXPECT_FALSE(controller->isPetWindowHidden());
    EXPECT_FALSE(controller->isWindowBusy());
}

TEST(PetWindowController, PlacesPetsWithoutASavedFrameInTheirDefaultSlots) {
    struct Row {
        const char* name;
        std::optional<std::string> petId;
        std::vector<std::pair<Rect, Rect>> screens;  // frame, visible frame
        DesktopPolicyProvider policy;
        Rect expected;
    };
    const auto policy = petWindowTestPolicy();
    const std::vector<Row> rows{
        {"first built-in pet", "pet_official_vomel", {{primaryScreenFrame, primaryVisibleFrame}}, policy,
         rect(1232, 69, 164, 164)},
        {"second built-in pet one slot to the left", "pet_official_quarne",
         {{primaryScreenFrame, primaryVisibleFrame}}, policy, rect(1024, 69, 164, 164)},
        {"any other pet in the first slot", "pet_other", {{primaryScreenFrame, primaryVisibleFrame}}, policy,
         rect(1232, 69, 164, 164)},
        {"no pet id", std::nullopt, {{primaryScreenFrame, primaryVisibleFrame}}, policy, rect(1232, 69, 164, 164)},
        {"narrow screen: second slot at the left margin", "pet_official_quarne",
         {{rect(0, 0, 300, 600), rect(0, 0, 300, 600)}}, policy, rect(44, 44, 164, 164)},
        {"main screen's visible frame, not a later screen's", "pet_official_vomel",
         {{primaryScreenFrame, primaryVisibleFrame}, {rect(1440, 0, 1920, 1080), rect(1440, 0, 1920, 1055)}}, policy,
         rect(1232, 69, 164, 164)},
        {"no screen at all", "pet_official_vomel", {}, policy, rect(1072, 44, 164, 164)},
        {"a size of one number", "pet_official_vomel", {{primaryScreenFrame, primaryVisibleFrame}},
         policyWithDefaultSize({100}), rect(1232, 69, 164, 164)},
        {"a size of three numbers", "pet_official_vomel", {{primaryScreenFrame, primaryVisibleFrame}},
         policyWithDefaultSize({100, 120, 140}), rect(1232, 69, 164, 164)},
        {"a size of two numbers", "pet_official_vomel", {{primaryScreenFrame, primaryVisibleFrame}},
         policyWithDefaultSize({100, 120}), rect(1296, 69, 100, 120)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PetWindowHarness harness(false);
        for (const auto& [frame, visible] : row.screens) harness.desktop->addScreen(frame, visible);

        const auto controller = harness.makeController(row.petId, row.policy);

        EXPECT_EQ(controller->window().frame(), row.expected);
        EXPECT_EQ(controller->stageView().bounds(), rect(0, 0, row.expected.size.width, row.expected.size.height));
        if (row.screens.empty()) {
            EXPECT_TRUE(rect(0, 0, 1280, 800).contains(controller->window().frame().origin));
        }
    }
}

TEST(PetWindowController, SavesTheFrameUnderThePetsOwnKey) {
    struct Row {
        std::optional<std::string> petId;
        std::string key;
    };
    const std::vector<Row> rows{
        {"a.b c", "Plovtern.petWindow.a_b_c.frame"},
        {"pet_official_vomel", vomelKey},
        {"pet.with.dots", "Plovtern.petWindow.pet_with_dots.frame"},
        {std::nullopt, legacyKey},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        PetWindowHarness harness;
        const auto controller = harness.makeController(row.petId);

        controller->persistFrame(rect(100, 200, 164, 164));

        EXPECT_EQ(harness.storedFrame(row.key), "{{100, 200}, {164, 164}}");
        EXPECT_EQ(controller->lastPersistentWindowFrame(), rect(100, 200, 164, 164));
        // Saved to the file, not only in memory.
        EXPECT_EQ(UserDefaults(harness.defaults->file()).string(row.key), "{{100, 200}, {164, 164}}");
    }
}

TEST(PetWindowController, RestoresEachPetFromItsOwnKey) {
    PetWindowHarness harness;
    harness.defaults->set(vomelKey, "{{300, 400}, {164, 164}}");
    harness.defaults->set(quarneKey, "{{600, 500}, {164, 164}}");
    harness.defaults->set(legacyKey, "{{10, 400}, {164, 164}}");

    const auto vomel = harness.makeController("pet_official_vomel");
    const auto quarne = harness.makeController("pet_official_quarne");
    const auto single = harness.makeController(std::nullopt);

    EXPECT_EQ(vomel->window().frame(), rect(300, 400, 164, 164));
    EXPECT_EQ(quarne->window().frame(), rect(600, 500, 164, 164));
    EXPECT_EQ(single->window().frame(), rect(10, 400, 164, 164));
    EXPECT_EQ(vomel->lastPersistentWindowFrame(), rect(300, 400, 164, 164));
}

TEST(PetWindowController, RestoresAFrameSavedOnASecondScreenWhileThatScreenIsAttached) {
    PetWindowHarness harness;
    const auto second = harness.desktop->addScreen(rect(1440, 0, 1920, 1080), rect(1440, 0, 1920, 1055));
    {
        const auto controller = harness.makeController("pet_official_vomel");
        controller->window().setFrame(rect(2000, 300, 164, 164));
        EXPECT_EQ(harness.storedFrame(vomelKey), "{{2000, 300}, {164, 164}}");
    }

    const auto restored = harness.makeController("pet_official_vomel");
    EXPECT_EQ(restored->window().frame(), rect(2000, 300, 164, 164));

    harness.desktop->removeScreen(second);
    const auto withoutSecond = harness.makeController("pet_official_vomel");
    EXPECT_EQ(withoutSecond->window().frame(), rect(1232, 69, 164, 164));
    // The entry stays until something saves over it.
    EXPECT_EQ(harness.storedFrame(vomelKey), "{{2000, 300}, {164, 164}}");
}

TEST(PetWindowController, IgnoresSavedFramesThatCannotBeUsed) {
    const std::vector<std::string> values{
        "{{0, 0}, {1e9, 1e9}}", "{{1e999, 0}, {164, 164}}", "{{-inf, 100}, {164, 164}}", "{{100, 100}, {0, 164}}",
        "not a rectangle",      "{{-5000, -5000}, {164, 164}}",
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        PetWindowHarness harness;
        harness.defaults->set(vomelKey, value);

        const auto controller = harness.makeController("pet_official_vomel");

        EXPECT_EQ(controller->window().frame(), rect(1232, 69, 164, 164));
        EXPECT_EQ(harness.storedFrame(vomelKey), value);
    }
}
