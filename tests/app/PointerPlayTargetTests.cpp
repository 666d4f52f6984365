#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/PointerPlayTarget.hpp"

namespace plovtern {
namespace {

TEST(PointerPlayTarget, ASampleCarriesOnTheTrackingOfTheSamePetWithinTheGap) {
    struct Row {
        const char* what;
        std::optional<std::string> tracked;  // at 10
        std::string sampled;
        double now;
        bool continues;
    };
    const Row rows[] = {
        {"nobody tracked", std::nullopt, "pet_a", 10.1, false},
        {"the same pet within the gap", "pet_a", "pet_a", 10.25, true},
        {"the same pet after the gap", "pet_a", "pet_a", 10.3, false},
        {"another pet", "pet_b", "pet_a", 10.1, false},
    };
    for (const auto& row : rows) {
        PointerPlayTarget target;
        if (row.tracked) target.track(*row.tracked, 10);
        EXPECT_EQ(target.continuesTracking(row.sampled, row.now, 0.25), row.continues) << row.what;
    }
}

TEST(PointerPlayTarget, ForgettingAndRemovingAPetTouchOnlyThatPet) {
    PointerPlayTarget target;
    target.track("pet_a", 3);
    target.forgetIfTracking("pet_b");
    EXPECT_EQ(target.petId(), "pet_a");
    EXPECT_EQ(target.lastSampleAt(), 3);
    target.forgetIfTracking("pet_a");
    EXPECT_EQ(target.petId(), std::nullopt);
    EXPECT_EQ(target.lastSampleAt(), std::nullopt);

    target.holdPetUntil("pet_a", 5);
    target.holdPetUntil("pet_b", 5);
    EXPECT_FALSE(target.isReady("pet_a", 4.9));
    EXPECT_TRUE(target.isReady("pet_a", 5)) << "ready as its grace ends";
    EXPECT_TRUE(target.isReady("pet_c", 0)) << "a pet without a grace";

    target.track("pet_b", 6);
    target.removePet("pet_a");
    EXPECT_EQ(target.petId(), "pet_b");
    EXPECT_FALSE(target.readyAtByPetId().contains("pet_a"));
    target.removePet("pet_b");
    EXPECT_EQ(target.petId(), std::nullopt);
    EXPECT_TRUE(target.readyAtByPetId().empty());
}

}  // namespace
}  // namespace plovtern
