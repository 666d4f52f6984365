/*
 * Drives the queue through its contract with a drain. Enqueueing keeps one pending value for a key
 * and returns whether the caller must start a drain; the caller then registers that task, empties
 * the queue and reports the end, after which the next value asks for a new drain.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/BehaviorSettingPersistenceQueue.hpp"
#include "platform/async/ManualExecutor.hpp"

// The queue of single switch writes on its own; its drain is a real task on virtual time.

namespace plovtern {
namespace {

// Stays unfinished until virtual time is advanced and never touches the queue, so the test does
// the draining by hand.
async::Task<void> aDrainOfAMinute() { co_await async::sleepFor(60); }

TEST(BehaviorSettingPersistenceQueue, WritesGoInKeyOrderWithTheNewestValueOfEachKey) {
    BehaviorSettingPersistenceQueue queue;
    (void)queue.enqueue("toyWandMode", true, "toy_wand_auto");
    (void)queue.enqueue("edgePeek", true, "pet_menu");
    (void)queue.enqueue("toyWandMode", false, "pet_menu");
    (void)queue.enqueue("clickThrough", true, "pet_menu");

    std::vector<std::string> written;
    // An entry leaves the queue as it is taken, so a value added inside the loop is still reached,
    // here before toyWandMode because of key order.
    while (const auto next = queue.takeNext()) {
        written.push_back(next->first + "=" + (next->second.value ? "on" : "off") + " " + next->second.source);
        // A newer value that comes in while a key is written waits for its own write.
        if (next->first == "edgePeek" && next->second.value) {
            EXPECT_FALSE(queue.isPending("edgePeek"));
            (void)queue.enqueue("edgePeek", false, "edge_peek_drag_exit");
            EXPECT_TRUE(queue.isPending("edgePeek"));
        }
    }
    EXPECT_EQ(written, (std::vector<std::string>{"clickThrough=on pet_menu", "edgePeek=on pet_menu",
                                                 "edgePeek=off edge_peek_drag_exit", "toyWandMode=off pet_menu"}));
    EXPECT_TRUE(queue.empty());
}

TEST(BehaviorSettingPersistenceQueue, OnlyTheFirstValueWithoutARunningDrainStartsOne) {
    async::ManualExecutor main;
    BehaviorSettingPersistenceQueue queue;
    ASSERT_TRUE(queue.enqueue("gravityMode", false, "pet_menu"));
    const auto drain = async::spawn(main, aDrainOfAMinute());
    queue.drainStarted(drain);
    EXPECT_FALSE(queue.enqueue("gravityMode", true, "pet_menu"));
    // A different key starts no second drain either.
    EXPECT_FALSE(queue.enqueue("doNotDisturb", true, "pet_menu"));

    while (queue.takeNext()) {
    }
    // The spawned task is still asleep, so this call alone releases the drain.
    queue.drainFinished();
    EXPECT_FALSE(queue.drain().valid());
    EXPECT_TRUE(queue.enqueue("doNotDisturb", false, "pet_menu"));
    // Lets the sleeping task finish before its executor goes out of scope.
    main.advanceBy(60);
}

}  // namespace
}  // namespace plovtern
