/*
 * Drives the per-pet records of drags and drop recoveries through their lifetimes with made-up
 * action ids. A drag is recorded as held, then marked ended, then closed, and each query answers
 * according to that stage. Drop recoveries sit beside the drags and can be recorded without one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/DirectorInteractionSessions.hpp"

namespace plovtern {
namespace {

TEST(DirectorInteractionSessions, ADragIsHeldThenAwaitsItsDropRecoveryUntilClosed) {
    DirectorInteractionSessions sessions;
    EXPECT_FALSE(sessions.markDragEnded("pet_a")) << "no session to end";

    // The two pets differ in the second value: pet_a has a drop action to follow its drag, pet_b
    // has none.
    sessions.recordDrag("pet_a", {"pack_drag", "pack_drop", "pack_drag_again", false});
    sessions.recordDrag("pet_b", {"pack_drag", std::nullopt, std::nullopt, false});
    EXPECT_TRUE(sessions.isHeldDragAction("pet_a", "pack_drag"));
    EXPECT_FALSE(sessions.isHeldDragAction("pet_a", "pack_drag_again"));
    EXPECT_FALSE(sessions.isHeldDragAction("pet_c", "pack_drag"));
    EXPECT_EQ(sessions.dragAwaitingDropRecovery("pet_a"), std::nullopt) << "still held";

    // Let go: whether a drop action follows.
    EXPECT_TRUE(sessions.markDragEnded("pet_a"));
    // False here means that no drop action follows, not that the session is missing: pet_b is
    // still among the drags below.
    EXPECT_FALSE(sessions.markDragEnded("pet_b"));
    EXPECT_FALSE(sessions.isHeldDragAction("pet_a", "pack_drag"));
    // The same values as recorded for pet_a, except that the last one has turned from false to
    // true by ending the drag.
    const DirectorDragSession awaiting{"pack_drag", "pack_drop", "pack_drag_again", true};
    EXPECT_EQ(sessions.dragAwaitingDropRecovery("pet_a"), awaiting);

    EXPECT_EQ(sessions.closeDrag("pet_a"), awaiting);
    EXPECT_EQ(sessions.closeDrag("pet_a"), std::nullopt);
    EXPECT_FALSE(sessions.drags().contains("pet_a"));
    EXPECT_TRUE(sessions.drags().contains("pet_b"));
}

TEST(DirectorInteractionSessions, ADropRecoveryKnowsItsDropActionAndClosingAPetLeavesTheOthers) {
    DirectorInteractionSessions sessions;
    sessions.recordDropRecovery("pet_a", {"pack_drop", "pack_drop_again"});
    EXPECT_TRUE(sessions.isDropRecoveryAction("pet_a", "pack_drop"));
    // Only the first value identifies the recovery; the second is not matched.
    EXPECT_FALSE(sessions.isDropRecoveryAction("pet_a", "pack_drop_again"));
    EXPECT_FALSE(sessions.isDropRecoveryAction("pet_b", "pack_drop"));
    sessions.closeDropRecovery("pet_a");
    EXPECT_FALSE(sessions.isDropRecoveryAction("pet_a", "pack_drop"));

    // Both pets get both kinds of session, so closing one must empty its two entries and leave the
    // other's two.
    for (const char* petId : {"pet_a", "pet_b"}) {
        sessions.recordDrag(petId, {"pack_drag", std::nullopt, std::nullopt, false});
        sessions.recordDropRecovery(petId, {"pack_drop", std::nullopt});
    }
    sessions.close("pet_a");
    EXPECT_FALSE(sessions.drags().contains("pet_a"));
    EXPECT_FALSE(sessions.dropRecoveries().contains("pet_a"));
    EXPECT_TRUE(sessions.drags().contains("pet_b"));
    EXPECT_TRUE(sessions.dropRecoveries().contains("pet_b"));
    sessions.closeAll();
    EXPECT_TRUE(sessions.drags().empty());
    EXPECT_TRUE(sessions.dropRecoveries().empty());
}

}  // namespace
}  // namespace plovtern
