/*
 * Feeds one toy wand session hand-picked sample times, so the idle timeout is checked without
 * waiting; each step builds on the state the previous one left.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/ToyWandSession.hpp"

namespace plovtern {
namespace {

TEST(ToyWandSession, TheIdleClockRunsFromTheFirstIdleSampleAndEndsTheSessionAfterTheTimeout) {
    ToyWandSession session;
    EXPECT_FALSE(session.sampleEndsSession(false, 100, 6)) << "the mode is off";
    EXPECT_EQ(session.state(), (PetToyWandActiveSession{false, std::nullopt}));

    session.modeChanged(true);
    EXPECT_FALSE(session.sampleEndsSession(false, 10, 6));
    // A later idle sample must not move the start: it stays at 10.
    EXPECT_FALSE(session.sampleEndsSession(false, 15, 6));
    EXPECT_EQ(session.state(), (PetToyWandActiveSession{true, 10.0}));
    EXPECT_FALSE(session.sampleEndsSession(true, 15.5, 6)) << "play stops the clock";
    EXPECT_EQ(session.state(), (PetToyWandActiveSession{true, std::nullopt}));
    EXPECT_FALSE(session.sampleEndsSession(false, 16, 6));
    // Idle restarted at 16, so 21.9 is 5.9 in, and 22 reaches exactly 6, which already ends the
    // session.
    EXPECT_FALSE(session.sampleEndsSession(false, 21.9, 6));
    EXPECT_TRUE(session.sampleEndsSession(false, 22, 6));
    EXPECT_EQ(session.state(), (PetToyWandActiveSession{false, std::nullopt}));

    session.modeChanged(true);
    EXPECT_FALSE(session.sampleEndsSession(false, 30, 6));
    // The mode is already on, yet switching it on again drops the start taken at 30.
    session.modeChanged(true);
    EXPECT_EQ(session.state(), (PetToyWandActiveSession{true, std::nullopt})) << "a switch starts afresh";
}

}  // namespace
}  // namespace plovtern
