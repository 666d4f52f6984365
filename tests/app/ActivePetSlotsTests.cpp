#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/ActivePetSlots.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Async.hpp"
#include "runtimehost/SlotTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;

const std::string a = "pet_a";
const std::string b = "pet_b";
const std::string c = "pet_c";

// Stands for a bootstrap still restoring its pack.
async::Task<void> restoring() { co_await async::sleepFor(3600); }

class ActivePetSlotsTest : public ::testing::Test {
protected:
    SlotHarness h;  // its executors outlive the slots and the tasks
    ActivePetSlots pets;

    async::TaskHandle<void> startBootstrap() { return async::spawn(*h.window.main, restoring()); }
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
    EXPECT_EQ(all[0]->petId(), a);
    EXPECT_EQ(all[1]->petId(), b);
    for (const auto& slot : all) pets.remove(slot->petId());
    EXPECT_TRUE(pets.byPetId().empty());
}

// ---- Active order ----

TEST_F(ActivePetSlotsTest, TheActiveSlotsFollowTheActivationOrderAndSkipPetsWithoutASlot) {
    pets.add(a, h.makeSlot(a));
    pets.add(c, h.makeSlot(c));
    pets.replaceActiveOrder({c, b, a});
    EXPECT_EQ(orderedIds(), (std::vector<std::string>{c, a}));
    EXPECT_EQ(pets.activeIndex(c), 0);
    EXPECT_EQ(pets.activeIndex(b), 1) << "its place, slot or none";
    EXPECT_EQ(pets.activeIndex(a), 2);
    EXPECT_EQ(pets.activeIndex("pet_unknown"), 0);

    pets.replaceActiveOrder({a});
    EXPECT_EQ(orderedIds(), (std::vector<std::string>{a}));
    EXPECT_TRUE(pets.contains(c)) << "the order names the active pets; it takes no slot away";
}

// ---- Generations ----

TEST_F(ActivePetSlotsTest, OnlyTheNewestDesktopStateRefreshApplies) {
    const auto first = pets.beginDesktopStateRefresh();
    EXPECT_TRUE(pets.isLatestDesktopStateRefresh(first));
    const auto second = pets.beginDesktopStateRefresh();
    EXPECT_FALSE(pets.isLatestDesktopStateRefresh(first));
    EXPECT_TRUE(pets.isLatestDesktopStateRefresh(second));
    EXPECT_EQ(pets.desktopStateGeneration(), second);
}

// A refresh's reply applies only while nothing newer (another refresh, a live preview) changed the pet's
// display, and never once the pet left; each pet counts on its own.
TEST_F(ActivePetSlotsTest, ADisplayRefreshAppliesOnlyWhileItIsThePetsNewestChange) {
    const auto refreshA = pets.beginDisplaySettingsChange(a);
    const auto refreshB = pets.beginDisplaySettingsChange(b);
    EXPECT_TRUE(pets.isLatestDisplaySettingsChange(a, refreshA));

    pets.beginDisplaySettingsChange(a);  // a preview while the refresh is on its way
    EXPECT_FALSE(pets.isLatestDisplaySettingsChange(a, refreshA));
    EXPECT_TRUE(pets.isLatestDisplaySettingsChange(b, refreshB)) << "another pet's change is no newer one";

    pets.forgetDisplaySettingsChanges(b);
    EXPECT_FALSE(pets.isLatestDisplaySettingsChange(b, refreshB));
    EXPECT_FALSE(pets.isLatestDisplaySettingsChange(c, 0)) << "a pet never refreshed has no current refresh";
}

// ---- Director pack bootstraps ----

TEST_F(ActivePetSlotsTest, ANewBootstrapCancelsThePetsPreviousOneAndAStaleFinishKeepsTheNewer) {
    const auto olderId = UUID::random();
    const auto older = startBootstrap();
    pets.replaceDirectorPackBootstrap(a, olderId, older);
    const auto otherPet = startBootstrap();
    pets.replaceDirectorPackBootstrap(b, UUID::random(), otherPet);
    EXPECT_TRUE(pets.isCurrentDirectorPackBootstrap(a, olderId));

    const auto newerId = UUID::random();
    const auto newer = startBootstrap();
    pets.replaceDirectorPackBootstrap(a, newerId, newer);
    EXPECT_TRUE(older.isCancelled());
    EXPECT_FALSE(newer.isCancelled());
    EXPECT_FALSE(otherPet.isCancelled()) << "one pet's bootstrap leaves the others alone";
    EXPECT_FALSE(pets.isCurrentDirectorPackBootstrap(a, olderId));
    EXPECT_TRUE(pets.isCurrentDirectorPackBootstrap(a, newerId));

    pets.finishDirectorPackBootstrap(a, olderId);  // the cancelled one ends after its successor started
    EXPECT_TRUE(pets.isCurrentDirectorPackBootstrap(a, newerId));
    EXPECT_TRUE(pets.directorPackBootstrapTasks().contains(a));

    pets.finishDirectorPackBootstrap(a, newerId);
    EXPECT_FALSE(pets.isCurrentDirectorPackBootstrap(a, newerId));
    EXPECT_FALSE(pets.directorPackBootstrapTasks().contains(a));
    EXPECT_FALSE(newer.isCancelled()) << "a finished bootstrap is forgotten, not cancelled";
    h.advanceBy(3600);
}

// A pet leaving the desktop stops its bootstrap; quitting only forgets them all, as the quit waits for none.
TEST_F(ActivePetSlotsTest, APetsBootstrapIsCancelledWhenItLeavesAndForgottenWhenAllAreCleared) {
    const auto leavingId = UUID::random();
    const auto leaving = startBootstrap();
    pets.replaceDirectorPackBootstrap(a, leavingId, leaving);
    const auto staying = startBootstrap();
    pets.replaceDirectorPackBootstrap(b, UUID::random(), staying);
    pets.add(b, h.makeSlot(b));
    pets.replaceActiveOrder({b});

    pets.cancelDirectorPackBootstrap(a);
    EXPECT_TRUE(leaving.isCancelled());
    EXPECT_FALSE(pets.isCurrentDirectorPackBootstrap(a, leavingId));
    EXPECT_FALSE(pets.directorPackBootstrapTaskIds().contains(a));

    pets.clear();
    EXPECT_FALSE(staying.isCancelled());
    EXPECT_TRUE(pets.directorPackBootstrapTasks().empty());
    EXPECT_TRUE(pets.directorPackBootstrapTaskIds().empty());
    EXPECT_TRUE(pets.byPetId().empty());
    EXPECT_TRUE(pets.activeOrder().empty());
    h.advanceBy(3600);
}

}  // namespace
}  // namespace plovtern
