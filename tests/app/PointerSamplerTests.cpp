#include <gtest/gtest.h>

#include "app/PointerSampler.hpp"

namespace plovtern {
namespace {

TEST(PointerSampler, SpeedIsMeasuredFromTheLastRecordedSampleWithAtLeastAMillisecondBetween) {
    PointerSampler sampler;
    EXPECT_DOUBLE_EQ(sampler.record({30, 40}, 1), 50) << "from the origin at 0";
    EXPECT_DOUBLE_EQ(sampler.speedTo({33, 44}, 1.5), 10);
    EXPECT_EQ(sampler.lastLocation(), (Point{30, 40})) << "measuring takes no sample";
    EXPECT_DOUBLE_EQ(sampler.speedTo({33, 44}, 1), 5000) << "the same instant counts as a millisecond";
    EXPECT_DOUBLE_EQ(sampler.record({33, 44}, 1.5), 10);
    EXPECT_EQ(sampler.lastLocation(), (Point{33, 44}));
    EXPECT_EQ(sampler.lastSampleAt(), 1.5);
}

}  // namespace
}  // namespace plovtern
