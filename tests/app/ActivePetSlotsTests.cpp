/*
 * Tests the bookkeeping of pet slots, looked up by pet id. Slots and activation order are held
 * apart: changing the order leaves the slots in place, and an id may be in the order without
 * having a slot. The last test covers the generation tokens that tell a newer desktop state
 * refresh from an older one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/ActivePetSlots.hpp"
#include "runtimehost/SlotTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;

const std::string a = "pet_a";
const std::string b = "pet_b";
const std::string c = "pet_c";

class ActivePetSlotsTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order of declaration, so this must stay above the slots.
    SlotHarness h;  // its executors outlive the slots and the tasks
    ActivePetSlots pets;

    std::vector<std::string> orderedIds() const {
        std::vector<std::string> ids;
        for (const auto& slot : pets.ordered()) ids.push_back(slot->petId());
        return ids;
    }
};

// ---- Slots ----

// Work that suspended holding a slot carries on only while that very slot still stands for its pet.
TEST_F(ActivePetSlotsTest, OnlyTheSlotThePetHasNowIsCurrent) {
    const auto first = h.makeSlot(a);
    pets.add(a, first);
    EXPECT_EQ(pets.find(a), first);
    EXPECT_TRUE(pets.isCurrent(a, first));

    // Adding under an id already in use replaces its slot. The id still matches afterwards, so
    // only comparing the slot itself can tell the old one is stale.
    const auto rebuilt = h.makeSlot(a);
    pets.add(a, rebuilt);
    EXPECT_EQ(pets.find(a), rebuilt);
    EXPECT_FALSE(pets.isCurrent(a, first)) << "rebuilt meanwhile";
    EXPECT_TRUE(pets.isCurrent(a, rebuilt));

    EXPECT_EQ(pets.remove(a), rebuilt);
    EXPECT_EQ(pets.find(a), nullptr);
    EXPECT_FALSE(pets.contains(a));
    EXPECT_FALSE(pets.isCurrent(a, rebuilt)) << "removed meanwhile";
    EXPECT_EQ(pets.remove(a), nullptr) << "a pet without a slot has nothing to hand back";
}

// Going through every slot may add or remove slots on the way: the list is the caller's own.
TEST_F(ActivePetSlotsTest, EverySlotIsACopyThatChangesLeaveAlone) {
    pets.add(b, h.makeSlot(b));
    pets.add(a, h.makeSlot(a));
    const auto all = pets.all();
    ASSERT_EQ(all.size(), 2u);
    // Added as b, then a, but returned as a, then b: the list does not follow insertion order.
    EXPECT_EQ(all[0]->petId(), a);
    EXPECT_EQ(all[1]->petId(), b);
    for (const auto& slot : all) pets.remove(slot->petId());
    EXPECT_TRUE(pets.byPetId().empty());
}

// ---- Active order ----

TEST_F(ActivePetSlotsTest, TheActiveSlotsFollowTheActivationOrderAndSkipPetsWithoutASlot) {
    pets.add(a, h.makeSlot(a));
    pets.add(c, h.makeSlot(c));
    // With no slot for b, the ordered slots are c and a, yet b keeps its place in the order, so a
    // has index 2, not 1.
    pets.replaceActiveOrder({c, b, a});
    EXPECT_EQ(orderedIds(), (std::vector<std::string>{c, a}));
    EXPECT_EQ(pets.activeIndex(c), 0);
    EXPECT_EQ(pets.activeIndex(b), 1) << "its place, slot or none";
    EXPECT_EQ(pets.activeIndex(a), 2);
    // An id outside the order also gives 0, like the first pet, so the index alone does not show
    // that a pet is active.
    EXPECT_EQ(pets.activeIndex("pet_unknown"), 0);

    pets.replaceActiveOrder({a});
    EXPECT_EQ(orderedIds(), (std::vector<std::string>{a}));
    EXPECT_TRUE(pets.contains(c)) << "the order names the active pets; it takes no slot away";
}

// ---- Generations ----

TEST_F(ActivePetSlotsTest, OnlyTheNewestDesktopStateRefreshApplies) {
    const auto first = pets.beginDesktopStateRefresh();
    EXPECT_TRUE(pets.isLatestDesktopStateRefresh(first));
    // Beginning another refresh is enough to outdate the first token; neither has to finish.
    const auto second = pets.beginDesktopStateRefresh();
    EXPECT_FALSE(pets.isLatestDesktopStateRefresh(first));
    EXPECT_TRUE(pets.isLatestDesktopStateRefresh(second));
    EXPECT_EQ(pets.desktopStateGeneration(), second);
}

}  // namespace
}  // namespace plovtern
