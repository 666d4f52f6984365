/*
 * Checks how arena scopes decide where JSON values get their memory and how long that memory stays
 * usable. An open scope gives the code a current arena, JSON arrays built under it draw from that
 * arena, and closing the outermost scope leaves none current. Other tests put a local arena in
 * front of the call's own, or drive an arena directly through allocate, reset and owns. Values are
 * declared after the scope they draw from, so they are destroyed before it closes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "runtime_core/arena.hpp"
#include "runtime_core/json.hpp"

using namespace plovtern_runtime;

TEST(CoreArena, ACallsValuesComeFromTheThreadsArenaAndItsPagesServeTheNextCall) {
    const void* first = nullptr;
    for (int call = 0; call < 3; ++call) {
        const arena::Scope scope;
        ASSERT_NE(arena::current(), nullptr);
        json::Value::Array list(64);
        EXPECT_TRUE(arena::current()->owns(list.data()));
        // Call 0 compares the address with itself; calls 1 and 2 are the ones that prove reuse.
        if (call == 0) first = list.data();
        // The same block, reset: nothing is mapped afresh for the next decision.
        EXPECT_EQ(static_cast<const void*>(list.data()), first);
    }
    EXPECT_EQ(arena::current(), nullptr) << "no arena once the outermost scope closed";
}

TEST(CoreArena, ScopesNestAndTheArenaLastsUntilTheOutermostCloses) {
    const arena::Scope outer;
    json::Value::Array kept(8, json::Value("kept"));
    {
        const arena::Scope inner;
        // Large next to the eight kept values, and destroyed before the inner scope closes.
        json::Value::Array scratch(1024);
    }
    // Still readable: an inner scope does not reset the arena under the outer one's values.
    EXPECT_EQ(*kept[7].string(), "kept");
    EXPECT_TRUE(arena::current()->owns(kept.data()));
}

TEST(CoreArena, MemoryFromTheHeapGoesBackToTheHeapInsideAScope) {
    // Built outside any scope (the registry, a test's values), dropped inside one.
    auto* outside = new json::Value::Object{{"a", json::Value::floating(1.5)}, {"b", json::Value("text")}};
    {
        const arena::Scope scope;
        EXPECT_FALSE(arena::current()->owns(&*outside->begin()));
        delete outside;  // a sanitizer build reports a wrong free here
    }
}

TEST(CoreArena, ALocalArenaKeepsItsScratchApartFromTheCallsValues) {
    const arena::Scope call;
    json::Value::Array callValues(4);
    // Declared outside the inner block so that it outlives both the local scope and the array
    // parsed from it.
    arena::Arena scratch;
    {
        const arena::LocalScope local(scratch);
        json::Value::Array parsed(16);
        EXPECT_TRUE(scratch.owns(parsed.data()));
        EXPECT_FALSE(scratch.owns(callValues.data()));
    }
    EXPECT_TRUE(arena::current()->owns(callValues.data())) << "the call's arena is back once the local one closes";
}

TEST(CoreArena, AHugeBlockIsGivenBackWhenTheArenaIsReset) {
    arena::Arena arena;
    void* small = arena.allocate(1024, 8);
    arena.reset();
    EXPECT_EQ(arena.allocate(1024, 8), small) << "an ordinary block is kept for the next use";
    void* huge = arena.allocate(64u * 1024 * 1024, 8);
    EXPECT_TRUE(arena.owns(huge));
    arena.reset();
    EXPECT_FALSE(arena.owns(huge));
    // The earlier reset kept this same block, so it is the huge request that changes the outcome.
    EXPECT_FALSE(arena.owns(small)) << "after a huge request nothing of it stays mapped";
}

TEST(CoreArena, EveryPieceIsAlignedAsAskedAndApartFromTheOthers) {
    const arena::Scope scope;
    arena::Arena& store = *arena::current();
    struct Piece {
        std::uintptr_t begin;
        std::size_t bytes;
    };
    std::vector<Piece> pieces;
    const std::size_t alignments[] = {1, 2, 4, 8, 16, 32, 64};
    // Odd sizes after one another leave every kind of misalignment for the next piece.
    for (std::size_t round = 0; round < 300; ++round) {
        const std::size_t alignment = alignments[round % std::size(alignments)];
        // Sizes run 1, 8, 15, 22 and so on within 1 to 45; round 7 gives 1 + 49 % 45 = 5. The 7
        // alignments and 45 sizes pair up without repeating for 315 rounds, so all 300 differ.
        const std::size_t bytes = 1 + (round * 7) % 45;
        const auto begin = reinterpret_cast<std::uintptr_t>(store.allocate(bytes, alignment));
        EXPECT_EQ(begin % alignment, 0U) << "piece " << round << " of alignment " << alignment;
        pieces.push_back({begin, bytes});
    }
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.begin < b.begin; });
    // Once sorted by address, checking neighbours is enough to rule out any overlap. Pieces may
    // touch, hence GE.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        EXPECT_GE(pieces[i].begin, pieces[i - 1].begin + pieces[i - 1].bytes) << "pieces overlap";
    }
}
